"""Argument binding of the exported functions follows the rules of a Python def."""
import inspect

import pytest

from quellmar import core
from conftest import outcome


def epan(epan_depth, epan_coef, deltim=1.0):
    return None


def hamon(hamon_coef, tavg_c, deltim=1.0):
    return None


# The twins carry the exported names: in their code objects (which Python 3.9
# words its binding errors with) and as their qualified names (3.10 on).
for _twin, _name in ((epan, "compute_epan_pet"), (hamon, "compute_hamon_pet")):
    _twin.__code__ = _twin.__code__.replace(co_name=_name)
    _twin.__name__ = _twin.__qualname__ = _name

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4, 5), {"deltim": 1}),
    ((1, 2), {"bogus": 1}),
    ((1, 2), {"epan_depth": 1, "hamon_coef": 1}),
    ((1,), {"epan_coef": 2, "tavg_c": 2, "deltim": 3}),
    ((), {"deltim": 2}),
]


@pytest.mark.parametrize("args, kwargs", CALLS)
@pytest.mark.parametrize("fn, twin", [(core.compute_epan_pet, epan), (core.compute_hamon_pet, hamon)])
def test_binding_errors_word_as_python(fn, twin, args, kwargs):
    got, expected = outcome(fn, *args, **kwargs), outcome(twin, *args, **kwargs)
    if expected[0] == "ok":
        assert got[0] == "ok"
    else:
        assert got == expected


def test_non_string_keyword_is_rejected_naming_the_function():
    with pytest.raises(TypeError, match="compute_epan_pet"):
        core.compute_epan_pet(1, 2, **{1: 2})


@pytest.mark.parametrize(
    "fn, names",
    [
        (core.compute_epan_pet, ["epan_depth", "epan_coef", "deltim"]),
        (core.compute_hamon_pet, ["hamon_coef", "tavg_c", "deltim"]),
    ],
)
def test_positional_and_keyword_calls_agree(fn, names):
    args = (12.5, 0.8, 3)
    by_kw = fn(**dict(zip(names, args)))
    assert by_kw == fn(*args) == fn(args[0], **dict(zip(names[1:], args[1:])))
    assert fn(*args[:2]) == fn(*args[:2], 1.0)
    # The signature is introspectable and its default is the float 1.0.
    params = inspect.signature(fn).parameters
    assert list(params) == names
    assert type(params["deltim"].default) is float


class Plain:
    pass


@pytest.mark.parametrize("returned", [__import__("decimal").Decimal(1), __import__("fractions").Fraction(1),
                                      __import__("datetime").date(2020, 1, 1), 5, None, Plain()],
                         ids=["Decimal", "Fraction", "date", "int", "None", "Python class"])
def test_unpacking_a_replaced_callee_names_the_type_as_the_interpreter(monkeypatch, returned):
    """`outflow, hist = route_lag(...)` on a value that cannot be unpacked."""
    import contextlib
    import io

    from basins import G, chan, hours, hru, storm

    def unpack():
        outflow, hist = returned  # noqa: F841

    expected = outcome(unpack)
    monkeypatch.setattr(core, "route_lag", lambda *args: returned)
    c = {"a": chan("a", hru(1, "g", 5.0), chan_type=5, chan_lag=1.0)}
    with contextlib.redirect_stdout(io.StringIO()):
        got = outcome(core.simulate, G, c, ["a"], {"g": storm(3)}, hours(3))
    assert got == expected
