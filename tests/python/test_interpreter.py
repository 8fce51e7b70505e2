"""A build's life beside the interpreter: Ctrl-C stops a long build, a build outlives interpreter shutdown."""

import subprocess
import sys
import textwrap

import pytest

from support import child_env

# A child process's preamble: `data` holds `rows` rows of 8 values, and the module's process-wide
# tables are already obtained, so a build detaches at once. The test helpers can be imported.
PREAMBLE = """
    import os, signal, sys, threading, time
    import numpy as np
    import _orvanum
    # A blocked SIGINT would never reach the handlers the scripts set; a parent may have blocked it.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGINT}})
    data = np.random.default_rng(0).normal(size=({rows}, 8))
    _orvanum.Orvane(data[:2])
"""

# Ctrl-C as neither the inherited disposition nor the machine's speed can decide it: the child sets its
# own SIGINT handler (a job started with `&` from a script inherits SIGINT ignored, and Python then
# installs none), builds `data` again and again, and sends itself the signal while a build runs. A
# build holds its copy of `data` while it runs and frees it before it returns, so the resident memory
# says whether one is running.
SIGINT_INSIDE_A_BUILD = """
    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    before = resident()
    sent = []

    def in_a_build():
        return resident() - before >= data.nbytes // 2

    def send_sigint_inside_a_build():
        def send():
            while not in_a_build():
                time.sleep(0.001)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=send, daemon=True).start()

    # `action` runs when the signal is handled inside a build. When the build it was sent in ended first,
    # the signal is sent again, into the next build; a build that never handles it inside ends the child.
    def on_sigint_inside_a_build(action):
        missed = []
        def handler(signum, frame):
            if in_a_build():
                action(signum, frame)
            elif len(missed) < 10:
                missed.append(time.monotonic())
                send_sigint_inside_a_build()
            else:
                raise SystemExit("SIGINT was handled only between builds, never inside one")
        signal.signal(signal.SIGINT, handler)
"""


def start_child(script, rows):
    """Starts a new interpreter running the preamble, the SIGINT helpers and `script`."""
    env = child_env()
    code = "".join(textwrap.dedent(part) for part in (PREAMBLE.format(rows=rows), SIGINT_INSIDE_A_BUILD, script))
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)


def run_child(script, rows):
    """Runs a child to its end; returns its output lines, split into words."""
    child = start_child(script, rows)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    return [line.split() for line in out.splitlines()]


def test_ctrl_c_stops_a_long_build_and_frees_it():
    inside, interrupted, grown, after = run_child("""
        def interrupt(signum, frame):
            print("inside", resident() - before)
            signal.default_int_handler(signum, frame)
        on_sigint_inside_a_build(interrupt)
        send_sigint_inside_a_build()
        try:
            while True:
                _orvanum.Orvane(data)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - sent[-1])
        print("grown", resident() - before)
        print("after", _orvanum.Orvane(data[:1000]).num_clusters)
    """, rows=2_000_000)
    # The handler ran while the build held its 128 MB copy of the data; the interrupted build then gave
    # back all of it, and the next build runs as usual.
    assert inside[0] == "inside" and int(inside[1]) >= 2_000_000 * 8 * 8 // 2
    assert interrupted[0] == "interrupted"
    # Generous against the build's signal checks, about every 50 ms of work, and its copy's, every 32 MB.
    assert float(interrupted[1]) < 1.0
    assert int(grown[1]) < 32 * 2**20
    assert after == ["after", "1000"]


def test_a_signal_whose_handler_returns_leaves_the_build_unchanged():
    handled, same = run_child("""
        from support import snapshot
        handled = []
        on_sigint_inside_a_build(lambda *_: handled.append(time.monotonic() - sent[-1]))
        send_sigint_inside_a_build()
        while not handled:
            disturbed = _orvanum.Orvane(data)
        print("handled", len(handled), handled[0])
        print("same", snapshot(disturbed) == snapshot(_orvanum.Orvane(data)))
    """, rows=2_000_000)
    assert handled[1] == "1"
    assert float(handled[2]) < 1.0
    # The build that ran the handler went on to the result an undisturbed build gives.
    assert same == ["same", "True"]


@pytest.mark.parametrize("rows, wait", [
    (600_000, 0.05),  # the build outlasts the start of shutdown and checks for signals during it
    (30_000, 0.0),  # a build shorter than one signal-check interval ends during shutdown
])
def test_a_daemon_build_that_ends_during_shutdown_exits_normally(rows, wait):
    # The main thread exits while a daemon thread builds; the standard output's final flush keeps the
    # interpreter finalizing while the build attaches again, which ends that thread.
    script = f"""
        class SlowFlush:
            def __init__(self, stream):
                self.stream = stream
            def write(self, text):
                return self.stream.write(text)
            def flush(self):
                if sys.is_finalizing():
                    time.sleep(3)
                self.stream.flush()
        sys.stdout = SlowFlush(sys.stdout)
        threading.Thread(target=_orvanum.Orvane, args=(data,), daemon=True).start()
        time.sleep({wait})
        print("exiting")
    """
    children = [start_child(script, rows) for _ in range(3)]
    for child in children:
        out, err = child.communicate(timeout=300)
        assert (child.returncode, out) == (0, "exiting\n"), err
