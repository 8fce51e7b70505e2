"""The text forms of the three classes and their number formats."""

import math
import re
import struct

import numpy as np
import pytest

import _orvanum


def one_point(values):
    t = _orvanum.CFTree(len(values))
    t.insert(values)
    return t.leaf_clusters[0]


def cluster_of(points, feature="vii"):
    points = np.asarray(points, dtype=np.float64)
    t = _orvanum.CFTree(points.shape[1], threshold=float("inf"), feature=feature)
    for p in points:
        t.insert(p)
    (cf,) = t.leaf_clusters
    return cf


def test_cf_tree_form():
    t = _orvanum.CFTree(3)
    assert repr(t) == "CFTree(dim=3, clusters=0, rebuilds=0)"
    t.insert([1.0, 2.0, 3.0])
    assert repr(t) == str(t) == "CFTree(dim=3, clusters=1, rebuilds=0)"
    t = _orvanum.CFTree(1, maxleaves=1)
    t.insert([0.0])
    t.insert([9.0])
    assert repr(t) == f"CFTree(dim=1, clusters=1, rebuilds={t.rebuild_count})"


def test_cluster_feature_form():
    assert repr(cluster_of([[1.0, 2.0], [1.0, 3.0]])) == "ClusterFeature(size=2, centroid=[1.0, 2.5], ssd=0.5000)"


@pytest.mark.parametrize(
    "points, feature, ssd_text",
    [
        # Exact ties at the fifth decimal go to the even neighbour.
        ([[0.0], [0.25]], "vii", "0.0312"),
        ([[0.0] * 3, [0.25] * 3], "vii", "0.0938"),
        ([[0.0] * 3, [0.25] * 3], "vvi", "0.0938"),
        ([[0.0] * 3, [0.25] * 3], "vvv", "0.0938"),
        ([[0.0], [0.0]], "vii", "0.0000"),
        ([[0.0], [float("inf")]], "vii", "inf"),
    ],
)
def test_four_decimal_ties_and_specials(points, feature, ssd_text):
    assert repr(cluster_of(points, feature)).endswith(f"ssd={ssd_text})")


def test_orvane_form():
    x = np.array([[0.0], [2.0], [3.0]])
    assert repr(_orvanum.Orvane(x, threshold=4.0)) == "Orvane(clusters=1, rebuilds=0, variance=1.5556)"
    assert repr(_orvanum.Orvane(x, threshold=-1.0)) == "Orvane(clusters=3, rebuilds=0, variance=0.0000)"


def four_decimals(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return format(x, ".4f")


def test_four_decimals_match_exact_rounding(rng):
    # Python's own fixed formatting is exactly rounded with ties to even: the reference.
    for scale in (1e-6, 1e-3, 1.0, 1e3, 1e9, 1e14, 1e20):
        x = rng.normal(size=(60, 2)) * scale
        for cf in _orvanum.Orvane(x, maxleaves=8, threshold=scale * scale).leaf_clusters:
            assert repr(cf).endswith(f"ssd={four_decimals(cf.ssd)})")
        o = _orvanum.Orvane(x, maxleaves=8)
        assert repr(o).endswith(f"variance={four_decimals(o.overall_variance)})")


@pytest.mark.parametrize(
    "value, text",
    [
        (0.30000000000000004, "0.30000000000000004"), (0.1, "0.1"), (1e-5, "1e-5"), (0.0001, "0.0001"),
        (1e15, "1000000000000000.0"), (1e16, "1e16"), (1.5e-7, "1.5e-7"), (-3.25, "-3.25"), (-0.0, "-0.0"),
        (0.0, "0.0"), (9.900000000000001e-5, "9.900000000000001e-5"), (1.2345678901234568e17, "1.2345678901234568e17"),
        (123.45, "123.45"), (2.5, "2.5"), (1.0, "1.0"), (100.0, "100.0"), (float("nan"), "NaN"),
        (float("inf"), "inf"), (-float("inf"), "-inf"), (5e-324, "5e-324"), (1.7976931348623157e308,
                                                                            "1.7976931348623157e308"),
        (9.999999999999999e-5, "9.999999999999999e-5"), (9999999999999998.0, "9999999999999998.0"),
    ],
)
def test_shortest_form(value, text):
    assert repr(one_point([value])) == f"ClusterFeature(size=1, centroid=[{text}], ssd=0.0000)"


def shortest(x):
    """Python's repr has the same digits and the same switch to exponents; only the exponent is spelt
    differently ("1e-05" there, "1e-5" here)."""
    if math.isnan(x):
        return "NaN"
    return re.sub(r"e([+-])0*(\d+)", lambda m: "e" + ("-" if m[1] == "-" else "") + m[2], repr(x))


def test_shortest_form_of_random_doubles(rng):
    bits = rng.integers(0, 2**64, size=400, dtype=np.uint64)
    values = [v for v in struct.unpack(f"{bits.size}d", bits.tobytes()) if math.isfinite(v)]
    values += (rng.normal(size=200) * 10.0 ** rng.integers(-8, 20, size=200)).tolist()
    cf = one_point(values)
    assert repr(cf) == "ClusterFeature(size=1, centroid=[" + ", ".join(map(shortest, values)) + "], ssd=0.0000)"
