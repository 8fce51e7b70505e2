"""The module and its class objects: published names, docstrings, signatures, flags and refusals."""

import importlib
import importlib.metadata
import inspect
import pathlib
import runpy
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _orvanum
import orvanum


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
