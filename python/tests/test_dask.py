"""quarvel.dask on a LocalCluster of worker processes: every result is
compared bitwise with the same fits and predictions made one by one in this
process."""

import hashlib
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402

import quarvel  # noqa: E402
import quarvel.dask as qd  # noqa: E402
from dask_support import assert_bitwise, client, kill_workers_during, settled_workers  # noqa: E402,F401

# ---------------------------------------------------------------------------
# Many groups.

def group_frame(seed=7):
    """Rows of six groups interleaved at random, with an index that is not
    sorted: groups "a", "b" and a group whose key is missing fit; "c" has
    two rows (too few for the span); "d" has a NaN response, "e" an
    infinite predictor."""
    rng = np.random.default_rng(seed)
    sizes = {"a": 60, "b": 35, "c": 2, "d": 30, "e": 25, None: 24}
    keys = np.concatenate([[key] * size for key, size in sizes.items()]).astype(object)
    n = len(keys)
    frame = pd.DataFrame({
        "site": keys,
        "u": rng.uniform(0.0, 10.0, n),
        "v": rng.uniform(-1.0, 1.0, n),
        "w": rng.uniform(0.5, 2.0, n),
        "label": [f"r{i}" for i in range(n)],
    })
    frame["y"] = np.sin(frame.u) + frame.v ** 2 + 0.2 * rng.standard_normal(n)
    frame.loc[frame.index[frame.site == "d"][3], "y"] = np.nan
    frame.loc[frame.index[frame.site == "e"][5], "u"] = np.inf
    frame = frame.iloc[rng.permutation(n)]
    frame.index = rng.permutation(np.arange(1000, 1000 + n))
    return frame


def serial_groups(frame, by, x, y, weights, se, options):
    """{key: (index labels, fitted, se, fit or None)} from fits made here,
    group by group on the rows in input order."""
    out = {}
    for key, positions in frame.groupby(by, sort=False, dropna=False).indices.items():
        rows = frame.iloc[positions]
        xs = rows[x].to_numpy(dtype=np.float64)
        ys = rows[y].to_numpy(dtype=np.float64)
        ws = None if weights is None else rows[weights].to_numpy(dtype=np.float64)
        nan = np.full(len(rows), np.nan)
        try:
            # The named columns, which parametric= may name.
            model = quarvel.Loess(**options).fit(rows[x], ys, weights=ws)
        except Exception:
            out[key] = (rows.index, nan, nan, None)
            continue
        errors = model.predict(xs, se=True).se if se else None
        out[key] = (rows.index, model.fitted_, errors, model)
    return out


def key_of(value):
    return None if value is None or (isinstance(value, float) and np.isnan(value)) else value


def split_with_empty(frame, pieces):
    """A Dask frame of `pieces` partitions, the second one empty."""
    bounds = np.linspace(0, len(frame), pieces, dtype=int)
    parts = [frame.iloc[:0]] + [frame.iloc[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    parts[0], parts[1] = parts[1], parts[0]
    return dd.from_delayed([dask.delayed(p) for p in parts], meta=frame.iloc[:0])


GROUP_CASES = {
    "defaults": dict(x="u", weights=None, se=True, options={}),
    "quadratic robust weighted": dict(x="u", weights="w", se=True,
                                       options=dict(span=0.6, degree=2, family="symmetric", iterations=3)),
    "two predictors": dict(x=["u", "v"], weights=None, se=False, options=dict(span=0.9)),
    "one of them parametric, by name": dict(x=["u", "v"], weights=None, se=False,
                                            options=dict(span=0.9, parametric=["v"])),
    "missing dropped": dict(x="u", weights="w", se=True, options=dict(missing="drop")),
}


@pytest.mark.parametrize("source", ["dask with an empty partition", "pandas"])
@pytest.mark.parametrize("case", GROUP_CASES.values(), ids=GROUP_CASES.keys())
def test_groups_equal_serial_fits(client, case, source):
    frame = group_frame()
    data = split_with_empty(frame, 4) if source.startswith("dask") else frame
    # More partitions than groups: some shuffled partitions are empty too.
    rows, summaries = qd.smooth_groups(data, "site", case["x"], "y", case["weights"], se=case["se"],
                                       summaries=True, npartitions=9, **case["options"])
    rows, summaries = dask.compute(rows, summaries)
    expected = serial_groups(frame, "site", case["x"], "y", case["weights"], case["se"], case["options"])

    # Every row once, with its columns as they were.
    assert sorted(rows.index) == sorted(frame.index)
    pd.testing.assert_frame_equal(rows[frame.columns].loc[frame.index], frame)
    assert list(rows.columns) == list(frame.columns) + ["fitted"] + (["se"] if case["se"] else []) + ["reason"]
    assert len(summaries) == len(expected)
    # One index over the groups of every partition.
    assert list(summaries.index) == list(range(len(expected)))
    dropped = case["options"].get("missing") == "drop"

    for key, (labels, fitted, errors, model) in expected.items():
        # The group's rows are together and in their input order.
        got = rows[rows.site.isna()] if key_of(key) is None else rows[rows.site == key]
        assert list(got.index) == list(labels), key
        positions = [rows.index.get_loc(label) for label in labels]
        assert positions == list(range(positions[0], positions[0] + len(labels))), key
        assert_bitwise(got.fitted, fitted)
        if case["se"]:
            assert_bitwise(got.se, errors)
        summary = summaries[summaries.site.isna()] if key_of(key) is None else summaries[summaries.site == key]
        assert len(summary) == 1, key
        summary = summary.iloc[0]
        # The rows the fit used: under missing="drop", not those with a NaN.
        complete = ~frame.loc[labels, [*np.atleast_1d(case["x"]), "y"] + ([case["weights"]] if case["weights"] else [])
                              ].isna().any(axis=1)
        assert summary.n == (complete.sum() if dropped else len(labels)), key
        assert model is None or summary.n == model.n_observations_, key
        if model is None:
            assert summary.status != "ok" and summary.reason, key
            assert (got.reason == summary.reason).all()
            assert np.isnan(summary.enp) and np.isnan(summary.residual_sd)
        else:
            assert summary.status == "ok" and summary.reason == "" and (got.reason == "").all(), key
            assert_bitwise([summary.enp, summary.residual_sd], [model.enp_, model.residual_sd_])

    statuses = dict(zip(summaries.site.map(key_of), summaries.status))
    assert statuses["c"] == "too_small"
    assert statuses["d"] == ("ok" if dropped else "not_finite")
    # An infinity is no missing value: dropping NaN may or may not drop it.
    assert statuses["e"] in ({"ok", "not_finite"} if dropped else {"not_finite"})
    assert statuses["a"] == statuses["b"] == statuses[None] == "ok"


def test_groups_by_several_columns_keep_order(client):
    frame = group_frame(seed=3)
    frame = frame[frame.site.isin(["a", "b"])].assign(half=lambda f: (f.v > 0).astype(int))
    rows = qd.smooth_groups(dd.from_pandas(frame, npartitions=3, sort=False), ["site", "half"], "u", "y",
                            npartitions=2).compute()
    expected = serial_groups(frame, ["site", "half"], "u", "y", None, False, {})
    assert len(expected) == 4
    for (site, half), (labels, fitted, _, model) in expected.items():
        assert model is not None
        got = rows[(rows.site == site) & (rows.half == half)]
        assert list(got.index) == list(labels)
        assert_bitwise(got.fitted, fitted)


@pytest.mark.parametrize("sorted_index", [True, False])
def test_groups_keyed_by_the_index(client, sorted_index):
    # Indexed by the group key with known divisions, each group lies in one
    # partition and is fitted there; without divisions the rows are
    # shuffled as for a column.
    frame = group_frame(seed=5)
    frame = frame[frame.site.isin(["a", "b", "c", "e"])].set_index("site")
    data = dd.from_pandas(frame, npartitions=3, sort=sorted_index)
    assert data.known_divisions == sorted_index
    rows = qd.smooth_groups(data, "site", "u", "y", summaries=False)
    shuffles = [key for key in rows.__dask_graph__() if "shuffle" in str(key)]
    assert bool(shuffles) != sorted_index
    assert rows.divisions == (data.divisions if sorted_index else (None,) * (rows.npartitions + 1))
    rows = rows.compute()
    given = data.compute().reset_index()
    for key, (positions, fitted, _, _) in serial_groups(given, "site", "u", "y", None, False, {}).items():
        got = rows.loc[[key]]
        assert list(got.label) == list(given.label.iloc[positions]), key
        assert_bitwise(got.fitted, fitted)
    assert rows.index.name == "site" and list(rows.columns) == list(frame.columns) + ["fitted", "reason"]
    assert (rows.loc[["c"]].reason != "").all() and (rows.loc[["a"]].reason == "").all()


BAD_GROUP_CALLS = {
    "unknown column": (dict(x="nope"), KeyError),
    "text predictor": (dict(x="label"), TypeError),
    "text response": (dict(y="label"), TypeError),
    "result column taken": (dict(frame=group_frame().assign(fitted=1.0)), ValueError),
    "unknown option": (dict(spam=1), TypeError),
    "se without statistics": (dict(se=True, statistics="none"), ValueError),
    "not a frame": (dict(frame=np.zeros((3, 3))), TypeError),
}


@pytest.mark.parametrize("change, error", BAD_GROUP_CALLS.values(), ids=BAD_GROUP_CALLS.keys())
def test_groups_refuse_bad_calls_at_once(change, error):
    call = dict(frame=group_frame(), by="site", x="u", y="y")
    call.update(change)
    with pytest.raises(error):
        qd.smooth_groups(**call)


BAD_OPTIONS = {
    # Refused by the package's own checks of types and values.
    "degree 5": (dict(degree=5), ValueError, "degree=5"),
    "span -1": (dict(span=-1.0), ValueError, "span=-1"),
    "parametric by an unknown name": (dict(x=["u", "v"], parametric=["w"]), ValueError, "'w' is not a predictor"),
    # Refused by the library, for this many predictors.
    "a dropped square of a line": (dict(x=["u", "v"], drop_square=[0]), quarvel.ModelError, "degree 1"),
    "every predictor parametric": (dict(x=["u", "v"], parametric=[0, 1]), quarvel.ModelError, "parametric"),
}


@pytest.mark.parametrize("change, error, message", BAD_OPTIONS.values(), ids=BAD_OPTIONS.keys())
def test_bad_options_fail_when_the_graph_is_built(change, error, message):
    call = dict(frame=group_frame(), by="site", x="u", y="y")
    call.update(change)
    with pytest.raises(error, match=message):
        qd.smooth_groups(**call)


# ---------------------------------------------------------------------------
# One model, many points.

@pytest.fixture(scope="module")
def models():
    """Models of one predictor and of two, one of them fitted to named
    columns."""
    rng = np.random.default_rng(11)
    x = rng.uniform(0.0, 1.0, (300, 2))
    y = np.cos(4.0 * x[:, 0]) + x[:, 1] + 0.1 * rng.standard_normal(300)
    named = pd.DataFrame(x, columns=["a", "b"])
    return {1: quarvel.Loess(span=0.4).fit(x[:, :1], y), 2: quarvel.Loess(degree=2).fit(x, y),
            "named": quarvel.Loess(degree=2, span=0.5).fit(named, y)}


def test_prediction_is_independent_of_the_import():
    # Importing the package alone pulls in no Dask.
    code = "import sys, quarvel; print(sorted(m for m in ('dask', 'distributed') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "[]"


def point_array(m, p, seed):
    rng = np.random.default_rng(seed)
    points = rng.uniform(-0.1, 1.1, (m, p))
    points[7, 0] = np.nan
    return points


@pytest.mark.parametrize("p", [1, 2])
@pytest.mark.parametrize("se", [False, True])
def test_array_predictions_equal_serial(client, models, p, se):
    model = models[p]
    points = point_array(1000, p, seed=p)
    # Uneven row chunks, an empty one, and for p = 2 the columns split.
    chunks = ((250, 0, 333, 417), (1,) * p)
    array = da.from_array(points, chunks=chunks)
    out = qd.predict(model, array, se=se)
    serial = model.predict(points, se=se)
    if se:
        values, errors = dask.compute(out.values, out.se)
        assert_bitwise(values, serial.values)
        assert_bitwise(errors, serial.se)
        assert out.values.chunks == (chunks[0],)
        assert_bitwise([out.residual_scale, out.df], [model.residual_sd_, model.lookup_df_])
    else:
        assert out.chunks == (chunks[0],)
        assert_bitwise(out.compute(), serial)
    if p == 1:
        flat = qd.predict(model, da.from_array(points[:, 0], chunks=300), se=se)
        assert_bitwise((flat.values if se else flat).compute(), serial.values if se else serial)


@pytest.mark.parametrize("named", [False, True])
def test_frame_predictions_keep_index_and_partitions(client, models, named):
    model = models["named" if named else 2]
    points = pd.DataFrame(point_array(500, 2, seed=5), columns=["a", "b"],
                          index=np.random.default_rng(1).permutation(500))
    # Columns are matched by name when the model has names, else by place.
    given = points.assign(c=1.0)[["b", "c", "a"]] if named else points
    frame = split_with_empty(given, 5)
    out = qd.predict(model, frame, se=True)
    assert out.values.npartitions == frame.npartitions
    values, errors = dask.compute(out.values, out.se)
    serial = model.predict(points, se=True)
    assert list(values.index) == list(points.index) == list(errors.index)
    assert (values.name, errors.name) == ("values", "se")
    assert_bitwise(values, serial.values)
    assert_bitwise(errors, serial.se)

    series = qd.predict(models[1], dd.from_pandas(points.a, npartitions=3, sort=False)).compute()
    assert list(series.index) == list(points.index)
    assert_bitwise(series, models[1].predict(points[["a"]].to_numpy()))


def test_predictions_at_dates_convert_them_as_the_model_does(client):
    rng = np.random.default_rng(4)
    when = pd.Timestamp("2019-06-01") + pd.to_timedelta(np.sort(rng.uniform(0, 300, 200)), unit="D")
    y = np.sin(np.arange(200) / 15) + 0.1 * rng.standard_normal(200)
    model = quarvel.Loess(span=0.3).fit(pd.DataFrame({"when": when}), y)
    new = pd.DataFrame({"when": pd.date_range("2019-06-05", "2020-03-01", periods=300)})
    out = qd.predict(model, dd.from_pandas(new, npartitions=3, sort=False), se=True)
    values, errors = dask.compute(out.values, out.se)
    serial = model.predict(new, se=True)
    assert_bitwise(values, serial.values)
    assert_bitwise(errors, serial.se)
    series = qd.predict(model, dd.from_pandas(new["when"], npartitions=2, sort=False)).compute()
    assert_bitwise(series, serial.values)
    # Numbers where the model has dates are refused when the graph is built.
    with pytest.raises(TypeError, match="holds numbers and the model has a predictor of dates"):
        qd.predict(model, dd.from_pandas(pd.DataFrame({"when": np.arange(5.0)}), npartitions=1))


def test_model_goes_to_each_worker_once(client, models):
    model = models[2]
    payload = model.to_bytes()
    array = da.arange(4000.0, chunks=200).reshape(2000, 2) / 4000.0
    out = qd.predict(model, array)
    # One key of the graph holds the bytes and all twenty tasks take it:
    # the bytes are in the graph once, not once per partition.
    graph = dict(out.__dask_graph__())
    holding = [key for key, value in graph.items() if isinstance(value, bytes) and value == payload]
    assert len(holding) == 1
    assert out.npartitions == 20
    assert all(holding[0] in dask.core.get_dependencies(graph, key) for key in dask.core.flatten(out.__dask_keys__()))
    assert pickle.dumps(graph).count(payload) == 1
    assert_bitwise(out.compute(), model.predict(array.compute()))


def damaged(payload):
    middle = bytearray(payload)
    middle[len(middle) // 2] ^= 0x10
    return {
        "one bit flipped": bytes(middle),
        "truncated": payload[: len(payload) // 3],
        "empty": b"",
        "not a model": b"\x00" * 64,
        "tail cut": payload[:-1],
    }


def test_damaged_model_bytes_are_refused(client, models):
    model = models[1]
    payload = model.to_bytes()
    array = da.from_array(point_array(200, 1, seed=2), chunks=50)
    for name, bad in damaged(payload).items():
        with pytest.raises(Exception) as refused:
            qd.predict(bad, array)
        assert str(refused.value), name

    # Damaged after leaving the client: the worker refuses them, whether the
    # digest gives them away or only the model format does.
    pids = client.run(os.getpid)
    block = point_array(50, 1, seed=3)
    digest = hashlib.sha256(payload).hexdigest()
    for name, bad in damaged(payload).items():
        with pytest.raises(qd.ModelTransferError, match="damaged"):
            client.submit(qd._predict_block, block, bad, digest, 1, False, pure=False).result()
        with pytest.raises(Exception) as refused:
            client.submit(qd._predict_block, block, bad, hashlib.sha256(bad).hexdigest(), 1, False,
                          pure=False).result()
        assert not isinstance(refused.value, qd.ModelTransferError) and str(refused.value), name
    # No worker went down on the way.
    assert client.run(os.getpid) == pids
    assert_bitwise(qd.predict(payload, array).compute(), model.predict(array.compute()))


BAD_POINTS = {
    "three columns": (lambda: da.zeros((10, 3), chunks=5), ValueError),
    "three dimensions": (lambda: da.zeros((4, 2, 2), chunks=2), ValueError),
    "in memory": (lambda: np.zeros((10, 2)), TypeError),
    "missing column": (lambda: dd.from_pandas(pd.DataFrame({"a": [1.0], "c": [2.0]}), npartitions=1),
                       KeyError),
}


@pytest.mark.parametrize("make, error", BAD_POINTS.values(), ids=BAD_POINTS.keys())
def test_predict_refuses_bad_points(models, make, error):
    with pytest.raises(error):
        qd.predict(models["named"], make())


# ---------------------------------------------------------------------------
# A worker process killed while the job runs: the scheduler runs its tasks
# again elsewhere and the result is complete and equal.

def test_worker_killed_while_fitting_groups(client):
    rng = np.random.default_rng(5)
    groups, size = 160, 400
    frame = pd.DataFrame({"g": np.repeat(np.arange(groups), size), "x": rng.uniform(0.0, 1.0, groups * size)})
    frame["y"] = np.sin(8.0 * frame.x) + 0.3 * rng.standard_normal(len(frame))
    frame = frame.iloc[rng.permutation(len(frame))]
    rows = qd.smooth_groups(dd.from_pandas(frame, npartitions=8, sort=False), "g", "x", "y",
                            npartitions=16, span=0.3, degree=2)
    result = kill_workers_during(client, client.compute(rows), "_fit_partition")

    assert sorted(result.index) == sorted(frame.index)
    for key, (labels, fitted, _, model) in serial_groups(frame, "g", "x", "y", None, False,
                                                         dict(span=0.3, degree=2)).items():
        got = result[result.g == key]
        assert list(got.index) == list(labels)
        assert_bitwise(got.fitted, fitted)


def test_workers_holding_the_model_killed_while_predicting(client, models):
    # Every worker holding the model's bytes dies mid-job: the scheduler
    # sends them again to the workers started in their place, and their
    # tasks run again there.
    model = models[2]
    points = point_array(40_000, 2, seed=9)
    settled_workers(client)
    out = qd.predict(model, da.from_array(points, chunks=(1_000, 2)), se=True)
    both = kill_workers_during(client, client.compute(da.stack([out.values, out.se], axis=1)),
                               "_predict_block", shared_inputs=True)
    serial = model.predict(points, se=True)
    assert both.shape == (len(points), 2)
    assert_bitwise(both[:, 0], serial.values)
    assert_bitwise(both[:, 1], serial.se)


# ---------------------------------------------------------------------------
# Threads of the models inside the tasks.

def test_tasks_run_models_on_one_thread_unless_told(client, models):
    """A cluster runs a task per worker thread already: the models of the
    tasks use one thread each unless the caller gives `threads`."""
    def record_fits():
        # In each worker: every fit notes the thread count of its model.
        cls = quarvel.Loess
        seen, original = [], cls.fit

        def fit(self, *args, **kwargs):
            seen.append(self.threads)
            return original(self, *args, **kwargs)
        cls.fit, cls._recorded = fit, (seen, original)

    def take_record():
        cls = quarvel.Loess
        seen, original = cls._recorded
        cls.fit = original
        del cls._recorded
        return sorted(set(seen))

    def loaded_threads():
        # The setting of each loaded model in the library, not its Python
        # attribute: what the predictions of the task ran with.
        import ctypes

        from quarvel import _model_api as capi

        def library_threads(model):
            used = capi.Options()
            used.size = ctypes.sizeof(used)
            capi.call(model._handle.lib, "quarvel_model_options", model._handle.pointer, ctypes.byref(used))
            return used.threads
        return sorted({library_threads(entry[1]) for entry in qd._loaded.values()})

    def forget_models():
        qd._loaded.clear()

    frame = group_frame(seed=2)
    frame = frame[frame.site.isin(["a", "b"])]
    model = models[1]
    array = da.from_array(point_array(400, 1, seed=4), chunks=100)
    for given in (None, 3):
        extra = {} if given is None else {"threads": given}
        client.run(record_fits)
        try:
            qd.smooth_groups(frame, "site", "u", "y", npartitions=2, **extra).compute()
        finally:
            seen = client.run(take_record)
        expected = 1 if given is None else given
        assert [threads for worker in seen.values() for threads in worker] != []
        assert all(threads == [expected] for threads in seen.values() if threads), seen

        client.run(forget_models)
        qd.predict(model, array, **extra).compute()
        loaded = [threads for worker in client.run(loaded_threads).values() for threads in worker]
        assert loaded and set(loaded) == {expected}, loaded


def test_loaded_model_of_a_task_predicts_on_one_thread():
    # In a fresh process: the model as a worker loads it, with threads=1,
    # predicting at enough points that the library would choose several
    # threads.  One thread starts none (the threads of a parallel call stay
    # in the process after it).
    code = """if True:
        import hashlib, os, numpy as np, quarvel, quarvel.dask as qd
        rng = np.random.default_rng(3)
        x = rng.uniform(0.0, 10.0, 5_000)
        payload = quarvel.Loess(span=0.3, threads=1).fit(x, np.sin(x)).to_bytes()
        model = qd._model_for(payload, hashlib.sha256(payload).hexdigest(), 1)
        before = len(os.listdir("/proc/self/task"))
        model.predict(rng.uniform(0.0, 10.0, 1_000_000))
        print(len(os.listdir("/proc/self/task")) - before)
    """
    started = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert int(started) == 0
