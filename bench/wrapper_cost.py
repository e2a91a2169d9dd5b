#!/usr/bin/env python3
"""What the Python wrapper adds to the model library's time.

  QUARVEL_LIBRARY=build/bench PYTHONPATH=python python3 bench/wrapper_cost.py
      [--p P] [--n N] [--threads T ...] [--rounds R]

One job is a fit at n observations plus the values at m = n new points,
the default options (span 0.75, local lines, the interpolated surface,
approximate statistics), the data uniform on the unit cube as the C
benchmarks make them, x a C-ordered (n, p) float64 array as NumPy makes it:

  library   the model library called directly through ctypes, as a C host
            calls it: quarvel_fit on predictor-major x (made once, outside
            the timing), quarvel_predict, quarvel_model_fitted into an
            array, quarvel_model_free;
  Loess     quarvel.Loess(threads=T).fit(x, y), .fitted_, .predict(new_x),
            the previous model freed by the next fit, as a user's loop
            does.

The two alternate job by job so that both see the same load; the medians
of R rounds and their ratio are printed with the load average.  With
--json the figures also go to a file.
"""
import argparse
import ctypes
import json
import os
import statistics
import sys
import time

import numpy as np


def data(p, n, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.random((n, p))
    y = np.sin(3 * x).sum(axis=1) + 0.5 * x[:, 0] * x[:, -1] + rng.normal(0, 0.2, n)
    new_x = rng.random((n, p))
    return x, y, new_x


def library_job(lib, capi, x_major, y, new_major, n, m, p, threads):
    options = capi.Options()
    lib.quarvel_options_init(ctypes.byref(options), ctypes.sizeof(options))
    options.threads = threads
    model = ctypes.c_void_p()
    status = lib.quarvel_fit(ctypes.byref(options), n, p, x_major, y, None, ctypes.byref(model))
    if status != 0:
        raise RuntimeError(f"quarvel_fit: {status}")
    values = np.empty(m)
    fitted = np.empty(n)
    try:
        if lib.quarvel_predict(model, m, new_major, values, None) != 0:
            raise RuntimeError("quarvel_predict failed")
        if lib.quarvel_model_fitted(model, fitted) != 0:
            raise RuntimeError("quarvel_model_fitted failed")
    finally:
        lib.quarvel_model_free(model)
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--p", type=int, default=2)
    parser.add_argument("--n", type=int, default=1000000)
    parser.add_argument("--threads", type=int, nargs="+", default=[0, 1])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()

    import quarvel
    from quarvel import _model_api as capi

    lib = capi.api()
    p, n = args.p, args.n
    x, y, new_x = data(p, n)
    x_major = np.ascontiguousarray(x.T).reshape(-1)
    new_major = np.ascontiguousarray(new_x.T).reshape(-1)
    rows = []
    print(f"p = {p}, n = m = {n}, medians of {args.rounds} (load average %.1f %.1f %.1f)" % os.getloadavg())
    print("| threads | library ms | Loess ms | Loess / library |")
    print("|---|---|---|---|")
    for threads in args.threads:
        model = quarvel.Loess(threads=threads)
        times = {"library": [], "Loess": []}
        # One unrecorded job of each first (the library's pool, the pages).
        library_job(lib, capi, x_major, y, new_major, n, n, p, threads)
        model.fit(x, y)
        for r in range(args.rounds):
            for name in (("library", "Loess") if r % 2 == 0 else ("Loess", "library")):
                start = time.perf_counter()
                if name == "library":
                    library_job(lib, capi, x_major, y, new_major, n, n, p, threads)
                else:
                    model.fit(x, y)
                    model.fitted_
                    model.predict(new_x)
                times[name].append(time.perf_counter() - start)
        a, b = statistics.median(times["library"]), statistics.median(times["Loess"])
        rows.append({"p": p, "n": n, "threads": threads, "library_ms": 1e3 * a, "loess_ms": 1e3 * b,
                     "ratio": b / a, "library_all": times["library"], "loess_all": times["Loess"]})
        label = "all" if threads == 0 else str(threads)
        print(f"| {label} | {1e3 * a:.1f} | {1e3 * b:.1f} | {b / a:.3f} |")
        sys.stdout.flush()
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
