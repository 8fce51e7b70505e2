"""Measures what one cheap call into the module costs: a property read and a small insert.

    python bench/entry_point_cost.py                       # the installed module
    python bench/entry_point_cost.py --module DIR [DIR]    # the _orvanum found first in each DIR

Each round runs every module once, in a child process of its own, in turn, so that a drift of the
machine's speed meets them alike; a child times each call as the best of several repeats of many
calls, in nanoseconds per call. The figures are the medians over the rounds, and for two modules the
difference and the ratio of the second to the first.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = """
import json, timeit
import numpy as np
import _orvanum
tree = _orvanum.CFTree(4, capacity=32, maxleaves=10**6, threshold=1e300)
point = np.ones(4)
listed = [1.0] * 4
tree.insert(point)
calls = {
    "tree.num_clusters": lambda: tree.num_clusters,
    "tree.insert(array of 4)": lambda: tree.insert(point),
    "tree.insert(list of 4)": lambda: tree.insert(listed),
}
number = 20000
out = {}
for name, call in calls.items():
    out[name] = min(timeit.repeat(call, number=number, repeat=7)) / number * 1e9
print(json.dumps(out))
"""


def run_child(module_dir):
    env = dict(os.environ)
    if module_dir is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, check=True, env=env)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", nargs="+", metavar="DIR", help="directories holding the modules to compare")
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    modules = args.module or [None]
    samples = [[] for _ in modules]
    for _ in range(args.rounds):
        for i, module in enumerate(modules):
            samples[i].append(run_child(module))
    names = list(samples[0][0])
    for i, module in enumerate(modules):
        print(f"module {i + 1}: {module or 'installed'}")
    header = f"{'ns per call':26}" + "".join(f"{f'module {i + 1}':>10}" for i in range(len(modules)))
    if len(modules) == 2:
        header += f"{'difference':>12}{'ratio':>8}"
    print(header)
    for name in names:
        medians = [statistics.median(s[name] for s in runs) for runs in samples]
        line = f"{name:26}" + "".join(f"{m:10.1f}" for m in medians)
        if len(modules) == 2:
            line += f"{medians[1] - medians[0]:12.1f}{medians[1] / medians[0]:8.3f}"
        print(line)


if __name__ == "__main__":
    main()
