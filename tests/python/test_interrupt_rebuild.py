"""Ctrl-C during a build that is almost all rebuild passes, each far longer than the signal-check interval."""

import subprocess
import sys
import textwrap

from support import child_env

# With a NaN threshold no entry ever merges, so every pass re-inserts all the rows' entries and the
# build runs pass after pass (until its rebuild stalls, and then the next build starts the same); a
# pass takes about as long as inserting the rows did. The rows are chosen from a probe so that this
# takes about PASS seconds on the machine at hand, and the signals start after twice that, well inside
# the passes of the first build.
#
# The child sends itself SIGINT, waits until the handler ran, waits GAP more and sends it again, ROUNDS
# times; the handler returns, so the build goes on, until the last round, whose handler raises. A
# build that checked for signals only between passes would run each handler at the start of a pass,
# so every later signal would arrive GAP into a pass and wait for its end: PASS - GAP, a second or more
# late. A build that checks within its passes answers each one within a few checks.
CHILD = """
    import os, signal, threading, time
    import numpy as np
    import _orvanum
    # Whatever the parent's disposition and mask of SIGINT, this child's handler is its own.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGINT}})
    rng = np.random.default_rng(0)

    def build(rows, **kw):
        return _orvanum.Orvane(data[:rows], capacity=256, threshold=float("nan"), **kw)

    data = rng.normal(size=(20_000, 64))
    build(2)
    start = time.monotonic()
    build(20_000, maxleaves=20_000)
    rows = min(2_000_000, max(20_001, int(20_000 * {PASS} / (time.monotonic() - start))))
    data = rng.normal(size=(rows, 64))

    latencies = []
    sent = []

    def handler(signum, frame):
        latencies.append(time.monotonic() - sent[-1])
        if len(latencies) == {ROUNDS}:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)

    def send():
        time.sleep(2 * {PASS})
        for k in range({ROUNDS}):
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
            while len(latencies) <= k:
                time.sleep(0.001)
            time.sleep({GAP})

    threading.Thread(target=send, daemon=True).start()
    try:
        while True:
            try:
                build(rows, maxleaves=rows - 1)
            except ValueError:
                pass
    except KeyboardInterrupt:
        print("latencies", *latencies, flush=True)
    print("after", _orvanum.Orvane(data[:1000]).num_clusters, flush=True)
"""

PASS = 2.0
GAP = 0.05
ROUNDS = 4
# Ten times the interval at which a build checks for signals, so a loaded machine still answers within
# it; a third of what a build that checks only between passes would take.
BOUND = 0.5


def test_ctrl_c_inside_long_rebuild_passes_is_answered_promptly_every_time():
    env = child_env()
    code = textwrap.dedent(CHILD.format(PASS=PASS, GAP=GAP, ROUNDS=ROUNDS))
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=600)
    assert child.returncode == 0, child.stderr
    latencies, after = [line.split() for line in child.stdout.splitlines()]
    assert latencies[0] == "latencies" and len(latencies) == 1 + ROUNDS
    assert max(float(t) for t in latencies[1:]) < BOUND, latencies
    # The interrupted build left nothing that stops the next one.
    assert after == ["after", "1000"]
