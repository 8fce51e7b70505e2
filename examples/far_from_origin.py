"""Clusters the same points at growing distances from the origin and shows whose summaries stay exact.

Points from Gaussian blobs are moved by 0, 1e4, 1e8 and 1e12 in every coordinate. For each offset the
script reports the leaf clusters a tree keeps, their total within-cluster ssd, and how far a single
cluster's ssd over a small sample is from the exact ssd of the stored values (rational arithmetic).
scikit-learn's Birch, which keeps raw linear and squared sums, is the comparison when it is installed;
with matplotlib installed the script also draws the leaf centroids over the data and each method's
total ssd against the offset.

    python examples/far_from_origin.py [-n POINTS] [--figure PATH]
"""

import argparse
import importlib
import sys
from fractions import Fraction
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Any, NotRequired, TypedDict

import numpy as np
import numpy.typing as npt

import orvanum

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.gridspec import GridSpec

DIM = 8
CENTERS = 20
SEED = 0
OFFSETS = (0.0, 1e4, 1e8, 1e12)
FIGURE_OFFSETS = (0.0, 1e8)
# Half the side of the square the figure shows around one blob's centre.
FIGURE_HALF_WIDTH = 3.5
THRESHOLD = 1.0
# Birch's default branching factor, so that both trees have nodes of the same size.
CAPACITY = 50
EXACT_SAMPLE = 2000
DEFAULT_FIGURE = Path(__file__).resolve().parent.parent / "docs" / "far_from_origin.png"

Points = npt.NDArray[np.float64]


class Result(TypedDict):
    """What one method's tree gave at one offset."""

    leaves: int
    ssd: float
    single: float
    centroids: Points
    maxleaves: NotRequired[int]


def blobs(n: int, dim: int = DIM, centers: int = CENTERS, seed: int = SEED) -> tuple[Points, Points]:
    """The points of sklearn.datasets.make_blobs(n, dim, centers=centers, random_state=seed), without
    scikit-learn, and the blob centres."""
    generator = np.random.RandomState(seed)
    means = generator.uniform(-10.0, 10.0, size=(centers, dim))
    counts = [n // centers + (i < n % centers) for i in range(centers)]
    points = np.concatenate([generator.normal(loc=means[i], scale=1.0, size=(count, dim))
                             for i, count in enumerate(counts)])
    order = np.arange(n)
    generator.shuffle(order)
    return points[order], means


def exact_ssd(points: Points) -> Fraction:
    """The summed squared deviations from the mean of the stored values, in exact rational arithmetic."""
    n = len(points)
    total = Fraction(0)
    for column in np.asarray(points).T:
        values = [Fraction(float(v)) for v in column]
        total += sum((v * v for v in values), Fraction(0)) - sum(values, Fraction(0)) ** 2 / n
    return total


def relative_error(value: float, exact: Fraction) -> float:
    return float(abs(Fraction(float(value)) - exact) / exact)


def grouped_ssd(points: Points, labels: npt.NDArray[np.intp]) -> float:
    """The total ssd of the points grouped by label, each group's ssd taken in two passes around its own mean."""
    order = np.argsort(labels, kind="stable")
    groups = np.split(points[order], np.flatnonzero(np.diff(labels[order])) + 1)
    return sum(float(((g - g.mean(axis=0)) ** 2).sum()) for g in groups)


def run_orvane(data: Points, sample: Points, maxleaves: int) -> Result:
    model = orvanum.Orvane(data, capacity=CAPACITY, maxleaves=maxleaves, threshold=THRESHOLD,
                           distance="euclidean", absorption="euclidean")
    # An infinite threshold absorbs every point into the first leaf entry.
    single = orvanum.Orvane(sample, maxleaves=1, threshold=float("inf")).leaf_clusters[0]
    return {
        "maxleaves": maxleaves,
        "leaves": model.num_clusters,
        "ssd": sum(cf.ssd for cf in model.leaf_clusters),
        "single": single.ssd,
        "centroids": np.array([cf.centroid for cf in model.leaf_clusters]),
    }


def run_birch(Birch: Any, data: Points, sample: Points) -> Result:
    model = Birch(threshold=THRESHOLD, branching_factor=CAPACITY, n_clusters=None).fit(data)
    # Birch's own single-cluster ssd: squared sum minus n times the squared norm of the centroid. Birch
    # takes no infinite threshold; the square of this one still dwarfs any squared radius here.
    single = Birch(threshold=1e150, n_clusters=None).fit(sample).root_.subclusters_[0]
    return {
        "leaves": len(model.subcluster_centers_),
        "ssd": grouped_ssd(data, model.labels_),
        "single": single.squared_sum_ - single.n_samples_ * single.sq_norm_,
        "centroids": model.subcluster_centers_,
    }


def offset_label(offset: float) -> str:
    return "0" if offset == 0 else f"1e{int(round(np.log10(offset)))}"


def print_table(title: str, rows: list[Result], exact: dict[float, Fraction],
                with_maxleaves: bool = False) -> None:
    print(title)
    head = f"{'offset':>7} {'maxleaves':>10}" if with_maxleaves else f"{'offset':>7}"
    print(f"{head} {'leaves':>8} {'total ssd':>10} {'vs offset 0':>12} {'single-cluster ssd error':>25}")
    origin = rows[0]["ssd"]
    for offset, row in zip(OFFSETS, rows):
        head = f"{offset_label(offset):>7}"
        if with_maxleaves:
            head += f" {row['maxleaves']:>10,}"
        error = relative_error(row["single"], exact[offset])
        print(f"{head} {row['leaves']:>8,} {row['ssd']:>10.3g} {row['ssd'] / origin:>11.2f}x {error:>25.2g}")
    print()


def isolated_center(means: Points) -> Points:
    """The blob centre farthest, in the first two coordinates, from every other centre."""
    plane = means[:, :2]
    gaps = np.linalg.norm(plane[:, None, :] - plane[None, :, :], axis=2)
    np.fill_diagonal(gaps, np.inf)
    center: Points = plane[np.argmax(gaps.min(axis=1))]
    return center


def draw_centroids(figure: "Figure", grid: "GridSpec", points: Points, means: Points,
                   results: dict[str, list[Result]]) -> None:
    """Leaf centroids over the data around one blob, in the first two coordinates relative to the offset:
    a row per offset, a column per method."""
    center = isolated_center(means)
    low, high = center - FIGURE_HALF_WIDTH, center + FIGURE_HALF_WIDTH

    def inside(xy: Points) -> Points:
        return xy[np.all((xy[:, :2] >= low) & (xy[:, :2] <= high), axis=1)]

    shown = inside(points)
    first = None
    for row, offset in enumerate(FIGURE_OFFSETS):
        for column, (method, rows) in enumerate(results.items()):
            result = rows[OFFSETS.index(offset)]
            centroids = inside(result["centroids"] - offset)
            ax = figure.add_subplot(grid[row, column], sharex=first, sharey=first)
            first = first or ax
            ax.scatter(shown[:, 0], shown[:, 1], s=3, c="0.75", linewidths=0, rasterized=True)
            ax.scatter(centroids[:, 0], centroids[:, 1], s=4, c="tab:red", linewidths=0, rasterized=True)
            ax.set_xlim(low[0], high[0])
            ax.set_ylim(low[1], high[1])
            ax.set_title(f"{method}, offset {offset_label(offset)}: {result['leaves']:,} leaves", fontsize=9)
            ax.set_xlabel("coordinate 0 - offset")
            ax.set_ylabel("coordinate 1 - offset")
            ax.label_outer()


def draw_ssd(ax: "Axes", results: dict[str, list[Result]]) -> None:
    """Each method's total ssd at every offset, on a log scale, with its ratio to the ssd at offset 0."""
    positions = np.arange(len(OFFSETS))
    for method, rows in results.items():
        ssd = np.array([row["ssd"] for row in rows])
        (line,) = ax.plot(positions, ssd, marker="o", label=method)
        for x, value in zip(positions[1:], ssd[1:]):
            ax.annotate(f"{value / ssd[0]:.2f}x", (x, value), textcoords="offset points", xytext=(4, 6),
                        fontsize=8, color=line.get_color())
    ax.set_yscale("log")
    ax.set_xticks(positions, [offset_label(offset) for offset in OFFSETS])
    ax.set_xlim(-0.3, len(OFFSETS) - 0.3)
    ax.set_xlabel("offset in every coordinate")
    ax.set_ylabel("total ssd of the leaf clusters")
    ax.set_title("Total ssd on the same points, against the offset", fontsize=9)
    ax.legend(fontsize=8)


def draw(path: Path, points: Points, means: Points, results: dict[str, list[Result]],
         pyplot: ModuleType) -> None:
    """The centroid panels, and beside them the total ssd of each method against the offset."""
    columns = len(results) + 1
    figure = pyplot.figure(figsize=(4.2 * columns, 4.0 * len(FIGURE_OFFSETS)))
    grid = figure.add_gridspec(len(FIGURE_OFFSETS), columns)
    draw_centroids(figure, grid, points, means, results)
    draw_ssd(figure.add_subplot(grid[:, -1]), results)
    figure.suptitle(f"Leaf centroids (red) over the points (grey) of one of {CENTERS} blobs, "
                    "and the total ssd of all leaf clusters", fontsize=10)
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=72)
    pyplot.close(figure)


def optional_birch() -> Any:
    """scikit-learn's Birch, or None when scikit-learn is not installed."""
    try:
        from sklearn.cluster import Birch
    except ImportError:
        print(f"scikit-learn is not installed, so Birch is not compared: {sys.executable} -m pip install scikit-learn")
        return None
    return Birch


def optional_pyplot() -> ModuleType | None:
    """matplotlib's pyplot drawing to files, or None when matplotlib is not installed."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        return importlib.import_module("matplotlib.pyplot")
    except ImportError:
        print(f"matplotlib is not installed, so no figure is drawn: {sys.executable} -m pip install matplotlib")
        return None


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", "--points", type=int, default=50_000, help="number of points (default 50,000)")
    parser.add_argument("--figure", type=Path, default=DEFAULT_FIGURE,
                        help="where the figure goes, when matplotlib is installed (default docs/far_from_origin.png)")
    args = parser.parse_args(argv)
    if args.points < 2:
        parser.error("a single cluster's ssd needs at least 2 points")

    Birch = optional_birch()
    pyplot = optional_pyplot()

    points, means = blobs(args.points)
    sample_size = min(EXACT_SAMPLE, args.points)
    print(f"{args.points:,} points in {DIM} dimensions from {CENTERS} blobs, moved by each offset; "
          f"single cluster over the first {sample_size:,}.\n")
    exact: dict[float, Fraction] = {}
    birch: list[Result] = []
    orvane: list[Result] = []
    for offset in OFFSETS:
        data = points + offset
        sample = data[:sample_size]
        exact[offset] = exact_ssd(sample)
        # Orvane may keep as many leaves as Birch did; without Birch, half as many as there are points.
        maxleaves = args.points // 2
        if Birch is not None:
            birch.append(run_birch(Birch, data, sample))
            maxleaves = birch[-1]["leaves"]
        orvane.append(run_orvane(data, sample, maxleaves))

    results: dict[str, list[Result]] = {}
    if birch:
        print_table(f"scikit-learn Birch, threshold {THRESHOLD} (radius), branching factor {CAPACITY}", birch, exact)
        results["Birch"] = birch
    print_table(f"orvanum Orvane, threshold {THRESHOLD} (squared distance), euclidean absorption, capacity {CAPACITY}",
                orvane, exact, with_maxleaves=True)
    results["Orvane"] = orvane

    if pyplot is not None:
        draw(args.figure, points, means, results, pyplot)
        print(f"figure: {args.figure}")


if __name__ == "__main__":
    main()
