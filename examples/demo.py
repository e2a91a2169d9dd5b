#!/usr/bin/env python3
"""Smooths two real data sets with quarvel's Python package and draws them.

  demo.py [--output DIR] [--library PATH]

  * the weekly Mauna Loa CO2 record against time (weeks without a value
    dropped), drawn with its smooth trend to DIR/co2.png;
  * the El Nino region sea-surface temperatures as a surface over (year,
    month), 732 points in two predictors, drawn as filled contours with the
    observations to DIR/elnino.png.

The library is found as quarvel.smooth finds it (--library, QUARVEL_LIBRARY,
the package's folder, the system's search path).
"""

import argparse
import datetime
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
    """(decimal years, ppm, number of weeks dropped) of the weekly record;
    weeks with an empty value are dropped."""
    years, ppm, dropped = [], [], 0
    for line in (DATA / "co2.csv").read_text().splitlines()[1:]:
        date, value = line.split(",")
        if value.strip() == "":
            dropped += 1
            continue
        years.append(decimal_year(int(date)))
        ppm.append(float(value))
    return np.array(years), np.array(ppm), dropped


def read_elnino():
    """(year, month, temperature) for every month of every year: 61 x 12."""
    table = np.loadtxt(DATA / "elnino.csv", delimiter=",", skiprows=1)
    years = table[:, 0]
    year, month = np.meshgrid(years, np.arange(1.0, 13.0), indexing="ij")
    return year.reshape(-1), month.reshape(-1), table[:, 1:].reshape(-1)


def co2_demo(output, library):
    t, ppm, dropped = read_co2()
    grid = np.linspace(t.min(), t.max(), 400)
    fitted, trend = quarvel.smooth(t, ppm, grid, library=library)
    residual = ppm - fitted
    print(f"Mauna Loa CO2: {t.size} weekly values from {t.min():.2f} to {t.max():.2f} "
          f"({dropped} weeks without a value dropped)")
    print(f"  smooth trend: {trend[0]:.1f} ppm at the start, {trend[-1]:.1f} ppm at the end "
          f"(the data: {ppm.min():.1f} to {ppm.max():.1f} ppm)")
    print(f"  residuals: standard deviation {residual.std():.2f} ppm, range {residual.min():.1f} to "
          f"{residual.max():.1f} ppm")
    print("  with a span of 0.75 the curve is the long-term trend: the seasonal cycle stays in the residuals")

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 7.5), sharex=True, gridspec_kw={"height_ratios": [3, 1.3]})
    top.plot(t, ppm, ".", color="0.55", markersize=2.5, label=f"weekly mean ({t.size} weeks)")
    top.plot(grid, trend, color="crimson", linewidth=2.2, label="loess smooth (span 0.75)")
    top.set_ylabel("CO$_2$ (ppm)")
    top.set_title("Mauna Loa weekly atmospheric CO$_2$, 1958-2001\n"
                  "span 0.75 gives the long-term trend; the seasonal cycle is left in the residuals")
    top.legend(loc="upper left")
    top.grid(alpha=0.3)
    bottom.plot(t, residual, ".", color="steelblue", markersize=2.5)
    bottom.axhline(0.0, color="crimson", linewidth=1)
    bottom.set_ylabel("residual (ppm)")
    bottom.set_xlabel("year")
    bottom.grid(alpha=0.3)
    fig.tight_layout()
    path = output / "co2.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def elnino_demo(output, library):
    year, month, sst = read_elnino()
    x = np.column_stack([year, month])
    grid_years = np.linspace(year.min(), year.max(), 121)
    grid_months = np.linspace(1.0, 12.0, 56)
    gy, gm = np.meshgrid(grid_years, grid_months, indexing="ij")
    fitted, surface = quarvel.smooth(x, sst, np.column_stack([gy.reshape(-1), gm.reshape(-1)]), library=library)
    surface = surface.reshape(gy.shape)
    residual = sst - fitted
    by_month = surface.mean(axis=0)
    warm, cool = grid_months[by_month.argmax()], grid_months[by_month.argmin()]
    data_by_month = sst.reshape(-1, 12).mean(axis=0)
    print(f"El Nino sea-surface temperature: {sst.size} monthly values, {int(year.min())}-{int(year.max())}, "
          f"smoothed over (year, month)")
    print(f"  surface: {surface.min():.2f} to {surface.max():.2f} deg C (the data: {sst.min():.2f} to "
          f"{sst.max():.2f}); warmest near {MONTHS[round(warm) - 1]}, coolest near {MONTHS[round(cool) - 1]}")
    print(f"  change from {int(year.min())} to {int(year.max())}, averaged over the months: "
          f"{(surface[-1] - surface[0]).mean():+.2f} deg C")
    print(f"  the data's monthly means peak in {MONTHS[data_by_month.argmax()]} ({data_by_month.max():.2f}) and are "
          f"lowest in {MONTHS[data_by_month.argmin()]} ({data_by_month.min():.2f}): with a span of 0.75 each local")
    print("  line spans most of the year, so the surface gives the broad seasonal slope and leaves that hump,")
    print(f"  like the El Nino years, in the residuals (standard deviation {residual.std():.2f} deg C)")

    fig, ax = plt.subplots(figsize=(11, 5.8))
    # One colour scale, on whole and half degrees, for the surface and the
    # observations drawn over it.
    levels = np.arange(np.floor(sst.min() * 2) / 2, np.ceil(sst.max() * 2) / 2 + 0.25, 0.5)
    norm = matplotlib.colors.BoundaryNorm(levels, 256)
    filled = ax.contourf(gy, gm, surface, levels=levels, cmap="RdYlBu_r", norm=norm)
    lines = ax.contour(gy, gm, surface, levels=levels[levels % 1 == 0], colors="k", linewidths=0.6, alpha=0.7)
    ax.clabel(lines, fmt="%.0f", fontsize=8)
    ax.scatter(year, month, c=sst, cmap="RdYlBu_r", norm=norm, s=16, edgecolors="k", linewidths=0.4, clip_on=False)
    bar = fig.colorbar(filled, ax=ax)
    bar.set_ticks(np.arange(np.ceil(levels[0]), levels[-1] + 0.01, 1.0))
    bar.set_label("sea-surface temperature (deg C)")
    ax.set_xlabel("year")
    ax.set_ylabel("month")
    ax.set_yticks(range(1, 13), MONTHS)
    ax.set_xlim(year.min(), year.max())
    ax.set_ylim(1, 12)
    ax.set_title("El Nino region sea-surface temperature, 1950-2010: loess surface over (year, month), span 0.75\n"
                 f"filled contours: the smooth surface; dots: the {sst.size} observations, coloured by value\n"
                 "at span 0.75 the surface is broad: the March peak and September low stay in the residuals",
                 fontsize=11)
    fig.tight_layout()
    path = output / "elnino.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=pathlib.Path, default=ROOT / "demo", help="folder for the pictures")
    parser.add_argument("--library", help="path of libquarvel.so")
    args = parser.parse_args()
    args.output.mkdir(parents=True, exist_ok=True)
    pictures = [co2_demo(args.output, args.library)]
    print()
    pictures.append(elnino_demo(args.output, args.library))
    print()
    for path in pictures:
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
