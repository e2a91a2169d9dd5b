"""Loading saved models (Loess.from_bytes and unpickling) from untrusted
bytes: every damaged or hostile header is refused with a ValueError that
names the field, a header that disagrees with its model is refused, and
every sound model loads as itself."""

import json
import pickle
import random
import struct
import time
import zlib

import numpy as np
import pandas as pd
import pytest

import quarvel

MAGIC = b"quarvel.Loess\0"


def same_doubles(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def header_of(data):
    at = len(MAGIC)
    _, size = struct.unpack_from("<IQ", data, at)
    return data[at + 12: at + 12 + size].decode()


def with_header_text(data, text):
    """Saved bytes with the header replaced by `text` (str, or bytes as they
    are), its length field and checksum adjusted (so that only the checks
    of its meaning can refuse it)."""
    at = len(MAGIC)
    version, size = struct.unpack_from("<IQ", data, at)
    raw = text if isinstance(text, bytes) else text.encode()
    head = data[:at] + struct.pack("<IQ", version, len(raw)) + raw
    return head + struct.pack("<I", zlib.crc32(head)) + data[at + 12 + size + 4:]


def with_header(data, **changes):
    header = json.loads(header_of(data))
    header.update(changes)
    return with_header_text(data, json.dumps(header))


def with_params(data, **changes):
    header = json.loads(header_of(data))
    header["params"].update(changes)
    return with_header_text(data, json.dumps(header))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    x = rng.uniform(0, 1, (60, 2))
    y = np.sin(4 * x[:, 0]) + x[:, 1] + 0.1 * rng.standard_normal(60)
    return x, y


@pytest.fixture(scope="module")
def saved(data):
    x, y = data
    y = y.copy()
    y[[3, 8]] = np.nan
    return quarvel.Loess(missing="drop").fit(x, y).to_bytes()


def same_params(a, b):
    """Parameters equal but for sequences given as lists or tuples."""
    def normal(params):
        return {k: (tuple(v) if isinstance(v, list) else v) for k, v in params.items()}
    return normal(a) == normal(b)


def refused(data, *words):
    with pytest.raises(ValueError) as caught:
        quarvel.Loess.from_bytes(data)
    assert not isinstance(caught.value, quarvel.ModelError), caught.value
    for word in words:
        assert word in str(caught.value), caught.value
    return caught.value


# The faults of a first adversarial pass: each was an OverflowError, a
# RecursionError or a model that reported other parameters than it was
# fitted with.
def test_a_row_count_beyond_the_doubles_names_rows(saved):
    text = header_of(saved)
    refused(with_header_text(saved, text.replace('"rows": 60', '"rows": 1e400')), "'rows'")


def test_a_dropped_row_beyond_64_bits_names_dropped(saved):
    refused(with_header(saved, dropped=[2**70]), "'dropped'")


def test_a_header_nested_100000_deep_names_the_field(saved):
    text = header_of(saved).replace('"names": null', '"names": ' + "[" * 100000 + "]" * 100000)
    refused(with_header_text(saved, text), "'names'", "nested")


@pytest.mark.parametrize("changes, words", [
    ({"surface": "direct", "span": 0.1}, ["span"]),
    ({"surface": "direct"}, ["surface"]),
    ({"span": "abc"}, ["span='abc'"]),
])
def test_parameters_that_are_not_the_models_are_refused(saved, changes, words):
    refused(with_params(saved, **changes), "does not match its model", *words)


# More of the header, field by field.
@pytest.mark.parametrize("name, damage, words", [
    ("rows_negative", lambda s: with_header(s, rows=-1), ["'rows'"]),
    ("rows_a_bool", lambda s: with_header(s, rows=True), ["'rows'"]),
    ("rows_a_string", lambda s: with_header(s, rows="60"), ["'rows'"]),
    ("rows_of_many_digits", lambda s: with_header_text(s, header_of(s).replace('"rows": 60', '"rows": ' + "9" * 5000)),
     ["'rows'"]),
    ("rows_one_more", lambda s: with_header(s, rows=61), ["rows is 61"]),
    ("dropped_not_a_list", lambda s: with_header(s, dropped=3), ["'dropped'"]),
    ("dropped_negative", lambda s: with_header(s, dropped=[-1, 8]), ["'dropped'"]),
    ("dropped_a_float", lambda s: with_header(s, dropped=[3.0, 8]), ["'dropped'"]),
    ("dropped_twice", lambda s: with_header(s, dropped=[3, 3]), ["dropped"]),
    ("dropped_out_of_order", lambda s: with_header(s, dropped=[8, 3]), ["dropped"]),
    ("dropped_beyond_the_rows", lambda s: with_header(s, dropped=[3, 60]), ["dropped"]),
    ("names_not_strings", lambda s: with_header(s, names=[1, 2]), ["'names'"]),
    ("names_too_many", lambda s: with_header(s, names=["a", "b", "c"]), ["names has 3"]),
    ("params_a_list", lambda s: with_header(s, params=[1]), ["'params'"]),
    ("params_unknown", lambda s: with_params(s, spam=1), ["'spam'"]),
    ("field_unknown", lambda s: with_header(s, colour="red"), ["'colour'"]),
    ("field_missing", lambda s: with_header_text(s, header_of(s).replace('"rows": 60, ', "")), ["'rows'"]),
    ("field_twice", lambda s: with_header_text(s, header_of(s).replace('"rows": 60', '"rows": 60, "rows": 60')),
     ["'rows'", "more than once"]),
    ("not_an_object", lambda s: with_header_text(s, "[1, 2]"), ["not an object"]),
    ("not_json", lambda s: with_header_text(s, "{rows: 60}"), ["not JSON"]),
    ("not_utf8", lambda s: with_header_text(s, b"{\xff}"), ["UTF-8"]),
    ("span_nan", lambda s: with_params(s, span=float("nan")), ["span"]),
    ("degree_three", lambda s: with_params(s, degree=3), ["degree"]),
    ("degree_other", lambda s: with_params(s, degree=2), ["degree"]),
    ("cell_other", lambda s: with_params(s, cell=0.3), ["cell"]),
    ("family_other", lambda s: with_params(s, family="symmetric"), ["family"]),
    ("iterations_other", lambda s: with_params(s, iterations=3), ["iterations"]),
    ("statistics_other", lambda s: with_params(s, statistics="exact"), ["statistics"]),
    ("trace_other", lambda s: with_params(s, trace="approximate"), ["trace"]),
    ("normalize_other", lambda s: with_params(s, normalize=False), ["normalize"]),
    ("parametric_other", lambda s: with_params(s, parametric=[1]), ["parametric"]),
    ("parametric_out_of_range", lambda s: with_params(s, parametric=[5]), ["parametric"]),
    ("extrapolate_other", lambda s: with_params(s, extrapolate=True), ["extrapolate"]),
    ("missing_raise_with_dropped_rows", lambda s: with_params(s, missing="raise"), ["missing"]),
    ("missing_unknown", lambda s: with_params(s, missing="keep"), ["missing"]),
    ("threads_negative", lambda s: with_params(s, threads=-1), ["threads"]),
    ("progress_a_string", lambda s: with_params(s, progress="yes"), ["progress"]),
])
def test_damaged_header_fields_are_refused_naming_them(saved, name, damage, words):
    refused(damage(saved), *words)


def test_a_damaged_library_model_is_the_librarys_error(saved):
    # The library checks its part itself; the package passes its reason on.
    damaged = bytearray(saved)
    struct.pack_into("<d", damaged, len(damaged) - 8 - 8, 1.0)  # inside the library's bytes, its checksum stale
    with pytest.raises(quarvel.ModelError) as caught:
        quarvel.Loess.from_bytes(bytes(damaged))
    assert caught.value.status == 22


# Sound models load as themselves, whatever their parameters.
@pytest.mark.parametrize("params", [
    {},
    {"span": 0.5, "degree": 2, "family": "symmetric", "iterations": 2, "cell": 0.1},
    {"surface": "direct", "statistics": "exact", "extrapolate": True},
    {"statistics": "none", "normalize": False},
    {"trace": "approximate", "degree": 0},
    {"trace": "exact", "surface": "direct"},
    {"degree": 2, "drop_square": [1], "parametric": (0,), "threads": 1, "progress": False},
    {"span": 1, "missing": "drop"},
])
def test_sound_models_load_as_themselves(data, params):
    x, y = data
    model = quarvel.Loess(**params).fit(x, y)
    new = x[::7]
    for copy in (quarvel.Loess.from_bytes(model.to_bytes()), pickle.loads(pickle.dumps(model))):
        assert same_params(copy.get_params(), model.get_params())
        assert copy.options_ == model.options_
        assert same_doubles(copy.predict(new), model.predict(new))


def test_named_predictors_and_the_automatic_trace_of_many_rows_load():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.uniform(size=600), "b": rng.uniform(size=600)})
    y = frame["a"] + np.cos(3 * frame["b"])
    model = quarvel.Loess(degree=2, parametric=["b"], drop_square=("b",)).fit(frame, y)
    assert model.options_["trace"] == "approximate"  # "auto" at 600 rows
    copy = quarvel.Loess.from_bytes(model.to_bytes())
    assert same_params(copy.get_params(), model.get_params()) and list(copy.feature_names_in_) == ["a", "b"]
    assert same_doubles(copy.predict(frame.iloc[::50]), model.predict(frame.iloc[::50]))
    # The explicit trace it was fitted with is not "auto".
    refused(with_params(model.to_bytes(), trace="exact"), "trace")


# Unpickling: the state's parameters and index must be those of its model.
def test_a_pickled_state_that_is_not_its_models_is_refused(data):
    x, y = data
    model = quarvel.Loess(span=0.5).fit(x, y)
    state = model.__getstate__()
    state["params"] = dict(state["params"], span=0.9)
    with pytest.raises(ValueError, match="parameters"):
        quarvel.Loess.__new__(quarvel.Loess).__setstate__(state)
    frame = pd.DataFrame(x, columns=["u", "v"])
    state = quarvel.Loess().fit(frame, pd.Series(y, index=frame.index)).__getstate__()
    state["index"] = state["index"][:-1]
    with pytest.raises(ValueError, match="index"):
        quarvel.Loess.__new__(quarvel.Loess).__setstate__(state)
    # Lists where the parameters held tuples are the same parameters.
    model = quarvel.Loess(parametric=[0]).fit(x, y)
    assert pickle.loads(pickle.dumps(model)).get_params()["parametric"] == [0]


# A bounded seeded mutation loop over the header and the bytes: every input
# either loads as a model whose parameters are its options, or is refused
# with ValueError or the library's status 20, 21 or 22 (never another
# exception, never a crash).
JSON_VALUES = [None, True, False, 0, 1, -1, 2**31, 2**63, 2**70, 0.5, 1e400, -1e400, float("nan"), "", "abc",
               "direct", "interpolate", "symmetric", "exact", "approximate", "none", "auto", "drop", "raise",
               [], [0], [1], [0, 1], [3, 8], [8, 3], ["a"], {}, {"span": 0.5}, [[[]]]]


def mutate_header(rng, header):
    header = json.loads(json.dumps(header))
    params = header.get("params")
    target = params if isinstance(params, dict) and rng.random() < 0.6 else header
    key = rng.choice(sorted(target) + ["extra"])
    choice = rng.random()
    if choice < 0.1:
        target.pop(key, None)
    elif choice < 0.2 and isinstance(target.get(key), (int, float)) and not isinstance(target.get(key), bool):
        target[key] = target[key] + rng.choice([-1, 1, 0.25])
    else:
        target[key] = rng.choice(JSON_VALUES)
    return header


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data))
        data[at] ^= 1 << rng.randrange(8)
    return bytes(data)


def test_mutated_saved_models_load_soundly_or_are_refused(data):
    x, y = data
    y = y.copy()
    y[[3, 8]] = np.nan
    originals = [quarvel.Loess(missing="drop").fit(x, y).to_bytes(),
                 quarvel.Loess(span=0.5, degree=2, family="symmetric", surface="direct", parametric=(1,),
                               statistics="exact").fit(x, np.nan_to_num(y)).to_bytes()]
    rng = random.Random(20240611)
    loaded = refusals = 0
    stop = time.monotonic() + 4.0
    while time.monotonic() < stop:
        original = rng.choice(originals)
        if rng.random() < 0.7:
            header = json.loads(header_of(original))
            for _ in range(rng.randint(1, 3)):
                header = mutate_header(rng, header)
            bad = with_header_text(original, json.dumps(header))
        else:
            bad = mutate_bytes(rng, original)
        try:
            model = quarvel.Loess.from_bytes(bad)
        except quarvel.ModelError as error:
            assert error.status in (20, 21, 22), error
            refusals += 1
            continue
        except ValueError:
            refusals += 1
            continue
        loaded += 1
        # What loads is a model whose parameters give its options.
        refit_options = quarvel.Loess(**model.get_params())._options(model._handle.lib, model.n_features_in_,
                                                                     None)
        assert refit_options.span == model.options_["span"] and refit_options.surface.decode() == \
            model.options_["surface"]
        assert model.predict(x[:3]).shape == (3,)
    assert refusals > 100 and loaded > 0
