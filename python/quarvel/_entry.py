"""The fixed smoother of libquarvel.so's single entry, quarveldll: `smooth`
for matrices of observations, `call_entry` for its own counts and flat
arrays."""

import collections
import ctypes
import math

import numpy as np

from . import _data
from ._library import load_entry
from ._status import raise_for_status

_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1
_double_p = ctypes.POINTER(ctypes.c_double)

EntryResult = collections.namedtuple("EntryResult", "fitted predicted new_points")
EntryResult.__doc__ = """What one successful call of quarveldll wrote: the fitted values (n), the
predictions (m) and the library's copy of the new points as it left them
(m * p, predictor-major, divided by the predictor scales when p >= 2)."""


def _count(value):
    """The count quarveldll makes of `value`: truncated toward zero and at
    least 0, or None when it is not finite or outside the int range (the
    library then rejects the call before reading any array)."""
    v = float(value)
    if not math.isfinite(v):
        return None
    t = math.trunc(v)
    if t < _INT_MIN or t > _INT_MAX:
        return None
    return max(t, 0)


def _real_array(values, name):
    """`values` as a float64 array; complex data is refused rather than cut
    to its real part, and pandas' missing value (NA) becomes NaN."""
    return _data.real_array(values, name)


def _flat(values, name):
    array = _real_array(values, name)
    if array.ndim != 1:
        raise ValueError(f"{name} must be a flat array, not of shape {array.shape}")
    return np.ascontiguousarray(array)


def _address(array):
    return array.ctypes.data_as(_double_p)


def call_entry(x, y, n, p, new_points=(), m=0, *, degree=1.0, library=None):
    """One call of quarveldll with the counts passed through as given.

    x           n * p values, predictor-major (element j*n + i is predictor j
                of observation i)
    y           n responses
    n, p, m     the counts, passed as doubles exactly as given (the library
                truncates them toward zero and checks them)
    new_points  m * p values, predictor-major; the library scales a private
                copy, never this array
    degree      the degree flag (read by the library, without effect)
    library     where to find libquarvel.so (see quarvel._library)

    Returns an EntryResult.  Raises QuarvelError when the library reports a
    status, and ValueError when an array holds fewer values than the counts
    would make the library read.
    """
    xs, ys, zs = _flat(x, "x"), _flat(y, "y"), _flat(new_points, "new_points")
    nn, pp, mm = _count(n), _count(p), _count(m)
    # The library reads as many values as the counts say; refuse arrays that
    # are too short for counts it could accept.  It checks every count before
    # it reads an array, so a p it refuses (above 8) sets no length.
    pn = None if pp is None or pp > 8 else pp
    needs = [("y", ys, nn), ("x", xs, None if nn is None or pn is None else nn * pn),
             ("new_points", zs, None if mm is None or pn is None else mm * pn)]
    for name, array, need in needs:
        if need is not None and array.size < need:
            raise ValueError(f"{name} holds {array.size} values; the counts n={n}, p={p}, m={m} need {need}")

    entry = load_entry(library)

    # Every array gets at least one element so that each address is valid.
    def buffer(array):
        return array if array.size > 0 else np.zeros(1)

    fitted = np.full(max(nn or 0, 1), np.nan)
    predicted = np.full(max(mm or 0, 1), np.nan)
    points = np.array(buffer(zs), dtype=np.float64, copy=True)
    error = ctypes.c_double(0.0)
    # The library keeps its working state per thread, so calls from several
    # Python threads run side by side (ctypes releases the interpreter lock).
    entry(_address(buffer(xs)), _address(buffer(ys)), ctypes.byref(ctypes.c_double(float(n))),
          ctypes.byref(ctypes.c_double(float(p))), _address(fitted), _address(predicted), _address(points),
          ctypes.byref(ctypes.c_double(float(m))), None, ctypes.byref(ctypes.c_double(float(degree))), None,
          ctypes.byref(error))
    raise_for_status(error.value)
    return EntryResult(fitted[:nn], predicted[:mm], points[: mm * pp])


def predictor_major(x, name="x"):
    """(values, rows, predictors) for a matrix of observations: `x` of shape
    (rows,) or (rows, predictors), any real dtype and memory order, laid out
    as one float64 array in which element j*rows + i is predictor j of
    observation i.  The result may share memory with `x`."""
    array = _real_array(x, name)
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    if array.ndim != 2:
        raise ValueError(f"{name} must have shape (n,) or (n, p), not {array.shape}")
    rows, predictors = array.shape
    return np.ascontiguousarray(array.T).reshape(-1), rows, predictors


def smooth(x, y, new_points=None, library=None):
    """Smooths y against x by loess (span 0.75, local lines, predictors
    scaled by a trimmed standard deviation when there are two or more).

    x           shape (n,) or (n, p), p from 1 to 8; any real dtype, C or
                Fortran order
    y           shape (n,) (or (n, 1))
    new_points  None, or points at which to evaluate the smooth surface:
                shape (m, p), or (m,) when p is 1.  Never modified.
    library     path of libquarvel.so; by default QUARVEL_LIBRARY, then this
                package's folder, then the system's search path

    Returns the n fitted values, or (fitted, predicted) when new_points is
    given.  Raises QuarvelError with the library's status on failure (too few
    observations, a NaN in the data, a constant predictor, ...).
    """
    xs, n, p = predictor_major(x)
    ys = _real_array(y, "y")
    if ys.ndim == 2 and ys.shape[1] == 1:
        ys = ys.reshape(-1)
    if ys.shape != (n,):
        if ys.ndim == 1 and p == ys.shape[0] != n:
            raise ValueError(f"x has shape ({n}, {p}) and y has {p} values: x looks transposed; pass it with one "
                             f"row per observation, shape ({p}, {n}) (for example x.T)")
        raise ValueError(f"y must have shape ({n},) to match x, not {ys.shape}")
    if new_points is None:
        zs, m = np.zeros(0), 0
    else:
        points = _real_array(new_points, "new_points")
        if points.ndim == 1 and p == 1:
            points = points.reshape(-1, 1)
        if points.ndim != 2 or points.shape[1] != p:
            raise ValueError(f"new_points must have shape (m, {p}) to match x, not {points.shape}")
        zs, m, _ = predictor_major(points, "new_points")
    result = call_entry(xs, ys, n, p, zs, m, library=library)
    return result.fitted if new_points is None else (result.fitted, result.predicted)
