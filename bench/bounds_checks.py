"""What the bounds checks cost: the same fits with two Release builds of the
libraries, one with QUARVEL_CHECK_BOUNDS=ON (as the tests build them) and
one without (as users get them), side by side.

  python3 bench/bounds_checks.py [--rounds R] [--n N] [--jobs J]

Builds both (build/bench-bounds-on and build/bench-bounds-off, the library
targets only), then times, in fresh processes that alternate between the
two builds round by round so that both see the same load:
  * Loess().fit of a p = 2 job of N observations (default 2e6) on one
    thread and on every thread (the model API, the Python package's path);
  * quarvel.smooth of p = 2, N / 2 observations (the entry, one thread).
Prints the median of each and the ratio checked / unchecked, with the load
average before and after.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

JOB = r"""
import sys, time
import numpy as np
import quarvel
kind, n, threads = sys.argv[1], int(float(sys.argv[2])), int(sys.argv[3])
rng = np.random.default_rng(7)
x = rng.uniform(0.0, 1.0, (n, 2))
y = np.sin(4.0 * x[:, 0]) * np.cos(3.0 * x[:, 1]) + rng.normal(0.0, 0.1, n)
start = time.perf_counter()
if kind == "fit":
    quarvel.Loess(threads=threads).fit(x, y)
else:
    quarvel.smooth(x, y)
print(time.perf_counter() - start)
"""


def build(folder, checks, jobs):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUARVEL_BUILD_TESTS=OFF", f"-DQUARVEL_CHECK_BOUNDS={'ON' if checks else 'OFF'}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(folder), "-j", str(jobs), "--target", "quarvel", "quarvel_model"],
                   check=True, stdout=subprocess.DEVNULL)


def seconds(library, kind, n, threads):
    environ = dict(os.environ, QUARVEL_LIBRARY=str(library), PYTHONPATH=str(ROOT / "python"))
    out = subprocess.run([sys.executable, "-c", JOB, kind, str(n), str(threads)], env=environ, check=True,
                         capture_output=True, text=True).stdout
    return float(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--n", type=float, default=2e6)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    builds = {"checked": ROOT / "build" / "bench-bounds-on", "unchecked": ROOT / "build" / "bench-bounds-off"}
    for name, folder in builds.items():
        build(folder, name == "checked", args.jobs)
    n = int(args.n)

    def count(value):
        return f"{value:,}".replace(",", " ")

    jobs = [("fit", n, 1, f"model API fit, p = 2, n = {count(n)}, 1 thread"),
            ("fit", n, 0, f"model API fit, p = 2, n = {count(n)}, all threads"),
            ("smooth", n // 2, 1, f"entry, p = 2, n = {count(n // 2)}")]
    print("load average before:", open("/proc/loadavg").read().split()[:3])
    times = {(job, name): [] for job in range(len(jobs)) for name in builds}
    for round_ in range(args.rounds):
        order = list(builds) if round_ % 2 == 0 else list(reversed(builds))
        for j, (kind, size, threads, _) in enumerate(jobs):
            for name in order:
                times[(j, name)].append(seconds(builds[name], kind, size, threads))
    print("load average after:", open("/proc/loadavg").read().split()[:3])
    print(f"| job (medians of {args.rounds}) | checked s | unchecked s | checked / unchecked |")
    print("|---|---|---|---|")
    for j, (*_, label) in enumerate(jobs):
        checked, unchecked = (statistics.median(times[(j, name)]) for name in ("checked", "unchecked"))
        print(f"| {label} | {checked:.3f} | {unchecked:.3f} | {checked / unchecked:.3f} |")


if __name__ == "__main__":
    main()
