"""Thousands of calls, successful and failing, leave the process no larger."""

import gc
import os

import numpy as np

import quarvel
from conftest import make_data, make_points


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_calls_do_not_grow_the_process(library_path):
    x, y = make_data(400, 2, seed=80)
    z = make_points(100, 2, seed=81)
    nan_y = y.copy()
    nan_y[-1] = np.nan
    flat_x = x.copy()
    flat_x[:, 1] = 1.0

    def one_round():
        quarvel.smooth(x, y, z, library=library_path)
        # Failures after the data have been copied and scaled.
        for bad_x, bad_y in ((x, nan_y), (flat_x, y)):
            try:
                quarvel.smooth(bad_x, bad_y, z, library=library_path)
            except quarvel.QuarvelError:
                pass
            else:
                raise AssertionError("the faulty job did not fail")

    for _ in range(100):
        one_round()
    gc.collect()
    before = resident_bytes()
    for _ in range(1500):
        one_round()
    gc.collect()
    growth = resident_bytes() - before
    # One leaked copy of y per call would add about 5 MB.
    assert growth < 2 * 1024 * 1024, f"resident size grew by {growth} bytes"
