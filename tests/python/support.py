"""Plain helpers of the Python tests: the option lists, building and reading results, a two-pass reference,
blobs, one exact snapshot of a result or tree, the shared borrow table, and the environment of a child
interpreter."""

import ctypes
import math
import os
import pathlib

import numpy as np

import _orvanum

FEATURES = ("vii", "vvi", "vvv")
DISTANCES = ("euclidean", "manhattan", "avgintercluster", "avgintracluster", "varianceincrease", "radius")
# Every (distance, absorption) combination of the measures.
MEASURE_PAIRS = [(distance, absorption) for distance in DISTANCES for absorption in DISTANCES]


def child_env(**extra):
    """The environment for a child interpreter that imports these helpers: this one's, with the tests'
    directory on PYTHONPATH, and `extra` set."""
    path = [str(pathlib.Path(__file__).parent), os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)), **extra)


def build(data, **kw):
    """Orvane over `data` (anything np.asarray turns into a 2-D float64 array) with keyword options."""
    return _orvanum.Orvane(np.ascontiguousarray(np.asarray(data, dtype=np.float64)), **kw)


def stalled_message(max_leaves):
    """The ValueError text of a tree whose rebuilds stopped merging entries above its leaf limit."""
    return (f"the tree cannot be condensed to maxleaves={max_leaves} leaf entries: its rebuilds stopped merging "
            "entries (likely causes: NaN or infinite coordinates, a NaN threshold, a capacity below 2, or a "
            "distance and an absorption measure that disagree, so that a higher threshold merges nothing)")


def below(value):
    """The largest double under `value`."""
    return math.nextafter(value, -math.inf)


def sizes(result):
    """The size of each leaf cluster, in output order."""
    return [c.size for c in result.leaf_clusters]


def centroids(result):
    """The centroid of each leaf cluster as a list, in output order."""
    return [c.centroid.tolist() for c in result.leaf_clusters]


def two_pass(points):
    """The statistics of one cluster computed directly: first the mean, then the deviations from it."""
    pts = np.asarray(points, dtype=np.float64)
    if pts.ndim == 1:
        pts = pts[:, None]
    n = pts.shape[0]
    mean = pts.sum(axis=0) / n
    dev = pts - mean
    per_dim = (dev * dev).sum(axis=0)
    return {
        "size": n,
        "centroid": mean,
        "ssd": float(per_dim.sum()),
        "ssd_per_dim": per_dim,
        "covariance": dev.T @ dev / n,
    }


def make_blobs(rng, centers, per_blob, spread=1.0, offset=0.0):
    """Points around each centre, blob by blob interleaved in random order, with each point's blob label."""
    centers = np.asarray(centers, dtype=np.float64)
    labels = np.repeat(np.arange(len(centers)), per_blob)
    rng.shuffle(labels)
    points = centers[labels] + rng.normal(scale=spread, size=(labels.size, centers.shape[1])) + offset
    return points, labels


def snapshot(obj):
    """Everything an Orvane or a CFTree says, exactly, for comparing two of them bit for bit: its counts,
    its overall variance or dimensionality, its text form and each leaf cluster in output order."""
    out = {"num_clusters": obj.num_clusters, "rebuild_count": obj.rebuild_count, "text": repr(obj)}
    if isinstance(obj, _orvanum.Orvane):
        out["overall_variance"] = obj.overall_variance.hex()
    else:
        out["dim"] = obj.dim
    out["clusters"] = []
    for cf in obj.leaf_clusters:
        cov = cf.covariance
        out["clusters"].append((cf.size, cf.ssd.hex(), cf.centroid.tobytes(), cf.ssd_per_dim.tobytes(),
                                None if cov is None else cov.tobytes(), repr(cf)))
    return out


class _BorrowApi(ctypes.Structure):
    _acquire = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object)
    _release = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("state", ctypes.c_void_p),
        ("acquire_shared", _acquire),
        ("release_shared", _release),
        ("acquire_exclusive", _acquire),
        ("release_exclusive", _release),
    ]


class BorrowTable:
    """The shared array-borrow registry, reached through its capsule on NumPy's multiarray module."""

    NAME = b"_SHARED_BORROW_TABLE"

    def __init__(self):
        # Any use of an array by the module publishes the table first.
        _orvanum.Orvane(np.zeros((1, 1)))
        multiarray = __import__("numpy._core.multiarray" if np.lib.NumpyVersion(np.__version__).major >= 2
                                else "numpy.core.multiarray", fromlist=["_SHARED_BORROW_TABLE"])
        capsule = multiarray._SHARED_BORROW_TABLE
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        self.api = _BorrowApi.from_address(get_pointer(capsule, self.NAME))

    def acquire_exclusive(self, array):
        return self.api.acquire_exclusive(self.api.state, array)

    def release_exclusive(self, array):
        self.api.release_exclusive(self.api.state, array)

    def acquire_shared(self, array):
        return self.api.acquire_shared(self.api.state, array)

    def release_shared(self, array):
        self.api.release_shared(self.api.state, array)
