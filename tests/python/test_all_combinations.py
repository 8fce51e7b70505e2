"""Every one of the 108 combinations of feature type, distance and absorption builds and keeps the batch invariants."""

import numpy as np
import pytest

from conftest import DISTANCES, FEATURES

CENTERS = [[0.0, 0.0, 0.0], [12.0, 0.0, -5.0], [0.0, 15.0, 3.0], [-9.0, -9.0, 9.0]]
MAXLEAVES = 8


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("distance", DISTANCES)
@pytest.mark.parametrize("absorption", DISTANCES)
@pytest.mark.parametrize("offset", [0.0, 1e6])
def test_combination_builds_and_keeps_the_batch_invariants(build, rng, blobs, feature, distance, absorption,
                                                           offset):
    data, _ = blobs(rng, CENTERS, per_blob=30, spread=1.0, offset=offset)
    result = build(data, capacity=4, maxleaves=MAXLEAVES, distance=distance, absorption=absorption,
                   feature=feature)
    clusters = result.leaf_clusters
    assert result.num_clusters == len(clusters)
    assert 1 <= len(clusters) <= MAXLEAVES
    assert result.rebuild_count >= 1

    n = np.array([c.size for c in clusters], dtype=np.float64)
    assert n.sum() == len(data)
    assert (n >= 1).all()

    # The sizes weight the centroids back to the data's mean.
    centroids = np.array([c.centroid for c in clusters])
    mean = data.mean(axis=0)
    np.testing.assert_allclose((n[:, None] * (centroids - offset)).sum(axis=0) / n.sum(), mean - offset,
                               rtol=1e-9, atol=1e-6)

    # Within-cluster plus between-cluster deviations give the data's deviations, per dimension
    # and in total.
    dev = data - mean
    between = (centroids - mean) * np.sqrt(n)[:, None]
    within = np.array([c.ssd for c in clusters])
    assert (within >= 0.0).all()
    assert within.sum() + float((between**2).sum()) == pytest.approx(float((dev**2).sum()), rel=1e-6)
    assert result.overall_variance == pytest.approx(within.sum() / n.sum(), rel=1e-12)
    for c in clusters:
        assert c.variance == pytest.approx(c.ssd / c.size, rel=1e-15)

    if feature == "vvi":
        per_dim = np.array([c.ssd_per_dim for c in clusters])
        np.testing.assert_allclose(per_dim.sum(axis=1), within, rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(per_dim.sum(axis=0) + (between**2).sum(axis=0), (dev**2).sum(axis=0),
                                   rtol=1e-6)
    if feature == "vvv":
        scatter = sum(c.size * c.covariance for c in clusters) + between.T @ between
        for c in clusters:
            np.testing.assert_array_equal(c.covariance, c.covariance.T)
            assert np.trace(c.covariance) * c.size == pytest.approx(c.ssd, rel=1e-12, abs=1e-9)
        np.testing.assert_allclose(scatter, dev.T @ dev, rtol=1e-6, atol=1e-6 * float((dev**2).sum()))
