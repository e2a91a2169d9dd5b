"""The Loess class against the C model library called by a C host on the
same data (bitwise), every option passed through, and the fit against an
independent weighted least-squares computation."""

import ctypes
import json
import pickle
import re

import numpy as np
import pytest

import quarvel


def data(n=120, p=2, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, p))
    y = np.sin(4.0 * x[:, 0]) + (x[:, 1:] ** 2).sum(axis=1) + 0.2 * rng.standard_normal(n)
    # A few gross errors, so that robust fitting has something to do.
    y[::17] += 3.0
    return x, y


POINTS = np.random.default_rng(9).uniform(-0.05, 1.05, size=(25, 2))

# Each case: the Python parameters, and the same options written in the C
# library's own terms (the flags per predictor for parametric/drop_square).
OPTION_CASES = {
    "defaults": ({}, {}),
    "span": ({"span": 0.4}, {"span": 0.4}),
    "degree 0": ({"degree": 0}, {"degree": 0}),
    "degree 2": ({"degree": 2}, {"degree": 2}),
    "symmetric": ({"family": "symmetric"}, {"family": "symmetric"}),
    "symmetric, 1 iteration": ({"family": "symmetric", "iterations": 1},
                               {"family": "symmetric", "iterations": 1}),
    "direct": ({"surface": "direct"}, {"surface": "direct"}),
    "exact statistics": ({"statistics": "exact"}, {"statistics": "exact"}),
    "no statistics": ({"statistics": "none"}, {"statistics": "none"}),
    "approximate trace": ({"trace": "approximate"}, {"trace": "approximate"}),
    "not normalized": ({"normalize": False}, {"normalize": 0}),
    "parametric": ({"parametric": [1]}, {"parametric": [0, 1]}),
    "drop square": ({"degree": 2, "drop_square": (0,)}, {"degree": 2, "drop_square": [1, 0]}),
    "cell": ({"cell": 0.05}, {"cell": 0.05}),
    "extrapolate": ({"extrapolate": True}, {"extrapolate": 1}),
    "weights": ({}, {}),
}


def weights_for(name, n):
    if name != "weights":
        return None
    return np.random.default_rng(4).uniform(0.2, 3.0, n)


def same_doubles(a, b):
    """Equal as doubles, NaN in the same places."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(np.isnan(a), np.isnan(b)) and np.array_equal(
        a[~np.isnan(a)].view(np.uint64), b[~np.isnan(b)].view(np.uint64))


@pytest.mark.parametrize("params, c_options", OPTION_CASES.values(), ids=OPTION_CASES.keys())
def test_the_class_gives_the_c_library_s_doubles(params, c_options, model_host, request):
    name = request.node.callspec.id
    x, y = data()
    w = weights_for(name, len(y))
    model = quarvel.Loess(**params).fit(x, y, weights=w)
    job = model_host(x, y, POINTS, c_options, weights=w)
    assert job.status == 0
    assert same_doubles(model.fitted_, job.fitted)
    assert same_doubles(model.residuals_, job.residuals)
    assert same_doubles(model.robust_weights_, job.robust)
    summary = [model.enp_, model.residual_sd_, model.trace_, model.one_delta_, model.two_delta_, model.lookup_df_]
    assert same_doubles(summary, job.summary)
    if params.get("statistics") == "none":
        assert same_doubles(model.predict(POINTS), job.values)
        return
    pred = model.predict(POINTS, se=True)
    assert same_doubles(pred.values, job.values) and same_doubles(pred.se, job.se)
    lower, upper = pred.interval(0.95)
    assert same_doubles(lower, job.lower) and same_doubles(upper, job.upper)


@pytest.mark.parametrize("name", [k for k in OPTION_CASES if k != "defaults"])
def test_every_option_changes_the_fit(name):
    # An option dropped on its way to the library would leave the fit as it
    # is under the defaults.
    x, y = data()
    params, _ = OPTION_CASES[name]
    default = quarvel.Loess().fit(x, y)
    changed = quarvel.Loess(**params).fit(x, y, weights=weights_for(name, len(y)))
    outputs = lambda m: np.concatenate([np.asarray(m.fitted_), m.predict(POINTS),
                                        [m.enp_, m.trace_, m.one_delta_]])
    assert not same_doubles(outputs(default), outputs(changed))


def test_a_prediction_interval_with_the_c_library_s_doubles(model_host):
    x, y = data()
    job = model_host(x, y, POINTS, {"span": 0.5}, level=0.8, kind=1)
    lower, upper = quarvel.Loess(span=0.5).fit(x, y).predict(POINTS, se=True).interval(0.8, kind="prediction")
    assert same_doubles(lower, job.lower) and same_doubles(upper, job.upper)


@pytest.mark.parametrize("threads", [1, 3])
def test_threads_reach_the_library_and_leave_the_results_alone(threads, model_host):
    x, y = data()
    model = quarvel.Loess(threads=threads).fit(x, y)
    assert same_doubles(model.fitted_, quarvel.Loess().fit(x, y).fitted_)
    assert same_doubles(model.fitted_, model_host(x, y, POINTS, {"threads": threads}).fitted)
    with pytest.raises(ValueError, match="threads=-1"):
        quarvel.Loess(threads=-1).fit(x, y)


def test_the_signature_s_defaults_are_the_library_s():
    """Loess keeps its defaults as literals (scikit-learn reads them from the
    signature); they must be those quarvel_options_init writes."""
    import inspect
    from quarvel import _model_api as capi
    from quarvel._loess import TRACE_VALUES
    lib = capi.api()
    c = capi.Options()
    capi.call(lib, "quarvel_options_init", ctypes.byref(c), ctypes.sizeof(c))
    d = {name: p.default for name, p in inspect.signature(quarvel.Loess.__init__).parameters.items()}
    assert (d["span"], d["degree"], d["iterations"], d["cell"]) == (c.span, c.degree, c.iterations, c.cell)
    assert (d["family"], d["surface"], d["statistics"]) == tuple(
        v.decode() for v in (c.family, c.surface, c.statistics))
    assert TRACE_VALUES[d["trace"]] == c.trace
    assert (int(d["normalize"]), int(d["extrapolate"]), d["threads"]) == (c.normalize, c.extrapolate, c.threads)
    assert tuple(d["parametric"]) == () and not any(c.parametric)
    assert tuple(d["drop_square"]) == () and not any(c.drop_square)


def c_threads(model):
    """The thread setting the library's model has (not the Python attribute)."""
    from quarvel import _model_api as capi
    used = capi.Options()
    used.size = ctypes.sizeof(used)
    capi.call(model._handle.lib, "quarvel_model_options", model._handle.pointer, ctypes.byref(used))
    return used.threads


def test_threads_reach_loaded_and_unpickled_models_and_set_params_on_fitted_ones():
    x, y = data()
    model = quarvel.Loess(threads=3).fit(x, y)
    expected = model.predict(POINTS)
    assert c_threads(model) == 3
    # A loaded model starts with the library's 0; the saved parameter wins.
    for copy in (quarvel.Loess.from_bytes(model.to_bytes()), pickle.loads(pickle.dumps(model))):
        assert copy.threads == 3 and c_threads(copy) == 3
    loaded = quarvel.Loess.from_bytes(model.to_bytes()).set_params(threads=1)
    assert same_doubles(loaded.predict(POINTS), expected)
    assert c_threads(loaded) == 1
    assert same_doubles(loaded.set_params(threads=0).predict(POINTS, se=True).values, expected)
    assert c_threads(loaded) == 0
    # A bad setting is refused before the library's model changes.
    with pytest.raises(ValueError, match="threads=-1"):
        loaded.set_params(threads=-1).predict(POINTS)
    assert c_threads(loaded) == 0


def operator_row(x, x0, span, degree, prior=None):
    """The weights l of the responses in the local polynomial's value at x0
    (value = l . y), by NumPy least squares: the floor(n span) nearest
    observations, tricube weights of distance over the largest of their
    distances, times the prior weights."""
    prior = np.ones_like(x) if prior is None else prior
    q = int(np.floor(len(x) * span))
    distance = np.abs(x - x0)
    radius = np.sort(distance)[q - 1]
    near = distance < radius
    weights = prior[near] * (1.0 - (distance[near] / radius) ** 3) ** 3
    design = np.vander(x[near] - x0, degree + 1, increasing=True)
    root = np.sqrt(weights)
    row = np.zeros_like(x)
    # The intercept of the weighted fit as a linear function of y.
    row[near] = np.linalg.pinv(design * root[:, None])[0] * root
    return row


def tricube_fit(x, y, x0, span, degree):
    return operator_row(x, x0, span, degree) @ y


@pytest.mark.parametrize("degree, span", [(0, 0.3), (1, 0.3), (2, 0.5), (1, 0.9)])
def test_the_direct_surface_is_the_local_least_squares_fit(degree, span):
    rng = np.random.default_rng(11)
    x = np.sort(rng.uniform(0.0, 10.0, 90))
    y = np.cos(x) + 0.3 * rng.standard_normal(x.size)
    model = quarvel.Loess(span=span, degree=degree, surface="direct").fit(x, y)
    grid = np.linspace(0.5, 9.5, 13)
    expected = [tricube_fit(x, y, g, span, degree) for g in grid]
    np.testing.assert_allclose(model.predict(grid), expected, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(model.fitted_, [tricube_fit(x, y, v, span, degree) for v in x], rtol=1e-10,
                               atol=1e-12)


def test_statistics_and_standard_errors_are_those_of_the_operator():
    # Under the direct surface with exact statistics every number comes
    # from the n x n operator L, built here row by row with NumPy.
    rng = np.random.default_rng(12)
    x = np.sort(rng.uniform(0.0, 10.0, 70))
    y = np.sin(x) + 0.4 * rng.standard_normal(x.size)
    w = rng.uniform(0.5, 2.0, x.size)
    span, degree = 0.4, 2
    model = quarvel.Loess(span=span, degree=degree, surface="direct", statistics="exact").fit(x, y, weights=w)
    L = np.array([operator_row(x, v, span, degree, w) for v in x])
    residual_op = np.eye(x.size) - L
    delta = residual_op.T @ residual_op
    one_delta, two_delta = np.trace(delta), np.trace(delta @ delta)
    s = np.sqrt(np.sum(w * (y - L @ y) ** 2) / one_delta)
    np.testing.assert_allclose(model.fitted_, L @ y, rtol=1e-10)
    np.testing.assert_allclose([model.trace_, model.one_delta_, model.two_delta_, model.residual_sd_],
                               [np.trace(L), one_delta, two_delta, s], rtol=1e-9)
    np.testing.assert_allclose(model.enp_, 2 * np.trace(L) + one_delta - x.size, rtol=1e-9)
    grid = np.linspace(1.0, 9.0, 9)
    rows = np.array([operator_row(x, g, span, degree, w) for g in grid])
    pred = model.predict(grid, se=True)
    np.testing.assert_allclose(pred.se, s * np.sqrt(np.sum(rows ** 2 / w, axis=1)), rtol=1e-9)


@pytest.mark.parametrize("surface", ["interpolate", "direct"])
def test_local_lines_reproduce_a_plane(surface):
    rng = np.random.default_rng(5)
    x = rng.uniform(-2.0, 3.0, size=(150, 2))
    y = 1.5 - 2.0 * x[:, 0] + 0.25 * x[:, 1]
    model = quarvel.Loess(span=0.3, surface=surface).fit(x, y)
    np.testing.assert_allclose(model.fitted_, y, atol=1e-11)
    inside = rng.uniform(-1.5, 2.5, size=(20, 2))
    np.testing.assert_allclose(model.predict(inside), 1.5 - 2.0 * inside[:, 0] + 0.25 * inside[:, 1], atol=1e-11)
    assert np.max(np.abs(model.residuals_)) < 1e-11


def test_predicting_outside_the_box_needs_extrapolate():
    x, y = data(p=1)
    outside = np.array([-0.5, 0.5, 1.5])
    plain = quarvel.Loess().fit(x, y).predict(outside)
    assert np.isnan(plain[[0, 2]]).all() and np.isfinite(plain[1])
    assert np.isfinite(quarvel.Loess(extrapolate=True).fit(x, y).predict(outside)).all()


def test_one_predictor_takes_flat_arrays_and_a_single_point():
    x, y = data(p=1)
    flat = quarvel.Loess().fit(x[:, 0], y)
    column = quarvel.Loess().fit(x, y)
    assert same_doubles(flat.fitted_, column.fitted_)
    assert same_doubles(flat.predict([0.5]), column.predict([[0.5]]))
    assert same_doubles(flat.predict(x[:, 0]), flat.fitted_)


def test_the_library_reads_c_ordered_data_where_they_are_and_every_layout_fits_alike():
    x, y = data()
    model = quarvel.Loess().fit(x, y)
    # No copy of x: the library read the user's array, which the model's
    # pictures keep.
    assert np.shares_memory(model._training.x, x)
    points = x[::7] * 0.9 + 0.05
    for layout in (np.asfortranarray, lambda a: a[:, ::-1].copy()[:, ::-1], lambda a: a.tolist()):
        other = quarvel.Loess().fit(layout(x), y)
        assert same_doubles(other.fitted_, model.fitted_)
        assert same_doubles(other.residuals_, model.residuals_)
        assert same_doubles(model.predict(layout(points)), model.predict(points))
    prediction = model.predict(np.asfortranarray(points), se=True)
    same = model.predict(points, se=True)
    assert same_doubles(prediction.values, same.values) and same_doubles(prediction.se, same.se)


@pytest.mark.parametrize("p, n", [(1, 300), (1, 30000), (2, 6000), (4, 900)])
def test_the_entry_gives_the_model_library_s_doubles_with_its_options(p, n):
    rng = np.random.default_rng(p * 7 + n)
    x = rng.uniform(size=(n, p))
    y = np.sin(3.0 * x).sum(axis=1) + 0.2 * rng.standard_normal(n)
    points = rng.uniform(0.05, 0.95, size=(50, p))
    fitted, predicted = quarvel.smooth(x, y, points)
    for threads in (1, 0):
        model = quarvel.Loess(threads=threads).fit(x, y)
        assert same_doubles(fitted, model.fitted_) and same_doubles(predicted, model.predict(points))


def test_sample_weight_is_the_weights_argument():
    x, y = data()
    w = weights_for("weights", len(y))
    a = quarvel.Loess().fit(x, y, weights=w)
    b = quarvel.Loess().fit(x, y, sample_weight=w)
    assert same_doubles(a.fitted_, b.fitted_)
    assert not same_doubles(a.fitted_, quarvel.Loess().fit(x, y).fitted_)


def test_anova_is_the_library_s_f_test():
    x, y = data()
    small, big = quarvel.Loess(span=0.8).fit(x, y), quarvel.Loess(span=0.3, degree=2).fit(x, y)
    result = quarvel.anova(small, big)
    swapped = quarvel.anova(big, small)
    # The fit with more parameters is the denominator whichever comes first.
    assert (result.F, result.df1, result.df2, result.p_value) == (swapped.F, swapped.df1, swapped.df2,
                                                                  swapped.p_value)
    assert result.df2 == big.lookup_df_ and 0.0 <= result.p_value <= 1.0 and result.F > 0.0
    table = str(result)
    assert "model 1" in table and "model 2" in table and f"{result.F:.4g}" in table


def test_anova_of_a_least_squares_and_a_robust_fit_at_one_span_says_why_it_cannot_test():
    x, y = data()
    with pytest.raises(quarvel.ModelError, match="a robust fit's statistics are those of its least-squares "
                       "operator.*no degrees of freedom to test") as refused:
        quarvel.anova(quarvel.Loess().fit(x, y), quarvel.Loess(family="symmetric").fit(x, y))
    assert refused.value.status == 18


def test_anova_refuses_fits_of_different_data():
    x, y = data()
    a = quarvel.Loess().fit(x, y)
    b = quarvel.Loess(span=0.4).fit(x, y + 1.0)
    with pytest.raises(quarvel.ModelError) as caught:
        quarvel.anova(a, b)
    assert caught.value.status == 18


def test_summary_names_size_fit_statistics_and_options():
    x, y = data()
    y[4] = np.nan
    model = quarvel.Loess(span=0.5, family="symmetric", missing="drop").fit(x, y)
    text = model.summary()
    for fragment in ("Number of observations: 119 (1 row with missing values left out)",
                     f"Equivalent number of parameters: {model.enp_:.2f}",
                     f"Residual standard error: {model.residual_sd_:.4g}", "span: 0.5",
                     "family: symmetric (4 robustness iterations)", "(exact)"):
        assert fragment in text, (fragment, text)


def test_the_version_check(monkeypatch):
    from quarvel import _model_api
    with pytest.raises(quarvel.LibraryError, match="major version 1"):
        _model_api.check_version("2.0.0", "libquarvel_model.so.2")
    with pytest.warns(quarvel.VersionWarning, match="1.7.0"):
        _model_api.check_version("1.7.0", "libquarvel_model.so.1")
    assert _model_api.api().quarvel_version().decode() == _model_api.HEADER_VERSION


class RecordingBar:
    """Stands in for tqdm's bar: records what a call showed."""
    made = []

    def __init__(self, total, initial, desc, unit, leave, bar_format):
        self.total, self.desc, self.unit, self.format = total, desc, unit, bar_format
        self.n, self.shown, self.closed = initial, [initial], False
        RecordingBar.made.append(self)

    def update(self, step):
        self.n += step
        self.shown.append(self.n)

    def close(self):
        self.closed = True


@pytest.mark.parametrize("progress, seconds_per_look, bars", [
    (None, 0.0, 0),     # a quick call stays silent
    (None, 2.0, 1),     # a call past the delay gets a bar
    (True, 0.0, 1),     # asked for: shown from the first report
    (False, 2.0, 0),    # never
])
def test_progress_bar_of_a_span_selection(progress, seconds_per_look, bars, monkeypatch):
    x, y = data()
    ticks = iter(range(1000))
    monkeypatch.setattr(quarvel._loess, "_clock", lambda: seconds_per_look * next(ticks))
    monkeypatch.setattr(quarvel._loess, "_tqdm", lambda: RecordingBar)
    RecordingBar.made = []
    spans = [0.4, 0.6, 0.8]
    chosen = quarvel.select_span(x, y, spans=spans, progress=progress)
    # select_span's own bar (its closing fit at the chosen span may show one of its own).
    selection = [bar for bar in RecordingBar.made if bar.desc == "select_span"]
    assert len(selection) == bars and all(bar.closed for bar in RecordingBar.made)
    for bar in selection:
        assert bar.total == len(spans) and bar.unit == "spans" and bar.shown == sorted(bar.shown)
        assert bar.shown[-1] == len(spans) and all(type(n) is int for n in bar.shown)
    assert same_doubles(chosen.model.fitted_, quarvel.select_span(x, y, spans=spans, progress=False).model.fitted_)


# What the library reports while a fit runs: (done, total) pairs.
FIXED_TOTAL = [(0, 1)] + [(done, 2555) for done in range(0, 2555, 97)] + [(2555, 2555)]
GROWING_TOTAL = [(0, 1), (3, 527), (512, 527), (527, 2555), (2538, 2555), (2555, 2555)]


@pytest.mark.parametrize("reports", [FIXED_TOTAL, GROWING_TOTAL, [(0, 1), (float("nan"), 10), (10, 10)]],
                         ids=["fixed total", "growing total", "a NaN"])
def test_the_bar_of_a_fit_shows_whole_percents_that_never_go_back(reports, monkeypatch):
    monkeypatch.setattr(quarvel._loess, "_tqdm", lambda: RecordingBar)
    RecordingBar.made = []
    call = quarvel._loess._Interruptible(quarvel._model_api.Options(), progress=True)
    assert [call._report(done, total, None) for done, total in reports] == [0] * len(reports)
    (bar,) = RecordingBar.made
    assert bar.total == 100 and bar.unit == "%" and "rate" not in bar.format
    assert all(type(n) is int for n in bar.shown) and bar.shown == sorted(bar.shown) and bar.shown[-1] == 100
    if reports is FIXED_TOTAL:
        assert bar.shown == sorted({int(100 * done / 2555) for done, _ in reports[1:]})


def test_progress_without_tqdm_and_with_the_real_one(monkeypatch, capsys):
    x, y = data()
    expected = quarvel.Loess(progress=False).fit(x, y).fitted_
    # The real bar writes to stderr and leaves the results alone: percents,
    # no rate of the library's pieces.
    assert same_doubles(quarvel.Loess(progress=True).fit(x, y).fitted_, expected)
    shown = capsys.readouterr().err
    assert re.search(r"fit: +\d+%\|", shown) and "it/s" not in shown and ".0/" not in shown, shown
    monkeypatch.setattr(quarvel._loess, "_tqdm", lambda: None)
    assert same_doubles(quarvel.Loess().fit(x, y).fitted_, expected)
    with pytest.raises(ImportError, match="python3-tqdm"):
        quarvel.Loess(progress=True).fit(x, y)
    with pytest.raises(TypeError, match="progress='yes'"):
        quarvel.Loess(progress="yes").fit(x, y)


def test_threads_predicting_from_one_model_get_the_serial_doubles():
    from concurrent.futures import ThreadPoolExecutor

    x, y = data(n=400)
    model = quarvel.Loess(span=0.3).fit(x, y)
    points = np.random.default_rng(2).uniform(0.0, 1.0, size=(8, 300, 2))
    serial = [model.predict(p, se=True) for p in points]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(lambda p: model.predict(p, se=True), points))
    for a, b in zip(serial, parallel):
        assert same_doubles(a.values, b.values) and same_doubles(a.se, b.se)


def test_the_package_shows_its_own_names_only():
    import subprocess
    import sys
    code = ("import json, quarvel; print(json.dumps([sorted(quarvel.__all__), "
            "sorted(n for n in dir(quarvel) if not n.startswith('_'))]))")
    public, shown = json.loads(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                              text=True).stdout)
    assert shown == public and all(hasattr(quarvel, name) for name in public)
