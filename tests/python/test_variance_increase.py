"""Batch builds with "varianceincrease" as distance or absorption, for every feature type."""

import pytest

from support import DISTANCES, FEATURES, build, centroids, sizes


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
def test_search_weighs_counts_and_only_the_chosen_entry_is_tested(feature, absorption, expected_sizes):
    data = [[-0.8, 0.0]] * 100 + [[1.0, 0.0], [0.0, 0.0]]
    result = build(data, feature=feature, distance="varianceincrease", absorption=absorption, threshold=0.8)
    assert sizes(result) == expected_sizes
    assert centroids(result)[0] == [-0.8, 0.0]
    assert result.rebuild_count == 0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("absorption", DISTANCES)
def test_threshold_zero_absorbs_only_repeated_rows(feature, absorption):
    # Every cluster holds copies of one row, so its deviations stay 0 and all six values are 0.0.
    data = [[1.0, 2.0], [1.0, 2.0], [3.0, 4.0], [1.0, 2.0], [3.0, 4.0], [5.0, 5.0], [1.0, 2.000000000000001]]
    result = build(data, feature=feature, distance="varianceincrease", absorption=absorption, threshold=0.0)
    assert sizes(result) == [3, 2, 1, 1]
    assert centroids(result) == [[1.0, 2.0], [3.0, 4.0], [5.0, 5.0], [1.0, 2.000000000000001]]
    assert [c.ssd for c in result.leaf_clusters] == [0.0] * 4
