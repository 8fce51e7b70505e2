"""Batch builds with "radius" as distance or absorption, for every feature type."""

import math

import numpy as np
import pytest

from conftest import DISTANCES, FEATURES

# Every combination in which radius plays at least one role.
PAIRS = [("radius", a) for a in DISTANCES] + [(d, "radius") for d in DISTANCES if d != "radius"]


def orvane(build, data, feature, distance="radius", absorption="radius", **kw):
    """An Orvane build; a partner measure that has not landed yet skips the case, radius never does."""
    try:
        return build(data, feature=feature, distance=distance, absorption=absorption, **kw)
    except NotImplementedError as exc:
        if "'radius'" in str(exc):
            raise
        pytest.skip(str(exc))


def sizes(result):
    return [c.size for c in result.leaf_clusters]


# Two rows at squared distance 4 (L1 distance 2): the value each absorption measure gives the
# second row against the single-point entry of the first. Radius rates it d2 / 4.
SINGLE_POINT_VALUES = {
    "euclidean": 4.0,
    "manhattan": 2.0,
    "avgintercluster": 4.0,
    "avgintracluster": 4.0,
    "varianceincrease": 2.0,
    "radius": 1.0,
}


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), [("radius", a) for a in DISTANCES] + [("euclidean", "radius")])
@pytest.mark.parametrize("below", [False, True], ids=["at", "below"])
def test_single_point_entry_absorbs_up_to_the_threshold(build, two_pass, feature, distance, absorption, below):
    data = [[1.0, -1.0], [1.0, 1.0]]
    value = SINGLE_POINT_VALUES[absorption]
    threshold = math.nextafter(value, 0.0) if below else value
    result = orvane(build, data, feature, distance=distance, absorption=absorption, threshold=threshold)
    assert result.rebuild_count == 0
    if below:
        assert sizes(result) == [1, 1]
        return
    ref = two_pass(data)
    (cluster,) = result.leaf_clusters
    assert cluster.size == 2
    np.testing.assert_array_equal(cluster.centroid, ref["centroid"])
    assert cluster.ssd == ref["ssd"] == 2.0


# Rows 0 and 2 form A (centroid 1, S 2) and 3.5 starts B. The row 2.2 lies nearer A's centroid
# (1.44 against 1.69), but the union with B is tighter (0.4225 against 0.987): the radius distance
# sends it to B, the euclidean distance to A. Euclidean absorption with threshold 4 accepts either.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    ("distance", "expected_sizes", "expected_centroids"),
    [
        ("radius", [2, 2], [1.0, 2.85]),
        ("euclidean", [3, 1], [1.4, 3.5]),
    ],
)
def test_distance_prefers_the_tighter_union(build, feature, distance, expected_sizes, expected_centroids):
    data = [[0.0], [2.0], [3.5], [2.2]]
    result = orvane(build, data, feature, distance=distance, absorption="euclidean", threshold=4.0)
    assert sizes(result) == expected_sizes
    centroids = [c.centroid[0] for c in result.leaf_clusters]
    assert centroids == pytest.approx(expected_centroids, rel=1e-15)


# The row 0 rates 1.0 against both single points at -2 and 2: the entry stored first takes it.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("first", [-2.0, 2.0])
def test_equal_values_go_to_the_entry_stored_first(build, feature, first):
    data = [[first], [-first], [0.0]]
    result = orvane(build, data, feature, absorption="euclidean", threshold=4.0)
    assert sizes(result) == [2, 1]
    assert [c.centroid[0] for c in result.leaf_clusters] == [first / 2.0, -first]


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
@pytest.mark.parametrize(
    ("data", "expected"),
    [
        # The NaN row is never absorbed; the next row passes over it to the finite entry.
        ([[0.0, 1.0], [math.nan, 1.0], [0.0, 1.0]], [2, 1]),
        # A NaN first entry stays the nearest of its leaf, so nothing after it is absorbed either.
        ([[math.nan, 1.0], [0.0, 1.0], [0.0, 1.0]], [1, 1, 1]),
    ],
)
def test_nan_rows_never_absorb(build, feature, distance, absorption, data, expected):
    result = orvane(build, data, feature, distance=distance, absorption=absorption, threshold=0.0)
    assert sizes(result) == expected
    assert result.rebuild_count == 0


# With threshold +inf an infinite value absorbs; with the largest finite threshold it does not.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("threshold", "expected"), [(math.inf, [2]), (np.finfo(np.float64).max, [1, 1])])
def test_infinite_values_meet_only_an_infinite_threshold(build, feature, threshold, expected):
    result = orvane(build, [[0.0, 0.0], [math.inf, 0.0]], feature, threshold=threshold)
    assert sizes(result) == expected


# A threshold T admits squared distance T (n + 1)^2 / n into n coincident points: 99 points at 0
# take a row at squared distance 100 (value 0.99) under T = 1, but not one at 102.01 (1.0099).
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("far", "expected"), [(10.0, [100]), (10.1, [99, 1])])
def test_large_clusters_admit_farther_rows(build, feature, far, expected):
    data = [[0.0]] * 99 + [[far]]
    result = orvane(build, data, feature, threshold=1.0)
    assert sizes(result) == expected


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_negative_threshold_keeps_every_row_apart(build, rng, feature, distance, absorption):
    # Small nodes split often; splits regroup nodes, never the entry arena, so rows stay in order.
    data = rng.normal(size=(30, 3))
    result = orvane(build, data, feature, distance=distance, absorption=absorption, threshold=-1.0, capacity=3,
                    maxleaves=30)
    assert sizes(result) == [1] * 30
    np.testing.assert_array_equal(np.array([c.centroid for c in result.leaf_clusters]), data)
    assert all(c.ssd == 0.0 for c in result.leaf_clusters)
    assert result.overall_variance == 0.0
    assert result.rebuild_count == 0


# Two single points at distance 2 overflow maxleaves 1: the rebuild raises the threshold to the
# pair's own value (times 1 + 2^-50), and the re-inserted entries merge.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_rebuild_merges_two_points(build, feature, absorption):
    result = orvane(build, [[0.0], [2.0]], feature, absorption=absorption, threshold=0.0, maxleaves=1)
    (cluster,) = result.leaf_clusters
    assert cluster.size == 2
    assert cluster.centroid.tolist() == [1.0]
    assert cluster.ssd == 2.0
    assert result.rebuild_count == 1
    assert result.overall_variance == 1.0


# Duplicates under a negative threshold stay apart until the first rebuild, which raises the
# threshold to 0.0; then every duplicate merges with its twin, and later ones are absorbed.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_duplicates_merge_at_the_first_rebuild(build, feature, distance, absorption):
    row = [1.5, -2.0, 3.0]
    result = orvane(build, [row] * 6, feature, distance=distance, absorption=absorption, threshold=-1.0,
                    maxleaves=2)
    (cluster,) = result.leaf_clusters
    assert cluster.size == 6
    assert cluster.centroid.tolist() == row
    assert cluster.ssd == 0.0
    assert result.rebuild_count == 1


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
@pytest.mark.parametrize("offset", [0.0, 1e8])
def test_builds_keep_every_point(build, rng, blobs, feature, distance, absorption, offset):
    centers = [[0.0, 0.0, 0.0], [12.0, 0.0, -5.0], [0.0, 15.0, 3.0], [-9.0, -9.0, 9.0]]
    data, _ = blobs(rng, centers, per_blob=60, spread=1.0, offset=offset)
    result = orvane(build, data, feature, distance=distance, absorption=absorption, capacity=3, maxleaves=10)
    clusters = result.leaf_clusters
    assert result.rebuild_count >= 1
    assert 1 <= len(clusters) <= 10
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
    assert result.overall_variance == pytest.approx(within / n.sum(), rel=1e-12)
    for c in clusters:
        if feature == "vvi":
            assert c.ssd_per_dim.sum() == pytest.approx(c.ssd, rel=1e-12, abs=1e-9)
        if feature == "vvv":
            assert np.trace(c.covariance) * c.size == pytest.approx(c.ssd, rel=1e-12, abs=1e-9)
