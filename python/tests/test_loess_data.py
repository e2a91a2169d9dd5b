"""What the Loess class does with its data: pandas objects in and out,
missing values, saving and pickling, and scikit-learn's conventions."""

import json
import pickle
import struct
import warnings
import zlib

import numpy as np
import pandas as pd
import pytest

import quarvel
from test_loess import same_doubles


@pytest.fixture
def frame():
    rng = np.random.default_rng(21)
    n = 80
    index = pd.date_range("2001-01-01", periods=n, freq="W")
    x = pd.DataFrame({"temperature": rng.uniform(10, 30, n), "wind": rng.uniform(0, 8, n)}, index=index)
    y = pd.Series(np.sin(x["temperature"] / 4) + 0.1 * x["wind"] + 0.1 * rng.standard_normal(n), index=index,
                  name="ozone")
    return x, y


def test_pandas_in_gives_series_out_with_the_index(frame):
    x, y = frame
    model = quarvel.Loess(span=0.6).fit(x, y)
    plain = quarvel.Loess(span=0.6).fit(x.to_numpy(), y.to_numpy())
    for name in ("fitted_", "residuals_", "robust_weights_"):
        value = getattr(model, name)
        assert isinstance(value, pd.Series) and value.index.equals(x.index) and value.name == name[:-1]
        assert same_doubles(value.to_numpy(), getattr(plain, name))
    # Each Series is named after the attribute it is.
    prediction = model.predict(x, se=True)
    assert model.predict(x).name == prediction.values.name == "values" and prediction.se.name == "se"
    assert [bound.name for bound in prediction.interval()] == ["lower", "upper"]
    assert list(model.feature_names_in_) == ["temperature", "wind"]
    assert "Predictors: 2 (temperature, wind)" in model.summary()
    # A plain x with a Series y takes the Series' index.
    assert quarvel.Loess().fit(x.to_numpy(), y).fitted_.index.equals(y.index)


def test_predict_matches_columns_by_name_and_keeps_the_index(frame):
    x, y = frame
    model = quarvel.Loess(span=0.6).fit(x, y)
    new = x.iloc[::7]
    reordered = new[["wind", "temperature"]]
    pred = model.predict(reordered, se=True)
    assert isinstance(pred.values, pd.Series) and pred.values.index.equals(new.index)
    assert same_doubles(pred.values.to_numpy(), model.predict(new.to_numpy()))
    lower, upper = pred.interval(0.9)
    assert lower.index.equals(new.index) and (lower < pred.values).all() and (pred.values < upper).all()
    with pytest.raises(ValueError, match=r"missing \['wind'\]"):
        model.predict(new[["temperature"]])
    # The whole prediction as one frame, for any level and kind.
    table = pred.to_frame(0.9, kind="prediction")
    assert list(table.columns) == ["values", "se", "lower", "upper"] and table.index.equals(new.index)
    lower, upper = pred.interval(0.9, kind="prediction")
    for column, expected in (("values", pred.values), ("se", pred.se), ("lower", lower), ("upper", upper)):
        assert same_doubles(table[column].to_numpy(), expected.to_numpy())
    assert quarvel.Loess().fit(x.to_numpy(), y.to_numpy()).predict(new.to_numpy(), se=True).to_frame().index.equals(
        pd.RangeIndex(len(new)))


def test_a_series_y_with_another_index_is_refused(frame):
    x, y = frame
    with pytest.raises(ValueError, match="index differs from that of x"):
        quarvel.Loess().fit(x, y.reset_index(drop=True))
    with pytest.raises(ValueError, match="weights is a Series whose index differs"):
        quarvel.Loess().fit(x, y, weights=pd.Series(np.ones(len(y))))


def test_parametric_and_drop_square_take_column_names(frame):
    x, y = frame
    by_name = quarvel.Loess(degree=2, parametric=["wind"], drop_square="wind").fit(x, y)
    by_position = quarvel.Loess(degree=2, parametric=[1], drop_square=[1]).fit(x.to_numpy(), y.to_numpy())
    assert same_doubles(by_name.fitted_.to_numpy(), by_position.fitted_)
    assert "parametric: wind" in by_name.summary()


def test_missing_drop_fits_the_complete_rows_and_spreads_the_results_back(frame):
    x, y = frame
    x, y = x.copy(), y.copy()
    x.iloc[3, 1] = np.nan
    y.iloc[10] = np.nan
    w = np.ones(len(y))
    w[20] = np.nan
    model = quarvel.Loess(missing="drop").fit(x, y, weights=w)
    keep = np.ones(len(y), dtype=bool)
    keep[[3, 10, 20]] = False
    complete = quarvel.Loess().fit(x[keep], y[keep], weights=w[keep])
    assert same_doubles(model.fitted_[keep].to_numpy(), complete.fitted_.to_numpy())
    assert model.fitted_.iloc[[3, 10, 20]].isna().all() and model.residuals_.iloc[[3, 10, 20]].isna().all()
    assert same_doubles(model.predict(x[keep]), complete.predict(x[keep]))
    with pytest.raises(ValueError, match=r"x holds NaN .* at row 3 \(index Timestamp\('2001-01-28"):
        quarvel.Loess().fit(x, y)


def test_nullable_columns_with_na_are_missing_values():
    n = 60
    rng = np.random.default_rng(2)
    values = rng.uniform(0, 10, n).round(1)
    response = np.sin(values) + rng.standard_normal(n) * 0.1
    with_na = pd.array(values, dtype="Float64")
    with_na[[5, 9]] = pd.NA
    counts = pd.array(rng.integers(1, 4, n), dtype="Int64")
    counts[30] = pd.NA
    model = quarvel.Loess(missing="drop").fit(pd.DataFrame({"v": with_na}), response, weights=counts)
    as_nan = values.copy()
    as_nan[[5, 9]] = np.nan
    weights = counts.to_numpy(dtype=float, na_value=np.nan)
    reference = quarvel.Loess(missing="drop").fit(as_nan, response, weights=weights)
    assert same_doubles(model.fitted_.to_numpy(), reference.fitted_)
    assert np.isnan(reference.fitted_[[5, 9, 30]]).all()


def test_to_bytes_and_pickle_predict_bitwise_as_the_original(frame):
    x, y = frame
    y = y.copy()
    y.iloc[2] = np.nan
    model = quarvel.Loess(span=0.5, degree=2, family="symmetric", missing="drop").fit(x, y)
    new = x.iloc[::5]
    original = model.predict(new, se=True)
    for copy in (quarvel.Loess.from_bytes(model.to_bytes()), pickle.loads(pickle.dumps(model))):
        again = copy.predict(new, se=True)
        assert same_doubles(again.values, original.values) and same_doubles(again.se, original.se)
        assert copy.get_params() == model.get_params()
        assert same_doubles(np.asarray(copy.fitted_), np.asarray(model.fitted_))
        assert copy.enp_ == model.enp_ and list(copy.feature_names_in_) == ["temperature", "wind"]
    # Pickling keeps the index; the byte form does not.
    assert pickle.loads(pickle.dumps(model)).fitted_.index.equals(x.index)



def test_an_unfitted_model_pickles():
    unfitted = pickle.loads(pickle.dumps(quarvel.Loess(span=0.3)))
    assert unfitted.span == 0.3 and not hasattr(unfitted, "fitted_")


def with_header(data, **changes):
    """Saved bytes whose header has `changes`, its length field and checksum
    adjusted (so that only the checks of its meaning can refuse it)."""
    at = len(b"quarvel.Loess\0")
    version, size = struct.unpack_from("<IQ", data, at)
    header = json.loads(data[at + 12: at + 12 + size])
    header.update(changes)
    head = data[:at] + struct.pack("<IQ", version, len(json.dumps(header).encode())) + json.dumps(header).encode()
    return head + struct.pack("<I", zlib.crc32(head)) + data[at + 12 + size + 4:]


@pytest.mark.parametrize("damage", ["truncated", "flipped byte", "trailing", "a header value changed",
                                    "a huge row count",
                                    "a dropped row twice", "a dropped row out of range", "names of another model"])
def test_damaged_bytes_are_refused(frame, damage):
    x, y = frame
    y = y.copy()
    y.iloc[[4, 9]] = np.nan
    good = quarvel.Loess(missing="drop").fit(x, y).to_bytes()
    bad = {"truncated": lambda: good[:-20],
           "flipped byte": lambda: good[:-9] + bytes([good[-9] ^ 0xFF]) + good[-8:],
           "trailing": lambda: good + b"\0",
           "a header value changed": lambda: good.replace(b'"span": 0.75', b'"span": 0.25'),
           "a huge row count": lambda: with_header(good, rows=10**15),
           "a dropped row twice": lambda: with_header(good, dropped=[4, 4], rows=len(y)),
           "a dropped row out of range": lambda: with_header(good, dropped=[4, 80]),
           "names of another model": lambda: with_header(good, names=["a", "b", "c"])}[damage]()
    with pytest.raises((ValueError, quarvel.ModelError)) as caught:
        quarvel.Loess.from_bytes(bad)
    assert not (isinstance(caught.value, quarvel.ModelError) and caught.value.status == 12)


def test_misaligned_arrays_give_the_aligned_results(frame):
    # Views at an odd offset into a byte buffer (as serialization frames
    # give) are read as their values, never at a misaligned address.
    x, y = frame
    def misaligned(values):
        values = np.ascontiguousarray(values, dtype=np.float64)
        raw = np.zeros(values.nbytes + 4, dtype=np.uint8)
        view = raw[4:].view(np.float64).reshape(values.shape)
        view[...] = values
        assert not view.flags.aligned
        return view
    model = quarvel.Loess().fit(x.to_numpy(), y.to_numpy())
    odd = quarvel.Loess().fit(misaligned(x.to_numpy()), misaligned(y.to_numpy()), misaligned(np.ones(len(y))))
    assert same_doubles(odd.fitted_, model.fitted_)
    new = x.to_numpy()[::3]
    a, b = model.predict(new, se=True), model.predict(misaligned(new), se=True)
    assert same_doubles(a.values, b.values) and same_doubles(a.se, b.se)
    # One predictor: flat arrays reach the library without a transposing copy.
    t = x["temperature"].to_numpy()
    line = quarvel.Loess().fit(t, y.to_numpy())
    a, b = line.predict(t[::3], se=True), line.predict(misaligned(t[::3]), se=True)
    assert same_doubles(a.values, b.values) and same_doubles(a.se, b.se)
    assert same_doubles(quarvel.smooth(misaligned(t), misaligned(y.to_numpy())), quarvel.smooth(t, y.to_numpy()))
    # A Series over such a view (as a Dask worker receives one).
    odd_series = pd.Series(misaligned(t[::3]), copy=False)
    assert not odd_series.to_numpy().flags.aligned
    assert same_doubles(line.predict(odd_series).to_numpy(), a.values)


def test_bytes_that_are_no_saved_model_are_refused():
    with pytest.raises(ValueError, match="not a saved quarvel.Loess"):
        quarvel.Loess.from_bytes(b"not a model at all")


def test_parameters_follow_scikit_learn_conventions(frame):
    model = quarvel.Loess(span=0.4, parametric=("wind",), threads=2)
    params = model.get_params()
    assert set(params) == {"span", "degree", "family", "iterations", "surface", "statistics", "trace",
                           "normalize", "parametric", "drop_square", "cell", "extrapolate", "missing", "threads",
                           "progress"}
    # clone's check: a new estimator from the parameters holds the very same objects.
    clone = type(model)(**params)
    assert all(clone.get_params()[k] is v for k, v in params.items())
    assert model.set_params(degree=2, span=0.5) is model and (model.degree, model.span) == (2, 0.5)
    with pytest.raises(ValueError, match="Invalid parameter 'spam'"):
        model.set_params(spam=1)
    assert repr(model) == "Loess(span=0.5, degree=2, parametric=('wind',), threads=2)"


def test_parameters_describe_the_next_fit_and_options_the_last(frame):
    x, y = frame
    model = quarvel.Loess().fit(x, y)
    before = model.predict(x, se=True)
    model.set_params(span=0.3)
    assert repr(model) == "Loess(span=0.3)" and model.options_["span"] == 0.75 and "span: 0.75" in model.summary()
    after = model.predict(x, se=True)
    assert same_doubles(after.values, before.values) and same_doubles(after.se, before.se)
    # Saved, the model carries the parameters of its fit; pickled, also
    # those set since.
    for copy, span in ((quarvel.Loess.from_bytes(model.to_bytes()), 0.75), (pickle.loads(pickle.dumps(model)), 0.3)):
        assert copy.span == span and copy.options_["span"] == 0.75
        assert same_doubles(copy.predict(x, se=True).values, before.values)
    assert model.fit(x, y).options_["span"] == 0.3


def test_scikit_learn_clones_and_grid_searches_it(frame):
    from sklearn.base import clone
    from sklearn.model_selection import GridSearchCV, KFold

    x, y = frame
    model = quarvel.Loess(span=0.5, degree=2)
    assert clone(model).get_params() == model.get_params()
    search = GridSearchCV(quarvel.Loess(), {"span": [0.3, 0.6, 0.9]}, cv=KFold(4, shuffle=True, random_state=0))
    search.fit(x.to_numpy(), y.to_numpy())
    assert search.best_params_["span"] in (0.3, 0.6, 0.9)
    assert np.isfinite(search.best_score_)


def sorted_line(n=40, seed=8):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 10.0, n))
    return x, np.sin(x) + 0.2 * rng.standard_normal(n)


def r_squared(y, predicted, w):
    mean = np.average(y, weights=w)
    return 1.0 - np.sum(w * (y - predicted) ** 2) / np.sum(w * (y - mean) ** 2)


def test_score_leaves_out_points_outside_the_box_with_a_warning_that_counts_them():
    x, y = sorted_line()
    inside = (x > 2.0) & (x < 8.0)
    model = quarvel.Loess(span=0.5).fit(x[inside], y[inside])
    w = np.linspace(0.5, 2.0, x.size)
    with pytest.warns(quarvel.OutsideBoxWarning, match=f"{int((~inside).sum())} of 40 points lie outside the box"
                      r".*score leaves them out.*extrapolate=True"):
        score = model.score(x, y, sample_weight=w)
    assert score == pytest.approx(r_squared(y[inside], model.predict(x[inside]), w[inside]), rel=1e-14)
    # A model that extrapolates scores every point, silently.
    wide = quarvel.Loess(span=0.5, extrapolate=True).fit(x[inside], y[inside])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert wide.score(x, y, w) == pytest.approx(r_squared(y, wide.predict(x), w), rel=1e-14)
    with pytest.warns(quarvel.OutsideBoxWarning, match="their values are NaN"):
        model.predict(x)
    # A NaN coordinate is a missing value, not a point outside the box.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isnan(model.predict([np.nan, 5.0])[0])


@pytest.mark.parametrize("call, error, message", [
    (lambda m, x, y: m.score(x, y[:-1]), ValueError, "x has 40 rows and y has 39 values"),
    (lambda m, x, y: m.score(x, y, np.ones(7)), ValueError, "sample_weight has 7 values and x has 40 rows"),
    (lambda m, x, y: m.score(np.column_stack([x, x]), y), ValueError, "x has 2 columns; the model has 1 predictor"),
    (lambda m, x, y: m.score(x, np.where(x > 5, np.nan, y)), ValueError, r"y holds NaN .* at row \d+.*missing='drop'"),
    (lambda m, x, y: m.score(x, np.where(x > 5, np.inf, y)), ValueError, "y holds an infinite value"),
    (lambda m, x, y: m.score(x + 100, y), ValueError, "none of the 40 points of x has a prediction"),
])
def test_score_refuses_what_it_cannot_score(call, error, message):
    x, y = sorted_line()
    model = quarvel.Loess(span=0.5).fit(x, y)
    with pytest.raises(error, match=message), warnings.catch_warnings():
        warnings.simplefilter("ignore", quarvel.OutsideBoxWarning)
        call(model, x, y)


def test_score_under_missing_drop_leaves_out_rows_with_a_nan():
    x, y = sorted_line()
    model = quarvel.Loess(span=0.5, missing="drop").fit(x, y)
    holes = y.copy()
    holes[::5] = np.nan
    kept = ~np.isnan(holes)
    assert model.score(x, holes) == pytest.approx(r_squared(y[kept], model.predict(x[kept]), np.ones(kept.sum())), rel=1e-14)


def test_cross_validation_says_which_test_points_fell_outside_the_box():
    from sklearn.model_selection import KFold, cross_val_predict, cross_val_score

    x, y = sorted_line()
    folds = KFold(4)   # on sorted x the first and last folds lie outside the others' box
    with pytest.warns(quarvel.OutsideBoxWarning, match="10 of 10 points lie outside.*extrapolate=True"):
        predicted = cross_val_predict(quarvel.Loess(), x.reshape(-1, 1), y, cv=folds)
    assert np.isnan(predicted).sum() > 0
    with pytest.warns(quarvel.OutsideBoxWarning, match="lie outside.*extrapolate=True"):
        cross_val_score(quarvel.Loess(), x.reshape(-1, 1), y, cv=folds, scoring="neg_mean_squared_error")
    # Shuffled folds hold a few points outside the others' box: R^2 of the rest.
    shuffled = KFold(4, shuffle=True, random_state=1)
    with pytest.warns(quarvel.OutsideBoxWarning, match="score leaves them out"):
        scores = cross_val_score(quarvel.Loess(), x.reshape(-1, 1), y, cv=shuffled)
    assert np.isfinite(scores).all()
    scores = cross_val_score(quarvel.Loess(extrapolate=True), x.reshape(-1, 1), y, cv=folds,
                             scoring="neg_mean_squared_error")
    assert np.isfinite(scores).all()
