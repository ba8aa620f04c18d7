"""GARTO infiltration: worked values, the wetting-front state in the record,
the two suction paths, failures and Python's number semantics."""
import math
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import pymodel
from conftest import assert_same
from quellmar import core
from twins import assert_twins


def loam(**fields):
    rec = dict(conductivity=10.0, porosity=0.45, vg_n=1.5, vg_alpha=2.0, garto_F=0.01, garto_theta_front=0.2)
    rec.update(fields)
    return rec


def sig3(*values):
    return tuple(float(f"{v:.3g}") for v in values)


def test_worked_storm_of_two_steps(impl):
    hru = loam()
    assert impl.green_ampt_infil(hru, 20.0) == (20.0, 0.0)
    assert hru["garto_F"] == pytest.approx(0.03) and hru["garto_theta_front"] == pytest.approx(0.22)
    infil, excess = impl.green_ampt_infil(hru, 20.0)
    assert sig3(infil, excess, hru["garto_F"], hru["garto_theta_front"]) == (18.5, 1.46, 0.0485, 0.239)
    assert infil + excess == 20.0


def test_capacity_falls_as_the_front_advances(impl):
    hru = loam(layer_depth_m=0.5)
    steps = [impl.green_ampt_infil(hru, 30.0) for _ in range(6)]
    infils = [infil for infil, _ in steps]
    assert infils[0] == 30.0 and all(a > b for a, b in zip(infils[:4], infils[1:4]))
    assert steps[-1] == (0.0, 30.0)  # no room left behind the front: all rain is excess
    assert 0.2 < hru["garto_theta_front"] < 0.45


def test_zero_rain_writes_the_state_back(impl):
    hru = {"conductivity": 5.0, "porosity": 0.4, "vg_alpha": 1.0, "garto_theta_front": 0.5}
    assert impl.green_ampt_infil(hru, 0.0) == (0.0, 0.0)
    # created as 0.0 when absent; a front above porosity is lowered to porosity
    assert hru == {"conductivity": 5.0, "porosity": 0.4, "vg_alpha": 1.0, "garto_theta_front": 0.4, "garto_F": 0.0}


@pytest.mark.parametrize("fields", [{}, {"garto_recovery_h": 0.0}, {"garto_recovery_h": None}])
def test_without_a_recovery_time_a_dry_hour_keeps_the_front(impl, fields):
    hru = loam(garto_theta_dry=0.05, **fields)
    impl.green_ampt_infil(hru, 0.0)
    assert (hru["garto_F"], hru["garto_theta_front"]) == (0.01, 0.2)


@pytest.mark.parametrize("dt_hour", [1.0, 3])
def test_a_dry_hour_relaxes_the_front_towards_its_dry_values(impl, dt_hour):
    hru = loam(garto_recovery_h=48.0, garto_theta_dry=0.1)
    assert impl.green_ampt_infil(hru, 0.0, dt_hour=dt_hour) == (0.0, 0.0)
    decay = math.exp(-dt_hour / 48.0)
    assert hru["garto_F"] == 0.01 * decay
    assert hru["garto_theta_front"] == 0.1 + (0.2 - 0.1) * decay
    # the dry value defaults to a dry soil
    hru = loam(garto_recovery_h=48.0)
    impl.green_ampt_infil(hru, 0.0, dt_hour=dt_hour)
    assert hru["garto_theta_front"] == 0.2 * decay


def test_rain_stops_the_recovery_and_a_long_dry_spell_restores_the_capacity(impl):
    full = loam(garto_F=0.4, garto_theta_front=0.449, layer_depth_m=1.0)
    wet = dict(full, garto_recovery_h=24.0)
    # an hour with rain: the same step as without recovery
    assert impl.green_ampt_infil(wet, 5.0) == impl.green_ampt_infil(full, 5.0) == (0.0, 5.0)
    assert wet["garto_F"] == full["garto_F"]
    # ten time constants of dry hours: the layer takes a storm as a fresh one does
    for _ in range(240):
        impl.green_ampt_infil(wet, 0.0)
    assert wet["garto_F"] < 1e-4 and wet["garto_theta_front"] < 1e-4
    fresh = loam(garto_F=0.0, garto_theta_front=0.0)
    assert impl.green_ampt_infil(wet, 30.0) == pytest.approx(impl.green_ampt_infil(fresh, 30.0), rel=1e-3)


def test_saturated_front_leaves_only_a_thousandth_of_a_mm_per_metre(impl):
    hru = loam(garto_theta_front=0.45, garto_F=0.0, layer_depth_m=2.0)
    infil, excess = impl.green_ampt_infil(hru, 5.0)
    assert infil == pytest.approx(0.002) and excess == pytest.approx(4.998)
    infil, excess = impl.green_ampt_infil(hru, 5.0)
    assert infil == pytest.approx(0.0, abs=1e-15) and infil + excess == 5.0


@pytest.mark.parametrize(
    "fields, same_as",
    [
        ({"vg_n": 0.9}, {"vg_n": 2.0}),  # n <= 1 uses m = 0.5, as does n = 2 ...
        ({"vg_n": None}, {"vg_n": 2.0}),  # ... and an absent or None n
        ({"layer_depth_m": 0}, {"layer_depth_m": 1.0}),
        ({"layer_depth_m": None}, {"layer_depth_m": 1.0}),
        ({"van_genutchen": "no"}, {"van_genutchen": True}),  # any true value selects van Genuchten
        ({"van_genutchen": ""}, {"van_genutchen": False}),
        ({"van_genutchen": None, "bc_lambda": None}, {"van_genutchen": 0, "bc_lambda": 0.0}),
    ],
)
def test_false_and_defaulted_fields(impl, fields, same_as):
    a, b = loam(**fields), loam(**same_as)
    assert_same(impl.green_ampt_infil(a, 40.0)[0], impl.green_ampt_infil(b, 40.0)[0])


def test_suction_paths_differ(impl):
    vg = impl.green_ampt_infil(loam(garto_F=0.05), 50.0)[0]
    bc = impl.green_ampt_infil(loam(garto_F=0.05, van_genutchen=False, bc_lambda=0.3, bc_psib=0.2), 50.0)[0]
    no_suction = impl.green_ampt_infil(loam(garto_F=0.05, van_genutchen=False), 50.0)[0]
    assert no_suction == pytest.approx(10.0)  # psi 0: the capacity is Ks
    assert vg != bc and vg > no_suction and bc > no_suction


def test_negative_rain_is_a_negative_infiltration(impl):
    hru = loam()
    assert impl.green_ampt_infil(hru, -2.0) == (-2.0, 0.0)
    assert hru["garto_F"] == pytest.approx(0.008)


@pytest.mark.parametrize(
    "fields, exc, message",
    [
        ({"vg_alpha": 0}, ZeroDivisionError, "float division by zero"),
        ({"vg_alpha": None}, ZeroDivisionError, "float division by zero"),
        ({"vg_alpha": "__absent__"}, ZeroDivisionError, "float division by zero"),
        ({"van_genutchen": False, "bc_lambda": -1 / 3.0}, ZeroDivisionError, "float division by zero"),
        ({"conductivity": "__absent__"}, KeyError, "'conductivity'"),
        ({"porosity": "__absent__"}, KeyError, "'porosity'"),
        ({"garto_F": None}, TypeError, "unsupported operand type(s) for /: 'NoneType' and 'float'"),
        ({"garto_theta_front": "0.1"}, TypeError, "unsupported operand type(s) for -: 'float' and 'str'"),
    ],
)
def test_failures_leave_the_record_unchanged(impl, fields, exc, message):
    hru = loam(**fields)
    for k, v in fields.items():
        if v == "__absent__":
            del hru[k]
    before = dict(hru)
    with pytest.raises(exc) as info:
        impl.green_ampt_infil(hru, 20.0)
    assert str(info.value) == message
    assert hru == before


def test_defaults_and_keywords():
    by_default = core._green_ampt_infil(loam(), 20.0)
    assert core._green_ampt_infil(net_rain_mm=20.0, hru=loam(), dt_hour=1.0) == by_default
    # a quarter-hour step takes a quarter of the hourly capacity
    hourly = core._green_ampt_infil(loam(garto_F=0.2), 50.0)[0]
    assert hourly < 50.0
    assert core._green_ampt_infil(loam(garto_F=0.2), 50.0, dt_hour=0.25)[0] == pytest.approx(hourly / 4)


# Values of every kind a record may hold: plain and extreme numbers, ints,
# bools, Fractions, None and text.
ANY = st.one_of(
    st.floats(min_value=-2.0, max_value=60.0),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-3, max_value=40),
    st.integers(min_value=2**62, max_value=2**70),
    st.sampled_from([Fraction(1, 3), Fraction(9, 20), None, "1.5", True, False, 0, 0.0]),
)
PLAUSIBLE = {
    "conductivity": st.one_of(st.floats(0.1, 50.0), st.integers(1, 50)),
    "porosity": st.one_of(st.floats(0.2, 0.6), st.just(Fraction(9, 20))),
    "garto_theta_front": st.one_of(st.floats(0.0, 0.6), st.integers(0, 1)),
    "garto_F": st.one_of(st.floats(0.0, 0.5), st.integers(0, 1)),
    "layer_depth_m": st.one_of(st.floats(0.0, 3.0), st.integers(0, 3)),
    "van_genutchen": st.sampled_from([True, False, 1, 0, None, "yes", ""]),
    "vg_n": st.one_of(st.floats(0.5, 4.0), st.integers(0, 3)),
    "vg_alpha": st.one_of(st.floats(0.0, 20.0), st.integers(0, 5)),
    "bc_lambda": st.one_of(st.floats(0.0, 1.0), st.integers(0, 2), st.just(Fraction(1, 2))),
    "bc_psib": st.one_of(st.floats(0.0, 1.0), st.integers(0, 1)),
    "garto_recovery_h": st.one_of(st.floats(0.0, 500.0), st.integers(0, 100), st.just(Fraction(1, 2))),
    "garto_theta_dry": st.one_of(st.floats(0.0, 0.6), st.integers(0, 1)),
}


@st.composite
def infiltration_records(draw):
    rec = {}
    for key, plausible in PLAUSIBLE.items():
        choice = draw(st.integers(0, 9))
        if choice == 0 and key not in ("conductivity", "porosity"):
            continue  # absent
        rec[key] = draw(ANY if choice == 1 else plausible)
    return rec


@settings(max_examples=600, deadline=None)
@given(infiltration_records(), st.one_of(st.floats(-5.0, 80.0), st.integers(-2, 80), st.just(0.0), ANY),
       st.one_of(st.just(1.0), st.floats(0.0, 24.0), st.integers(0, 24), ANY))
def test_matches_python_for_any_values(hru, rain, dt_hour):
    # same infiltration and excess (bits and types), same exception, same record
    assert_twins(core._green_ampt_infil, pymodel.green_ampt_infil, hru, rain, dt_hour=dt_hour)
