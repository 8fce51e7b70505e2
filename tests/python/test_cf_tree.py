"""The incremental tree CFTree: construction, point conversion in insert, and agreement with Orvane."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _orvanum
from support import FEATURES, child_env, limited_child_statuses, snapshot, stalled_message


def test_new_tree_is_empty():
    t = _orvanum.CFTree(3)
    assert (t.dim, t.num_clusters, t.leaf_clusters, t.rebuild_count) == (3, 0, [], 0)


@pytest.mark.parametrize("kwargs", [{"capacity": 0}, {"capacity": 1}, {"threshold": float("nan")},
                                    {"threshold": -1.0}, {"feature": "VVV"}, {"feature": "Vvi"}])
def test_values_without_range_check_are_accepted(kwargs):
    assert _orvanum.CFTree(2, **kwargs).dim == 2


@pytest.mark.parametrize("feature", FEATURES)
def test_tree_of_dim_zero(feature):
    t = _orvanum.CFTree(0, feature=feature)
    t.insert([])
    t.insert(np.zeros(0))
    t.insert([5.0])
    (cf,) = t.leaf_clusters
    assert cf.size == 3 and cf.centroid.shape == (0,)
    expected_ssd = {"vii": "0x0.0p+0", "vvi": "-0x0.0p+0", "vvv": "-0x0.0p+0"}[feature]
    assert cf.ssd.hex() == expected_ssd
    if feature == "vvv":
        assert cf.covariance.shape == (0, 0)
    assert repr(cf) == f"ClusterFeature(size=3, centroid=[], ssd={'-' if feature != 'vii' else ''}0.0000)"


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize(
    "point",
    [np.array([1.0, 2.5]), [1.0, 2.5], (1, 2.5), [np.float32(1.0), 2.5], np.array([1, 2.5], dtype=np.float32),
     np.array([1.0, 2.5], dtype=">f8"), np.array([1.0, 2.5, 99.0]), [1.0, 2.5, -7.0],
     np.arange(6.0)[1:4:2] * [1.0, 0.83333333333333337]],
)
def test_accepted_points_give_the_same_tree(feature, point):
    reference = _orvanum.CFTree(2, feature=feature)
    reference.insert([1.0, 2.5])
    t = _orvanum.CFTree(2, feature=feature)
    t.insert(point)
    assert snapshot(t) == snapshot(reference)


def test_bytes_are_sequences_of_ints():
    t = _orvanum.CFTree(2)
    t.insert(b"\x01\x02")
    t.insert(bytearray(b"\x01\x02"))
    assert t.leaf_clusters[0].centroid.tolist() == [1.0, 2.0]
    assert t.leaf_clusters[0].size == 2


def test_one_element_view_of_any_step_is_accepted():
    t = _orvanum.CFTree(1)
    t.insert(np.arange(10.0)[3::100])
    assert t.leaf_clusters[0].centroid.tolist() == [3.0]


class BadIndex:
    def __float__(self):
        raise KeyError("no float")


class LengthRaises(list):
    """A list whose length raises `error`: the items still arrive one by one."""

    def __init__(self, items, error):
        super().__init__(items)
        self.error = error

    def __len__(self):
        raise self.error


def test_a_length_that_fails_with_an_error_is_only_a_hint_lost():
    t = _orvanum.CFTree(2)
    t.insert(LengthRaises([1.0, 2.5], TypeError("no length")))
    assert t.leaf_clusters[0].centroid.tolist() == [1.0, 2.5]


@pytest.mark.parametrize(
    "point, error, message",
    [
        (np.arange(6.0)[::2], TypeError, "The given array is not contiguous or is misaligned."),
        (np.arange(3.0)[::-1], TypeError, "The given array is not contiguous or is misaligned."),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        (1.5, TypeError, "'float' object is not an instance of 'Sequence'"),
        ({0: 1.0, 1: 2.0}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ({1.0, 2.0}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ((v for v in [1.0, 2.0]), TypeError, "'generator' object is not an instance of 'Sequence'"),
        ("12", TypeError, "a str cannot be taken as a sequence of numbers"),
        ([1.0, "2"], TypeError, "must be real number, not str"),
        ([1.0, BadIndex()], KeyError, "'no float'"),
        # Ctrl-C while the length is asked for.
        (LengthRaises([1.0, 2.0], KeyboardInterrupt()), KeyboardInterrupt, ""),
        (np.array([[1.0, 2.0]]), TypeError, None),
        (np.array(3.0), TypeError, None),
        ([1.0], ValueError, "point dimension mismatch: expected at least 2, got 1"),
        ([], ValueError, "point dimension mismatch: expected at least 2, got 0"),
        (np.zeros(0), ValueError, "point dimension mismatch: expected at least 2, got 0"),
    ],
)
def test_refused_points_leave_the_tree_unchanged(point, error, message):
    t = _orvanum.CFTree(2, maxleaves=1)
    t.insert([0.0, 0.0])
    before = snapshot(t)
    with pytest.raises(error) as info:
        t.insert(point)
    if message is not None:
        assert str(info.value) == message
    assert not str(info.value).startswith("argument")
    assert snapshot(t) == before
    t.insert([0.0, 0.0])
    assert t.leaf_clusters[0].size == 2


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("kwargs", [{}, {"capacity": 3, "maxleaves": 12, "threshold": 0.1}])
def test_point_by_point_equals_the_batch_build(rng, feature, kwargs):
    x = rng.normal(size=(400, 3))
    t = _orvanum.CFTree(3, feature=feature, **kwargs)
    for i, row in enumerate(x):
        t.insert(row if i % 2 else row.tolist())
    o = _orvanum.Orvane(x, feature=feature, **kwargs)
    tree, batch = snapshot(t), snapshot(o)
    for key in ("num_clusters", "rebuild_count", "clusters"):
        assert tree[key] == batch[key]


def test_maxleaves_one_rebuilds():
    t = _orvanum.CFTree(1, maxleaves=1)
    t.insert([0.0])
    t.insert([5.0])
    assert t.rebuild_count >= 1
    assert t.num_clusters == 1
    assert t.leaf_clusters[0].size == 2


def test_snapshots_do_not_follow_the_tree():
    t = _orvanum.CFTree(1, threshold=100.0)
    t.insert([0.0])
    cf = t.leaf_clusters[0]
    t.insert([2.0])
    assert (cf.size, repr(cf)) == (1, "ClusterFeature(size=1, centroid=[0.0], ssd=0.0000)")
    assert t.leaf_clusters[0].size == 2


def test_stalled_rebuild_keeps_the_point_and_the_tree_usable():
    t = _orvanum.CFTree(1, maxleaves=1, threshold=float("nan"))
    t.insert([0.0])
    with pytest.raises(ValueError) as info:
        t.insert([10.0])
    assert str(info.value) == stalled_message(1)
    assert sum(cf.size for cf in t.leaf_clusters) == 2
    assert t.num_clusters == len(t.leaf_clusters)
    with pytest.raises(ValueError, match="cannot be condensed"):
        t.insert([20.0])
    assert sum(cf.size for cf in t.leaf_clusters) == 3


UNREPRESENTABLE = "could not allocate more than 18446744073709551615 bytes for "


@pytest.mark.parametrize("kwargs, message", [
    ({"dim": 3, "capacity": 2**62}, UNREPRESENTABLE + "a node's child list"),
    ({"dim": 2**62}, UNREPRESENTABLE + "a cluster feature"),
    ({"dim": 2**40, "feature": "vvv"}, UNREPRESENTABLE + "a cluster feature"),
    # Representable, but beyond any address space.
    ({"dim": 10**9, "feature": "vvv"}, "could not allocate 4000000004000000000 bytes for a cluster feature"),
])
def test_impossible_reservations_raise_memory_error_saying_what(kwargs, message):
    with pytest.raises(MemoryError) as info:
        _orvanum.CFTree(**kwargs)
    assert type(info.value) is MemoryError
    assert str(info.value) == message


@pytest.mark.parametrize("maxleaves", [10**9, 2**62, 2**64 - 1])
def test_a_leaf_limit_beyond_reach_reserves_nothing(maxleaves):
    t = _orvanum.CFTree(2, maxleaves=maxleaves)
    for x in range(40):
        t.insert([float(x), 0.0])
    assert (t.num_clusters, t.rebuild_count) == (40, 0)


def mapped_bytes():
    """The process's whole address space in use; a reservation that is never touched shows only here."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def test_an_empty_tree_with_a_large_leaf_limit_stays_small():
    before = mapped_bytes()
    t = _orvanum.CFTree(2, maxleaves=10**7)
    # Room for 10**7 entries would be about 480 MB.
    assert mapped_bytes() - before < 16 * 2**20
    t.insert([0.0, 0.0])
    assert t.num_clusters == 1


# A child whose tree holds two points of 2048 values in separate entries. With a capacity of 1 its third
# point makes a new entry, splits the leaf and makes the new root, all before the tree changes, then
# replaces the leaf by its first half, which frees the old leaf, and splits the root: six features of one
# 16 MB co-deviation matrix each, made in that order. With a leaf limit of 2 the third point's entry is
# followed by a rebuild, whose new root is one more such feature. The address space is then limited to
# `room` matrices above what the child uses, and the third point goes in. Every block of 4 KB or more is
# mapped and unmapped on its own, so no freed block can be reused for another, and half a matrix of
# margin either way dwarfs every small allocation between.
FAILED_INSERT_CHILD = """
import resource, _orvanum
from support import snapshot
matrix = 2048 * 2049 // 2 * 8
t = _orvanum.CFTree(2048, capacity={capacity}, maxleaves={maxleaves}, threshold=-1.0, feature="vvv")
t.insert([0.0] * 2048)
t.insert([1.0] * 2048)
before = snapshot(t)
point = [2.0] * 2048
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + int({room} * matrix), hard))
try:
    t.insert(point)
except MemoryError as err:
    print("memory-error:", err)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
try:
    print("same" if snapshot(t) == before else "sizes", sorted(cf.size for cf in t.leaf_clusters))
    t.insert([3.0] * 2048)
    print("then", sum(cf.size for cf in t.leaf_clusters))
except RuntimeError as err:
    print("refused:", err)
    for use in (lambda: t.num_clusters, lambda: repr(t), lambda: t.insert([0.0] * 2048)):
        try:
            use()
        except RuntimeError as err:
            print("refused:", err)
"""

MATRIX_TEXT = "memory-error: could not allocate 16785408 bytes for a cluster feature"
UNUSABLE = "refused: this CFTree is unusable: an earlier insert failed while changing the tree"


def run_limited_child(script, **env):
    """The lines a child Python prints running `script`, which limits its own address space: every block
    of 4 KB or more is mapped and unmapped on its own, so that a limit meets the blocks one by one."""
    env = child_env(MALLOC_MMAP_THRESHOLD_="4096", **env)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize("room, capacity, maxleaves, expected", [
    # The new entry cannot be made: nothing changed.
    (0.5, 1, 1000, [MATRIX_TEXT, "same [1, 1]", "then 3"]),
    # The leaf's halves, or the new root, cannot be made: the entry is taken out again, nothing changed.
    (1.5, 1, 1000, [MATRIX_TEXT, "same [1, 1]", "then 3"]),
    (2.5, 1, 1000, [MATRIX_TEXT, "same [1, 1]", "then 3"]),
    (3.5, 1, 1000, [MATRIX_TEXT, "same [1, 1]", "then 3"]),
    # The leaf was replaced by its first half when the root's second half cannot be made.
    (4.5, 1, 1000, [MATRIX_TEXT] + [UNUSABLE] * 4),
    # The point went in, and the rebuild it calls for cannot make its new root: the tree holds the
    # point, one entry above its leaf limit, and the next point rebuilds it.
    (1.5, 32, 2, [MATRIX_TEXT, "sizes [1, 1, 1]", "then 4"]),
])
def test_an_insert_that_runs_out_of_memory_leaves_the_tree_usable_unless_it_was_changing(room, capacity, maxleaves,
                                                                                        expected):
    script = FAILED_INSERT_CHILD.format(room=room, capacity=capacity, maxleaves=maxleaves)
    assert run_limited_child(script) == expected


# A child that builds trees of 2,000 points of 16 values (capacity 6, leaf limit 500, so the build splits
# at every level and rebuilds) under each of `limits` address-space limits, from what it uses up in steps
# of `step` bytes, each in a forked copy of itself, so that every build starts from the same memory. The
# first failed insert ends the build under the limit; the copy then reports the failure and what the
# tree says: "unusable", "exact" (it counts every point before the failed one), "in" (it counts the
# failed one too, one entry above the leaf limit: the rebuild could not begin) or what it counts instead,
# and "wrong" unless the rest of the points then go in and are counted too. With 16 values a feature stays
# below the 4 KB from which blocks are mapped on their own, and the heap grows a page at a time, so the
# limit meets the node and entry arenas' growth as often as their size makes likely.
SWEEP_CHILD = """
import os, resource, sys
import numpy as np
import _orvanum
rows = list(np.random.default_rng(3).normal(size=(2000, 16)))
# What a first insert makes once per process (a feature's update buffer, the exception machinery's
# per-thread data) is made before any limit, since the C library aborts if it cannot have it.
warm = _orvanum.CFTree(16, capacity=1, feature="{feature}")
for row in rows[:3]:
    warm.insert(row)
try:
    warm.insert([])
except ValueError:
    pass

def build(room):
    t = _orvanum.CFTree(16, capacity=6, maxleaves=500, feature="{feature}")
    left = iter(rows)
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + room, hard))
    try:
        for row in left:
            t.insert(row)
        return "none"
    except MemoryError as err:
        failure = str(err)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    rest = list(left)
    tried = len(rows) - len(rest)
    try:
        counted = sum(cf.size for cf in t.leaf_clusters)
    except RuntimeError:
        return failure + "|unusable"
    if counted == tried - 1:
        state = "exact"
    elif counted == tried and t.num_clusters == 501:
        state = "in"
    else:
        state = f"counts {{counted}} of {{tried}}"
    for row in rest:
        t.insert(row)
    if sum(cf.size for cf in t.leaf_clusters) != counted + len(rest):
        state += " wrong"
    return failure + "|" + state

for k in range({limits}):
    sys.stdout.flush()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write, build(k * {step}).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        line = f.read()
    os.waitpid(pid, 0)
    if line == "none":
        break
    print(line or "no report|crashed")
"""


# Children that insert 3,000 points into a tree each, under address-space limits in steps of 1 KB above
# what a child uses with its tree: every limit must end the inserts in a MemoryError, or none. The tree is
# made by the thread that inserts, or by the importing thread before any new thread starts, whose first
# call into the module is then an insert. The points are lists: an array point is taken through the
# shared registry, whose entry point prepares the thread itself.
FIRST_INSERT_FAILURE = """
rows = np.random.default_rng(0).normal(size=(3000, 16)).tolist()
def make_tree():
    return _orvanum.CFTree(16, capacity=4, maxleaves=300, feature="vvi")
tree = make_tree() if {tree_made_first} else None

def before_limit():
    return tree if tree is not None else make_tree()

def under_limit(tree):
    for row in rows:
        tree.insert(row)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize("feature, step", [("vii", 2048), ("vvv", 4096)])
def test_inserts_that_run_out_of_memory_while_splitting_leave_usable_trees_that_count_every_point(feature, step):
    lines = run_limited_child(SWEEP_CHILD.format(feature=feature, limits=400, step=step), MALLOC_TOP_PAD_="0")
    # The sweep went on until a build completed.
    assert 0 < len(lines) < 400
    outcomes = [line.rsplit("|", 1) for line in lines]
    assert all(failure.startswith("could not allocate ") for failure, _ in outcomes), outcomes
    assert all(state in ("exact", "in", "unusable") for _, state in outcomes), outcomes
    # The node arena's growth and the entry arena's come before the tree changes.
    arena_texts = ("for the tree's nodes", "for the leaf entries")
    arenas = [state for failure, state in outcomes if failure.endswith(arena_texts)]
    assert "unusable" not in arenas, outcomes
    assert any(failure.endswith("for the tree's nodes") for failure, _ in outcomes), outcomes
    assert {"exact", "in"} <= {state for _, state in outcomes}, outcomes


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize("in_new_thread, tree_made_first", [(False, False), (True, False), (True, True)],
                         ids=["importing thread", "new thread", "new thread, tree of the importing thread"])
def test_a_first_failed_allocation_raises_memory_error_in_any_thread(in_new_thread, tree_made_first):
    script = FIRST_INSERT_FAILURE.format(tree_made_first=tree_made_first)
    statuses, stderr = limited_child_statuses(script, in_new_thread, range(0, 118 * 1024, 1024))
    # Some limits are low enough for a MemoryError; none may end the process.
    assert 3 in statuses and statuses <= {0, 3}, (statuses, stderr)
