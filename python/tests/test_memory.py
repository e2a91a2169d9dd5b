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


def test_models_are_freed_when_their_last_reference_goes():
    x, y = make_data(400, 2, seed=82)
    z = make_points(100, 2, seed=83)

    def one_round():
        model = quarvel.Loess(span=0.5).fit(x, y)
        # A prediction holds the model's handle: both go together.
        model.predict(z, se=True).interval(0.9)
        quarvel.Loess.from_bytes(model.to_bytes()).predict(z)
        try:
            quarvel.Loess().fit(x[:2], y[:2])
        except quarvel.ModelError:
            pass

    for _ in range(50):
        one_round()
    gc.collect()
    before = resident_bytes()
    for _ in range(300):
        one_round()
    gc.collect()
    growth = resident_bytes() - before
    # A model holds its data, weights and tree: over 20 kB each; 600 leaked
    # models would add more than 12 MB.
    assert growth < 4 * 1024 * 1024, f"resident size grew by {growth} bytes"
