"""Batch builds with "manhattan" as distance or absorption, for every feature type."""

import math

import numpy as np
import pytest

from conftest import DISTANCES, FEATURES

# Every combination in which manhattan plays at least one role.
PAIRS = [("manhattan", a) for a in DISTANCES] + [(d, "manhattan") for d in DISTANCES if d != "manhattan"]


def orvane(build, data, feature, distance="manhattan", absorption="manhattan", **kw):
    """An Orvane build; a partner measure that has not landed yet skips the case, manhattan never does."""
    try:
        return build(data, feature=feature, distance=distance, absorption=absorption, **kw)
    except NotImplementedError as exc:
        if "'manhattan'" in str(exc):
            raise
        pytest.skip(str(exc))


def sizes(result):
    return [c.size for c in result.leaf_clusters]


def tiny_tail_rows(dim, small_at):
    """A zero row and a row of 1.0 at coordinate 0 and 2^-53 at each position in `small_at`."""
    row = [0.0] * dim
    row[0] = 1.0
    for k in small_at:
        row[k] = 2.0**-53
    return [[0.0] * dim, row]


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    ("data", "absorption", "threshold", "expected"),
    [
        # L1 distance 3, squared distance 5: with manhattan absorption the threshold is a plain sum.
        ([[0.0, 0.0], [1.0, 2.0]], "manhattan", 3.0, [2]),
        ([[0.0, 0.0], [1.0, 2.0]], "manhattan", math.nextafter(3.0, 0.0), [1, 1]),
        ([[0.0, 0.0], [1.0, 2.0]], "manhattan", math.inf, [2]),
        ([[0.0, 0.0], [1.0, 2.0]], "euclidean", 3.0, [1, 1]),
        ([[0.0, 0.0], [1.0, 2.0]], "euclidean", 5.0, [2]),
        # The L1 value is 1 + 2^-52 where lanes (dim 16) or the separate tail (dim 10) group the two
        # tiny terms; a plain left-to-right sum would give 1.0 and absorb at threshold 1.0.
        (tiny_tail_rows(16, [1, 9]), "manhattan", 1.0, [1, 1]),
        (tiny_tail_rows(16, [1, 9]), "manhattan", float.fromhex("0x1.0000000000001p+0"), [2]),
        (tiny_tail_rows(10, [8, 9]), "manhattan", 1.0, [1, 1]),
        (tiny_tail_rows(10, [8, 9]), "manhattan", float.fromhex("0x1.0000000000001p+0"), [2]),
        # With one coordinate in the tail the sum is the plain one: 1 + 2^-53 rounds to 1.0.
        (tiny_tail_rows(9, [8]), "manhattan", 1.0, [2]),
    ],
)
def test_absorption_compares_the_plain_l1_sum(build, two_pass, feature, data, absorption, threshold, expected):
    result = orvane(build, data, feature, absorption=absorption, threshold=threshold)
    assert sizes(result) == expected
    assert result.rebuild_count == 0
    if expected == [2]:
        ref = two_pass(data)
        (cluster,) = result.leaf_clusters
        np.testing.assert_array_equal(cluster.centroid, ref["centroid"])
        assert cluster.ssd == pytest.approx(ref["ssd"], rel=1e-15, abs=1e-300)


# Entries (1, 1) and (0, -1.9); the row (0, 0) lies at L1 2 / squared 2 from the first and at
# L1 1.9 / squared 3.61 from the second. Only the entry nearest by the distance is tested.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    ("distance", "absorption", "threshold", "expected"),
    [
        ("manhattan", "euclidean", 2.5, [1, 1, 1]),
        ("euclidean", "euclidean", 2.5, [2, 1]),
        ("euclidean", "manhattan", 1.95, [1, 1, 1]),
        ("manhattan", "manhattan", 1.95, [1, 2]),
    ],
)
def test_only_the_nearest_entry_is_tested(build, feature, distance, absorption, threshold, expected):
    data = [[1.0, 1.0], [0.0, -1.9], [0.0, 0.0]]
    result = orvane(build, data, feature, distance=distance, absorption=absorption, threshold=threshold)
    assert sizes(result) == expected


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
    centroids = [c.centroid for c in result.leaf_clusters]
    if expected == [2, 1]:
        np.testing.assert_array_equal(centroids[0], [2.0, 3.0])
        np.testing.assert_array_equal(centroids[1], data[1])
    else:
        # NaN compares equal to NaN here: every row kept its own cluster, in row order.
        np.testing.assert_array_equal(np.array(centroids), np.array(data))


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("threshold", [-1.0, math.nan, 0.0])
def test_first_row_takes_the_empty_root_unmeasured(build, feature, threshold):
    result = orvane(build, [[5.0, -7.0]], feature, threshold=threshold)
    (cluster,) = result.leaf_clusters
    assert cluster.size == 1
    np.testing.assert_array_equal(cluster.centroid, [5.0, -7.0])
    assert cluster.ssd == 0.0
    assert result.rebuild_count == 0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
@pytest.mark.parametrize("threshold", [0.0, -0.0])
def test_identical_rows_form_one_cluster(build, feature, distance, absorption, threshold):
    row = [1.5, -2.0, 3e8, 0.1, -0.0, 7.0, 2.0**-40, 1e-300, 4.0, 5.0, 6.0]
    result = orvane(build, [row] * 50, feature, distance=distance, absorption=absorption, threshold=threshold,
                    capacity=2, maxleaves=1)
    (cluster,) = result.leaf_clusters
    assert cluster.size == 50
    np.testing.assert_array_equal(cluster.centroid, row)
    assert cluster.ssd == 0.0
    assert result.rebuild_count == 0
    assert result.overall_variance == 0.0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("capacity", [0, 1, 2, 32])
def test_every_row_its_own_cluster_when_nothing_absorbs(build, rng, feature, capacity):
    # Splits reorder nodes, never the entry arena, so the clusters come out in row order.
    data = rng.normal(size=(40, 3))
    result = orvane(build, data, feature, threshold=-1.0, capacity=capacity)
    assert sizes(result) == [1] * 40
    np.testing.assert_array_equal(np.array([c.centroid for c in result.leaf_clusters]), data)
    assert result.rebuild_count == 0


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
    assert result.overall_variance == pytest.approx(within / n.sum(), rel=1e-12)
