"""Potential evapotranspiration: worked values, edge cases and Python's number semantics."""
import math
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

from quellmar import core
import pyrouting
from conftest import assert_same, assert_same_outcome, outcome


@pytest.mark.parametrize(
    "fn, args, expected",
    [
        (core.compute_epan_pet, (10, 1.3), 0.0213),
        (core.compute_hamon_pet, (0.1651, 15), 0.00416),
        (core.compute_hamon_pet, (0.1651, 0), 0.00149),
        (core.compute_epan_pet, (10, 1.3, 24), 0.512),
        (core.compute_hamon_pet, (0.1651, 15, 24), 0.0998),
    ],
)
def test_worked_values(fn, args, expected):
    assert fn(*args) == pytest.approx(expected, rel=2e-3)


def test_cold_temperatures_count_as_zero():
    at_zero = core.compute_hamon_pet(0.1651, 0)
    for t in (-5, -0.0, -40.5, 0.0):
        assert_same(core.compute_hamon_pet(0.1651, t), at_zero)


@pytest.mark.parametrize("fn", [core.compute_epan_pet, core.compute_hamon_pet])
def test_zero_step_gives_zero(fn):
    assert_same(fn(0.2, 12.0, 0), 0.0)


def test_negative_inputs_are_not_clamped():
    assert core.compute_epan_pet(-10.0, 1.3) < 0
    assert core.compute_epan_pet(10.0, -1.3) < 0
    assert core.compute_hamon_pet(-0.1651, 15.0) < 0


NAN = float("nan")
VALUES = [0, 3, -2, 7.25, -0.0, True, False, Fraction(3, 7), NAN, float("inf"), None, "5", 10**30]


@pytest.mark.parametrize("x", VALUES, ids=repr)
@pytest.mark.parametrize("y", [1.3, 2, Fraction(1, 2), None], ids=repr)
@pytest.mark.parametrize(
    "fn, ref", [(core.compute_epan_pet, pyrouting.compute_epan_pet), (core.compute_hamon_pet, pyrouting.compute_hamon_pet)],
    ids=["epan", "hamon"],
)
def test_number_layer_matches_python(fn, ref, x, y):
    # Both argument positions, every kind of value: same type, bits and exception.
    assert_same_outcome(outcome(fn, x, y), outcome(ref, x, y))
    assert_same_outcome(outcome(fn, y, x), outcome(ref, y, x))
    assert_same_outcome(outcome(fn, y, 1.5, x), outcome(ref, y, 1.5, x))


def test_numpy_scalars_combine_as_python():
    np = pytest.importorskip("numpy")
    for x in (np.float64(2.5), np.float32(1.5), np.int64(4)):
        assert_same_outcome(outcome(core.compute_epan_pet, x, 1.3), outcome(pyrouting.compute_epan_pet, x, 1.3))
        assert_same_outcome(outcome(core.compute_hamon_pet, 0.2, x), outcome(pyrouting.compute_hamon_pet, 0.2, x))


numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(2**70), max_value=2**70),
)


@given(numbers, numbers, numbers)
def test_random_inputs_match_python(a, b, d):
    assert_same_outcome(outcome(core.compute_epan_pet, a, b, d), outcome(pyrouting.compute_epan_pet, a, b, d))
    assert_same_outcome(outcome(core.compute_hamon_pet, a, b, d), outcome(pyrouting.compute_hamon_pet, a, b, d))
