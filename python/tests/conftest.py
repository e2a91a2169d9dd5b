"""Shared fixtures: the library under test, the reference host and data."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def library_path():
    """The built libquarvel.so (QUARVEL_LIBRARY, as the project's test run
    sets it)."""
    path = os.environ.get("QUARVEL_LIBRARY")
    if not path:
        pytest.skip("QUARVEL_LIBRARY is not set")
    return path


@pytest.fixture(scope="session")
def reference_host(library_path, tmp_path_factory):
    """A function that runs a job through the C reference host and returns
    (error, fitted, predicted, points) with points of shape (m, p)."""
    host = os.environ.get("QUARVEL_TEST_HOST")
    if not host:
        pytest.skip("QUARVEL_TEST_HOST is not set")
    folder = tmp_path_factory.mktemp("jobs")
    counter = iter(range(10**9))

    def run(x, y, new_points):
        x, z = np.asarray(x, dtype=np.float64), np.asarray(new_points, dtype=np.float64)
        assert x.ndim == z.ndim == 2 and x.shape[1] == z.shape[1]
        n, p = x.shape
        m = z.shape[0]
        lines = [f"{n} {p} {m}"]
        lines += [" ".join(repr(float(v)) for v in (*x[i], y[i])) for i in range(n)]
        lines += [" ".join(repr(float(v)) for v in z[i]) for i in range(m)]
        job = folder / f"job{next(counter)}.txt"
        job.write_text("\n".join(lines) + "\n")
        out = subprocess.run([host, library_path, str(job)], check=True, capture_output=True, text=True).stdout
        words = out.split()
        assert words[0] == "error"
        error = float(words[1])
        fitted = np.array(words[3 : 3 + n], dtype=np.float64)
        assert words[3 + n] == "predicted"
        predicted = np.array(words[4 + n : 4 + n + m], dtype=np.float64)
        assert words[4 + n + m] == "points"
        points = np.array(words[5 + n + m :], dtype=np.float64).reshape(m, p)
        return error, fitted, predicted, points

    return run


def make_data(n, p, seed, noise=0.1):
    """n observations of p predictors on [0, 1] with a smooth response plus
    noise (a fixed seed per case)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, p))
    y = np.sin(3.0 * x[:, 0]) + (x[:, 1:] ** 2).sum(axis=1) + noise * rng.standard_normal(n)
    return x, y


def make_points(m, p, seed, low=-0.1, high=1.1):
    """m new points, some a little outside the box of the data."""
    return np.random.default_rng(seed).uniform(low, high, size=(m, p))
