"""The batch rules that every pair of distance and absorption measures keeps, for every feature type."""

import math

import numpy as np
import pytest

from support import FEATURES, MEASURE_PAIRS, below, build, centroids, make_blobs, sizes, two_pass

NAN = math.nan


# ---- every pair of measures: absorbing single points ----------------------------------------------


# Against a one-point entry at squared distance E each absorption measure gives a multiple of E
# (manhattan gives the plain L1 distance): (0, 0) and (3, 4) score 25, 7, 25, 25, 12.5 and 6.25.
ONE_POINT_FACTOR = {
    "euclidean": 1.0,
    "avgintercluster": 1.0,
    "avgintracluster": 1.0,
    "varianceincrease": 0.5,
    "radius": 0.25,
}


def one_point_value(absorption, entry, row):
    """The absorption value of `row` against the one-point entry `entry`, summed left to right."""
    delta = [r - e for r, e in zip(row, entry)]
    if absorption == "manhattan":
        return sum(abs(d) for d in delta)
    return ONE_POINT_FACTOR[absorption] * sum(d * d for d in delta)


def tiny_tail_rows(dim, tiny):
    """A zero row and a row of 1.0 at coordinate 0 and `tiny[k]` at each position k of `tiny`."""
    row = [0.0] * dim
    row[0] = 1.0
    for k, value in tiny.items():
        row[k] = value
    return [[0.0] * dim, row]


# Rows, and the relative tolerance of the merged entry's ssd against the two-pass one: 0 where every
# step is exact.
ONE_POINT_ROWS = [
    ([[0.0], [2.0]], 0.0),
    ([[1.0, -1.0], [1.0, 1.0]], 0.0),
    ([[0.0, 0.0], [1.0, 0.0]], 0.0),
    ([[0.0, 0.0], [1.0, 2.0]], 0.0),
    ([[0.0, 0.0], [3.0, 4.0]], 0.0),
    # Differences (0.6, 0.6): the L1 sum 1.2 lies above the squared distance 0.72.
    ([[0.0, 0.0], [0.6, 0.6]], 1e-15),
]

# Wider rows, whose values are summed in lanes: where the lanes (dim 16) or the separate tail
# (dim 10) group the two tiny terms the value is 1 + 2^-52, where a plain left-to-right sum would
# give 1.0. The L1 sum adds two 2^-53 terms; between one-point features avgintercluster is the
# squared centroid distance, whose tiny squares 2^-54 and 1.5625 * 2^-54 add likewise. The two-pass
# ssd sums in another order.
LANE_CASES = [
    ("manhattan", "manhattan", tiny_tail_rows(16, {1: 2.0**-53, 9: 2.0**-53}), 1.0 + 2.0**-52, 1e-15),
    ("manhattan", "manhattan", tiny_tail_rows(10, {8: 2.0**-53, 9: 2.0**-53}), 1.0 + 2.0**-52, 1e-15),
    # With one coordinate in the tail the sum is the plain one: 1 + 2^-53 rounds to 1.0.
    ("manhattan", "manhattan", tiny_tail_rows(9, {8: 2.0**-53}), 1.0, 1e-15),
    ("euclidean", "avgintercluster", tiny_tail_rows(16, {1: 2.0**-27, 9: 1.25 * 2.0**-27}), 1.0 + 2.0**-52, 1e-15),
    ("euclidean", "avgintercluster", tiny_tail_rows(10, {8: 2.0**-27, 9: 1.25 * 2.0**-27}), 1.0 + 2.0**-52, 1e-15),
]


# With one entry in the tree the distance has nothing to choose: the threshold alone decides, in the
# absorption measure's own units, and a value equal to the threshold absorbs.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    ("distance", "absorption", "rows", "value", "ssd_rel"),
    [(d, a, rows, one_point_value(a, *rows), rel) for d, a in MEASURE_PAIRS for rows, rel in ONE_POINT_ROWS]
    + LANE_CASES,
)
@pytest.mark.parametrize("at", [True, False], ids=["at", "below"])
def test_one_point_entry_absorbs_up_to_the_absorption_value(feature, distance, absorption, rows, value, ssd_rel, at):
    result = build(rows, feature=feature, distance=distance, absorption=absorption,
                   threshold=value if at else below(value))
    assert result.rebuild_count == 0
    if not at:
        assert sizes(result) == [1, 1]
        return
    ref = two_pass(rows)
    (cluster,) = result.leaf_clusters
    assert cluster.size == 2
    np.testing.assert_array_equal(cluster.centroid, ref["centroid"])
    assert cluster.ssd == pytest.approx(ref["ssd"], rel=ssd_rel, abs=0.0)


# The row scores the same against two one-point entries and is tested against the one stored first
# only: at that value it joins the first, just below it joins neither.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), MEASURE_PAIRS)
@pytest.mark.parametrize(
    "rows",
    [
        [[0.0], [2.0], [1.0]],
        [[-2.0], [2.0], [0.0]],
        [[2.0], [-2.0], [0.0]],
        [[0.0, 0.0], [2.0, 0.0], [1.0, 0.0]],
    ],
)
@pytest.mark.parametrize("at", [True, False], ids=["at", "below"])
def test_a_tie_goes_to_the_entry_stored_first(feature, distance, absorption, rows, at):
    value = one_point_value(absorption, rows[0], rows[2])
    result = build(rows, feature=feature, distance=distance, absorption=absorption,
                   threshold=value if at else below(value))
    if not at:
        assert sizes(result) == [1, 1, 1]
        return
    assert sizes(result) == [2, 1]
    assert centroids(result) == [[(a + b) / 2.0 for a, b in zip(rows[0], rows[2])], rows[1]]


# ---- every pair of measures: thresholds and odd rows ----------------------------------------------


# The first row takes the empty root without being measured, whatever the threshold or capacity.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), MEASURE_PAIRS)
@pytest.mark.parametrize(
    ("row", "options"),
    [
        ([5.0, -7.0], {"threshold": -1.0}),
        ([5.0, -7.0], {"threshold": NAN}),
        ([5.0, -7.0], {"threshold": 0.0}),
        ([3.0, 4.0], {"threshold": NAN, "capacity": 0}),
        ([1.5, -2.0, 3.0], {}),
    ],
)
def test_a_single_row_is_one_cluster(feature, distance, absorption, row, options):
    result = build([row], feature=feature, distance=distance, absorption=absorption, **options)
    (cluster,) = result.leaf_clusters
    assert cluster.size == 1
    np.testing.assert_array_equal(cluster.centroid, row)
    assert cluster.ssd == 0.0
    assert result.overall_variance == 0.0
    assert result.rebuild_count == 0


WIDE_ROW = [1.5, -2.0, 3e8, 0.1, -0.0, 7.0, 2.0**-40, 1e-300, 4.0, 5.0, 6.0]


# Copies of one row score 0 against each other, so a zero threshold of either sign absorbs them,
# through splits or not, and their deviations stay exactly 0.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), MEASURE_PAIRS)
@pytest.mark.parametrize(
    ("row", "copies", "options"),
    [
        (WIDE_ROW, 50, {"threshold": 0.0, "capacity": 2, "maxleaves": 1}),
        (WIDE_ROW, 50, {"threshold": -0.0, "capacity": 2, "maxleaves": 1}),
        (WIDE_ROW[:9], 40, {"threshold": 0.0, "capacity": 2, "maxleaves": 1}),
        (WIDE_ROW[:9], 40, {"threshold": -0.0, "capacity": 2, "maxleaves": 1}),
        ([1.5, -2.0], 5, {"capacity": 0}),
        ([1.5, -2.0], 5, {"capacity": 1}),
        ([1.5, -2.0], 5, {"capacity": 2}),
        ([1.5, -2.0], 5, {"capacity": 32}),
    ],
)
def test_identical_rows_form_one_cluster(feature, distance, absorption, row, copies, options):
    result = build([row] * copies, feature=feature, distance=distance, absorption=absorption, **options)
    (cluster,) = result.leaf_clusters
    assert cluster.size == copies
    np.testing.assert_array_equal(cluster.centroid, row)
    assert cluster.ssd == 0.0
    assert result.rebuild_count == 0
    assert result.overall_variance == 0.0


def normal_rows_with_a_repeat(rng):
    """40 rows of three normal coordinates in which row 7 repeats row 3."""
    data = rng.normal(size=(40, 3))
    data[7] = data[3]
    return data


# A negative threshold absorbs nothing (the values are never negative) and a NaN one never does, not
# even a repeated row; splits reorder nodes, never the entry arena, so the clusters come out in row
# order.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), MEASURE_PAIRS)
@pytest.mark.parametrize("threshold", [-1.0, NAN])
@pytest.mark.parametrize(
    ("rows", "options"),
    [
        ("normal", {"capacity": 0}),
        ("normal", {"capacity": 1}),
        ("normal", {"capacity": 2}),
        ("normal", {"capacity": 32}),
        # Small nodes split often; as many leaf entries as maxleaves allows is no overflow.
        ("normal", {"capacity": 3, "maxleaves": 40}),
        ([[0.0, 0.0], [0.0, 0.0], [4.0, 1.0], [0.0, 0.0]], {}),
        ([[1.0, 1.0]] * 4, {}),
    ],
)
def test_nothing_absorbs_below_zero_or_under_nan(rng, feature, distance, absorption, threshold, rows, options):
    data = normal_rows_with_a_repeat(rng) if rows == "normal" else np.array(rows)
    result = build(data, feature=feature, distance=distance, absorption=absorption, threshold=threshold, **options)
    assert sizes(result) == [1] * len(data)
    np.testing.assert_array_equal(np.array(centroids(result)), data)
    assert all(c.ssd == 0.0 for c in result.leaf_clusters)
    assert result.overall_variance == 0.0
    assert result.rebuild_count == 0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), MEASURE_PAIRS)
@pytest.mark.parametrize(("rows", "dim", "scale", "options"), [(60, 4, 10.0, {}), (200, 3, 5.0, {"maxleaves": 1})])
def test_infinite_threshold_absorbs_every_row(rng, feature, distance, absorption, rows, dim, scale, options):
    data = rng.normal(scale=scale, size=(rows, dim))
    result = build(data, feature=feature, distance=distance, absorption=absorption, threshold=math.inf, **options)
    (cluster,) = result.leaf_clusters
    ref = two_pass(data)
    assert cluster.size == rows
    np.testing.assert_allclose(cluster.centroid, ref["centroid"], rtol=1e-12, atol=1e-12)
    assert cluster.ssd == pytest.approx(ref["ssd"], rel=1e-12)
    assert result.rebuild_count == 0


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), MEASURE_PAIRS)
@pytest.mark.parametrize(
    ("data", "threshold", "expected_sizes", "expected_centroids"),
    [
        # The NaN row is never absorbed; the next row passes over it to the finite entry.
        ([[1.0, 2.0], [NAN, 0.0], [3.0, 4.0]], math.inf, [2, 1], [[2.0, 3.0], [NAN, 0.0]]),
        ([[0.0, 1.0], [NAN, 1.0], [0.0, 1.0]], 0.0, [2, 1], [[0.0, 1.0], [NAN, 1.0]]),
        ([[0.0], [0.0], [NAN], [0.0]], 0.0, [3, 1], [[0.0], [NAN]]),
        ([[0.0, 0.0], [1.0, 1.0], [NAN, 0.0], [2.0, 2.0]], math.inf, [3, 1], [[1.0, 1.0], [NAN, 0.0]]),
        # A NaN first entry stays the nearest of its leaf, so nothing after it is absorbed either.
        ([[NAN, 0.0], [1.0, 2.0], [3.0, 4.0]], math.inf, [1, 1, 1], [[NAN, 0.0], [1.0, 2.0], [3.0, 4.0]]),
        ([[NAN, 1.0], [0.0, 1.0], [0.0, 1.0]], 0.0, [1, 1, 1], [[NAN, 1.0], [0.0, 1.0], [0.0, 1.0]]),
    ],
)
def test_nan_rows_never_absorb(feature, distance, absorption, data, threshold, expected_sizes, expected_centroids):
    result = build(data, feature=feature, distance=distance, absorption=absorption, threshold=threshold)
    assert sizes(result) == expected_sizes
    # NaN compares equal to NaN here.
    np.testing.assert_array_equal(np.array(centroids(result)), np.array(expected_centroids))
    assert result.rebuild_count == 0


# ---- every pair of measures: rebuilds -------------------------------------------------------------


# Two rows overflow maxleaves 1. They are each other's nearest neighbour, so the rebuild's estimate
# lies just above the pair's own value (4.0000000000000036 for avgintercluster between (0, 0) and
# (2, 0), 2.000000000000002 for manhattan), and the re-inserted entries merge.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), MEASURE_PAIRS)
@pytest.mark.parametrize("rows", [[[0.0], [2.0]], [[0.0, 0.0], [2.0, 0.0]], [[0.0, 0.0], [4.0, 0.0]]])
def test_two_rows_merge_at_the_first_rebuild(feature, distance, absorption, rows):
    result = build(rows, feature=feature, distance=distance, absorption=absorption, maxleaves=1)
    assert result.rebuild_count == 1
    ref = two_pass(rows)
    (cluster,) = result.leaf_clusters
    assert cluster.size == 2
    np.testing.assert_array_equal(cluster.centroid, ref["centroid"])
    assert cluster.ssd == ref["ssd"]
    assert result.overall_variance == ref["ssd"] / 2.0
    if feature == "vvi":
        np.testing.assert_array_equal(cluster.ssd_per_dim, ref["ssd_per_dim"])
    if feature == "vvv":
        np.testing.assert_array_equal(cluster.covariance, ref["covariance"])


# Copies under a negative threshold stay apart until the first rebuild, which raises the threshold
# to the estimate +0.0 (with capacity 1 no leaf holds two entries to estimate from, and the
# threshold still rises to +0.0); then every copy merges with its twin, and later ones are absorbed.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), MEASURE_PAIRS)
@pytest.mark.parametrize(
    ("row", "copies", "options"),
    [
        ([3.0, 4.0], 2, {"capacity": 1, "maxleaves": 1}),
        ([1.0, 1.0], 4, {"maxleaves": 2}),
        ([1.5, -2.0, 3.0], 6, {"maxleaves": 2}),
    ],
)
def test_copies_merge_at_the_first_rebuild(feature, distance, absorption, row, copies, options):
    result = build([row] * copies, feature=feature, distance=distance, absorption=absorption, threshold=-1.0,
                   **options)
    assert result.rebuild_count == 1
    (cluster,) = result.leaf_clusters
    assert cluster.size == copies
    np.testing.assert_array_equal(cluster.centroid, row)
    assert cluster.ssd == 0.0


FOUR_CENTERS = [[0.0, 0.0, 0.0], [12.0, 0.0, -5.0], [0.0, 15.0, 3.0], [-9.0, -9.0, 9.0]]


# Small capacities force leaf and inner splits, small leaf limits repeated rebuilds; far from the
# origin naive sums would lose the deviations. The leaf clusters partition the data: their sizes,
# centroids and deviations (per dimension and, for vvv, as the whole scatter matrix) add up to the
# data's own.
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(("distance", "absorption"), MEASURE_PAIRS)
@pytest.mark.parametrize(
    ("centers", "per_blob", "offset", "capacity", "maxleaves"),
    [
        (FOUR_CENTERS, 30, 0.0, 4, 8),
        (FOUR_CENTERS, 30, 1e6, 4, 8),
        (FOUR_CENTERS, 60, 0.0, 4, 12),
        (FOUR_CENTERS, 60, 1e8, 4, 12),
        (FOUR_CENTERS, 60, 0.0, 3, 10),
        (FOUR_CENTERS, 60, 1e8, 3, 10),
        ([[0.0, 0.0, 0.0], [8.0, 0.0, 3.0], [0.0, 9.0, -4.0]], 60, 1e6, 3, 12),
        ([[0.0, 0.0, 0.0], [30.0, 0.0, 0.0], [0.0, 30.0, 5.0]], 120, 1e8, 3, 12),
    ],
)
def test_rebuilds_keep_every_point(rng, feature, distance, absorption, centers, per_blob, offset, capacity, maxleaves):
    data, _ = make_blobs(rng, centers, per_blob=per_blob, spread=1.0, offset=offset)
    result = build(data, feature=feature, distance=distance, absorption=absorption, capacity=capacity,
                   maxleaves=maxleaves)
    clusters = result.leaf_clusters
    assert result.rebuild_count >= 1
    assert result.num_clusters == len(clusters)
    assert 1 <= len(clusters) <= maxleaves
    n = np.array([c.size for c in clusters], dtype=np.float64)
    assert n.sum() == len(data)
    assert (n >= 1).all()
    assert all(c.ssd >= 0.0 for c in clusters)
    # The sizes weight the centroids back to the data's mean.
    cents = np.array([c.centroid for c in clusters])
    mean = data.mean(axis=0)
    np.testing.assert_allclose((n[:, None] * (cents - offset)).sum(axis=0) / n.sum(), mean - offset,
                               rtol=1e-9, atol=1e-6)
    np.testing.assert_allclose(n @ cents / n.sum(), mean, rtol=1e-12)
    # Within-cluster plus between-cluster deviations give the total deviation of the data.
    dev = data - mean
    between = (cents - mean) * np.sqrt(n)[:, None]
    within = math.fsum(c.ssd for c in clusters)
    total = float((dev**2).sum())
    assert within + float((between**2).sum()) == pytest.approx(total, rel=1e-7)
    assert result.overall_variance == pytest.approx(within / n.sum(), rel=1e-12)
    for c in clusters:
        assert c.variance == pytest.approx(c.ssd / c.size, rel=1e-15)
        if feature == "vvi":
            assert c.ssd_per_dim.sum() == pytest.approx(c.ssd, rel=1e-12, abs=1e-9)
        if feature == "vvv":
            np.testing.assert_array_equal(c.covariance, c.covariance.T)
            assert np.trace(c.covariance) * c.size == pytest.approx(c.ssd, rel=1e-12, abs=1e-9)
    if feature == "vvi":
        per_dim = np.array([c.ssd_per_dim for c in clusters])
        np.testing.assert_allclose(per_dim.sum(axis=0) + (between**2).sum(axis=0), (dev**2).sum(axis=0), rtol=1e-6)
    if feature == "vvv":
        scatter = sum(c.size * c.covariance for c in clusters) + between.T @ between
        np.testing.assert_allclose(scatter, dev.T @ dev, rtol=1e-6, atol=1e-6 * total)
