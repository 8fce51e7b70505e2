"""Batch builds with "avgintracluster" as distance or absorption, for every feature type."""

import math

import numpy as np
import pytest

from conftest import DISTANCES, FEATURES

# Every combination in which the average intra-cluster measure plays at least one role.
PAIRS = [("avgintracluster", a) for a in DISTANCES] + [
    (d, "avgintracluster") for d in DISTANCES if d != "avgintracluster"
]

# The absorption value of a one-point entry against a point at squared distance E, as a factor of E
# (manhattan: of the plain distance, which is sqrt(E) in one dimension).
ONE_POINT_FACTOR = {
    "euclidean": 1.0,
    "manhattan": None,
    "avgintercluster": 1.0,
    "avgintracluster": 1.0,
    "varianceincrease": 0.5,
    "radius": 0.25,
}


def one_point_value(absorption, d):
    """The absorption value of the entry {0} against the point d (one dimension)."""
    if absorption == "manhattan":
        return abs(d)
    return ONE_POINT_FACTOR[absorption] * d * d


def orvane(build, data, feature, distance="avgintracluster", absorption="avgintracluster", **kw):
    """An Orvane build; a partner measure that has not landed yet skips the case, this one never does."""
    try:
        return build(data, feature=feature, distance=distance, absorption=absorption, **kw)
    except NotImplementedError as exc:
        if "'avgintracluster'" in str(exc):
            raise
        pytest.skip(str(exc))


def sizes(result):
    return [c.size for c in result.leaf_clusters]


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
@pytest.mark.parametrize("capacity", [0, 1, 2, 32])
def test_identical_rows_form_one_entry(build, feature, distance, absorption, capacity):
    result = orvane(build, [[1.5, -2.0]] * 5, feature, distance, absorption, capacity=capacity)
    assert sizes(result) == [5]
    assert result.leaf_clusters[0].ssd == 0.0
    np.testing.assert_array_equal(result.leaf_clusters[0].centroid, [1.5, -2.0])
    assert result.rebuild_count == 0
    assert result.overall_variance == 0.0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_first_row_is_taken_whatever_threshold_and_capacity(build, feature, distance, absorption):
    result = orvane(build, [[3.0, 4.0]], feature, distance, absorption, capacity=0, threshold=math.nan)
    assert sizes(result) == [1]
    np.testing.assert_array_equal(result.leaf_clusters[0].centroid, [3.0, 4.0])


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_one_point_entry_absorbs_exactly_up_to_the_absorption_value(build, feature, absorption):
    # Under this distance a one-point entry scores the squared distance E exactly; the absorption
    # test then compares its own measure's value: E, E/2, E/4 or the plain distance.
    value = one_point_value(absorption, 2.0)
    data = [[0.0], [2.0]]
    assert sizes(orvane(build, data, feature, absorption=absorption, threshold=value)) == [2]
    below = math.nextafter(value, 0.0)
    assert sizes(orvane(build, data, feature, absorption=absorption, threshold=below)) == [1, 1]


# {0, 0.6} against the row 2.5: 2 (3 S + 2 E) / 6 with one fused multiply-add. An unfused
# evaluation gives 0x1.b40da740da743p+1 and would not absorb at the threshold below.
TWO_POINT_VALUE = float.fromhex("0x1.b40da740da741p+1")


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("distance", DISTANCES)
def test_absorption_value_of_a_two_point_entry_is_bit_exact(build, feature, distance):
    data = [[0.0], [0.6], [2.5]]
    exact = orvane(build, data, feature, distance, "avgintracluster", threshold=TWO_POINT_VALUE)
    assert sizes(exact) == [3]
    below = orvane(build, data, feature, distance, "avgintracluster", threshold=math.nextafter(TWO_POINT_VALUE, 0.0))
    assert sizes(below) == [2, 1]


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    ("distance", "absorption", "expected_sizes", "expected_centroids"),
    [
        # Q {-1, 1} (centroid 0, spread 2) and P {4.1}; the row 2 lies nearer Q's centroid, but its
        # intra-cluster value is 14/3 against Q and 4.41 against P, so it joins P.
        ("avgintracluster", "euclidean", [2, 2], [0.0, 3.05]),
        ("avgintracluster", "avgintercluster", [2, 2], [0.0, 3.05]),
        ("avgintracluster", "avgintracluster", [2, 2], [0.0, 3.05]),
        ("avgintracluster", "varianceincrease", [2, 2], [0.0, 3.05]),
        # By centroids alone it joins Q.
        ("euclidean", "euclidean", [3, 1], [2.0 / 3.0, 4.1]),
    ],
)
def test_nearest_entry_is_chosen_by_the_intra_cluster_value(
    build, feature, distance, absorption, expected_sizes, expected_centroids
):
    data = [[-1.0], [1.0], [4.1], [2.0]]
    result = orvane(build, data, feature, distance, absorption, threshold=4.5)
    assert sizes(result) == expected_sizes
    centroids = [c.centroid[0] for c in result.leaf_clusters]
    assert centroids == pytest.approx(expected_centroids, rel=1e-15)


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_a_tie_goes_to_the_first_entry(build, feature, absorption):
    # Entries {0} and {2}; the row 1 scores 1 against both and is tested against the first only.
    result = orvane(build, [[0.0], [2.0], [1.0]], feature, absorption=absorption,
                    threshold=one_point_value(absorption, 1.0))
    assert sizes(result) == [2, 1]
    assert [c.centroid[0] for c in result.leaf_clusters] == [0.5, 2.0]


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_nan_row_becomes_an_entry_and_is_passed_over(build, feature, distance, absorption):
    result = orvane(build, [[0.0], [0.0], [math.nan], [0.0]], feature, distance, absorption)
    assert sizes(result) == [3, 1]
    assert result.leaf_clusters[0].centroid[0] == 0.0
    assert math.isnan(result.leaf_clusters[1].centroid[0])


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_rebuild_merges_two_one_point_entries(build, feature, distance, absorption):
    # The estimate lies just above the absorption value of the pair, so the re-insertion merges them.
    result = orvane(build, [[0.0], [2.0]], feature, distance, absorption, maxleaves=1)
    assert result.rebuild_count == 1
    (cluster,) = result.leaf_clusters
    assert cluster.size == 2
    np.testing.assert_array_equal(cluster.centroid, [1.0])
    assert cluster.ssd == 2.0
    assert result.overall_variance == 1.0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_negative_threshold_absorbs_nothing_until_a_rebuild(build, feature, distance, absorption):
    rows = [[1.0, 1.0]] * 4
    apart = orvane(build, rows, feature, distance, absorption, threshold=-1.0)
    assert sizes(apart) == [1, 1, 1, 1]
    assert apart.rebuild_count == 0
    # The third row overflows maxleaves 2; the estimate 0.0 lifts the threshold and the copies merge.
    merged = orvane(build, rows, feature, distance, absorption, threshold=-1.0, maxleaves=2)
    assert sizes(merged) == [4]
    assert merged.rebuild_count == 1


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), PAIRS)
def test_builds_with_splits_and_rebuilds_keep_every_point(build, rng, blobs, feature, distance, absorption):
    points, _ = blobs(rng, [[0.0, 0.0, 0.0], [8.0, 0.0, 3.0], [0.0, 9.0, -4.0]], 60, offset=1e6)
    result = orvane(build, points, feature, distance, absorption, capacity=3, maxleaves=12)
    clusters = result.leaf_clusters
    assert sum(sizes(result)) == len(points)
    assert 1 <= result.num_clusters <= 12
    assert result.rebuild_count >= 1
    assert all(c.ssd >= 0.0 for c in clusters)
    total = math.fsum(c.ssd for c in clusters)
    assert result.overall_variance == pytest.approx(total / len(points), rel=1e-12)
    mean = sum(c.size * c.centroid for c in clusters) / len(points)
    np.testing.assert_allclose(mean, points.mean(axis=0), rtol=1e-12)
