"""quarvel.dask.fit: one fit over the partitions of a Dask collection on a
LocalCluster of worker processes, against quarvel.Loess fitted to the same
rows in this process."""

import os
import pickle
import threading

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402

import quarvel  # noqa: E402
import quarvel.dask as qd  # noqa: E402
from dask_support import client, kill_workers_during, loopback_cluster  # noqa: E402,F401


def make_data(n, p, seed, shape="smooth", weights=False, outliers=False):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 10.0, (n, p))
    if shape == "ties":
        x[:, 0] = np.round(x[:, 0])
    if shape == "collinear":
        x[:, 1] = 2.0 * x[:, 0] + 1.0
    y = np.sin(x[:, 0]) + (np.cos(x[:, 1]) if p > 1 else 0.0) + 0.3 * rng.standard_normal(n)
    if outliers:
        y[rng.integers(0, n, n // 40)] += 8.0
    w = None
    if weights:
        w = rng.uniform(0.2, 3.0, n)
        w[rng.integers(0, n, n // 20)] = 0.0
    if shape == "extreme":
        x, y, w = x * np.array([1e200, 1e-200]), y * 1e250, w * 1e-300
    return x, y, w


def unequal(n):
    """Partitions of very different sizes, the second one empty."""
    small = n // 100
    return (small, 0, n // 2, n - small - n // 2)


# At most ten cases: p = 1, 2, 4; degree 0 to 2; weights; robust; ties;
# partitions of very different sizes and an empty one.
FIT_CASES = {
    "p1 exact statistics, unequal partitions": dict(n=3000, p=1, options=dict(statistics="exact"),
                                                    chunks="unequal"),
    "p2 robust quadratics": dict(n=5000, p=2, options=dict(degree=2, family="symmetric", iterations=3),
                                 outliers=True),
    "p2 weights with zeros": dict(n=5000, p=2, options=dict(span=0.3), weights=True, chunks="unequal"),
    "p4 quadratics": dict(n=4000, p=4, options=dict(degree=2, span=0.9)),
    "p2 ties, constants": dict(n=4000, p=2, options=dict(degree=0, span=0.2), shape="ties", chunks="unequal"),
    "p2 ties, robust, weights": dict(n=4000, p=2, options=dict(family="symmetric", span=0.4), shape="ties",
                                     weights=True, outliers=True),
    # Not normalized: the trimmed spreads of normalized collinear predictors
    # tie to rounding, and so their widest predictor is rounding's choice.
    "p2 collinear: pseudoinverse about the centroid": dict(n=3000, p=2, options=dict(span=0.5, normalize=False),
                                                             shape="collinear"),
    "p3 parametric, a square dropped": dict(n=4000, p=3, options=dict(degree=2, parametric=[2], drop_square=[1])),
    "p2 statistics none, span above 1": dict(n=3000, p=2, options=dict(statistics="none", span=1.3)),
    # The fit's units: spreads in units of a power of two, responses and
    # weights far from 1.
    "p2 extreme magnitudes": dict(n=3000, p=2, options=dict(family="symmetric", iterations=2), weights=True,
                                  shape="extreme"),
}


@pytest.mark.parametrize("case", FIT_CASES.values(), ids=FIT_CASES.keys())
def test_fit_equals_the_in_memory_fit(client, case):
    n, p = case["n"], case["p"]
    x, y, w = make_data(n, p, 7, case.get("shape", "smooth"), case.get("weights", False), case.get("outliers", False))
    rows = unequal(n) if case.get("chunks") == "unequal" else (n // 4,) * 3 + (n - 3 * (n // 4),)
    xs = da.from_array(x, chunks=(rows, p))
    ys = da.from_array(y, chunks=(rows,))
    ws = None if w is None else da.from_array(w, chunks=(rows,))
    model = qd.fit(xs, ys, ws, progress=False, **case["options"])
    reference = quarvel.Loess(**case["options"]).fit(x, y, w)
    scale = np.abs(y).max()

    fitted, residuals, robust = dask.compute(model.fitted_, model.residuals_, model.robust_weights_)
    assert model.fitted_.chunks == xs.chunks[:1]
    np.testing.assert_allclose(fitted, reference.fitted_, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(residuals, reference.residuals_, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(robust, reference.robust_weights_, rtol=0, atol=1e-10)
    grid = np.random.default_rng(3).uniform(-0.5, 10.5, (300, p)) * (x.max(axis=0) / 10.0)
    predicted, expected = model.predict(grid), reference.predict(grid)
    assert np.array_equal(np.isnan(predicted), np.isnan(expected))
    np.testing.assert_allclose(predicted, expected, rtol=0, atol=1e-12 * scale, equal_nan=True)
    # The statistics the method approximates are the same numbers; the
    # exact ones come from sums over the partitions, and the residual scale
    # sums its squares in another order.
    exact = case["options"].get("statistics") == "exact"
    for name in ("trace_", "one_delta_", "two_delta_", "enp_", "lookup_df_"):
        if exact:
            # trace, n - delta1, n - delta2 within 1e-10 relative.
            offset = n if "delta" in name else 0.0
            np.testing.assert_allclose(offset - getattr(model, name), offset - getattr(reference, name), rtol=1e-10,
                                       err_msg=name)
        else:
            assert np.array_equal(getattr(model, name), getattr(reference, name), equal_nan=True), name
    np.testing.assert_allclose(model.residual_sd_, reference.residual_sd_, rtol=1e-10)
    if case["options"].get("statistics") != "none":
        # Standard errors and intervals from the factor of the parts'
        # operators.
        ours, theirs = model.predict(grid, se=True), reference.predict(grid, se=True)
        largest = np.nanmax(theirs.se)
        np.testing.assert_allclose(ours.se, theirs.se, rtol=0, atol=case.get("se", 1e-10) * largest, equal_nan=True)
        assert ours.df == theirs.df and ours.residual_scale == pytest.approx(theirs.residual_scale, rel=1e-10)
        for kind in ("confidence", "prediction"):
            for a, b in zip(ours.interval(0.9, kind), theirs.interval(0.9, kind)):
                np.testing.assert_allclose(a, b, rtol=0, atol=1e-10 * (scale + largest), equal_nan=True)
    np.testing.assert_array_equal(model.scales_, reference.scales_) if p == 1 else \
        np.testing.assert_allclose(model.scales_, reference.scales_, rtol=1e-13)
    assert model.options_ == reference.options_
    if case.get("shape") == "collinear":
        assert model._fit_record["vertex_fits"]["about the centroid"] > 0


def test_frame_columns_give_series_like_the_frame(client):
    x, y, w = make_data(4000, 2, 5, weights=True, outliers=True)
    frame = pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "y": y, "w": w},
                         index=np.random.default_rng(2).permutation(4000) + 100)
    data = dd.from_pandas(frame, npartitions=5, sort=False)
    options = dict(span=0.5, family="symmetric", iterations=2)
    model = qd.fit(["a", "b"], "y", "w", data=data, progress=False, **options)
    reference = quarvel.Loess(**options).fit(frame[["a", "b"]], frame.y, frame.w)
    fitted = model.fitted_.compute()
    assert isinstance(fitted, pd.Series) and list(fitted.index) == list(frame.index)
    assert model.fitted_.npartitions == data.npartitions
    np.testing.assert_allclose(fitted.to_numpy(), reference.fitted_.to_numpy(), atol=1e-12 * np.abs(y).max())
    assert list(model.feature_names_in_) == ["a", "b"]
    grid = pd.DataFrame({"b": [2.0, 5.0], "a": [3.0, 7.0]})
    np.testing.assert_allclose(model.predict(grid), reference.predict(grid), atol=1e-12 * np.abs(y).max())


def test_saved_and_pickled_models_predict_as_the_fit(client):
    x, y, _ = make_data(3000, 2, 9)
    model = qd.fit(da.from_array(x, chunks=(800, 2)), da.from_array(y, chunks=800), progress=False, span=0.4)
    grid = np.random.default_rng(4).uniform(0.0, 10.0, (200, 2))
    values = model.predict(grid)
    loaded = quarvel.Loess.from_bytes(model.to_bytes())
    unpickled = pickle.loads(pickle.dumps(model))
    for other in (loaded, unpickled):
        assert np.array_equal(other.predict(grid).view(np.uint64), values.view(np.uint64))
        assert other.enp_ == model.enp_ and other.residual_sd_ == model.residual_sd_
        # The per-row results live with the data: a saved model has none.
        assert not hasattr(other, "fitted_")
    # The saved model holds no observations: far fewer bytes than the data
    # without the factor, and the factor's r x r numbers and its maps more
    # with it.
    bare = qd.fit(da.from_array(x, chunks=(800, 2)), da.from_array(y, chunks=800), progress=False, span=0.4,
                  standard_errors=False)
    assert len(bare.to_bytes()) < x.nbytes / 10
    r = 3 * model._fit_record["vertices"]
    assert len(model.to_bytes()) < len(bare.to_bytes()) + 8 * r * (r + 60)
    assert "Number of observations: 3000" in str(model.summary())
    # The factor behind standard errors is saved with the model.
    se = model.predict(grid, se=True).se
    for other in (loaded, unpickled):
        assert np.array_equal(other.predict(grid, se=True).se.view(np.uint64), se.view(np.uint64))


def test_below_500_rows_the_trace_is_exact(client):
    # trace="auto" as quarvel_fit decides it: the exact trace (and the
    # approximate deltas from it) below 500 rows, from the parts' operators.
    x, y, _ = make_data(400, 2, 11)
    model = qd.fit(da.from_array(x, chunks=(150, 2)), da.from_array(y, chunks=150), progress=False, span=0.6)
    reference = quarvel.Loess(span=0.6).fit(x, y)
    assert model.options_["trace"] == reference.options_["trace"]
    for name in ("trace_", "one_delta_", "two_delta_", "enp_", "lookup_df_", "residual_sd_"):
        offset = 400 if "delta" in name else 0.0
        np.testing.assert_allclose(offset - getattr(model, name), offset - getattr(reference, name), rtol=1e-10,
                                   err_msg=name)


def test_a_factor_not_formed_says_why(client, monkeypatch):
    x, y, _ = make_data(2000, 2, 9)
    xs, ys = da.from_array(x, chunks=(500, 2)), da.from_array(y, chunks=500)
    grid = x[:5]
    model = qd.fit(xs, ys, progress=False, standard_errors=False)
    assert model.predict(grid).shape == (5,)
    with pytest.raises(quarvel.ModelError, match="standard errors need the operator's factor.*standard_errors=False"):
        model.predict(grid, se=True)
    # An operator of more rows than the library factors (here a limit made
    # small): no factor, and the exact statistics are refused before the
    # fitting passes.
    monkeypatch.setattr(qd._dask_fit.capi, "LOW_RANK_LIMIT", 8)
    model = qd.fit(xs, ys, progress=False)
    with pytest.raises(quarvel.ModelError, match="at most 8 rows"):
        model.predict(grid, se=True)
    with pytest.raises(ValueError, match="exact statistics .* at most 8 rows"):
        qd.fit(xs, ys, progress=False, statistics="exact")


SELECTION_PARTS = {
    "alike": lambda rng, keys: np.array_split(rng.permutation(keys), 9),
    "sorted": lambda rng, keys: np.array_split(keys, 10),
    "tied": lambda rng, keys: [np.round(p, 1) for p in np.array_split(rng.permutation(keys), 7)],
    "very unequal": lambda rng, keys: [keys[:10], keys[10:1_500_000], keys[1_500_000:]],
    "empty and constant": lambda rng, keys: [np.array([]), np.full(100_000, 2.0), keys[::40]],
}


@pytest.mark.parametrize("split", SELECTION_PARTS.values(), ids=SELECTION_PARTS.keys())
def test_selection_is_exact_whatever_the_parts(split):
    # The order statistics of the fit's passes, from counts, order
    # statistics and windows of the parts alone: the value and the counts
    # below it and at or below it, exactly, in a few rounds.
    rng = np.random.default_rng(0)
    parts = split(rng, np.sort(rng.uniform(0.0, 5.0, 2_000_000)))
    keys = np.sort(np.concatenate(parts))
    ranks = [1, keys.size // 2, keys.size * 3 // 4 + 1, keys.size]
    selection = qd._dask_fit.Selection(ranks, [keys.size] * len(ranks), len(parts))
    while selection.open():
        requests = selection.requests()
        selection.take([qd._dask_fit.select_round(lambda t, cache, part=part: part, requests) for part in parts])
    for t, r in enumerate(ranks):
        assert selection.value[t] == keys[r - 1]
        assert selection.below[t] == np.searchsorted(keys, keys[r - 1], "left")
        assert selection.at_most[t] == np.searchsorted(keys, keys[r - 1], "right")
    assert selection.rounds <= 4


REFUSED = {
    "direct surface": (dict(surface="direct"), ValueError, "from the observations"),
    "extrapolation": (dict(extrapolate=True), ValueError, "outside the box"),
    "missing dropped": (dict(missing="drop"), ValueError, "dropna"),
    "degree 5": (dict(degree=5), ValueError, "degree=5"),
    "unknown option": (dict(spam=1), TypeError, "spam"),
    "a dropped square of a line": (dict(drop_square=[0]), quarvel.ModelError, "degree 1"),
}


@pytest.mark.parametrize("options, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_options_that_need_the_data_are_refused_at_once(options, error, message):
    # No cluster: nothing may run before the refusal.
    x = da.zeros((100, 2), chunks=(50, 2))
    with pytest.raises(error, match=message):
        qd.fit(x, x[:, 0], **options)


def test_data_that_cannot_be_fitted_name_partition_and_row(client):
    x, y, _ = make_data(2000, 2, 3)
    y[1234] = np.nan
    with pytest.raises(ValueError, match="y in row 234 of partition 2 is not finite"):
        qd.fit(da.from_array(x, chunks=(500, 2)), da.from_array(y, chunks=500), progress=False)
    y[1234] = 0.0
    with pytest.raises(ValueError, match="every weight is 0"):
        qd.fit(da.from_array(x, chunks=(500, 2)), da.from_array(y, chunks=500), da.zeros(2000, chunks=500),
               progress=False)
    with pytest.raises(quarvel.ModelError, match="too few"):
        qd.fit(da.from_array(x[:3], chunks=(2, 2)), da.from_array(y[:3], chunks=2), progress=False)
    with pytest.raises(TypeError, match="Dask array"):
        qd.fit(x, y)


def test_one_progress_bar_with_its_total_fixed_at_the_start(client, monkeypatch):
    bars = []

    class Bar:
        def __init__(self, total, **kwargs):
            self.total, self.n, self.seen = total, 0, []
            bars.append(self)

        def update(self, step):
            self.n += step
            self.seen.append((self.n, self.total))

        def close(self):
            self.closed = True

    monkeypatch.setattr(quarvel._loess, "_tqdm", lambda: Bar)
    x, y, _ = make_data(3000, 2, 1, outliers=True)
    qd.fit(da.from_array(x, chunks=(1000, 2)), da.from_array(y, chunks=1000), family="symmetric", iterations=2)
    assert len(bars) == 1
    bar = bars[0]
    assert bar.closed and bar.n == bar.total
    assert all(total == bar.total for _, total in bar.seen)
    # It moves with the passes and stays below its total until the end.
    assert len(bar.seen) > 10 and all(n < bar.total for n, _ in bar.seen[:-1])


# ---------------------------------------------------------------------------
# Failures of the cluster.

def recomputable(n, seed, chunk):
    """x and y as a graph the scheduler can compute again anywhere."""
    state = da.random.RandomState(seed)
    x = state.uniform(0.0, 10.0, size=(n, 2), chunks=(chunk, 2))
    y = da.sin(x[:, 0]) + da.cos(x[:, 1]) + 0.3 * state.standard_normal(n, chunks=chunk)
    return x, y


def test_worker_killed_mid_fit_gives_the_same_bits(client):
    x, y = recomputable(240_000, 8, 20_000)
    options = dict(span=0.3, family="symmetric", iterations=2)
    undisturbed = qd.fit(x, y, progress=False, **options).to_bytes()
    done = {}

    def fit():
        try:
            done["model"] = qd.fit(x, y, progress=False, **options)
        except BaseException as error:  # raised in the test below
            done["error"] = error

    thread = threading.Thread(target=fit)
    thread.start()

    class Running:
        def done(self):
            return not thread.is_alive()

        def result(self, timeout):
            thread.join(timeout)
            return done

    # A worker dies while the parts' sums of a pass are being formed; its
    # tasks, and the per-row results it held, are made again elsewhere.
    kill_workers_during(client, Running(), "quarvel-fit-sums")
    thread.join()
    if "error" in done:
        raise done["error"]
    assert done["model"].to_bytes() == undisturbed


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's own memory leaves a worker's limit no meaning")
def test_a_fit_larger_than_a_workers_memory(tmp_path):
    """Workers of 400 MB: the in-memory fit of the data in one of them
    fails (the nanny kills it), the fit over the partitions completes and
    agrees with the in-memory fit made here."""
    n = 3_200_000
    with dask.config.set({"distributed.scheduler.allowed-failures": 0,
                          "distributed.worker.memory.spill": False,
                          "temporary-directory": str(tmp_path)}):
        with loopback_cluster(2, memory_limit="400MB") as small:
            x, y = recomputable(n, 12, 100_000)
            x, y = dask.persist(x, y)

            def whole(x, y):
                return quarvel.Loess(threads=1).fit(x, y).enp_

            with pytest.raises(distributed.scheduler.KilledWorker):
                small.compute(dask.delayed(whole)(x, y)).result()
            model = qd.fit(x, y, progress=False)
            # What a part sends per pass does not grow with its rows: per
            # vertex a window of keys and some order statistics, or a triangle.
            record = model._fit_record
            assert record["largest_result"] <= record["vertices"] * (qd._dask_fit.WINDOW + 200)
            xs, ys = dask.compute(x, y)
            sample = np.linspace(0, n - 1, 1000, dtype=int)
            fitted = model.fitted_.compute()[sample]
    reference = quarvel.Loess().fit(xs, ys)
    np.testing.assert_allclose(fitted, reference.fitted_[sample], atol=1e-12 * np.abs(ys).max())
