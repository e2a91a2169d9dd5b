"""ctypes declarations of libquarvel_model.so (include/quarvel_model.h).

The structs mirror the header field for field; every function gets its
argument and result types, with the double arrays checked by
numpy.ctypeslib.ndpointer (float64, C-contiguous, aligned).  `api()` loads the
library once (see _library for where it is looked for), checks its version
and returns the typed handle.
"""

import ctypes
import threading
import warnings

import numpy as np

from ._library import MODEL, LibraryError, load_library
from ._status import QuarvelError

# The version of the header this package is written against.  A library of
# another major version has an incompatible API and is refused; another
# minor or patch version works and is mentioned in a warning.
HEADER_VERSION = "1.1.0"
MAX_PREDICTORS = 8
MAX_ITERATIONS = 100

INTERVAL_CONFIDENCE, INTERVAL_PREDICTION = 0, 1
CRITERION_AICC, CRITERION_GCV = 0, 1
LAYOUT_PREDICTOR_MAJOR, LAYOUT_OBSERVATION_MAJOR = 0, 1

# Statuses of the model API that the package reacts to.
BUFFER_TOO_SMALL = 19

PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_double, ctypes.c_double, ctypes.c_void_p)


class Options(ctypes.Structure):
    """struct quarvel_options."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("span", ctypes.c_double),
        ("degree", ctypes.c_int),
        ("normalize", ctypes.c_int),
        ("parametric", ctypes.c_int * MAX_PREDICTORS),
        ("drop_square", ctypes.c_int * MAX_PREDICTORS),
        ("family", ctypes.c_char_p),
        ("iterations", ctypes.c_int),
        ("surface", ctypes.c_char_p),
        ("statistics", ctypes.c_char_p),
        ("trace", ctypes.c_char_p),
        ("cell", ctypes.c_double),
        ("extrapolate", ctypes.c_int),
        ("threads", ctypes.c_int),
        ("progress", PROGRESS_FN),
        ("progress_user", ctypes.c_void_p),
        ("layout", ctypes.c_int),
    ]


class Summary(ctypes.Structure):
    """struct quarvel_summary."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("n", ctypes.c_int64),
        ("p", ctypes.c_int),
        ("enp", ctypes.c_double),
        ("residual_sd", ctypes.c_double),
        ("trace", ctypes.c_double),
        ("delta1", ctypes.c_double),
        ("delta2", ctypes.c_double),
        ("lookup_df", ctypes.c_double),
    ]


class Comparison(ctypes.Structure):
    """struct quarvel_comparison."""

    _fields_ = [
        ("f_value", ctypes.c_double),
        ("numerator_df", ctypes.c_double),
        ("denominator_df", ctypes.c_double),
        ("p_value", ctypes.c_double),
    ]


class SpanScore(ctypes.Structure):
    """struct quarvel_span_score."""

    _fields_ = [
        ("span", ctypes.c_double),
        ("enp", ctypes.c_double),
        ("residual_sd", ctypes.c_double),
        ("trace", ctypes.c_double),
        ("rss", ctypes.c_double),
        ("gcv", ctypes.c_double),
        ("aicc", ctypes.c_double),
    ]


class Frame(ctypes.Structure):
    """struct quarvel_frame: a fit over data held in parts."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("options", ctypes.POINTER(Options)),
        ("p", ctypes.c_int),
        ("n", ctypes.c_int64),
        ("scales", ctypes.POINTER(ctypes.c_double)),
        ("largest_response", ctypes.c_double),
        ("largest_weight", ctypes.c_double),
        ("settle_count", ctypes.c_int64),
        ("settle_points", ctypes.POINTER(ctypes.c_double)),
    ]


class ModelParts(ctypes.Structure):
    """struct quarvel_model_parts."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("frame", ctypes.POINTER(Frame)),
        ("ranges", ctypes.POINTER(ctypes.c_double)),
        ("cells", ctypes.c_int),
        ("cut_dimensions", ctypes.POINTER(ctypes.c_int)),
        ("cut_values", ctypes.POINTER(ctypes.c_double)),
        ("vertices", ctypes.c_int),
        ("vertex_values", ctypes.POINTER(ctypes.c_double)),
        ("residual_squares", ctypes.c_double),
        ("maps", ctypes.POINTER(ctypes.c_double)),
        ("operator_parts", ctypes.c_int),
        ("operators", ctypes.POINTER(ctypes.c_double)),
    ]


# The tasks of the functions of fits over parts, and the layout of their
# records (include/quarvel_model.h).
ROWS_COORDINATES, ROWS_DISTANCES, ROWS_RESIDUALS, ROWS_ROBUSTNESS, ROWS_PSEUDO_FACTORS, ROWS_PSEUDOVALUES = range(6)
SUMS_DESIGN, SUMS_BEYOND, SUMS_WITNESSES = range(3)
SOLVE_FIT, SOLVE_GROW = range(2)
WITNESSES = 39


def sums_stride(p, terms):
    return 4 + 2 * p + WITNESSES * (p + 1) + terms * (terms + 2)


def map_stride(p, terms):
    return 1 + (p + 1) * terms


def solve_stride(p, terms):
    return 4 + 2 * p + map_stride(p, terms)


# The most rows of an operator (vertices x (p + 1)) whose factor the
# library forms (quarvel_part_operator's limit).
LOW_RANK_LIMIT = 2048


OPERATOR_FACTOR, OPERATOR_PRODUCTS = 1, 2


def operator_doubles(rows, what):
    return 3 + (rows * (rows + 1) if what & OPERATOR_FACTOR else 0) + (3 * rows * rows if what & OPERATOR_PRODUCTS
                                                                        else 0)


def _doubles(optional=False):
    """An argument type for a double array: a C-contiguous, aligned float64
    ndarray, or also None (a null address) when `optional`."""
    base = np.ctypeslib.ndpointer(dtype=np.float64, flags="C_CONTIGUOUS, ALIGNED")
    if not optional:
        return base

    class OptionalDoubles(base):
        @classmethod
        def from_param(cls, obj):
            return None if obj is None else base.from_param(obj)

    return OptionalDoubles


_model = ctypes.c_void_p
_int = ctypes.c_int
_i64 = ctypes.c_int64
_D, _D_OR_NULL = _doubles(), _doubles(optional=True)

# name -> (result type, argument types)
PROTOTYPES = {
    "quarvel_options_init": (_int, [ctypes.POINTER(Options), ctypes.c_size_t]),
    "quarvel_check_options": (_int, [ctypes.POINTER(Options), _int]),
    "quarvel_fit": (_int, [ctypes.POINTER(Options), _i64, _int, _D, _D, _D_OR_NULL, ctypes.POINTER(_model)]),
    "quarvel_model_free": (None, [_model]),
    "quarvel_model_options": (_int, [_model, ctypes.POINTER(Options)]),
    "quarvel_model_summary": (_int, [_model, ctypes.POINTER(Summary)]),
    "quarvel_model_fitted": (_int, [_model, _D]),
    "quarvel_model_residuals": (_int, [_model, _D]),
    "quarvel_model_robustness_weights": (_int, [_model, _D]),
    "quarvel_model_pseudovalues": (_int, [_model, _D]),
    "quarvel_model_diagonal": (_int, [_model, _D]),
    "quarvel_model_scales": (_int, [_model, _D]),
    "quarvel_model_set_threads": (_int, [_model, _int]),
    "quarvel_predict": (_int, [_model, _i64, _D, _D, _D_OR_NULL]),
    "quarvel_predict_progress": (_int, [_model, _i64, _D, _D, _D_OR_NULL, PROGRESS_FN, ctypes.c_void_p]),
    "quarvel_predict_layout": (_int, [_model, _i64, _D, _int, _D, _D_OR_NULL, PROGRESS_FN, ctypes.c_void_p]),
    "quarvel_intervals": (_int, [_model, _i64, _D, _D, ctypes.c_double, _int, _D, _D]),
    "quarvel_compare_fits": (_int, [_model, _model, ctypes.POINTER(Comparison)]),
    "quarvel_default_spans": (_int, [ctypes.POINTER(Options), _i64, _int, _D_OR_NULL, ctypes.POINTER(_i64)]),
    "quarvel_select_span": (_int, [ctypes.POINTER(Options), _i64, _int, _D, _D, _D_OR_NULL, _D, _i64, _int,
                                   ctypes.POINTER(SpanScore), ctypes.POINTER(_i64)]),
    "quarvel_model_save": (_int, [_model, ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]),
    "quarvel_model_load": (_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_model)]),
    "quarvel_part_rows": (_int, [ctypes.POINTER(Frame), _int, _i64, _D_OR_NULL, _D_OR_NULL, _D_OR_NULL, _D_OR_NULL,
                                 _D_OR_NULL, _D_OR_NULL, _int, _D_OR_NULL, _D_OR_NULL]),
    "quarvel_part_sums": (_int, [ctypes.POINTER(Frame), _int, _i64, _D_OR_NULL, _D_OR_NULL, _D_OR_NULL, _D_OR_NULL,
                                 _int, _D_OR_NULL, _D_OR_NULL, _D_OR_NULL, _D_OR_NULL]),
    "quarvel_parts_solve": (_int, [ctypes.POINTER(Frame), _int, _int, _D_OR_NULL, _D_OR_NULL, _D_OR_NULL, _int,
                                   _D_OR_NULL, _D_OR_NULL]),
    "quarvel_parts_tree": (_int, [ctypes.POINTER(Frame), _D, _int, ctypes.c_void_p, _D_OR_NULL, _D,
                                  ctypes.POINTER(_int), _int, _D_OR_NULL]),
    "quarvel_model_assemble": (_int, [ctypes.POINTER(ModelParts), ctypes.POINTER(_model)]),
    "quarvel_part_operator": (_int, [_model, _int, _i64, _D_OR_NULL, _D_OR_NULL, _D]),
    "quarvel_status_message": (ctypes.c_char_p, [_int]),
    "quarvel_last_error": (ctypes.c_char_p, []),
    "quarvel_version": (ctypes.c_char_p, []),
}


class VersionWarning(UserWarning):
    """The loaded libquarvel_model.so is of another minor or patch version
    than the header this package was written against."""


class ModelError(QuarvelError):
    """A function of libquarvel_model.so reported a failure.

    Attributes
    ----------
    status : int
        The status the function returned (see include/quarvel_model.h).
    function : str
        The C function that failed.
    meaning : str
        The library's short text for the status.
    reason : str
        The library's explanation of this failure, with the values involved.
    """

    def __init__(self, function, status, meaning, reason):
        Exception.__init__(self, f"{function} failed with status {status} ({meaning})" +
                           (f": {reason}" if reason else ""))
        self.function, self.status, self.meaning, self.reason = function, status, meaning, reason


def check_version(version, path):
    """Refuses a library whose major version differs from the header's and
    warns about any other difference."""
    mine = HEADER_VERSION.split(".")
    theirs = version.split(".")
    if theirs[0] != mine[0]:
        raise LibraryError(f"{path} is libquarvel_model version {version}; this package needs major version "
                           f"{mine[0]} (it is written for {HEADER_VERSION})")
    if theirs != mine:
        warnings.warn(f"{path} is libquarvel_model version {version}; this package is written for "
                      f"{HEADER_VERSION}", VersionWarning, stacklevel=3)


_lock = threading.Lock()
_typed = {}  # id of the CDLL handle -> the handle, typed and version-checked


def api(library=None):
    """The typed handle of libquarvel_model.so (found as quarvel._library
    describes; `library` names a file or folder)."""
    handle = load_library(MODEL, library)
    with _lock:
        if id(handle) in _typed:
            return handle
        for name, (restype, argtypes) in PROTOTYPES.items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise LibraryError(f"{handle._name} has no function {name}: it is not the model library this "
                                   f"package is written for ({HEADER_VERSION})") from None
            function.restype, function.argtypes = restype, argtypes
        check_version(handle.quarvel_version().decode("ascii", "replace"), handle._name)
        _typed[id(handle)] = handle
        return handle


def call(lib, name, *args):
    """Calls `name` of the typed library and raises ModelError, with the
    library's reason, when it returns a nonzero status."""
    status = getattr(lib, name)(*args)
    if status != 0:
        raise error(lib, name, status)


def error(lib, name, status):
    """The ModelError for a failed call (read on the calling thread, right
    after the call)."""
    reason = (lib.quarvel_last_error() or b"").decode("utf-8", "replace")
    meaning = (lib.quarvel_status_message(status) or b"").decode("utf-8", "replace")
    return ModelError(name, status, meaning, reason)


class Handle:
    """Owns one quarvel_model*: frees it when the last Python reference goes.
    Predictions hold the handle they came from, so their intervals keep
    working after the estimator is refitted.  `threads` is the model's
    thread setting in the library as last read or set through this handle."""

    __slots__ = ("lib", "pointer", "threads")

    def __init__(self, lib, pointer):
        self.lib, self.pointer, self.threads = lib, pointer, None

    def __del__(self):
        pointer, self.pointer = self.pointer, None
        if pointer:
            self.lib.quarvel_model_free(pointer)
