"""Batch builds with "avgintercluster" as distance or absorption, for every feature type."""

import numpy as np
import pytest

from support import DISTANCES, FEATURES, below, build, sizes, two_pass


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
def test_absorption_value_of_a_spread_entry(feature, absorption):
    value = SPREAD_VALUES[absorption]
    if absorption == "avgintercluster":
        # This measure's value is exact: the boundary is the value itself.
        at, under = value, below(value)
    else:
        at, under = value * (1 + 1e-12), value * (1 - 1e-12)
    result = build(SPREAD_ROWS, feature=feature, distance="avgintercluster", absorption=absorption, threshold=at)
    assert sizes(result) == [3]
    (cluster,) = result.leaf_clusters
    ref = two_pass(SPREAD_ROWS)
    np.testing.assert_allclose(cluster.centroid, ref["centroid"], rtol=1e-15)
    assert cluster.ssd == pytest.approx(ref["ssd"], rel=1e-15)
    result = build(SPREAD_ROWS, feature=feature, distance="avgintercluster", absorption=absorption, threshold=under)
    assert sizes(result) == [2, 1]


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
def test_spread_decides_between_equally_distant_centroids(feature, rows, distance, expected):
    result = build(rows, feature=feature, distance=distance, absorption="avgintercluster", threshold=9.0)
    assert sizes(result) == expected
