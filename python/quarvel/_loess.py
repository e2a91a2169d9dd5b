"""The model class `Loess` over libquarvel_model.so, with predictions and
their intervals, the F test of two fits and span selection."""

import ctypes
import inspect
import math
import numbers
import signal
import threading
import time
import types
import warnings

import numpy as np

from . import _data, _html, _plot
from . import _model_api as capi
from . import _saved

TRACE_VALUES = {"auto": b"wait.to.decide", "exact": b"exact", "approximate": b"approximate"}
FAMILIES = ("gaussian", "symmetric")
SURFACES = ("interpolate", "direct")
STATISTICS = ("approximate", "exact", "none")
MISSING = ("raise", "drop")
CRITERIA = {"aicc": capi.CRITERION_AICC, "gcv": capi.CRITERION_GCV}
KINDS = {"confidence": capi.INTERVAL_CONFIDENCE, "prediction": capi.INTERVAL_PREDICTION}
NOT_COMPUTED = 17


def _bad(name, value, allowed, kind=ValueError):
    return kind(f"{name}={value!r} is not allowed: {name} must be {allowed}")


def _real(name, value, allowed):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise _bad(name, value, allowed, TypeError)
    value = float(value)
    if not (math.isfinite(value) and value > 0):
        raise _bad(name, value, allowed)
    return value


def _integer(name, value, low, high, allowed):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise _bad(name, value, allowed, TypeError)
    if not low <= int(value) <= (high if high is not None else int(value)):
        raise _bad(name, value, allowed)
    return int(value)


def _choice(name, value, choices):
    if not isinstance(value, str) or value not in choices:
        allowed = " or ".join(repr(c) for c in choices)
        raise _bad(name, value, f"one of {allowed}", ValueError if isinstance(value, str) else TypeError)
    return value


def _flag(name, value):
    if not isinstance(value, (bool, np.bool_)) and value not in (0, 1):
        raise _bad(name, value, "True or False", TypeError)
    return int(bool(value))


def _threads(value):
    return _integer("threads", value, 0, 2**31 - 1, "an integer >= 0 (0: the library chooses)")


def _predictor_flags(name, value, p, names):
    """Per-predictor flags from `value`: predictor positions (0-based) or,
    when x had column names, names; one entry or a sequence of them."""
    if value is None:
        value = ()
    if isinstance(value, (str, numbers.Integral)) and not isinstance(value, bool):
        value = (value,)
    try:
        entries = list(value)
    except TypeError:
        raise _bad(name, value, "a sequence of predictor positions or column names", TypeError) from None
    flags = [0] * capi.MAX_PREDICTORS
    for entry in entries:
        if isinstance(entry, str):
            if names is None or entry not in names:
                known = f"one of the columns {names}" if names else "a position (x has no column names)"
                raise ValueError(f"{name}={value!r} is not allowed: {entry!r} is not a predictor; use {known}")
            position = names.index(entry)
        elif isinstance(entry, numbers.Integral) and not isinstance(entry, bool):
            position = int(entry)
            if not 0 <= position < p:
                raise ValueError(f"{name}={value!r} is not allowed: predictor position {position} is outside "
                                 f"0..{p - 1} (x has {p} predictor{'s' if p != 1 else ''})")
        else:
            raise _bad(name, value, "a sequence of predictor positions or column names", TypeError)
        flags[position] = 1
    return flags


class Prediction:
    """Values of a fitted surface at new points with their standard errors.

    Attributes
    ----------
    values : ndarray or pandas.Series
        The surface at each point (NaN for a point with a NaN coordinate, or
        outside the data's box when the model does not extrapolate).
    se : ndarray or pandas.Series
        The standard error of each value.
    residual_scale : float
        The model's residual standard deviation.
    df : float
        The look-up degrees of freedom of the t quantiles of the intervals.
    """

    def __init__(self, handle, values, se, residual_scale, df, index):
        self._handle, self._index = handle, index
        self._values, self._se = values, se
        self.values, self.se = _data.out(values, index, "values"), _data.out(se, index, "se")
        self.residual_scale, self.df = residual_scale, df

    def interval(self, level=0.95, kind="confidence"):
        """Pointwise intervals at coverage `level`.

        Parameters
        ----------
        level : float
            Coverage, in (0, 1).
        kind : {"confidence", "prediction"}
            "confidence": for the value of the surface, value -+ t se;
            "prediction": for a new observation at the point,
            value -+ t sqrt(residual_scale^2 + se^2).

        Returns
        -------
        lower, upper : ndarray or pandas.Series
        """
        if isinstance(level, bool) or not isinstance(level, numbers.Real) or not 0 < float(level) < 1:
            raise _bad("level", level, "a number in (0, 1), e.g. 0.95",
                       ValueError if isinstance(level, numbers.Real) else TypeError)
        code = KINDS[_choice("kind", kind, tuple(KINDS))]
        m = self._values.shape[0]
        lower, upper = np.empty(m), np.empty(m)
        lib = self._handle.lib
        capi.call(lib, "quarvel_intervals", self._handle.pointer, m, self._values, self._se, float(level), code,
                  lower, upper)
        return _data.out(lower, self._index, "lower"), _data.out(upper, self._index, "upper")

    def to_frame(self, level=0.95, kind="confidence"):
        """The values, their standard errors and the intervals at `level`
        of `kind` (as for interval) as a pandas DataFrame with the columns
        values, se, lower and upper, indexed as the points were (0 to m - 1
        when they had no index)."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("Prediction.to_frame needs pandas (Debian: python3-pandas); values, se and "
                              "interval() work without it") from None
        lower, upper = self.interval(level, kind)
        columns = {"values": self._values, "se": self._se, "lower": np.asarray(lower), "upper": np.asarray(upper)}
        return pd.DataFrame(columns, index=self._index)

    def __repr__(self):
        return (f"Prediction(m={self._values.shape[0]}, residual_scale={self.residual_scale:.6g}, "
                f"df={self.df:.6g})")


class _Prepared:
    """Data of one fit as the library reads them, and how to give per-row
    results back: the rows kept (a boolean mask, or None for all of them),
    the index and the predictor names; and how dates and durations became
    numbers (see _data).  x is (n, p), C-ordered: observation-major for the
    library.  `checks` holds the checks of the values when the library is
    left to make them (see _prepare)."""

    def __init__(self, x, y, weights, keep, rows, index, names, time=None, checks=None):
        self.x, self.y, self.weights = x, y, weights
        self.keep, self.rows, self.index, self.names = keep, rows, index, names
        self.time, self.checks = time, checks

    @property
    def n(self):
        return self.y.shape[0]

    @property
    def p(self):
        return self.x.shape[1]

    def fault(self):
        """The error of the checks of the values when the library was left
        to make them and the values are at fault, else None: raised in
        place of a later error (the options', the library's), as it came
        first when the values were checked before."""
        if self.checks is None:
            return None
        try:
            self.checks.run()
        except ValueError as error:
            return error
        return None


_clock = time.monotonic

# A bar appears only once a call has run this long (seconds), so that quick
# fits stay silent.
BAR_DELAY = 1.0
# What a bar shows: the step reached of the whole, the time taken and the
# time left.
PERCENT_FORMAT = "{desc}: {percentage:3.0f}%|{bar}| [{elapsed}<{remaining}]"
COUNT_FORMAT = "{desc}: {n_fmt}/{total_fmt} {unit} |{bar}| [{elapsed}<{remaining}]"


def _tqdm():
    """tqdm's bar class, or None when tqdm is not installed."""
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm


class _Interruptible:
    """The progress callback of one long call: it cancels the call when the
    user presses Ctrl-C, and `run` then raises KeyboardInterrupt instead of
    the library's cancellation status.

    Python runs a signal's handler on the main thread, between two bytecodes:
    at the first bytecode of the callback when the signal came while the
    library worked, or once the library has returned.  Raised there, the
    KeyboardInterrupt of the default handler would escape the callback
    (ctypes only prints it) or surface at a random point after the call.  So
    for the call's duration, on the main thread, `run` puts a handler of its
    own in front of the program's: it calls the program's handler and keeps
    what that raises, the callback then cancels the call, and `run` raises
    it once the library has stopped.  A handler that raises nothing (or
    SIGINT ignored) leaves the call running.  Calls on other threads, which
    never see the signal, simply run to their end.

    An exception in the callback's own work (the bar) cancels the call in
    the same way and is raised after it.

    With `progress` None a progress bar (tqdm, when installed) appears once
    the call has run for BAR_DELAY seconds; True shows it from the first
    report; False never shows one.  It counts `pieces` steps of `unit`:
    100 "%" of the call's work (a fit's), or the call's pieces (a span
    selection's candidates), always in whole steps, with the time taken and
    the time left but no rate (the pieces are of no fixed size)."""

    def __init__(self, options, progress=None, what="fit", unit="%", pieces=100):
        self.raised = None
        self.progress, self.what, self.unit, self.pieces = progress, what, unit, pieces
        self.bar_class = _tqdm() if progress is not False else None
        if progress is True and self.bar_class is None:
            raise ImportError("progress=True needs the tqdm package (Debian: python3-tqdm); "
                              "use progress=None to show a bar only when tqdm is installed")
        self.bar = None
        self.start = _clock()
        self.callback = capi.PROGRESS_FN(self._report)
        options.progress = self.callback

    def _report(self, done, total, user):
        if self.raised is None:
            try:
                self._show(done, total)
            except BaseException as exc:
                self._keep(exc)
        return 0 if self.raised is None else 1

    def _keep(self, exc):
        if self.raised is None:
            self.raised = exc

    def _show(self, done, total):
        if self.bar_class is None:
            return
        # Whole steps of the unit: percents of the work, or whole pieces of
        # it (the candidates of a span selection, whose reports count the
        # work of all of them); the bar never goes back.
        fraction = min(done / total, 1.0) if total > 0 and done > 0 else 0.0
        size = self.pieces
        at = math.floor(fraction * size)
        if self.bar is None:
            if done >= total or (self.progress is not True and _clock() - self.start < BAR_DELAY):
                return
            # The bar starts where the work stands, so that the time left is
            # estimated from the pace since it appeared.
            self.bar = self.bar_class(total=size, initial=at, desc=self.what, unit=self.unit, leave=False,
                                      bar_format=PERCENT_FORMAT if self.unit == "%" else COUNT_FORMAT)
        elif at > self.bar.n:
            self.bar.update(at - self.bar.n)

    def _intercept(self):
        """Puts the call's SIGINT handler in place; returns the one it
        replaced, or None when it put none."""
        if threading.current_thread() is not threading.main_thread():
            return None
        previous = signal.getsignal(signal.SIGINT)
        if not callable(previous):
            return None

        def handler(signum, frame):
            try:
                previous(signum, frame)
            except BaseException as exc:
                self._keep(exc)

        try:
            signal.signal(signal.SIGINT, handler)
        except ValueError:  # not the main interpreter
            return None
        return previous

    def run(self, lib, name, *args):
        previous = self._intercept()
        try:
            status = getattr(lib, name)(*args)
        finally:
            if previous is not None:
                signal.signal(signal.SIGINT, previous)
            if self.bar is not None:
                self.bar.close()
        if self.raised is not None:
            raised, self.raised = self.raised, None
            raise raised.with_traceback(None)
        if status != 0:
            raise capi.error(lib, name, status)


def _progress_mode(value):
    if value is None or isinstance(value, (bool, np.bool_)):
        return None if value is None else bool(value)
    raise _bad("progress", value, "None (a bar for long calls when tqdm is installed), True or False", TypeError)


def _first_bad(mask):
    return int(np.flatnonzero(mask)[0])


def _prepare(x, y, weights, missing, what="fit", weights_name="weights", time=None, library_checks=False):
    """Checks and converts the data of a fit (or of a score: `what`, with
    the model's conversions of dates and durations, `time`); drops rows
    with a NaN when `missing` is "drop".

    With `library_checks` and missing "raise", the values are not scanned
    here: the library checks them itself (NaN, infinities, weights) and a
    refusal of its is raised as the error these checks give
    (_Prepared.fault, _refusing).  x goes to the library as it is, observation-major,
    without a copy."""
    table = _data.predictor_table(x, time=time)
    y_shape = np.shape(y)
    if len(y_shape) == 0:
        raise ValueError(f"y={y!r} is a single number; y must hold one value per row of x")
    y_rows = y_shape[0]
    _data.check_orientation(table, y_rows)
    if table.predictors > capi.MAX_PREDICTORS:
        raise ValueError(f"x has {table.predictors} predictors (shape {table.values.shape}); at most "
                         f"{capi.MAX_PREDICTORS} are allowed")
    if table.predictors == 0:
        raise ValueError(f"x has shape {table.values.shape}: no predictor; at least one column is needed")
    ys, y_index = _data.column_vector(y, "y", table.rows, table.index)
    index = table.index if table.index is not None else y_index
    ws = None
    if weights is not None:
        ws, _ = _data.column_vector(weights, weights_name, table.rows, index)
    checks = _Checks(table, ys, ws, index, missing, what, weights_name)
    if library_checks and missing == "raise":
        return _Prepared(table.values, ys, ws, None, table.rows, index, table.names, table.time, checks)
    keep = checks.run()
    if keep is None:
        return _Prepared(table.values, ys, ws, None, table.rows, index, table.names, table.time)
    return _Prepared(table.values[keep], ys[keep], None if ws is None else ws[keep], keep, table.rows, index,
                     table.names, table.time)


class _Checks:
    """The checks of the values of a fit's data: NaN (an error under
    missing "raise", rows dropped under "drop"), infinities, negative
    weights and weights all 0, each with the row it names."""

    def __init__(self, table, ys, ws, index, missing, what, weights_name):
        self.table, self.ys, self.ws, self.index = table, ys, ws, index
        self.missing, self.what, self.weights_name = missing, what, weights_name

    def run(self):
        """Raises the first fault's ValueError; returns the rows to keep (a
        boolean mask), or None when every row is kept."""
        table, ys, ws, index, what, weights_name = (self.table, self.ys, self.ws, self.index, self.what,
                                                     self.weights_name)
        nan_rows = np.isnan(table.values).any(axis=1) | np.isnan(ys)
        if ws is not None:
            nan_rows |= np.isnan(ws)
        any_nan = nan_rows.any()
        if any_nan and self.missing == "raise":
            row = _first_bad(nan_rows)
            where = [name for name, bad in (("x", np.isnan(table.values[row]).any()), ("y", np.isnan(ys[row])),
                                            (weights_name, ws is not None and np.isnan(ws[row]))) if bad]
            raise ValueError(f"{' and '.join(where)} hold{'s' if len(where) == 1 else ''} NaN (a missing value) at "
                             f"{_data.row_label(index, row)}, the first of {int(nan_rows.sum())} such rows; "
                             f"pass missing='drop' to leave them out of the {what}")
        keep = ~nan_rows
        for name, values in (("x", table.values), ("y", ys), (weights_name, ws)):
            if values is None:
                continue
            infinite = np.isinf(values) if values.ndim == 1 else np.isinf(values).any(axis=1)
            if infinite.any():
                row = _first_bad(infinite)
                raise ValueError(f"{name} holds an infinite value at {_data.row_label(index, row)}; the data must "
                                 f"be finite (NaN marks a missing value)")
        if not keep.any():
            raise ValueError(f"every one of the {table.rows} rows holds a NaN: no data are left for the {what}")
        if ws is not None:
            negative = keep & (ws < 0)
            if negative.any():
                row = _first_bad(negative)
                raise ValueError(f"{weights_name} holds {ws[row]!r} at {_data.row_label(index, row)}; "
                                 f"{weights_name} must be >= 0 (and not all 0)")
            if not (ws[keep] > 0).any():
                raise ValueError(f"{weights_name} are all 0 on the rows kept; {weights_name} must be >= 0 and not "
                                 f"all 0")
        return keep if any_nan else None


def _refusing(prepared, function, *args):
    """function(*args), whose errors (the options' and the library's) give
    way to those of the data's values where the library was left to check
    them: those come first, as they did when checked before the call."""
    try:
        return function(*args)
    except (ValueError, TypeError, ImportError, capi.ModelError) as error:
        raise prepared.fault() or error from None


def _spread(values, prepared, name):
    """Per-row results of the kept rows at full length (NaN at dropped
    rows), in the user's form."""
    if prepared.keep is None:
        return _data.out(values, prepared.index, name)
    full = np.full(prepared.rows, np.nan)
    full[prepared.keep] = values
    return _data.out(full, prepared.index, name)


class Loess:
    """Local regression (loess) of a response on one to eight predictors.

    Parameters
    ----------
    span : float, default 0.75
        Fraction of the observations in each local neighbourhood (> 0; above
        1 every observation is in every neighbourhood).
    degree : {0, 1, 2}, default 1
        Degree of the local polynomials.
    family : {"gaussian", "symmetric"}, default "gaussian"
        Least squares, or robust fitting by bisquare reweighting.
    iterations : int, default 4
        Robustness passes of family "symmetric" (0 to 100).
    surface : {"interpolate", "direct"}, default "interpolate"
        Local fits at the vertices of a k-d tree blended by cubic Hermite
        interpolation, or a local fit at every point.
    statistics : {"approximate", "exact", "none"}, default "approximate"
        How the operator's trace and deltas are had; "none" gives no
        standard errors, intervals, F test or span scores.
    trace : {"auto", "exact", "approximate"}, default "auto"
        Trace of the operator under the interpolated surface with
        approximate statistics; "auto" is exact below 500 observations.
    normalize : bool, default True
        With two or more predictors, divide each by its 10 %-trimmed
        standard deviation.
    parametric : sequence of int or str, default ()
        Predictors (positions, or column names of a DataFrame x) in which
        the surface is conditionally parametric.
    drop_square : sequence of int or str, default ()
        Predictors whose squared term is left out (degree 2, p >= 2).
    cell : float, default 0.2
        A k-d tree cell is cut while it holds more than cell * span * n
        observations.
    extrapolate : bool, default False
        Whether predictions outside the data's box are extrapolated (else
        NaN, with an OutsideBoxWarning that counts them).  Outside the box
        a prediction is the local fit at the point (what surface="direct"
        gives there) with its standard error; with the interpolated surface
        the predictions are then not continuous at the box's edge.
    missing : {"raise", "drop"}, default "raise"
        What a NaN in x, y or the weights does: an error naming the first
        such row, or the row is left out (its fitted value is NaN).
    threads : int, default 0
        Most threads one call may use; 0 lets the library choose.  Results
        do not depend on it.  It holds for the fit and the predictions, of a
        loaded or unpickled model too; changed by set_params on a fitted
        model, it holds from the next prediction.
    progress : {None, True, False}, default None
        A progress bar on stderr for long fits, span selections and
        predictions (needs tqdm): None shows one when a call runs longer
        than a second and
        tqdm is installed, True always (an ImportError without tqdm), False
        never.  Ctrl-C during a fit or span selection on the main thread
        cancels it and raises KeyboardInterrupt once the library has stopped.

    Attributes
    ----------
    fitted_, residuals_, robust_weights_ : ndarray or pandas.Series
        Per row of the data (NaN at rows dropped for missing values); a
        Series with the data's index when x or y was a pandas object.
    enp_ : float
        Equivalent number of parameters.
    residual_sd_ : float
        Residual standard error.
    trace_, one_delta_, two_delta_ : float
        Trace of the operator and the two delta statistics.
    lookup_df_ : float
        Look-up degrees of freedom, one_delta_^2 / two_delta_.
    n_features_in_ : int
        Number of predictors.
    feature_names_in_ : ndarray of str
        The predictors' names, when x had column names.
    options_ : dict
        The options as the library used them (``trace`` as decided).  The
        parameters, as set_params leaves them, describe the next fit.

    Examples
    --------
    >>> model = Loess(span=0.5).fit(x, y)                   # doctest: +SKIP
    >>> pred = model.predict(grid, se=True)                 # doctest: +SKIP
    >>> lower, upper = pred.interval(0.95)                  # doctest: +SKIP
    """

    _estimator_type = "regressor"

    def __init__(self, span=0.75, degree=1, family="gaussian", iterations=4, surface="interpolate",
                 statistics="approximate", trace="auto", normalize=True, parametric=(), drop_square=(), cell=0.2,
                 extrapolate=False, missing="raise", threads=0, progress=None):
        self.span = span
        self.degree = degree
        self.family = family
        self.iterations = iterations
        self.surface = surface
        self.statistics = statistics
        self.trace = trace
        self.normalize = normalize
        self.parametric = parametric
        self.drop_square = drop_square
        self.cell = cell
        self.extrapolate = extrapolate
        self.missing = missing
        self.threads = threads
        self.progress = progress

    # scikit-learn's estimator conventions -------------------------------

    @classmethod
    def _get_param_names(cls):
        return [name for name in inspect.signature(cls.__init__).parameters if name != "self"]

    def get_params(self, deep=True):
        """The constructor's parameters as a dict (scikit-learn convention)."""
        return {name: getattr(self, name) for name in self._get_param_names()}

    def set_params(self, **params):
        """Sets constructor parameters; returns the estimator.

        As in scikit-learn, the parameters (and so repr) describe the next
        fit: on a fitted model they change nothing of the fit until fit is
        called again, and options_ keeps the options the fit used.  threads
        is the one exception: it holds from the next prediction."""
        names = self._get_param_names()
        for name, value in params.items():
            if name not in names:
                raise ValueError(f"Invalid parameter {name!r} for estimator Loess; valid parameters are "
                                 f"{sorted(names)}")
            setattr(self, name, value)
        return self

    def __repr__(self):
        defaults = {name: p.default for name, p in inspect.signature(type(self).__init__).parameters.items()}
        changed = [f"{name}={value!r}" for name, value in self.get_params().items()
                   if not (type(value) is type(defaults[name]) and value == defaults[name])]
        return f"Loess({', '.join(changed)})"

    # Options -------------------------------------------------------------

    def _options(self, lib, p, names, span=None):
        """The C options struct for p predictors, every parameter checked."""
        options = capi.Options()
        capi.call(lib, "quarvel_options_init", ctypes.byref(options), ctypes.sizeof(options))
        options.span = _real("span", self.span if span is None else span, "a finite number > 0, e.g. 0.75")
        options.degree = _integer("degree", self.degree, 0, 2, "0, 1 or 2")
        options.family = _choice("family", self.family, FAMILIES).encode()
        options.iterations = _integer("iterations", self.iterations, 0, capi.MAX_ITERATIONS,
                                      f"an integer from 0 to {capi.MAX_ITERATIONS}")
        options.surface = _choice("surface", self.surface, SURFACES).encode()
        options.statistics = _choice("statistics", self.statistics, STATISTICS).encode()
        options.trace = TRACE_VALUES[_choice("trace", self.trace, tuple(TRACE_VALUES))]
        options.normalize = _flag("normalize", self.normalize)
        for field, name in (("parametric", "parametric"), ("drop_square", "drop_square")):
            flags = _predictor_flags(name, getattr(self, name), p, names)
            getattr(options, field)[:] = flags
        options.cell = _real("cell", self.cell, "a finite number > 0, e.g. 0.2")
        options.extrapolate = _flag("extrapolate", self.extrapolate)
        options.threads = _threads(self.threads)
        # The data go to the library as NumPy lays them out: one row per
        # observation.
        options.layout = capi.LAYOUT_OBSERVATION_MAJOR
        _choice("missing", self.missing, MISSING)
        return options

    # Fitting -------------------------------------------------------------

    def fit(self, x, y, weights=None, *, sample_weight=None):
        """Fits the surface.

        Parameters
        ----------
        x : array-like or pandas.DataFrame, shape (n,) or (n, p)
            The predictors, one row per observation, p from 1 to 8.  Dates
            (datetime64, pandas datetimes) are fitted in days since the
            earliest date of x, durations (timedelta64) in days; new points
            must then hold dates (durations) for that predictor.
        y : array-like or pandas.Series, shape (n,)
            The responses.
        weights, sample_weight : array-like, shape (n,), optional
            Prior weights (finite, >= 0, not all 0): an observation of weight
            w has variance sigma^2 / w.  The two names are the same argument.

        Returns
        -------
        self
        """
        weights = _one_weights(weights, sample_weight)
        _choice("missing", self.missing, MISSING)
        prepared = _prepare(x, y, weights, self.missing, library_checks=True)
        lib = capi.api()
        # The handle owns the model from the moment the library writes it,
        # so that a Ctrl-C raised just after the call leaks nothing.
        handle = capi.Handle(lib, ctypes.c_void_p())

        def fit():
            options = self._options(lib, prepared.p, prepared.names)
            call = _Interruptible(options, _progress_mode(self.progress))
            call.run(lib, "quarvel_fit", ctypes.byref(options), prepared.n, prepared.p, prepared.x, prepared.y,
                     prepared.weights, ctypes.byref(handle.pointer))

        _refusing(prepared, fit)
        self._attach(handle, prepared.keep, prepared.rows, prepared.index, prepared.names, prepared.time)
        # The data as the library read them, for the model's pictures.
        self._training = _plot.Training(prepared.x.T, prepared.p, prepared.y, _plot.response_name(y))
        return self

    def _attach(self, handle, keep, rows, index, names, time=None):
        """Takes a fitted model: reads its summary into the attributes; the
        per-row results are read from it when first asked for.  keep: the
        rows kept (a boolean mask of `rows`), or None for all of them."""
        lib = handle.lib
        summary = capi.Summary()
        summary.size = ctypes.sizeof(summary)
        capi.call(lib, "quarvel_model_summary", handle.pointer, ctypes.byref(summary))
        n, p = int(summary.n), int(summary.p)
        self._handle, self._rows, self._index = handle, rows, index
        self._kept = keep if keep is not None and n < rows else None
        self._results = {}
        self._time = time
        # The parameters of the fit, which set_params may change afterwards
        # for the next fit.
        self._fit_params = self.get_params()
        self.enp_, self.residual_sd_ = summary.enp, summary.residual_sd
        self.trace_, self.one_delta_, self.two_delta_ = summary.trace, summary.delta1, summary.delta2
        self.lookup_df_ = summary.lookup_df
        self.n_features_in_ = p
        self.n_observations_ = n
        if names is not None:
            self.feature_names_in_ = np.array(names, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        used = capi.Options()
        used.size = ctypes.sizeof(used)
        capi.call(lib, "quarvel_model_options", handle.pointer, ctypes.byref(used))
        handle.threads = used.threads
        self._apply_threads(handle)
        self.options_ = {
            "span": used.span, "degree": used.degree, "family": used.family.decode(),
            "iterations": used.iterations, "surface": used.surface.decode(),
            "statistics": used.statistics.decode(), "trace": used.trace.decode(),
            "normalize": bool(used.normalize), "parametric": tuple(i for i in range(p) if used.parametric[i]),
            "drop_square": tuple(i for i in range(p) if used.drop_square[i]), "cell": used.cell,
            "extrapolate": bool(used.extrapolate),
        }
        scales = np.empty(p)
        capi.call(lib, "quarvel_model_scales", handle.pointer, scales)
        self.scales_ = scales

    @property
    def _keep(self):
        """The rows of the data the fit kept, as a boolean mask."""
        return np.ones(self._rows, dtype=bool) if self._kept is None else self._kept

    def _result(self, function, name):
        """A per-row result of the fit (read once from the library), at full
        length with NaN at dropped rows, in the user's form."""
        handle = self._fitted_handle(f"reading {name}_")
        if name not in self._results:
            values = np.empty(self.n_observations_)
            try:
                capi.call(handle.lib, function, handle.pointer, values)
            except capi.ModelError as error:
                # A model assembled from the parts of a fit over data held
                # in parts (quarvel.dask.fit) holds no rows: it has none of
                # these attributes.
                if error.status != NOT_COMPUTED:
                    raise
                raise AttributeError(f"{name}_: {error.reason}") from None
            prepared = _Prepared(None, values, None, self._kept, self._rows, self._index, None)
            self._results[name] = _spread(values, prepared, name)
        return self._results[name]

    @property
    def fitted_(self):
        return self._result("quarvel_model_fitted", "fitted")

    @property
    def residuals_(self):
        return self._result("quarvel_model_residuals", "residuals")

    @property
    def robust_weights_(self):
        return self._result("quarvel_model_robustness_weights", "robust_weights")

    def _apply_threads(self, handle):
        """Gives the library's model the estimator's `threads` when it has
        another setting (a loaded model starts with 0; set_params may have
        changed the parameter since the fit).  Only speed depends on it."""
        threads = _threads(self.threads)
        if handle.threads != threads:
            capi.call(handle.lib, "quarvel_model_set_threads", handle.pointer, threads)
            handle.threads = threads

    def _fitted_handle(self, what):
        handle = getattr(self, "_handle", None)
        if handle is None:
            raise NotFittedError(f"this Loess is not fitted yet: call fit(x, y) before {what}")
        return handle

    # Prediction ----------------------------------------------------------

    def _by_name(self, new_x, name="new_x"):
        """new_x with a DataFrame's columns in the order of the model's
        predictors, matched by name when the model has names."""
        names = list(self.feature_names_in_) if hasattr(self, "feature_names_in_") else None
        if _data.is_pandas(new_x, "DataFrame") and names is not None:
            columns = [str(c) for c in new_x.columns]
            missing = [n for n in names if n not in columns]
            extra = [c for c in columns if c not in names]
            if missing or extra:
                raise ValueError(f"{name} has the columns {columns}; the model was fitted on {names} (missing "
                                 f"{missing}, unknown {extra}): columns are matched by name")
            new_x = new_x.iloc[:, [columns.index(n) for n in names]]
        return new_x

    def _conversions(self):
        """How each predictor's dates or durations became numbers (None for a
        numeric one), for converting new points the same way."""
        return self._time if self._time is not None else [None] * self.n_features_in_

    def _points(self, new_x):
        """new_x as (its values, shape (m, p) C-ordered: observation-major
        for the library, m, index)."""
        p = self.n_features_in_
        table = _data.predictor_table(self._by_name(new_x), "new_x", self._conversions())
        values = table.values
        if values.shape[1] != p:
            if values.shape[0] == p:
                raise ValueError(f"new_x has shape {values.shape}; the model has {p} predictor"
                                 f"{'s' if p != 1 else ''}: new_x looks transposed; pass one row per point, "
                                 f"shape ({values.shape[1]}, {p}) (for example new_x.T)")
            raise ValueError(f"new_x has shape {values.shape}; it must have shape (m, {p}), one column per "
                             f"predictor of the model" + (" (or (m,))" if p == 1 else ""))
        return values, values.shape[0], table.index

    def predict(self, new_x, se=False):
        """The fitted surface at new points.

        Parameters
        ----------
        new_x : array-like or pandas.DataFrame, shape (m, p) (or (m,) for one
            predictor)
            The points, in the units of the data.  With a DataFrame fitted
            model, columns are matched by name.
        se : bool, default False
            Also compute standard errors (not under statistics "none").

        Returns
        -------
        values : ndarray or pandas.Series
            When se is False.
        prediction : Prediction
            When se is True: .values, .se, .residual_scale, .df and
            .interval(level, kind).
        """
        handle = self._fitted_handle("predict")
        self._apply_threads(handle)
        points, m, index = self._points(new_x)
        values = np.empty(m)
        errors = np.empty(m) if se else None
        # Through the call with a progress callback: a long prediction (the
        # first standard errors of a large model) shows a bar and stops on
        # Ctrl-C.
        call = _Interruptible(types.SimpleNamespace(), _progress_mode(self.progress), "predict")
        call.run(handle.lib, "quarvel_predict_layout", handle.pointer, m, points, capi.LAYOUT_OBSERVATION_MAJOR,
                 values, errors, call.callback, None)
        self._warn_outside(points, values, "their values are NaN")
        if not se:
            return _data.out(values, index, "values")
        return Prediction(handle, values, errors, self.residual_sd_, self.lookup_df_, index)

    def _warn_outside(self, points, values, consequence, stacklevel=3):
        """Warns about the points (m, p) outside the data's box, when the
        model does not extrapolate: those with finite coordinates and a NaN
        value."""
        if self.options_["extrapolate"] or not self._warns_outside_box:
            return
        # The least value is NaN exactly when some value is (one pass, no
        # mask).
        if values.size == 0 or not math.isnan(values.min()):
            return
        nan = np.isnan(values)
        m = values.shape[0]
        outside = int((nan & np.isfinite(points).all(axis=1)).sum())
        if outside:
            warnings.warn(f"{outside} of {m} points lie outside the box of the data the model was fitted on (their "
                          f"range, widened by 0.5 % on each side): {consequence}; fit with extrapolate=True to "
                          f"extrapolate there", OutsideBoxWarning, stacklevel=stacklevel)

    # Points outside the box warn with OutsideBoxWarning (quarvel.dask's
    # workers turn this off for their own copies of a model).
    _warns_outside_box = True

    def score(self, x, y, sample_weight=None):
        """The coefficient of determination R^2 of the predictions at x
        (scikit-learn's convention for regressors).

        y and sample_weight have one value per row of x.  A row with a NaN
        in x, y or sample_weight is an error under missing="raise" and is
        left out under missing="drop".  A point outside the data's box has
        no prediction when the model does not extrapolate: such points are
        left out, with an OutsideBoxWarning that counts them.
        """
        handle = self._fitted_handle("score")
        missing = _choice("missing", self.missing, MISSING)
        prepared = _prepare(self._by_name(x, "x"), y, sample_weight, missing, "score", "sample_weight",
                            self._conversions())
        p = self.n_features_in_
        if prepared.p != p:
            raise ValueError(f"x has {prepared.p} columns; the model has {p} predictor{'s' if p != 1 else ''}")
        predicted = np.empty(prepared.n)
        capi.call(handle.lib, "quarvel_predict_layout", handle.pointer, prepared.n, prepared.x,
                  capi.LAYOUT_OBSERVATION_MAJOR, predicted, None, capi.PROGRESS_FN(), None)
        self._warn_outside(prepared.x, predicted, "score leaves them out")
        ok = ~np.isnan(predicted)
        if not ok.any():
            raise ValueError(f"none of the {prepared.n} points of x has a prediction: there is nothing to score")
        truth, w = prepared.y[ok], (np.ones(prepared.n) if prepared.weights is None else prepared.weights)[ok]
        total = np.sum(w * (truth - np.average(truth, weights=w)) ** 2)
        residual = np.sum(w * (truth - predicted[ok]) ** 2)
        if total == 0:
            # y constant: a perfect prediction scores 1, any other 0.
            return 1.0 if residual == 0 else 0.0
        return 1.0 - residual / total

    # Reports -------------------------------------------------------------

    def summary(self):
        """A text summary of the fit: size, equivalent number of parameters,
        residual standard error, trace and the options."""
        self._fitted_handle("summary")
        o = self.options_
        names = list(self.feature_names_in_) if hasattr(self, "feature_names_in_") else None

        def predictors(positions):
            if not positions:
                return "none"
            return ", ".join(names[i] if names else str(i) for i in positions)

        dropped = self._rows - self.n_observations_
        lines = [
            "Loess fit (local regression)",
            f"Number of observations: {self.n_observations_}" +
            (f" ({dropped} row{'s' if dropped != 1 else ''} with missing values left out)" if dropped else ""),
            f"Predictors: {self.n_features_in_}" + (f" ({', '.join(names)})" if names else ""),
        ]
        if self._time is not None:
            lines.append("Units: " + ", ".join(
                f"{names[j] if names else 'predictor ' + str(j)} in {_data.time_unit(conversion)}"
                for j, conversion in enumerate(self._time) if conversion is not None))
        lines += [
            f"Equivalent number of parameters: {self.enp_:.2f}",
            f"Residual standard error: {self.residual_sd_:.4g}",
            f"Trace of smoother matrix: {self.trace_:.2f} ({o['trace']})",
            f"Look-up degrees of freedom: {self.lookup_df_:.2f}",
            "",
            "Options:",
            f"  span: {o['span']:g}",
            f"  degree: {o['degree']}",
            f"  family: {o['family']}" + (f" ({o['iterations']} robustness iterations)"
                                           if o["family"] == "symmetric" else ""),
            f"  surface: {o['surface']}" + (f" (cell {o['cell']:g})" if o["surface"] == "interpolate" else ""),
            f"  statistics: {o['statistics']}",
            f"  normalize: {o['normalize']}",
            f"  parametric: {predictors(o['parametric'])}",
            f"  drop_square: {predictors(o['drop_square'])}",
            f"  extrapolate: {o['extrapolate']}",
        ]
        return _html.Report("\n".join(lines))

    def _repr_html_(self):
        return _html.model_html(self)

    # Pictures (matplotlib) -----------------------------------------------

    def plot(self, ax=None, *, data=True, bands="confidence", level=0.95, grid=200):
        """Draws the fit: for one predictor the data, the fitted curve over
        the data's range and its bands (the data coloured by their
        robustness weights for family "symmetric"); for two a filled
        contour of the surface over the data's box with the data points.
        For three or more, use plot_partial.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            Where to draw (default: pyplot's current Axes).
        data : bool, default True
            Draw the data.
        bands : {"confidence", "prediction", None}, default "confidence"
            The pointwise band drawn around the curve (one predictor), at
            coverage `level`, as Prediction.interval gives it.
        level : float, default 0.95
        grid : int, default 200
            Points along each predictor at which the surface is evaluated.

        Returns
        -------
        matplotlib Axes
        """
        return _plot.plot(self, ax, data=data, bands=bands, level=level, grid=grid)

    def plot_partial(self, j, ax=None, *, bands="confidence", level=0.95, grid=200):
        """Draws the surface along predictor j (a position or a column name)
        over its range, the other predictors held at their medians, with
        its band (any number of predictors).  Returns the Axes."""
        return _plot.plot_partial(self, j, ax, bands=bands, level=level, grid=grid)

    def plot_residuals(self, ax=None, *, grid=200):
        """Draws the residuals against the fitted values with a robust loess
        smooth of them (local lines, span 0.75, family "symmetric"): a
        smooth far from 0 shows structure the fit missed.  Returns the
        Axes."""
        return _plot.plot_residuals(self, ax, grid=grid)

    # Saving --------------------------------------------------------------

    def to_bytes(self):
        """The fitted model as bytes, for Loess.from_bytes: the library's
        saved model together with the parameters it was fitted with (and
        the present threads and progress), the predictor names and which
        rows were dropped.  The pandas index of the data is not kept
        (pickling keeps it, and parameters set since the fit)."""
        handle = self._fitted_handle("to_bytes")
        size = ctypes.c_size_t(0)
        capi.call(handle.lib, "quarvel_model_save", handle.pointer, None, ctypes.byref(size))
        buffer = ctypes.create_string_buffer(size.value)
        capi.call(handle.lib, "quarvel_model_save", handle.pointer, buffer, ctypes.byref(size))
        names = list(self.feature_names_in_) if hasattr(self, "feature_names_in_") else None
        fields = {"params": self._saved_params(), "names": names, "rows": self._rows,
                  "dropped": np.flatnonzero(~self._keep), "time": self._time}
        return _saved.pack(fields, buffer.raw[: size.value])

    @classmethod
    def from_bytes(cls, data):
        """A fitted Loess from the bytes of to_bytes; predicts bitwise as the
        original.  Bytes that are not a sound saved Loess raise ValueError
        (a damaged header, one that does not match its model) or ModelError
        (a damaged model)."""
        header, saved_model = _saved.unpack(data)
        lib = capi.api()
        pointer = ctypes.c_void_p()
        capi.call(lib, "quarvel_model_load", saved_model, len(saved_model), ctypes.byref(pointer))
        handle = capi.Handle(lib, pointer)
        model = _saved.estimator_of(header, cls, handle)
        keep = np.ones(header["rows"], dtype=bool)
        keep[header["dropped"]] = False
        model._attach(handle, keep, header["rows"], None, header["names"], header["time"])
        return model

    def _saved_params(self):
        """The parameters a saved model carries: those of its fit, with the
        settings of calls (threads, progress) as they are now."""
        return dict(self._fit_params, threads=self.threads, progress=self.progress)

    def __getstate__(self):
        state = {"params": self.get_params()}
        if getattr(self, "_handle", None) is not None:
            state["params"] = self._saved_params()
            state["model"] = self.to_bytes()
            state["index"] = self._index
            if state["params"] != self.get_params():
                # Set since the fit, for the next one.
                state["next"] = self.get_params()
        return state

    def __setstate__(self, state):
        self.__init__(**state["params"])
        if "model" in state:
            fitted = type(self).from_bytes(state["model"])
            _saved.check_pickled(state, fitted)
            handle, keep, rows = fitted._handle, fitted._keep, fitted._rows
            names = list(fitted.feature_names_in_) if hasattr(fitted, "feature_names_in_") else None
            self._attach(handle, keep, rows, state["index"], names, fitted._time)
            self.set_params(**state.get("next", {}))


class OutsideBoxWarning(UserWarning):
    """Points lay outside the box of the data a model that does not
    extrapolate was fitted on: their predictions are NaN."""


class NotFittedError(ValueError, AttributeError):
    """A method that needs a fitted model was called before fit (a
    ValueError and an AttributeError, as scikit-learn's is)."""


def _one_weights(weights, sample_weight):
    if sample_weight is None:
        return weights
    if weights is not None:
        raise ValueError("weights and sample_weight are the same argument: pass one of them")
    return sample_weight


class AnovaResult:
    """The approximate F test of two loess fits of the same data.

    Attributes
    ----------
    F, df1, df2, p_value : float
        The statistic, its numerator and denominator degrees of freedom and
        its upper-tail probability.
    models : tuple of Loess
        The two fits, as given.
    """

    def __init__(self, models, comparison):
        self.models = models
        self.F, self.df1 = comparison.f_value, comparison.numerator_df
        self.df2, self.p_value = comparison.denominator_df, comparison.p_value

    _TITLE = "Analysis of variance of two loess fits"
    _COLUMNS = ("", "enp", "residual sd", "one delta", "F", "df1", "df2", "Pr(>F)")
    _WIDTHS = (8, 8, 13, 11, 9, 8, 8, 11)

    def _cells(self):
        """(the models' descriptions, the table's rows of cells), as the
        text and the HTML table show them."""
        notes, rows = [], []
        for i, model in enumerate(self.models, 1):
            o = model.options_
            notes.append(f"Model {i}: span {o['span']:g}, degree {o['degree']}, family {o['family']}")
            row = [f"model {i}", f"{model.enp_:.2f}", f"{model.residual_sd_:.5g}", f"{model.one_delta_:.2f}"]
            if i == 2:
                # Below the resolution of 1 minus a distribution function
                # the probability is shown as a bound, not as 0.
                p = f"{self.p_value:.4g}" if self.p_value >= 1e-16 else "<1e-16"
                row += [f"{self.F:.4g}", f"{self.df1:.2f}", f"{self.df2:.2f}", p]
            rows.append(row)
        return notes, rows

    def __str__(self):
        notes, rows = self._cells()

        def line(cells):
            first, *rest = cells
            return (first.ljust(self._WIDTHS[0]) +
                    "".join(cell.rjust(width) for cell, width in zip(rest, self._WIDTHS[1:]))).rstrip()

        return "\n".join([self._TITLE, *notes, line(self._COLUMNS), *(line(row) for row in rows)])

    def _repr_html_(self):
        notes, rows = self._cells()
        return _html.table(self._COLUMNS, rows, caption=self._TITLE, notes=notes)

    def __repr__(self):
        return f"AnovaResult(F={self.F:.6g}, df1={self.df1:.6g}, df2={self.df2:.6g}, p_value={self.p_value:.6g})"


def anova(model_a, model_b):
    """The approximate F test of two loess fits of the same data (for
    example a smaller span against a larger, or degree 2 against 1); the
    fit with more equivalent parameters gives the denominator.

    Returns
    -------
    AnovaResult
        .F, .df1, .df2, .p_value; printing it gives a table.
    """
    for name, model in (("model_a", model_a), ("model_b", model_b)):
        if not isinstance(model, Loess):
            raise _bad(name, model, "a fitted quarvel.Loess", TypeError)
    a, b = model_a._fitted_handle("anova"), model_b._fitted_handle("anova")
    comparison = capi.Comparison()
    capi.call(a.lib, "quarvel_compare_fits", a.pointer, b.pointer, ctypes.byref(comparison))
    return AnovaResult((model_a, model_b), comparison)


class SpanSelection:
    """The result of select_span.

    Attributes
    ----------
    span : float
        The best candidate (smallest criterion; ties go to the larger span).
    criterion : str
        "aicc" or "gcv".
    table : pandas.DataFrame or dict of ndarray
        One row per candidate: span, enp, residual_sd, trace, rss, gcv,
        aicc (a DataFrame when pandas is installed).
    model : Loess
        The fit at the chosen span.
    """

    def __init__(self, span, criterion, table, model):
        self.span, self.criterion, self.table, self.model = span, criterion, table, model

    def __repr__(self):
        return f"SpanSelection(span={self.span:g}, criterion={self.criterion!r})"

    def __str__(self):
        columns, rows, _ = _html.selection_cells(self)
        return f"Span selection by {self.criterion}: span {self.span:g} chosen\n" + _html.text_table(columns, rows)

    def _repr_html_(self):
        return _html.selection_html(self)

    def plot(self, ax=None):
        """Draws the criterion against the span, with the equivalent number
        of parameters on a second axis and the chosen span marked.  Returns
        the Axes of the criterion."""
        return _plot.plot_spans(self, ax)


def select_span(x, y, spans=None, criterion="aicc", weights=None, *, sample_weight=None, **options):
    """Chooses the span of a loess fit by a criterion of fit and complexity.

    Parameters
    ----------
    x, y, weights, sample_weight
        As for Loess.fit.
    spans : sequence of float, optional
        The candidates; by default the multiples of 0.05 from the smallest
        that leaves enough neighbours up to 1.
    criterion : {"aicc", "gcv"}, default "aicc"
        AICc, log(rss / n) + 1 + 2 (trace + 1) / (n - trace - 2), or GCV,
        n rss / (n - trace)^2.  With family="symmetric" the rss weights each
        residual by its final robustness weight, so that gross outliers do
        not choose the span; the trace is that of the first, least-squares
        pass.
    **options
        Any other parameter of Loess (degree, family, ...), fixed for every
        candidate.

    Returns
    -------
    SpanSelection
    """
    if "span" in options:
        raise ValueError("span is what select_span chooses: pass the candidates as spans=[...]")
    code = CRITERIA[_choice("criterion", criterion, tuple(CRITERIA))]
    estimator = Loess(**options)
    weights = _one_weights(weights, sample_weight)
    _choice("missing", estimator.missing, MISSING)
    prepared = _prepare(x, y, weights, estimator.missing, library_checks=True)
    lib = capi.api()

    def select():
        c_options = estimator._options(lib, prepared.p, prepared.names, span=0.75)
        if spans is None:
            count = ctypes.c_int64(0)
            capi.call(lib, "quarvel_default_spans", ctypes.byref(c_options), prepared.n, prepared.p, None,
                      ctypes.byref(count))
            candidates = np.empty(count.value)
            capi.call(lib, "quarvel_default_spans", ctypes.byref(c_options), prepared.n, prepared.p, candidates,
                      ctypes.byref(count))
        else:
            raw = _data.real_array(spans, "spans").reshape(-1)
            if raw.size == 0:
                raise _bad("spans", spans, "a non-empty sequence of numbers > 0")
            candidates = np.ascontiguousarray([_real("spans", float(s), "a sequence of finite numbers > 0")
                                               for s in raw])
        scores = (capi.SpanScore * candidates.size)()
        best = ctypes.c_int64(-1)
        call = _Interruptible(c_options, _progress_mode(estimator.progress), "select_span", "spans", len(candidates))
        call.run(lib, "quarvel_select_span", ctypes.byref(c_options), prepared.n, prepared.p,
                 prepared.x, prepared.y, prepared.weights, candidates, candidates.size, code,
                 scores, ctypes.byref(best))
        return candidates, scores, best

    candidates, scores, best = _refusing(prepared, select)
    columns = {name: np.array([getattr(s, name) for s in scores]) for name, _ in capi.SpanScore._fields_}
    try:
        import pandas as pd
    except ImportError:
        table = _html.ColumnTable(columns)
    else:
        table = pd.DataFrame(columns)
    chosen = float(candidates[best.value])
    model = Loess(span=chosen, **options).fit(x, y, weights)
    return SpanSelection(chosen, criterion, table, model)
