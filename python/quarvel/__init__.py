"""quarvel: smoothing of scattered data by local regression (loess).

`Loess` is a model class with every option of the method, standard errors
and intervals (`Loess.predict(..., se=True)`), an F test of two fits
(`anova`), span selection (`select_span`) and saving (`to_bytes`, pickle);
it works through libquarvel_model.so.

`smooth` is the fixed smoother of libquarvel.so's single entry, called the
way a host that deals only in double matrices calls it; `call_entry` passes
counts and flat predictor-major arrays to that entry unchanged, for callers
that need its own argument checks.  Both libraries are loaded through
ctypes (see quarvel._library for where they are looked for).
"""

from ._entry import EntryResult, call_entry, predictor_major, smooth
from ._library import ENVIRONMENT_VARIABLE, LibraryError, load_entry
from ._status import STATUS_MEANINGS, QuarvelError
from ._model_api import ModelError, VersionWarning
from ._loess import (AnovaResult, Loess, NotFittedError, OutsideBoxWarning, Prediction, SpanSelection, anova,
                     select_span)

__all__ = [
    "Loess",
    "Prediction",
    "anova",
    "AnovaResult",
    "select_span",
    "SpanSelection",
    "ModelError",
    "NotFittedError",
    "OutsideBoxWarning",
    "VersionWarning",
    "smooth",
    "call_entry",
    "EntryResult",
    "QuarvelError",
    "LibraryError",
    "STATUS_MEANINGS",
    "ENVIRONMENT_VARIABLE",
    "load_entry",
    "predictor_major",
]
try:
    # Written by setup.py when the package is built.
    from ._version import __version__
except ImportError:
    # The package used from a checkout: the version of its CMake project.
    from ._library import checkout_version as _checkout_version

    __version__ = _checkout_version()
