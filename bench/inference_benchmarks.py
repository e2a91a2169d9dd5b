#!/usr/bin/env python3
"""The cost of standard errors and exact statistics in the model API, this
build side by side with an earlier one.

  inference_benchmarks.py HOST CURRENT_LIBRARY BASELINE_LIBRARY
                          [--rounds R] [--picture PNG] [--results JSON]

HOST is bench/inference_host (one job of the model API per process: a fit,
then predictions with standard errors); CURRENT_LIBRARY and
BASELINE_LIBRARY two libquarvel_model.so builds.  Every job runs in a
process of its own, R times, the two libraries alternating so that both see
the same load, and the medians are reported with the load average.  The
jobs: p = 1, n = 20 000, the first standard errors at 5 points; at
n = 1e6, p = 1 and 2, the fit alone, the fit and standard errors at 1 000
points and at every observation (times and peak memory), exact statistics
under the interpolated surface against approximate ones; a table by n, p and
span of the same (this build only); a picture of it.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def load():
    return os.getloadavg()[0]


def job(host, library, p, n, span, stats, m, predict):
    """One run of the host: fit and predict seconds, statuses, peak MB."""
    out = subprocess.run([host, library, str(p), str(n), str(span), stats, str(m), "1" if predict else "0", "1"],
                         check=True, capture_output=True, text=True).stdout.splitlines()
    run = json.loads(out[0])
    run.update(json.loads(out[-1]))
    return run


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def side_by_side(host, libraries, config, rounds):
    """Each library's runs of one job, alternating."""
    runs = {name: [] for name in libraries}
    for r in range(rounds):
        order = list(libraries.items())
        if r % 2 == 1:
            order.reverse()
        for name, library in order:
            if name == "baseline" and config.get("current_only"):
                continue
            runs[name].append(job(host, library, *config["job"]))
    return runs


def seconds(v):
    return f"{v * 1000:.1f} ms" if v < 1 else f"{v:.2f} s"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("current")
    parser.add_argument("baseline")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--picture")
    parser.add_argument("--results")
    args = parser.parse_args()
    libraries = {"current": args.current, "baseline": args.baseline}
    results = {"load_before": load()}
    rows = []

    def report(label, runs, keys):
        line = {"job": label}
        for name, rs in runs.items():
            if not rs:
                continue
            line[name] = {k: median(rs, k) for k in keys}
            line[name]["predict_status"] = max(r["predict_status"] for r in rs)
            line[name]["fit_status"] = max(r["fit_status"] for r in rs)
        rows.append(line)
        print(json.dumps(line), file=sys.stderr)
        return line

    keys = ("fit_s", "predict_s", "peak_MB")
    # 1. The first standard errors at 5 points, p = 1, n = 20 000 (the
    # baseline's take seconds: three rounds of it).
    first = side_by_side(args.host, libraries, {"job": (1, 20000, 0.75, "approximate", 5, True)}, min(args.rounds, 3))
    report("p1_n20000_se5", first, keys)
    # 2. n = 1e6: the fit alone (with the arrays of n points, as the jobs
    # that predict at every observation have them), with standard errors at
    # 1 000 points and at every observation; exact statistics.
    for p in (1, 2):
        for span in (0.75, 0.1):
            if p == 2 and span == 0.1:
                continue
            for label, m, predict in (("fit", -1, False), ("se1000", 1000, True), ("se_all", -1, True)):
                runs = side_by_side(args.host, libraries, {"job": (p, 1000000, span, "approximate", m, predict)},
                                    args.rounds)
                report(f"p{p}_n1e6_span{span}_{label}", runs, keys)
    for stats in ("approximate", "exact"):
        runs = side_by_side(args.host, libraries, {"job": (2, 1000000, 0.75, stats, 0, False)}, args.rounds)
        report(f"p2_n1e6_{stats}", runs, keys)
    # 3. The table by n, p and span (this build).
    table = []
    for p, spans, sizes in ((1, (0.75, 0.1), (10000, 100000, 1000000)), (2, (0.75, 0.1), (10000, 100000, 1000000)),
                            (4, (0.75,), (10000, 100000, 1000000))):
        for span in spans:
            for n in sizes:
                cells = {"p": p, "span": span, "n": n}
                for label, stats, m, predict in (("fit", "approximate", 0, False), ("se1000", "approximate", 1000, True),
                                                 ("se_all", "approximate", -1, True), ("exact", "exact", 0, False)):
                    rs = [job(args.host, args.current, p, n, span, stats, m, predict) for _ in range(3)]
                    cells[label] = median(rs, "fit_s") + median(rs, "predict_s")
                    cells[label + "_status"] = max(max(r["fit_status"], r["predict_status"]) for r in rs)
                table.append(cells)
                print(json.dumps(cells), file=sys.stderr)
    results.update({"rows": rows, "table": table, "load_after": load()})

    print(f"load average: {results['load_before']:.1f} before, {results['load_after']:.1f} after")
    for line in rows:
        parts = [line["job"]]
        for name in ("current", "baseline"):
            if name in line:
                v = line[name]
                status = "" if v["predict_status"] == 0 and v["fit_status"] == 0 else \
                    f" status {v['fit_status']}/{v['predict_status']}"
                parts.append(f"{name}: fit {seconds(v['fit_s'])}, predict {seconds(v['predict_s'])}, "
                             f"peak {v['peak_MB']:.0f} MB{status}")
        print("  " + "; ".join(parts))
    print("| p | span | n | fit | fit + se at 1 000 | fit + se at all n | exact statistics |")
    print("|---|---|---|---|---|---|---|")
    for c in table:
        def cell(label):
            return seconds(c[label]) if c[label + "_status"] == 0 else f"status {c[label + '_status']}"
        print(f"| {c['p']} | {c['span']} | {c['n']:,} | {cell('fit')} | {cell('se1000')} | {cell('se_all')} | "
              f"{cell('exact')} |".replace(",", " "))
    if args.results:
        with open(args.results, "w") as f:
            json.dump(results, f, indent=1)
    if args.picture:
        draw(table, rows, args.picture)


def draw(table, rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.4))
    colours = {1: "tab:blue", 2: "tab:orange", 4: "tab:green"}
    for p, span in ((1, 0.75), (1, 0.1), (2, 0.75), (2, 0.1), (4, 0.75)):
        cells = [c for c in table if c["p"] == p and c["span"] == span and c["se1000_status"] == 0]
        if not cells:
            continue
        n = [c["n"] for c in cells]
        style = "-" if span == 0.75 else "--"
        left.plot(n, [c["se1000"] / c["fit"] for c in cells], style, marker="o", color=colours[p],
                  label=f"p = {p}, span {span}")
        right.plot(n, [c["se_all"] / c["fit"] for c in cells], style, marker="o", color=colours[p],
                   label=f"p = {p}, span {span}")
    for ax, title in ((left, "fit + standard errors at 1 000 points"), (right, "fit + standard errors at all n points")):
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("n (observations)")
        ax.set_ylabel("time / time of the fit alone")
        ax.set_title(title, fontsize=10)
        ax.axhline(1.0, color="grey", lw=0.8)
        ax.grid(True, which="both", alpha=0.3)
    left.axhline(3.0, color="grey", lw=0.8, ls=":")
    right.axhline(5.0, color="grey", lw=0.8, ls=":")
    left.legend(fontsize=8)
    first = next((r for r in rows if r["job"] == "p1_n20000_se5"), None)
    if first and "baseline" in first:
        speedup = first["baseline"]["predict_s"] / first["current"]["predict_s"]
        fig.suptitle("Model API, all threads: the cost of standard errors (p = 1, n = 20 000, 5 points: "
                     + f"{speedup:,.0f}".replace(",", " ") + " x faster than before)", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
