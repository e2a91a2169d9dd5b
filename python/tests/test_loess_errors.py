"""Bad inputs of the Loess class and the functions around it: each error
names the argument, the value and what is allowed."""

import numpy as np
import pandas as pd
import pytest

import quarvel

RNG = np.random.default_rng(0)
X = RNG.uniform(0.0, 1.0, size=(50, 2))
Y = X[:, 0] + RNG.standard_normal(50)
Y_NAN = Y.copy()
Y_NAN[7] = np.nan
X_INF = X.copy()
X_INF[12, 1] = np.inf
W_NEG = np.ones(50)
W_NEG[3] = -1.0


def fit(x=X, y=Y, **params):
    weights = params.pop("weights", None)
    return lambda: quarvel.Loess(**params).fit(x, y, weights=weights)


def predict(new_x, **params):
    model = quarvel.Loess(**params).fit(X, Y)
    return lambda: model.predict(new_x)


def interval(level=0.95, kind="confidence"):
    pred = quarvel.Loess().fit(X, Y).predict(X[:5], se=True)
    return lambda: pred.interval(level, kind)


# name: (call, exception, fragments the message must hold)
BAD_INPUTS = {
    "span zero": (fit(span=0), ValueError, ["span=0", "finite number > 0"]),
    "span nan": (fit(span=float("nan")), ValueError, ["span=nan", "finite number > 0"]),
    "span text": (fit(span="wide"), TypeError, ["span='wide'", "finite number > 0"]),
    "degree 3": (fit(degree=3), ValueError, ["degree=3", "0, 1 or 2"]),
    "degree float": (fit(degree=1.5), TypeError, ["degree=1.5", "0, 1 or 2"]),
    "family": (fit(family="gausian"), ValueError, ["family='gausian'", "'gaussian' or 'symmetric'"]),
    "iterations": (fit(iterations=101), ValueError, ["iterations=101", "from 0 to 100"]),
    "surface": (fit(surface="exact"), ValueError, ["surface='exact'", "'interpolate' or 'direct'"]),
    "statistics": (fit(statistics="full"), ValueError, ["statistics='full'", "'approximate' or 'exact' or 'none'"]),
    "trace": (fit(trace="wait.to.decide"), ValueError, ["trace='wait.to.decide'", "'auto' or 'exact'"]),
    "normalize": (fit(normalize="yes"), TypeError, ["normalize='yes'", "True or False"]),
    "parametric position": (fit(parametric=[2]), ValueError, ["parametric=[2]", "outside 0..1", "2 predictors"]),
    "parametric name without names": (fit(parametric=["a"]), ValueError, ["parametric=['a']", "no column names"]),
    "parametric name unknown": (fit(x=pd.DataFrame(X, columns=["a", "b"]), parametric=["c"]), ValueError,
                                ["parametric=['c']", "'c' is not a predictor", "['a', 'b']"]),
    "drop square of a line": (fit(drop_square=[0]), quarvel.ModelError, ["status 1", "degree"]),
    "every predictor parametric": (fit(parametric=[0, 1]), quarvel.ModelError, ["status 3"]),
    "cell": (fit(cell=-0.2), ValueError, ["cell=-0.2", "finite number > 0"]),
    "extrapolate": (fit(extrapolate=2), TypeError, ["extrapolate=2", "True or False"]),
    "missing": (fit(missing="ignore"), ValueError, ["missing='ignore'", "'raise' or 'drop'"]),
    "threads": (fit(threads=-2), ValueError, ["threads=-2", ">= 0"]),
    "x transposed": (fit(x=X.T), ValueError, ["x has shape (2, 50)", "50 values", "transposed", "(50, 2)"]),
    "too many predictors": (fit(x=RNG.uniform(size=(50, 9))), ValueError, ["9 predictors", "at most 8"]),
    "x of three dimensions": (fit(x=np.zeros((50, 2, 1))), ValueError, ["shape (50, 2, 1)", "(n,) or (n, p)"]),
    "y too short": (fit(y=Y[:40]), ValueError, ["40 values", "50 rows", "one row per observation"]),
    "y a matrix": (fit(y=np.zeros((50, 2))), ValueError, ["y has shape (50, 2)", "(50,)"]),
    "y a number": (fit(y=3.0), ValueError, ["y=3.0", "single number"]),
    "nan in y": (fit(y=Y_NAN), ValueError, ["y holds NaN", "row 7", "missing='drop'"]),
    "infinity in x": (fit(x=X_INF), ValueError, ["x holds an infinite value", "row 12"]),
    "text in x": (fit(x=np.array([["a", "b"]] * 50)), TypeError, ["x has dtype <U1", "real numbers"]),
    "complex y": (fit(y=Y + 1j), TypeError, ["y has dtype complex128", "not complex"]),
    "text column": (fit(x=pd.DataFrame({"a": X[:, 0], "b": ["s"] * 50})), TypeError,
                    ["x column 'b' holds 's'", "real numbers"]),
    "negative weight": (fit(weights=W_NEG), ValueError, ["weights holds -1.0 at row 3", ">= 0"]),
    "weights all 0": (fit(weights=np.zeros(50)), ValueError, ["all 0", "not all 0"]),
    "weights too short": (fit(weights=np.ones(49)), ValueError, ["weights has 49 values", "50 rows"]),
    "too few observations": (fit(x=X[:2], y=Y[:2]), quarvel.ModelError, ["status 5"]),
    # A fault of the data comes first, before those of the options and of
    # the library, as it did when the data were scanned before the call.
    "nan in y and a bad span": (fit(y=Y_NAN, span=-1), ValueError, ["y holds NaN", "row 7"]),
    "infinity in x and too few observations": (fit(x=X_INF[10:13], y=Y[10:13]), ValueError,
                                               ["x holds an infinite value", "row 2"]),
    "negative weight and a dropped square of a line": (fit(weights=W_NEG, drop_square=[0]), ValueError,
                                                       ["weights holds -1.0 at row 3"]),
    "select_span: nan in y and a bad candidate": (lambda: quarvel.select_span(X, Y_NAN, spans=[-1]), ValueError,
                                                  ["y holds NaN", "row 7"]),
    "select_span: weights all 0": (lambda: quarvel.select_span(X, Y, weights=np.zeros(50)), ValueError,
                                   ["all 0", "not all 0"]),
    "infinity in a Series y names its index": (fit(y=pd.Series(np.where(np.arange(50) == 9, np.inf, Y),
                                                               index=np.arange(50) * 10)), ValueError,
                                               ["y holds an infinite value at row 9 (index 90)"]),
    "nothing left after dropping": (fit(y=np.full(50, np.nan), missing="drop"), ValueError, ["every one of the 50 rows"]),
    "predict transposed": (predict(X[:10].T), ValueError, ["new_x has shape (2, 10)", "transposed", "(10, 2)"]),
    "predict wrong width": (predict(np.zeros((10, 3))), ValueError, ["new_x has shape (10, 3)", "(m, 2)"]),
    "predict before fit": (lambda: quarvel.Loess().predict(X), quarvel.NotFittedError, ["not fitted", "fit(x, y)"]),
    "se without statistics": (lambda: quarvel.Loess(statistics="none").fit(X, Y).predict(X, se=True),
                              quarvel.ModelError, ["status 17"]),
    "interval level": (interval(level=95), ValueError, ["level=95", "(0, 1)"]),
    "interval kind": (interval(kind="both"), ValueError, ["kind='both'", "'confidence' or 'prediction'"]),
    "both weights": (lambda: quarvel.Loess().fit(X, Y, np.ones(50), sample_weight=np.ones(50)), ValueError,
                     ["weights and sample_weight", "one of them"]),
    "select_span with a span": (lambda: quarvel.select_span(X, Y, span=0.5), ValueError, ["spans=[...]"]),
    "select_span criterion": (lambda: quarvel.select_span(X, Y, criterion="bic"), ValueError,
                              ["criterion='bic'", "'aicc' or 'gcv'"]),
    "select_span bad candidate": (lambda: quarvel.select_span(X, Y, spans=[0.5, -1]), ValueError,
                                  ["spans=-1", "numbers > 0"]),
    "select_span unknown option": (lambda: quarvel.select_span(X, Y, colour=1), TypeError, ["colour"]),
    "anova of an unfitted model": (lambda: quarvel.anova(quarvel.Loess(), quarvel.Loess().fit(X, Y)),
                                   quarvel.NotFittedError, ["not fitted", "anova"]),
}


@pytest.mark.parametrize("call, exception, fragments", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_a_bad_input_is_refused_with_a_message_that_says_what_is_wrong(call, exception, fragments):
    with pytest.raises(exception) as caught:
        call()
    message = str(caught.value)
    for fragment in fragments:
        assert fragment in message, (fragment, message)


def test_a_library_failure_carries_its_status_and_reason():
    with pytest.raises(quarvel.ModelError) as caught:
        quarvel.Loess().fit(X[:2], Y[:2])
    error = caught.value
    assert error.status == 5 and error.function == "quarvel_fit" and error.reason and error.reason in str(error)
    assert isinstance(error, quarvel.QuarvelError)
