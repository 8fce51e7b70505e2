"""Argument matching, argument conversion and option parsing of Orvane, CFTree and CFTree.insert."""

import re

import numpy as np
import pytest

import _orvanum

X = np.array([[0.0, 0.0], [1.0, 1.0]])
DISTANCE_OPTIONS = "euclidean, manhattan, avgintercluster, avgintracluster, varianceincrease, radius"


def orvane(*args, **kw):
    return _orvanum.Orvane(*args, **kw)


def cf_tree(*args, **kw):
    return _orvanum.CFTree(*args, **kw)


def insert(*args, **kw):
    return _orvanum.CFTree(2).insert(*args, **kw)


@pytest.mark.parametrize(
    "call, args, kwargs, message",
    [
        (orvane, (), {}, "Orvane.__new__() missing 1 required positional argument: 'data'"),
        (orvane, (X, 1, 2, 3.0, "a", "b", "c", 8), {},
         "Orvane.__new__() takes from 1 to 7 positional arguments but 8 were given"),
        (orvane, (X,), {"capcity": 3}, "Orvane.__new__() got an unexpected keyword argument 'capcity'"),
        (orvane, (X, 16), {"capacity": 3}, "Orvane.__new__() got multiple values for argument 'capacity'"),
        (orvane, (X,), {"data": X}, "Orvane.__new__() got multiple values for argument 'data'"),
        (cf_tree, (), {}, "CFTree.__new__() missing 1 required positional argument: 'dim'"),
        (cf_tree, (1, 2, 3, 4.0, "vii", 6), {},
         "CFTree.__new__() takes from 1 to 5 positional arguments but 6 were given"),
        (cf_tree, (3,), {"dims": 3}, "CFTree.__new__() got an unexpected keyword argument 'dims'"),
        (cf_tree, (3,), {"dim": 3}, "CFTree.__new__() got multiple values for argument 'dim'"),
        (insert, (), {}, "CFTree.insert() missing 1 required positional argument: 'point'"),
        (insert, ([1.0], [2.0]), {}, "CFTree.insert() takes 1 positional arguments but 2 were given"),
        (insert, (), {"pt": [1.0, 2.0]}, "CFTree.insert() got an unexpected keyword argument 'pt'"),
        (insert, ([1.0, 2.0],), {"point": [1.0, 2.0]}, "CFTree.insert() got multiple values for argument 'point'"),
    ],
)
def test_argument_matching(call, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(*args, **kwargs)
    assert str(info.value) == message


def test_keywords_are_checked_in_the_callers_order():
    with pytest.raises(TypeError, match="unexpected keyword argument 'zzz'"):
        orvane(X, 1, zzz=1, capacity=2)
    with pytest.raises(TypeError, match="multiple values for argument 'capacity'"):
        orvane(X, 1, capacity=2, zzz=1)
    # Matching happens before any conversion.
    with pytest.raises(TypeError, match="unexpected keyword"):
        orvane(X, capacity="bad", zzz=1)


def test_every_parameter_can_be_given_by_keyword():
    o = orvane(data=X, capacity=4, maxleaves=10, threshold=0.5, distance="euclidean", absorption="euclidean",
               feature="vvi")
    assert o.num_clusters == 2
    t = cf_tree(dim=2, capacity=4, maxleaves=10, threshold=0.5, feature="vvv")
    t.insert(point=[1.0, 2.0])
    assert t.num_clusters == 1


class IndexTypeErrorWithCause:
    def __index__(self):
        raise TypeError("no index here") from KeyError("inner")


class TypeErrorSubclass(TypeError):
    pass


class IndexRaisesSubclass:
    def __index__(self):
        raise TypeErrorSubclass("subclass text")


@pytest.mark.parametrize("call", [orvane, cf_tree])
@pytest.mark.parametrize("name", ["capacity", "maxleaves"])
@pytest.mark.parametrize(
    "value, error, prefixed",
    [
        (2.5, TypeError, True),
        ("3", TypeError, True),
        (None, TypeError, True),
        (-1, OverflowError, False),
        (2**64, OverflowError, False),
        (IndexRaisesSubclass(), TypeErrorSubclass, False),
    ],
)
def test_count_conversion_errors(call, name, value, error, prefixed):
    first = X if call is orvane else 2
    with pytest.raises(error) as info:
        call(first, **{name: value})
    assert type(info.value) is error
    assert str(info.value).startswith(f"argument '{name}': ") == prefixed


@pytest.mark.parametrize("value, error, prefixed", [
    (3.0, TypeError, True), (None, TypeError, True), (-1, OverflowError, False), (2**64, OverflowError, False)])
def test_dim_conversion_errors(value, error, prefixed):
    with pytest.raises(error) as info:
        cf_tree(value)
    assert str(info.value).startswith("argument 'dim': ") == prefixed


def test_prefixed_error_takes_over_the_cause_and_drops_the_first_error():
    with pytest.raises(TypeError) as info:
        orvane(X, capacity=IndexTypeErrorWithCause())
    err = info.value
    assert str(err) == "argument 'capacity': no index here"
    assert isinstance(err.__cause__, KeyError)
    assert err.__context__ is None

    with pytest.raises(TypeError) as info:
        orvane(X, capacity=2.5)
    assert info.value.__cause__ is None
    assert str(info.value) == ("argument 'capacity': 'float' object cannot be interpreted as an integer")


@pytest.mark.parametrize("call", [orvane, cf_tree])
def test_threshold_conversion(call):
    first = X if call is orvane else 2
    with pytest.raises(TypeError, match=r"^argument 'threshold': "):
        call(first, threshold="0.5")
    with pytest.raises(OverflowError) as info:
        call(first, threshold=10**400)
    assert not str(info.value).startswith("argument")
    for value in (1, True, np.float32(0.5), float("nan"), -3.0, float("inf")):
        call(first, threshold=value)


@pytest.mark.parametrize("call, names", [(orvane, ["distance", "absorption", "feature"]), (cf_tree, ["feature"])])
def test_option_type_errors(call, names):
    first = X if call is orvane else 2
    for name in names:
        with pytest.raises(TypeError) as info:
            call(first, **{name: 5})
        assert str(info.value) == f"argument '{name}': 'int' object is not an instance of 'str'"
        with pytest.raises(TypeError) as info:
            call(first, **{name: None})
        assert str(info.value) == f"argument '{name}': 'None' is not an instance of 'str'"
        with pytest.raises(UnicodeEncodeError):
            call(first, **{name: "vi\udc80"})


def test_option_of_str_subclass_is_accepted():
    class Text(str):
        pass

    assert orvane(X, feature=Text("VVI")).num_clusters == 2


def test_counts_accept_int_subclasses_and_index_objects():
    assert cf_tree(True).dim == 1
    assert cf_tree(np.int64(4)).dim == 4
    assert cf_tree(0).dim == 0
    orvane(X, capacity=True)
    orvane(X, capacity=np.int64(8), maxleaves=np.uint64(5))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"distance": "foo"}, f"Unknown distance 'foo'. Valid options: {DISTANCE_OPTIONS}"),
        ({"absorption": "ward"}, f"Unknown distance 'ward'. Valid options: {DISTANCE_OPTIONS}"),
        ({"distance": " euclidean"}, f"Unknown distance ' euclidean'. Valid options: {DISTANCE_OPTIONS}"),
        ({"distance": "euclidean "}, f"Unknown distance 'euclidean '. Valid options: {DISTANCE_OPTIONS}"),
        ({"distance": "euclid"}, f"Unknown distance 'euclid'. Valid options: {DISTANCE_OPTIONS}"),
        ({"distance": "eucl\x00idean"}, f"Unknown distance 'eucl\x00idean'. Valid options: {DISTANCE_OPTIONS}"),
        ({"feature": ""}, "Unknown feature ''. Valid options: vii, vvi, vvv"),
        ({"feature": "VIX"}, "Unknown feature 'VIX'. Valid options: vii, vvi, vvv"),
        ({"feature": "v\u0130i"}, "Unknown feature 'v\u0130i'. Valid options: vii, vvi, vvv"),
        ({"feature": "vvvv"}, "Unknown feature 'vvvv'. Valid options: vii, vvi, vvv"),
        # Errors come distance, then absorption, then feature.
        ({"distance": "foo", "feature": "bar"}, f"Unknown distance 'foo'. Valid options: {DISTANCE_OPTIONS}"),
        ({"absorption": "foo", "feature": "bar"}, f"Unknown distance 'foo'. Valid options: {DISTANCE_OPTIONS}"),
    ],
)
def test_unknown_options(kwargs, message):
    with pytest.raises(ValueError) as info:
        orvane(X, **kwargs)
    assert str(info.value) == message
    assert info.value.__cause__ is None
    if set(kwargs) == {"feature"}:
        with pytest.raises(ValueError) as info:
            cf_tree(2, **kwargs)
        assert str(info.value) == message


@pytest.mark.parametrize("kwargs", [
    {"distance": "EUCLIDEAN", "absorption": "Euclidean", "feature": "VVV"},
    {"distance": "eUcLiDeAn", "feature": "Vvi"},
])
def test_options_ignore_ascii_case(kwargs):
    assert orvane(X, **kwargs).num_clusters == 2


def test_kelvin_sign_is_no_letter_k():
    with pytest.raises(ValueError):
        orvane(X, feature="\u212aii")


@pytest.mark.parametrize(
    "args, kwargs, error, pattern",
    [
        # Conversion errors come before array errors, array errors before option texts.
        (([[0.0]],), {"distance": 5}, TypeError, r"^argument 'distance'"),
        (([[0.0]],), {"distance": "foo"}, TypeError, r"^'list' object is not an instance of 'ndarray'$"),
        ((np.zeros((0, 2)),), {"feature": "bad"}, ValueError, r"^data must not be empty$"),
        ((X,), {"capacity": -1, "feature": "bad"}, OverflowError, None),
    ],
)
def test_error_order_of_orvane(args, kwargs, error, pattern):
    with pytest.raises(error, match=pattern):
        orvane(*args, **kwargs)


@pytest.mark.parametrize("kwargs, error", [
    ({"dim": -1, "feature": "bad"}, OverflowError),
    ({"dim": 2, "capacity": -1, "feature": "bad"}, OverflowError),
    ({"dim": 2, "threshold": "x", "feature": "bad"}, TypeError),
    ({"dim": 2, "feature": "bad"}, ValueError),
])
def test_error_order_of_cf_tree(kwargs, error):
    with pytest.raises(error):
        cf_tree(**kwargs)


def test_zero_maxleaves_is_refused_before_options_are_parsed():
    with pytest.raises(ValueError, match=re.escape("maxleaves must be at least 1")):
        orvane(X, maxleaves=0, feature="bad")
    with pytest.raises(ValueError, match="data must not be empty"):
        orvane(np.zeros((0, 1)), maxleaves=0)
    with pytest.raises(ValueError, match=re.escape("maxleaves must be at least 1")):
        cf_tree(2, maxleaves=0, feature="bad")
    with pytest.raises(OverflowError):
        cf_tree(2, maxleaves=0, threshold=10**400)
