"""Conversion of NumPy data to the library's layout, and the argument checks
that `smooth` and `call_entry` make before the library is involved."""

import numpy as np
import pytest

import quarvel

# A path that cannot be loaded: a check that wrongly waited for the library
# would fail with LibraryError instead of the expected error.
NO_LIBRARY = "/nonexistent/libquarvel.so"


def by_loops(x):
    """Predictor-major values of `x`, built element by element."""
    rows = [r if isinstance(r, list) else [r] for r in np.asarray(x).tolist()]
    n, p = len(rows), len(rows[0])
    flat = [0.0] * (n * p)
    for i in range(n):
        for j in range(p):
            flat[j * n + i] = rows[i][j]
    return flat, n, p


BASE = np.arange(1.0, 61.0).reshape(12, 5) / 7.0
LAYOUT_CASES = {
    "flat vector": BASE[:, 0].copy(),
    "one column": BASE[:, :1].copy(),
    "C order": np.ascontiguousarray(BASE[:, :3]),
    "Fortran order": np.asfortranarray(BASE[:, :3]),
    "float32": BASE[:, :3].astype(np.float32),
    "float16": BASE[:, :2].astype(np.float16),
    "integers": np.arange(24).reshape(8, 3),
    "strided view": BASE[::2, ::2],
    "transposed view": BASE[:3, :].T,
    "nested lists": [[1.5, 2.0], [3.25, -4.0], [5.0, 6.5]],
}


@pytest.mark.parametrize("x", LAYOUT_CASES.values(), ids=LAYOUT_CASES.keys())
def test_predictor_major_matches_element_by_element_layout(x):
    flat, n, p = quarvel.predictor_major(x)
    expected, en, ep = by_loops(x)
    assert (n, p) == (en, ep)
    assert flat.dtype == np.float64 and flat.flags.c_contiguous and flat.shape == (n * p,)
    # float32 and float16 values widen to float64 exactly.
    assert flat.tolist() == expected


BAD_SMOOTH_CALLS = {
    "x of three dimensions": (np.zeros((4, 2, 2)), np.zeros(4), None, ValueError),
    "y shorter than x": (np.zeros((5, 2)), np.zeros(4), None, ValueError),
    "y with two columns": (np.zeros((5, 2)), np.zeros((5, 2)), None, ValueError),
    "new points with too many columns": (np.zeros((5, 2)), np.zeros(5), np.zeros((3, 3)), ValueError),
    "flat new points for two predictors": (np.zeros((5, 2)), np.zeros(5), np.zeros(2), ValueError),
    "new points of three dimensions": (np.zeros(5), np.zeros(5), np.zeros((2, 1, 1)), ValueError),
    "complex x": (np.zeros(5, dtype=complex), np.zeros(5), None, TypeError),
    "complex y": (np.zeros(5), np.zeros(5, dtype=complex), None, TypeError),
    "complex new points": (np.zeros(5), np.zeros(5), np.zeros(2, dtype=complex), TypeError),
}


@pytest.mark.parametrize("x, y, new_points, error", BAD_SMOOTH_CALLS.values(), ids=BAD_SMOOTH_CALLS.keys())
def test_smooth_refuses_shapes_it_cannot_pass_on(x, y, new_points, error):
    with pytest.raises(error):
        quarvel.smooth(x, y, new_points, library=NO_LIBRARY)


# Arrays shorter than the counts would make the library read past their end.
SHORT_ARRAYS = {
    "y shorter than n": (np.zeros(10), np.zeros(9), 10, 1, np.zeros(0), 0),
    "x shorter than n p": (np.zeros(19), np.zeros(10), 10, 2, np.zeros(0), 0),
    "new points shorter than m p": (np.zeros(20), np.zeros(10), 10, 2, np.zeros(5), 3),
    "counts truncated upward would be too many": (np.zeros(10), np.zeros(10), 11.5, 1, np.zeros(0), 0),
}


@pytest.mark.parametrize("x, y, n, p, z, m", SHORT_ARRAYS.values(), ids=SHORT_ARRAYS.keys())
def test_call_entry_refuses_arrays_shorter_than_the_counts(x, y, n, p, z, m):
    with pytest.raises(ValueError, match="need"):
        quarvel.call_entry(x, y, n, p, z, m, library=NO_LIBRARY)


def test_call_entry_takes_only_flat_arrays():
    with pytest.raises(ValueError, match="flat"):
        quarvel.call_entry(np.zeros((5, 2)), np.zeros(5), 5, 2, library=NO_LIBRARY)


def test_smooth_says_when_x_looks_transposed():
    with pytest.raises(ValueError, match=r"x looks transposed; .* shape \(30, 2\)"):
        quarvel.smooth(np.zeros((2, 30)), np.zeros(30), library=NO_LIBRARY)


def test_smooth_takes_pandas_missing_values_as_nan(library_path):
    import pandas as pd
    x = pd.array(np.arange(20.0), dtype="Float64")
    x[4] = pd.NA
    # The library's own answer to a NaN: status 7.
    with pytest.raises(quarvel.QuarvelError) as caught:
        quarvel.smooth(x, np.arange(20.0), library=library_path)
    assert caught.value.status == 7
