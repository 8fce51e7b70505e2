"""Plain helpers of the Python tests: the option lists, building and reading results, a two-pass reference,
blobs, one exact snapshot of a result or tree, the shared borrow table, the environment of a child
interpreter, and children that run out of memory."""

import ctypes
import math
import os
import pathlib
import subprocess
import sys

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


# A process that imports the module and runs `setup`, which defines before_limit() and under_limit(state),
# then forks a child for each of `rooms`. The child, in the importing thread or in a new thread, calls
# before_limit(), limits its address space to `room` bytes above what it then uses, and calls under_limit
# with what before_limit returned; it exits 0 when that returns, 3 on a MemoryError and 1 on any other
# error. The process prints how many children it forked, then each exit status seen. The C++ runtime's
# exception state and the module's thread-local storage are allocated on a thread's first use of them:
# obtained only when a failed allocation is thrown, they cannot be had either, and the C library ends the
# process with exit status 127 instead, unless an entry point of the module prepared the thread earlier.
LIMITED_CHILDREN = """
import os, resource, threading, traceback
import numpy as np
import _orvanum
{setup}

def child(room):
    try:
        state = before_limit()
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + room, resource.RLIM_INFINITY))
        try:
            under_limit(state)
        except MemoryError:
            os._exit(3)
        os._exit(0)
    except BaseException:
        # Reported, and the copy goes no further: it must not run the loop below as well.
        traceback.print_exc()
        os._exit(1)

statuses = []
for room in {rooms!r}:
    pid = os.fork()
    if pid == 0:
        if {in_new_thread}:
            # The thread ends the process.
            thread = threading.Thread(target=child, args=(room,))
            thread.start()
            thread.join()
        else:
            child(room)
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print(len(statuses), *sorted(set(statuses)))
"""


def limited_child_statuses(setup, in_new_thread, rooms):
    """The exit statuses that the children of LIMITED_CHILDREN, running `setup`, end with. The C library's
    heap has one arena, which grows a page at a time, and every block of 4 KB or more is mapped on its own:
    a thread's own arena would be reserved in advance, and its growth would not be limited."""
    env = child_env(MALLOC_MMAP_THRESHOLD_="4096", MALLOC_TOP_PAD_="0", MALLOC_ARENA_MAX="1")
    script = LIMITED_CHILDREN.format(setup=setup, in_new_thread=in_new_thread, rooms=rooms)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    children, *statuses = map(int, out.stdout.split() or [-1])
    assert children == len(rooms), out.stderr
    return set(statuses), out.stderr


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
