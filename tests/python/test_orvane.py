"""The batch build through Orvane: array rules, results, properties of the clusters and failure paths."""

import functools
import os
import subprocess
import sys

import numpy as np
import pytest

import _orvanum
from support import FEATURES, make_blobs, snapshot, stalled_message, two_pass


# ---- the array ----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "data, message",
    [
        (np.zeros(3), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((2, 2, 2)), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((2, 2), dtype=np.int64), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((2, 2), dtype=np.float32), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((2, 2), dtype=">f8"), "'ndarray' object is not an instance of 'ndarray'"),
        ([[0.0, 1.0]], "'list' object is not an instance of 'ndarray'"),
        (None, "'None' is not an instance of 'ndarray'"),
        (np.zeros((4, 4))[:, ::2], "The given array is not contiguous or is misaligned."),
        (np.zeros((4, 4))[::-1], "The given array is not contiguous or is misaligned."),
        (np.frombuffer(bytearray(8 * 4 + 1), dtype=np.float64, count=4, offset=1).reshape(2, 2),
         "The given array is not contiguous or is misaligned."),
    ],
)
def test_refused_arrays(data, message):
    with pytest.raises(TypeError) as info:
        _orvanum.Orvane(data)
    assert str(info.value) == message


@pytest.mark.parametrize("shape", [(0, 2), (3, 0), (0, 0)])
def test_empty_arrays(shape):
    with pytest.raises(ValueError, match="^data must not be empty$"):
        _orvanum.Orvane(np.zeros(shape))


def test_empty_strided_view_is_empty_not_misaligned():
    with pytest.raises(ValueError, match="^data must not be empty$"):
        _orvanum.Orvane(np.zeros((0, 4))[:, ::2])


def test_equivalent_dtypes_and_subclasses_are_accepted():
    x = np.array([[0.0, 1.0], [5.0, 6.0]])
    expected = snapshot(_orvanum.Orvane(x))
    assert snapshot(_orvanum.Orvane(x.astype("<f8"))) == expected
    assert snapshot(_orvanum.Orvane(x.view(np.matrix))) == expected


@pytest.mark.parametrize("feature", FEATURES)
def test_fortran_order_gives_the_c_order_result(rng, feature):
    x = rng.normal(size=(300, 5))
    c = _orvanum.Orvane(x, maxleaves=20, feature=feature)
    f = _orvanum.Orvane(np.asfortranarray(x), maxleaves=20, feature=feature)
    assert snapshot(f) == snapshot(c)


def test_transpose_clusters_the_columns():
    x = np.array([[0.0, 10.0, 20.0], [1.0, 11.0, 21.0]])
    o = _orvanum.Orvane(x.T, threshold=-1.0)
    assert [cf.centroid.tolist() for cf in o.leaf_clusters] == [[0.0, 1.0], [10.0, 11.0], [20.0, 21.0]]


def test_results_are_independent_of_later_changes_to_the_array():
    x = np.array([[0.0, 1.0], [5.0, 6.0]])
    o = _orvanum.Orvane(x, threshold=-1.0)
    x[:] = 99.0
    assert [cf.centroid.tolist() for cf in o.leaf_clusters] == [[0.0, 1.0], [5.0, 6.0]]


# ---- results of small builds ------------------------------------------------------------------------

def summary(o):
    return [(cf.size, cf.centroid.tolist(), cf.ssd) for cf in o.leaf_clusters], o.overall_variance, o.rebuild_count


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    "rows, threshold, clusters, variance",
    [
        ([[3.5, -1.0]], 0.0, [(1, [3.5, -1.0], 0.0)], 0.0),
        ([[0.0], [2.0]], 4.0, [(2, [1.0], 2.0)], 1.0),
        ([[0.0], [2.0]], np.nextafter(4.0, 0.0), [(1, [0.0], 0.0), (1, [2.0], 0.0)], 0.0),
        ([[0.0], [2.0], [3.0]], 4.0, [(3, [1.6666666666666665], 4.666666666666667)], 1.5555555555555556),
        ([[7.0, 7.0]] * 5, 0.0, [(5, [7.0, 7.0], 0.0)], 0.0),
    ],
)
def test_small_builds(feature, rows, threshold, clusters, variance):
    o = _orvanum.Orvane(np.array(rows), threshold=threshold, feature=feature)
    assert summary(o) == (clusters, variance, 0)


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("capacity", [2, 3, 32])
def test_negative_threshold_keeps_every_row_in_row_order(rng, feature, capacity):
    x = rng.normal(size=(200, 3))
    o = _orvanum.Orvane(x, capacity=capacity, maxleaves=200, threshold=-1.0, feature=feature)
    assert o.rebuild_count == 0
    assert o.overall_variance == 0.0
    cfs = o.leaf_clusters
    assert [cf.size for cf in cfs] == [1] * 200
    assert np.array_equal(np.array([cf.centroid for cf in cfs]), x)


@pytest.mark.parametrize("feature", FEATURES)
def test_more_rows_than_maxleaves_rebuild(rng, feature):
    x = rng.normal(size=(500, 2))
    o = _orvanum.Orvane(x, capacity=4, maxleaves=25, feature=feature)
    assert o.rebuild_count >= 1
    assert 1 <= o.num_clusters <= 25
    assert sum(cf.size for cf in o.leaf_clusters) == 500


# ---- properties against NumPy on random data --------------------------------------------------------

@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("offset", [0.0, 1e8])
@pytest.mark.parametrize("maxleaves, capacity", [(1000, 32), (40, 4), (7, 2)])
def test_cluster_statistics_add_up(rng, feature, offset, maxleaves, capacity):
    x = rng.normal(size=(1500, 4)) * [1.0, 3.0, 0.5, 10.0] + offset
    o = _orvanum.Orvane(x, capacity=capacity, maxleaves=maxleaves, threshold=0.5, feature=feature)
    cfs = o.leaf_clusters
    sizes = np.array([cf.size for cf in cfs])
    centroids = np.array([cf.centroid for cf in cfs])
    ssds = np.array([cf.ssd for cf in cfs])
    assert o.num_clusters == len(cfs) <= maxleaves
    assert sizes.sum() == len(x)

    mean = x.mean(axis=0)
    assert np.allclose(sizes @ centroids / len(x), mean, rtol=1e-12, atol=1e-9)
    total_ssd = ((x - mean) ** 2).sum()
    between = (sizes * ((centroids - mean) ** 2).sum(axis=1)).sum()
    assert ssds.sum() + between == pytest.approx(total_ssd, rel=1e-8)
    assert o.overall_variance == pytest.approx(ssds.sum() / len(x), rel=1e-12)


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("offset", [0.0, 1e8])
def test_separated_blobs_match_a_two_pass_reference(rng, feature, offset):
    centers = [[0.0, 0.0, 0.0], [1000.0, 0.0, 0.0], [0.0, 1000.0, 0.0], [0.0, 0.0, 1000.0]]
    x, labels = make_blobs(rng, centers, per_blob=250, spread=1.0, offset=offset)
    o = _orvanum.Orvane(x, threshold=200.0, feature=feature)
    # Far from the origin each coordinate keeps only ~1e-8 absolutely; naive sums of squares would
    # lose everything there.
    rel = 1e-12 if offset == 0.0 else 1e-7
    atol = 1e-13 * (1000.0 + offset)
    assert o.rebuild_count == 0
    cfs = o.leaf_clusters
    assert len(cfs) == 4
    # Entries appear in the order their blobs first appear in the data.
    order = list(dict.fromkeys(labels.tolist()))
    for cf, label in zip(cfs, order):
        ref = two_pass(x[labels == label])
        assert cf.size == ref["size"]
        assert np.allclose(cf.centroid, ref["centroid"], rtol=0.0, atol=atol)
        assert cf.ssd == pytest.approx(ref["ssd"], rel=rel)
        assert cf.variance == cf.ssd / cf.size
        if feature == "vvi":
            assert np.allclose(cf.ssd_per_dim, ref["ssd_per_dim"], rtol=rel)
            assert cf.ssd == functools.reduce(lambda a, b: a + b, cf.ssd_per_dim.tolist(), -0.0)
        else:
            assert cf.ssd_per_dim.shape == (0,)
        if feature == "vvv":
            assert np.allclose(cf.covariance, ref["covariance"], rtol=0.0, atol=rel * 10.0)
            assert np.array_equal(cf.covariance, cf.covariance.T)
        else:
            assert cf.covariance is None


# ---- the object -------------------------------------------------------------------------------------

def test_leaf_clusters_are_fresh_on_every_read():
    o = _orvanum.Orvane(np.array([[0.0], [5.0]]), threshold=-1.0)
    first, second = o.leaf_clusters, o.leaf_clusters
    assert first is not second and first[0] is not second[0]
    first.clear()
    assert [cf.centroid.tolist() for cf in o.leaf_clusters] == [[0.0], [5.0]]
    c = second[0].centroid
    c[0] = 42.0
    assert second[0].centroid[0] == 0.0
    assert o.num_clusters == 2


def test_cluster_features_outlive_their_orvane():
    o = _orvanum.Orvane(np.array([[1.0, 2.0]]))
    cf = o.leaf_clusters[0]
    del o
    assert (cf.size, cf.centroid.tolist(), cf.ssd, cf.variance) == (1, [1.0, 2.0], 0.0, 0.0)


# ---- failure paths ----------------------------------------------------------------------------------

SPREAD_ROWS = np.arange(10.0).reshape(5, 2) * 100.0
# Ordinary finite rows on which, with capacity 3, the threshold estimate stops rising while the entry
# nearest by the variance-increase distance stays beyond it by the manhattan absorption.
DISAGREEING_ROWS = np.array([[1.0, -0.7], [-1.1, 0.7], [-1.0, 0.6], [1.4, -1.3], [0.6, -2.2], [-1.4, 1.3],
                             [-0.6, -0.8], [0.7, 0.7], [-0.1, 0.3], [1.2, 1.9]])


@pytest.mark.parametrize("x, kwargs", [
    (SPREAD_ROWS, {"threshold": float("nan"), "maxleaves": 2}),
    (SPREAD_ROWS, {"capacity": 1, "maxleaves": 2}),
    (SPREAD_ROWS, {"capacity": 0, "maxleaves": 2}),
    (DISAGREEING_ROWS, {"capacity": 3, "maxleaves": 4, "distance": "varianceincrease", "absorption": "manhattan"}),
])
def test_a_stalled_rebuild_is_a_value_error(x, kwargs):
    with pytest.raises(ValueError) as info:
        _orvanum.Orvane(x, **kwargs)
    assert str(info.value) == stalled_message(kwargs["maxleaves"])


def test_nan_coordinates_do_not_hang():
    x = np.full((6, 2), np.nan)
    try:
        o = _orvanum.Orvane(x, maxleaves=2)
    except ValueError as err:
        assert "cannot be condensed" in str(err)
    else:
        assert o.num_clusters <= 2


def test_an_impossible_reservation_raises_memory_error_saying_what():
    with pytest.raises(MemoryError) as info:
        _orvanum.Orvane(np.zeros((2, 2)), capacity=2**62)
    assert type(info.value) is MemoryError
    assert str(info.value) == "could not allocate more than 18446744073709551615 bytes for a node's child list"


# Each child makes what it needs, limits its address space to `room` bytes above what it uses, runs one
# step and prints the MemoryError's text. Every block of 4 KB or more is mapped on its own, so the step's
# large block cannot come from memory freed earlier.
MEMORY_CHILD = """
import resource
import numpy as np
import _orvanum
big = 1 << 22  # values: 32 MB
{setup}
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + {room}, hard))
try:
    {step}
except MemoryError as err:
    text = str(err)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(text)
{after}
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize("setup, room, step, after, message", [
    ("x = np.ones((big // 8, 8))", 16 << 20, "_orvanum.Orvane(x)", "",
     "could not allocate 33554432 bytes for the copy of the data"),
    ("t = _orvanum.CFTree(8); p = np.ones(big)", 16 << 20, "t.insert(p)", "t.insert(p[:8]); print(t.num_clusters)",
     "could not allocate 33554432 bytes for the copy of the point\n1"),
    ("o = _orvanum.Orvane(np.ones((1, big)))", 16 << 20, "o.leaf_clusters", "print(len(o.leaf_clusters))",
     "could not allocate 33554432 bytes for a leaf cluster record\n1"),
])
def test_memory_errors_say_what_could_not_be_had(setup, room, step, after, message):
    script = MEMORY_CHILD.format(setup=setup, room=room, step=step, after=after)
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="4096")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert out.stdout.strip() == message, out.stderr


@pytest.mark.parametrize("maxleaves", [10**9, 2**62, 2**64 - 1])
def test_a_leaf_limit_beyond_the_rows_reserves_only_what_they_need(maxleaves):
    o = _orvanum.Orvane(np.array([[0.0, 0.0], [1.0, 1.0], [5.0, 5.0]]), maxleaves=maxleaves)
    assert (o.num_clusters, o.rebuild_count) == (3, 0)
