"""Batch builds with "avgintracluster" as distance or absorption, for every feature type."""

import pytest

from support import DISTANCES, FEATURES, below, build, sizes

# {0, 0.6} against the row 2.5: 2 (3 S + 2 E) / 6 with one fused multiply-add. An unfused
# evaluation gives 0x1.b40da740da743p+1 and would not absorb at the threshold below.
TWO_POINT_VALUE = float.fromhex("0x1.b40da740da741p+1")


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("distance", DISTANCES)
def test_absorption_value_of_a_two_point_entry_is_bit_exact(feature, distance):
    data = [[0.0], [0.6], [2.5]]
    exact = build(data, feature=feature, distance=distance, absorption="avgintracluster", threshold=TWO_POINT_VALUE)
    assert sizes(exact) == [3]
    under = build(data, feature=feature, distance=distance, absorption="avgintracluster",
                  threshold=below(TWO_POINT_VALUE))
    assert sizes(under) == [2, 1]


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
def test_nearest_entry_is_chosen_by_the_intra_cluster_value(feature, distance, absorption, expected_sizes,
                                                            expected_centroids):
    data = [[-1.0], [1.0], [4.1], [2.0]]
    result = build(data, feature=feature, distance=distance, absorption=absorption, threshold=4.5)
    assert sizes(result) == expected_sizes
    centroids = [c.centroid[0] for c in result.leaf_clusters]
    assert centroids == pytest.approx(expected_centroids, rel=1e-15)
