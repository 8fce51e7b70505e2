"""Batch builds with "radius" as distance or absorption, for every feature type."""

import math

import numpy as np
import pytest

from support import FEATURES, build, sizes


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
def test_distance_prefers_the_tighter_union(feature, distance, expected_sizes, expected_centroids):
    data = [[0.0], [2.0], [3.5], [2.2]]
    result = build(data, feature=feature, distance=distance, absorption="euclidean", threshold=4.0)
    assert sizes(result) == expected_sizes
    centroids = [c.centroid[0] for c in result.leaf_clusters]
    assert centroids == pytest.approx(expected_centroids, rel=1e-15)


# With threshold +inf an infinite value absorbs; with the largest finite threshold it does not.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("threshold", "expected"), [(math.inf, [2]), (np.finfo(np.float64).max, [1, 1])])
def test_infinite_values_meet_only_an_infinite_threshold(feature, threshold, expected):
    result = build([[0.0, 0.0], [math.inf, 0.0]], feature=feature, distance="radius", absorption="radius",
                   threshold=threshold)
    assert sizes(result) == expected


# A threshold T admits squared distance T (n + 1)^2 / n into n coincident points: 99 points at 0
# take a row at squared distance 100 (value 0.99) under T = 1, but not one at 102.01 (1.0099).
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("far", "expected"), [(10.0, [100]), (10.1, [99, 1])])
def test_large_clusters_admit_farther_rows(feature, far, expected):
    data = [[0.0]] * 99 + [[far]]
    result = build(data, feature=feature, distance="radius", absorption="radius", threshold=1.0)
    assert sizes(result) == expected
