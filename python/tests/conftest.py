"""Shared fixtures: the library under test, the reference host and data."""

import os
import pathlib
import subprocess

import shutil

import numpy as np
import pytest

import quarvel
from quarvel import _library

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent


def build_host(folder, name, variable):
    """Compiles NAME.c of this folder into `folder`; fails (never skips)
    when no C compiler is there."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.fail(f"no C compiler to build {name}.c: set {variable} to a built python_{name}, or install gcc")
    host = folder / name
    subprocess.run([compiler, "-O1", f"-I{SOURCE_ROOT / 'include'}", str(HERE / f"{name}.c"), "-o",
                    str(host), "-ldl"], check=True)
    return str(host)


def build_reference_host(folder):
    """Compiles reference_host.c into `folder`."""
    return build_host(folder, "reference_host", "QUARVEL_TEST_HOST")


def entry_library(location):
    """The path of libquarvel.so that `location` (a file or a folder holding
    it) leads to."""
    if os.path.isdir(location):
        found = _library._in_folder(location, _library.ENTRY)
        if found is None:
            pytest.fail(f"{location} holds no {' or '.join(_library.ENTRY.file_names)}")
        return found
    return location


@pytest.fixture(scope="session")
def library_path():
    """The libquarvel.so under test: QUARVEL_LIBRARY (a file or a folder, as
    the project's test run sets it), else the copy an install put into the
    package."""
    location = os.environ.get("QUARVEL_LIBRARY")
    if location:
        return entry_library(location)
    bundled = _library._in_folder(_library.PACKAGE_DIR, _library.ENTRY)
    if bundled is None:
        pytest.fail(f"no library to test: set QUARVEL_LIBRARY, or install the package "
                    f"(quarvel {quarvel.__file__} holds none)")
    return bundled


@pytest.fixture(scope="session")
def reference_host(library_path, tmp_path_factory):
    """A function that runs a job through the C reference host and returns
    (error, fitted, predicted, points) with points of shape (m, p).  The host
    is QUARVEL_TEST_HOST when set, else compiled here from reference_host.c
    with the system's C compiler."""
    host = os.environ.get("QUARVEL_TEST_HOST") or build_reference_host(tmp_path_factory.mktemp("host"))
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


@pytest.fixture(scope="session")
def model_library_path():
    """The libquarvel_model.so the package loads (from QUARVEL_LIBRARY as
    the project's test run sets it, or from an installed package)."""
    return quarvel._model_api.api()._name


class ModelJob:
    """What the C model host printed for one job."""

    def __init__(self, words, n, m):
        self.status = int(words[1])
        if self.status != 0:
            return
        sections, name = {}, None
        for word in words[2:]:
            if word in ("fitted", "residuals", "robust", "summary", "values", "se", "lower", "upper", "end"):
                name = word
                sections[name] = []
            else:
                sections[name].append(float(word))
        for name, values in sections.items():
            setattr(self, name, np.array(values))


@pytest.fixture(scope="session")
def model_host(model_library_path, tmp_path_factory):
    """A function that runs a fit through the C model host, with the options
    written out in the library's own terms:

      run(x, y, new_points, c_options, weights=None, level=0.95, kind=0)

    c_options is a dict of the C option names (span, degree, normalize,
    family, iterations, surface, statistics, trace, cell, extrapolate,
    threads, parametric and drop_square as 0/1 flags per predictor); missing
    entries take the header's defaults.  Returns a ModelJob.  The host is
    QUARVEL_MODEL_TEST_HOST when set, else compiled here."""
    host = os.environ.get("QUARVEL_MODEL_TEST_HOST") or build_host(tmp_path_factory.mktemp("model_host"),
                                                                   "model_host", "QUARVEL_MODEL_TEST_HOST")
    folder = tmp_path_factory.mktemp("model_jobs")
    counter = iter(range(10**9))
    defaults = {"span": 0.75, "degree": 1, "normalize": 1, "family": "gaussian", "iterations": 4,
                "surface": "interpolate", "statistics": "approximate", "trace": "wait.to.decide", "cell": 0.2,
                "extrapolate": 0, "threads": 0}

    def run(x, y, new_points, c_options=None, weights=None, level=0.95, kind=0):
        x, z = np.asarray(x, dtype=np.float64), np.asarray(new_points, dtype=np.float64)
        x = x.reshape(len(x), -1)
        z = z.reshape(len(z), x.shape[1])
        n, p = x.shape
        m = z.shape[0]
        o = dict(defaults, **(c_options or {}))
        flags = [o.get("parametric", [0] * p), o.get("drop_square", [0] * p)]
        lines = [f"{n} {p} {m}",
                 " ".join(repr(o[k]) if isinstance(o[k], float) else str(o[k]) for k in defaults),
                 " ".join(str(int(v)) for v in flags[0]), " ".join(str(int(v)) for v in flags[1]),
                 "0" if weights is None else "1"]
        for i in range(n):
            row = [*x[i], y[i]] + ([] if weights is None else [weights[i]])
            lines.append(" ".join(repr(float(v)) for v in row))
        lines += [" ".join(repr(float(v)) for v in z[i]) for i in range(m)]
        lines.append(f"{level!r} {kind}")
        job = folder / f"job{next(counter)}.txt"
        job.write_text("\n".join(lines) + "\n")
        out = subprocess.run([host, model_library_path, str(job)], check=True, capture_output=True, text=True)
        return ModelJob(out.stdout.split(), n, m)

    return run
