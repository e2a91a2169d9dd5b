"""Ctrl-C while the library works, as a user presses it: real SIGINTs sent
from outside to a child process at random moments of a long call.  Each must
raise KeyboardInterrupt in the child (never the library's cancellation
status, never an exception printed by ctypes and lost), and the library must
work as before afterwards."""

import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# The child: long calls by name, each a function of (threads, progress) that
# runs for seconds unless it is cancelled.  A case is one more entry here.
CHILD = textwrap.dedent(r"""
    import sys
    import numpy as np
    import quarvel

    rng = np.random.default_rng(5)
    X2 = rng.uniform(0.0, 1.0, size=(60000, 2))
    Y2 = np.sin(5.0 * X2[:, 0]) + X2[:, 1] ** 2 + 0.2 * rng.standard_normal(len(X2))
    X1 = rng.uniform(0.0, 1.0, 40000)
    Y1 = np.sin(8.0 * X1) + 0.3 * rng.standard_normal(len(X1))
    SPANS = np.linspace(0.05, 1.0, 600)

    CASES = {
        # A fit: a local fit at each of 60 000 points.
        "fit": lambda threads, progress: quarvel.Loess(surface="direct", threads=threads,
                                                       progress=progress).fit(X2, Y2),
        # A span selection: 600 candidate fits.
        "select_span": lambda threads, progress: quarvel.select_span(X1, Y1, spans=SPANS, threads=threads,
                                                                     progress=progress),
        # A prediction with standard errors at 3 million points (the model's
        # operator factored once, at its first standard errors, made before
        # the first such call starts).
        "predict": lambda threads, progress: MODEL.set_params(threads=threads, progress=progress).predict(
            Z2, se=True),
    }
    MODEL = Z2 = None

    def prepare(name):
        global MODEL, Z2
        if name == "predict" and MODEL is None:
            MODEL = quarvel.Loess(span=0.05, progress=False).fit(X2, Y2)
            MODEL.predict(X2[:1], se=True)
            Z2 = np.random.default_rng(6).uniform(0.05, 0.95, size=(3000000, 2))

    # What the library must still give after each interruption, bit for bit.
    XS = np.linspace(0.0, 1.0, 150)
    YS = np.cos(4.0 * XS)

    def check():
        prediction = quarvel.Loess(span=0.4).fit(XS, YS).predict(XS[::7], se=True)
        return np.concatenate([prediction.values, prediction.se]).tobytes()

    expected = check()
    print("ready", flush=True)
    for line in sys.stdin:
        name, threads, progress = line.split()
        progress = {"None": None, "True": True, "False": False}[progress]
        prepare(name)
        try:
            print("started", flush=True)
            CASES[name](int(threads), progress)
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "interrupted"
        except BaseException as exc:
            outcome = "raised " + type(exc).__name__ + ": " + " ".join(str(exc).split())
        print(outcome, "|", "working" if check() == expected else "broken", flush=True)
""")

CASE_NAMES = ["fit", "select_span", "predict"]
TRIALS = 40
# The signal comes this long after the child says the call starts: at most
# well within the shortest of the calls above on a fast machine (a second).
LONGEST_DELAY = 0.4


def read_line(child, timeout):
    ready, _, _ = select.select([child.stdout], [], [], timeout)
    if not ready:
        pytest.fail(f"the child said nothing for {timeout} s")
    return child.stdout.readline().strip()


@pytest.mark.parametrize("case", CASE_NAMES)
def test_a_real_ctrl_c_at_any_moment_raises_keyboard_interrupt(case, tmp_path):
    rng = np.random.default_rng(20240611 + CASE_NAMES.index(case))
    delays = rng.uniform(0.0, LONGEST_DELAY, TRIALS)
    settings = [(threads, progress) for threads in (0, 1) for progress in ("False", "True", "None")]
    stderr = open(tmp_path / "stderr.txt", "w+")
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, "-B", str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=stderr, text=True, bufsize=1, env=dict(os.environ))
    outcomes = []
    try:
        assert read_line(child, 120) == "ready"
        for trial, delay in enumerate(delays):
            threads, progress = settings[trial % len(settings)]
            child.stdin.write(f"{case} {threads} {progress}\n")
            child.stdin.flush()
            assert read_line(child, 60) == "started"
            select.select([], [], [], delay)
            child.send_signal(signal.SIGINT)
            outcome = read_line(child, 120)
            outcomes.append((round(float(delay), 3), threads, progress, outcome))
        child.stdin.close()
        assert child.wait(60) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    stderr.seek(0)
    errors = stderr.read()
    wrong = [o for o in outcomes if o[3] != "interrupted | working"]
    assert not wrong, f"{len(wrong)} of {TRIALS} Ctrl-C went wrong: {wrong}\n{errors[-3000:]}"
    assert "Exception ignored" not in errors and "Traceback" not in errors, errors[-3000:]


def small_data():
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, 1.0, size=(300, 2))
    return x, np.sin(4.0 * x[:, 0]) + x[:, 1] + 0.1 * rng.standard_normal(300)


class SignallingBar:
    """A progress bar that sends SIGINT to this process at its first
    update, so that the signal arrives inside the progress callback."""

    def __init__(self, **kwargs):
        self.n, self.sent = 0, False

    def update(self, step):
        if not self.sent:
            self.sent = True
            signal.raise_signal(signal.SIGINT)
        self.n += step

    def refresh(self):
        self.update(0)

    def close(self):
        pass


@pytest.mark.parametrize("handler, outcome", [
    ("default", KeyboardInterrupt),   # the program's usual Ctrl-C
    ("own error", LookupError),       # a handler of the program's that raises: its exception
    ("own, quiet", None),             # a handler that raises nothing: the call goes on
    ("ignored", None),                # SIGINT ignored
])
@pytest.mark.parametrize("call", ["fit", "select_span"])
def test_a_ctrl_c_in_the_callback_meets_the_program_s_own_handler(call, handler, outcome, monkeypatch):
    import quarvel
    x, y = small_data()
    expected = quarvel.Loess(progress=False).fit(x, y).fitted_
    seen = []

    def quiet(signum, frame):
        seen.append(signum)

    def raising(signum, frame):
        raise LookupError("stop")

    installed = {"default": signal.default_int_handler, "own error": raising, "own, quiet": quiet,
                 "ignored": signal.SIG_IGN}[handler]
    previous = signal.signal(signal.SIGINT, installed)
    monkeypatch.setattr(quarvel._loess, "_tqdm", lambda: SignallingBar)
    try:
        model = quarvel.Loess(progress=True)
        run = (lambda: model.fit(x, y)) if call == "fit" else (
            lambda: quarvel.select_span(x, y, spans=[0.5, 0.9], progress=True))
        if outcome is None:
            run()
        else:
            with pytest.raises(outcome):
                run()
            assert not hasattr(model, "fitted_")
        assert signal.getsignal(signal.SIGINT) is installed
    finally:
        signal.signal(signal.SIGINT, previous)
    # The program's quiet handler ran for each signal (a bar's, and in
    # select_span that of its closing fit), and no other handler did.
    assert set(seen) == ({signal.SIGINT} if handler == "own, quiet" else set())
    monkeypatch.undo()
    assert np.array_equal(quarvel.Loess(progress=False).fit(x, y).fitted_, expected)
