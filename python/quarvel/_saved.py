"""The byte form of a fitted Loess (`Loess.to_bytes`, `Loess.from_bytes`,
pickling): a header of the estimator's parameters, the predictor names, the
rows left out for missing values and how dates and durations became numbers,
framed around the library's saved model.

    magic b"quarvel.Loess\\0", format (u32), header length (u64),
    header (UTF-8 JSON object), CRC-32 of everything before it (u32),
    length of the library's model (u64), the library's model

Saved bytes are untrusted.  The library checks its own part; here every
field of the header is read with a check of its own (`FIELDS`, one entry per
field, in the order they are checked), so that a damaged or hostile header
is refused with a ValueError that names the field, and the header must
agree with the library's model (`estimator_of`): its rows are the model's
observations and the dropped ones, its names the model's predictors, its
parameters the options the model was fitted with.  A field added later
gets an entry in FIELDS (an optional one is not required, and its check is
given None where it is absent), a value in the fields that to_bytes packs,
and, when it describes the model, a comparison in estimator_of.
"""

import ctypes
import json
import math
import numbers
import re
import struct
import zlib

import numpy as np

from . import _model_api as capi

MAGIC = b"quarvel.Loess\0"
FORMAT = 1

# Integers of more digits than this are no count of rows.
MAX_DIGITS = 30


def damaged(what):
    return ValueError(f"the saved Loess has a damaged header: {what}")


def pack(fields, model):
    """The saved form of a fitted Loess from its header `fields` (those of
    FIELDS: the parameters of get_params, the predictor names or None, the
    number of rows of its data, the positions of the rows left out, the
    conversions of dates and durations or None) and the library's saved
    model (bytes).  An optional field that is None is left out, so that
    models without it read where it is not known."""
    unknown = set(fields) ^ set(FIELDS)
    assert not unknown, f"header fields {sorted(unknown)} are not those of FIELDS"
    header = {k: v for k, v in fields.items() if FIELDS[k][0] or v is not None}
    header["params"] = _as_saved(fields["params"])
    header["rows"] = int(fields["rows"])
    header["dropped"] = [int(i) for i in fields["dropped"]]
    header = json.dumps(header).encode()
    # The library's part carries its own checksum; the CRC-32 guards the
    # header (and what precedes it).
    head = b"".join([MAGIC, struct.pack("<IQ", FORMAT, len(header)), header])
    return b"".join([head, struct.pack("<IQ", zlib.crc32(head), len(model)), model])


def _unique_keys(pairs):
    fields = {}
    for key, value in pairs:
        if key in fields:
            raise damaged(f"field {key!r} appears more than once")
        fields[key] = value
    return fields


def _integer(digits):
    # Past MAX_DIGITS an integer is an infinite count (refused by the
    # field's check, which names the field), never a string of thousands of
    # digits converted.
    if len(digits.lstrip("-")) > MAX_DIGITS:
        return -math.inf if digits.startswith("-") else math.inf
    return int(digits)


_DECODER = json.JSONDecoder(object_pairs_hook=_unique_keys, parse_int=_integer)
_SPACE = re.compile(r"\s*")


def _too_deep(text):
    """The top-level field whose value nests too deeply for the parser (it
    recurses once per level), found by decoding the object's members one by
    one; None when the text does not get that far."""
    at = _SPACE.match(text).end()
    if not text.startswith("{", at):
        return None
    while True:
        at = _SPACE.match(text, at + 1).end()
        key = None
        try:
            key, at = _DECODER.raw_decode(text, at)
            at = _SPACE.match(text, at).end()
            if not text.startswith(":", at):
                return None
            _, at = _DECODER.raw_decode(text, _SPACE.match(text, at + 1).end())
        except RecursionError:
            return key if isinstance(key, str) else None
        except ValueError:
            return None
        at = _SPACE.match(text, at).end()
        if not text.startswith(",", at):
            return None


def _parse(text):
    try:
        header = _DECODER.decode(text)
    except RecursionError:
        field = _too_deep(text)
        raise damaged(f"field {field!r} is nested too deeply" if field is not None
                      else "it is nested too deeply") from None
    except json.JSONDecodeError as error:
        raise damaged(f"it is not JSON ({error})") from None
    if not isinstance(header, dict):
        raise damaged(f"it is a JSON {type(header).__name__}, not an object")
    return header


def _is_integer(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


# The checks of the header's fields, each given the value (or None when the
# field is absent) and returning what the package keeps of it.

def _params(value):
    if not isinstance(value, dict):
        raise damaged(f"field 'params' is {value!r}, not an object of parameters")
    return value


def _names(value):
    if value is not None and not (isinstance(value, list) and all(isinstance(n, str) for n in value)):
        raise damaged(f"field 'names' is {value!r}, neither null nor a list of strings")
    return value


def _rows(value):
    if not (_is_integer(value) and 0 <= value < 2**63):
        raise damaged(f"field 'rows' is {value!r}, not a count of rows")
    return int(value)


def _dropped(value):
    if not (isinstance(value, list) and all(_is_integer(i) and 0 <= i < 2**63 for i in value)):
        shown = value if not isinstance(value, list) else next(
            (i for i in value if not (_is_integer(i) and 0 <= i < 2**63)), value)
        raise damaged(f"field 'dropped' holds {shown!r}, not a list of row positions")
    return np.asarray(value, dtype=np.int64).reshape(-1)


def _time_conversion(conversion):
    """Whether `conversion` is how a predictor's dates or durations became numbers
    (see quarvel._data), or None for a numeric predictor."""
    if conversion is None or conversion == {"kind": "timedelta"}:
        return True
    if not (isinstance(conversion, dict) and set(conversion) == {"kind", "origin", "utc"} and conversion["kind"] == "datetime" and
            isinstance(conversion["utc"], bool) and isinstance(conversion["origin"], str)):
        return False
    try:
        return not np.isnat(np.datetime64(conversion["origin"]))
    except ValueError:
        return False


def _time(value):
    # Absent from models without dates or durations (and from those saved
    # before they were accepted).
    if value is None:
        return None
    if not (isinstance(value, list) and any(value)):
        raise damaged(f"field 'time' is {value!r}, not a list of conversions of dates and durations")
    for conversion in value:
        if not _time_conversion(conversion):
            raise damaged(f"field 'time' holds {conversion!r}, which is no conversion of dates or durations")
    return value


# field -> (required, check)
FIELDS = {
    "params": (True, _params),
    "names": (True, _names),
    "rows": (True, _rows),
    "dropped": (True, _dropped),
    "time": (False, _time),
}


def unpack(data):
    """The header (field -> checked value) and the library's model (bytes)
    of saved bytes; ValueError when they are not a saved Loess."""
    data = bytes(data)
    if not data.startswith(MAGIC) or len(data) < len(MAGIC) + 12:
        raise ValueError("data are not a saved quarvel.Loess (Loess.to_bytes)")
    at = len(MAGIC)
    version, header_size = struct.unpack_from("<IQ", data, at)
    at += 12
    if version != FORMAT:
        raise ValueError(f"the saved Loess has format {version}; this package reads format {FORMAT}")
    if header_size > len(data) - at - 12:
        raise ValueError("the saved Loess is truncated")
    (crc,) = struct.unpack_from("<I", data, at + header_size)
    if crc != zlib.crc32(data[: at + header_size]):
        raise ValueError("the saved Loess has a damaged header (its checksum does not match)")
    try:
        text = data[at: at + header_size].decode()
    except UnicodeDecodeError:
        raise damaged("it is not UTF-8 text") from None
    raw = _parse(text)
    unknown = sorted(set(raw) - set(FIELDS))
    if unknown:
        raise damaged(f"field {unknown[0]!r} is not one this package writes")
    header = {}
    for field, (required, check) in FIELDS.items():
        if required and field not in raw:
            raise damaged(f"field {field!r} is missing")
        header[field] = check(raw.get(field))
    at += header_size + 4
    (model_size,) = struct.unpack_from("<Q", data, at)
    at += 8
    if model_size != len(data) - at:
        raise ValueError("the saved Loess is truncated or has trailing bytes")
    return header, data[at:]


def _disagree(what):
    return ValueError(f"the saved Loess has a header that does not match its model: {what}")


def _decided_trace(trace, surface, statistics, n):
    """The trace the library fits with for the parameter `trace`: it matters
    only to the interpolated surface under approximate statistics, where
    "auto" is exact below 500 observations; the others compute it exactly."""
    if surface != b"interpolate" or statistics != b"approximate":
        return b"exact"
    if trace == b"wait.to.decide":
        return b"exact" if n < 500 else b"approximate"
    return trace


def estimator_of(header, cls, handle):
    """The estimator (of class `cls`) that a checked header describes, for
    the library's model of the loaded bytes (`handle`); ValueError when the
    header does not agree with the model: its rows must be the model's
    observations and the dropped rows, its names the model's predictors,
    its parameters valid and the options the model was fitted with."""
    from ._loess import _progress_mode

    lib = handle.lib
    summary = capi.Summary()
    summary.size = ctypes.sizeof(summary)
    capi.call(lib, "quarvel_model_summary", handle.pointer, ctypes.byref(summary))
    n, p = int(summary.n), int(summary.p)
    rows, dropped, names, params = header["rows"], header["dropped"], header["names"], header["params"]
    # The rows are the model's observations and the dropped ones, each
    # dropped row named once, ascending.
    if rows != n + dropped.size:
        raise _disagree(f"rows is {rows}, but the model has {n} observations and {dropped.size} rows are dropped")
    if dropped.size and (dropped[-1] >= rows or np.any(np.diff(dropped) <= 0)):
        raise _disagree(f"dropped is not ascending within the {rows} rows")
    if names is not None and len(names) != p:
        raise _disagree(f"names has {len(names)} entries, but the model has {p} predictors")
    if header["time"] is not None and len(header["time"]) != p:
        raise _disagree(f"time has {len(header['time'])} entries, but the model has {p} predictors")
    unknown = sorted(set(params) - set(cls._get_param_names()))
    if unknown:
        raise _disagree(f"params has {unknown[0]!r}, which is not a parameter of {cls.__name__}")
    estimator = cls(**{k: (tuple(v) if isinstance(v, list) else v) for k, v in params.items()})
    # The parameters pass the checks of a fit, and give the model's options.
    try:
        wanted = estimator._options(lib, p, names)
        _progress_mode(estimator.progress)
    except (TypeError, ValueError) as error:
        raise _disagree(f"its parameters are not those of a fit: {error}") from None
    if estimator.missing == "raise" and dropped.size:
        raise _disagree(f"missing is 'raise', but {dropped.size} rows are dropped")
    used = capi.Options()
    used.size = ctypes.sizeof(used)
    capi.call(lib, "quarvel_model_options", handle.pointer, ctypes.byref(used))
    for option in ("span", "degree", "family", "iterations", "surface", "statistics", "normalize", "cell",
                   "extrapolate"):
        if getattr(wanted, option) != getattr(used, option):
            raise _disagree(f"parameter {option} gives {getattr(wanted, option)!r}, but the model was fitted with "
                            f"{getattr(used, option)!r}")
    for option in ("parametric", "drop_square"):
        if list(getattr(wanted, option))[:p] != list(getattr(used, option))[:p]:
            raise _disagree(f"parameter {option} is {params.get(option)!r}, but the model's flags are "
                            f"{list(getattr(used, option))[:p]}")
    trace = _decided_trace(wanted.trace, used.surface, used.statistics, n)
    if trace != used.trace:
        raise _disagree(f"parameter trace {estimator.trace!r} gives {trace.decode()!r}, but the model was fitted "
                        f"with {used.trace.decode()!r}")
    return estimator


def check_pickled(state, fitted):
    """Refuses the state of a pickled fitted Loess whose parameters are not
    those of its saved model (`fitted`, loaded from it) or whose index does
    not have a label per row."""
    if state["params"] != fitted.get_params() and \
            _as_saved(state["params"]) != _as_saved(fitted.get_params()):
        raise ValueError("the pickled Loess's parameters are not those of its saved model")
    index = state.get("index")
    if index is not None and len(index) != fitted._rows:
        raise ValueError(f"the pickled Loess's index has {len(index)} labels for {fitted._rows} rows")


def _as_saved(params):
    return {k: (list(v) if isinstance(v, tuple) else v) for k, v in params.items()}
