"""Argument binding of the exported functions follows the rules of a Python def."""
import inspect

import pytest

from quellmar import core
from conftest import outcome


def epan(epan_depth, epan_coef, deltim=1.0):
    return None


def hamon(hamon_coef, tavg_c, deltim=1.0):
    return None


epan.__name__ = epan.__qualname__ = "compute_epan_pet"
hamon.__name__ = hamon.__qualname__ = "compute_hamon_pet"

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
