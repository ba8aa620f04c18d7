"""HRU water balance step: the worked step, what the record holds after a
step and after a failure, the closing water balance, the callees looked up
by name, and Python's number semantics."""
import copy
import inspect
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import pymodel
from conftest import assert_same
from quellmar import core
from twins import assert_deep_same, assert_twins


def sig3(values):
    return tuple(float(f"{v:.3g}") for v in values)


def worked():
    return dict(
        initial_water_content=100.0, soil_moist_max=150.0, soil_rechr_max=50.0, conductivity=10.0,
        porosity=0.45, vg_n=1.5, vg_alpha=2.0, garto_F=0.01, garto_theta_front=0.2, pref_flow_den=0.1,
        pref_flow_max=2.0, fastcoef_lin=0.1, fastcoef_sq=0.8, soil2gw=1, soil2gw_max=0.2, slow_stor=5.0,
        slowcoef_lin=0.02, slowcoef_sq=0.3, ssr2gw_rate=0.1, gwstor_init=20.0, gwflow_coef=0.05,
        gwsink_coef=0.01,
    )


def overflowing():
    """A soil reservoir that fills up in the step: overflow to groundwater and gravity storage."""
    return dict(worked(), soil_moist_max=110.0, hru_area=2.5)


def with_plane(**fields):
    rec = dict(overflowing(), ofp_alpha=3.6656, ofp_ndx=4, ofp_route_time=15.0, ofp_length=100.0)
    rec.update(fields)
    return rec


def balance(precip, result):
    total_q, et, dsoil, dgw, dssr = result[:5]
    return precip - (et + total_q + dsoil + dgw + dssr)


def test_worked_step(impl):
    hru = worked()
    result = impl.calculate_hru_runoff(hru, 30.0, 0.1)
    assert type(result) is tuple and len(result) == 9
    assert sig3(result) == (1.08, 0.1, 26.9, -0.0293, 1.95, 0.0, 0.05, 0.0299, 1.0)
    assert sig3([hru["initial_water_content"], hru["slow_stor"], hru["pref_flow_stor"]]) == (127.0, 4.96, 1.99)
    assert hru["soil_rechr"] == 50.0
    assert 19.9 < hru["gwstor_init"] < 20.0
    assert hru["garto_F"] == pytest.approx(0.04) and hru["garto_theta_front"] == pytest.approx(0.23)
    assert abs(balance(30.0, result)) < 1e-12
    # the new storages are added after the keys the record already had
    assert list(hru)[-2:] == ["soil_rechr", "pref_flow_stor"]


def test_first_step_from_empty_storages_creates_them(impl):
    hru = worked()
    del hru["slow_stor"], hru["garto_F"], hru["garto_theta_front"]
    impl.calculate_hru_runoff(hru, 5.0, 0.1)
    assert {"slow_stor", "pref_flow_stor", "garto_F", "garto_theta_front", "soil_rechr"} <= set(hru)
    assert "ofp_h" not in hru and "ofp_q" not in hru


def test_step_matches_python_bit_for_bit_over_a_storm():
    ext, ref = with_plane(), with_plane()
    for precip, pet in [(30.0, 0.1), (12.5, 0.2), (0.0, 0.3), (0.0, 500.0), (3, 0)]:
        assert_deep_same(core.calculate_hru_runoff(ext, precip, pet), pymodel.calculate_hru_runoff(ref, precip, pet))
        assert_deep_same(ext, ref)


def test_pet_above_soil_water_takes_all_of_it(monkeypatch):
    hru = dict(worked(), initial_water_content=0.05)
    seen = {}

    def infil(h, rain, dt_hour):
        seen["soil"] = h["initial_water_content"]
        return 0.0, rain

    monkeypatch.setattr(core, "_green_ampt_infil", infil)
    result = core.calculate_hru_runoff(hru, 1.0, 0.1)
    assert seen["soil"] == 0.0 and result[1] == 0.05


@pytest.mark.parametrize("soil2gw, soil2gw_max, direct", [(1, 0.2, True), (1.0, "0.2", True), (2, 0.2, False),
                                                           (1, 0, False), (1, None, False)])
def test_soil_overflow_split(impl, soil2gw, soil2gw_max, direct):
    hru = dict(overflowing(), soil2gw=soil2gw, soil2gw_max=soil2gw_max)
    ref = dict(hru, ssr2gw_rate=0.0, gwflow_coef=0.0, gwsink_coef=0.0)
    impl.calculate_hru_runoff(ref, 30.0, 0.1)
    # with percolation and outflows off, groundwater gains exactly the direct share
    gained = ref["gwstor_init"] - 20.0
    assert (gained > 0) == direct
    if direct:
        assert gained == pytest.approx(0.2 / 24.0 * 25.4)
    assert ref["initial_water_content"] == pytest.approx(110.0)


def test_no_overflow_does_not_read_soil2gw(impl):
    hru = worked()
    del hru["soil2gw"]
    impl.calculate_hru_runoff(hru, 30.0, 0.1)
    assert hru["initial_water_content"] < hru["soil_moist_max"]


def test_without_preferential_density_all_infiltration_reaches_the_soil(impl):
    hru = dict(worked(), pref_flow_den=0.0, pref_flow_stor=0.0)
    total_q, et, dsoil, *_, dunnian = impl.calculate_hru_runoff(hru, 20.0, 0.0)
    assert dsoil == pytest.approx(20.0) and dunnian == 0.0 and hru["pref_flow_stor"] == 0.0


@pytest.mark.parametrize("rate, slow", [(1e-10, 5.0), (0.0, 5.0), (0.5, 0.0)])
def test_no_percolation(impl, rate, slow):
    hru = dict(worked(), ssr2gw_rate=rate, slow_stor=slow, gwflow_coef=0.0, gwsink_coef=0.0)
    impl.calculate_hru_runoff(hru, 30.0, 0.1)
    assert hru["gwstor_init"] == 20.0


@pytest.mark.parametrize("area", [0.0, -1.0, 0])
def test_plane_without_area_holds_everything_back(impl, area):
    hru = with_plane(hru_area=area)
    result = impl.calculate_hru_runoff(hru, 80.0, 0.1)
    sroff_in = pymodel.green_ampt_infil(with_plane(), 80.0)[1]
    assert sroff_in > 0 and result[5] == 0.0
    assert result[4] == pytest.approx((hru["slow_stor"] - 5.0) + (hru["pref_flow_stor"] - 0.0) + sroff_in)
    assert len(hru["ofp_h"]) == 5


def slow_plane(**fields):
    """A plane on a soil that takes no more water (all rain runs onto it), by default with depths in
    feet (im2fs 1/720) and one-minute sub-steps: it takes hours to fill."""
    return with_plane(**dict(dict(garto_F=10.0, im2fs=1 / 720, ofp_route_time=1.0), **fields))


def plane_run(impl, fields, hours, rain=10.0, wet=12):
    """Rain for the first `wet` hours: per hour, the plane's inflow (the runoff of the same HRU
    without it), its outflow, what the step booked as held back in total_dssr and what the plane
    then holds (mm over the HRU)."""
    from quellmar.analysis.budget import plane_mm

    hru, bare = slow_plane(**fields), slow_plane(**dict(fields, ofp_alpha=0.0))
    flows = []
    for hour in range(hours):
        p = rain if hour < wet else 0.0
        q_in = impl.calculate_hru_runoff(bare, p, 0.0)[5]
        result = impl.calculate_hru_runoff(hru, p, 0.0)
        flows.append((q_in, result[5], result[4] - (hru["slow_stor"] - 5.0), plane_mm(hru)))
        bare["slow_stor"] = hru["slow_stor"] = 5.0  # keeps the held water the only term of total_dssr
    return flows


def test_plane_delivers_under_steady_rain_whatever_the_area(impl):
    shares = []
    for area in (0.5, 1.0, 80.0):
        shares.append([q_out / q_in for q_in, q_out, _h, _s in plane_run(impl, dict(hru_area=area), 12)])
    assert shares[0] == shares[1] == shares[2]  # the area does not enter the plane's water
    # The plane fills for some hours, then passes on what falls on it (it gave 0.008 of it when its
    # one-foot strip's outflow was taken for the whole HRU's).
    one = shares[0]
    assert one == sorted(one) and one[0] < 0.5 and 0.999997 <= one[9] <= 0.999999 and one[-1] > 1 - 1e-7


@pytest.mark.parametrize("fields", [
    {},
    dict(im2fs=1.0, ofp_route_time=15.0),                       # the defaults: fills within the hour
    dict(ofp_ndx=7, ofp_length=20.0, ofp_cmp=5 / 3, im2fs=0.3),
    dict(ofp_ndx=1, ofp_alpha=0.6, ofp_route_time=5.0),
], ids=["feet", "defaults", "short plane", "one segment"])
def test_plane_inflow_is_outflow_plus_what_it_holds_and_it_drains(impl, fields):
    flows = plane_run(impl, dict(fields, hru_area=2.0), 72)
    inflow = outflow = booked = 0.0
    for q_in, q_out, held, holds in flows:
        inflow, outflow, booked = inflow + q_in, outflow + q_out, booked + held
        # what the steps held back is what the plane's depths hold, and the rest has left
        assert booked == pytest.approx(holds, rel=1e-9, abs=1e-15 * inflow)
        assert inflow == pytest.approx(outflow + holds, rel=1e-12)
        assert q_out >= 0
    # After the rain the plane drains: it holds less every hour, and little of the rain at the end.
    dry = [holds for _i, _o, _h, holds in flows[12:]]
    assert flows[11][3] > 0 and dry == sorted(dry, reverse=True) and dry[-1] < 1e-3 * inflow


def test_plane_of_zero_length_passes_the_runoff_through(impl):
    hru, bare = with_plane(ofp_length=0.0), with_plane(ofp_alpha=0.0)
    for precip in (80.0, 30.0, 0.0):
        result = impl.calculate_hru_runoff(hru, precip, 0.1)
        assert result == impl.calculate_hru_runoff(bare, precip, 0.1)
    assert result[5] == 0.0 < impl.calculate_hru_runoff(with_plane(ofp_length=0.0), 80.0, 0.1)[5]
    assert "ofp_h" not in hru


def test_plane_only_when_ofp_alpha_is_true(impl):
    for alpha in (None, 0, 0.0, "__absent__"):
        hru = with_plane(ofp_alpha=alpha)
        if alpha == "__absent__":
            del hru["ofp_alpha"]
        plain = dict(hru)
        for k in ("ofp_ndx", "ofp_route_time", "ofp_length"):
            del plain[k]
        assert impl.calculate_hru_runoff(hru, 80.0, 0.1) == impl.calculate_hru_runoff(plain, 80.0, 0.1)
        assert "ofp_h" not in hru
    hru = with_plane()
    routed = impl.calculate_hru_runoff(hru, 80.0, 0.1)
    assert len(hru["ofp_h"]) == len(hru["ofp_q"]) == 5 and routed[4] > 0


def test_daily_step_uses_hourly_groundwater_fractions(impl):
    hru = dict(worked(), ssr2gw_rate=0.0)
    result = impl.calculate_hru_runoff(hru, 0.0, 0.0, deltim=24)
    # the groundwater outflows take 1/24 of their per-day coefficients for any step length
    assert result[6] == pytest.approx(20.0 * 0.05 / 24.0 + (20.0 - 20.0 * 0.05 / 24.0) * 0.01 / 24.0)
    assert result[7] > impl.calculate_hru_runoff(dict(worked(), ssr2gw_rate=0.0), 0.0, 0.0)[7]


# Failures: (record change, precip, deltim, exception, message). The record
# must hold exactly what a plain-Python step leaves behind.
FAILURES = {
    "missing gwsink_coef": (dict(gwsink_coef=...), KeyError, "'gwsink_coef'"),
    "missing gwstor_init": (dict(gwstor_init=...), KeyError, "'gwstor_init'"),
    "missing ssr2gw_rate": (dict(ssr2gw_rate=...), KeyError, "'ssr2gw_rate'"),
    "missing initial_water_content": (dict(initial_water_content=...), KeyError, "'initial_water_content'"),
    "missing conductivity": (dict(conductivity=...), KeyError, "'conductivity'"),
    "missing porosity": (dict(porosity=...), KeyError, "'porosity'"),
    "missing soil_moist_max": (dict(soil_moist_max=...), KeyError, "'soil_moist_max'"),
    "missing soil_rechr_max": (dict(soil_rechr_max=...), KeyError, "'soil_rechr_max'"),
    "missing soil2gw": (dict(soil2gw=...), KeyError, "'soil2gw'"),
    "missing slowcoef_lin": (dict(slowcoef_lin=...), KeyError, "'slowcoef_lin'"),
    "missing slowcoef_sq": (dict(slowcoef_sq=...), KeyError, "'slowcoef_sq'"),
    "missing gwflow_coef": (dict(gwflow_coef=...), KeyError, "'gwflow_coef'"),
    "missing hru_area": (dict(hru_area=..., ofp_alpha=1.0, ofp_length=50.0), KeyError, "'hru_area'"),
    "hru_area None": (dict(hru_area=None, ofp_alpha=1.0, ofp_length=50.0), TypeError,
                      "'>' not supported between instances of 'NoneType' and 'int'"),
    "vg_alpha 0": (dict(vg_alpha=0), ZeroDivisionError, "float division by zero"),
    "vg_alpha absent": (dict(vg_alpha=...), ZeroDivisionError, "float division by zero"),
    "linear coefficient 0": (dict(slowcoef_lin=0, slowcoef_sq=0.0), ZeroDivisionError, "float division by zero"),
    "negative radicand": (dict(initial_water_content=200.0, deltim=-1.0), ValueError, "math domain error"),
    "soil2gw_max text": (dict(soil2gw_max="much"), ValueError, "could not convert string to float: 'much'"),
    "perv_pct None": (dict(perv_pct=None), TypeError, "unsupported operand type(s) for *: 'float' and 'NoneType'"),
    "slow_stor None": (dict(slow_stor=None), TypeError, "unsupported operand type(s) for /: 'NoneType' and 'float'"),
    "gwstor_init None": (dict(gwstor_init=None), TypeError, "unsupported operand type(s) for +=: 'NoneType' and 'float'"),
    "initial_water_content text": (dict(initial_water_content="9"), TypeError, "'<' not supported between instances of 'str' and 'float'"),
    "pref_flow_stor None": (dict(pref_flow_stor=None), TypeError, "unsupported operand type(s) for /: 'NoneType' and 'float'"),
    "ofp_cmp None": (dict(precip=80.0, ofp_alpha=1.0, ofp_length=50.0, ofp_cmp=None), TypeError,
                     "unsupported operand type(s) for *: 'float' and 'NoneType'"),
}


@pytest.mark.parametrize("case", FAILURES, ids=list(FAILURES))
def test_failure_leaves_the_writes_made_before_it(case):
    change, exc, message = FAILURES[case]
    change = dict(change)
    precip, deltim = change.pop("precip", 30.0), change.pop("deltim", 1.0)
    hru = overflowing()
    for k, v in change.items():
        if v is ...:
            del hru[k]
        else:
            hru[k] = v
    got, _ = assert_twins(core.calculate_hru_runoff, pymodel.calculate_hru_runoff, hru, precip, 0.1, deltim)
    assert got == ("raise", exc, message)


def test_record_after_failure_in_the_soil_reservoir():
    hru = worked()
    del hru["soil_moist_max"]
    before = dict(hru)
    with pytest.raises(KeyError, match="soil_moist_max"):
        core.calculate_hru_runoff(hru, 30.0, 0.1)
    # evapotranspiration and infiltration were written, nothing after them
    assert hru["initial_water_content"] == 100.0 - 0.1
    assert hru["garto_F"] == pytest.approx(0.04) and hru["garto_theta_front"] == pytest.approx(0.23)
    unchanged = {k: v for k, v in hru.items() if k not in ("initial_water_content", "garto_F", "garto_theta_front")}
    assert unchanged == {k: v for k, v in before.items() if k not in ("initial_water_content", "garto_F", "garto_theta_front")}


def test_record_after_failure_in_the_infiltration():
    hru = dict(worked(), vg_alpha=0)
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        core.calculate_hru_runoff(hru, 30.0, 0.1)
    assert hru == dict(worked(), vg_alpha=0, initial_water_content=100.0 - 0.1)


def test_record_after_failure_in_groundwater():
    hru = worked()
    del hru["gwflow_coef"]
    with pytest.raises(KeyError, match="gwflow_coef"):
        core.calculate_hru_runoff(hru, 30.0, 0.1)
    # every storage up to the recharge of groundwater was written
    assert {"soil_rechr", "slow_stor", "pref_flow_stor"} <= set(hru)
    assert hru["slow_stor"] != 5.0 and hru["gwstor_init"] > 20.0


# ---------------------------------------------------------------- callees

def recorder(calls, name, result):
    def fn(*args, **kwargs):
        calls.append((name, args, kwargs))
        return result(*args, **kwargs)

    return fn


def test_callees_are_looked_up_by_name_with_the_arguments_given(monkeypatch):
    calls = []
    monkeypatch.setattr(core, "_green_ampt_infil", recorder(calls, "infil", lambda h, r, dt_hour: [20.0, 5.0]))
    depths = [0.0, 0.1, 0.1, 0.1, 0.1]  # the profile the plane hands back, ft
    monkeypatch.setattr(core, "route_overland_wave", recorder(calls, "plane", lambda h, s: (0.5, depths, None)))
    monkeypatch.setattr(core, "_interflow_recession", recorder(calls, "recession", lambda *a: iter((0.01, a[3]))))
    hru = with_plane(pref_flow_stor=1.0)
    precip, pet, deltim = Fraction(30), 0.1, 1
    result = core.calculate_hru_runoff(hru, precip, pet, deltim)
    (n1, a1, k1), (n2, a2, k2), (n3, a3, k3), (n4, a4, k4) = calls
    assert (n1, n2, n3, n4) == ("infil", "plane", "recession", "recession")
    assert a1[0] is hru and a1[1] is precip and k1 == {"dt_hour": deltim} and k1["dt_hour"] is deltim
    assert a2[0] is hru and a2[1] == 5.0 and k2 == {}
    # gravity storage: record coefficients, soil overflow in, storage in inches, days, available water
    assert a3[:2] == (0.02, 0.3) and a3[3] == 5.0 / 25.4 and a3[4] == 1 / 24.0 and a3[5] == a3[2] + a3[3]
    assert a4[:3] == (0.1, 0.8, 0.0) and a4[4] == 1 / 24.0 and a4[3] == a4[5] and k3 == k4 == {}
    # the plane holds what its returned depths gained (from none), in mm; the rest runs off
    held = (((0.0 + 0.1) + 0.1) + 0.1 + 0.1) * ((25.4 * 15.0) / ((4 * (15.0 * 60.0)) * 1.0))
    assert result[5] == 5.0 - held and 0 < held < 5.0


def test_replaced_callees_give_the_same_step_as_python(monkeypatch):
    monkeypatch.setattr(core, "_green_ampt_infil", pymodel.green_ampt_infil)
    monkeypatch.setattr(core, "route_overland_wave", pymodel.route_overland_wave)
    monkeypatch.setattr(core, "_interflow_recession", pymodel.interflow_recession)
    ext, ref = with_plane(), with_plane()
    for precip in (30.0, 10.0):
        assert_deep_same(core.calculate_hru_runoff(ext, precip, 0.1), pymodel.calculate_hru_runoff(ref, precip, 0.1))
    assert_deep_same(ext, ref)


@pytest.mark.parametrize(
    "name, value, exc, message",
    [
        ("_green_ampt_infil", (1.0, 2.0, 3.0), ValueError, "too many values to unpack (expected 2)"),
        ("_green_ampt_infil", [1.0], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ("_green_ampt_infil", 7, TypeError, "cannot unpack non-iterable int object"),
        ("route_overland_wave", (0.1, [], []), None, None),
        ("route_overland_wave", (0.1, []), ValueError, "not enough values to unpack (expected 3, got 2)"),
        ("_interflow_recession", {"a": 0, "b": 1}, TypeError, "'>' not supported between instances of 'str' and 'float'"),
        ("_interflow_recession", (0.0, 0.0, 0.0), ValueError, "too many values to unpack (expected 2)"),
    ],
)
def test_replaced_callee_results_unpack_as_python(monkeypatch, name, value, exc, message):
    monkeypatch.setattr(core, name, lambda *a, **k: value)
    hru = with_plane()
    if exc is None:
        core.calculate_hru_runoff(hru, 30.0, 0.1)
        assert "ofp_h" not in hru  # the replacement did not store profiles
    else:
        with pytest.raises(exc) as info:
            core.calculate_hru_runoff(hru, 30.0, 0.1)
        assert str(info.value) == message


def test_own_functions_are_used_again_once_restored(monkeypatch):
    expected = core.calculate_hru_runoff(worked(), 30.0, 0.1)
    monkeypatch.setattr(core, "_interflow_recession", lambda *a: (0.0, a[5]))
    assert core.calculate_hru_runoff(worked(), 30.0, 0.1) != expected
    monkeypatch.undo()
    assert core.calculate_hru_runoff(worked(), 30.0, 0.1) == expected


@pytest.mark.parametrize(
    "name, text",
    [
        ("_green_ampt_infil", "(hru, net_rain_mm, dt_hour=1.0)"),
        ("_interflow_recession", "(coef_lin, coef_sq, inflow, storage, td, availh2o)"),
        ("calculate_hru_runoff", "(hru, precip, potential_et, deltim=1.0)"),
        ("basin_runoff", "(hrus, precip, potential_et, deltim=1.0)"),
        ("route_overland_wave", "(hru, sroff_mm, infil_dt_min=15.0)"),
    ],
)
def test_signatures(name, text):
    fn = getattr(core, name)
    assert str(inspect.signature(fn)) == text
    assert fn.__doc__.strip()


def test_defaults_and_keywords():
    a, b = worked(), worked()
    assert core.calculate_hru_runoff(a, 30.0, 0.1) == core.calculate_hru_runoff(
        potential_et=0.1, deltim=1.0, precip=30.0, hru=b)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'potential_et'"):
        core.calculate_hru_runoff(a, 30.0)


# ------------------------------------------------------- property tests

def valid_record(draw, plane):
    f = lambda lo, hi: draw(st.floats(lo, hi))  # noqa: E731
    soil_max = f(1.0, 400.0)
    porosity = f(0.3, 0.6)
    rec = dict(
        initial_water_content=f(0.0, 1.2) * soil_max, soil_moist_max=soil_max, soil_rechr_max=f(0.0, 1.0) * soil_max,
        conductivity=f(0.1, 50.0), porosity=porosity, garto_theta_front=f(0.0, 1.0) * porosity,
        garto_F=f(0.0, 0.3), layer_depth_m=f(0.2, 3.0), van_genutchen=draw(st.booleans()),
        garto_recovery_h=f(0.5, 500.0), garto_theta_dry=f(0.0, 1.0) * porosity,
        vg_n=f(1.05, 3.0), vg_alpha=f(0.5, 10.0), bc_lambda=f(0.1, 1.0), bc_psib=f(0.01, 0.5),
        perv_pct=f(0.0, 1.0), pref_flow_den=f(0.0, 1.0), pref_flow_stor=f(0.0, 20.0), pref_flow_max=f(0.0, 20.0),
        fastcoef_lin=draw(st.sampled_from([0.0, 1e-11]) | st.floats(0.0, 1.0)), fastcoef_sq=f(0.0, 2.0),
        soil2gw=draw(st.sampled_from([0, 1])), soil2gw_max=f(0.0, 2.0), slow_stor=f(0.0, 50.0),
        slowcoef_lin=f(0.001, 0.5), slowcoef_sq=draw(st.just(0.0) | st.floats(0.0, 1.0)),
        ssr2gw_rate=f(0.0, 0.5), ssr2gw_exp=f(0.5, 2.0), gwstor_init=f(0.0, 200.0), gwflow_coef=f(0.0, 0.5),
        gwsink_coef=f(0.0, 0.1), hru_area=draw(st.sampled_from([0.0, -1.0]) | st.floats(0.01, 100.0)),
    )
    for key in ("layer_depth_m", "slow_stor", "pref_flow_stor", "garto_F", "garto_theta_front", "ssr2gw_exp",
                "garto_recovery_h", "garto_theta_dry"):
        if draw(st.integers(0, 5)) == 0:
            del rec[key]
    if plane:
        rec.update(ofp_alpha=f(0.5, 10.0), ofp_cmp=f(1.0, 2.0), ofp_ndx=draw(st.integers(1, 8)),
                   ofp_route_time=f(1.0, 20.0), im2fs=f(0.001, 2.0),
                   ofp_length=draw(st.sampled_from([0.0]) | st.floats(1.0, 300.0)))
    return rec


@st.composite
def valid_steps(draw, plane):
    rec = valid_record(draw, plane)
    forcing = draw(st.lists(st.tuples(st.just(0.0) | st.floats(0.0, 100.0), st.floats(0.0, 5.0)),
                            min_size=1, max_size=3))
    return rec, forcing, draw(st.sampled_from([1, 1.0, 0.5, 24.0]))


@pytest.mark.parametrize("plane", [False, True], ids=["no plane", "plane"])
@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_water_balance_closes(plane, data):
    hru, forcing, deltim = data.draw(valid_steps(plane))
    for precip, pet in forcing:
        result = core.calculate_hru_runoff(hru, precip, pet, deltim)
        assert abs(balance(precip, result)) <= 1e-9, (precip, result)
        # a plane's runoff is its inflow less what its depths gained: below zero by rounding at most
        assert all(x >= 0 for x in result[6:]) and result[5] >= -1e-12 and 0 <= result[1] <= pet
        assert hru["garto_theta_front"] <= hru["porosity"]
        assert hru["initial_water_content"] <= hru["soil_moist_max"] / 25.4 * 25.4


NAN = float("nan")
WILD = st.one_of(
    st.floats(-50.0, 500.0),
    st.integers(-3, 300),
    st.sampled_from([NAN, float("inf"), Fraction(1, 3), None, "0.5", True, False, 0, 0.0, 2**70]),
)


@st.composite
def any_records(draw):
    """Records of plausible values, some of them ints, some fields absent or odd."""
    rec = valid_record(draw, draw(st.booleans()))
    for key in list(rec):
        choice = draw(st.integers(0, 30))
        if choice == 0:
            del rec[key]
        elif choice == 1:
            rec[key] = draw(WILD)
        elif choice < 8 and isinstance(rec[key], float):
            rec[key] = int(rec[key]) if key not in ("porosity", "garto_theta_front") else rec[key]
    return rec


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(any_records(), st.one_of(st.floats(0.0, 100.0), st.integers(0, 100), WILD),
       st.one_of(st.floats(0.0, 5.0), st.integers(0, 5), WILD), st.sampled_from([1, 1.0, 24, 0.5]))
def test_matches_python_for_any_record(hru, precip, pet, deltim):
    # results, result types, exceptions and the record left behind (also after a failure)
    ref = copy.deepcopy(hru)
    for _ in range(2):
        got, _ = assert_twins(core.calculate_hru_runoff, pymodel.calculate_hru_runoff, ref, precip, pet, deltim)
        if got[0] != "ok":
            break
        pymodel.calculate_hru_runoff(ref, precip, pet, deltim)


def test_int_inputs_keep_python_types():
    hru = {k: (int(v) if isinstance(v, float) and v == int(v) else v) for k, v in worked().items()}
    hru["gwflow_coef"] = 0
    hru["gwsink_coef"] = 0
    ref = copy.deepcopy(hru)
    got = core.calculate_hru_runoff(hru, 0, 0)
    assert_deep_same(got, pymodel.calculate_hru_runoff(ref, 0, 0))
    assert_deep_same(hru, ref)
    assert_same(got[1], 0)  # min(0, soil water) is the int 0


# Python code that runs in the middle of a step and edits the record: every
# later read of the step sees the edit, as it does in Python (the extension
# reads a field once per step only while no Python code can run).
class Editor:
    """Edits the record it belongs to, once: gwstor_init and the soil water
    are read again after the point where the edit happens."""

    def __init__(self):
        self.rec, self.fired = None, 0

    def edit(self):
        if self.rec is not None and not self.fired:
            self.fired += 1
            self.rec["gwstor_init"] = self.rec["gwstor_init"] + 7.0
            self.rec["initial_water_content"] = self.rec["initial_water_content"] - 1.0
            self.rec["slow_stor"] = 0.25


class EditingFloat(float):
    """A number whose comparisons and products edit the record."""

    def __new__(cls, value, editor=None):  # a copy gets its editor with its state
        obj = super().__new__(cls, value)
        obj.editor = editor
        return obj

    def _edit(op):
        def method(self, other):
            self.editor.edit()
            return getattr(float(self), op)(other)
        return method

    __lt__, __gt__, __le__, __ge__ = _edit("__lt__"), _edit("__gt__"), _edit("__le__"), _edit("__ge__")
    __mul__, __rmul__, __sub__, __rsub__ = _edit("__mul__"), _edit("__rmul__"), _edit("__sub__"), _edit("__rsub__")


class EditingFlag:
    """A true flag whose truth test edits the record."""

    def __init__(self, editor):
        self.editor = editor

    def __bool__(self):
        self.editor.edit()
        return True

    def __eq__(self, other):
        return type(other) is type(self)


class EditingOnRelease:
    """A value whose replacement (its release) edits the record."""

    def __init__(self, editor):
        self.editor = editor

    def __del__(self):
        self.editor.edit()


class EditingDict(dict):
    """A record whose soil-water writes also edit it."""

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        if key == "soil_rechr":
            self.editor.edit()


def editing_record(where):
    editor = Editor()
    hru = overflowing()
    if where == "field value":
        hru["slowcoef_lin"] = EditingFloat(0.02, editor)
    elif where == "truth test":
        hru["van_genutchen"] = EditingFlag(editor)
    elif where == "released value":
        hru["soil_rechr"] = EditingOnRelease(editor)
    elif where == "dict subclass":
        hru = EditingDict(hru)
        hru.editor = editor
    editor.rec = hru
    return hru, editor


@pytest.mark.parametrize("where", ["field value", "truth test", "released value", "dict subclass", "argument",
                                   "replaced function"])
def test_python_code_editing_the_record_mid_step(where, monkeypatch):
    unedited = overflowing()
    core.calculate_hru_runoff(unedited, 30.0, 0.1)
    hru, editor = editing_record(where)
    precip = 30.0
    if where == "argument":
        precip = EditingFloat(30.0, editor)
    if where == "replaced function":
        def wrap(own):
            def infil(h, rain, dt_hour=1.0):
                result = own(h, rain, dt_hour=dt_hour)
                h["gwstor_init"] = h["gwstor_init"] + 7.0
                h["slow_stor"] = 0.25
                return result
            return infil
        monkeypatch.setattr(core, "_green_ampt_infil", wrap(core._green_ampt_infil))
        monkeypatch.setattr(pymodel, "green_ampt_infil", wrap(pymodel.green_ampt_infil))
    _, ext_args = assert_twins(core.calculate_hru_runoff, pymodel.calculate_hru_runoff, hru, precip, 0.1)
    # the edit was made: 7 mm more groundwater than the step without it
    assert ext_args[0][0]["gwstor_init"] > unedited["gwstor_init"] + 6.0


# Values that a step over plain doubles cannot take with Python's semantics
# (non-finite floats, ints and flags of every kind, a plane switched off by a
# zero or None): the step is Python's all the same.
@pytest.mark.parametrize("change", [
    dict(gwstor_init=float("nan")), dict(conductivity=float("inf")), dict(slow_stor=3), dict(soil2gw=True),
    dict(soil2gw=2 ** 60), dict(soil2gw=1.0), dict(van_genutchen=0), dict(van_genutchen=None),
    dict(van_genutchen=2.5), dict(van_genutchen=float("nan")), dict(van_genutchen=-0.0), dict(ofp_alpha=0.0), dict(ofp_alpha=None), dict(ofp_alpha=0),
], ids=lambda c: ",".join(f"{k}={v!r}" for k, v in c.items()))
@pytest.mark.parametrize("precip, deltim", [(30.0, 1), (30, 1.0), (float("nan"), 1), (30.0, 0.5)])
def test_values_beyond_plain_floats(change, precip, deltim):
    hru = dict(overflowing(), **change)
    assert_twins(core.calculate_hru_runoff, pymodel.calculate_hru_runoff, hru, precip, 0.1, deltim)


@pytest.mark.parametrize("core_name, model_name", [("_green_ampt_infil", "green_ampt_infil"),
                                                   ("_interflow_recession", "interflow_recession")])
def test_callee_name_deleted(core_name, model_name, monkeypatch):
    # NameError where the call is made, with the writes made before it
    monkeypatch.delattr(core, core_name)
    monkeypatch.delattr(pymodel, model_name)
    got, expected = overflowing(), overflowing()
    with pytest.raises(NameError, match=f"^name '{core_name}' is not defined$"):
        core.calculate_hru_runoff(got, 30.0, 0.1)
    with pytest.raises(NameError):
        pymodel.calculate_hru_runoff(expected, 30.0, 0.1)
    assert_deep_same(got, expected)
    assert got != overflowing()
