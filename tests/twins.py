"""Run the extension and the plain-Python model on identical copies of the
inputs and require identical outcomes: results, exceptions and the state
left in every record (keys in the same order, values of the same type and
bits, lists aliased the same way)."""
import copy
import math

from conftest import outcome


def assert_deep_same(got, expected, path="value"):
    assert type(got) is type(expected), f"{path}: {got!r} vs {expected!r}"
    if isinstance(expected, float):
        if math.isnan(expected):
            assert math.isnan(got), f"{path}: {got!r} vs {expected!r}"
        else:
            assert got.hex() == expected.hex(), f"{path}: {got!r} vs {expected!r}"
    elif isinstance(expected, (list, tuple)):
        assert len(got) == len(expected), f"{path}: {got!r} vs {expected!r}"
        for i, (g, e) in enumerate(zip(got, expected)):
            assert_deep_same(g, e, f"{path}[{i}]")
    elif isinstance(expected, dict):
        assert list(got) == list(expected), f"{path}: keys {list(got)} vs {list(expected)}"
        for k in expected:
            assert_deep_same(got[k], expected[k], f"{path}[{k!r}]")
    elif isinstance(expected, complex):
        assert (got.real.hex(), got.imag.hex()) == (expected.real.hex(), expected.imag.hex()), path
    else:
        assert got == expected, f"{path}: {got!r} vs {expected!r}"


def aliasing(obj):
    """Which of the lists inside the records are one and the same object."""
    seen, pattern = {}, []

    def walk(o):
        if isinstance(o, list):
            pattern.append(seen.setdefault(id(o), len(seen)))
        if isinstance(o, dict):
            for v in o.values():
                walk(v)
        elif isinstance(o, (list, tuple)):
            for v in o:
                walk(v)

    walk(obj)
    return pattern


def assert_twins(ext_fn, ref_fn, *args, **kwargs):
    """Both functions called on their own deep copies of the arguments give
    the same outcome and leave the arguments in the same state. Returns the
    extension's outcome and its copy of the arguments."""
    ext_args = copy.deepcopy((args, kwargs))
    ref_args = copy.deepcopy((args, kwargs))
    got = outcome(ext_fn, *ext_args[0], **ext_args[1])
    expected = outcome(ref_fn, *ref_args[0], **ref_args[1])
    assert got[0] == expected[0], (got, expected)
    if got[0] == "ok":
        assert_deep_same(got[1], expected[1], "result")
        assert aliasing((ext_args, got[1])) == aliasing((ref_args, expected[1]))
    else:
        assert got[1:] == expected[1:], (got, expected)
    assert_deep_same(ext_args, ref_args, "arguments")
    return got, ext_args
