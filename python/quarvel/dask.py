"""Smoothing on a Dask cluster.

Three kinds of job outgrow one machine:

* many independent series, each smoothed on its own (sensors, stations,
  genes, customers): `smooth_groups` fits one model per group of a Dask or
  pandas DataFrame, on the workers;
* one model evaluated at very many points: `predict` ships the model's
  bytes to every worker once and predicts partition by partition of a Dask
  array or DataFrame;
* one fit over more observations than one worker holds: `fit` makes the
  fit in passes over the partitions, each a map over them and a small
  reduction on the client, and gives a model that holds no observations.

smooth_groups and predict return lazy Dask collections; nothing runs until
they are computed.  fit runs its passes when called.
They use the default `distributed` client when there is one (a
`LocalCluster` or a real scheduler) and otherwise Dask's local scheduler.

Inside the tasks each model runs with ``threads=1`` unless the caller sets
``threads``: a cluster already runs one task per worker thread, and more
threads per fit would only oversubscribe the cores.  Results are bitwise
those of the same fits and predictions made one by one in a single process.

Importing this module imports Dask, which the rest of the package never
does; Dask (with pandas) is an optional dependency.
"""

import collections
import ctypes
import hashlib
import math
import threading

import dask
import dask.array as da
import dask.highlevelgraph
import dask.dataframe as dd
import numpy as np
import pandas as pd

import quarvel
from quarvel import _dask_fit, _loess
from quarvel import _model_api as capi

__all__ = ["smooth_groups", "predict", "fit", "DistributedLoess", "Prediction", "ModelTransferError",
           "GROUP_STATUSES"]

# Library statuses that say a group's data cannot be fitted: the group gets
# NaN and its status; every other failure (a bad option, say) is the
# caller's and fails the job.
_DATA_STATUSES = {
    5: "too_small",
    7: "not_finite",
    8: "zero_spread",
    13: "not_representable",
    15: "bad_weights",
}
GROUP_STATUSES = ("ok",) + tuple(_DATA_STATUSES.values())

# The column that tags every row with where it stood in the input: its
# partition number times 2**40 plus its position in that partition.
_ORDER = "__quarvel_order"
_ROW_BITS = 40


def _labels(value, name):
    """A column label or a list of them, as a list."""
    if isinstance(value, (list, tuple)):
        labels = list(value)
    else:
        labels = [value]
    if not labels:
        raise ValueError(f"{name} names no column")
    return labels


def _check_columns(meta, labels, name, numeric):
    for label in labels:
        if label not in meta.columns:
            raise KeyError(f"{name}: column {label!r} is not in the frame (its columns are {list(meta.columns)})")
        if numeric:
            dtype = meta[label].dtype
            if not (pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_complex_dtype(dtype)):
                raise TypeError(f"{name}: column {label!r} has dtype {dtype}; a real numeric column is needed")


def _as_dask_frame(frame, npartitions):
    if isinstance(frame, dd.DataFrame):
        return frame
    if isinstance(frame, pd.DataFrame):
        # sort=False keeps the rows in their order whatever the index holds.
        parts = npartitions or max(1, min(64, len(frame) // 100_000 + 1))
        return dd.from_pandas(frame, npartitions=parts, sort=False)
    raise TypeError(f"frame must be a Dask or pandas DataFrame, not {type(frame).__name__}")


def _tag_rows(part, index_key=None, partition_info=None):
    """Adds the input position of each row (partition, then row); with
    `index_key`, the index (the group key) becomes a column first."""
    if index_key is not None:
        part = part.reset_index()
    if partition_info is None:
        raise RuntimeError("Dask passed no partition number; cannot keep the input order")
    if len(part) >= 2**_ROW_BITS:
        raise ValueError(f"a partition of {len(part)} rows is too large to keep its order; split it")
    first = np.int64(partition_info["number"]) << np.int64(_ROW_BITS)
    return part.assign(**{_ORDER: first + np.arange(len(part), dtype=np.int64)})


def _fit_group(x, y, w, labels, se, options):
    """Fits one group.  Returns (fitted, se or None, summary fields), the
    fields starting with the number of rows the fit uses (or would have
    used): those without a NaN under missing="drop", else all."""
    n = len(y)
    nan = np.full(n, np.nan)
    table = np.column_stack([x, y] + ([] if w is None else [w]))
    # Under missing="drop" the model leaves rows with a NaN out; any other
    # value that is not finite makes the group unfit.
    drop = options.get("missing", "raise") == "drop"
    used = int((~np.isnan(table).any(axis=1)).sum()) if drop else n
    bad = (np.isinf(table) if drop else ~np.isfinite(table)).any(axis=1)
    if bad.any():
        kind = "infinite" if drop else "NaN or infinite"
        row = int(np.argmax(bad))
        reason = f"x, y or weights is {kind} in row {row} of the group (index {labels[row]!r})"
        return nan, nan if se else None, (used, np.nan, np.nan, "not_finite", reason)
    if used == 0:
        reason = f"each of the {n} rows holds a NaN: no row is left to fit"
        return nan, nan if se else None, (used, np.nan, np.nan, "too_small", reason)
    try:
        model = quarvel.Loess(**options).fit(x, y, weights=w)
        fitted = np.asarray(model.fitted_, dtype=np.float64)
        errors = np.asarray(model.predict(x, se=True).se, dtype=np.float64) if se else None
    except Exception as error:
        status = _DATA_STATUSES.get(getattr(error, "status", None))
        if status is None:
            raise
        return nan, nan if se else None, (used, np.nan, np.nan, status, str(error))
    return fitted, errors, (model.n_observations_, float(model.enp_), float(model.residual_sd_), "ok", "")


def _fit_partition(part, by, xcols, ycol, wcol, se, options, rows_meta, summary_meta, index_key=None):
    """Fits every group of one shuffled partition.

    The rows are first put back in input order (partition, then row), then
    gathered group by group, stably, so each group is fitted on its rows in
    the order they had in the input.  Groups follow one another in the order
    of their first row.  With `index_key` the group key, a column here, is
    made the index again.  Returns (rows, summaries) as pandas frames."""
    if len(part) == 0:
        return rows_meta.copy(), summary_meta.copy()
    # One gather of the rows: input order first, then group by group.
    first = np.argsort(part[_ORDER].to_numpy(), kind="stable")
    codes = part[by].iloc[first].groupby(by, sort=False, dropna=False, observed=True).ngroup().to_numpy()
    grouped = np.argsort(codes, kind="stable")
    codes = codes[grouped]
    kept = [i for i, label in enumerate(part.columns) if label != _ORDER]
    part = part.iloc[first[grouped], kept]

    x = part[xcols].to_numpy(dtype=np.float64, na_value=np.nan)
    y = part[ycol].to_numpy(dtype=np.float64, na_value=np.nan)
    w = None if wcol is None else part[wcol].to_numpy(dtype=np.float64, na_value=np.nan)
    labels = part.index if index_key is None else pd.Index(part[index_key])
    fitted = np.empty(len(part))
    errors = np.empty(len(part)) if se else None
    reasons = np.full(len(part), "", dtype=object)
    starts = np.concatenate(([0], np.flatnonzero(np.diff(codes)) + 1))
    ends = np.concatenate((starts[1:], [len(part)]))
    fields = []
    for start, end in zip(starts, ends):
        rows = slice(start, end)
        values, group_se, summary = _fit_group(x[rows], y[rows], None if w is None else w[rows],
                                               labels[rows], se, options)
        fitted[rows] = values
        if se:
            errors[rows] = group_se
        if summary[4]:
            reasons[rows] = summary[4]
        fields.append(summary)

    added = {"fitted": fitted}
    if se:
        added["se"] = errors
    added["reason"] = reasons
    out = part.assign(**added)
    if index_key is not None:
        out = out.set_index(index_key)
    table = pd.DataFrame(fields, columns=["n", "enp", "residual_sd", "status", "reason"])
    summaries = pd.concat([part[by].iloc[starts].reset_index(drop=True), table], axis=1)
    return out, summaries.astype(summary_meta.dtypes.to_dict())


def smooth_groups(frame, by, x, y, weights=None, *, se=False, summaries=False, npartitions=None, **loess_options):
    """Smooths every group of a DataFrame on its own, on the Dask workers.

    Parameters
    ----------
    frame : dask.dataframe.DataFrame or pandas.DataFrame
        The data, one row per observation.  A pandas frame is split into
        partitions (keeping its row order) first.
    by : column label or list of labels
        The columns whose values name a group.  A missing value (NaN, None)
        names a group of its own.  It may also be the name of the frame's
        index: when the divisions of that index are known (a frame made by
        ``set_index``, or read sorted), every group already lies in one
        partition and the groups are fitted where they are, without a
        shuffle.
    x : column label or list of labels
        The predictor column(s), 1 to 8 of them.
    y : column label
        The response column.
    weights : column label, optional
        Prior weights of the observations.
    se : bool, default False
        Also give the standard error of each fitted value (column ``se``).
    summaries : bool, default False
        Also return one row per group, indexed 0, 1, ... over all the
        groups: the group's key columns, ``n`` (the rows its fit uses: under
        ``missing="drop"`` those without a NaN), ``enp``, ``residual_sd``,
        ``status`` and ``reason``.
    npartitions : int, optional
        The number of partitions the groups are shuffled into (one fitting
        task each); by default that of `frame`.  Given, it makes a frame
        indexed by the group key shuffle too.
    **loess_options
        Options of `quarvel.Loess` (span, degree, family, ...).  ``threads``
        is 1 unless given.

    Returns
    -------
    rows : dask.dataframe.DataFrame
        Every row of `frame` with its index and columns, and the columns
        ``fitted``, ``se`` (when asked for) and ``reason``.  The rows of one
        group are together, in their input order, and were fitted in that
        order whatever the shuffle did.  A group that cannot be fitted (too
        few rows for the span and degree, a NaN or infinity in x, y or
        weights, a constant predictor, unusable weights) gets NaN and a
        ``reason`` saying why; ``reason`` is "" for the fitted rows.
    summaries : dask.dataframe.DataFrame
        Only with ``summaries=True``, as ``(rows, summaries)``.  ``status``
        is one of GROUP_STATUSES.  Both come from the same fitting tasks:
        compute them together (``dask.compute(rows, summaries)``) to fit
        each group once.

    Raises
    ------
    KeyError, TypeError, ValueError, quarvel.ModelError
        At once, for columns that are not in the frame or not numeric,
        output columns that would overwrite input ones, and options that
        `quarvel.Loess` does not take or the library refuses for that many
        predictors (a value out of range, a dropped square of a line, too
        many local terms).  A failure that is not a group's data fails the
        job when computed.
    """
    frame = _as_dask_frame(frame, npartitions)
    meta = frame._meta
    by = _labels(by, "by")
    xcols = _labels(x, "x")
    # A frame indexed by the group key: with known divisions each group lies
    # in one partition and no shuffle is needed.
    index_key = None
    if len(by) == 1 and by[0] not in meta.columns and by[0] is not None and by[0] == meta.index.name:
        index_key = by[0]
    else:
        _check_columns(meta, by, "by", numeric=False)
    _check_columns(meta, xcols, "x", numeric=True)
    _check_columns(meta, [y], "y", numeric=True)
    if weights is not None:
        _check_columns(meta, [weights], "weights", numeric=True)
    added = ["fitted"] + (["se"] if se else []) + ["reason"]
    clash = [label for label in added + [_ORDER] if label in meta.columns]
    if clash:
        raise ValueError(f"frame already has column(s) {clash}: rename them, the results go there")
    options = dict(loess_options)
    options.setdefault("threads", 1)
    # Unknown options and values the library refuses fail here, not on
    # the workers; predictors named in parametric and drop_square become
    # their positions among the x columns.
    _check_options(options, [str(c) for c in xcols])
    if se and options.get("statistics") == "none":
        raise ValueError("se=True needs statistics; statistics='none' gives no standard errors")

    rows_meta = meta.assign(fitted=np.float64(0), **({"se": np.float64(0)} if se else {}),
                            reason=pd.Series([], dtype=object)).iloc[:0]
    keyed = meta.iloc[:0].reset_index() if index_key is not None else meta
    summary_meta = pd.DataFrame({label: keyed[label].iloc[:0] for label in by})
    summary_meta = summary_meta.reset_index(drop=True).assign(
        n=pd.Series([], dtype=np.int64), enp=pd.Series([], dtype=np.float64),
        residual_sd=pd.Series([], dtype=np.float64), status=pd.Series([], dtype=object),
        reason=pd.Series([], dtype=object))

    tagged = frame.map_partitions(_tag_rows, index_key, meta=keyed.assign(**{_ORDER: np.int64(0)}))
    target = npartitions or frame.npartitions
    in_place = index_key is not None and frame.known_divisions and npartitions is None
    if in_place or (frame.npartitions == 1 and target == 1):
        shuffled = tagged
    else:
        shuffled = tagged.shuffle(on=by, npartitions=target)
    fit = dask.delayed(_fit_partition, nout=2, pure=True)
    parts = [fit(part, by, xcols, y, weights, se, options, rows_meta, summary_meta, index_key)
             for part in shuffled.to_delayed()]
    # Fitted in place, each partition keeps its index values: its divisions.
    rows = dd.from_delayed([p[0] for p in parts], meta=rows_meta, verify_meta=False,
                           divisions=frame.divisions if in_place else None, prefix="quarvel-groups")
    if not summaries:
        return rows
    # One index over all the groups, 0, 1, ...: each partition's starts
    # where the one before it ends.
    renumber = dask.delayed(_renumbered, pure=True)
    after = dask.delayed(_after, pure=True)
    numbered, start = [], 0
    for part in parts:
        numbered.append(renumber(part[1], start))
        start = after(part[1], start)
    table = dd.from_delayed(numbered, meta=summary_meta, verify_meta=False, prefix="quarvel-group-summaries")
    return rows, table


def _renumbered(summaries, start):
    """The summaries indexed start, start + 1, ..."""
    out = summaries.copy(deep=False)
    out.index = pd.RangeIndex(start, start + len(summaries))
    return out


def _after(summaries, start):
    return start + len(summaries)


def _check_options(options, names):
    """Refuses options of quarvel.Loess (names, types, values) that a fit of
    the predictors `names` would refuse before reading its data, asking the
    library for its own checks.  Writes the predictors of parametric and
    drop_square into `options` as positions."""
    estimator = quarvel.Loess(**options)
    lib = quarvel._model_api.api()
    p = len(names)
    c_options = estimator._options(lib, p, names)
    quarvel._model_api.call(lib, "quarvel_check_options", ctypes.byref(c_options), p)
    for field in ("parametric", "drop_square"):
        if field in options:
            options[field] = tuple(j for j in range(p) if getattr(c_options, field)[j])


# ---------------------------------------------------------------------------
# Prediction at very many points.

Prediction = collections.namedtuple("Prediction", "values se residual_scale df")
Prediction.__doc__ = """Lazy predictions with standard errors: `values` and `se` are Dask
collections partitioned like the points (compute them together to predict
once); `residual_scale` and `df` are the model's residual standard deviation
and look-up degrees of freedom."""


class ModelTransferError(ValueError):
    """The model bytes a worker received are not those that were sent."""


# Models loaded by this process, by the digest of their bytes: each worker
# process loads a model once, not once per partition.  A few are kept.
_loaded = collections.OrderedDict()
_loaded_lock = threading.Lock()
_LOADED_KEPT = 4


def _model_for(payload, digest, threads):
    """The model of `payload`, loaded once per process and per received copy
    of the bytes.  Bytes whose digest is not `digest` are refused."""
    key = (digest, threads)
    with _loaded_lock:
        entry = _loaded.get(key)
        if entry is not None and entry[0] is payload:
            _loaded.move_to_end(key)
            return entry[1]
    received = hashlib.sha256(payload).hexdigest()
    if received != digest:
        raise ModelTransferError(
            f"the {len(payload)} model bytes received (sha256 {received[:16]}...) are not those sent "
            f"(sha256 {digest[:16]}...): they were damaged on the way; nothing was predicted")
    model = quarvel.Loess.from_bytes(payload)
    # Its predictions outside the box are NaN, as documented, without a
    # warning per partition in the workers' logs.
    model._warns_outside_box = False
    if threads is not None:
        model.set_params(threads=threads)
    with _loaded_lock:
        _loaded[key] = (payload, model)
        _loaded.move_to_end(key)
        while len(_loaded) > _LOADED_KEPT:
            _loaded.popitem(last=False)
    return model


def _predict_values(points, payload, digest, threads, se):
    """(values, se or None) at the points, an (m, p) float array."""
    if len(points) == 0:
        empty = np.empty(0)
        return empty, empty if se else None
    model = _model_for(payload, digest, threads)
    if se:
        result = model.predict(points, se=True)
        return np.asarray(result.values, dtype=np.float64), np.asarray(result.se, dtype=np.float64)
    return np.asarray(model.predict(points), dtype=np.float64), None


def _predict_block(block, payload, digest, threads, se):
    points = block if block.ndim == 2 else block[:, np.newaxis]
    values, errors = _predict_values(points, payload, digest, threads, se)
    return np.column_stack((values, errors)) if se else values


def _predict_partition(part, payload, digest, threads, se, columns):
    # The model converts the points itself (dates and durations as at its fit).
    points = part if isinstance(part, pd.Series) else part[columns]
    values, errors = _predict_values(points, payload, digest, threads, se)
    if se:
        return pd.DataFrame({"values": values, "se": errors}, index=part.index)
    return pd.Series(values, index=part.index, name="values")


def _predictor_count(model):
    count = getattr(model, "n_features_in_", None)
    if count is None:
        raise TypeError("model must be a fitted quarvel.Loess (it has no n_features_in_)")
    return int(count)


def predict(model, points, se=False, *, threads=None):
    """Predicts from one model at the points of a Dask array or DataFrame.

    The model's bytes (`Loess.to_bytes`) are one key of the graph, which
    every task takes: each worker gets them once, not once per partition,
    and they are sent again to a worker started in place of one that died.
    Each worker process loads the model once and predicts partition by
    partition.

    Parameters
    ----------
    model : quarvel.Loess or bytes
        A fitted model, or its bytes (which are loaded here first, so that
        damaged bytes are refused before anything is sent).
    points : dask.array.Array, dask.dataframe.DataFrame or Series
        An array of shape (m, p), or (m,) for a model of one predictor,
        chunked along its rows (chunks that split the p columns are joined);
        or a frame whose columns are the predictors (matched by name when
        the model was fitted with names, else taken in order), or a Series
        for one predictor.
    se : bool, default False
        Also give the standard errors.
    threads : int, optional
        Threads of each prediction; 1 inside the tasks unless given.

    Returns
    -------
    The values, partitioned like the points and in their order: a Dask
    array of shape (m,), or a Series (named "values") with the index of the
    frame.  With ``se=True`` a `Prediction` holding values and standard
    errors of that kind (an array, or a Series named "se").

    Raises
    ------
    quarvel's error of `Loess.from_bytes` for bytes that are not a sound
    model; ModelTransferError (when computed) where the bytes a worker got
    are not those sent; TypeError and ValueError for points of the wrong
    kind or number of columns.
    """
    if isinstance(model, (bytes, bytearray, memoryview)):
        payload = bytes(model)
        model = quarvel.Loess.from_bytes(payload)
    elif isinstance(model, quarvel.Loess):
        payload = bytes(model.to_bytes())
    else:
        raise TypeError(f"model must be a fitted quarvel.Loess or its bytes, not {type(model).__name__}")
    p = _predictor_count(model)
    threads = 1 if threads is None else threads
    digest = hashlib.sha256(payload).hexdigest()

    # One key of the graph holds the bytes; every task takes it, so each
    # worker gets them once, from the scheduler or from a peer.  Bytes
    # scattered to the workers instead would live only there: once a worker
    # holding the last copy dies (and the cluster's memory manager keeps one
    # copy of scattered data unless a task waits for more), the scheduler
    # cannot make them again and cancels the job.  A key of the graph it
    # runs again on a live worker.
    shipped = dask.delayed(payload, name="quarvel-model-" + digest)

    if isinstance(points, da.Array):
        if points.ndim == 1 and p == 1:
            layout = {"new_axis": 1} if se else {}
        elif points.ndim == 2:
            if not np.isnan(points.shape[1]) and points.shape[1] != p:
                raise ValueError(f"points has {points.shape[1]} columns; the model has {p} predictors")
            points = points.rechunk({1: -1})
            layout = {} if se else {"drop_axis": 1}
        else:
            raise ValueError(f"points must have shape (m, {p})" + (" or (m,)" if p == 1 else "")
                             + f", not {points.shape}")
        if se:
            layout["chunks"] = (points.chunks[0], (2,))
        out = points.map_blocks(_predict_block, shipped, digest, threads, se, dtype=np.float64,
                                meta=np.empty((0, 2) if se else (0,), dtype=np.float64),
                                **layout)
        if not se:
            return out
        values, errors = out[:, 0], out[:, 1]
    elif isinstance(points, (dd.DataFrame, dd.Series)):
        columns = None
        conversions = model._conversions()
        if isinstance(points, dd.Series):
            if p != 1:
                raise ValueError(f"points is a Series (one predictor); the model has {p} predictors")
            quarvel._data.predictor_table(points._meta, "points", conversions)
        else:
            names = getattr(model, "feature_names_in_", None)
            if names is not None:
                columns = [name for name in names]
                missing = [name for name in columns if name not in points.columns]
                if missing:
                    raise KeyError(f"points has no column(s) {missing} of the model's predictors {columns}")
            else:
                if len(points.columns) != p:
                    raise ValueError(f"points has {len(points.columns)} columns; the model has {p} predictors")
                columns = list(points.columns)
            # Dates and durations where the model has them, numbers elsewhere.
            _check_columns(points._meta, [c for c, conversion in zip(columns, conversions) if conversion is None], "points",
                           numeric=True)
            quarvel._data.predictor_table(points._meta[columns], "points", conversions)
        if se:
            meta = pd.DataFrame({"values": pd.Series([], dtype=np.float64), "se": pd.Series([], dtype=np.float64)},
                                index=points._meta.index)
        else:
            meta = pd.Series([], dtype=np.float64, name="values", index=points._meta.index)
        out = points.map_partitions(_predict_partition, shipped, digest, threads, se, columns, meta=meta,
                                    token="quarvel-predict", align_dataframes=False)
        if not se:
            return out
        values, errors = out["values"], out["se"]
    else:
        raise TypeError(f"points must be a Dask array, DataFrame or Series, not {type(points).__name__}"
                        " (use model.predict for data in memory)")
    return Prediction(values, errors, float(model.residual_sd_), float(model.lookup_df_))


# ---------------------------------------------------------------------------
# One fit over data held in partitions.

class DistributedLoess(quarvel.Loess):
    """A Loess fitted by `fit` over the partitions of a Dask collection.

    It is a quarvel.Loess whose model holds no observations: it predicts,
    with standard errors and intervals, gives its summary, statistics,
    to_bytes and pickle as any fitted Loess.  Standard errors come from the
    operator's factor, which the fit forms from per-partition sums unless
    it was made with standard_errors=False, with statistics="none", or its
    operator has more than 2048 rows (vertices x (p + 1)); the error then
    says which.  What needs the observations (the direct surface,
    extrapolation outside the box, the operator diagonal, the F test
    against another fit) is refused with a message saying so.

    Attributes
    ----------
    fitted_, residuals_, robust_weights_ : dask.array.Array or dask.dataframe.Series
        Per row, partitioned like the input: lazy collections computed from
        the model's bytes and the input (compute them when needed).  A model
        read back by from_bytes or unpickled has none of them.
    passes_ : int
        The passes over the data the fit made.
    """

    def predict(self, new_x, se=False):
        try:
            return super().predict(new_x, se)
        except quarvel.ModelError as error:
            declined = getattr(self, "_factor_declined", None)
            if se and declined and error.status == 17:
                raise quarvel.ModelError(error.function, error.status, error.meaning,
                                         f"{error.reason} (not formed: {declined})") from None
            raise


def _labels_of(value):
    return list(value) if isinstance(value, (list, tuple)) else [value]


def _partitions(x, y, weights, data):
    """The partitions of the fit: (parts, columns, p, names, layout), parts
    holding per partition the delayed blocks (x, y, weights) or, for a
    frame, (partition, None, None) with the column labels in columns."""
    if data is not None:
        if not isinstance(data, dd.DataFrame):
            raise TypeError(f"data must be a Dask DataFrame, not {type(data).__name__}")
        xcols = _labels_of(x)
        _check_columns(data._meta, xcols, "x", numeric=True)
        _check_columns(data._meta, [y], "y", numeric=True)
        if weights is not None:
            _check_columns(data._meta, [weights], "weights", numeric=True)
        parts = [(part, None, None) for part in data.to_delayed()]
        return parts, (xcols, y, weights), len(xcols), [str(c) for c in xcols], ("frame", data, y)
    if isinstance(x, (dd.DataFrame, dd.Series)):
        columns = list(x.columns) if isinstance(x, dd.DataFrame) else [x.name]
        frame = x.to_frame() if isinstance(x, dd.Series) else x
        others = [v for v in (y, weights) if v is not None]
        if not all(isinstance(v, dd.Series) and v.npartitions == frame.npartitions for v in others):
            raise TypeError("with a Dask DataFrame or Series x, y and weights must be Dask Series of as many "
                            "partitions (or pass data= and column names)")
        xs = frame.to_delayed()
        ys = y.to_delayed()
        ws = [None] * len(xs) if weights is None else weights.to_delayed()
        parts = [(a, b, c) for a, b, c in zip(xs, ys, ws)]
        names = [str(c) for c in columns] if isinstance(x, dd.DataFrame) else None
        return parts, None, len(columns), names, ("series", y, None)
    if not isinstance(x, da.Array):
        raise TypeError(f"x must be a Dask array or DataFrame, not {type(x).__name__} (use quarvel.Loess for data "
                        f"in memory)")
    if x.ndim not in (1, 2):
        raise ValueError(f"x must have shape (n,) or (n, p), not {x.shape}")
    p = 1 if x.ndim == 1 else x.shape[1]
    if x.ndim == 2:
        x = x.rechunk({1: -1})
    for name, v in (("y", y), ("weights", weights)):
        if v is not None and (not isinstance(v, da.Array) or v.ndim != 1):
            raise TypeError(f"{name} must be a one-dimensional Dask array like x's rows")
    y = y.rechunk((x.chunks[0],))
    if weights is not None:
        weights = weights.rechunk((x.chunks[0],))
    xs = x.to_delayed().reshape(-1)
    ys = y.to_delayed().reshape(-1)
    ws = [None] * len(xs) if weights is None else weights.to_delayed().reshape(-1)
    return list(zip(xs, ys, ws)), None, int(p), None, ("array", y, x)


def _fit_params(estimator, p, names):
    """The estimator's parameters with parametric and drop_square as
    positions, checked by the library (quarvel_check_options) first."""
    options = estimator.get_params()
    options.pop("progress", None)
    options["threads"] = 1
    _check_options(options, names if names is not None else [str(j) for j in range(p)])
    if options.get("missing", "raise") != "raise":
        raise ValueError("missing='drop' is not available for a fit over partitions: drop the rows with missing "
                         "values from the collection (dropna) instead")
    return options


class _Bar:
    """One progress bar for the whole fit, its total fixed when it starts."""

    def __init__(self, mode, total):
        self.bar = None
        self.total = max(1, int(total))
        tqdm = _loess._tqdm() if mode is not False else None
        if mode is True and tqdm is None:
            raise ImportError("progress=True needs the tqdm package (Debian: python3-tqdm)")
        if tqdm is not None:
            self.bar = tqdm(total=self.total, desc="quarvel.dask.fit", unit="pass", leave=False,
                            bar_format=_loess.COUNT_FORMAT)

    def __call__(self, passes):
        if self.bar is not None:
            # Below the total until the fit ends, whatever the estimate's error.
            at = min(passes, self.total - 1)
            if at > self.bar.n:
                self.bar.update(at - self.bar.n)

    def close(self):
        if self.bar is not None:
            self.bar.update(self.total - self.bar.n)
            self.bar.close()


def _planned_passes(n, p, options, operators):
    """The passes a fit is estimated to make (the bar's total)."""
    rounds = 1
    keys = float(n)
    while keys > _dask_fit.CAP:
        keys = 4.0 * keys / _dask_fit.SAMPLE
        rounds += 1
    leaf = max(1.0, n * float(options.get("span", 0.75)) * float(options.get("cell", 0.2)))
    levels = max(1, math.ceil(math.log2(max(n / leaf, 1.0))) + 1)
    robust = options.get("family") == "symmetric"
    iterations = int(options.get("iterations", 4)) if robust else 0
    scaling = rounds + 2 if options.get("normalize", True) and p >= 2 else 0
    passes = 1 + scaling + levels * (rounds + 2) + rounds + 1
    passes += (iterations + 1) * 3 + iterations * (rounds + 1)
    if iterations and options.get("statistics") != "none":
        passes += rounds + 2 + 3
    if operators and options.get("statistics") != "none":
        passes += 1
    return passes + 1


def fit(x, y, weights=None, *, data=None, progress=None, standard_errors=True, **options):
    """Fits one loess surface to the rows of a Dask collection, without
    gathering them anywhere.

    Every pass over the data is a map over the partitions plus a small
    reduction on the client: the predictors' ranges and scales (trimmed
    standard deviations by exact selection: counts per partition around
    candidate values), the k-d tree's cuts (each cell's median by the same
    selection, ties by the in-memory rule), each vertex's neighbourhood
    radius, then, per pass of the fit, the T x T triangle of each vertex's
    weighted design per partition, stacked in partition order and factored
    once more; the fitted values, the robustness weights (the median
    absolute residual by the same selection), the robust passes and the
    pseudovalue fit behind a robust fit's residual scale.  What crosses the
    network is counts, order statistics, those triangles and the model's
    bytes; no observation leaves its worker.

    With statistics, a pass more forms per partition the triangle of the
    operator's weights (r = vertices x (p + 1) rows), combined on the client
    into the factor behind standard errors, and for the exact statistics
    (statistics="exact", trace="exact", or trace="auto" below 500 rows)
    their r x r sums.

    The result agrees with quarvel.Loess(**options).fit of the same rows to
    rounding (sums over partitions are formed in another order): fitted
    values and predictions within about 1e-12 of max |y|, the statistics
    and standard errors within about 1e-10 relative, where the vertices'
    local fits are well conditioned.  It is the same bits whatever worker
    ran which task, a worker killed mid-fit included.

    Parameters
    ----------
    x : dask.array.Array (n,) or (n, p), dask.dataframe.DataFrame or Series,
        or column label(s) of `data`
        The predictors, chunked along the rows (an array's columns are
        joined into one chunk).
    y : dask.array.Array or Series, or a column label of `data`
        The responses, in the chunks (partitions) of x.
    weights : like y, optional
        Prior weights.
    data : dask.dataframe.DataFrame, optional
        With it, x, y and weights name its columns.
    progress : {None, True, False}
        One bar for the whole fit, counting its passes (needs tqdm): None
        shows it when tqdm is installed, True always, False never.
    standard_errors : bool
        Whether to form the operator's factor for standard errors: a pass
        returning the triangle of each partition's share, 8 (r^2 + r + 3)
        bytes (the exact statistics add 24 r^2 bytes of sums in the same
        pass), and about 2 m r^2 operations on a partition of m rows, from
        span 0.5 on (fewer below).
    **options
        Options of quarvel.Loess.  The surface is "interpolate" and
        extrapolate False: the others need the observations at prediction
        time.  The exact statistics need an operator of at most 2048 rows.

    Returns
    -------
    DistributedLoess
        A fitted model holding no observations, its per-row results Dask
        collections partitioned like the input.

    Raises
    ------
    TypeError, ValueError, quarvel.ModelError
        Options the library refuses, or that need the observations, at once;
        data that cannot be fitted (a value that is not finite, a negative
        weight, too few rows) before any fitting pass.
    """
    estimator = DistributedLoess(**options, progress=progress)
    parts, columns, p, names, layout = _partitions(x, y, weights, data)
    params = _fit_params(estimator, p, names)
    if params.get("surface", "interpolate") != "interpolate":
        raise ValueError(f"surface={params['surface']!r} fits at every point from the observations: a fit over "
                         f"partitions gives a model that holds none (use 'interpolate')")
    if params.get("extrapolate"):
        raise ValueError("extrapolate=True fits locally at points outside the box from the observations: a fit "
                         "over partitions gives a model that holds none")
    bar = None
    work = _dask_fit.DistributedFit(parts, params, p, columns)
    work.standard_errors = bool(standard_errors)
    try:
        work.summaries()
        bar = _Bar(progress, _planned_passes(work.n, p, params, bool(standard_errors) or work.exact_wanted()))
        bar(work.passes)
        work.progress = bar
        work.setup = work.setup.replace(scales=work.scales())
        work.build_tree()
        refused = work.operators_refused()
        if refused is not None and work.exact_wanted():
            raise ValueError(f"the exact statistics (statistics='exact', trace='exact', or trace='auto' below 500 "
                             f"rows) need {refused}; pass statistics='approximate' and trace='approximate'")
        work.radii()
        work.fit_passes()
    finally:
        if bar is not None:
            bar.close()
    handle = work.model
    estimator._attach(handle, np.broadcast_to(np.True_, (work.n,)), work.n, None, names)
    estimator.passes_ = work.passes
    estimator._factor_declined = work.factor_declined
    estimator._fit_record = {"largest_result": work.largest_result, "vertex_fits": dict(work.vertex_fits),
                             "vertices": int(work.vertices.shape[0]), "log": list(work.log),
                             "partitions": len(parts), "rows": list(work.rows)}
    _attach_dask_rows(estimator, work, parts, columns, layout)
    return estimator


def _rows_block(x, y, w, columns, payload, previous, scalars, what):
    """Per-row results of one partition: the fitted values of the model's
    bytes, the residuals, or the robustness weights (from the last pass's
    residuals before the final one, 0 where the prior weight is 0)."""
    part = _dask_fit.part_of(0, x, y, w, columns)
    fitted = _dask_fit.surface_at(payload, part)
    if what == "fitted":
        return fitted
    if what == "residuals":
        return part.y - fitted
    prior_positive = np.ones(part.m, dtype=bool) if part.w is None else part.w > 0
    if previous is None:
        return prior_positive.astype(np.float64)
    setup, scalars = scalars
    rows = _dask_fit.w_rows(part, setup, previous)
    robust = _dask_fit.w_robustness(part, setup, rows, scalars)
    return np.where(prior_positive, robust, 0.0)


def _attach_dask_rows(estimator, work, parts, columns, layout):
    """fitted_, residuals_ and robust_weights_ as Dask collections
    partitioned like the input, computed from the model's bytes."""
    payload = dask.delayed(work.payload, name="quarvel-model-" + hashlib.sha256(work.payload).hexdigest())
    previous = None
    scalars = None
    if work.scale_history:
        last_payload, last_scalars = work.scale_history[-1]
        previous = dask.delayed(last_payload, name="quarvel-pass-model-" + hashlib.sha256(last_payload).hexdigest())
        scalars = (work.final_setup, last_scalars)
    kind, target, _ = layout
    for what in ("fitted", "residuals", "robust_weights"):
        delayed = [dask.delayed(_rows_block, pure=True)(x, y, w, columns, payload, previous, scalars, what)
                   for x, y, w in parts]
        if kind == "array":
            # One block per partition, empty ones included: the chunks of y.
            name = f"quarvel-{what.replace('_', '-')}-{dask.base.tokenize(work.payload, previous, what, parts)}"
            layer = {(name, i): d.key for i, d in enumerate(delayed)}
            graph = dask.highlevelgraph.HighLevelGraph.from_collections(name, layer, dependencies=delayed)
            value = da.Array(graph, name, chunks=(target.chunks[0],), dtype=np.float64, meta=np.empty(0))
        else:
            meta = pd.Series([], dtype=np.float64, name=what)
            value = dd.from_delayed([dask.delayed(_as_series)(d, part, what) for d, (part, _, _) in
                                     zip(delayed, parts)] if kind == "frame" else
                                    [dask.delayed(_as_series)(d, yb, what) for d, (_, yb, _) in zip(delayed, parts)],
                                    meta=meta, verify_meta=False)
        # Read by the estimator's per-row attributes in place of the
        # library's (the model holds no rows).
        estimator._results[what] = value


def _as_series(values, partition, name):
    return pd.Series(values, index=partition.index, name=name)
