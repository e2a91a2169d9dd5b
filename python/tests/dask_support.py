"""The LocalCluster of the quarvel.dask tests (bound to 127.0.0.1 alone),
and what they do to it: settle it, kill its workers while a job runs."""

import contextlib
import logging
import os
import signal
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

LOOPBACK = "tcp://127.0.0.1:"


def listening_addresses(pid):
    """The local addresses of the TCP sockets process `pid` listens on (an
    IPv6 address in full, an IPv4 one dotted)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    addresses = []
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as lines:
                rows = [line.split() for line in lines.readlines()[1:]]
        except OSError:
            continue
        for row in rows:
            host, state, inode = row[1].split(":")[0], row[3], row[9]
            if state != "0A" or inode not in inodes:  # 0A: listening
                continue
            if len(host) == 8:
                addresses.append(".".join(str(b) for b in reversed(bytes.fromhex(host))))
            else:
                addresses.append(host)
    return addresses


def running_addresses(dask_scheduler):
    """The addresses of the workers the scheduler counts as running (run on
    the scheduler)."""
    return sorted(ws.address for ws in dask_scheduler.running)


def settled_workers(client, count=2, gone=(), timeout=60.0):
    """Waits until the scheduler lists exactly `count` workers, all of them
    running and answering from a live process whose id is not in `gone`;
    returns their addresses.

    The scheduler's view lags behind the processes: a worker just started
    is listed before it counts as running, and a worker just killed stays
    listed, and running, until the scheduler notices that its connection
    closed.  The tests that kill workers start from this settled state and
    leave it behind them."""
    deadline = time.monotonic() + timeout
    while True:
        listed = sorted(client.scheduler_info()["workers"])
        running = client.run_on_scheduler(running_addresses)
        if len(running) == count and running == listed:
            # A worker that is dead but still listed answers with an error.
            pids = client.run(os.getpid, workers=running, on_error="return")
            if sorted(pids) == running and all(isinstance(pid, int) and pid not in gone for pid in pids.values()):
                return running
        assert time.monotonic() < deadline, f"workers did not settle: listed {listed}, running {running}"
        time.sleep(0.05)


@contextlib.contextmanager
def loopback_cluster(workers=2, **worker_options):
    """A client of `workers` worker processes of one thread each, on
    loopback only, without a dashboard (worker_options go to the workers:
    memory_limit, ...); closed on leaving, failed or not.

    The scheduler and every worker serve HTTP (health and metrics) even with
    the dashboard off, on every interface unless given an address: each is
    given one on loopback."""
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                       scheduler_kwargs={"dashboard": False}, silence_logs=logging.ERROR,
                                       **worker_options)
    try:
        client = distributed.Client(cluster)
    except BaseException:
        cluster.close()
        raise
    try:
        addresses = [cluster.scheduler_address] + list(client.scheduler_info()["workers"])
        addresses += [nanny.address for nanny in cluster.workers.values()]
        assert all(a.startswith(LOOPBACK) for a in addresses), addresses
        # What the processes listen on, as the kernel sees it: the
        # scheduler and nannies live in this process, the workers in theirs.
        pids = [os.getpid()] + list(client.run(os.getpid).values())
        listening = [address for pid in pids for address in listening_addresses(pid)]
        assert listening and all(address == "127.0.0.1" for address in listening), listening
        settled_workers(client, count=workers)
        yield client
    finally:
        client.close()
        cluster.close()


@pytest.fixture(scope="module")
def client():
    """The module's cluster of two workers (loopback_cluster)."""
    with loopback_cluster() as c:
        yield c


def bits(values):
    """The bits of float64 values, so that NaN compares equal to NaN and -0
    differs from 0."""
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def assert_bitwise(actual, expected):
    np.testing.assert_array_equal(bits(actual), bits(expected))


def holders_of_shared_inputs(dask_scheduler, task):
    """The workers holding in memory a key that every task named `task`
    takes (run on the scheduler)."""
    tasks = [ts for key, ts in dask_scheduler.tasks.items() if task in str(key)]
    shared = set.intersection(*({dep.key for dep in ts.dependencies} for ts in tasks))
    return sorted({ws.address for key in shared for ws in dask_scheduler.tasks[key].who_has})


def kill_workers_during(client, job, task, shared_inputs=False):
    """Kills (SIGKILL) a worker process while it holds a task whose key
    names `task`, with the job not yet done, and with it (given
    `shared_inputs`) every worker holding a key that all such tasks take;
    waits until the cluster has its two workers again, the killed ones gone
    (whether the job succeeded or not, so that the next test starts whole),
    and returns the job's result."""
    pids = client.run(os.getpid)
    victims = []
    deadline = time.monotonic() + 60.0
    while not victims and time.monotonic() < deadline and not job.done():
        for worker, keys in client.processing().items():
            if any(task in str(key) for key in keys):
                victims = [worker]
                break
        else:
            time.sleep(0.005)
    assert victims and not job.done(), "the job ended before a worker could be stopped"
    if shared_inputs:
        victims += client.run_on_scheduler(holders_of_shared_inputs, task=task)
    gone = sorted({pids[worker] for worker in victims})
    for pid in gone:
        os.kill(pid, signal.SIGKILL)
    try:
        result = job.result(timeout=120)
    finally:
        settled_workers(client, gone=gone)
    return result


