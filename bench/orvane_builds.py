"""Times Orvane builds, and compares two builds of the module side by side in one process.

    python bench/orvane_builds.py                         # the installed module
    python bench/orvane_builds.py OLD.so NEW.so           # two builds, e.g. from two virtual environments

Both builds are loaded into this process and build from the very same arrays, one after the other,
case by case and round after round, with the order within each pair alternating; so both meet the
same data, the same memory and the same machine load. Each build is timed by the wall clock and by
the CPU time of the calling thread (which a busy machine disturbs less). The figures are medians over
the rounds; the ratio columns are the second build's median over the first's.
"""

import argparse
import importlib.machinery
import importlib.util
import statistics
import time

import numpy as np

# name: (rows, dim, data kind, Orvane options)
CASES = {
    "1M x 8, defaults": (1_000_000, 8, "normal", {}),
    "2M x 2, defaults": (2_000_000, 2, "normal", {}),
    "1M x 8, maxleaves 100": (1_000_000, 8, "normal", {"maxleaves": 100}),
    "1M x 2 drifting, maxleaves 10": (1_000_000, 2, "drift", {"maxleaves": 10}),
    "100k x 128, defaults": (100_000, 128, "normal", {}),
    "200k x 8, vvv": (200_000, 8, "normal", {"feature": "vvv"}),
    "100k x 32, vvv": (100_000, 32, "normal", {"feature": "vvv"}),
    "300k x 8, varianceincrease": (300_000, 8, "normal", {"distance": "varianceincrease",
                                                         "absorption": "varianceincrease"}),
}


def make(rows, dim, kind):
    rng = np.random.default_rng(7)
    if kind == "drift":
        return rng.normal(size=(rows, dim)) + np.arange(rows, dtype=np.float64)[:, None] * 1e-3
    return rng.normal(size=(rows, dim))


def load(path):
    """The module _orvanum from the shared object at `path`; each path gives its own module."""
    loader = importlib.machinery.ExtensionFileLoader("_orvanum", path)
    spec = importlib.util.spec_from_file_location("_orvanum", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("modules", nargs="*", help="shared objects of the module to compare (1 or 2)")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    args = parser.parse_args()
    if len(args.modules) > 2:
        parser.error("at most two modules")
    modules = [load(path) for path in args.modules] or [importlib.import_module("_orvanum")]
    cases = {name: case for name, case in CASES.items() if args.only in name}
    data = {name: make(rows, dim, kind) for name, (rows, dim, kind, _) in cases.items()}
    for module in modules:
        module.Orvane(np.zeros((2, 2)))

    # times[case][k]: (wall, cpu) of each round's build by module k.
    times = {name: [[] for _ in modules] for name in cases}
    for round_ in range(args.rounds):
        for name, (_, _, _, options) in cases.items():
            order = range(len(modules)) if round_ % 2 == 0 else reversed(range(len(modules)))
            for k in order:
                wall, cpu = time.perf_counter(), time.thread_time()
                modules[k].Orvane(data[name], **options)
                times[name][k].append((time.perf_counter() - wall, time.thread_time() - cpu))

    columns = [f"{clock} s ({k + 1})" for clock in ("wall", "cpu") for k in range(len(modules))]
    if len(modules) == 2:
        columns += ["wall 2/1", "cpu 2/1"]
    print(f"{'case':32}" + "".join(f"{c:>14}" for c in columns))
    for name, per_module in times.items():
        wall = [statistics.median(t[0] for t in runs) for runs in per_module]
        cpu = [statistics.median(t[1] for t in runs) for runs in per_module]
        figures = wall + cpu + ([wall[1] / wall[0], cpu[1] / cpu[0]] if len(modules) == 2 else [])
        print(f"{name:32}" + "".join(f"{f:14.4f}" for f in figures))
    print(f"{args.rounds} rounds; " + ", ".join(f"({k + 1}) {m.__file__}" for k, m in enumerate(modules)))


if __name__ == "__main__":
    main()
