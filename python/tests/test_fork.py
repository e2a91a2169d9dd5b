"""A process that forks after a threaded fit: parent and child (os.fork, and
the workers of a multiprocessing pool with the fork start method) keep
fitting on threads, with the same doubles.  Each scenario runs in a child
interpreter with a deadline, so that a hang fails the test instead of
blocking the run."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

SCENARIO = textwrap.dedent("""
    import multiprocessing
    import os
    import sys

    import numpy as np
    import quarvel

    rng = np.random.default_rng(5)
    n = 60000  # enough work for the vertex fits to run on several threads
    x = rng.uniform(size=(n, 2))
    y = np.sin(5 * x[:, 0]) * x[:, 1] + rng.normal(scale=0.1, size=n)


    def fitted(threads):
        return np.asarray(quarvel.Loess(threads=threads).fit(x, y).fitted_).tobytes()


    if __name__ == "__main__":
        how, threads = sys.argv[1], int(sys.argv[2])
        expected = fitted(1)
        if fitted(threads) != expected:
            sys.exit("threaded fit differs before the fork")
        if len(os.listdir("/proc/self/task")) < 2:
            sys.exit("the threaded fit started no thread: nothing is tested")
        if how == "fork":
            child = os.fork()
            if child == 0:
                os._exit(0 if fitted(threads) == expected and fitted(threads) == expected else 3)
            parent = fitted(threads)
            _, status = os.waitpid(child, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"the child ended with {os.waitstatus_to_exitcode(status)}")
            if parent != expected:
                sys.exit("the parent's fit after the fork differs")
        else:
            with multiprocessing.get_context("fork").Pool(2) as pool:
                results = pool.map(fitted, [threads] * 4)
            if any(r != expected for r in results):
                sys.exit("a pool worker's fit differs")
            if fitted(threads) != expected:
                sys.exit("the parent's fit after the pool differs")
        print("ok")
""")


@pytest.mark.parametrize("how", ["fork", "pool"])
@pytest.mark.parametrize("threads", [0, 4])
def test_fits_on_threads_go_on_in_parent_and_child_after_a_fork(tmp_path, how, threads):
    script = tmp_path / "scenario.py"
    script.write_text(SCENARIO)
    # In a session of its own, so that a hung child of the scenario's (which
    # holds its output open) is killed with it.
    run = subprocess.Popen([sys.executable, str(script), how, str(threads)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = run.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        run.communicate()
        pytest.fail(f"{how} after a fit on threads={threads} hung (killed after 120 s)")
    assert run.returncode == 0, err + out
    assert out.strip() == "ok"
