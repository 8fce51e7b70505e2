"""Batch builds with "avgintercluster" as distance or absorption, for every feature type."""

import math

import numpy as np
import pytest

from conftest import DISTANCES, FEATURES

# Every combination in which avgintercluster plays at least one role.
PAIRS = [("avgintercluster", a) for a in DISTANCES] + [
    (d, "avgintercluster") for d in DISTANCES if d != "avgintercluster"
]


def orvane(build, data, feature, distance="avgintercluster", absorption="avgintercluster", **kw):
    """An Orvane build; a partner measure that has not landed yet skips the case, avgintercluster never does."""
    try:
        return build(data, feature=feature, distance=distance, absorption=absorption, **kw)
    except NotImplementedError as exc:
        if "'avgintercluster'" in str(exc):
            raise
        pytest.skip(str(exc))


def sizes(result):
    return [c.size for c in result.leaf_clusters]


def below(value):
    return math.nextafter(value, -math.inf)


# The entry {(0, 0), (2, 0)} (n 2, mean (1, 0), S 2) meets the row (1, 3): its distance is 9 + 2/2 = 10.
# Every absorption measure admits (2, 0) into (0, 0) at a smaller value than the row's, so the
# threshold decides the row alone. The value of each measure for the row: euclidean 9, manhattan 3,
# avgintercluster 10, avgintracluster 8, varianceincrease 6, radius 24/9.
SPREAD_ROWS = [[0.0, 0.0], [2.0, 0.0], [1.0, 3.0]]
SPREAD_VALUES = {
    "euclidean": 9.0,
    "manhattan": 3.0,
    "avgintercluster": 10.0,
    "avgintracluster": 8.0,
    "varianceincrease": 6.0,
    "radius": 24.0 / 9.0,
}


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_absorption_value_of_a_spread_entry(build, two_pass, feature, absorption):
    value = SPREAD_VALUES[absorption]
    if absorption == "avgintercluster":
        # This measure's value is exact: the boundary is the value itself.
        at, under = value, below(value)
    else:
        at, under = value * (1 + 1e-12), value * (1 - 1e-12)
    result = orvane(build, SPREAD_ROWS, feature, absorption=absorption, threshold=at)
    assert sizes(result) == [3]
    (cluster,) = result.leaf_clusters
    ref = two_pass(SPREAD_ROWS)
    np.testing.assert_allclose(cluster.centroid, ref["centroid"], rtol=1e-15)
    assert cluster.ssd == pytest.approx(ref["ssd"], rel=1e-15)
    assert sizes(orvane(build, SPREAD_ROWS, feature, absorption=absorption, threshold=under)) == [2, 1]


# The single point (0, 0) and the row (3, 4): 25 for euclidean, avgintercluster and avgintracluster,
# 7 for manhattan, 12.5 for varianceincrease and 6.25 for radius. Under the threshold 10 only the
# last two absorb.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    ("absorption", "expected"),
    [
        ("euclidean", [1, 1]),
        ("manhattan", [2]),
        ("avgintercluster", [1, 1]),
        ("avgintracluster", [1, 1]),
        ("varianceincrease", [1, 1]),
        ("radius", [2]),
    ],
)
def test_absorption_of_a_single_point(build, feature, absorption, expected):
    result = orvane(build, [[0.0, 0.0], [3.0, 4.0]], feature, absorption=absorption, threshold=10.0)
    assert sizes(result) == expected


# Candidates at the same centroid distance 9 from the row (1, 3): the entry {(0, 0), (2, 0)} and
# the single point (1, 6). The average inter-cluster distance adds the first's spread (10 against
# 9), so the single point is nearer whichever is stored first; the euclidean distance ties and
# keeps the first stored, whose average inter-cluster value 10 then exceeds the threshold 9.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    ("rows", "distance", "expected"),
    [
        ([[0.0, 0.0], [2.0, 0.0], [1.0, 6.0], [1.0, 3.0]], "avgintercluster", [2, 2]),
        ([[1.0, 6.0], [0.0, 0.0], [2.0, 0.0], [1.0, 3.0]], "avgintercluster", [2, 2]),
        ([[0.0, 0.0], [2.0, 0.0], [1.0, 6.0], [1.0, 3.0]], "euclidean", [2, 1, 1]),
        ([[1.0, 6.0], [0.0, 0.0], [2.0, 0.0], [1.0, 3.0]], "euclidean", [2, 2]),
    ],
)
def test_spread_decides_between_equally_distant_centroids(build, feature, rows, distance, expected):
    result = orvane(build, rows, feature, distance=distance, threshold=9.0)
    assert sizes(result) == expected


def tiny_tail_rows(dim, small_at):
    """A zero row and a row of 1.0 at coordinate 0 and 2^-27 at each position in `small_at`."""
    row = [0.0] * dim
    row[0] = 1.0
    row[small_at[0]] = 2.0**-27
    row[small_at[1]] = 1.25 * 2.0**-27
    return [[0.0] * dim, row]


# Between two one-point features the value is the squared centroid distance, summed in lanes: for
# dim 16 lane 1 gathers both tiny squares and the value is 1 + 2^-52, where a left-to-right sum
# gives 1.0. With both tiny coordinates in the tail (dim 10) they are summed before 1.0 is added.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("dim", "small_at"), [(16, (1, 9)), (10, (8, 9))])
@pytest.mark.parametrize(("threshold", "expected"), [(1.0, [1, 1]), (float.fromhex("0x1.0000000000001p+0"), [2])])
def test_absorption_value_takes_the_lane_ordered_distance(build, feature, dim, small_at, threshold, expected):
    result = orvane(build, tiny_tail_rows(dim, small_at), feature, distance="euclidean", threshold=threshold)
    assert sizes(result) == expected


# ---- rebuilds -------------------------------------------------------------------------------------


# Two rows and maxleaves 1: the rebuild's estimate lies just above the value between the two
# entries for every absorption measure (4.0000000000000036 for this one, 2.000000000000002 for
# manhattan), so the re-inserted (0, 0) joins the entry of (2, 0).
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_rebuild_merges_two_rows(build, feature, absorption):
    result = orvane(build, [[0.0, 0.0], [2.0, 0.0]], feature, absorption=absorption, maxleaves=1, capacity=32)
    assert result.rebuild_count == 1
    (cluster,) = result.leaf_clusters
    assert cluster.size == 2
    np.testing.assert_array_equal(cluster.centroid, [1.0, 0.0])
    assert cluster.ssd == 2.0
    if feature == "vvi":
        np.testing.assert_array_equal(cluster.ssd_per_dim, [2.0, 0.0])
    if feature == "vvv":
        np.testing.assert_array_equal(cluster.covariance, [[1.0, 0.0], [0.0, 0.0]])


# Capacity 1 keeps two equal rows in two leaves: no leaf holds two entries, the estimate is +0.0,
# the threshold -1 rises to it and the second re-inserted entry joins the first at the value 0.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_rebuild_without_qualifying_leaf_raises_negative_threshold(build, feature, distance, absorption):
    result = orvane(build, [[3.0, 4.0], [3.0, 4.0]], feature, distance=distance, absorption=absorption,
                    capacity=1, maxleaves=1, threshold=-1.0)
    assert result.rebuild_count == 1
    assert sizes(result) == [2]


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
@pytest.mark.parametrize("offset", [0.0, 1e8])
def test_rebuilds_keep_every_point(build, rng, blobs, feature, distance, absorption, offset):
    centers = [[0.0, 0.0, 0.0], [12.0, 0.0, -5.0], [0.0, 15.0, 3.0], [-9.0, -9.0, 9.0]]
    data, _ = blobs(rng, centers, per_blob=60, spread=1.0, offset=offset)
    result = orvane(build, data, feature, distance=distance, absorption=absorption, capacity=4, maxleaves=12)
    clusters = result.leaf_clusters
    assert result.rebuild_count >= 1
    assert 1 <= len(clusters) <= 12
    n = np.array([c.size for c in clusters], dtype=np.float64)
    assert n.sum() == len(data)
    centroids = np.array([c.centroid for c in clusters])
    mean = data.mean(axis=0)
    np.testing.assert_allclose((n[:, None] * (centroids - offset)).sum(axis=0) / n.sum(), mean - offset,
                               rtol=1e-9, atol=1e-6)
    # Within-cluster plus between-cluster deviations give the total deviation of the data.
    within = sum(c.ssd for c in clusters)
    between = float((n * ((centroids - mean) ** 2).sum(axis=1)).sum())
    total = float(((data - mean) ** 2).sum())
    assert within + between == pytest.approx(total, rel=1e-6)


# ---- thresholds and odd rows ----------------------------------------------------------------------


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
@pytest.mark.parametrize("threshold", [0.0, -0.0])
def test_identical_rows_form_one_cluster(build, feature, distance, absorption, threshold):
    row = [1.5, -2.0, 3e8, 0.1, -0.0, 7.0, 2.0**-40, 1e-300, 4.0]
    result = orvane(build, [row] * 40, feature, distance=distance, absorption=absorption, threshold=threshold,
                    capacity=2, maxleaves=1)
    (cluster,) = result.leaf_clusters
    assert cluster.size == 40
    np.testing.assert_array_equal(cluster.centroid, row)
    assert cluster.ssd == 0.0
    assert result.rebuild_count == 0
    assert result.overall_variance == 0.0


# A negative threshold absorbs nothing (the values are never negative) and a NaN one never does;
# splits reorder nodes, never the entry arena, so the clusters come out in row order.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("threshold", [-1.0, math.nan])
@pytest.mark.parametrize("capacity", [0, 1, 2, 32])
def test_nothing_absorbs_below_zero_or_under_nan(build, rng, feature, threshold, capacity):
    data = rng.normal(size=(40, 3))
    data[7] = data[3]
    result = orvane(build, data, feature, threshold=threshold, capacity=capacity)
    assert sizes(result) == [1] * 40
    np.testing.assert_array_equal(np.array([c.centroid for c in result.leaf_clusters]), data)
    assert result.rebuild_count == 0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_infinite_threshold_absorbs_every_row(build, rng, two_pass, feature, distance, absorption):
    data = rng.normal(scale=10.0, size=(60, 4))
    result = orvane(build, data, feature, distance=distance, absorption=absorption, threshold=math.inf)
    (cluster,) = result.leaf_clusters
    ref = two_pass(data)
    assert cluster.size == 60
    np.testing.assert_allclose(cluster.centroid, ref["centroid"], rtol=1e-12, atol=1e-12)
    assert cluster.ssd == pytest.approx(ref["ssd"], rel=1e-12)


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
@pytest.mark.parametrize(
    ("data", "expected"),
    [
        # The NaN row is never absorbed; the next row passes over it to the finite entry.
        ([[1.0, 2.0], [math.nan, 0.0], [3.0, 4.0]], [2, 1]),
        # A NaN first entry stays the nearest of its leaf, so nothing after it is absorbed either.
        ([[math.nan, 0.0], [1.0, 2.0], [3.0, 4.0]], [1, 1, 1]),
    ],
)
def test_nan_rows_never_absorb(build, feature, distance, absorption, data, expected):
    result = orvane(build, data, feature, distance=distance, absorption=absorption, threshold=math.inf)
    assert sizes(result) == expected
