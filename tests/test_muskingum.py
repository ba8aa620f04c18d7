"""Muskingum routing and the Muskingum-Cunge parameters: worked values, messages,
the laws the scheme obeys, and Python's number semantics."""
import math
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

from quellmar import core
import pyrouting
from conftest import assert_same, assert_same_outcome, outcome

NAN = float("nan")


def assert_same_pairs(got, expected):
    """Same outcome, comparing a returned tuple item by item (types and bits)."""
    assert got[0] == expected[0], (got, expected)
    if got[0] != "ok":
        assert got[1:] == expected[1:]
        return
    assert type(got[1]) is tuple and len(got[1]) == len(expected[1])
    for g, e in zip(got[1], expected[1]):
        assert_same(g, e)



# ---------------------------------------------------------------- Muskingum

@pytest.mark.parametrize(
    "args, expected",
    [
        ((1.0, 0.2, 1.0, 10.0, 5.0, 3.0), 74 / 13),
        # 2KX = 1.2 > dt: X becomes 0.2475 and denom 4.01.
        ((2.0, 0.3, 1.0, 10.0, 5.0, 3.0), 16.08 / 4.01),
        # K = 0: C0 = C1 = 1, C2 = -1.
        ((0.0, 0.2, 1.0, 10.0, 5.0, 3.0), 12.0),
        ((0, 0, 1, 10, 5, 3), 12.0),
    ],
)
def test_muskingum_worked_values(args, expected):
    got = core.route_muskingum(*args)
    assert type(got) is float
    assert got == pytest.approx(expected, rel=1e-12)


def test_adjusted_weighting_keeps_a_steady_flow():
    # X becomes (1/6) * 0.99; the flow comes back to within the last bit.
    got = core.route_muskingum(3.0, 0.2, 1.0, 7.0, 7.0, 7.0)
    assert abs(got - 7.0) <= math.ulp(7.0)


@pytest.mark.parametrize(
    "args, message",
    [
        ((-1.0, 0.2, 1.0, 1.0, 1.0, 1.0),
         "马斯京根参数非法：2K(1-X)+dt=-0.6000000000000001 必须>0（K=-1.0, X=0.2, dt=1.0）"),
        # Integers stay without a decimal point; X is shown as adjusted.
        ((-1, -1, -1, 1, 1, 1),
         "马斯京根参数非法：2K(1-X)+dt=-2.01 必须>0（K=-1, X=0.495, dt=-1）"),
    ],
)
def test_muskingum_rejects_a_non_positive_denominator(args, message):
    with pytest.raises(ValueError) as err:
        core.route_muskingum(*args)
    assert str(err.value) == message


def test_zero_storage_constant_with_negative_step_divides_by_zero():
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        core.route_muskingum(0.0, 0.2, -1.0, 1.0, 1.0, 1.0)


def test_chow_maidment_mays_routing_coefficients():
    """Example 8.4.1 of Chow, Maidment and Mays, "Applied Hydrology": a reach
    with K = 2.3 h and X = 0.15 routed at dt = 1 h has the routing coefficients
    C1 = 0.0631, C2 = 0.3442 and C3 = 0.5927 (the book's names for the weights
    of the new inflow, the old inflow and the old outflow)."""
    weights = [core.route_muskingum(2.3, 0.15, 1.0, *unit) for unit in ((1.0, 0, 0), (0, 1.0, 0), (0, 0, 1.0))]
    assert [round(w, 4) for w in weights] == [0.0631, 0.3442, 0.5927]
    # The routed outflow of any flows is the weighted sum with those weights.
    assert core.route_muskingum(2.3, 0.15, 1.0, 137.0, 93.0, 85.0) == pytest.approx(
        0.0631 * 137.0 + 0.3442 * 93.0 + 0.5927 * 85.0, abs=0.01)


@given(
    K=st.floats(0.0, 500.0),
    X=st.floats(0.0, 0.5),
    dt=st.floats(0.01, 48.0),
    Q=st.floats(0.0, 1e6),
)
def test_steady_inflow_passes_unchanged(K, X, dt, Q):
    assert core.route_muskingum(K, X, dt, Q, Q, Q) == pytest.approx(Q, rel=1e-12, abs=1e-300)


MIXED = [2, 0, -1, 0.3, -0.0, NAN, float("inf"), Fraction(1, 3), True, None, 10**30]


@given(
    args=st.lists(st.sampled_from(MIXED) | st.floats(-10.0, 10.0) | st.integers(-5, 5), min_size=6, max_size=6),
)
def test_muskingum_number_layer_matches_python(args):
    assert_same_outcome(outcome(core.route_muskingum, *args), outcome(pyrouting.route_muskingum, *args))


def test_muskingum_keyword_call_equals_positional():
    names = ["K", "X", "dt", "I", "I_prev", "O_prev"]
    args = (1.0, 0.2, 1.0, 10.0, 5.0, 3.0)
    assert_same(core.route_muskingum(**dict(zip(names, args))), core.route_muskingum(*args))
    with pytest.raises(TypeError, match="route_muskingum"):
        core.route_muskingum(*args[:5])


# ---------------------------------------------------------------- Muskingum-Cunge

@pytest.mark.parametrize(
    "args, K_h, X, c",
    [
        ((10.0, 0.001, 0.035, 10.0, 20.0), 2.40, 0.375, 1.16),
        ((1.0, 0.001, 0.035, 10.0, 20.0), 0.240, 0.0, 1.16),  # X clamped from below
        ((10.0, 0.001, 0.035, 1e6, 1.0), 2.95, 0.0, 0.942),  # depth at the 50 m bracket top
        ((10.0, 0.001, 0.035, 1e-09, 20.0), 856, None, 0.00324),  # depth at the bracket bottom
    ],
)
def test_cunge_worked_values(args, K_h, X, c):
    got_K, got_X = core.compute_muskingum_cunge_params(*args)
    assert type(got_K) is float and type(got_X) is float
    assert got_K == pytest.approx(K_h, rel=5e-3)
    # K is the travel time of the reach at the celerity.
    assert (args[0] * 1000.0) / (got_K * 3600.0) == pytest.approx(c, rel=5e-3)
    if X is None:
        assert 0.49 < got_X < 0.5
    else:
        assert got_X == pytest.approx(X, rel=5e-3)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((10.0, 0.001, 0.035, 10.0), {},
         "Muskingum-Cunge (chan_type=101) 需要 chan_width>0（矩形断面底宽，单位 m）；当前 chan_width=0.0（缺失或为负）"),
        ((10.0, 0.001, 0.035, 10.0, -3), {},
         "Muskingum-Cunge (chan_type=101) 需要 chan_width>0（矩形断面底宽，单位 m）；当前 chan_width=-3（缺失或为负）"),
        # The length check comes first and shows the argument in km as given.
        ((0, 0.001, 0.035, 10.0), {},
         "Muskingum-Cunge 需要 chan_length>0, chan_slope>0, chan_rough>0, 设计流量 Q0>0（取 chan_thresh）；"
         "当前 L=0, S0=0.001, n=0.035, Q0=10.0"),
        ((10.0, 0.001, 0.035, -2.5), {"chan_width": 20.0},
         "Muskingum-Cunge 需要 chan_length>0, chan_slope>0, chan_rough>0, 设计流量 Q0>0（取 chan_thresh）；"
         "当前 L=10.0, S0=0.001, n=0.035, Q0=-2.5"),
        ((10, 0, 0.035, None), {"chan_width": 20.0},
         "Muskingum-Cunge 需要 chan_length>0, chan_slope>0, chan_rough>0, 设计流量 Q0>0（取 chan_thresh）；"
         "当前 L=10, S0=0, n=0.035, Q0=None"),
    ],
)
def test_cunge_rejects_bad_geometry(args, kwargs, message):
    with pytest.raises(ValueError) as err:
        core.compute_muskingum_cunge_params(*args, **kwargs)
    assert str(err.value) == message


def test_cunge_non_numeric_design_discharge_fails_at_its_comparison():
    with pytest.raises(TypeError):
        core.compute_muskingum_cunge_params(10.0, 0.001, 0.035, None, 20.0)


def test_cunge_step_length_doubles_the_subtracted_term():
    K1, X1 = core.compute_muskingum_cunge_params(10.0, 0.001, 0.035, 10.0, 20.0)
    K2, X2 = core.compute_muskingum_cunge_params(10.0, 0.001, 0.035, 10.0, 20.0, 2.0)
    assert_same(K2, K1)
    assert 0.5 - X2 == pytest.approx(2 * (0.5 - X1), rel=1e-12)


def test_cunge_nan_weighting_clamps_to_half():
    K_h, X = core.compute_muskingum_cunge_params(10.0, 0.001, NAN, 10.0, 20.0)
    assert math.isnan(K_h)
    assert_same(X, 0.5)


def test_cunge_defaults_bind_as_python():
    positional = core.compute_muskingum_cunge_params(10.0, 0.001, 0.035, 10.0, 20.0, 1.0)
    assert core.compute_muskingum_cunge_params(10.0, 0.001, 0.035, 10.0, chan_width=20.0) == positional
    assert core.compute_muskingum_cunge_params(
        chan_length_km=10.0, chan_slope=0.001, chan_rough=0.035, Q0=10.0, chan_width=20.0, dt_hour=1.0) == positional


geometry = st.tuples(
    st.floats(0.01, 500.0),  # km
    st.floats(1e-6, 0.1),
    st.floats(0.005, 0.2),
    st.floats(1e-3, 1e5),
    st.floats(0.1, 500.0),
    st.floats(0.1, 24.0),
)


@given(geometry)
def test_cunge_matches_python_bit_for_bit(args):
    assert_same_pairs(outcome(core.compute_muskingum_cunge_params, *args), outcome(pyrouting.compute_muskingum_cunge_params, *args))


@pytest.mark.parametrize(
    "args",
    [
        (10, 1, 1, 10, 20, 1),
        (Fraction(10), 0.001, 0.035, 10.0, 20.0),
        (10.0, 0.001, 0.035, 10.0, Fraction(20)),
        (None, 0.001, 0.035, 10.0, 20.0),
        (10.0, "0.001", 0.035, 10.0, 20.0),
        (10.0, -0.001, "n", 10.0, 20.0),
        (10.0, 0.001, 0.035, 10.0, float("inf")),
        (10.0, float("inf"), 0.035, 10.0, 20.0),
        (True, 0.001, 0.035, 10.0, 20.0, 0),
    ],
    ids=repr,
)
def test_cunge_number_layer_matches_python(args):
    assert_same_pairs(outcome(core.compute_muskingum_cunge_params, *args), outcome(pyrouting.compute_muskingum_cunge_params, *args))
