#!/usr/bin/env python3
"""One job of the model library, as a host (or the Python wrapper) gets it.

  model_api_job.py LIBRARY P N THREADS [--rounds R] [--peak]

LIBRARY is a libquarvel_model.so, of this build or of an earlier commit
(any version of the model API: the options go at the size of the first
one).  A job is what bench/wrapper_cost.py calls the library's side: the
default options (span 0.75, local lines, the interpolated surface,
approximate statistics) on THREADS threads (0: the affinity mask),
quarvel_fit on predictor-major x of N observations of P predictors
uniform on the unit cube, quarvel_predict at N new points,
quarvel_model_fitted into an array, quarvel_model_free.

Prints one JSON object: with --peak, the peak resident memory of one job
in MB (2^20 bytes) beyond that of the process before the data exist, and
the data's share (`peak_MB`, `inputs_MB`); otherwise the times of R jobs
in ms (`ms`) after one job that is not timed (the library's threads, the
pages).  bench/run_benchmarks.py runs it for this build and the baseline
in turn, a process each, so that the two libraries never share one.
"""
import argparse
import ctypes
import json
import resource
import time


class Options(ctypes.Structure):
    # The fields of the first version of quarvel_options (include/quarvel_model.h).
    _fields_ = [("size", ctypes.c_size_t), ("span", ctypes.c_double), ("degree", ctypes.c_int),
                ("normalize", ctypes.c_int), ("parametric", ctypes.c_int * 8), ("drop_square", ctypes.c_int * 8),
                ("family", ctypes.c_char_p), ("iterations", ctypes.c_int), ("surface", ctypes.c_char_p),
                ("statistics", ctypes.c_char_p), ("trace", ctypes.c_char_p), ("cell", ctypes.c_double),
                ("extrapolate", ctypes.c_int), ("threads", ctypes.c_int), ("progress", ctypes.c_void_p),
                ("progress_user", ctypes.c_void_p)]


def peak_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("p", type=int)
    parser.add_argument("n", type=int)
    parser.add_argument("threads", type=int)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--peak", action="store_true")
    args = parser.parse_args()
    import numpy as np

    lib = ctypes.CDLL(args.library)
    lib.quarvel_options_init.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.quarvel_fit.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                ctypes.c_void_p, ctypes.c_void_p]
    lib.quarvel_predict.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p,
                                    ctypes.c_void_p]
    lib.quarvel_model_fitted.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.quarvel_model_free.argtypes = [ctypes.c_void_p]
    p, n = args.p, args.n
    before = peak_kb()
    rng = np.random.default_rng(1)
    x = rng.random(n * p)  # predictor-major, as the library reads it
    y = np.sin(3 * x.reshape(p, n)).sum(axis=0) + rng.normal(0, 0.2, n)
    new_x = rng.random(n * p)
    values, fitted = np.empty(n), np.empty(n)
    inputs = peak_kb()

    def job():
        options = Options()
        if lib.quarvel_options_init(ctypes.byref(options), ctypes.sizeof(options)) != 0:
            raise RuntimeError("quarvel_options_init")
        options.threads = args.threads
        model = ctypes.c_void_p()
        if lib.quarvel_fit(ctypes.byref(options), n, p, x.ctypes.data, y.ctypes.data, None, ctypes.byref(model)):
            raise RuntimeError("quarvel_fit")
        try:
            if lib.quarvel_predict(model, n, new_x.ctypes.data, values.ctypes.data, None) != 0:
                raise RuntimeError("quarvel_predict")
            if lib.quarvel_model_fitted(model, fitted.ctypes.data) != 0:
                raise RuntimeError("quarvel_model_fitted")
        finally:
            lib.quarvel_model_free(model)

    if args.peak:
        job()
        print(json.dumps({"peak_MB": (peak_kb() - before) / 1024.0, "inputs_MB": (inputs - before) / 1024.0}))
        return
    job()
    times = []
    for _ in range(args.rounds):
        start = time.perf_counter()
        job()
        times.append(1e3 * (time.perf_counter() - start))
    print(json.dumps({"ms": times}))


if __name__ == "__main__":
    main()
