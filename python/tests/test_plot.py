"""The pictures of models and span selections, drawn with matplotlib's Agg
backend: what each draws is the library's numbers (the surface at the grid,
the band of Prediction.interval, the data, the residuals and their smooth)."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import quarvel

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.dates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

pd = pytest.importorskip("pandas")

TOLERANCE = 1e-12


@pytest.fixture
def ax():
    figure, axes = plt.subplots()
    yield axes
    plt.close(figure)


def curve_data(n=120, seed=3):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 10.0, n))
    return x, np.sin(x) + rng.normal(0.0, 0.3, n)


def surface_data(n=300, p=2, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, p))
    return x, np.cos(3.0 * x[:, 0]) + x[:, 1:].sum(axis=1) ** 2 + rng.normal(0.0, 0.1, n)


def band_limits(band, along):
    """The lower and upper edge of a filled band at each x of `along`."""
    vertices = band.get_paths()[0].vertices
    lower, upper = np.empty(along.size), np.empty(along.size)
    for k, x in enumerate(along):
        ys = vertices[vertices[:, 0] == x, 1]
        lower[k], upper[k] = ys.min(), ys.max()
    return lower, upper


def assert_close(actual, expected):
    np.testing.assert_allclose(np.asarray(actual, dtype=float), np.asarray(expected, dtype=float), rtol=0,
                               atol=TOLERANCE)


@pytest.mark.parametrize("bands", ["confidence", "prediction", None])
def test_one_predictor_draws_the_data_the_curve_at_the_grid_and_the_band(bands, ax):
    x, y = curve_data()
    frame = pd.DataFrame({"speed": x})
    model = quarvel.Loess(span=0.4, degree=2).fit(frame, pd.Series(y, name="distance"))
    assert model.plot(ax, bands=bands, level=0.9, grid=57) is ax

    assert len(ax.lines) == 1 and len(ax.collections) == (2 if bands else 1)
    points = ax.collections[0]
    assert_close(points.get_offsets(), np.column_stack([x, y]))
    along = np.linspace(x.min(), x.max(), 57)
    (curve,) = ax.lines
    assert_close(curve.get_xdata(), along)
    assert_close(curve.get_ydata(), model.predict(along))
    if bands:
        lower, upper = model.predict(along, se=True).interval(0.9, kind=bands)
        assert_close(band_limits(ax.collections[1], along), (lower, upper))
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("speed", "distance")


def test_a_robust_fit_colours_the_data_by_their_robustness_weights(ax):
    x, y = curve_data()
    y[[10, 70]] += 6.0
    x[40] = np.nan  # dropped: neither drawn nor given a weight
    model = quarvel.Loess(family="symmetric", missing="drop").fit(x, y)
    model.plot(ax, bands=None)
    kept = ~np.isnan(x)
    (points,) = ax.collections
    assert_close(points.get_offsets(), np.column_stack([x[kept], y[kept]]))
    weights = np.asarray(model.robust_weights_)[kept]
    assert_close(points.get_array(), weights)
    assert weights[[10, 69]].max() < 0.1  # the outliers (row 70 is 69th kept)
    assert len(ax.figure.axes) == 2 and ax.figure.axes[1].get_ylabel() == "robustness weight"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("x", "y")


def test_without_data_only_the_curve_and_band(ax):
    x, y = curve_data()
    quarvel.Loess().fit(x, y).plot(ax, data=False)
    assert len(ax.lines) == 1 and len(ax.collections) == 1


@pytest.fixture
def drawn_contour(ax, monkeypatch):
    """What the next contourf on an Axes is given, in "args"."""
    drawn = {}
    contourf = type(ax).contourf

    def spy(self, *args, **kwargs):
        drawn["args"] = args
        return contourf(self, *args, **kwargs)

    monkeypatch.setattr(type(ax), "contourf", spy)
    return drawn


def test_two_predictors_draw_a_filled_contour_of_the_surface_at_the_grid(ax, drawn_contour):
    x, y = surface_data()
    model = quarvel.Loess(span=0.5).fit(pd.DataFrame(x, columns=["east", "north"]), pd.Series(y, name="depth"))
    model.plot(ax, grid=31)
    first, second, surface = drawn_contour["args"]
    along_first, along_second = np.linspace(x[:, 0].min(), x[:, 0].max(), 31), np.linspace(x[:, 1].min(),
                                                                                             x[:, 1].max(), 31)
    assert_close(first[0], along_first) and assert_close(second[:, 0], along_second)
    points = np.column_stack([first.ravel(), second.ravel()])
    assert_close(surface.ravel(), model.predict(points))
    data = [c for c in ax.collections if c.get_offsets().shape == (x.shape[0], 2)]
    assert len(data) == 1 and len(ax.lines) == 0
    assert_close(data[0].get_offsets(), x)
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("east", "north")
    assert ax.figure.axes[1].get_ylabel() == "depth"


def test_three_predictors_name_plot_partial(ax):
    x, y = surface_data(p=3)
    with pytest.raises(ValueError, match=r"plot_partial\(j\)"):
        quarvel.Loess().fit(x, y).plot(ax)


@pytest.mark.parametrize("j", [1, "b"])
def test_plot_partial_draws_the_surface_along_j_with_the_others_at_their_medians(j, ax):
    x, y = surface_data(p=3)
    model = quarvel.Loess(span=0.6).fit(pd.DataFrame(x, columns=["a", "b", "c"]), y)
    model.plot_partial(j, ax, grid=40)
    along = np.linspace(x[:, 1].min(), x[:, 1].max(), 40)
    points = np.tile(np.median(x, axis=0), (40, 1))
    points[:, 1] = along
    (curve,) = ax.lines
    assert_close(curve.get_xdata(), along)
    assert_close(curve.get_ydata(), model.predict(points))
    (band,) = ax.collections
    assert_close(band_limits(band, along), model.predict(points, se=True).interval(0.95))
    assert ax.get_xlabel() == "b"
    assert f"a = {np.median(x[:, 0]):.4g}" in ax.get_title() and "c = " in ax.get_title()


def test_plot_residuals_draws_them_against_the_fitted_values_with_a_robust_smooth(ax):
    x, y = curve_data(200)
    model = quarvel.Loess(span=0.9, degree=1).fit(x, y)
    model.plot_residuals(ax)
    fitted, residuals = np.asarray(model.fitted_), np.asarray(model.residuals_)
    (points,) = ax.collections
    assert_close(points.get_offsets(), np.column_stack([fitted, residuals]))
    zero, smooth = ax.lines
    assert list(zero.get_ydata()) == [0.0, 0.0]
    along = np.linspace(fitted.min(), fitted.max(), 200)
    robust = quarvel.Loess(span=0.75, degree=1, family="symmetric", statistics="none").fit(fitted, residuals)
    assert_close(smooth.get_xdata(), along)
    assert_close(smooth.get_ydata(), robust.predict(along))


def test_span_selection_draws_the_criterion_and_enp_with_the_chosen_span(ax):
    x, y = curve_data(150)
    selection = quarvel.select_span(x, y, criterion="gcv", degree=2)
    assert selection.plot(ax) is ax
    criterion, mark, chosen = ax.lines
    assert list(mark.get_xdata()) == [selection.span] * 2
    assert_close(criterion.get_xdata(), selection.table["span"])
    assert_close(criterion.get_ydata(), selection.table["gcv"])
    best = int(np.argmin(selection.table["gcv"]))
    assert_close(chosen.get_xdata(), [selection.span]) and assert_close(chosen.get_ydata(),
                                                                        [selection.table["gcv"][best]])
    (enp_axes,) = [a for a in ax.figure.axes if a is not ax]
    (enp,) = enp_axes.lines
    assert_close(enp.get_ydata(), selection.table["enp"])
    assert (ax.get_xlabel(), ax.get_ylabel(), enp_axes.get_ylabel()) == ("span", "GCV",
                                                                         "equivalent number of parameters")


def test_without_an_axes_the_current_one_is_used():
    x, y = curve_data()
    figure = plt.figure()
    try:
        assert quarvel.Loess().fit(x, y).plot() is plt.gca()
    finally:
        plt.close(figure)


BAD_CALLS = {
    "bands without standard errors": (dict(statistics="none"), dict(), "statistics='none'"),
    "unknown bands": (dict(), dict(bands="wide"), "bands must be"),
    "level": (dict(), dict(level=95), "level must be"),
    "grid": (dict(), dict(grid=1), "grid must be"),
}


@pytest.mark.parametrize("params, call, message", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_arguments_are_named(params, call, message, ax):
    x, y = curve_data()
    with pytest.raises(ValueError, match=message):
        quarvel.Loess(**params).fit(x, y).plot(ax, **call)
    assert not ax.lines and not ax.collections


def test_a_restored_model_says_it_has_no_data_to_draw(ax):
    x, y = curve_data()
    model = quarvel.Loess.from_bytes(quarvel.Loess().fit(x, y).to_bytes())
    with pytest.raises(ValueError, match="fit it again"):
        model.plot(ax)
    model.plot_residuals(ax)  # drawn from the model's own fitted values and residuals
    with pytest.raises(quarvel.NotFittedError):
        quarvel.Loess().plot(ax)


def test_matplotlib_is_imported_only_to_draw_and_its_absence_says_what_to_install(monkeypatch):
    script = ("import sys, numpy as np, quarvel\n"
              "x = np.linspace(0, 1, 50); m = quarvel.Loess().fit(x, x * x)\n"
              "m.summary(); m._repr_html_(); quarvel.select_span(x, x * x)._repr_html_()\n"
              "assert 'matplotlib' not in sys.modules, 'imported'\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    x, y = curve_data()
    model = quarvel.Loess().fit(x, y)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match="pip install matplotlib"):
        model.plot()


def test_the_readme_s_picture_example_draws_what_it_says(monkeypatch):
    root = pathlib.Path(__file__).resolve().parents[2]
    section = (root / "python" / "README.md").read_text().split("## Pictures in one call\n", 1)[1]
    block = re.search(r"\n\n((?:    [^\n]*\n|\n)+)", section).group(1)
    code = "\n".join(line[4:] for line in block.splitlines())
    assert "model.plot()" in code
    monkeypatch.chdir(root)
    monkeypatch.setattr(plt, "show", lambda: None)
    namespace = {}
    try:
        exec(compile(code, "python/README.md", "exec"), namespace)
        ax = plt.gca()
        points, band = ax.collections
        assert len(points.get_offsets()) == len(namespace["crime"]) and len(ax.lines) == 1
        assert (ax.get_xlabel(), ax.get_ylabel()) == ("poverty", "violent")
    finally:
        plt.close("all")


def _dates_supported():
    try:
        quarvel.Loess().fit(np.arange(10).astype("datetime64[D]"), np.arange(10.0))
    except TypeError:
        return False
    return True


needs_dates = pytest.mark.skipif(not _dates_supported(), reason="this package fits no date predictors")


@needs_dates
def test_dates_are_drawn_on_a_date_axis_and_predicted_as_dates(ax):
    rng = np.random.default_rng(8)
    offsets = np.sort(rng.integers(0, 4000, 300)).astype("timedelta64[D]")
    when = pd.DatetimeIndex(np.datetime64("2001-03-04") + offsets, name="day")
    y = np.sin(np.arange(300) / 30.0) + rng.normal(0.0, 0.2, 300)
    model = quarvel.Loess(span=0.3).fit(when, pd.Series(y, name="level"))
    model.plot(ax, grid=41)
    days = (when - when.min()) / np.timedelta64(1, "D")
    along = when.min().to_datetime64() + np.round(np.linspace(0, days.max(), 41) * 86400e9).astype("timedelta64[ns]")
    (curve,) = ax.lines
    assert np.array_equal(np.asarray(curve.get_xdata(), dtype="datetime64[ns]"), along)
    assert_close(curve.get_ydata(), model.predict(along))
    lower, upper = model.predict(along, se=True).interval(0.95)
    assert_close(band_limits(ax.collections[1], matplotlib.dates.date2num(along)), (lower, upper))
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("day", "level")


@needs_dates
def test_a_surface_over_dates_and_numbers_and_durations_in_days(ax, drawn_contour):
    rng = np.random.default_rng(9)
    frame = pd.DataFrame({"when": pd.date_range("2020-01-01", periods=300, freq="D"),
                          "temp": rng.uniform(0.0, 30.0, 300)})
    y = np.sin(np.arange(300) / 40.0) + frame["temp"].to_numpy() / 10.0 + rng.normal(0.0, 0.1, 300)
    model = quarvel.Loess(span=0.4).fit(frame, y)
    model.plot(ax, grid=21)
    first, second, surface = drawn_contour["args"]
    dates = matplotlib.dates.num2date(first.ravel())
    points = pd.DataFrame({"when": pd.DatetimeIndex(dates).tz_localize(None).round("us"), "temp": second.ravel()})
    np.testing.assert_allclose(surface.ravel(), model.predict(points), rtol=0, atol=1e-9)
    duration = quarvel.Loess().fit(pd.Series(pd.to_timedelta(np.arange(60), unit="h"), name="elapsed"),
                                   np.sin(np.arange(60) / 9.0))
    assert duration.plot(plt.figure().gca()).get_xlabel() == "elapsed (days)"
    plt.close("all")
