"""Measures how late Ctrl-C ends an Orvane build, and how long one CFTree.insert that rebuilds holds the interpreter.

    python bench/interrupt_latency.py                  # the installed module
    python bench/interrupt_latency.py --module DIR     # the _orvanum found first in DIR

Each case runs in a child process that builds again and again. The parent sends SIGINT at a spread of
moments after the child reports that a build started, and the child prints the monotonic clock (one
clock for the whole machine) when KeyboardInterrupt reaches it; the difference is the latency. The
figures are the median and the largest latency over the attempts. A signal that lands between two
builds is answered at once by the interpreter, so the delays are chosen inside the first build.

The last lines time a CFTree.insert that rebuilds a tree of 2e5 leaf entries of 32 values, per feature:
the interpreter cannot run anything else in that thread meanwhile, and no signal handler runs.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

# name: (rows, dim, memory order, Orvane options, delays in seconds after the build started)
CASES = {
    "capacity 1, 4000 x 2": (4_000, 2, "C", {"capacity": 1, "maxleaves": 4_000}, (0.5, 1.0, 1.5, 2.0, 2.5)),
    "capacity 2, 300k x 2, maxleaves 1e5": (300_000, 2, "C", {"capacity": 2, "maxleaves": 100_000},
                                                 (0.2, 0.5, 0.9, 1.3)),
    "capacity 1000, 200k x 32": (200_000, 32, "C", {"capacity": 1000, "maxleaves": 100_000}, (0.2, 0.5, 0.9, 1.3)),
    "capacity 256, 80k x 64, NaN threshold": (80_001, 64, "C", {"capacity": 256, "maxleaves": 80_000,
                                                                "threshold": float("nan")}, (0.3, 0.9, 1.5, 2.1)),
    "vvv, 20k x 128, maxleaves 1e4": (20_000, 128, "C", {"feature": "vvv", "maxleaves": 10_000}, (0.2, 0.5, 0.9, 1.3)),
    "vvv, 3000 x 1000": (3_000, 1000, "C", {"feature": "vvv", "maxleaves": 3_000}, (0.5, 1.0, 2.0, 3.0)),
    "capacity 20000, 100k x 8": (100_000, 8, "C", {"capacity": 20_000, "maxleaves": 100_000}, (0.5, 1.0, 2.0, 3.0)),
    "768 MB copy, 12M x 8": (12_000_000, 8, "C", {}, (0.02, 0.06, 0.1, 0.15, 0.2)),
    "768 MB copy, 12M x 8, F order": (12_000_000, 8, "F", {}, (0.02, 0.06, 0.1, 0.15, 0.2)),
    "768 MB copy, 1 x 96M": (1, 96_000_000, "C", {}, (0.02, 0.06, 0.1, 0.15, 0.2)),
}

CHILD = """
    import signal, sys, time
    import numpy as np
    sys.path.insert(0, {path!r}) if {path!r} else None
    import _orvanum
    nan = float("nan")
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rows, dim = {rows}, {dim}
    if rows * dim < 50_000_000:
        data = np.asarray(np.random.default_rng(0).normal(size=(rows, dim)), order={order!r})
    else:
        data = np.ones((rows, dim), order={order!r})
    data[:, 0] += np.arange(rows) * 1e-3
    _orvanum.Orvane(np.ascontiguousarray(data[:2]))
    try:
        print("start", flush=True)
        while True:
            try:
                _orvanum.Orvane(data, **{options!r})
            except ValueError:
                pass
    except KeyboardInterrupt:
        print(time.monotonic(), flush=True)
"""

INSERT_CHILD = """
    import sys, time
    import numpy as np
    sys.path.insert(0, {path!r}) if {path!r} else None
    import _orvanum
    entries, dim = 200_000, 32
    points = np.random.default_rng(0).normal(size=(entries + 1, dim))
    for feature in ("vii", "vvi", "vvv"):
        tree = _orvanum.CFTree(dim, maxleaves=entries, feature=feature)
        for row in points[:entries]:
            tree.insert(row)
        start = time.perf_counter()
        tree.insert(points[entries])
        print(feature, time.perf_counter() - start, tree.rebuild_count, tree.num_clusters, flush=True)
"""


def latency(path, rows, dim, order, options, delay):
    code = textwrap.dedent(CHILD.format(path=path, rows=rows, dim=dim, order=order, options=options))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        if line != "start\n":
            raise RuntimeError(f"the child did not start: {line!r}")
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return float(out.split()[0]) - sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", default="", help="a directory holding the _orvanum to measure")
    parser.add_argument("--repeat", type=int, default=2, help="attempts per delay")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    args = parser.parse_args()
    path = os.path.abspath(args.module) if args.module else ""
    print(f"{'case':40}{'median s':>10}{'max s':>10}{'attempts':>10}")
    for name, (rows, dim, order, options, delays) in CASES.items():
        if args.only not in name:
            continue
        figures = [latency(path, rows, dim, order, options, d) for d in delays for _ in range(args.repeat)]
        print(f"{name:40}{statistics.median(figures):10.3f}{max(figures):10.3f}{len(figures):10}", flush=True)
    if args.only in "insert":
        code = textwrap.dedent(INSERT_CHILD.format(path=path))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            feature, seconds, rebuilds, clusters = line.split()
            print(f"insert that rebuilds 2e5 entries x 32, {feature}: {float(seconds):.3f} s "
                  f"({rebuilds} rebuild, {clusters} entries after)")


if __name__ == "__main__":
    main()
