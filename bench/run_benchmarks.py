#!/usr/bin/env python3
"""Runs the benchmarks of ./run bench and draws bench/scaling.png.

  run_benchmarks.py BUILD BASELINE_LIBRARY [--baseline-build DIR] [--rounds R]
                    [--picture PNG] [--results JSON]

BUILD is a Release build with the benchmarks (build/bench); BASELINE_LIBRARY
a libquarvel.so of an earlier commit to compare with, and DIR (optional) that
commit's build with its libquarvel_model.so.  The script

  1. times one call of the entry (entry_benchmark) at the sizes below, for
     the baseline library and for this build's, alternating the two R times
     so that both see the same load, and reports the medians and the peak
     memory of a separate process making the call;
  2. with DIR, times one job of the model library (bench/model_api_job.py:
     fit, values at n new points, fitted values, default options) of the
     baseline and of this build, alternating them job by job, R rounds
     (medians): at p = 1 and 2 on one and on all threads, and at p = 2,
     n = 1e6 again while two other processes keep two cores busy (the last
     two of the affinity mask); and the peak memory of one such job, a
     process each;
  3. times the Python wrapper (bench/wrapper_cost.py) beside the model
     library called directly, at n = 1e6 for p = 1 and 2 on all threads and
     on one;
  4. times one job through the fitting interface on one and on all threads
     over n, and at p = 2, n = 1e6 on 1, 2, 4, 8 and all threads (medians of
     3), and small jobs with every section forced onto threads (where threads
     start to pay);
  5. measures the peak memory of one job through the fitting interface
     (a separate process per job: threads_benchmark --peak-memory);
     threads_benchmark keeps the solution maps of the vertex fits, as the
     model library does under its default (approximate) statistics;
  6. draws time against n for p = 1, 2, 4 on one and on all threads
     (log-log) into PNG (bench/scaling.png) and writes every figure to
     JSON (build/bench/results.json).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ENTRY_SIZES = [(1, 100000), (1, 1000000), (2, 100000), (2, 1000000), (4, 100000), (8, 20000)]
# The jobs of the model library timed beside the baseline's: (p, n, threads).
SIDE_BY_SIDE = [(1, 100000, 1), (1, 100000, 0), (1, 1000000, 1), (1, 1000000, 0), (2, 100000, 1), (2, 100000, 0),
                (2, 1000000, 1), (2, 1000000, 0)]
UNDER_LOAD = [(2, 1000000, 1), (2, 1000000, 0)]


def run_json(command):
    """The benchmarks of one run of a Google Benchmark program, read from its
    JSON output file (the console gets the program's own tables)."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "out.json")
        subprocess.run(command + [f"--benchmark_out={out}", "--benchmark_out_format=json"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            return json.load(f)["benchmarks"]


def entry_side_by_side(build, baseline, rounds):
    program = os.path.join(build, "bench", "entry_benchmark")
    current = os.path.join(build, "libquarvel.so")
    pattern = "^BM_entry/(" + "|".join(f"p:{p}/n:{n}" for p, n in ENTRY_SIZES) + ")/"
    times = {"baseline": {}, "current": {}}
    peaks = {"baseline": {}, "current": {}}
    for r in range(rounds):
        order = [("baseline", baseline), ("current", current)]
        if r % 2 == 1:
            order.reverse()
        for name, library in order:
            for b in run_json([program, f"--library={library}", f"--benchmark_filter={pattern}"]):
                key = b["name"].split("/real_time")[0]
                times[name].setdefault(key, []).append(b["real_time"])
                peaks[name].setdefault(key, []).append(b.get("peak_MB", float("nan")))
            print(f"  round {r + 1}: {name} done", file=sys.stderr)
    rows = []
    for p, n in ENTRY_SIZES:
        key = f"BM_entry/p:{p}/n:{n}"
        old = statistics.median(times["baseline"][key])
        new = statistics.median(times["current"][key])
        rows.append({"p": p, "n": n, "baseline_ms": old, "current_ms": new, "speedup": old / new,
                     "baseline_peak_MB": statistics.median(peaks["baseline"][key]),
                     "current_peak_MB": statistics.median(peaks["current"][key])})
    return rows


def threads_runs(build, repetitions, family="BM_fit"):
    """Medians of the threads benchmark's `family` (BM_fit, or BM_forced:
    every section on threads), keyed by (p, n, threads)."""
    program = os.path.join(build, "bench", "threads_benchmark")
    results = {}
    for b in run_json([program, f"--benchmark_filter=^{family}/", f"--benchmark_repetitions={repetitions}",
                       "--benchmark_report_aggregates_only=true"]):
        if b.get("aggregate_name") != "median":
            continue
        parts = dict(part.split(":") for part in b["run_name"].split("/")[1:4])
        key = (int(parts["p"]), int(parts["n"]), int(parts["threads"]))
        results[key] = {"ms": b["real_time"], "threads_used": b.get("threads_used", 0), "work": b.get("work", 0)}
    return results


def model_job(library, p, n, threads, peak=False):
    """One run of bench/model_api_job.py for `library`, a process of its
    own: the time of one job in ms after an untimed one, or with `peak` the
    peak memory of one job (its dict)."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, os.path.join(here, "model_api_job.py"), library, str(p), str(n), str(threads)]
                         + (["--peak"] if peak else []), check=True, capture_output=True, text=True).stdout
    result = json.loads(out)
    return result if peak else result["ms"][0]


def model_side_by_side(build, baseline_build, jobs, rounds):
    """Medians over `rounds` of one job of the model library for each
    (p, n, threads) of `jobs`, the baseline's and this build's alternating
    job by job."""
    libraries = {"baseline": os.path.join(baseline_build, "libquarvel_model.so"),
                 "current": os.path.join(build, "libquarvel_model.so")}
    times = {name: {job: [] for job in jobs} for name in libraries}
    for r in range(rounds):
        for job in jobs:
            order = ["baseline", "current"] if r % 2 == 0 else ["current", "baseline"]
            for name in order:
                times[name][job].append(model_job(libraries[name], *job))
    return {job: {"baseline_ms": statistics.median(times["baseline"][job]),
                  "current_ms": statistics.median(times["current"][job])} for job in jobs}


def model_peaks(build, baseline_build):
    """The peak memory of one job of the model library (model_api_job.py
    --peak), the baseline's and this build's, for each of PEAK_SIZES."""
    rows = []
    for p, n, threads in PEAK_SIZES:
        row = {"p": p, "n": n, "threads": threads}
        for name, library in (("baseline", os.path.join(baseline_build, "libquarvel_model.so")),
                              ("current", os.path.join(build, "libquarvel_model.so"))):
            got = model_job(library, p, n, threads, peak=True)
            row[name + "_peak_MB"] = got["peak_MB"]
            row["inputs_MB"] = got["inputs_MB"]
        rows.append(row)
    return rows


class busy_cores:
    """Two processes that keep the last two CPUs of the affinity mask busy
    while the block runs."""

    def __enter__(self):
        cpus = sorted(os.sched_getaffinity(0))
        self.processes = []
        for cpu in cpus[-2:]:
            self.processes.append(subprocess.Popen(
                [sys.executable, "-c", f"import os\nos.sched_setaffinity(0, {{{cpu}}})\nwhile True: pass"]))
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            process.kill()
            process.wait()


def wrapper_cost(build, rounds):
    """bench/wrapper_cost.py at n = 1e6, p = 1 and 2, all threads and one:
    its rows (library ms, Loess ms, ratio)."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, QUARVEL_LIBRARY=build, PYTHONPATH=os.path.join(os.path.dirname(here), "python"))
    rows = []
    for p in (1, 2):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "rows.json")
            subprocess.run([sys.executable, os.path.join(here, "wrapper_cost.py"), "--p", str(p), "--n", "1000000",
                            "--threads", "0", "1", "--rounds", str(rounds), "--json", out], check=True, env=env,
                           stdout=subprocess.DEVNULL)
            with open(out) as f:
                rows += [{k: v for k, v in row.items() if not k.endswith("_all")} for row in json.load(f)]
    return rows


PEAK_SIZES = [(1, 100000, 1), (1, 1000000, 1), (2, 1000000, 1), (2, 1000000, 0)]


def peak_memory(build):
    """Peak resident memory of one job through the fitting interface, in MB
    (2^20 bytes): the peak of a separate process after the job less its peak
    before the data exist (the data and the new points included, as in the
    entry benchmark's peak_MB), for each (p, n, threads) of PEAK_SIZES."""
    program = os.path.join(build, "bench", "threads_benchmark")
    rows = []
    for p, n, threads in PEAK_SIZES:
        out = subprocess.run([program, "--peak-memory", str(p), str(n), str(threads)], check=True,
                             capture_output=True, text=True).stdout.split()
        before, inputs, peak = (int(v) for v in out)
        rows.append({"p": p, "n": n, "threads": threads, "peak_MB": (peak - before) / 1024.0,
                     "inputs_MB": (inputs - before) / 1024.0})
    return rows


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def draw(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 5))
    colours = {1: "tab:blue", 2: "tab:orange", 4: "tab:green"}
    for p in (1, 2, 4):
        for threads, style, label in ((1, "-o", "1 thread"), (0, "--s", "all threads")):
            points = sorted((n, v["ms"]) for (pp, n, t), v in results.items() if pp == p and t == threads)
            if points:
                ax.plot([n for n, _ in points], [ms / 1000.0 for _, ms in points], style, color=colours[p],
                        label=f"p = {p}, {label}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("observations n (and as many new points)")
    ax.set_ylabel("time of one fit and prediction (s)")
    ax.set_title("quarvel: time against n (medians)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def args_build_default():
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "bench")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("baseline")
    parser.add_argument("--baseline-build", default=None)
    parser.add_argument("--rounds", type=int, default=5)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--picture", default=os.path.join(here, "scaling.png"))
    parser.add_argument("--results", default=os.path.join(args_build_default(), "results.json"))
    args = parser.parse_args()

    print("entry, this build beside the baseline (medians of %d alternating rounds; %s):" % (args.rounds, load()))
    rows = entry_side_by_side(args.build, args.baseline, args.rounds)
    print("| p | n | baseline ms | this build ms | speed-up | baseline peak MB | peak MB |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['p']} | {r['n']:,} | {r['baseline_ms']:.1f} | {r['current_ms']:.1f} | {r['speedup']:.2f} "
              f"| {r['baseline_peak_MB']:.1f} | {r['current_peak_MB']:.1f} |".replace(",", " "))

    side, loaded, model_peak = {}, {}, []
    if args.baseline_build:
        print("\nmodel library beside the baseline's (one job: fit, values at n new points, fitted values; "
              "medians of %d alternating rounds; %s):" % (args.rounds, load()))
        side = model_side_by_side(args.build, args.baseline_build, SIDE_BY_SIDE, args.rounds)
        print("| p | n | threads | baseline ms | this build ms | speed-up | this build, all / one thread |")
        print("|---|---|---|---|---|---|---|")
        for (p, n, t), v in side.items():
            one = side.get((p, n, 1))
            gain = f"{one['current_ms'] / v['current_ms']:.2f}" if t == 0 and one else ""
            print(f"| {p} | {n:,} | {'all' if t == 0 else t} | {v['baseline_ms']:.1f} | {v['current_ms']:.1f} "
                  f"| {v['baseline_ms'] / v['current_ms']:.2f} | {gain} |".replace(",", " "))
        print("\nthe same with two other processes keeping two cores busy (%s):" % load())
        with busy_cores():
            loaded = model_side_by_side(args.build, args.baseline_build, UNDER_LOAD, args.rounds)
        for name in ("baseline", "current"):
            one, many = loaded[(2, 1000000, 1)][name + "_ms"], loaded[(2, 1000000, 0)][name + "_ms"]
            print(f"| {name} | 1 thread {one:.1f} ms | all threads {many:.1f} ms | gain {one / many:.2f} |")
        print("\npeak memory of one job of the model library, a process each (%s):" % load())
        model_peak = model_peaks(args.build, args.baseline_build)
        print("| p | n | threads | baseline peak MB | peak MB | of which the data MB |")
        print("|---|---|---|---|---|---|")
        for r in model_peak:
            label = "all" if r["threads"] == 0 else str(r["threads"])
            print(f"| {r['p']} | {r['n']:,} | {label} | {r['baseline_peak_MB']:.1f} | {r['current_peak_MB']:.1f} "
                  f"| {r['inputs_MB']:.1f} |".replace(",", " "))

    print("\nthe Python wrapper beside the library called directly (medians of %d; %s):" % (args.rounds, load()))
    wrapper = wrapper_cost(args.build, args.rounds)
    print("| p | threads | library ms | Loess ms | Loess / library |")
    print("|---|---|---|---|---|")
    for r in wrapper:
        print(f"| {r['p']} | {'all' if r['threads'] == 0 else r['threads']} | {r['library_ms']:.1f} | "
              f"{r['loess_ms']:.1f} | {r['ratio']:.3f} |")

    print("\nfitting interface, one job (medians of 3; %s):" % load())
    results = threads_runs(args.build, 3)
    print("| p | n | threads | ms | speed-up over 1 thread |")
    print("|---|---|---|---|---|")
    for (p, n, t), v in sorted(results.items(), key=lambda kv: (kv[0][0], kv[0][1], kv[0][2] or 99)):
        one = results.get((p, n, 1))
        ratio = one["ms"] / v["ms"] if one else float("nan")
        label = f"all ({int(v['threads_used'])})" if t == 0 else str(t)
        print(f"| {p} | {n:,} | {label} | {v['ms']:.1f} | {ratio:.2f} |".replace(",", " "))
    growth = {}
    for p in (1, 2, 4):
        for t in (1, 0):
            a, b = results.get((p, 100000, t)), results.get((p, 1000000, t))
            if a and b:
                growth[f"p{p}_threads{t}"] = b["ms"] / a["ms"]
    if growth:
        print("\ntime(1e6) / time(1e5): " + ", ".join(f"{k} {v:.1f}" for k, v in growth.items()))

    # The single-thread comparisons with the baseline's entry: this build's
    # entry, and one job through the fitting interface on one thread.
    print("\none thread against the baseline's entry:")
    print("| p | n | baseline entry ms | entry ms | ratio | fitting interface, 1 thread, ms | ratio |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        one = results.get((r["p"], r["n"], 1))
        if one is None:
            continue
        print(f"| {r['p']} | {r['n']:,} | {r['baseline_ms']:.1f} | {r['current_ms']:.1f} | {r['speedup']:.2f} "
              f"| {one['ms']:.1f} | {r['baseline_ms'] / one['ms']:.2f} |".replace(",", " "))

    print("\nsmall jobs with every section on threads however small (medians of 3):")
    forced = threads_runs(args.build, 3, "BM_forced")
    print("| p | n | work (n x vertices) | 1 thread ms | all threads ms | ratio |")
    print("|---|---|---|---|---|---|")
    for (p, n, t), v in sorted(forced.items()):
        if t != 1 or (p, n, 0) not in forced:
            continue
        many = forced[(p, n, 0)]
        print(f"| {p} | {n:,} | {v['work']:,.0f} | {v['ms']:.2f} | {many['ms']:.2f} | {v['ms'] / many['ms']:.2f} |"
              .replace(",", " "))

    print("\npeak memory of one job through the fitting interface (%s):" % load())
    peaks = peak_memory(args.build)
    print("| p | n | threads | peak MB | of which the data MB |")
    print("|---|---|---|---|---|")
    for r in peaks:
        label = "all" if r["threads"] == 0 else str(r["threads"])
        print(f"| {r['p']} | {r['n']:,} | {label} | {r['peak_MB']:.1f} | {r['inputs_MB']:.1f} |".replace(",", " "))
    print("\n" + load())

    draw(results, args.picture)
    with open(args.results, "w") as f:
        json.dump({"entry": rows, "threads": [{"p": p, "n": n, "threads": t, **v} for (p, n, t), v in
                                              sorted(results.items())],
                   "side_by_side": [{"p": p, "n": n, "threads": t, **v} for (p, n, t), v in side.items()],
                   "under_load": [{"p": p, "n": n, "threads": t, **v} for (p, n, t), v in loaded.items()],
                   "model_peak_memory": model_peak, "wrapper": wrapper,
                   "forced": [{"p": p, "n": n, "threads": t, **v} for (p, n, t), v in sorted(forced.items())],
                   "growth": growth, "peak_memory": peaks}, f, indent=1)
    print(f"\nwrote {args.picture} and {args.results}")


if __name__ == "__main__":
    main()
