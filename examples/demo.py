#!/usr/bin/env python3
"""Smooths three real data sets with quarvel's Loess class and draws them.

  demo.py [--output DIR] [--library PATH]

  * co2.png: the weekly Mauna Loa CO2 record, smoothed at the span that
    select_span chooses by AICc and at 0.75 for contrast, each with its 95 %
    confidence band, and the residuals of both with a smooth of their own;
  * elnino.png: El Nino region sea-surface temperatures as a surface over
    year and month, the month entering as the cyclic variable it is (the
    cosine and sine of its angle), with a map of the residuals and the
    fitted monthly means against the observed ones;
  * robustness.png: violent crime against poverty in the US states (2009),
    where the District of Columbia lies far above every state, fitted by
    least squares and by the robust symmetric family, with the robustness
    weights of the latter;
  * one picture for each of the package's one-call plots, drawn from pandas
    data (so that the column names label the axes): plot_curve.png
    (Loess.plot, one predictor: the robust crime fit), plot_surface.png
    (Loess.plot, two predictors: El Nino temperatures over year and month),
    plot_partial.png (Loess.plot_partial: crime on three predictors, along
    one of them), plot_residuals.png (Loess.plot_residuals: the CO2 record
    at span 0.75) and plot_spans.png (SpanSelection.plot: the CO2 record's
    AICc).  python/README.md shows copies of these in python/doc/.

The libraries are found as the package finds them (--library names a file
or the folder holding libquarvel.so and libquarvel_model.so; else
QUARVEL_LIBRARY, the package's folder, the system's search path).
"""

import argparse
import datetime
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import quarvel  # noqa: E402

DATA = ROOT / "examples" / "data"
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def decimal_year(yyyymmdd):
    """20011229 -> 2001.99: the year plus the fraction of it gone by."""
    d = datetime.date(yyyymmdd // 10000, yyyymmdd // 100 % 100, yyyymmdd % 100)
    start = datetime.date(d.year, 1, 1)
    return d.year + (d - start).days / (datetime.date(d.year + 1, 1, 1) - start).days


def read_co2():
    """(decimal years, ppm) of the weekly record, NaN for the weeks with an
    empty value."""
    years, ppm = [], []
    for line in (DATA / "co2.csv").read_text().splitlines()[1:]:
        date, value = line.split(",")
        years.append(decimal_year(int(date)))
        ppm.append(float(value) if value.strip() else np.nan)
    return np.array(years), np.array(ppm)


def read_elnino():
    """(year, month 1..12, temperature) for every month of every year."""
    table = np.loadtxt(DATA / "elnino.csv", delimiter=",", skiprows=1)
    year, month = np.meshgrid(table[:, 0], np.arange(1.0, 13.0), indexing="ij")
    return year.reshape(-1), month.reshape(-1), table[:, 1:].reshape(-1)


def read_statecrime():
    """(state names, violent crimes per 100 000, percent below the poverty
    line)."""
    names, violent, poverty = [], [], []
    for line in (DATA / "statecrime.csv").read_text().splitlines()[1:]:
        fields = line.split(",")
        names.append(fields[0].strip())
        violent.append(float(fields[1]))
        poverty.append(float(fields[4]))
    return names, np.array(violent), np.array(poverty)


def band(ax, grid, prediction, color, label):
    lower, upper = prediction.interval(0.95)
    ax.fill_between(grid, lower, upper, color=color, alpha=0.3, linewidth=0)
    ax.plot(grid, prediction.values, color=color, linewidth=1.8, label=label)


def longest_run(t, flag):
    """The longest stretch of time (in the units of t, sorted) over which
    flag holds at every point."""
    best, start = 0.0, None
    for i, on in enumerate(flag):
        if on and start is None:
            start = t[i]
        if start is not None and (not on or i == len(flag) - 1):
            best = max(best, (t[i] if on else t[i - 1]) - start)
            start = None
    return best


def co2_demo(output):
    t, ppm = read_co2()
    missing = int(np.isnan(ppm).sum())
    best = quarvel.select_span(t, ppm, criterion="aicc", missing="drop")
    spans = np.asarray(best.table["span"])
    chosen, wide = best.model, quarvel.Loess(span=0.75, missing="drop").fit(t, ppm)
    grid = np.linspace(np.nanmin(t), np.nanmax(t), 800)
    on_grid = {name: model.predict(grid, se=True) for name, model in (("chosen", chosen), ("wide", wide))}
    ok = ~np.isnan(ppm)
    # The residuals' own smooths: where a trend misses the data for years.
    residual_smooth = {name: quarvel.Loess(span=0.05).fit(t[ok], model.residuals_[ok])
                       for name, model in (("chosen", chosen), ("wide", wide))}
    miss = {name: np.abs(s.fitted_).max() for name, s in residual_smooth.items()}
    stretch = {name: longest_run(t[ok], np.abs(s.fitted_) > 0.5) for name, s in residual_smooth.items()}
    half_width = {name: np.median(p.interval(0.95)[1] - p.values) for name, p in on_grid.items()}
    season = np.percentile(chosen.residuals_[ok], [5, 95])
    weeks = int(round(best.span * ok.sum()))
    print(f"Mauna Loa CO2: {ok.sum()} weekly values from {t.min():.2f} to {t.max():.2f} "
          f"({missing} weeks without a value left out by missing='drop')")
    print(f"  select_span (AICc) over spans {spans[0]:.2f} to {spans[-1]:.2f} in steps of 0.05 chooses "
          f"{best.span:.2f}: each local line spans {weeks} weeks (about {weeks / 52.18:.1f} years)")
    print(f"  95 % confidence bands: half-width {half_width['chosen']:.2f} ppm (span {best.span:.2f}) and "
          f"{half_width['wide']:.2f} ppm (span 0.75)")
    print(f"  smoothed residuals: span 0.75 misses the data by more than 0.5 ppm for up to {stretch['wide']:.1f} "
          f"years at a stretch (by up to {miss['wide']:.2f} ppm); span {best.span:.2f} for up to "
          f"{stretch['chosen']:.1f} years (by at most {miss['chosen']:.2f} ppm)")
    print(f"  the seasonal cycle stays in the residuals: 90 % of them lie in {season[0]:+.1f} to {season[1]:+.1f} ppm")

    fig, (top, zoom, bottom) = plt.subplots(3, 1, figsize=(10, 10), gridspec_kw={"height_ratios": [3, 2, 2]})
    for ax in (top, zoom):
        ax.plot(t, ppm, ".", color="0.6", markersize=2.5, label="weekly mean")
        band(ax, grid, on_grid["wide"], "tab:orange", "loess, span 0.75 (for contrast)")
        band(ax, grid, on_grid["chosen"], "tab:blue", f"loess, span {best.span:.2f} (chosen by AICc)")
        ax.set_ylabel("CO$_2$ (ppm)")
        ax.grid(alpha=0.3)
    top.legend(loc="upper left")
    top.set_title(f"Mauna Loa weekly atmospheric CO$_2$, {int(t.min())}-{int(t.max())}: AICc over spans "
                  f"{spans[0]:.2f}, {spans[1]:.2f}, ..., {spans[-1]:.2f} chooses {best.span:.2f}\n"
                  f"local lines over {weeks / 52.18:.1f} years give the trend; neither span follows the seasonal "
                  "cycle", fontsize=11)
    zoom.set_xlim(1985, 1991)
    in_zoom = (t >= 1985) & (t <= 1991)
    zoom.set_ylim(np.nanmin(ppm[in_zoom]) - 1, np.nanmax(ppm[in_zoom]) + 1)
    zoom.set_title(f"1985-1991 enlarged: shaded, the 95 % confidence bands (half-width about "
                   f"{half_width['chosen']:.2f} and {half_width['wide']:.2f} ppm)", fontsize=10)
    for name, color, label in (("wide", "tab:orange", "span 0.75"), ("chosen", "tab:blue", f"span {best.span:.2f}")):
        model = chosen if name == "chosen" else wide
        bottom.plot(t, model.residuals_, ".", color=color, markersize=1.5, alpha=0.35)
        bottom.plot(t[ok], residual_smooth[name].fitted_, color=color, linewidth=2,
                    label=f"residuals of span {label.split()[-1]}, smoothed (span 0.05)")
    bottom.axhline(0.0, color="k", linewidth=0.8)
    bottom.set_ylabel("residual (ppm)")
    bottom.set_xlabel("year")
    bottom.legend(loc="lower left", fontsize=9)
    bottom.grid(alpha=0.3)
    bottom.set_title(f"residuals with smooths of their own: span 0.75 stays more than 0.5 ppm off for up to "
                     f"{stretch['wide']:.0f} years at a stretch\n(up to {miss['wide']:.1f} ppm), span "
                     f"{best.span:.2f} at most {miss['chosen']:.1f} ppm; the seasonal cycle ({season[0]:+.1f} to "
                     f"{season[1]:+.1f} ppm) is left in both,\nso the bands, which assume independent errors, "
                     "are too narrow", fontsize=10)
    fig.tight_layout()
    path = output / "co2.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def month_angle_predictors(year, month):
    """(year, cos, sin) of the month's angle, January at angle 0: December
    and January are neighbours, as they are in the calendar."""
    angle = 2.0 * np.pi * (month - 1.0) / 12.0
    return np.column_stack([year, np.cos(angle), np.sin(angle)])


def elnino_demo(output):
    year, month, sst = read_elnino()
    x = month_angle_predictors(year, month)
    best = quarvel.select_span(x, sst, criterion="aicc")
    model = best.model
    years = np.unique(year)
    # The surface on a fine grid: every year, the month running on from
    # January to the next January.
    months = np.linspace(1.0, 13.0, 145)
    gy, gm = np.meshgrid(years, months, indexing="ij")
    surface = model.predict(month_angle_predictors(gy.reshape(-1), gm.reshape(-1))).reshape(gy.shape)
    seasonal = surface.mean(axis=0)
    peak, low = months[seasonal.argmax()], months[seasonal.argmin()]
    observed_means = sst.reshape(-1, 12).mean(axis=0)
    fitted_means = model.fitted_.reshape(-1, 12).mean(axis=0)
    residual = model.residuals_.reshape(-1, 12)
    worst = np.unravel_index(np.abs(residual).argmax(), residual.shape)
    by_year = residual.mean(axis=1)
    warm_years = [int(years[i]) for i in np.argsort(by_year)[::-1][:2]]
    cool_year = int(years[by_year.argmin()])

    def month_name(m):
        return MONTHS[int(np.floor(m - 1 + 0.5)) % 12]

    print(f"El Nino sea-surface temperature: {sst.size} monthly values, {int(years[0])}-{int(years[-1])}, "
          "smoothed over year and the month's angle (cosine and sine: three predictors)")
    print(f"  select_span (AICc) chooses span {best.span:.2f} (equivalent number of parameters {model.enp_:.1f})")
    print(f"  the surface averaged over the years peaks at month {peak:.2f} ({month_name(peak)}) and is lowest "
          f"at {low:.2f} ({month_name(low)}); the data's monthly means peak in "
          f"{MONTHS[observed_means.argmax()]} and are lowest in {MONTHS[observed_means.argmin()]}")
    print(f"  fitted minus observed monthly means: {np.abs(fitted_means - observed_means).max():.2f} deg C at most; "
          f"December to January: {seasonal[-1] - seasonal[-13]:+.2f} deg C on the surface, "
          f"{observed_means[0] - observed_means[11]:+.2f} in the data")
    print(f"  residual standard deviation {model.residual_sd_:.2f} deg C; the largest residual, "
          f"{residual[worst]:+.1f} deg C, is {MONTHS[worst[1]]} {int(years[worst[0]])}; warmest years against "
          f"the surface {warm_years[0]} and {warm_years[1]}, coolest {cool_year}")

    fig = plt.figure(figsize=(12, 9.5))
    grid_spec = fig.add_gridspec(2, 2, height_ratios=[1.15, 1], width_ratios=[1.5, 1])
    ax_surface = fig.add_subplot(grid_spec[0, :])
    ax_residual = fig.add_subplot(grid_spec[1, 0])
    ax_means = fig.add_subplot(grid_spec[1, 1])

    levels = np.arange(np.floor(surface.min() * 2) / 2, np.ceil(surface.max() * 2) / 2 + 0.25, 0.5)
    filled = ax_surface.contourf(gy, gm, surface, levels=levels, cmap="RdYlBu_r")
    lines = ax_surface.contour(gy, gm, surface, levels=levels[levels % 1 == 0], colors="k", linewidths=0.5,
                               alpha=0.6)
    ax_surface.clabel(lines, fmt="%.0f", fontsize=8)
    bar = fig.colorbar(filled, ax=ax_surface)
    bar.set_label("smoothed temperature (deg C)")
    ax_surface.set_yticks(np.arange(1, 14), MONTHS + ["Jan"])
    ax_surface.set_ylabel("month")
    ax_surface.set_xlabel("year")
    ax_surface.set_title(f"(a) El Nino region sea-surface temperature, {int(years[0])}-{int(years[-1])}: loess "
                         f"over year, cos and sin of the month's angle, span {best.span:.2f} (AICc)\n"
                         f"warmest near {month_name(peak)}, coolest near {month_name(low)}, continuous from "
                         "December into January", fontsize=10)

    limit = np.ceil(np.abs(residual).max())
    image = ax_residual.pcolormesh(np.append(years, years[-1] + 1) - 0.5, np.arange(0.5, 13.0), residual.T,
                                   cmap="RdBu_r", vmin=-limit, vmax=limit, shading="flat")
    rbar = fig.colorbar(image, ax=ax_residual)
    rbar.set_label("residual (deg C)")
    ax_residual.set_yticks(np.arange(1, 13), MONTHS)
    ax_residual.invert_yaxis()
    ax_residual.set_xlabel("year")
    ax_residual.set_title(f"(b) residuals, observed minus smoothed (sd {model.residual_sd_:.2f} deg C): warmest\n"
                          f"years {warm_years[0]} ({by_year.max():+.1f}) and {warm_years[1]} "
                          f"({np.sort(by_year)[-2]:+.1f}), coolest {cool_year} ({by_year.min():+.1f}), as year means",
                          fontsize=10)

    idx = np.arange(1, 13)
    ax_means.plot(months, seasonal, color="tab:red", linewidth=1.5, label="surface, averaged over the years")
    ax_means.plot(idx, observed_means, "o", color="k", markersize=5, label="observed monthly mean")
    ax_means.plot(idx, fitted_means, "x", color="tab:red", markersize=7, mew=2, label="fitted monthly mean")
    ax_means.set_xticks(np.arange(1, 14), MONTHS + ["Jan"], fontsize=8)
    ax_means.set_ylabel("temperature (deg C)")
    ax_means.set_xlabel("month")
    ax_means.legend(fontsize=8, loc="upper right")
    ax_means.grid(alpha=0.3)
    ax_means.set_title(f"(c) monthly means over {len(years)} years: fitted within "
                       f"{np.abs(fitted_means - observed_means).max():.2f} deg C\nof observed", fontsize=10)
    fig.tight_layout()
    path = output / "elnino.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def robustness_demo(output):
    names, violent, poverty = read_statecrime()
    order = np.argsort(poverty, kind="stable")
    names = [names[i] for i in order]
    violent, poverty = violent[order], poverty[order]
    span = 0.75
    least_squares = quarvel.Loess(span=span, degree=2).fit(poverty, violent)
    robust = quarvel.Loess(span=span, degree=2, family="symmetric").fit(poverty, violent)
    grid = np.linspace(poverty.min(), poverty.max(), 200)
    weights = robust.robust_weights_
    outlier = names.index("District of Columbia")
    near = np.abs(grid - poverty[outlier]).argmin()
    lifted = least_squares.predict(grid)[near] - robust.predict(grid)[near]
    low_weight = [f"{names[i]} ({weights[i]:.2f})" for i in np.argsort(weights)[:4]]
    print(f"US violent crime against poverty, {len(names) - 1} states and DC (2009), local quadratics, "
          f"span {span}:")
    print(f"  the District of Columbia ({violent[outlier]:.0f} per 100 000 at {poverty[outlier]:.1f} % poverty) "
          f"gets robustness weight {weights[outlier]:.2f}; the lowest weights: {', '.join(low_weight)}")
    print(f"  at {grid[near]:.1f} % poverty least squares lies {lifted:.0f} per 100 000 above the robust fit")

    fig, (ax, ax_w) = plt.subplots(2, 1, figsize=(9, 8.5), sharex=True, gridspec_kw={"height_ratios": [3, 1.3]})
    scatter = ax.scatter(poverty, violent, c=weights, cmap="viridis", vmin=0, vmax=1, s=36, edgecolors="k",
                         linewidths=0.5, zorder=3)
    ax.plot(grid, least_squares.predict(grid), color="tab:red", linewidth=2, label="least squares (gaussian)")
    ax.plot(grid, robust.predict(grid), color="tab:blue", linewidth=2,
            label=f"robust (symmetric, {robust.iterations} iterations)")
    ax.annotate("District of Columbia", (poverty[outlier], violent[outlier]), xytext=(-90, -55),
                textcoords="offset points", arrowprops={"arrowstyle": "->"}, fontsize=9)
    bar = fig.colorbar(scatter, ax=[ax, ax_w])
    bar.set_label("robustness weight of the symmetric fit")
    ax.set_ylabel("violent crimes per 100 000 people")
    ax.legend(loc="upper left")
    ax.grid(alpha=0.3)
    second, third = np.argsort(weights)[1:3]
    ax.set_title(f"{len(names) - 1} US states and DC, 2009: violent crime against poverty, local quadratics, span "
                 f"{span}\nnear DC's {poverty[outlier]:.1f} % poverty least squares runs {lifted:.0f} above the "
                 f"robust fit, which gives DC weight {weights[outlier]:.2f},\n{names[second]} "
                 f"{weights[second]:.2f} and {names[third]} {weights[third]:.2f}", fontsize=10)
    ax_w.vlines(poverty, 0, weights, color="0.4", linewidth=1)
    ax_w.scatter(poverty, weights, c=weights, cmap="viridis", vmin=0, vmax=1, s=20, edgecolors="k",
                 linewidths=0.4, zorder=3)
    ax_w.set_ylim(0, 1.08)
    ax_w.set_ylabel("robustness weight")
    ax_w.set_xlabel("people below the poverty line (%)")
    ax_w.grid(alpha=0.3)
    path = output / "robustness.png"
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return path


def one_call_pictures(output):
    """The package's own plots, each in one call on pandas data."""
    import pandas as pd

    crime = pd.read_csv(DATA / "statecrime.csv", index_col="state")
    wide = pd.read_csv(DATA / "elnino.csv")
    elnino = wide.melt(id_vars="YEAR", var_name="month", value_name="temperature")
    elnino["month"] = elnino["month"].map({m.upper(): i + 1 for i, m in enumerate(MONTHS)})
    elnino = elnino.rename(columns={"YEAR": "year"})
    t, ppm = read_co2()
    co2 = pd.DataFrame({"year": t, "co2": ppm})

    pictures = []

    def save(fig, name, title):
        fig.axes[0].set_title(title, fontsize=10)
        fig.tight_layout()
        path = output / name
        fig.savefig(path, dpi=90)
        plt.close(fig)
        pictures.append(path)

    robust = quarvel.Loess(span=0.75, degree=2, family="symmetric").fit(crime[["poverty"]], crime["violent"])
    fig, ax = plt.subplots(figsize=(7.5, 4.6))
    robust.plot(ax)
    save(fig, "plot_curve.png", "model.plot(): data coloured by robustness weight, the fit and its 95 % band\n"
         "(US states 2009, robust local quadratics)")

    surface = quarvel.Loess(span=0.1, degree=2).fit(elnino[["year", "month"]], elnino["temperature"])
    fig, ax = plt.subplots(figsize=(8, 4.6))
    surface.plot(ax)
    ax.set_yticks(range(1, 13), MONTHS)
    save(fig, "plot_surface.png", "model.plot() of two predictors: El Nino sea-surface temperature over year and "
         "month,\nlocal quadratics, span 0.1, with the data's points")

    # The direct surface: the interpolated one of three or more predictors
    # steps where a cell meets a neighbour that is cut finer.
    three = quarvel.Loess(span=0.9, surface="direct").fit(crime[["poverty", "single", "urban"]], crime["violent"])
    fig, ax = plt.subplots(figsize=(7.5, 4.6))
    three.plot_partial("single", ax)
    save(fig, "plot_partial.png", "model.plot_partial('single'): violent crime on poverty, single and urban\n"
         "(direct surface), " + ax.get_title())

    coarse = quarvel.Loess(span=0.75, missing="drop").fit(co2[["year"]], co2["co2"])
    fig, ax = plt.subplots(figsize=(7.5, 4.6))
    coarse.plot_residuals(ax)
    save(fig, "plot_residuals.png", "model.plot_residuals(): the CO2 record at span 0.75; the smooth of the "
         "residuals\nshows the trend the fit misses")

    best = quarvel.select_span(co2[["year"]], co2["co2"], criterion="aicc", missing="drop")
    fig, ax = plt.subplots(figsize=(7.5, 4.6))
    best.plot(ax)
    save(fig, "plot_spans.png", f"select_span(...).plot(): AICc and the equivalent number of parameters of the "
         f"CO2 fits;\nspan {best.span:g} chosen")
    return pictures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=pathlib.Path, default=ROOT / "demo", help="folder for the pictures")
    parser.add_argument("--library", help="libquarvel_model.so, or the folder that holds the libraries")
    args = parser.parse_args()
    if args.library:
        os.environ[quarvel.ENVIRONMENT_VARIABLE] = args.library
    args.output.mkdir(parents=True, exist_ok=True)
    pictures = []
    for demo in (co2_demo, elnino_demo, robustness_demo):
        pictures.append(demo(args.output))
        print()
    pictures += one_call_pictures(args.output)
    for path in pictures:
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
