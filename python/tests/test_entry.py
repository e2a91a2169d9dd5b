"""smooth and call_entry against the library: the same answers as a C host,
whatever the layout and dtype of the arrays; the caller's new points left
alone; every status the API can provoke raised as QuarvelError."""

import math
import threading

import numpy as np
import pytest

import quarvel
from conftest import make_data, make_points


@pytest.fixture(autouse=True)
def library(library_path, monkeypatch):
    monkeypatch.setenv("QUARVEL_LIBRARY", library_path)
    return library_path


# (n, p, m): sizes on both sides of 500 observations, 1 to 8 predictors.
ROUND_TRIPS = {
    "one predictor": (60, 1, 9),
    "two predictors": (150, 2, 25),
    "three predictors": (240, 3, 30),
    "eight predictors": (300, 8, 6),
    "500 observations or more": (520, 2, 12),
    "no new points": (40, 1, 0),
}


@pytest.mark.parametrize("n, p, m", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_the_same_job_gives_the_same_doubles_as_the_c_host(n, p, m, reference_host):
    x, y = make_data(n, p, seed=n + p)
    z = make_points(m, p, seed=m + 7)
    error, fitted, predicted, points = reference_host(x, y, z)
    assert error == 0
    got_fitted, got_predicted = quarvel.smooth(x, y, z)
    np.testing.assert_array_equal(got_fitted, fitted)
    np.testing.assert_array_equal(got_predicted, predicted)
    # The library's scaled copy of the new points, laid back out by point.
    scaled = quarvel.call_entry(quarvel.predictor_major(x)[0], y, n, p, quarvel.predictor_major(z)[0], m).new_points
    np.testing.assert_array_equal(scaled.reshape(p, m).T, points)


def constant_column(x):
    x = x.copy()
    x[:, 1] = 0.5
    return x


# Faulty data: the C host and Python must report the same status.
BAD_DATA = {
    "no predictor": (lambda x, y: (x[:, :0], y), 3),
    "too few observations": (lambda x, y: (x[:2], y[:2]), 5),
    "a NaN response": (lambda x, y: (x, np.where(np.arange(y.size) == 7, np.nan, y)), 7),
    "an infinite predictor": (lambda x, y: (np.where(x == x.max(), np.inf, x), y), 7),
    "a constant predictor": (lambda x, y: (constant_column(x), y), 8),
}


@pytest.mark.parametrize("spoil, status", BAD_DATA.values(), ids=BAD_DATA.keys())
def test_a_faulty_job_gives_the_c_hosts_status(spoil, status, reference_host):
    x, y = spoil(*make_data(30, 2, seed=3))
    error, *_ = reference_host(x, y, np.zeros((0, x.shape[1])))
    assert error == status
    with pytest.raises(quarvel.QuarvelError) as caught:
        quarvel.smooth(x, y)
    assert caught.value.status == status
    assert caught.value.meaning == quarvel.STATUS_MEANINGS[status]


# Each variant holds the same numbers as the base job, in another layout or
# dtype; float32 variants are compared with the base job on their own
# (rounded) values.
def as_f32(a):
    return np.asarray(a, dtype=np.float32)


LAYOUTS = {
    "x in Fortran order": (lambda x, y, z: (np.asfortranarray(x), y, z)),
    "new points in Fortran order": (lambda x, y, z: (x, y, np.asfortranarray(z))),
    "x as float32": (lambda x, y, z: (as_f32(x), y, z)),
    "y as float32": (lambda x, y, z: (x, as_f32(y), z)),
    "new points as float32": (lambda x, y, z: (x, y, as_f32(z))),
    "strided views": (
        lambda x, y, z: (np.repeat(x, 2, axis=0)[::2], np.repeat(y, 3)[::3], np.repeat(z, 2, axis=1)[:, ::2])
    ),
    "nested lists": (lambda x, y, z: (x.tolist(), y.tolist(), z.tolist())),
    "y as a column": (lambda x, y, z: (x, y.reshape(-1, 1), z)),
}


@pytest.mark.parametrize("p", [1, 2, 3])
@pytest.mark.parametrize("variant", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_layout_and_dtype_do_not_change_the_answer(variant, p):
    x, y = make_data(80, p, seed=11)
    z = make_points(15, p, seed=12)
    vx, vy, vz = variant(x, y, z)
    base_x = np.ascontiguousarray(np.asarray(vx, dtype=np.float64))
    base_y = np.asarray(vy, dtype=np.float64).reshape(-1)
    base_z = np.ascontiguousarray(np.asarray(vz, dtype=np.float64))
    expected = quarvel.smooth(base_x, base_y, base_z)
    got = quarvel.smooth(vx, vy, vz)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


def test_one_predictor_as_a_vector_or_a_column():
    x, y = make_data(50, 1, seed=21)
    z = make_points(8, 1, seed=22)
    column = quarvel.smooth(x, y, z)
    for vx in (x, x[:, 0]):
        for vz in (z, z[:, 0]):
            fitted, predicted = quarvel.smooth(vx, y, vz)
            np.testing.assert_array_equal(fitted, column[0])
            np.testing.assert_array_equal(predicted, column[1])
    assert isinstance(quarvel.smooth(x[:, 0], y), np.ndarray)
    assert quarvel.smooth(x[:, 0], y).shape == (50,)


NEW_POINT_ARRAYS = {
    "C order": lambda z: np.ascontiguousarray(z),
    # Transposed, a Fortran array is already predictor-major: the one case a
    # layout conversion alone would pass straight to the library.
    "Fortran order": lambda z: np.asfortranarray(z),
    "float32": lambda z: as_f32(z),
    "a window of a larger array": lambda z: np.vstack([z, z])[: z.shape[0]],
}


@pytest.mark.parametrize("make", NEW_POINT_ARRAYS.values(), ids=NEW_POINT_ARRAYS.keys())
def test_the_callers_new_points_are_never_scaled(make):
    x, y = make_data(90, 3, seed=31)
    x[:, 2] *= 40.0  # a scale far from 1, so that scaling shows
    z = make(make_points(10, 3, seed=32))
    before = z.copy()
    quarvel.smooth(x, y, z)
    np.testing.assert_array_equal(z, before)
    # The library did scale its own copy, which call_entry hands back.
    flat_z = quarvel.predictor_major(z)[0]
    flat_before = flat_z.copy()
    scaled = quarvel.call_entry(quarvel.predictor_major(x)[0], y, 90, 3, flat_z, 10).new_points
    np.testing.assert_array_equal(flat_z, flat_before)
    assert not np.array_equal(scaled, flat_before)


@pytest.mark.parametrize("p", [2, 3])
def test_predictions_at_the_observations_are_the_fitted_values(p):
    # x in one memory order and the same points as new points in the other:
    # any mix-up between the two layouts would move the predictions.
    x, y = make_data(120, p, seed=40 + p)
    fitted, predicted = quarvel.smooth(np.asfortranarray(x), y, np.ascontiguousarray(x))
    np.testing.assert_allclose(predicted, fitted, rtol=1e-12, atol=1e-12)


# Counts passed straight to the entry: (n, p, m, status).  The arrays hold
# 40 observations of 2 predictors and 4 new points (more when p asks).
BAD_COUNTS = {
    "p of 0": (40, 0, 4, 3),
    "p above 8": (40, 9, 4, 4),
    "p far above 8": (40, 1e9, 4, 4),
    "negative p": (40, -1, 4, 4),
    "p not a number": (40, math.nan, 4, 4),
    "infinite p": (40, math.inf, 4, 4),
    "n of 0": (0, 2, 4, 5),
    "negative n": (-3, 2, 4, 5),
    "n too small for the local line": (3, 2, 4, 5),
    "n not a number": (math.nan, 2, 4, 5),
    "n beyond the int range": (1e10, 2, 4, 5),
    "negative m": (40, 2, -1, 6),
    "m not a number": (40, 2, math.nan, 6),
    "m beyond the int range": (40, 2, 3e9, 6),
}


@pytest.mark.parametrize("n, p, m, status", BAD_COUNTS.values(), ids=BAD_COUNTS.keys())
def test_bad_counts_raise_the_entrys_status(n, p, m, status):
    x, y = make_data(40, 9, seed=50)
    z = make_points(4, 9, seed=51)
    with pytest.raises(quarvel.QuarvelError) as caught:
        quarvel.call_entry(x.T.reshape(-1), y, n, p, z.T.reshape(-1), m)
    assert caught.value.status == status
    assert caught.value.meaning == quarvel.STATUS_MEANINGS[status]


# Counts are truncated toward zero by the library: a fractional count acts
# as its whole part, and the arrays need only that many values.
TRUNCATED = {"n": (40.9, 1, 5), "p": (40, 1.7, 5), "m": (40, 1, 5.99)}


@pytest.mark.parametrize("n, p, m", TRUNCATED.values(), ids=TRUNCATED.keys())
def test_fractional_counts_act_as_their_whole_part(n, p, m):
    x, y = make_data(40, 1, seed=60)
    z = make_points(5, 1, seed=61)
    whole = quarvel.call_entry(x[:, 0], y, 40, 1, z[:, 0], 5)
    got = quarvel.call_entry(x[:, 0], y, n, p, z[:, 0], m)
    np.testing.assert_array_equal(got.fitted, whole.fitted)
    np.testing.assert_array_equal(got.predicted, whole.predicted)


def test_an_empty_set_of_new_points_gives_no_predictions():
    x, y = make_data(40, 2, seed=70)
    fitted, predicted = quarvel.smooth(x, y, np.zeros((0, 2)))
    assert fitted.shape == (40,) and predicted.shape == (0,)
    np.testing.assert_array_equal(fitted, quarvel.smooth(x, y))


def test_calls_from_several_threads_give_the_answers_of_one():
    jobs = [make_data(100 + 20 * k, 1 + k % 3, seed=90 + k) for k in range(4)]
    expected = [quarvel.smooth(x, y) for x, y in jobs]
    results = {}

    def work(k):
        results[k] = [quarvel.smooth(*jobs[k]) for _ in range(15)]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, fitted in enumerate(expected):
        for got in results[k]:
            np.testing.assert_array_equal(got, fitted)
