"""Batch builds with "manhattan" as distance or absorption."""

import pytest

from support import FEATURES, build, sizes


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
def test_only_the_nearest_entry_is_tested(feature, distance, absorption, threshold, expected):
    data = [[1.0, 1.0], [0.0, -1.9], [0.0, 0.0]]
    result = build(data, feature=feature, distance=distance, absorption=absorption, threshold=threshold)
    assert sizes(result) == expected
