"""Turning what users pass (NumPy arrays, lists, pandas Series and
DataFrames) into the float64 arrays the model library reads, and results
back into the user's form.

pandas is never imported here: an object is treated as a pandas one when
its type comes from pandas, which is then already loaded.
"""

import sys

import numpy as np


def pandas():
    """The pandas module when it has been imported, else None."""
    return sys.modules.get("pandas")


def is_pandas(value, kind):
    """Whether `value` is a pandas object of `kind` ("Series" or
    "DataFrame")."""
    pd = pandas()
    return pd is not None and isinstance(value, getattr(pd, kind))


def describe(value):
    """A short description of a value for an error message."""
    shape = getattr(value, "shape", None)
    if shape is not None:
        return f"{type(value).__name__} of shape {tuple(shape)}"
    return repr(value) if len(repr(value)) <= 60 else f"a {type(value).__name__}"


def _pandas_floats(series, name, label):
    """A pandas Series' values as float64, with the missing value of a
    nullable column (pd.NA) and None as NaN."""
    dtype = series.dtype
    if isinstance(dtype, np.dtype):
        if dtype == object:
            return _object_floats(series.to_numpy(), name, label)
        if np.issubdtype(dtype, np.complexfloating):
            raise TypeError(f"{name}{label} has dtype {dtype}; {name} must hold real numbers, not complex ones")
        if np.issubdtype(dtype, np.number) or dtype == bool:
            return series.to_numpy(dtype=np.float64)
    elif _nullable_number(dtype):
        # Int64, Float64, boolean: pd.NA marks a missing value.
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    raise TypeError(f"{name}{label} has dtype {dtype}; {name} must hold real numbers")


def _nullable_number(dtype):
    """Whether a pandas extension dtype holds numbers (Int64, Float64, ...)."""
    numpy_dtype = getattr(dtype, "numpy_dtype", None)
    return numpy_dtype is not None and (np.issubdtype(numpy_dtype, np.number) or numpy_dtype == bool)


def _object_floats(array, name, label=""):
    """An object array as float64: None, NaN and pandas' NA become NaN; any
    other value must convert to a real number."""
    pd = pandas()
    out = np.empty(array.shape, dtype=np.float64)
    flat, target = array.reshape(-1), out.reshape(-1)
    for i, value in enumerate(flat):
        if value is None or (pd is not None and value is pd.NA):
            target[i] = np.nan
            continue
        if isinstance(value, (complex, np.complexfloating)) or isinstance(value, (str, bytes)):
            raise TypeError(f"{name}{label} holds {value!r}; {name} must hold real numbers")
        try:
            target[i] = float(value)
        except (TypeError, ValueError):
            raise TypeError(f"{name}{label} holds {value!r}; {name} must hold real numbers") from None
    return out


def real_array(value, name):
    """`value` (array-like, pandas or not) as an aligned float64 ndarray; refuses
    complex numbers, strings and other non-numbers with a message naming
    `name`."""
    if is_pandas(value, "DataFrame"):
        columns = [_pandas_floats(value.iloc[:, j], name, f" column {value.columns[j]!r}")
                   for j in range(value.shape[1])]
        return np.column_stack(columns) if columns else np.zeros((len(value), 0))
    if is_pandas(value, "Series"):
        # Its values may be a view at an odd offset too (see below).
        return np.require(_pandas_floats(value, name, ""), requirements=["ALIGNED"])
    if is_pandas(value, "Index") or hasattr(value, "to_numpy") and not isinstance(value, np.ndarray):
        value = value.to_numpy()
    array = np.asarray(value)
    if array.dtype == object:
        return _object_floats(array, name)
    if np.iscomplexobj(array):
        raise TypeError(f"{name} has dtype {array.dtype}; {name} must hold real numbers, not complex ones")
    if not (np.issubdtype(array.dtype, np.number) or array.dtype == bool):
        raise TypeError(f"{name} has dtype {array.dtype}; {name} must hold real numbers")
    # The library reads doubles at their natural alignment: a view at an odd
    # offset (a slice of a byte buffer, as serialization frames give) is
    # copied.
    return np.require(array, dtype=np.float64, requirements=["ALIGNED"])


# Dates and durations ----------------------------------------------------
#
# A predictor of dates (datetime64, pandas datetimes with or without a time
# zone) is given to the library in days since the earliest date of the
# fit's x; one of durations (timedelta64) in days.  How each predictor was
# converted is recorded as a small dict, JSON-able so that saved models keep
# it, and new points are converted the same way:
#   {"kind": "datetime", "origin": "1958-03-29T00:00:00.000000000", "utc": False}
#   {"kind": "timedelta"}
# "utc" is True for dates with a time zone, which are taken in UTC (and then
# need a time zone at prediction too).  A numeric predictor has None.

DAY = np.timedelta64(1, "D")


def _time_values(column):
    """(values, utc) of a column of dates or durations as a NumPy datetime64
    or timedelta64 array (dates with a time zone in UTC, without it), or
    None when the column holds something else."""
    dtype = getattr(column, "dtype", None)
    if getattr(dtype, "kind", None) not in ("M", "m"):
        return None
    utc = getattr(dtype, "tz", None) is not None
    if utc:
        pd = pandas()
        column = pd.Series(column).dt.tz_convert("UTC").dt.tz_localize(None)
    if not isinstance(column, np.ndarray):
        column = column.to_numpy()
    return np.asarray(column), utc


# What a predictor of each kind holds, in messages.
_HOLDS = {"datetime": "dates", "timedelta": "durations"}


def _time_kind(conversion):
    return _HOLDS[conversion["kind"]]


def _kind_of(values):
    return "datetime" if values.dtype.kind == "M" else "timedelta"


def time_unit(conversion):
    """How a converted predictor is measured, for a summary."""
    if conversion["kind"] == "timedelta":
        return "days"
    origin = np.datetime_as_string(np.datetime64(conversion["origin"]), unit="auto")
    return f"days since {origin}" + (" UTC" if conversion["utc"] else "")


def _days(column, conversion, label):
    """A column of dates or durations in days, by `conversion` (None: the fit's own
    conversion, which is made here).  Returns (days, conversion)."""
    values, utc = _time_values(column)
    kind = _kind_of(values)
    if conversion is None:
        if kind == "timedelta":
            conversion = {"kind": "timedelta"}
        else:
            known = values[~np.isnat(values)]
            origin = known.min() if known.size else np.datetime64(0, "D")
            conversion = {"kind": "datetime", "origin": np.datetime_as_string(origin), "utc": utc}
    elif conversion["kind"] != kind:
        raise TypeError(f"{label} holds {_HOLDS[kind]} and the model's predictor holds {_time_kind(conversion)}")
    elif kind == "datetime" and utc != conversion["utc"]:
        want = "with" if conversion["utc"] else "without"
        raise TypeError(f"{label} holds dates {'with' if utc else 'without'} a time zone and the model was fitted on "
                        f"dates {want} one: pass dates {want} a time zone")
    if kind == "timedelta":
        return values / DAY, conversion
    return (values - np.datetime64(conversion["origin"])) / DAY, conversion


def _columns(x):
    """x as a list of 1-D columns (pandas Series, NumPy arrays) when it holds
    at least one of dates or durations, else None."""
    if is_pandas(x, "DataFrame"):
        columns = [x.iloc[:, j] for j in range(x.shape[1])]
    elif is_pandas(x, "Series") or is_pandas(x, "Index"):
        columns = [x]
    elif isinstance(x, np.ndarray) and x.dtype.kind in ("M", "m") and x.ndim in (1, 2):
        columns = [x] if x.ndim == 1 else [x[:, j] for j in range(x.shape[1])]
    else:
        array = np.asarray(x) if isinstance(x, (list, tuple)) else None
        if array is None or array.dtype.kind not in ("M", "m") or array.ndim not in (1, 2):
            return None
        return _columns(array)
    return columns if any(_time_values(c) is not None for c in columns) else None


class Table:
    """A matrix of observations as the library reads it, with what is needed
    to give results back in the user's form.

    values  float64 (rows, predictors), C order
    index   the pandas index of the rows, or None
    names   the predictors' names (strings) when x was a DataFrame (or a
            named Series), else None
    time    per predictor, how its dates or durations became numbers (see
            above), or None when no predictor held any
    """

    def __init__(self, values, index, names, time=None):
        self.values, self.index, self.names, self.time = values, index, names, time

    @property
    def rows(self):
        return self.values.shape[0]

    @property
    def predictors(self):
        return self.values.shape[1]


def predictor_table(x, name="x", time=None):
    """A Table of `x`: shape (n,) or (n, p), any real dtype, pandas or not,
    with dates and durations in days.  `time` is None for the data of a fit,
    whose conversions are made here, and a model's conversions (one per
    predictor) for new points."""
    index, names = None, None
    if is_pandas(x, "DataFrame"):
        index, names = x.index, [str(c) for c in x.columns]
    elif is_pandas(x, "Series"):
        index, names = x.index, None if x.name is None else [str(x.name)]
    elif is_pandas(x, "Index") and x.name is not None:
        names = [str(x.name)]
    columns = _columns(x)
    if columns is not None:
        values, conversions = _converted(columns, name, names, time)
        if time is None:
            time = conversions
    else:
        values = real_array(x, name)
        converted = [conversion for conversion in time or () if conversion is not None]
        if converted:
            raise TypeError(f"{name} holds numbers and the model has a predictor of {_time_kind(converted[0])}: "
                            f"pass {_time_kind(converted[0])} for it")
    if values.ndim == 0:
        raise ValueError(f"{name}={describe(x)} is a single number; {name} must have shape (n,) or (n, p)")
    if values.ndim == 1:
        values = values.reshape(-1, 1)
    if values.ndim != 2:
        raise ValueError(f"{name} has shape {values.shape}; {name} must have shape (n,) or (n, p)")
    return Table(np.ascontiguousarray(values), index, names, time if time is not None and any(time) else None)


def _converted(columns, name, names, time):
    """The columns as one float64 matrix, dates and durations in days;
    returns (values, one conversion or None per column)."""
    conversions, arrays = [], []
    for j, column in enumerate(columns):
        label = f"{name} column {names[j]!r}" if names else (name if len(columns) == 1 else f"{name} column {j}")
        known = time[j] if time is not None and j < len(time) else None
        found = _time_values(column)
        if found is not None:
            if time is not None and j < len(time) and known is None:
                raise TypeError(f"{label} holds {_HOLDS[_kind_of(found[0])]} and the model's predictor holds numbers")
            days, conversion = _days(column, known, label)
        else:
            if known is not None:
                raise TypeError(f"{label} holds numbers and the model's predictor holds {_time_kind(known)}: pass "
                                f"{_time_kind(known)}")
            days, conversion = real_array(column, label), None
        arrays.append(np.asarray(days, dtype=np.float64).reshape(-1))
        conversions.append(conversion)
    return np.column_stack(arrays), conversions


def column_vector(value, name, rows, index, x_name="x"):
    """A flat float64 array of `rows` values for `name` (y or weights), and
    the index it brings: a pandas Series must have `index` when that is not
    None.  A (rows, 1) matrix is taken as a column."""
    own_index = value.index if is_pandas(value, "Series") else None
    if is_pandas(value, "DataFrame"):
        if value.shape[1] != 1:
            raise ValueError(f"{name} is a DataFrame of shape {value.shape}; {name} must be one column")
        own_index, value = value.index, value.iloc[:, 0]
    array = real_array(value, name)
    if array.ndim == 2 and array.shape[1] == 1:
        array = array.reshape(-1)
    if array.ndim != 1:
        raise ValueError(f"{name} has shape {array.shape}; {name} must have shape ({rows},), one value per row "
                         f"of {x_name}")
    if array.shape[0] != rows:
        raise ValueError(f"{name} has {array.shape[0]} values and {x_name} has {rows} rows; {name} must have "
                         f"one value per row of {x_name}")
    if own_index is not None and index is not None and not own_index.equals(index):
        raise ValueError(f"{name} is a Series whose index differs from that of {x_name}; align them first "
                         f"(for example {name}.reindex({x_name}.index)) or pass {name}.to_numpy()")
    return np.ascontiguousarray(array), own_index


def check_orientation(table, y_rows, name="x", y_name="y"):
    """Refuses an x whose row count differs from y's length, saying when x
    looks transposed."""
    rows, columns = table.values.shape
    if rows == y_rows:
        return
    if columns == y_rows:
        raise ValueError(f"{name} has shape ({rows}, {columns}) and {y_name} has {y_rows} values: {name} looks "
                         f"transposed; pass it with one row per observation, shape ({columns}, {rows}) "
                         f"(for example {name}.T)")
    raise ValueError(f"{name} has {rows} rows and {y_name} has {y_rows} values; they must have one row per "
                     f"observation")


def row_label(index, row):
    """How row `row` (0-based position) is named in a message."""
    if index is None:
        return f"row {row}"
    return f"row {row} (index {index[row]!r})"


def out(values, index, name=None):
    """`values` as a pandas Series with `index` when there is one, else as
    they are."""
    if index is None:
        return values
    return pandas().Series(values, index=index, name=name)
