"""The module and its class objects: published names, docstrings, signatures, flags and refusals."""

import importlib
import importlib.metadata
import inspect
import json
import os
import pathlib
import re
import runpy
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _orvanum
import orvanum
from support import child_env, stalled_message


def test_published_names():
    assert _orvanum.__all__ == ["Orvane", "CFTree", "ClusterFeature", "__version__"]
    assert _orvanum.__version__ == "0.1.0"
    assert _orvanum.__doc__ == ""
    own = set(vars(_orvanum)) - {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert own == {"Orvane", "CFTree", "ClusterFeature", "__version__", "__all__", "InternalFault"}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_the_entry_point_is_the_only_exported_symbol():
    out = subprocess.run(["nm", "-D", "--defined-only", _orvanum.__file__], capture_output=True, text=True,
                         check=True, timeout=60)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit__orvanum"]


def test_package_reexports_the_module():
    assert orvanum.__all__ == _orvanum.__all__ + ["InternalFault"]
    for name in orvanum.__all__:
        assert getattr(orvanum, name) is getattr(_orvanum, name)


def test_internal_fault_is_not_an_ordinary_exception():
    fault = orvanum.InternalFault
    assert (fault.__module__, fault.__name__, fault.__qualname__) == ("orvanum", "InternalFault", "InternalFault")
    assert fault.__bases__ == (BaseException,)
    assert not issubclass(fault, Exception)


# A child whose address space ends 16 MB above what it uses: a 32 MB centroid array cannot be made, a
# result the binding cannot do without, so reading it is a fault. Memory for its text is still there.
FAULT_CHILD = """
import resource
import numpy as np
import orvanum

dim = 1 << 22
tree = orvanum.CFTree(dim)
tree.insert(np.ones(dim))
(cluster,) = tree.leaf_clusters
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 16 * 2**20, resource.RLIM_INFINITY))
try:
    try:
        cluster.centroid
    except Exception:
        print("caught as an Exception")
except orvanum.InternalFault as fault:
    print(type(fault) is orvanum.InternalFault, fault.args)
"""


@pytest.mark.skipif(not pathlib.Path("/proc/self/statm").exists(), reason="needs /proc")
def test_a_fault_raises_the_published_type_after_writing_its_text():
    child = subprocess.run([sys.executable, "-c", FAULT_CHILD], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "True ('PyObject pointer is null',)\n"
    assert child.stderr.endswith("PyObject pointer is null\n")


def test_package_metadata_carries_the_module_version():
    # Both come from the project version in CMakeLists.txt, through different tools.
    assert importlib.metadata.version("orvanum") == _orvanum.__version__


@pytest.mark.parametrize("name", ["Orvane", "CFTree", "ClusterFeature"])
def test_class_names(name):
    cls = getattr(_orvanum, name)
    assert cls.__module__ == "orvanum"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert getattr(orvanum, cls.__name__) is cls


@pytest.mark.parametrize(
    "obj, doc, signature",
    [
        (_orvanum.Orvane, "High-level ORVANE clustering wrapper.",
         '(data, capacity=32, maxleaves=1000, threshold=0.0, distance="euclidean", absorption="euclidean", '
         'feature="vii")'),
        (_orvanum.CFTree,
         "A CF-Tree for incremental clustering.\n\nInsert points one at a time and access the resulting leaf clusters.",
         '(dim, capacity=32, maxleaves=1000, threshold=0.0, feature="vii")'),
        (_orvanum.CFTree.insert,
         "Insert a single data point into the tree.\n\nArgs:\n    point: 1D numpy array or sequence of floats. "
         "Length must be >= the tree's dimensionality.",
         "($self, point)"),
        (_orvanum.ClusterFeature, "Python-accessible cluster feature (read-only view).", None),
    ],
)
def test_docstrings_and_text_signatures(obj, doc, signature):
    assert obj.__doc__ == doc
    assert obj.__text_signature__ == signature


def test_signatures_are_introspectable():
    assert list(inspect.signature(_orvanum.Orvane).parameters) == [
        "data", "capacity", "maxleaves", "threshold", "distance", "absorption", "feature"]
    assert inspect.signature(_orvanum.CFTree).parameters["feature"].default == "vii"
    assert list(inspect.signature(_orvanum.CFTree.insert).parameters) == ["self", "point"]


COVARIANCE_DOC = ("Full covariance matrix as a numpy 2D array, or None if unavailable.\n\n"
                  "Only VVV stores cross-product information and can return a covariance\n"
                  "matrix. VII and VVI return None.")


@pytest.mark.parametrize(
    "cls, prop, doc",
    [
        (_orvanum.ClusterFeature, "size", ""),
        (_orvanum.ClusterFeature, "centroid", "Cluster centroid as a numpy 1D array."),
        (_orvanum.ClusterFeature, "ssd", ""),
        (_orvanum.ClusterFeature, "ssd_per_dim", "Per-dimension SSDs as a numpy 1D array."),
        (_orvanum.ClusterFeature, "covariance", COVARIANCE_DOC),
        (_orvanum.ClusterFeature, "variance", "Variance (ssd / size, or 0.0 if empty)."),
        (_orvanum.Orvane, "leaf_clusters", ""),
        (_orvanum.Orvane, "num_clusters", ""),
        (_orvanum.Orvane, "rebuild_count", ""),
        (_orvanum.Orvane, "overall_variance", ""),
        (_orvanum.CFTree, "leaf_clusters", "Leaf cluster entries as a list of ClusterFeature objects."),
        (_orvanum.CFTree, "num_clusters", "Number of leaf clusters."),
        (_orvanum.CFTree, "rebuild_count", "Number of times the tree has been rebuilt."),
        (_orvanum.CFTree, "dim", "Dimensionality of the tree."),
    ],
)
def test_property_docstrings(cls, prop, doc):
    descriptor = vars(cls)[prop]
    assert descriptor.__doc__ == doc


def sample_objects():
    tree = _orvanum.CFTree(2)
    tree.insert([1.0, 2.0])
    orv = _orvanum.Orvane(np.array([[0.0, 1.0]]))
    return {"Orvane": orv, "CFTree": tree, "ClusterFeature": tree.leaf_clusters[0]}


@pytest.mark.parametrize("name", ["Orvane", "CFTree", "ClusterFeature"])
def test_instances_are_read_only(name):
    obj = sample_objects()[name]
    cls = type(obj)
    for prop in [k for k, v in vars(cls).items() if inspect.isgetsetdescriptor(v)]:
        before = repr(getattr(obj, prop))
        with pytest.raises(AttributeError):
            setattr(obj, prop, 1)
        with pytest.raises(AttributeError):
            delattr(obj, prop)
        assert repr(getattr(obj, prop)) == before
    with pytest.raises(AttributeError):
        obj.other = 1
    assert not hasattr(obj, "__dict__")


@pytest.mark.parametrize("name", ["Orvane", "CFTree", "ClusterFeature"])
def test_classes_are_not_subclassable(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_orvanum, name),), {})


def test_cluster_feature_cannot_be_instantiated():
    with pytest.raises(TypeError):
        _orvanum.ClusterFeature()
    with pytest.raises(TypeError):
        _orvanum.ClusterFeature.__new__(_orvanum.ClusterFeature)


def test_class_objects_are_not_frozen():
    _orvanum.CFTree.extra_attribute = 5
    try:
        assert _orvanum.CFTree(1).extra_attribute == 5
    finally:
        del _orvanum.CFTree.extra_attribute


@pytest.mark.parametrize("name, prop", [("Orvane", "num_clusters"), ("CFTree", "dim"), ("ClusterFeature", "size")])
def test_receiver_of_another_class_is_refused(name, prop):
    descriptor = vars(getattr(_orvanum, name))[prop]
    with pytest.raises(TypeError):
        descriptor.__get__(object())
    with pytest.raises(TypeError):
        getattr(_orvanum, name).__repr__(object())


def test_second_import_publishes_the_same_types():
    first = sys.modules.pop("_orvanum")
    try:
        second = importlib.import_module("_orvanum")
        assert second is not first
        for name in ("Orvane", "CFTree", "ClusterFeature", "InternalFault"):
            assert getattr(second, name) is getattr(first, name)
        assert second.__all__ == first.__all__
    finally:
        sys.modules["_orvanum"] = first


def test_quickstart_example_runs(capsys):
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"
    runpy.run_path(str(example), run_name="__main__")
    out = capsys.readouterr().out
    assert out.startswith("Orvane(clusters=4, rebuilds=0, ")
    assert "CFTree(dim=2, clusters=3, " in out


# ---- every failed allocation is reported with a text ---------------------------------------------------

@pytest.fixture(scope="module")
def failing_new(tmp_path_factory):
    """The shim of failing_new.cpp, built into a temporary directory with the C++ compiler, against the
    C++ library the module uses: the std::bad_alloc it throws must be the one the module catches."""
    maps = pathlib.Path("/proc/self/maps")
    if not maps.exists():
        pytest.skip("needs /proc")
    libcxx = "/libc++.so" in maps.read_text()
    names, flags = (("clang++",), ["-stdlib=libc++"]) if libcxx else (("c++", "g++", "clang++"), [])
    compiler = next(filter(None, map(shutil.which, names)), None)
    if compiler is None:
        pytest.skip("needs a C++ compiler")
    library = tmp_path_factory.mktemp("failing_new") / "failing_new.so"
    source = pathlib.Path(__file__).with_name("failing_new.cpp")
    command = [compiler, "-std=c++17", "-O2", "-shared", "-fPIC", *flags, "-o", str(library), str(source), "-ldl"]
    subprocess.run(command, check=True, timeout=300)
    return library


# A child under the shim that prepares `setup`, then for N = 1, 2, ... forks a grandchild that arms the
# shim to fail the N-th allocation through operator new and runs `step`: first, in each grandchild, of
# what the process calls in the module unless `setup` called it. Each grandchild prints how the step
# ended; the sweep ends with the first step that made fewer than N allocations.
SWEEP_CHILD = """
import contextlib, ctypes, json, os
import numpy as np
import _orvanum
from support import BorrowTable

shim = ctypes.CDLL(None)
data = np.arange(40.0).reshape(20, 2) % 7.3


class Unsized(list):
    # A sequence that does not report its length: its copy grows item by item.
    def __len__(self):
        raise TypeError("no length")


{setup}
n = 0
while True:
    n += 1
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        shim.failing_new_arm(n)
        try:
            {step}
            outcome = ["", ""]
        except BaseException as err:
            outcome = [type(err).__name__, str(err)]
        left = shim.failing_new_left()
        shim.failing_new_arm(0)
        os.write(write, json.dumps([left] + outcome).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        left, kind, text = json.loads(f.read())
    os.waitpid(pid, 0)
    if left > 0:
        break
    print(json.dumps([n, kind, text]))
"""


def sweep(failing_new, setup, step):
    """[N, exception type name or "", its text] for each N of SWEEP_CHILD."""
    env = child_env(LD_PRELOAD=str(failing_new))
    script = SWEEP_CHILD.format(setup=setup, step=step)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600, env=env)
    assert out.returncode == 0, out.stderr
    outcomes = [json.loads(line) for line in out.stdout.splitlines()]
    assert outcomes, out.stderr
    return outcomes


@pytest.mark.parametrize("setup, step", [
    # The process's first call: matching its keywords, obtaining NumPy's table, publishing the registry
    # and taking its first entry, copying the data and building.
    ("", '_orvanum.Orvane(data, capacity=8, maxleaves=20, distance="radius", absorption="radius", feature="vvv")'),
    # The registry grows beside a borrow another user holds.
    ("table = BorrowTable(); held = np.zeros(3); table.acquire_shared(held)", "_orvanum.Orvane(data)"),
    # A list as the first point, and a point whose copy grows.
    ("t = _orvanum.CFTree(64)", "t.insert([1.0] * 64)"),
    ("t = _orvanum.CFTree(64); t.insert([0.0] * 64)", "t.insert(Unsized([1.0] * 300))"),
    # A rebuild that stalls in a tree already above its leaf limit: 64 passes, then the ValueError.
    ("t = _orvanum.CFTree(1, maxleaves=1, threshold=float('nan')); t.insert([0.0])\n"
     "with contextlib.suppress(ValueError): t.insert([10.0])", "t.insert([20.0])"),
])
def test_every_failed_allocation_raises_an_error_with_a_text(failing_new, setup, step):
    outcomes = sweep(failing_new, setup, step)
    # Each of the module's own allocations names its size and purpose.
    said = {"": lambda text: text == "", "ValueError": lambda text: text == stalled_message(1),
            "MemoryError": lambda text: re.fullmatch(r"could not allocate (more than )?\d+ bytes for .+", text)}
    wrong = [(n, kind, text) for n, kind, text in outcomes if kind not in said or not said[kind](text)]
    assert wrong == []


def test_an_allocation_of_no_stated_purpose_still_has_a_text(failing_new):
    # The message of a refused keyword is built where nothing names its size.
    outcomes = {(kind, text) for _, kind, text in sweep(failing_new, "", "_orvanum.CFTree(1, bogus=1)")}
    assert ("MemoryError", "could not allocate memory") in outcomes
    assert all(kind == "MemoryError" and text.startswith("could not allocate ") for kind, text in outcomes)


# A thread's first use of an entry point obtains the module's thread-local storage, the update buffer
# of "vvv" features among it: the first update that follows, in the importing thread and in a new one,
# registers no destructor, the allocation that could not be reported if memory ran short then.
FIRST_UPDATE_CHILD = """
import ctypes, threading
import numpy as np
import _orvanum
shim = ctypes.CDLL(None)

def first_update():
    tree = _orvanum.CFTree(2, feature="vvv")
    before = shim.failing_new_registered_destructors()
    tree.insert(np.ones(2))
    print(shim.failing_new_registered_destructors() - before)

first_update()
thread = threading.Thread(target=first_update)
thread.start()
thread.join()
"""


def test_a_first_update_registers_no_thread_local_destructor(failing_new):
    env = dict(os.environ, LD_PRELOAD=str(failing_new))
    out = subprocess.run([sys.executable, "-c", FIRST_UPDATE_CHILD], capture_output=True, text=True, timeout=120,
                         env=env)
    assert out.stdout == "0\n0\n", out.stderr
