"""Scaling of quarvel.dask on a LocalCluster of 1, 2 and 4 worker processes.

Three jobs, each timed against the same work done in one process:

  groups   G groups of S points each (one predictor), smoothed one model
           per group by quarvel.dask.smooth_groups; each group's rows are
           spread over several input partitions, so the job shuffles them.
           Serial: Loess(threads=1).fit on each group in turn.  Three
           times: with the default options (local lines, about half a
           millisecond a group); the same from a frame indexed by the group
           with known divisions, which needs no shuffle; and with robust
           local quadratics at span 0.3 (some eight times dearer).
  predict  one model (fitted to 10 000 points) evaluated at M points held in
           a Dask array of P chunks, by quarvel.dask.predict.  Serial:
           model.predict (threads=1) on each chunk in turn.
  fit      one fit of n points at p = 2 (x uniform on [0, 10]^2, y = sin x1 +
           cos x2 + noise, default options) held in a Dask array of
           partitions of 250 000 rows made and persisted on the workers, by
           quarvel.dask.fit: its time, passes, the peak resident memory of
           the busiest worker (data and work), and what crossed the network
           per pass (the fit forms the factor behind standard errors in a
           pass of its own, timed apart).  In memory: quarvel.Loess(
           threads=w).fit of the same kind of data and its first standard
           error (which forms the factor) in a process of its own, where
           it fits (times and peak memory).  --fit-sizes 1e7,3e7,1e8 by
           default; the in-memory fit runs up to --memory-limit (3e7).

The Dask times cover the whole job up to the results held in the workers'
memory: graph submission, the shuffle, the fits or predictions; the input
data are made on the workers and held in memory first.
Speed-up = serial time / Dask time.  Overhead per group (or partition) =
(workers x Dask time - serial time) / groups (or partitions): the worker
time spent beyond the serial work, which is what Dask and the shuffle cost.
A sample of groups and chunks is checked bitwise against the serial fits.

Run from the checkout's root against a build of both libraries, e.g.

    cmake -S . -B build/bench-dask -DCMAKE_BUILD_TYPE=Release -DQUARVEL_CHECK_BOUNDS=OFF -DQUARVEL_BUILD_TESTS=OFF
    cmake --build build/bench-dask -j
    QUARVEL_LIBRARY=build/bench-dask PYTHONPATH=python /usr/bin/python3 bench/dask_scaling.py

Sizes: --groups 10000 --group-size 1000 --points 1e8 by default;
--quick runs a tenth of the groups and a hundredth of the points.
"""

import argparse
import logging
import os
import sys
import time

import numpy as np
import pandas as pd

import dask
import dask.array as da
import dask.dataframe as dd
import distributed

import quarvel
import quarvel.dask as qd

SPLIT = 4  # input partitions over which each group's rows are spread

# The fits of the groups job: a cheap one, the same from a frame indexed by
# the group (no shuffle), and one some eight times dearer.
GROUP_FITS = [
    ("local lines (the defaults)", {}, False, False),
    ("local lines, frame indexed by group", {}, False, True),
    ("robust local quadratics, span 0.3", dict(span=0.3, degree=2, family="symmetric"), False, False),
]


def group_piece(k, partitions, groups, size, seed):
    """Input partition k: for each group g, the slices j of its rows with
    (g + j * partitions // SPLIT) % partitions == k, rows mixed at random."""
    pieces = []
    chunk = size // SPLIT
    for j in range(SPLIT):
        offset = j * partitions // SPLIT
        first = (k - offset) % partitions
        for g in range(first, groups, partitions):
            rng = np.random.default_rng([seed, g, j])
            x = rng.uniform(0.0, 10.0, chunk)
            y = np.sin(x + 0.001 * g) + 0.3 * rng.standard_normal(chunk)
            pieces.append(pd.DataFrame({"g": np.full(chunk, g, dtype=np.int64), "x": x, "y": y}))
    frame = pd.concat(pieces, ignore_index=True) if pieces else pd.DataFrame(
        {"g": np.empty(0, np.int64), "x": np.empty(0), "y": np.empty(0)})
    order = np.random.default_rng([seed, k, 99]).permutation(len(frame))
    frame = frame.iloc[order]
    frame.index = np.arange(len(frame), dtype=np.int64) + k * (groups * size)
    return frame


def serial_groups(groups, size, seed, options, se):
    """Seconds of fitting every group serially (threads=1), the data made
    beforehand, group by group to bound the memory."""
    total = 0.0
    chunk = size // SPLIT
    for g in range(groups):
        parts = []
        for j in range(SPLIT):
            rng = np.random.default_rng([seed, g, j])
            x = rng.uniform(0.0, 10.0, chunk)
            parts.append((x, np.sin(x + 0.001 * g) + 0.3 * rng.standard_normal(chunk)))
        x = np.concatenate([p[0] for p in parts])
        y = np.concatenate([p[1] for p in parts])
        start = time.perf_counter()
        model = quarvel.Loess(threads=1, **options).fit(x, y)
        if se:
            model.predict(x, se=True)
        total += time.perf_counter() - start
    return total


def start_cluster(workers):
    """A cluster on loopback only, without a dashboard (the HTTP servers of
    the scheduler and workers, which start anyway, get loopback addresses:
    without one they listen on every interface)."""
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                       scheduler_kwargs={"dashboard": False}, silence_logs=logging.ERROR)
    return cluster, distributed.Client(cluster)


def sorted_piece(k, partitions, groups, size, seed):
    """Input partition k of a frame indexed by the group: the groups from
    k * groups / partitions on, whole, each group's rows in the order of
    its slices j."""
    chunk = size // SPLIT
    pieces = []
    for g in range(k * groups // partitions, (k + 1) * groups // partitions):
        for j in range(SPLIT):
            rng = np.random.default_rng([seed, g, j])
            x = rng.uniform(0.0, 10.0, chunk)
            y = np.sin(x + 0.001 * g) + 0.3 * rng.standard_normal(chunk)
            pieces.append(pd.DataFrame({"x": x, "y": y}, index=pd.Index(np.full(chunk, g, dtype=np.int64), name="g")))
    if not pieces:
        return pd.DataFrame({"x": np.empty(0), "y": np.empty(0)}, index=pd.Index(np.empty(0, np.int64), name="g"))
    return pd.concat(pieces)


def run_groups(client, groups, size, seed, partitions, options, se, indexed=False):
    if indexed:
        meta = sorted_piece(0, partitions, 0, size, seed)
        pieces = [dask.delayed(sorted_piece)(k, partitions, groups, size, seed) for k in range(partitions)]
        divisions = [k * groups // partitions for k in range(partitions)] + [groups - 1]
        frame = dd.from_delayed(pieces, meta=meta, divisions=divisions).persist()
        request = {}
    else:
        meta = group_piece(0, partitions, 0, size, seed)
        pieces = [dask.delayed(group_piece)(k, partitions, groups, size, seed) for k in range(partitions)]
        frame = dd.from_delayed(pieces, meta=meta).persist()
        request = {"npartitions": partitions}
    distributed.wait(frame)
    start = time.perf_counter()
    rows = client.persist(qd.smooth_groups(frame, "g", "x", "y", se=se, **request, **options))
    distributed.wait(rows)
    elapsed = time.perf_counter() - start
    # Sample: the fitted values of a few groups against a serial fit of
    # their rows as returned (in their input order).
    for g in np.linspace(0, groups - 1, 5, dtype=int):
        got = rows.loc[[g]].compute() if indexed else rows[rows.g == g].compute()
        fitted = quarvel.Loess(**options).fit(got.x.to_numpy(), got.y.to_numpy()).fitted_
        same = np.array_equal(np.asarray(fitted).view(np.uint64), got.fitted.to_numpy().view(np.uint64))
        assert len(got) == size and same, (g, len(got), same, got.reason.unique())
    assert len(rows) == groups * size and (rows.reason == "").all().compute()
    del frame, rows
    return elapsed


def prediction_model(seed):
    """The model of the prediction job, on one thread: the serial calls then
    do what one task does (quarvel.dask.predict runs each task's predictions
    on one thread)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 10.0, 10_000)
    return quarvel.Loess(span=0.3, threads=1).fit(x, np.sin(x) + 0.3 * rng.standard_normal(x.size))


def prediction_points(points, partitions, seed):
    chunk = int(points // partitions)
    return da.random.RandomState(seed).uniform(0.0, 10.0, size=chunk * partitions, chunks=chunk)


def serial_predict(model, points, partitions, seed):
    """Seconds of predicting chunk by chunk in this process (the chunks made
    beforehand, one at a time)."""
    array = prediction_points(points, partitions, seed)
    total = 0.0
    for block in array.blocks:
        values = block.compute(scheduler="synchronous")
        start = time.perf_counter()
        model.predict(values)
        total += time.perf_counter() - start
    return total


def run_predict(client, model, points, partitions, seed):
    array = client.persist(prediction_points(points, partitions, seed))
    distributed.wait(array)
    start = time.perf_counter()
    out = client.persist(qd.predict(model, array))
    distributed.wait(out)
    elapsed = time.perf_counter() - start
    for i in (0, partitions // 2, partitions - 1):
        block = array.blocks[i].compute()
        assert np.array_equal(out.blocks[i].compute().view(np.uint64), model.predict(block).view(np.uint64)), i
    del out, array
    return elapsed


def report(title, serial, runs, units, unit_name):
    print(f"\n{title}: serial {serial:.2f} s ({serial / units * 1e3:.3f} ms per {unit_name})")
    print(f"{'workers':>8} {'time s':>8} {'speed-up':>9} {'overhead ms/' + unit_name:>22}")
    for workers, elapsed in runs:
        overhead = (workers * elapsed - serial) / units * 1e3
        print(f"{workers:>8} {elapsed:>8.2f} {serial / elapsed:>9.2f} {overhead:>22.3f}")


FIT_CHUNK = 250_000


def fit_data(n, seed):
    state = da.random.RandomState(seed)
    x = state.uniform(0.0, 10.0, size=(n, 2), chunks=(FIT_CHUNK, 2))
    y = da.sin(x[:, 0]) + da.cos(x[:, 1]) + 0.3 * state.standard_normal(n, chunks=FIT_CHUNK)
    return x, y


def _peak_rss_mb():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_fit(client, n, seed):
    """(seconds, passes, largest worker peak in MB, the pass log)."""
    x, y = client.persist(list(fit_data(n, seed)))
    distributed.wait([x, y])
    start = time.perf_counter()
    model = qd.fit(x, y, progress=False)
    elapsed = time.perf_counter() - start
    peaks = client.run(_peak_rss_mb)
    del x, y
    return elapsed, model.passes_, max(peaks.values()), model._fit_record["log"], model


MEMORY_FIT = """if True:
    import resource, sys, time
    import numpy as np
    import quarvel
    n, threads = int(float(sys.argv[1])), int(sys.argv[2])
    rng = np.random.default_rng(5)
    x = rng.uniform(0.0, 10.0, (n, 2))
    y = np.sin(x[:, 0]) + np.cos(x[:, 1]) + 0.3 * rng.standard_normal(n)
    start = time.perf_counter()
    model = quarvel.Loess(threads=threads, progress=False).fit(x, y)
    fitted = time.perf_counter()
    # The factor behind standard errors, formed at the first request.
    model.predict(x[:1], se=True)
    print(fitted - start, time.perf_counter() - fitted,
          resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""


def memory_fit(n, threads):
    """(seconds of the fit, of its factor for standard errors, peak MB) of
    the in-memory fit in a process of its own."""
    import subprocess

    out = subprocess.run([sys.executable, "-c", MEMORY_FIT, str(n), str(threads)], check=True, capture_output=True,
                         text=True, env=dict(os.environ)).stdout.split()
    return float(out[0]), float(out[1]), float(out[2])


def network_table(log):
    """Per kind of pass: how many, the numbers sent to each part, the
    numbers returned by all parts (largest pass of the kind), and the
    seconds of all passes of the kind."""
    kinds = {}
    for name, sent, returned, seconds in log:
        count, most_sent, most_returned, total = kinds.get(name, (0, 0, 0, 0.0))
        kinds[name] = (count + 1, max(most_sent, sent), max(most_returned, returned), total + seconds)
    return kinds


def run_fits(args, workers, seed):
    sizes = [int(float(v)) for v in args.fit_sizes.split(",")]
    results = {"workers": {w: [] for w in workers}, "memory": {}, "sizes": sizes}
    last_log = None
    for n in sizes:
        for w in workers:
            cluster, client = start_cluster(w)
            try:
                elapsed, passes, peak, log, model = run_fit(client, n, seed)
            finally:
                client.close()
                cluster.close()
            operator = sum(seconds for name, _, _, seconds in log if name == "operator")
            results["workers"][w].append((n, elapsed, peak, passes, operator))
            last_log = (n, w, log, model)
            print(f"fit n={n:.0e} workers={w}: {elapsed:.1f} s ({operator:.1f} s of them the operator's pass), "
                  f"{passes} passes, peak {peak:.0f} MB per worker", flush=True)
        if n <= args.memory_limit:
            for threads in sorted({1, max(workers)}):
                elapsed, factor, peak = memory_fit(n, threads)
                results["memory"].setdefault(threads, []).append((n, elapsed + factor, peak))
                print(f"in memory n={n:.0e} threads={threads}: {elapsed:.1f} s, the factor for standard errors "
                      f"{factor:.1f} s more, peak {peak:.0f} MB", flush=True)
    n, w, log, model = last_log
    print(f"\nwhat crossed the network, n = {n:.0e} on {w} workers ({n // FIT_CHUNK} parts, "
          f"{model._fit_record['vertices']} vertices; numbers of 8 bytes):")
    print(f"{'pass':>22} {'count':>6} {'sent to each part':>18} {'returned by all':>16} {'seconds':>8}")
    for name, (count, sent, returned, seconds) in network_table(log).items():
        print(f"{name:>22} {count:>6} {sent:>18} {returned:>16} {seconds:>8.2f}")
    return results


def draw_fits(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    for w, rows in results["workers"].items():
        ns = [r[0] for r in rows]
        left.plot(ns, [r[1] for r in rows], "o-", label=f"quarvel.dask.fit, {w} worker{'s' if w > 1 else ''}")
        right.plot(ns, [r[2] for r in rows], "o-", label=f"{w} worker{'s' if w > 1 else ''} (largest worker)")
    for threads, rows in results["memory"].items():
        ns = [r[0] for r in rows]
        left.plot(ns, [r[1] for r in rows], "s--",
                  label=f"in memory (fit and factor), {threads} thread{'s' if threads > 1 else ''}")
        if threads == 1:
            right.plot(ns, [r[2] for r in rows], "s--", label="in memory (the process)")
    for ax, label in ((left, "seconds"), (right, "peak resident memory, MB")):
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("observations n (p = 2)")
        ax.set_ylabel(label)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    left.set_title("time of one fit")
    right.set_title("memory")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"picture: {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--groups", type=int, default=10_000)
    parser.add_argument("--group-size", type=int, default=1_000)
    parser.add_argument("--group-partitions", type=int, default=40)
    parser.add_argument("--points", type=float, default=1e8)
    parser.add_argument("--point-partitions", type=int, default=100)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--quick", action="store_true", help="a tenth of the groups, a hundredth of the points")
    parser.add_argument("--only", choices=["groups", "predict", "fit"])
    parser.add_argument("--fit-sizes", default="1e7,3e7,1e8")
    parser.add_argument("--memory-limit", type=float, default=3e7,
                        help="the largest n fitted in memory for comparison")
    parser.add_argument("--picture", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "dask_fit.png"))
    args = parser.parse_args()
    if args.quick:
        args.groups //= 10
        args.points /= 100
    if args.group_size % SPLIT:
        parser.error(f"--group-size must be a multiple of {SPLIT}")
    workers = [int(w) for w in args.workers.split(",")]
    seed = 20261222
    print(f"quarvel.dask scaling on {os.cpu_count()} cores; Python {sys.version.split()[0]}, "
          f"Dask {dask.__version__}, distributed {distributed.__version__}")

    for name, options, se, indexed in GROUP_FITS if args.only in (None, "groups") else ():
        print(f"\ngroups: {args.groups} of {args.group_size} points, {args.group_partitions} partitions; {name}")
        serial = serial_groups(args.groups, args.group_size, seed, options, se)
        runs = []
        for w in workers:
            cluster, client = start_cluster(w)
            try:
                runs.append((w, run_groups(client, args.groups, args.group_size, seed, args.group_partitions,
                                           options, se, indexed)))
            finally:
                client.close()
                cluster.close()
        report(f"smooth_groups, {name}", serial, runs, args.groups, "group")
        print(f"{'':>8} overhead per partition: " + ", ".join(
            f"{w} workers {(w * t - serial) / args.group_partitions * 1e3:.1f} ms" for w, t in runs))

    if args.only in (None, "fit"):
        print(f"\nfit: p = 2, n = {args.fit_sizes}, partitions of {FIT_CHUNK} rows")
        draw_fits(run_fits(args, workers, seed), args.picture)

    if args.only in (None, "predict"):
        print(f"\npredict: {int(args.points)} points in {args.point_partitions} partitions")
        model = prediction_model(seed)
        serial = serial_predict(model, args.points, args.point_partitions, seed)
        runs = []
        for w in workers:
            cluster, client = start_cluster(w)
            try:
                runs.append((w, run_predict(client, model, args.points, args.point_partitions, seed)))
            finally:
                client.close()
                cluster.close()
        report("predict", serial, runs, args.point_partitions, "partition")


if __name__ == "__main__":
    main()
