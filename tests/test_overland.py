"""Overland-plane kinematic wave: worked records, the profiles kept in the
record, set-up defaults, failures half-way and Python's number semantics."""
import copy
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import pymodel
from quellmar import core
from twins import assert_twins

ZEROS5 = [0.0] * 5


def sig3(values):
    return [float(f"{v:.3g}") for v in values]


def gentle_plane():
    return {"ofp_ndx": 4, "ofp_route_time": 1.0, "ofp_length": 50.0, "im2fs": 1 / 720}


def steep_plane():
    return {"ofp_ndx": 4, "ofp_route_time": 15.0, "ofp_length": 100.0}


@pytest.mark.parametrize(
    "make, expected",
    [(gentle_plane, [0.000211, 0.000366, 0.000116]), (steep_plane, [0.783, 0.783, 0.0])],
    ids=["gentle", "steep"],
)
def test_worked_records_over_three_calls(impl, make, expected):
    hru = make()
    results = [impl.route_overland_wave(hru, sroff) for sroff in (10.0, 10.0, 0.0)]
    assert sig3(r[0] for r in results) == expected
    h, q = hru["ofp_h"], hru["ofp_q"]
    for _, rh, rq in results:
        # every call works on and returns the record's own two lists
        assert rh is h and rq is q
    if make is steep_plane:
        assert h == ZEROS5 and q == ZEROS5


def test_gentle_plane_profile_after_the_first_call(impl):
    hru = gentle_plane()
    qout, h, q = impl.route_overland_wave(hru, 10.0)
    assert sig3(h) == [0.0, 0.00116, 0.00179, 0.00211, 0.00219]
    assert sig3(q) == [0.0, 0.000354, 0.000643, 0.000804, 0.000843]
    assert qout == q[4] / 4


@pytest.mark.parametrize("length", ["__absent__", 0, 0.0, None, -10.0])
def test_plane_without_length_routes_and_stores_nothing(impl, length):
    hru = {"ofp_ndx": 4} if length == "__absent__" else {"ofp_ndx": 4, "ofp_length": length}
    before = dict(hru)
    assert impl.route_overland_wave(hru, 10.0) == (0.0, ZEROS5, ZEROS5)
    assert hru == before


def test_unrouted_call_returns_stored_profiles_untouched(impl):
    h, q = [0.0, 0.5, 0.5], [0.0, 1.0, 1.0]
    hru = {"ofp_h": h, "ofp_q": q}
    qout, rh, rq = impl.route_overland_wave(hru, 10.0)
    assert (qout, rh, rq) == (0.0, h, q) and rh is h and rq is q
    assert h == [0.0, 0.5, 0.5]


def test_negative_segment_count_returns_empty_profiles(impl):
    hru = {"ofp_ndx": -2, "ofp_length": 30.0}
    assert impl.route_overland_wave(hru, 10.0) == (0.0, [], [])
    assert "ofp_h" not in hru and "ofp_q" not in hru


@pytest.mark.parametrize("ndx", [0, None, 4.9, "4"])
def test_segment_count_defaults_and_truncates(impl, ndx):
    reference = impl.route_overland_wave(steep_plane(), 10.0)
    hru = dict(steep_plane(), ofp_ndx=ndx)
    assert impl.route_overland_wave(hru, 10.0) == reference


def test_wrong_length_depth_profile_resets_both(impl):
    old_h, old_q = [0.0, 1.0, 1.0], [0.0, 9.0, 9.0, 9.0, 9.0]
    hru = dict(steep_plane(), ofp_h=old_h, ofp_q=old_q)
    got = impl.route_overland_wave(hru, 10.0)
    assert got == impl.route_overland_wave(steep_plane(), 10.0)
    assert hru["ofp_h"] is got[1] is not old_h and hru["ofp_q"] is got[2] is not old_q
    assert old_h == [0.0, 1.0, 1.0] and old_q == [0.0, 9.0, 9.0, 9.0, 9.0]


@pytest.mark.parametrize("sroff", [0.0, -3.0, 0])
def test_no_runoff_only_drains(impl, sroff):
    hru = gentle_plane()
    impl.route_overland_wave(hru, 10.0)
    stored = sum(hru["ofp_h"])
    qout = impl.route_overland_wave(hru, sroff)[0]
    assert 0.0 < qout and sum(hru["ofp_h"]) < stored


def test_substep_count_rounds_half_to_even(impl):
    wet = gentle_plane()
    impl.route_overland_wave(wet, 10.0)

    def drain(infil_dt_min):
        # without runoff only the number of sub-steps (and the divisor) depends on infil_dt_min
        return impl.route_overland_wave(copy.deepcopy(wet), 0.0, infil_dt_min)

    assert drain(40.0) == drain(30.0)  # 1.5 rounds to 2
    assert drain(24.0) == drain(30.0)  # 2.5 rounds to 2, not 3
    assert drain(24.0) != drain(20.0)
    assert drain(120.0) == drain(60.0)  # 0.5 rounds to 0, at least 1
    assert drain(15.0) == impl.route_overland_wave(copy.deepcopy(wet), 0.0)


def test_short_discharge_profile_fails_with_partial_update():
    h = [0.0, 0.01, 0.02, 0.03, 0.04]
    q = [0.0, 0.001, 0.002]
    hru = dict(gentle_plane(), ofp_h=h, ofp_q=q)
    with pytest.raises(IndexError, match="^list index out of range$"):
        core.route_overland_wave(hru, 10.0)
    # nodes 1 and 2 were advanced in place before node 3 failed; the fields were not rewritten
    assert hru["ofp_h"] is h and hru["ofp_q"] is q and len(q) == 3
    assert h[1] != 0.01 and h[2] != 0.02 and h[3:] == [0.03, 0.04]
    assert q[1] != 0.001 and q[2] != 0.002
    assert_twins(core.route_overland_wave, pymodel.route_overland_wave,
                 dict(gentle_plane(), ofp_h=[0.0, 0.01, 0.02, 0.03, 0.04], ofp_q=[0.0, 0.001, 0.002]), 10.0)


def test_failure_in_a_lower_node_keeps_the_upper_nodes_update():
    # alpha 0 with a discharge already on the plane: node 2 takes the characteristic
    # form and divides by alpha after node 1 has been written
    h = [0.0, 0.1, 0.1, 0.1, 0.1]
    q = [0.0, 0.5, 0.5, 0.5, 0.5]
    hru = dict(steep_plane(), ofp_alpha=0, ofp_h=h, ofp_q=q)
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        core.route_overland_wave(hru, 10.0)
    assert h[1] != 0.1 and q[1] == 0.0 and h[2:] == [0.1, 0.1, 0.1] and q[2:] == [0.5, 0.5, 0.5]
    assert_twins(core.route_overland_wave, pymodel.route_overland_wave,
                 dict(steep_plane(), ofp_alpha=0, ofp_h=[0.0, 0.1, 0.1, 0.1, 0.1], ofp_q=[0.0, 0.5, 0.5, 0.5, 0.5]), 10.0)


@pytest.mark.parametrize(
    "fields, sroff, infil_dt_min, exc, message",
    [
        ({}, 10.0, 0.0, ZeroDivisionError, "float division by zero"),
        ({"ofp_alpha": None}, 10.0, 15.0, TypeError, "unsupported operand type(s) for *: 'NoneType' and 'float'"),
        ({"ofp_cmp": None}, 10.0, 15.0, TypeError, "unsupported operand type(s) for *: 'float' and 'NoneType'"),
        ({"im2fs": "1"}, 10.0, 15.0, TypeError, "can't multiply sequence by non-int of type 'float'"),
        ({}, None, 15.0, TypeError, "unsupported operand type(s) for /: 'NoneType' and 'float'"),
        ({}, 10.0, float("nan"), ValueError, "cannot convert float NaN to integer"),
    ],
)
def test_failures_store_nothing(fields, sroff, infil_dt_min, exc, message):
    hru = dict(steep_plane(), **fields)
    before = dict(hru)
    with pytest.raises(exc) as info:
        core.route_overland_wave(hru, sroff, infil_dt_min)
    assert str(info.value) == message
    assert hru == before


@pytest.mark.parametrize(
    "profiles",
    [
        "same list",  # ofp_h and ofp_q are one list object
        "tuples",  # read-only sequences: item assignment fails
        "subclass",  # list subclasses are indexed through their own methods
        "fractions",  # exact fractions on the plane
        "odd node",  # a node holding text fails in its first comparison, after the nodes above
    ],
)
def test_unusual_profiles_behave_as_python(profiles):
    if profiles == "same list":
        shared = [0.0, 0.01, 0.02, 0.01, 0.0]
        hru = dict(steep_plane(), ofp_h=shared, ofp_q=shared)
    elif profiles == "tuples":
        hru = dict(steep_plane(), ofp_h=(0.0,) * 5, ofp_q=(0.0,) * 5)
    elif profiles == "subclass":

        class Profile(list):
            pass

        hru = dict(steep_plane(), ofp_h=Profile([0.0] * 5), ofp_q=Profile([0.0] * 5))
    elif profiles == "fractions":
        hru = dict(gentle_plane(), ofp_h=[Fraction(0)] + [Fraction(1, 100)] * 4, ofp_q=[Fraction(0)] * 5)
    else:
        hru = dict(gentle_plane(), ofp_h=[0.0, 0.01, "0.01", 0.0, 0.0], ofp_q=[0.0] * 5)
    for sroff in (10.0, 5.0):
        got, _ = assert_twins(core.route_overland_wave, pymodel.route_overland_wave, hru, sroff)
        if got[0] != "ok":
            assert profiles in ("tuples", "odd node") and got[1] is TypeError
            break
        pymodel.route_overland_wave(hru, sroff)


def test_defaults_and_keywords():
    a, b = steep_plane(), steep_plane()
    assert core.route_overland_wave(a, 10.0) == core.route_overland_wave(sroff_mm=10.0, infil_dt_min=15.0, hru=b)
    with pytest.raises(TypeError, match="takes from 2 to 3 positional arguments but 4 were given"):
        core.route_overland_wave(a, 1.0, 15.0, 1)


PROFILE_VALUE = st.one_of(st.floats(0.0, 0.5), st.integers(0, 1), st.just(0.0))
NAN, INF = float("nan"), float("inf")
# Odd values, kept finite in size: a huge segment or sub-step count would
# make Python itself allocate or loop without end.
WILD = st.one_of(
    st.floats(-100.0, 100.0),
    st.integers(min_value=-3, max_value=10),
    st.sampled_from([NAN, INF, -INF, Fraction(1, 2), None, "x", True, 0]),
)
WILD_DT = st.sampled_from([0, 0.0, -15.0, NAN, INF, None, "15", Fraction(15, 2), True])
PLANE = {
    "ofp_alpha": st.one_of(st.floats(0.1, 10.0), st.integers(1, 5)),
    "ofp_cmp": st.one_of(st.floats(0.5, 3.0), st.integers(1, 2)),
    "ofp_ndx": st.one_of(st.integers(-2, 9), st.floats(0.0, 9.0), st.none()),
    "ofp_route_time": st.one_of(st.floats(0.1, 30.0), st.integers(0, 20), st.none()),
    "ofp_length": st.one_of(st.floats(-5.0, 300.0), st.integers(0, 300)),
    "im2fs": st.one_of(st.floats(0.0, 2.0), st.just(1 / 720), st.integers(0, 2)),
}


@st.composite
def planes(draw):
    rec = {"hru_area": 1.0}  # further fields are kept untouched
    for key, plausible in PLANE.items():
        choice = draw(st.integers(0, 14))
        if choice == 0:
            continue
        rec[key] = draw(WILD if choice == 1 else plausible)
    if draw(st.booleans()):
        try:
            nodes = int(rec.get("ofp_ndx", 4) or 4) + 1
        except (TypeError, ValueError, OverflowError):
            nodes = 5
        # mostly profiles of the right length, which are routed in place
        n = draw(st.sampled_from([nodes, nodes, nodes]) | st.integers(0, 10)) if 0 <= nodes <= 11 else 5
        rec["ofp_h"] = draw(st.lists(PROFILE_VALUE, min_size=n, max_size=n))
        m = draw(st.sampled_from([n, n, n, 0, 2, 11]))
        rec["ofp_q"] = draw(st.lists(PROFILE_VALUE, min_size=m, max_size=m))
        longer = [p for p in (rec["ofp_h"], rec["ofp_q"]) if len(p) > 1]
        if longer and draw(st.integers(0, 3)) == 0:
            # an odd node value fails where Python's comparison or arithmetic fails
            profile = draw(st.sampled_from(longer))
            profile[draw(st.integers(1, len(profile) - 1))] = draw(st.sampled_from([None, "x", Fraction(1, 50)]))
    return rec


@settings(max_examples=500, deadline=None)
@given(planes(), st.lists(st.one_of(st.floats(-5.0, 60.0), st.integers(0, 30), WILD), min_size=3, max_size=3),
       st.one_of(st.just(15.0), st.floats(1.0, 200.0), st.integers(1, 120), WILD_DT))
def test_matches_python_over_three_calls(hru, sroffs, infil_dt_min):
    # the same result bits and types, exceptions and profiles (in place, same objects)
    ref = copy.deepcopy(hru)
    for sroff in sroffs:
        got, _ = assert_twins(core.route_overland_wave, pymodel.route_overland_wave, ref, sroff, infil_dt_min)
        if got[0] != "ok":
            break
        pymodel.route_overland_wave(ref, sroff, infil_dt_min)


@pytest.mark.parametrize("length", [0.0, 50.0])
def test_segment_count_beyond_any_index_fails_as_python(length):
    hru = {"ofp_ndx": 10**30, "ofp_length": length, "ofp_h": [0.0], "ofp_q": [0.0]}
    got, _ = assert_twins(core.route_overland_wave, pymodel.route_overland_wave, hru, 1.0)
    assert got == ("raise", OverflowError, "cannot fit 'int' into an index-sized integer")


def test_sub_step_count_beyond_a_machine_integer_is_refused():
    # Python would start a loop of more than 1e300 sub-steps; this is an error instead
    hru = steep_plane()
    with pytest.raises(OverflowError, match="too many overland sub-steps"):
        core.route_overland_wave(hru, 10.0, 1e-300)
    assert hru == steep_plane()
