"""The copy of input arrays: its blocks, what signal handlers that run between them get, and its bytes."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import _orvanum
from support import child_env, snapshot

# The values the copy reads between two checks for signals.
BLOCK = 2**22
CHANGED = "The given array changed while it was being read."

# A trip wire for the copy's second block. The child makes the array, drops one page inside the second
# block's source reads and registers it with userfaultfd; a server process, on the fault, sends the
# signal to the child first and only then fills the page with its old contents. The signal is pending
# before the copy reads on, so its handler runs at the check before the third block, wherever the
# copy's speed puts that in time. The child runs only its main thread and sets the dispositions itself.
TRIP_WIRE_CHILD = r"""
import ctypes, json, mmap, os, signal, subprocess, sys
import numpy as np
import _orvanum

case = json.loads(sys.argv[1])
signum = signal.SIGINT if case["handler"] == "interrupt" else signal.SIGUSR1
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGUSR1})
signal.signal(signal.SIGINT, signal.default_int_handler)

nbytes = 8 * int(np.prod(case["shape"]))
if case["handler"] == "close-mmap":
    # Private, as NumPy's own memory is: the trip wire's page must fault when it is read again.
    lender = mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE)
    x = np.ndarray(case["shape"], buffer=lender)
elif case["handler"] == "clear-bytearray":
    lender = bytearray(nbytes)
    x = np.ndarray(case["shape"], buffer=lender)
elif case["handler"] == "release-memoryview":
    # The chain of views ends in the memoryview NumPy made of the bytearray.
    lender = bytearray(nbytes)
    x = np.frombuffer(lender).reshape(case["shape"])
else:
    owner = np.empty(case["shape"], order="F" if case["layout"] == "F" else "C")
    assert owner.flags.owndata
    # A view of the whole array: resizing the array it views frees its memory and changes nothing of its own.
    x = owner[...] if case["handler"] == "resize-base" else owner
x[...] = case["fill"]

def resize(*_):
    owner.resize((1,) * owner.ndim, refcheck=False)

def write(*_):
    x[:] = 1.0

def release(*_):
    end = x
    while isinstance(end, np.ndarray):
        end = end.base
    end.release()
    lender.clear()

handlers = {"resize": resize, "resize-base": resize, "write": write, "close-mmap": lambda *_: lender.close(),
            "clear-bytearray": lambda *_: lender.clear(), "release-memoryview": release}
if case["handler"] != "interrupt":
    signal.signal(signal.SIGUSR1, handlers[case["handler"]])

# struct uffdio_api {u64 api, features, ioctls}; struct uffdio_register {u64 start, len, mode, ioctls}:
# _IOWR(0xAA, nr, size) is 3 << 30 | size << 16 | 0xAA << 8 | nr.
UFFDIO_API = 0xC018AA3F
UFFDIO_REGISTER = 0xC020AA00
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]

def refused(what):
    print(json.dumps({"skip": f"{what}: {os.strerror(ctypes.get_errno())}"}), flush=True)
    sys.exit(0)

# userfaultfd(2) on x86_64; faults from user mode only, which needs no privilege where allowed at all.
uffd = libc.syscall(323, os.O_CLOEXEC | 1)
if uffd < 0:
    uffd = libc.syscall(323, os.O_CLOEXEC)
if uffd < 0:
    refused("userfaultfd")
api = (ctypes.c_uint64 * 3)(0xAA, 0, 0)
if libc.ioctl(uffd, UFFDIO_API, ctypes.addressof(api)) != 0:
    refused("UFFDIO_API")

# The page lies wholly inside the second block's source reads and is read by no other block.
page = mmap.PAGESIZE
lo, hi = case["second_block"]
base = x.ctypes.data
addr = (base + (lo + hi) // 2 * 8) // page * page
assert base + lo * 8 <= addr and addr + page <= base + hi * 8
contents = np.full(page // 8, case["fill"]).tobytes()

server = subprocess.Popen([sys.executable, "-c", case["server"], str(uffd), str(signum)], stdin=subprocess.PIPE,
                          pass_fds=(uffd,))
try:
    if libc.madvise(addr, page, 4) != 0:  # MADV_DONTNEED
        refused("madvise")
    register = (ctypes.c_uint64 * 4)(addr, page, 1, 0)  # UFFDIO_REGISTER_MODE_MISSING
    if libc.ioctl(uffd, UFFDIO_REGISTER, ctypes.addressof(register)) != 0:
        refused("UFFDIO_REGISTER")
    server.stdin.write(contents)
    server.stdin.close()
    tree = _orvanum.CFTree(x.size) if case["call"] == "insert" else None
    try:
        if tree is None:
            result = _orvanum.Orvane(x, maxleaves=case["maxleaves"])
        else:
            tree.insert(x)
            result = tree
        # Each leaf cluster: its size and its centroid as runs of (value, count).
        out = []
        for cf in result.leaf_clusters:
            runs = []
            for v in cf.centroid.tolist():
                if runs and runs[-1][0] == v:
                    runs[-1][1] += 1
                else:
                    runs.append([v, 1])
            out.append([cf.size, runs])
        outcome = {"clusters": sorted(out, key=lambda cluster: cluster[1])}
    except BaseException as err:
        outcome = {"raised": f"{type(err).__name__}: {err}"}
        if tree is not None:
            outcome["clusters after"] = tree.num_clusters
    print(json.dumps(outcome), flush=True)
finally:
    server.kill()
    server.wait()
"""

# Waits for the one fault, signals the child, then resolves the fault with the page's old contents.
TRIP_WIRE_SERVER = r"""
import ctypes, mmap, os, struct, sys
uffd, signum = int(sys.argv[1]), int(sys.argv[2])
contents = sys.stdin.buffer.read()
source = ctypes.create_string_buffer(contents, len(contents))
# struct uffd_msg: u8 event, 7 bytes reserved, then for a page fault u64 flags, u64 address, u32 ptid.
msg = os.read(uffd, 32)
event, flags, address = struct.unpack_from("=B7xQQ", msg)
assert event == 0x12, event  # UFFD_EVENT_PAGEFAULT
os.kill(os.getppid(), signum)
# struct uffdio_copy {u64 dst, src, len, mode; s64 copy}: UFFDIO_COPY = _IOWR(0xAA, 3, 40 bytes).
page = mmap.PAGESIZE
copy = (ctypes.c_uint64 * 5)(address // page * page, ctypes.addressof(source), page, 0, 0)
libc = ctypes.CDLL(None, use_errno=True)
libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
if libc.ioctl(uffd, 0xC028AA03, ctypes.addressof(copy)) != 0:
    raise OSError(ctypes.get_errno(), "UFFDIO_COPY")
"""


def second_block(shape, layout):
    """The range of flat source values that the copy's second block reads (its first column for F order)."""
    if layout == "F" and shape[1] > BLOCK:
        # Rows longer than a block: the second block is the second block of values of row 0, which
        # lie one row count apart.
        return [BLOCK * shape[0], 2 * BLOCK * shape[0]]
    if layout == "F":
        block_rows = BLOCK // shape[1]
        return [block_rows, 2 * block_rows]
    return [BLOCK, 2 * BLOCK]


# 2.5 blocks: the third block, before which the handler runs, is a partial one.
ROWS = 5 * BLOCK // (2 * 8)
TALL = (ROWS, 8)
ROW = (1, 5 * BLOCK // 2)
# A handler that writes 1.0 into zeros: the values of the first two blocks stay 0.0, the rest are 1.0.
# For 8 columns two blocks are 2**20 whole rows, in C order (flat blocks) and F order (blocks of rows).
WRITTEN_TALL = {"clusters": [[2**20, [[0.0, 8]]], [ROWS - 2**20, [[1.0, 8]]]]}
WRITTEN_ROW = {"clusters": [[1, [[0.0, 2 * BLOCK], [1.0, ROW[1] - 2 * BLOCK]]]]}
# Two rows longer than a block, in F order: row 0's first two blocks stay 0.0, its rest and row 1 are 1.0.
WIDE = (2, 5 * BLOCK // 2)
WRITTEN_WIDE = {"clusters": [[1, [[0.0, 2 * BLOCK], [1.0, WIDE[1] - 2 * BLOCK]]], [1, [[1.0, WIDE[1]]]]]}
INTERRUPTED = {"raised": "KeyboardInterrupt: "}
# The object that lent the array its memory refuses to free it while the copy holds an export.
CLOSE_REFUSED = {"raised": "BufferError: cannot close exported pointers exist"}
CLEAR_REFUSED = {"raised": "BufferError: Existing exports of data: object cannot be re-sized"}
RELEASE_REFUSED = {"raised": "BufferError: memoryview has 1 exported buffer"}
# The same for an insert of one long point, which leaves the tree empty.
POINT = (5 * BLOCK // 2,)
INSERT_REFUSED = {"clusters after": 0}

SIGNAL_CASES = [
    # A handler that frees the memory being read: the copy stops before reading it.
    ("resize", "C", TALL, 1.0, 0, {"raised": f"TypeError: {CHANGED}"}),
    ("resize", "F", TALL, 1.0, 0, {"raised": f"TypeError: {CHANGED}"}),
    ("resize-base", "C", TALL, 1.0, 0, {"raised": f"TypeError: {CHANGED}"}),
    # ... or frees it through the object that lent it, which the export held makes refuse.
    ("close-mmap", "C", TALL, 1.0, 1000, CLOSE_REFUSED),
    ("clear-bytearray", "C", TALL, 1.0, 1000, CLEAR_REFUSED),
    ("release-memoryview", "C", TALL, 1.0, 1000, RELEASE_REFUSED),
    ("close-mmap", "insert", POINT, 1.0, 0, CLOSE_REFUSED | INSERT_REFUSED),
    ("clear-bytearray", "insert", POINT, 1.0, 0, CLEAR_REFUSED | INSERT_REFUSED),
    ("release-memoryview", "insert", POINT, 1.0, 0, RELEASE_REFUSED | INSERT_REFUSED),
    # A handler that writes into the array: the blocks copied before it keep the old values.
    ("write", "C", TALL, 0.0, 1000, WRITTEN_TALL),
    ("write", "F", TALL, 0.0, 1000, WRITTEN_TALL),
    ("write", "row", ROW, 0.0, 1000, WRITTEN_ROW),
    ("write", "F", WIDE, 0.0, 1000, WRITTEN_WIDE),
    # Ctrl-C under the default handler ends the copy itself: a copy that never checked would reach
    # the ValueError of maxleaves=0 instead.
    ("interrupt", "C", TALL, 1.0, 0, INTERRUPTED),
    ("interrupt", "F", TALL, 1.0, 0, INTERRUPTED),
    ("interrupt", "row", ROW, 1.0, 0, INTERRUPTED),
]


@pytest.mark.skipif(sys.platform != "linux" or os.uname().machine != "x86_64",
                    reason="the trip wire uses userfaultfd through its x86_64 system call number")
@pytest.mark.parametrize("handler, layout, shape, fill, maxleaves, expected", SIGNAL_CASES,
                         ids=[f"{case[0]}-{case[1]}-{'x'.join(map(str, case[2]))}" for case in SIGNAL_CASES])
def test_a_signal_during_the_copy(handler, layout, shape, fill, maxleaves, expected):
    # Layout "insert": a CFTree.insert of the one-dimensional array; every other layout is an Orvane's.
    case = {"handler": handler, "layout": layout, "shape": shape, "fill": fill, "maxleaves": maxleaves,
            "call": "insert" if layout == "insert" else "orvane",
            "second_block": second_block(shape, layout), "server": TRIP_WIRE_SERVER}
    out = subprocess.run([sys.executable, "-c", TRIP_WIRE_CHILD, json.dumps(case)], capture_output=True, text=True,
                         timeout=300, env=child_env())
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    if "skip" in result:
        pytest.skip(f"userfaultfd is refused here ({result['skip']})")
    assert result == expected, out.stderr


@pytest.fixture(scope="module")
def tall_data():
    """64 columns and 2.5 blocks of rows, with the rows inserted one by one into a CFTree."""
    x = np.random.default_rng(7).normal(size=(5 * BLOCK // (2 * 64), 64))
    tree = _orvanum.CFTree(64)
    for row in x:
        tree.insert(row)
    return x, snapshot(tree)


@pytest.mark.parametrize("order", ["C", "F"])
def test_a_copy_of_several_blocks_gives_the_rows_inserted_one_by_one(tall_data, order):
    x, expected = tall_data
    # CFTree measures and absorbs by the euclidean distance, as named here.
    got = snapshot(_orvanum.Orvane(np.asarray(x, order=order), distance="euclidean", absorption="euclidean"))
    for key in ("num_clusters", "rebuild_count", "clusters"):
        assert got[key] == expected[key]


# Rows wider than one block, copied in parts of a row. A copy whose blocks hold no value never ends, so
# the case runs in a child under a timeout.
WIDE_CHILD = """
import sys
import numpy as np
import _orvanum
from support import snapshot
dim = 2**22 + 5
x = np.random.default_rng(3).normal(size=(2, dim))
if sys.argv[1] == "point":
    t = _orvanum.CFTree(dim)
    t.insert(x[0])
    print("same" if t.leaf_clusters[0].centroid.tobytes() == x[0].tobytes() else "differs")
else:
    t = _orvanum.CFTree(dim)
    for row in x:
        t.insert(row)
    got, expected = snapshot(_orvanum.Orvane(np.asfortranarray(x))), snapshot(t)
    print("same" if all(got[k] == expected[k] for k in ("num_clusters", "rebuild_count", "clusters")) else "differs")
"""


@pytest.mark.parametrize("case", ["point", "F-order rows"])
def test_rows_wider_than_a_block_are_copied_whole(case):
    out = subprocess.run([sys.executable, "-c", WIDE_CHILD, case], capture_output=True, text=True, timeout=240,
                         env=child_env())
    assert out.stdout.split() == ["same"], out.stderr


# An input whose memory a bytearray lent, straight or through the memoryview NumPy makes of it.
LENT_INPUTS = {
    "ndarray(buffer=bytearray)": lambda lender: np.ndarray((4, 2), buffer=lender),
    "frombuffer(bytearray)": lambda lender: np.frombuffer(lender).reshape(4, 2),
}


@pytest.mark.parametrize("make", LENT_INPUTS.values(), ids=LENT_INPUTS.keys())
def test_the_export_the_copy_holds_ends_with_the_call(make):
    lender = bytearray(np.arange(8.0).tobytes())
    x = make(lender)
    calls = [lambda: _orvanum.Orvane(x), lambda: _orvanum.CFTree(8).insert(x.reshape(-1)),
             lambda: _orvanum.Orvane(x, maxleaves=0), lambda: _orvanum.CFTree(9).insert(x.reshape(-1))]
    for call in calls[:2]:
        call()
    for call in calls[2:]:
        with pytest.raises(ValueError):
            call()
    # Nothing exports the bytearray any more once the arrays that view it are gone.
    del x, calls
    lender.clear()


def test_an_input_whose_lender_refuses_an_export_raises_its_error():
    x = np.frombuffer(bytearray(64)).reshape(2, 4)
    # The memoryview NumPy made, released behind NumPy's back: the memory is no longer held for the array.
    x.base.base.release()
    with pytest.raises(ValueError, match="^operation forbidden on released memoryview object$"):
        _orvanum.Orvane(x)
    tree = _orvanum.CFTree(8)
    with pytest.raises(ValueError, match="^operation forbidden on released memoryview object$"):
        tree.insert(x.reshape(-1))
    assert tree.num_clusters == 0
