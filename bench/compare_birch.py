"""Times scikit-learn's Birch and Orvane side by side on the same Gaussian blobs at a matched leaf count."""

import argparse
import statistics
import sys
import time

import numpy as np

import orvanum

CENTERS = 20
SEED = 0
# (rows, dim) of the cases run without --rows, --dims or --quick.
DEFAULT_CASES = ((100_000, 8), (1_000_000, 8), (100_000, 32), (100_000, 128))
DEFAULT_DIMS = (8, 32, 128)
DEFAULT_ROWS = 100_000
QUICK_ROWS = 10_000
QUICK_ROUNDS = 3
ROUNDS = 5
# Birch needs about a minute per fit at 1e6 x 8, so the biggest cases get fewer rounds.
BIG_ROWS = 1_000_000
BIG_ROUNDS = 3


def count(text):
    """A positive whole number, also written as 1e5."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value.is_integer() or value < 1:
        raise argparse.ArgumentTypeError(f"not a positive whole number: {text!r}")
    return int(value)


def fit_birch(Birch, data):
    # Birch labels every training point after its build unless told not to; Orvane labels nothing, so only
    # the trees are compared. Labelling 1e6 points against 8e5 subclusters would dwarf the build.
    return Birch(threshold=0.5, branching_factor=50, n_clusters=None, compute_labels=False).fit(data)


def timed(build):
    """The model `build()` returns and the wall-clock seconds it took."""
    start = time.perf_counter()
    model = build()
    return model, time.perf_counter() - start


def compare(Birch, make_blobs, rows, dim, rounds):
    """Birch's subcluster count, Orvane's leaf count and the median seconds of each, fits alternating."""
    data, _ = make_blobs(n_samples=rows, n_features=dim, centers=CENTERS, random_state=SEED)
    data = np.ascontiguousarray(data, dtype=np.float64)
    birch_seconds, orvane_seconds = [], []
    subclusters = leaves = None
    for _ in range(rounds):
        model, seconds = timed(lambda: fit_birch(Birch, data))
        birch_seconds.append(seconds)
        subclusters = len(model.subcluster_centers_)
        # Birch's tree is freed here, not inside the next timed fit.
        del model
        # The constructor copies the data, so the copy is part of Orvane's time.
        model, seconds = timed(lambda: orvanum.Orvane(data, maxleaves=subclusters))
        orvane_seconds.append(seconds)
        leaves = model.num_clusters
        del model
    return subclusters, leaves, statistics.median(birch_seconds), statistics.median(orvane_seconds)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK_ROWS:,} rows in each of the dimensions {DEFAULT_DIMS}, {QUICK_ROUNDS} rounds")
    parser.add_argument("--rows", type=count, nargs="+",
                        help=f"numbers of rows, each run in every dimension given (default {DEFAULT_ROWS:,})")
    parser.add_argument("--dims", type=count, nargs="+",
                        help=f"dimensions, each run with every number of rows given (default {DEFAULT_DIMS})")
    parser.add_argument("--rounds", type=count,
                        help=f"fits of each per case (default {ROUNDS}, {BIG_ROUNDS} from {BIG_ROWS:,} rows; "
                             f"{QUICK_ROUNDS} with --quick)")
    args = parser.parse_args(argv)

    try:
        from sklearn import __version__ as sklearn_version
        from sklearn.cluster import Birch
        from sklearn.datasets import make_blobs
    except ImportError:
        print(f"scikit-learn is not installed, so there is no Birch to compare with: "
              f"{sys.executable} -m pip install scikit-learn")
        return 0

    if args.quick or args.rows or args.dims:
        rows = args.rows or [QUICK_ROWS if args.quick else DEFAULT_ROWS]
        cases = [(n, d) for n in rows for d in args.dims or DEFAULT_DIMS]
    else:
        cases = list(DEFAULT_CASES)

    def rounds_of(n):
        if args.rounds:
            return args.rounds
        if args.quick:
            return QUICK_ROUNDS
        return BIG_ROUNDS if n >= BIG_ROWS else ROUNDS

    # The first fit of each pays for imports and first-call set-up; it is not timed.
    warm_up = np.random.default_rng(SEED).normal(size=(100, 2))
    fit_birch(Birch, warm_up)
    orvanum.Orvane(warm_up)

    print(f"{CENTERS} Gaussian blobs (make_blobs, random_state {SEED}); Birch threshold 0.5, branching factor 50, "
          f"no global step; Orvane defaults, maxleaves = Birch's subclusters.")
    print(f"orvanum {orvanum.__version__}, scikit-learn {sklearn_version}, numpy {np.__version__}; "
          f"wall-clock medians, fits alternating Birch, Orvane.")
    print()
    print(f"{'n':>9} {'d':>4} {'Birch subclusters':>17} {'Orvane leaf clusters':>20} {'Birch s':>9} {'Orvane s':>9} "
          f"{'Birch points/s':>15} {'Orvane points/s':>15} {'Birch/Orvane':>12} {'rounds':>6}")
    for n, d in cases:
        rounds = rounds_of(n)
        subclusters, leaves, birch, orvane = compare(Birch, make_blobs, n, d, rounds)
        print(f"{n:>9,} {d:>4} {subclusters:>17,} {leaves:>20,} {birch:>9.4f} {orvane:>9.4f} "
              f"{n / birch:>15,.0f} {n / orvane:>15,.0f} {birch / orvane:>11.1f}x {rounds:>6}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
