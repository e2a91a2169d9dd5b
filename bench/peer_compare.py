#!/usr/bin/env python3
"""Times quarveldll (through ctypes on libquarvel.so) against a direct local
linear regression written here in NumPy, on the same one-predictor data.

    peer_compare.py [path/to/libquarvel.so]

The NumPy smoother is the textbook method without a tree: at every
observation it takes the k = floor(0.75 n) nearest observations
(np.argpartition), weights them by the tricube of distance over the k-th
smallest distance, and solves the weighted least-squares line.  A second
variant fits only on a grid whose step is 1 % of the range of x and
interpolates linearly between the grid fits, the way a "delta" shortcut does.

For each n the script prints the time of each method, the ratio of each time
to ours, and the largest difference between each curve and ours relative to
the range of y.  The direct variant is O(n^2); above n = 10000 it is skipped
when a short trial predicts it would take more than a minute.
"""

import ctypes
import statistics
import sys
import time

import numpy as np

SPAN = 0.75
SIZES = (1000, 10000, 100000)
DIRECT_LIMIT_SECONDS = 60.0


def load_entry(path):
    lib = ctypes.CDLL(path)
    entry = lib.quarveldll
    entry.restype = ctypes.c_int
    dp = ctypes.POINTER(ctypes.c_double)
    entry.argtypes = [dp, dp, dp, dp, dp, dp, dp, dp, ctypes.c_void_p, dp, ctypes.c_void_p, dp]
    return entry


def as_ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def ours(entry, x, y):
    """Fitted values of quarveldll at the observations (no new points)."""
    n = len(x)
    fitted = np.zeros(n)
    none = np.zeros(1)
    dn, dp, dm, degree, error = (ctypes.c_double(v) for v in (n, 1, 0, 1, 0))
    entry(as_ptr(x), as_ptr(y), ctypes.byref(dn), ctypes.byref(dp), as_ptr(fitted), as_ptr(none), as_ptr(none),
          ctypes.byref(dm), None, ctypes.byref(degree), None, ctypes.byref(error))
    if error.value != 0:
        raise RuntimeError(f"quarveldll failed with status {error.value}")
    return fitted


def local_lines(x, y, points, k, block=64):
    """Local linear fits at `points`, each from the k observations nearest to
    it, weighted by the tricube of distance / (k-th smallest distance)."""
    out = np.empty(len(points))
    for start in range(0, len(points), block):
        z = points[start:start + block, None]
        dist = np.abs(x[None, :] - z)
        idx = np.argpartition(dist, k - 1, axis=1)[:, :k]
        d = np.take_along_axis(dist, idx, axis=1)
        radius = d.max(axis=1, keepdims=True)
        u = np.where(radius > 0, d / np.where(radius > 0, radius, 1.0), 0.0)
        w = (1.0 - u ** 3) ** 3
        xs = x[idx] - z
        ys = y[idx]
        sw = w.sum(axis=1)
        sx = (w * xs).sum(axis=1)
        sy = (w * ys).sum(axis=1)
        sxx = (w * xs * xs).sum(axis=1)
        sxy = (w * xs * ys).sum(axis=1)
        det = sw * sxx - sx * sx
        # The intercept of the centred weighted line is the value at z.
        out[start:start + block] = np.where(det != 0, (sxx * sy - sx * sxy) / np.where(det != 0, det, 1.0),
                                            sy / sw)
    return out


def direct(x, y, k):
    return local_lines(x, y, x, k)


def grid(x, y, k):
    lo, hi = x.min(), x.max()
    step = 0.01 * (hi - lo)
    g = lo + step * np.arange(int(np.floor((hi - lo) / step)) + 2)
    return np.interp(x, g, local_lines(x, y, g, k))


def timed(f, repeats):
    times, result = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def make_data(n):
    rng = np.random.default_rng(20240610 + n)
    x = rng.uniform(0.0, 1.0, n)
    y = np.sin(3.0 * x) + 0.5 * x * x + rng.normal(0.0, 0.2, n)
    return x, y


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "libquarvel.so"
    entry = load_entry(path)
    print(f"quarveldll ({path}) against a NumPy direct local linear fit, span {SPAN}, one predictor")
    print("times are medians; ratio = that method's time / ours; diff = max |curve - ours| / range(y)\n")
    print(f"{'n':>7} {'ours_s':>9} {'direct_s':>9} {'ratio':>8} {'diff':>9} {'grid_s':>9} {'ratio':>8} {'diff':>9}")
    for n in SIZES:
        x, y = make_data(n)
        k = min(n, int(np.floor(n * SPAN)))
        yrange = y.max() - y.min()
        t_ours, f_ours = timed(lambda: ours(entry, x, y), 5 if n <= 10000 else 3)
        t_grid, f_grid = timed(lambda: grid(x, y, k), 3)
        run_direct = True
        if n > 10000:
            # Predict the full run from a trial on the first 256 points.
            t0 = time.perf_counter()
            local_lines(x, y, x[:256], k)
            predicted = (time.perf_counter() - t0) * n / 256
            run_direct = predicted <= DIRECT_LIMIT_SECONDS
        if run_direct:
            t_direct, f_direct = timed(lambda: direct(x, y, k), 1 if n > 1000 else 3)
            direct_cols = (f"{t_direct:9.4f} {t_direct / t_ours:8.1f} "
                           f"{np.max(np.abs(f_direct - f_ours)) / yrange:9.2e}")
        else:
            direct_cols = f"{'skipped':>9} {'-':>8} {'-':>9}"
        print(f"{n:7d} {t_ours:9.4f} {direct_cols} {t_grid:9.4f} {t_grid / t_ours:8.1f} "
              f"{np.max(np.abs(f_grid - f_ours)) / yrange:9.2e}", flush=True)
        if not run_direct:
            print(f"        (direct skipped at n = {n}: a trial predicts {predicted:.0f} s)")


if __name__ == "__main__":
    main()
