"""Lag routing over a caller-owned inflow history."""
from collections import deque
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

from quellmar import core
import pyrouting
from conftest import assert_same, rounding_mode

INFLOWS = [10.0, 20.0, 30.0, 40.0]


def run(lag_hours, inflows, hist):
    outs = []
    for q in inflows:
        out, returned = core.route_lag(lag_hours, q, hist)
        assert returned is hist
        outs.append(out)
    return outs


@pytest.mark.parametrize(
    "lag_hours, expected",
    [
        (2.0, [0.0, 0.0, 10.0, 20.0]),
        (1.0, [0.0, 10.0, 20.0, 30.0]),
        (3.0, [0.0, 0.0, 0.0, 10.0]),
        (0.5, INFLOWS),
        (0.4, INFLOWS),
        (-3.0, INFLOWS),
        (0, INFLOWS),
    ],
)
def test_lag_table_with_the_simulation_history(lag_hours, expected):
    hist = deque([0.0], maxlen=2000)
    outs = run(lag_hours, INFLOWS, hist)
    assert list(hist) == [0.0] + INFLOWS
    for got, exp in zip(outs, expected):
        assert_same(got, exp)


def test_lag_beyond_the_bound_gives_the_oldest_retained_value():
    hist = deque([0.0], maxlen=3)
    assert run(5.0, INFLOWS, hist) == [0.0, 0.0, 10.0, 20.0]
    assert list(hist) == [20.0, 30.0, 40.0]


def test_undelayed_outflow_is_the_inflow_object_itself():
    total_in = Fraction(7, 3)
    for lag in (0.5, -2, 0):
        out, _ = core.route_lag(lag, total_in, [0.0])
        assert out is total_in


def test_whole_hour_lag_is_a_float_and_plain_lists_work():
    hist = [0]
    outs = run(1, [3, 4, 5], hist)
    assert hist == [0, 3, 4, 5]
    for got, exp in zip(outs, [0.0, 3.0, 4.0]):
        assert_same(got, exp)
    # Too short a history hands back its oldest value as it is.
    out, _ = core.route_lag(9, 6, hist)
    assert_same(out, 0)


@pytest.mark.parametrize("lag_hours", [0.75, 1.25, 1.5, 1.75, 2.4, 2.5, 3.5, 4.49])
def test_fractional_lag_interpolates_linearly_in_time(lag_hours):
    # On a ramp q(t) = 10 t, linear interpolation in time gives q(t - lag) exactly
    # wherever the history holds both neighbours of the lag.
    hist = deque([0.0], maxlen=2000)
    for t in range(1, 12):
        out, _ = core.route_lag(lag_hours, 10.0 * t, hist)
        if t >= lag_hours + 1:
            assert out == pytest.approx(10.0 * (t - lag_hours), rel=1e-12)
            assert type(out) is float


def test_fractional_lag_without_the_earlier_value_gives_the_whole_hour_value():
    # lag 1.25: between 1 and 2 steps back; the history holds only 1 step back.
    out, hist = core.route_lag(1.25, 8.0, [2.0])
    assert_same(out, 2.0)
    # lag 0.75: between the current inflow and 1 step back.
    out, hist = core.route_lag(0.75, 8.0, [2.0])
    assert out == pytest.approx(3.5)


@settings(max_examples=300, deadline=None)
@given(lag=st.one_of(st.integers(-2, 6), st.floats(-2.0, 6.0)),
       inflows=st.lists(st.one_of(st.integers(-5, 50), st.floats(-5.0, 50.0)), min_size=1, max_size=9),
       bound=st.sampled_from([None, 2, 3, 2000]))
def test_lag_equals_the_python_statement(lag, inflows, bound):
    # Whole and fractional lags, ints and floats, histories shorter and longer
    # than the lag: every outflow (value and type) and the history as left.
    hist_c, hist_py = deque([0.0], maxlen=bound), deque([0.0], maxlen=bound)
    for q in inflows:
        got, _ = core.route_lag(lag, q, hist_c)
        expected, _ = pyrouting.route_lag(lag, q, hist_py)
        assert_same(got, expected)
    assert [(type(v), v) for v in hist_c] == [(type(v), v) for v in hist_py]


@pytest.mark.parametrize(
    "lag_hours, error",
    [(None, TypeError), ("2", TypeError), (float("nan"), ValueError), (float("inf"), OverflowError)],
)
def test_bad_lag_fails_after_the_inflow_is_appended(lag_hours, error):
    hist = deque([0.0], maxlen=5)
    with pytest.raises(error):
        core.route_lag(lag_hours, 4.0, hist)
    assert list(hist) == [0.0, 4.0]


@pytest.mark.parametrize("hist, error", [((0.0,), AttributeError), (None, AttributeError)])
def test_history_without_append_fails(hist, error):
    with pytest.raises(error, match="append"):
        core.route_lag(2.0, 1.0, hist)


def test_binding():
    h = deque([0.0], maxlen=10)
    with pytest.raises(TypeError, match=r"route_lag\(\) missing 1 required positional argument: 'hist'"):
        core.route_lag(2.0, 1.0)
    with pytest.raises(TypeError, match=r"route_lag\(\) takes 3 positional arguments but 4 were given"):
        core.route_lag(2.0, 1.0, h, 5)
    with pytest.raises(TypeError, match=r"route_lag\(\) got multiple values for argument 'lag_hours'"):
        core.route_lag(2.0, 1.0, hist=h, lag_hours=2.0)
    assert list(h) == [0.0]
    by_kw = core.route_lag(hist=deque([0.0, 5.0]), total_in=1.0, lag_hours=1.0)
    assert by_kw[0] == core.route_lag(1.0, 1.0, deque([0.0, 5.0]))[0] == 5.0


@pytest.mark.parametrize("mode", ["upward", "downward"])
def test_halves_go_to_even_whatever_the_rounding_mode(mode):
    """round() of the lag is the interpreter's: independent of the floating-point rounding mode."""
    hist = [1.0, 2.0, 3.0, 4.0]
    lags = (0.5, 1.5, 2.5, 2.4, 2.6)
    expected = [core.route_lag(lag, 10.0, list(hist)) for lag in lags]
    with rounding_mode(mode):
        got = [core.route_lag(lag, 10.0, list(hist)) for lag in lags]
    assert got == expected
