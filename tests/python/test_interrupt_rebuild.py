"""Ctrl-C during a build that is almost all rebuild passes, each far longer than the signal-check interval."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

# Rows enough that one pass re-inserting them takes seconds on a fast machine. With a NaN threshold no
# entry ever merges, so every pass re-inserts all of them and the build runs pass after pass (until its
# rebuild stalls, and then the next build starts the same), while the rows themselves take about as
# long as a single pass.
CHILD = """
    import signal, time
    import numpy as np
    import _orvanum
    # Whatever the parent's disposition of SIGINT, this child's is Python's own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rows = 80_001
    data = np.random.default_rng(0).normal(size=(rows, 64))
    _orvanum.Orvane(data[:2])
    print("start", flush=True)
    builds = 0
    try:
        while True:
            try:
                _orvanum.Orvane(data, capacity=256, maxleaves=rows - 1, threshold=float("nan"))
            except ValueError:
                builds += 1
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print("after", _orvanum.Orvane(data[:1000]).num_clusters, flush=True)
"""

# Well past the rows of the first build on any machine this runs on, so the signal arrives during its
# passes; it would still have to be answered in time anywhere else.
DELAY = 3.0
# Ten times the interval at which a build checks for signals: a loaded machine still answers within it,
# while a build that checks only between passes would answer a second or more late.
BOUND = 0.5


def test_ctrl_c_inside_a_long_rebuild_pass_ends_the_build_promptly():
    path = [str(pathlib.Path(__file__).parent), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = child.stdout.readline()
        assert line == "start\n", line + child.stderr.read()
        time.sleep(DELAY)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    interrupted, after = [line.split() for line in out.splitlines()]
    assert interrupted[0] == "interrupted"
    assert float(interrupted[1]) - sent < BOUND
    # The interrupted build left nothing that stops the next one.
    assert after == ["after", "1000"]
