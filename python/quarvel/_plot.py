"""Pictures of fitted models with matplotlib: the curve or surface with its
data and bands, the surface along one predictor, the residuals, and the
scores of a span selection.

matplotlib is optional: it is imported when a picture is asked for, and its
absence is an ImportError that says what to install.  Every function draws
on the Axes it is given (else on the current Axes of pyplot) and returns it.
"""

import numpy as np

from ._model_api import ModelError

INSTALL_MATPLOTLIB = ("drawing needs matplotlib, which is not installed: pip install matplotlib "
                      "(Debian: apt-get install python3-matplotlib)")
BAND_KINDS = ("confidence", "prediction")


class Training:
    """The data a model was fitted on, as the library read them: `x` of
    shape (p, n) (the rows kept), `y` (n), and the response's name when y
    was a named pandas Series (or a one-column DataFrame)."""

    def __init__(self, x, p, y, y_name):
        self.x, self.y, self.y_name = np.asarray(x).reshape(p, -1), np.asarray(y), y_name


def response_name(y):
    """The name of a pandas response, else None."""
    name = getattr(y, "name", None)
    columns = getattr(y, "columns", None)
    if columns is not None and len(columns) == 1:
        name = columns[0]
    return None if name is None else str(name)


def _matplotlib():
    try:
        import matplotlib
    except ImportError:
        raise ImportError(INSTALL_MATPLOTLIB) from None
    return matplotlib


def _axes(ax):
    """`ax`, or pyplot's current Axes."""
    _matplotlib()
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.gca()


def _training(model, what):
    model._fitted_handle(what)
    training = getattr(model, "_training", None)
    if training is None:
        raise ValueError(f"{what} draws the data the model was fitted on, which a model restored from saved "
                         f"bytes or a pickle does not hold: fit it again to draw it")
    return training


# Dates and durations.  A model fitted on dates or durations records, per
# predictor, how they became the library's numbers (days; see _data): None
# for a numeric predictor, {"kind": "datetime", "origin": ..., "utc": ...}
# or {"kind": "timedelta"}.  The pictures work in the library's numbers,
# draw dates on date axes and durations in days, and hand predict dates and
# durations, as it requires for such predictors.

NANOSECONDS_PER_DAY = 86400e9


def _conversions(model):
    time = getattr(model, "_time", None)
    return list(time) if time is not None else [None] * model.n_features_in_


def _is_dates(conversion):
    return conversion is not None and conversion.get("kind") == "datetime"


def _as_time(days, conversion):
    """Days (the library's numbers) as the dates or durations they stand for."""
    span = np.round(np.asarray(days, dtype=np.float64) * NANOSECONDS_PER_DAY).astype("timedelta64[ns]")
    return np.datetime64(conversion["origin"], "ns") + span if _is_dates(conversion) else span


def drawn(days, conversion):
    """A predictor's values as drawn: dates as datetime64 (a date axis),
    durations and numbers as numbers."""
    return _as_time(days, conversion) if _is_dates(conversion) else np.asarray(days)


def predict_input(model, points):
    """Points (m, p) in the library's numbers as predict takes them: as they
    are for numeric predictors, with dates and durations as such."""
    conversions = _conversions(model)
    if all(conversion is None for conversion in conversions):
        return points
    columns = [points[:, j] if conversion is None else _as_time(points[:, j], conversion) for j, conversion in enumerate(conversions)]
    if len(columns) == 1 and not (_is_dates(conversions[0]) and conversions[0]["utc"]):
        return columns[0]
    import pandas as pd  # a model of dates with a time zone or of mixed columns was fitted on pandas data

    names = getattr(model, "feature_names_in_", None)
    names = [str(n) for n in names] if names is not None else [str(j) for j in range(len(columns))]
    frame = {}
    for name, column, conversion in zip(names, columns, conversions):
        frame[name] = pd.Series(column).dt.tz_localize("UTC") if _is_dates(conversion) and conversion["utc"] else column
    return pd.DataFrame(frame)


def _predict(model, points, se=False):
    return model.predict(predict_input(model, points), se=se)


def predictor_label(model, j):
    """The name of predictor j (its column name, else x or x0, x1, ...), with
    the unit of a duration predictor (a date predictor has a date axis)."""
    names = getattr(model, "feature_names_in_", None)
    if names is not None:
        label = str(names[j])
    else:
        label = "x" if model.n_features_in_ == 1 else f"x{j}"
    conversion = _conversions(model)[j]
    if conversion is not None and not _is_dates(conversion):
        return f"{label} (days)"
    if _is_dates(conversion) and conversion["utc"]:
        return f"{label} (UTC)"
    return label


def _response_label(training):
    return training.y_name if training.y_name is not None else "y"


def _check_bands(model, bands, level):
    if bands is None:
        return
    if not isinstance(bands, str) or bands not in BAND_KINDS:
        raise ValueError(f"bands={bands!r} is not allowed: bands must be 'confidence', 'prediction' or None")
    if model.options_["statistics"] == "none":
        raise ValueError("bands need standard errors, which a model fitted with statistics='none' has not: "
                         "pass bands=None, or fit with statistics='approximate'")
    if isinstance(level, bool) or not isinstance(level, (int, float, np.floating)) or not 0 < float(level) < 1:
        raise ValueError(f"level={level!r} is not allowed: level must be a number in (0, 1), e.g. 0.95")


def _grid_size(grid):
    if isinstance(grid, bool) or not isinstance(grid, (int, np.integer)) or grid < 2:
        raise ValueError(f"grid={grid!r} is not allowed: grid must be an integer >= 2 (points along each axis)")
    return int(grid)


def _line(ax, model, points, along, bands, level, label):
    """The surface at `points` (in the library's numbers) drawn against
    `along`, with its band; returns the values."""
    if bands is None:
        values = np.asarray(_predict(model, points), dtype=np.float64)
    else:
        prediction = _predict(model, points, se=True)
        values = np.asarray(prediction.values, dtype=np.float64)
        lower, upper = prediction.interval(level, kind=bands)
        ax.fill_between(along, np.asarray(lower), np.asarray(upper), color="C0", alpha=0.25, linewidth=0,
                        label=f"{level:.0%} {bands} band")
    ax.plot(along, values, color="C0", linewidth=2, label=label)
    return values


def _fit_label(model):
    o = model.options_
    robust = ", robust" if o["family"] == "symmetric" else ""
    return f"loess fit (span {o['span']:g}, degree {o['degree']}{robust})"


def _marker_size(n):
    return float(np.clip(3000.0 / max(n, 1), 2.0, 24.0))


def plot(model, ax=None, *, data=True, bands="confidence", level=0.95, grid=200):
    """See Loess.plot."""
    training = _training(model, "plot")
    p = model.n_features_in_
    if p >= 3:
        raise ValueError(f"plot draws a surface over one or two predictors; this model has {p}: use "
                         f"model.plot_partial(j) for the surface along predictor j with the others at their medians")
    if p == 1:
        _check_bands(model, bands, level)
    grid = _grid_size(grid)
    ax = _axes(ax)
    x, conversions = training.x, _conversions(model)
    if p == 1:
        n = x.shape[1]
        if data:
            if model.options_["family"] == "symmetric":
                weights = np.asarray(model.robust_weights_, dtype=np.float64)[model._keep]
                points = ax.scatter(drawn(x[0], conversions[0]), training.y, c=weights, cmap="viridis", vmin=0.0,
                                    vmax=1.0, s=_marker_size(n), edgecolors="0.25", linewidths=0.3, label="data",
                                    zorder=1)
                ax.figure.colorbar(points, ax=ax, label="robustness weight")
            else:
                ax.scatter(drawn(x[0], conversions[0]), training.y, s=_marker_size(n), color="0.45", alpha=0.6,
                           linewidths=0, label="data", zorder=1)
        along = np.linspace(x[0].min(), x[0].max(), grid)
        _line(ax, model, along.reshape(-1, 1), drawn(along, conversions[0]), bands, level, _fit_label(model))
        if _is_dates(conversions[0]):
            _date_axis(ax, "x")
        ax.set_xlabel(predictor_label(model, 0))
        ax.set_ylabel(_response_label(training))
        ax.legend(loc="best", fontsize="small")
        return ax
    first = np.linspace(x[0].min(), x[0].max(), grid)
    second = np.linspace(x[1].min(), x[1].max(), grid)
    mesh_first, mesh_second = np.meshgrid(first, second)
    surface = np.asarray(_predict(model, np.column_stack([mesh_first.ravel(), mesh_second.ravel()])),
                         dtype=np.float64).reshape(mesh_first.shape)
    # A contour takes numbers: dates as matplotlib's day numbers on a date axis.
    coordinates = [_contour_numbers(mesh, conversion) for mesh, conversion in ((mesh_first, conversions[0]), (mesh_second, conversions[1]))]
    filled = ax.contourf(*coordinates, surface, levels=14, cmap="viridis")
    for axis, conversion in (("x", conversions[0]), ("y", conversions[1])):
        if _is_dates(conversion):
            _date_axis(ax, axis)
    ax.figure.colorbar(filled, ax=ax, label=_response_label(training))
    if data:
        ax.scatter(drawn(x[0], conversions[0]), drawn(x[1], conversions[1]), s=_marker_size(x.shape[1]) / 2, color="k",
                   alpha=0.5, linewidths=0, label="data")
    ax.set_xlabel(predictor_label(model, 0))
    ax.set_ylabel(predictor_label(model, 1))
    ax.set_title(_fit_label(model), fontsize="medium")
    return ax


def _date_axis(ax, axis):
    """Axis "x" or "y" of `ax` as a date axis with short labels."""
    import matplotlib.dates

    getattr(ax, f"{axis}axis_date")()
    locator = matplotlib.dates.AutoDateLocator()
    which = getattr(ax, f"{axis}axis")
    which.set_major_locator(locator)
    which.set_major_formatter(matplotlib.dates.ConciseDateFormatter(locator))


def _contour_numbers(mesh, conversion):
    if not _is_dates(conversion):
        return mesh
    import matplotlib.dates

    return matplotlib.dates.date2num(_as_time(mesh.ravel(), conversion)).reshape(mesh.shape)


def _predictor_position(model, j):
    p = model.n_features_in_
    names = getattr(model, "feature_names_in_", None)
    if isinstance(j, str):
        if names is None or j not in list(names):
            known = f"one of {list(names)}" if names is not None else "a position (the model has no column names)"
            raise ValueError(f"j={j!r} is not a predictor of the model; use {known}")
        return list(names).index(j)
    if isinstance(j, bool) or not isinstance(j, (int, np.integer)) or not 0 <= j < p:
        raise ValueError(f"j={j!r} is not allowed: j must be a predictor position from 0 to {p - 1} or a column "
                         f"name")
    return int(j)


def plot_partial(model, j, ax=None, *, bands="confidence", level=0.95, grid=200):
    """See Loess.plot_partial."""
    training = _training(model, "plot_partial")
    j = _predictor_position(model, j)
    _check_bands(model, bands, level)
    grid = _grid_size(grid)
    ax = _axes(ax)
    x, conversions = training.x, _conversions(model)
    medians = np.median(x, axis=1)
    along = np.linspace(x[j].min(), x[j].max(), grid)
    points = np.tile(medians, (grid, 1))
    points[:, j] = along
    _line(ax, model, points, drawn(along, conversions[j]), bands, level, _fit_label(model))
    if _is_dates(conversions[j]):
        _date_axis(ax, "x")

    def value(k):
        if _is_dates(conversions[k]):
            return np.datetime_as_string(_as_time(medians[k], conversions[k]), unit="D")
        return f"{medians[k]:.4g}"

    others = [f"{predictor_label(model, k)} = {value(k)}" for k in range(x.shape[0]) if k != j]
    if others:
        ax.set_title("others at their medians: " + ", ".join(others), fontsize="medium")
    ax.set_xlabel(predictor_label(model, j))
    ax.set_ylabel(_response_label(training))
    ax.legend(loc="best", fontsize="small")
    return ax


def residual_smooth(fitted, residuals):
    """The robust smooth drawn through the residuals: local lines, span
    0.75, bisquare reweighting."""
    from ._loess import Loess

    return Loess(span=0.75, degree=1, family="symmetric", statistics="none").fit(fitted, residuals)


def plot_residuals(model, ax=None, *, grid=200):
    """See Loess.plot_residuals."""
    model._fitted_handle("plot_residuals")
    grid = _grid_size(grid)
    ax = _axes(ax)
    fitted = np.asarray(model.fitted_, dtype=np.float64)[model._keep]
    residuals = np.asarray(model.residuals_, dtype=np.float64)[model._keep]
    ax.scatter(fitted, residuals, s=_marker_size(fitted.size), color="0.45", alpha=0.6, linewidths=0,
               label="residuals")
    ax.axhline(0.0, color="0.2", linewidth=0.8)
    if np.ptp(fitted) > 0:
        try:
            smooth = residual_smooth(fitted, residuals)
        except ModelError:
            smooth = None  # too few distinct fitted values for a smooth
        if smooth is not None:
            along = np.linspace(fitted.min(), fitted.max(), grid)
            ax.plot(along, np.asarray(smooth.predict(along)), color="C3", linewidth=2,
                    label="robust loess smooth of the residuals")
    ax.set_xlabel("fitted values")
    ax.set_ylabel("residuals")
    ax.legend(loc="best", fontsize="small")
    return ax


CRITERION_LABELS = {"aicc": "AICc", "gcv": "GCV"}


def plot_spans(selection, ax=None):
    """See SpanSelection.plot."""
    ax = _axes(ax)
    table = selection.table
    spans = np.asarray(table["span"], dtype=np.float64)
    scores = np.asarray(table[selection.criterion], dtype=np.float64)
    enp = np.asarray(table["enp"], dtype=np.float64)
    label = CRITERION_LABELS.get(selection.criterion, selection.criterion)
    ax.plot(spans, scores, color="C0", marker="o", markersize=4, label=label)
    chosen = int(np.argmin(np.abs(spans - selection.span)))
    ax.axvline(selection.span, color="C3", linestyle=":", linewidth=1)
    ax.plot([spans[chosen]], [scores[chosen]], color="C3", marker="*", markersize=14, linestyle="none",
            label=f"chosen span {selection.span:g}")
    ax.set_xlabel("span")
    ax.set_ylabel(label)
    second = ax.twinx()
    second.plot(spans, enp, color="C1", marker="s", markersize=3, linestyle="--",
                label="equivalent number of parameters")
    second.set_ylabel("equivalent number of parameters")
    handles, labels = ax.get_legend_handles_labels()
    more_handles, more_labels = second.get_legend_handles_labels()
    ax.legend(handles + more_handles, labels + more_labels, loc="upper center", fontsize="small")
    return ax
