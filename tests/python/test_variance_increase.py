"""Batch builds with "varianceincrease" as distance or absorption, for every feature type."""

import math

import numpy as np
import pytest

from conftest import DISTANCES, FEATURES

# Every combination in which varianceincrease plays at least one role.
PAIRS = [("varianceincrease", a) for a in DISTANCES] + [
    (d, "varianceincrease") for d in DISTANCES if d != "varianceincrease"
]


def orvane(build, data, feature, distance="varianceincrease", absorption="varianceincrease", **kw):
    """An Orvane build; a partner measure that has not landed yet skips the case, varianceincrease never does."""
    try:
        return build(data, feature=feature, distance=distance, absorption=absorption, **kw)
    except NotImplementedError as exc:
        if "'varianceincrease'" in str(exc):
            raise
        pytest.skip(str(exc))


def sizes(result):
    return [c.size for c in result.leaf_clusters]


def centroids(result):
    return [list(c.centroid) for c in result.leaf_clusters]


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    ("absorption", "expected_sizes"),
    [
        # The last row is at squared distance 1.0 from the single point E1 and 0.64 from the
        # 100-point entry E2. Its search values are 0.5 and 0.634: E1 is chosen, and under the
        # euclidean test 1.0 > 0.8 it becomes a new entry, though E2 lies within the threshold.
        ("euclidean", [100, 1, 1]),
        # Under the variance-increase test E1's 0.5 passes; joining E2 instead would give [101, 1].
        ("varianceincrease", [100, 2]),
    ],
)
def test_search_weighs_counts_and_only_the_chosen_entry_is_tested(build, feature, absorption, expected_sizes):
    data = [[-0.8, 0.0]] * 100 + [[1.0, 0.0], [0.0, 0.0]]
    result = orvane(build, data, feature, absorption=absorption, threshold=0.8)
    assert sizes(result) == expected_sizes
    assert centroids(result)[0] == [-0.8, 0.0]
    assert result.rebuild_count == 0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("threshold", "expected_sizes"), [(0.5, [2, 1]), (math.nextafter(0.5, 0.0), [1, 1, 1])])
def test_equal_values_keep_the_earlier_entry(build, feature, threshold, expected_sizes):
    # (1, 0) costs 0.5 against both one-point entries (0, 0) and (2, 0); the earlier one is chosen.
    result = orvane(build, [[0.0, 0.0], [2.0, 0.0], [1.0, 0.0]], feature, threshold=threshold)
    assert sizes(result) == expected_sizes
    if expected_sizes == [2, 1]:
        assert centroids(result) == [[0.5, 0.0], [2.0, 0.0]]


PAIR_06 = [[0.0, 0.0], [0.6, 0.6]]
PAIR_1 = [[0.0, 0.0], [1.0, 0.0]]


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    ("data", "absorption", "threshold", "expected_sizes"),
    [
        # Differences (0.6, 0.6): the L1 sum 1.2 is refused, the squared distance 0.72 and the
        # variance increase 0.36 pass.
        (PAIR_06, "manhattan", 1.0, [1, 1]),
        (PAIR_06, "euclidean", 1.0, [2]),
        (PAIR_06, "varianceincrease", 0.36, [2]),
        (PAIR_06, "varianceincrease", math.nextafter(0.36, 0.0), [1, 1]),
        # Squared distance 1.0 from a one-point entry: search value 0.5, radius value 0.25.
        (PAIR_1, "radius", 0.25, [2]),
        (PAIR_1, "radius", math.nextafter(0.25, 0.0), [1, 1]),
    ],
)
def test_absorption_value_and_threshold_units(build, feature, data, absorption, threshold, expected_sizes):
    result = orvane(build, data, feature, absorption=absorption, threshold=threshold)
    assert sizes(result) == expected_sizes


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_single_row(build, feature, absorption):
    result = orvane(build, [[1.5, -2.0, 3.0]], feature, absorption=absorption)
    [cluster] = result.leaf_clusters
    assert (cluster.size, cluster.ssd, list(cluster.centroid)) == (1, 0.0, [1.5, -2.0, 3.0])
    assert result.overall_variance == 0.0
    assert result.rebuild_count == 0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_threshold_zero_absorbs_only_repeated_rows(build, feature, absorption):
    # Every cluster holds copies of one row, so its deviations stay 0 and all six values are 0.0.
    data = [[1.0, 2.0], [1.0, 2.0], [3.0, 4.0], [1.0, 2.0], [3.0, 4.0], [5.0, 5.0], [1.0, 2.000000000000001]]
    result = orvane(build, data, feature, absorption=absorption, threshold=0.0)
    assert sizes(result) == [3, 2, 1, 1]
    assert centroids(result) == [[1.0, 2.0], [3.0, 4.0], [5.0, 5.0], [1.0, 2.000000000000001]]
    assert [c.ssd for c in result.leaf_clusters] == [0.0] * 4


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_infinite_threshold_absorbs_every_row(build, two_pass, rng, feature, absorption):
    data = rng.normal(size=(200, 3)) * 5.0
    result = orvane(build, data, feature, absorption=absorption, threshold=math.inf, maxleaves=1)
    [cluster] = result.leaf_clusters
    ref = two_pass(data)
    assert cluster.size == 200
    np.testing.assert_allclose(cluster.centroid, ref["centroid"], rtol=1e-12, atol=1e-12)
    assert cluster.ssd == pytest.approx(ref["ssd"], rel=1e-12)
    assert result.rebuild_count == 0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", ["euclidean", "manhattan", "varianceincrease"])
@pytest.mark.parametrize("threshold", [-1.0, math.nan])
def test_no_absorption_makes_every_row_a_cluster_in_row_order(build, feature, absorption, threshold):
    data = [[0.0, 0.0], [0.0, 0.0], [4.0, 1.0], [0.0, 0.0]]
    result = orvane(build, data, feature, absorption=absorption, threshold=threshold)
    assert sizes(result) == [1, 1, 1, 1]
    assert centroids(result) == data


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", ["euclidean", "manhattan", "varianceincrease"])
def test_row_with_nan_becomes_an_entry_of_its_own(build, feature, absorption):
    # Its value is NaN against every entry, so even an infinite threshold does not absorb it.
    data = [[0.0, 0.0], [1.0, 1.0], [math.nan, 0.0], [2.0, 2.0]]
    result = orvane(build, data, feature, absorption=absorption, threshold=math.inf)
    assert sizes(result) == [3, 1]
    assert result.leaf_clusters[0].centroid.tolist() == [1.0, 1.0]
    assert math.isnan(result.leaf_clusters[1].centroid[0])


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_two_points_merge_after_one_rebuild(build, feature, distance, absorption):
    # (4, 0) is not absorbed at threshold 0.0 and the two entries exceed maxleaves 1. They are each
    # other's nearest neighbour, so the estimate is the squared mean of the two equal terms times
    # 1 + 2^-50 (with manhattan absorption ((2 + 2) / 2)^2 * (1 + 2^-50) = 4.0000000000000036):
    # just above the pair's own value, so the re-inserted entries merge.
    data = [[0.0, 0.0], [4.0, 0.0]]
    result = orvane(build, data, feature, distance=distance, absorption=absorption, maxleaves=1)
    [cluster] = result.leaf_clusters
    assert (cluster.size, list(cluster.centroid), cluster.ssd) == (2, [2.0, 0.0], 8.0)
    assert result.rebuild_count == 1
    assert result.overall_variance == 4.0
    if feature == "vvi":
        assert list(cluster.ssd_per_dim) == [8.0, 0.0]
    if feature == "vvv":
        assert cluster.covariance.tolist() == [[4.0, 0.0], [0.0, 0.0]]


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_splits_and_rebuilds_keep_every_row(build, two_pass, blobs, rng, feature, absorption):
    # A small capacity forces leaf and inner splits, a small leaf limit repeated rebuilds.
    data, _ = blobs(rng, [[0.0, 0.0, 0.0], [30.0, 0.0, 0.0], [0.0, 30.0, 5.0]], 120, offset=1e8)
    result = orvane(build, data, feature, absorption=absorption, capacity=3, maxleaves=12)
    clusters = result.leaf_clusters
    counts = np.array([c.size for c in clusters], dtype=np.float64)
    assert counts.sum() == len(data)
    assert 1 <= len(clusters) <= 12
    assert result.rebuild_count >= 1
    # The size-weighted centroids give the data mean; the clusters' deviations plus the
    # between-cluster term give the total.
    cents = np.array([c.centroid for c in clusters])
    ref = two_pass(data)
    np.testing.assert_allclose(counts @ (cents - 1e8) / counts.sum(), ref["centroid"] - 1e8, rtol=1e-9, atol=1e-6)
    between = float(counts @ ((cents - ref["centroid"]) ** 2).sum(axis=1))
    assert sum(c.ssd for c in clusters) + between == pytest.approx(ref["ssd"], rel=1e-7)
    assert result.overall_variance == pytest.approx(sum(c.ssd for c in clusters) / len(data), rel=1e-12)
