"""Interflow recession: the three regimes, the bounds, failures and
Python's number semantics."""
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import pymodel
from conftest import assert_same
from quellmar import core
from twins import assert_twins

TD = 1 / 24


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.0, 0.5, 0.0, 2.0, TD, 2.0), (1.0, 1.0)),  # quadratic only, exact
        ((0.2, 0.0, 0.1, 1.0, TD, 1.1), (0.00871, 1.09)),  # linear reservoir
        ((0.2, 0.3, 0.1, 1.0, TD, 1.1), (0.0222, 1.08)),  # linear plus quadratic
        ((0.0, 0.0, 0.0, 1.0, TD, 1.0), (0.0, 1.0)),  # no drainage, exact
    ],
)
def test_worked_values(impl, args, expected):
    flow, storage = impl.interflow_recession(*args)
    if expected in ((1.0, 1.0), (0.0, 1.0)):
        assert_same(flow, expected[0])
        assert_same(storage, expected[1])
    else:
        assert (float(f"{flow:.3g}"), float(f"{storage:.3g}")) == expected
    assert flow + storage == pytest.approx(args[5], abs=1e-15)


def test_quadratic_regime_ignores_the_step_length(impl):
    assert impl.interflow_recession(0.0, 0.5, 0.0, 2.0, 1.0, 2.0) == impl.interflow_recession(
        0.0, 0.5, 0.0, 2.0, 1 / 24, 2.0
    )
    # no inflow and a tiny linear coefficient: the quadratic regime even when coef_sq is tiny too
    assert_same(impl.interflow_recession(1e-11, 1e-11, 0.0, 1.0, TD, 1.0), (1e-11 / (1.0 + 1e-11), 1.0 - 1e-11 / (1.0 + 1e-11)))


def test_outflow_is_capped_by_the_available_water(impl):
    assert impl.interflow_recession(50.0, 0.0, 0.0, 10.0, 1.0, 3.0) == (3.0, 0.0)
    # a negative available water is not clamped to zero: the cap applies only above 0
    assert impl.interflow_recession(0.2, 0.0, 0.0, 1.0, TD, -0.5) == (-0.5, 0.0)


def test_a_tiny_remainder_leaves_with_the_outflow(impl):
    # the outflow would leave 5e-11 behind: it is released and the storage is exactly 0.0
    avail = 1.0 - 1e-6 + 5e-11
    flow, storage = impl.interflow_recession(0.0, 1e6, 0.0, 1.0, TD, avail)
    assert_same(storage, 0.0)
    assert flow == pytest.approx(avail, abs=1e-16) and flow > 1e6 / (1e6 + 1.0)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((0.0, 0.0, 0.1, 1.0, TD, 1.1), ZeroDivisionError, "float division by zero"),  # regime 2, coef_lin*td 0
        ((0.2, 0.3, 0.1, 1.0, 0.0, 1.1), ZeroDivisionError, "float division by zero"),  # regime 3, td 0
        ((0.0, 0.3, 0.1, 1.0, 0, 1.1), ZeroDivisionError, "float division by zero"),
        ((0.2, 0.3, -5.0, 1.0, TD, 1.1), ValueError, "math domain error"),  # negative radicand
        ((None, 0.3, 0.1, 1.0, TD, 1.1), TypeError, "'<' not supported between instances of 'NoneType' and 'float'"),
        ((0.2, 0.3, 0.1, "1.0", TD, 1.1), TypeError, "unsupported operand type(s) for -: 'str' and 'float'"),
    ],
)
def test_failures(impl, args, exc, message):
    with pytest.raises(exc) as info:
        impl.interflow_recession(*args)
    assert str(info.value) == message
    assert_twins(core._interflow_recession, pymodel.interflow_recession, *args)


def test_all_six_parameters_are_required():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'availh2o'"):
        core._interflow_recession(0.1, 0.2, 0.0, 1.0, TD)
    names = ["coef_lin", "coef_sq", "inflow", "storage", "td", "availh2o"]
    args = (0.2, 0.3, 0.1, 1.0, TD, 1.1)
    assert core._interflow_recession(**dict(zip(names, args))) == core._interflow_recession(*args)


COEF = st.one_of(st.floats(0.0, 5.0), st.integers(0, 3), st.sampled_from([1e-11, 1e-10, 0, 0.0]))
DEPTH = st.one_of(st.floats(-1.0, 20.0), st.integers(-1, 20), st.just(0))
WILD = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([Fraction(1, 3), Fraction(-2, 7), None, "2", True]),
)


@settings(max_examples=1500, deadline=None)
@given(st.tuples(COEF, COEF, DEPTH, DEPTH, st.one_of(st.just(TD), st.floats(0.0, 2.0), st.integers(0, 2)), DEPTH),
       st.lists(st.tuples(st.integers(0, 5), WILD), max_size=2))
def test_matches_python_for_any_values(args, wild):
    # ints keep Python's result types (an int availh2o can come back as an int outflow)
    args = list(args)
    for pos, value in wild:
        args[pos] = value
    assert_twins(core._interflow_recession, pymodel.interflow_recession, *args)


def test_int_inputs_keep_python_types(impl):
    # regime 1, outflow capped by an int: Python returns the int and an int storage
    assert_same(impl.interflow_recession(0, 10, 0, 5, 1, 3), (3, 0.0))
    flow, storage = impl.interflow_recession(0, 1, 0, 4, 1, 9)
    assert_same(flow, 4 * (4 / (1.0 + 4)))
    assert_same(storage, 9 - 4 * (4 / (1.0 + 4)))
