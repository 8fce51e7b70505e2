"""Borrow flags of the objects, the shared array-borrow registry, threads, and the NumPy table's failures."""

import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
import warnings

import numpy as np
import pytest

import _orvanum
from support import limited_child_statuses, snapshot


class Probe:
    """A coordinate whose float conversion runs `action` first: Python code inside insert."""

    def __init__(self, action):
        self.action = action
        self.seen = None

    def __float__(self):
        try:
            self.action()
        except Exception as err:  # noqa: BLE001 - the error is the observation
            self.seen = err
            raise
        return 0.0


@pytest.mark.parametrize(
    "use, message",
    [
        (lambda t: t.num_clusters, "Already mutably borrowed"),
        (lambda t: t.leaf_clusters, "Already mutably borrowed"),
        (lambda t: t.rebuild_count, "Already mutably borrowed"),
        (lambda t: t.dim, "Already mutably borrowed"),
        (lambda t: repr(t), "Already mutably borrowed"),
        (lambda t: t.insert([1.0, 1.0]), "Already borrowed"),
    ],
)
def test_insert_holds_the_tree_exclusively(use, message):
    t = _orvanum.CFTree(2)
    t.insert([5.0, 5.0])
    probe = Probe(lambda: use(t))
    with pytest.raises(RuntimeError) as info:
        t.insert([1.0, probe])
    assert str(info.value) == message
    assert probe.seen is info.value
    # The tree is unchanged and free again.
    assert repr(t) == "CFTree(dim=2, clusters=1, rebuilds=0)"
    t.insert([1.0, 1.0])
    assert t.num_clusters == 2


def test_another_tree_is_not_held():
    other = _orvanum.CFTree(2)
    t = _orvanum.CFTree(2)
    t.insert([1.0, Probe(lambda: other.insert([3.0, 4.0]))])
    assert other.num_clusters == 1 and t.num_clusters == 1


# ---- the shared registry ----------------------------------------------------------------------------

def test_arrays_held_exclusively_are_not_read(borrow_table):
    x = np.arange(12.0).reshape(6, 2)
    assert borrow_table.acquire_exclusive(x) == 0
    try:
        # Views of the same buffer are the same memory.
        for data in (x, x[1:], x.T, x.reshape(3, 4)):
            with pytest.raises(RuntimeError, match="already borrowed"):
                _orvanum.Orvane(data)
        t = _orvanum.CFTree(2)
        for point in (x[0], x.reshape(-1)[4:6]):
            with pytest.raises(RuntimeError, match="already borrowed"):
                t.insert(point)
        assert t.num_clusters == 0
        # A copy, a list, or an unrelated array are not affected.
        _orvanum.Orvane(x.copy())
        t.insert(x[0].tolist())
        assert t.num_clusters == 1
        assert borrow_table.acquire_shared(x) == -1
    finally:
        borrow_table.release_exclusive(x)
    _orvanum.Orvane(x)
    _orvanum.CFTree(2).insert(x[0])


def test_reads_release_their_registration(borrow_table):
    x = np.arange(6.0).reshape(3, 2)
    _orvanum.Orvane(x)
    _orvanum.CFTree(2).insert(x[1])
    with pytest.raises(TypeError):
        _orvanum.Orvane(x[:, ::-1])
    with pytest.raises(TypeError):
        _orvanum.CFTree(1).insert(x[:, 0])
    assert borrow_table.acquire_exclusive(x) == 0
    borrow_table.release_exclusive(x)


@pytest.mark.parametrize("kind", ["shared", "exclusive"])
def test_a_borrow_releases_the_memory_it_took_though_the_array_changed(borrow_table, kind):
    x = np.zeros((2, 2))
    assert getattr(borrow_table, f"acquire_{kind}")(x) == 0
    # Now x reaches only the first 16 of the 32 bytes it borrowed.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            x.strides = (0, 8)
        except AttributeError:
            getattr(borrow_table, f"release_{kind}")(x)
            pytest.skip("this NumPy cannot change an array's strides in place")
    getattr(borrow_table, f"release_{kind}")(x)
    assert borrow_table.acquire_exclusive(x) == 0
    borrow_table.release_exclusive(x)


def test_shared_borrows_of_another_user_do_not_block_reading(borrow_table):
    x = np.arange(6.0).reshape(3, 2)
    assert borrow_table.acquire_shared(x) == 0
    try:
        assert _orvanum.Orvane(x).num_clusters == 3
        assert borrow_table.acquire_exclusive(x) == -1
    finally:
        borrow_table.release_shared(x)
    assert borrow_table.acquire_exclusive(x) == 0
    borrow_table.release_exclusive(x)


def test_separate_buffers_do_not_conflict(borrow_table):
    a = np.zeros((2, 2))
    b = np.zeros((2, 2))
    assert borrow_table.acquire_exclusive(a) == 0
    try:
        assert borrow_table.acquire_exclusive(b) == 0
        borrow_table.release_exclusive(b)
        assert _orvanum.Orvane(b).num_clusters == 1
    finally:
        borrow_table.release_exclusive(a)


# ---- threads ----------------------------------------------------------------------------------------

def run_threads(count, target):
    errors = []

    def wrapped(i):
        try:
            target(i)
        except BaseException as err:  # noqa: BLE001 - reported below
            errors.append(err)

    threads = [threading.Thread(target=wrapped, args=(i,)) for i in range(count)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []


def test_concurrent_reads_of_one_result(rng):
    o = _orvanum.Orvane(rng.normal(size=(2000, 3)), maxleaves=30, feature="vvv")
    expected = snapshot(o)

    def reader(_):
        for _ in range(30):
            assert snapshot(o) == expected

    run_threads(8, reader)


def test_builds_in_parallel_match_sequential_builds(rng):
    datasets = [rng.normal(size=(3000, 4)) for _ in range(8)]
    features = ["vii", "vvi", "vvv", "vii", "vvi", "vvv", "vii", "vvi"]
    expected = [snapshot(_orvanum.Orvane(d, maxleaves=40, feature=f)) for d, f in zip(datasets, features)]
    results = [None] * 8

    def builder(i):
        results[i] = snapshot(_orvanum.Orvane(datasets[i], maxleaves=40, feature=features[i]))

    run_threads(8, builder)
    assert results == expected


def test_inserts_and_reads_of_one_tree_from_many_threads(rng):
    t = _orvanum.CFTree(2, capacity=4, maxleaves=20, feature="vvi")
    points = rng.normal(size=(4, 400, 2))
    inserted = [0] * 4
    stop = threading.Event()

    def writer(i):
        for p in points[i]:
            try:
                t.insert(p)
                inserted[i] += 1
            except RuntimeError as err:
                assert str(err) == "Already borrowed"

    def reader(_):
        while not stop.is_set():
            try:
                cfs = t.leaf_clusters
                assert len(cfs) <= 20
                assert all(cf.centroid.shape == (2,) for cf in cfs)
                repr(t)
            except RuntimeError as err:
                assert str(err) == "Already mutably borrowed"

    readers = [threading.Thread(target=reader, args=(i,)) for i in range(3)]
    for th in readers:
        th.start()
    try:
        run_threads(4, writer)
    finally:
        stop.set()
        for th in readers:
            th.join()
    assert t.num_clusters == len(t.leaf_clusters) <= 20
    assert sum(cf.size for cf in t.leaf_clusters) == sum(inserted)


# A fresh process whose first inserts come from 8 threads at once, with NumPy points: the first obtains
# NumPy's C API and publishes the shared registry, both of which import modules, and a switch interval
# of a microsecond hands the interpreter to the other threads while they do. Every import also reads
# the tree, so a table obtained while the tree is borrowed is refused for sure, whatever the threads
# do. With the interpreter lock, no insert lets Python code run while it holds the tree, so none may
# be refused.
FIRST_USE_CHILD = """
import builtins, sys, threading
import numpy as np
import _orvanum
tree = _orvanum.CFTree(2)
points = np.arange(16.0).reshape(8, 2)
barrier = threading.Barrier(8)
refused = []

def attempt(use):
    try:
        use()
    except RuntimeError as err:
        refused.append(str(err))

real_import = builtins.__import__
def import_reading_the_tree(*args, **kwargs):
    attempt(lambda: tree.num_clusters)
    return real_import(*args, **kwargs)

def insert(i):
    barrier.wait()
    attempt(lambda: tree.insert(points[i]))

threads = [threading.Thread(target=insert, args=(i,)) for i in range(8)]
sys.setswitchinterval(1e-6)
builtins.__import__ = import_reading_the_tree
for th in threads:
    th.start()
for th in threads:
    th.join()
builtins.__import__ = real_import
print(len(refused), sorted(set(refused)), sum(cf.size for cf in tree.leaf_clusters))
"""


@pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                    reason="threads that run at once refuse each other legitimately")
def test_first_inserts_from_many_threads_are_not_refused():
    out = subprocess.run([sys.executable, "-c", FIRST_USE_CHILD], capture_output=True, text=True, timeout=120)
    assert out.stdout == "0 [] 8\n", out.stderr


# A thread that enters the module only through the shared registry, as another extension's borrows do.
# Its first call, with memory to spare, takes a shared borrow of an array. With its address space then
# limited to what it uses, it takes every block that the C library's heap still has, down to the smallest,
# and goes on taking shared borrows of the array, which do not conflict and are kept in an entry each,
# until the registry cannot grow: a MemoryError that says so. Unless the heap is exhausted, it still has
# room for the thread's small blocks of thread-local data when the registry's larger growth fails; once it
# is, one limit is as good as any.
REGISTRY_GROWTH_FAILURE = """
import ctypes
from support import BorrowTable
table = BorrowTable()
x = np.zeros(2)
malloc = ctypes.CDLL(None).malloc
malloc.restype, malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]

def before_limit():
    assert table.acquire_shared(x) == 0
    return 1

def under_limit(held):
    try:
        size = 1 << 16
        while size:
            while malloc(size):
                pass
            size //= 2
        for _ in range(1 << 20):
            assert table.acquire_shared(x) == 0
            held += 1
    except MemoryError as err:
        assert str(err).endswith(" bytes for an entry of the shared borrow registry"), err
        raise
    finally:
        for _ in range(held):
            table.release_shared(x)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize("in_new_thread", [False, True], ids=["importing thread", "new thread"])
def test_a_registry_that_cannot_grow_raises_memory_error_in_any_thread(in_new_thread):
    statuses, stderr = limited_child_statuses(REGISTRY_GROWTH_FAILURE, in_new_thread, [0])
    assert statuses == {3}, (statuses, stderr)


# ---- process-wide facilities that cannot be obtained --------------------------------------------------

MULTIARRAY = """
    import importlib
    import numpy as np
    m = importlib.import_module("numpy._core.multiarray" if np.lib.NumpyVersion(np.__version__).major >= 2
                                else "numpy.core.multiarray")
"""


def run_fresh(script):
    """Runs script in a new process, where the module has not obtained its process-wide tables yet;
    `np` and `m` (NumPy's multiarray module) are imported first."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(MULTIARRAY) + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("replacement, reason", [
    ("5", "TypeError: 'int' object is not an instance of 'PyCapsule'"),
    # Another extension's API table: following it as NumPy's would crash.
    ("__import__('datetime').datetime_CAPI",
     "TypeError: _ARRAY_API is a capsule named 'datetime.datetime_CAPI', not NumPy's unnamed array API capsule"),
])
def test_numpy_table_that_is_not_numpys_capsule(replacement, reason):
    out = run_fresh(f"""
        import _orvanum
        saved = m._ARRAY_API
        m._ARRAY_API = {replacement}
        for call in (lambda: _orvanum.Orvane(np.zeros((1, 1))), lambda: _orvanum.CFTree(1).insert([1.0])):
            try:
                call()
            except ImportError as err:
                print(str(err))
        m._ARRAY_API = saved
        print(_orvanum.Orvane(np.zeros((1, 1))).num_clusters)
    """)
    lines = out.stdout.splitlines()
    assert len(lines) == 3, out.stderr
    assert lines[0] == lines[1]
    assert lines[0] == "Failed to access NumPy array API capsule: " + reason
    assert lines[2] == "1"


def test_published_registry_of_another_kind_is_refused():
    out = run_fresh("""
        import _orvanum
        m._SHARED_BORROW_TABLE = "not a capsule"
        try:
            _orvanum.Orvane(np.zeros((1, 1)))
        except RuntimeError as err:
            print(str(err))
        print(_orvanum.CFTree(1).insert([1.0]))
    """)
    lines = out.stdout.splitlines()
    assert len(lines) == 2, out.stderr
    assert lines[0].startswith("Interal borrow checking API error")
    assert lines[1] == "None"
