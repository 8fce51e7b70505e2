"""A build's life beside the interpreter: Ctrl-C stops a long build, a build outlives interpreter shutdown."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# A child process's preamble: `data` holds `rows` rows of 8 values, and the module's process-wide
# tables are already obtained, so a build detaches at once. The test helpers can be imported.
PREAMBLE = """
    import sys, threading, time
    import numpy as np
    import _orvanum
    data = np.random.default_rng(0).normal(size=({rows}, 8))
    _orvanum.Orvane(data[:2])
"""


def start_child(script, rows):
    path = [str(pathlib.Path(__file__).parent), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(PREAMBLE.format(rows=rows)) + textwrap.dedent(script)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def interrupt_when_ready(child, after):
    """Waits for the child's line "start", sends it SIGINT `after` seconds later; returns the child's
    output and the moment (time.monotonic, the same clock in every process) the signal was sent."""
    line = child.stdout.readline()
    assert line == "start\n", line + child.stderr.read()
    time.sleep(after)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    return out, sent


def test_ctrl_c_stops_a_long_build_and_frees_it():
    child = start_child("""
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        before = resident()
        print("start", flush=True)
        try:
            _orvanum.Orvane(data)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic())
        else:
            print("finished", time.monotonic())
        print("grown", resident() - before)
        print("after", _orvanum.Orvane(data[:1000]).num_clusters)
    """, rows=4_000_000)
    out, sent = interrupt_when_ready(child, after=0.5)
    outcome, grown, after = [line.split() for line in out.splitlines()]
    assert outcome[0] == "interrupted"
    assert float(outcome[1]) - sent < 1.0
    # The copy of the data alone is 256 MB; the interrupted build gave back all of it.
    assert int(grown[1]) < 32 * 2**20
    assert after == ["after", "1000"]


def test_a_signal_whose_handler_returns_leaves_the_build_unchanged():
    child = start_child("""
        import signal
        from support import snapshot
        handled = []
        signal.signal(signal.SIGINT, lambda *_: handled.append(time.monotonic()))
        print("start", flush=True)
        disturbed = _orvanum.Orvane(data)
        returned = time.monotonic()
        print("handled", len(handled), handled[0] if handled else 0.0, returned)
        print("same", snapshot(disturbed) == snapshot(_orvanum.Orvane(data)))
    """, rows=3_000_000)
    out, sent = interrupt_when_ready(child, after=0.3)
    handled, same = [line.split() for line in out.splitlines()]
    assert handled[1] == "1"
    # The handler ran inside the build (which takes seconds), not once it had returned.
    assert float(handled[2]) - sent < 1.0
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
