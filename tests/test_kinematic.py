"""Kinematic-wave storage constant and channel kinematic-wave routing."""
import math
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

from quellmar import core
import pyrouting
from conftest import assert_same

BASE = {"chan_length": 10.0, "chan_slope": 0.001, "chan_rough": 0.035}


def assert_same_pair(got, expected):
    assert type(got) is tuple and len(got) == len(expected) == 2
    for g, e in zip(got, expected):
        assert_same(g, e)


def same_outcome(fn, ref, *args, **kwargs):
    """Both raise the same exception, or return the same pair item by item."""
    try:
        expected = ref(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        with pytest.raises(type(exc)) as err:
            fn(*args, **kwargs)
        assert type(err.value) is type(exc) and str(err.value) == str(exc)
        return
    assert_same_pair(fn(*args, **kwargs), expected)


# ------------------------------------------------------ storage constant

@pytest.mark.parametrize(
    "fields, Q0, K_h, c",
    [
        ({"chan_type": 4, "chan_width": 20.0}, 10.0, 2.40, 1.16),
        ({"chan_type": 4, "chan_alpha": 2.0, "chan_cmp": 1.5}, None, 0.541, 5.13),
        ({"chan_type": 1, "chan_width": 20.0}, 10.0, 2.94, 0.946),
        ({"chan_type": 3, "chan_t3_lbratio": 2.0, "chan_t3_rbratio": 2.0}, 10.0, 1.68, 1.65),
        ({"chan_type": 3, "chan_width": 20.0}, 10.0, 1.70, 1.63),
    ],
)
def test_storage_constant_worked_values(fields, Q0, K_h, c):
    got = core.kinematic_wave_params({**BASE, **fields}, Q0)
    assert got[0] == pytest.approx(K_h, rel=5e-3)
    assert got[1] == pytest.approx(c, rel=5e-3)
    assert_same_pair(got, pyrouting.kinematic_wave_params({**BASE, **fields}, Q0))


def test_design_discharge_falls_back_to_ten():
    rect = {**BASE, "chan_type": 1, "chan_width": 20.0}
    expected = core.kinematic_wave_params(rect, 10.0)
    assert_same_pair(core.kinematic_wave_params({**rect, "chan_thresh": -5}), expected)
    assert_same_pair(core.kinematic_wave_params(rect), expected)
    assert_same_pair(core.kinematic_wave_params(rect, Q0=-1), expected)
    # A positive threshold stands in for a missing design discharge.
    assert_same_pair(core.kinematic_wave_params({**rect, "chan_thresh": 4.0}, None),
                     core.kinematic_wave_params(rect, 4.0))


def test_complete_geometry_overrides_the_record_rating():
    rect = {**BASE, "chan_type": 1, "chan_width": 20.0}
    assert_same_pair(core.kinematic_wave_params({**rect, "chan_alpha": 2.0, "chan_cmp": 1.5}, 10.0),
                     core.kinematic_wave_params(rect, 10.0))


def test_celerity_saturates_at_the_top_of_the_depth_bracket():
    chan = {**BASE, "chan_type": 4, "chan_width": 1.0}
    assert_same_pair(core.kinematic_wave_params(chan, 1e6), core.kinematic_wave_params(chan, 1e9))
    assert core.kinematic_wave_params(chan, 10.0)[1] < core.kinematic_wave_params(chan, 1e6)[1]


@pytest.mark.parametrize(
    "chan, message",
    [
        ({"chan_slope": 0.001, "chan_rough": 0.035}, "运动波需要 chan_length>0；当前 None"),
        ({**BASE, "chan_length": -1}, "运动波需要 chan_length>0；当前 -1"),
        ({**BASE, "chan_length": 0.0}, "运动波需要 chan_length>0；当前 0.0"),
        ({**BASE, "chan_type": 3},
         "运动波几何反算需要 chan_slope>0, chan_rough>0, chan_width>0；当前 S0=0.001, n=0.035, B=0.0"),
        ({**BASE, "chan_type": 1, "chan_width": -2},
         "运动波几何反算需要 chan_slope>0, chan_rough>0, chan_width>0；当前 S0=0.001, n=0.035, B=-2"),
        ({"chan_length": 3, "chan_slope": 0, "chan_type": 7},
         "运动波几何反算需要 chan_slope>0, chan_rough>0, chan_width>0；当前 S0=0, n=0.0, B=0.0"),
    ],
)
def test_storage_constant_messages(chan, message):
    with pytest.raises(ValueError) as err:
        core.kinematic_wave_params(chan)
    assert str(err.value) == message


def test_side_slopes_stored_as_none_only_fail_the_geometric_test():
    tri = {**BASE, "chan_type": 3, "chan_t3_lbratio": None, "chan_t3_rbratio": 2.0, "chan_width": 20.0}
    # The rating route is skipped; the normal-depth triangle counts None as 0.0 (z = 1.0).
    assert_same_pair(core.kinematic_wave_params(tri, 10.0), pyrouting.kinematic_wave_params(tri, 10.0))
    with pytest.raises(TypeError):
        core.kinematic_wave_params({**BASE, "chan_type": 1, "chan_width": None})


@given(
    L=st.floats(0.01, 500.0), S0=st.floats(1e-6, 0.1), n=st.floats(0.005, 0.2),
    Q0=st.floats(1e-3, 1e5), B=st.floats(0.1, 500.0),
)
def test_cunge_and_normal_depth_rectangle_share_the_storage_constant(L, S0, n, Q0, B):
    chan = {"chan_type": 101, "chan_length": L, "chan_slope": S0, "chan_rough": n, "chan_width": B}
    K_kw, _ = core.kinematic_wave_params(chan, Q0)
    K_mc, _ = core.compute_muskingum_cunge_params(L, S0, n, Q0, B)
    assert_same(K_kw, K_mc)


FIELD_VALUES = st.sampled_from([0, 1, 2.0, 0.001, 0.035, -1.0, None, 20, Fraction(3, 2), float("nan")])
FIELDS = ["chan_length", "chan_alpha", "chan_cmp", "chan_slope", "chan_rough", "chan_width",
          "chan_t3_lbratio", "chan_t3_rbratio", "chan_thresh"]


@given(
    fields=st.dictionaries(st.sampled_from(FIELDS), FIELD_VALUES | st.floats(1e-4, 100.0)),
    ctype=st.sampled_from([1, 3, 3.0, 4, 101, "3", None]),
    Q0=st.none() | FIELD_VALUES | st.floats(-10.0, 1e4),
)
def test_storage_constant_matches_python(fields, ctype, Q0):
    chan = {"chan_length": 10.0, **fields}
    if ctype is not None:
        chan["chan_type"] = ctype
    same_outcome(core.kinematic_wave_params, pyrouting.kinematic_wave_params, chan, Q0)


# ------------------------------------------------------ channel kinematic wave

REACH = {"chan_alpha": 0.5, "chan_cmp": 1.67, "chan_ndx": 10, "chan_length": 5000.0, "chan_route_time": 5.0}


def route_hours_from(A, chan, inflows):
    outs = []
    for q in inflows:
        out, A = core.route_kinematic_wave(chan, q, A)
        outs.append(out)
    return outs, A


def route_hours(chan, hours, inflow, ql_surf=0.0, ql_base=0.0):
    A, outs, node0 = [0.0] * (chan["chan_ndx"] + 1), [], []
    for _ in range(hours):
        out, A = core.route_kinematic_wave(chan, inflow, A, ql_surf, ql_base)
        outs.append(out)
        node0.append(A[0])
    return outs, node0


def test_first_call_of_a_dry_reach():
    outs, node0 = route_hours(REACH, 3, 10.0)
    assert outs[0] == pytest.approx(1.28e-81, rel=5e-3)
    # Node 0 holds the boundary area that carries the sub-step's inflow share.
    assert node0 == pytest.approx([11.5] * 3, rel=5e-3)


@pytest.mark.parametrize(
    "inflow, ql_surf, ql_base, settled",
    [(10.0, 0.0, 0.0, 10.0), (0.0, 2.0, 0.5, 2.5), (10.0, 2.0, 0.5, 12.5), (10.0, -3.0, 0.0, 10.0)],
)
def test_steady_inflow_settles_at_its_own_amount(inflow, ql_surf, ql_base, settled):
    outs, _ = route_hours(REACH, 40, inflow, ql_surf, ql_base)
    assert outs[-1] == pytest.approx(settled, rel=1e-9)
    # It gets there without overshooting.
    assert max(outs) <= settled * (1 + 1e-12)


def test_single_substep_reach_releases_its_inflow():
    # A routing time of an hour gives one sub-step per call; with the boundary
    # carried over, node 1 sees the inflow from the second call on.
    chan = {"chan_alpha": 1.0, "chan_cmp": 1.67, "chan_ndx": 2, "chan_length": 1000.0,
            "chan_route_time": 60, "upstream": ["up"]}
    outs, node0 = route_hours(chan, 8, 10.0)
    assert outs[0] == 0.0
    assert outs[-1] == pytest.approx(10.0, rel=1e-12)
    assert node0[-1] == pytest.approx(33.6, rel=5e-3)


def test_area_list_is_updated_in_place_or_replaced():
    A = [0.0] * 11
    out, returned = core.route_kinematic_wave(REACH, 10.0, A)
    assert returned is A and A[-1] > 0.0
    short = [1.0, 2.0]
    out2, fresh = core.route_kinematic_wave(REACH, 10.0, short)
    assert fresh is not short and short == [1.0, 2.0] and len(fresh) == 11
    assert_same(out2, out)
    assert fresh == A


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"chan_alpha": None}, None),
        ({"chan_alpha": 0}, "运动波需要 chan_alpha>0 且 chan_cmp>0；当前 alpha=0, m=1.67"),
        ({"chan_cmp": -1.5}, "运动波需要 chan_alpha>0 且 chan_cmp>0；当前 alpha=0.5, m=-1.5"),
        ({"chan_ndx": None}, "运动波需要 chan_ndx>0；当前 0"),
        ({"chan_ndx": 0}, "运动波需要 chan_ndx>0；当前 0"),
        ({"chan_ndx": -2.7}, "运动波需要 chan_ndx>0；当前 -2"),
        ({"chan_length": -1}, "运动波需要 chan_length>0；当前 -1"),
        ({"chan_route_time": 0}, "运动波需要 chan_route_time>0；当前 0"),
        ({"chan_route_time": -5.0}, "运动波需要 chan_route_time>0；当前 -5.0"),
        ({"chan_length": 5e-324}, "运动波 dx 必须 > 0；当前 dx=0.0"),
    ],
)
def test_channel_wave_messages(fields, message):
    A = [0.0] * 11
    with pytest.raises(TypeError if message is None else ValueError) as err:
        core.route_kinematic_wave({**REACH, **fields}, 10.0, A)
    if message is not None:
        assert str(err.value) == message
    assert A == [0.0] * 11


@pytest.mark.parametrize(
    "chan",
    [
        {key: value for key, value in REACH.items() if key != "chan_length"},
        {key: value for key, value in REACH.items() if key != "chan_alpha"},
    ],
)
def test_channel_wave_missing_fields(chan):
    with pytest.raises(ValueError, match="None$" if "chan_alpha" in chan else "alpha=0.0, m=1.67$"):
        core.route_kinematic_wave(chan, 10.0, [])


def test_non_integer_sub_reach_count_truncates_and_length_is_required():
    out, A = core.route_kinematic_wave({**REACH, "chan_ndx": 2.7}, 10.0, [])
    assert len(A) == 3
    with pytest.raises(TypeError):
        core.route_kinematic_wave(REACH, 10.0, 5)
    with pytest.raises(ValueError):
        core.route_kinematic_wave({**REACH, "chan_ndx": "x"}, 10.0, [])


# Reaches whose Courant number exceeds 1, where the characteristic update runs.
STEEP = {"chan_alpha": 1.0, "chan_cmp": 1.67, "chan_ndx": 4, "chan_length": 1000.0, "chan_route_time": 20}


@pytest.mark.parametrize(
    "chan",
    [
        REACH,
        {**REACH, "chan_route_time": 24},
        {**REACH, "chan_route_time": 7, "upst_inflow2": 1},
        STEEP,
        {**STEEP, "upstream": [3]},
        {**STEEP, "upst_inflow1": "yes", "chan_ndx": 1},
        {**STEEP, "chan_ndx": 3, "chan_cmp": 1, "chan_alpha": 2, "chan_length": 700, "chan_route_time": 15},
    ],
    ids=range(7),
)
def test_channel_wave_matches_python_over_a_run(chan):
    inflows = [0.0, 10.0, 35.0, 80.0, 40.0, 12, 5.0, 0.0, 0.0, Fraction(1, 3)]
    A_got, A_ref = [], []
    for hour, q in enumerate(inflows):
        got = core.route_kinematic_wave(chan, q, A_got, 0.3 * hour, ql_base_cms=0.05)
        exp = pyrouting.route_kinematic_wave(chan, q, A_ref, 0.3 * hour, ql_base_cms=0.05)
        assert_same(got[0], exp[0])
        A_got, A_ref = got[1], exp[1]
        assert len(A_got) == len(A_ref)
        for g, e in zip(A_got, A_ref):
            assert_same(g, e)


def test_channel_wave_keeps_numpy_types_as_python():
    np = pytest.importorskip("numpy")
    chan = {**STEEP, "chan_alpha": np.float64(1.0), "chan_cmp": np.float32(1.5)}
    A_got, A_ref = [np.float64(0.0)] * 5, [np.float64(0.0)] * 5
    for q in (10.0, 30.0, 5.0, 0.0):
        got, exp = core.route_kinematic_wave(chan, q, A_got), pyrouting.route_kinematic_wave(chan, q, A_ref)
        assert type(got[0]) is type(exp[0]) and got[0] == exp[0]
        assert [(type(v), v) for v in got[1]] == [(type(v), v) for v in exp[1]]


def storage_m3(chan, A):
    """What a reach holds in the units of its hourly outflow (each sub-step's
    discharge counts for the hour): the node areas over the grid plus the
    boundary offsets of the upstream node and the outlet node."""
    alpha, m, dts = chan["chan_alpha"], chan["chan_cmp"], chan["chan_route_time"] * 60.0
    dx = (3.28084 * chan["chan_length"]) / chan["chan_ndx"]
    q_of = lambda a: alpha * a ** m if a > 0 else 0.0
    return (dx * sum(A[1:]) + dts * (q_of(A[0]) - q_of(A[-1]))) * 0.028317 * 3600.0 / dts


@pytest.mark.parametrize(
    "chan",
    [
        STEEP,
        {"chan_alpha": 2.0, "chan_cmp": 1.5, "chan_ndx": 5, "chan_length": 2000.0, "chan_route_time": 15},
        {"chan_alpha": 0.5, "chan_cmp": 1.67, "chan_ndx": 6, "chan_length": 1500.0, "chan_route_time": 10},
        {"chan_alpha": 3.0, "chan_cmp": 1.4, "chan_ndx": 3, "chan_length": 900.0, "chan_route_time": 30},
    ],
    ids=range(4),
)
def test_headwater_reach_with_steep_second_node_conserves_water(chan):
    # Started from a steady base flow, node 2's Courant number exceeds m, where
    # an explicit update would drive its area below 0 and create water.
    A = route_hours_from([], chan, [5.0] * 40)[1]
    dtdx = (chan["chan_route_time"] * 60.0) / ((3.28084 * chan["chan_length"]) / chan["chan_ndx"])
    assert ((dtdx * chan["chan_cmp"]) * (chan["chan_alpha"] * A[2] ** chan["chan_cmp"])) / A[2] > chan["chan_cmp"]
    inflows = [5.0, 10.0, 35.0, 80.0, 40.0, 12.0] + [5.0] * 40
    S0 = storage_m3(chan, A)
    outs, A = route_hours_from(A, chan, inflows)
    made = (3600.0 * sum(outs) + (storage_m3(chan, A) - S0)) - 3600.0 * sum(inflows)
    assert abs(made) <= 1e-9 * 3600.0 * sum(inflows)
    assert core.route_kinematic_wave({**chan, "upstream": [1]}, 10.0, list(A)) == \
        core.route_kinematic_wave(chan, 10.0, list(A))


DRY = {"chan_alpha": 2.38, "chan_cmp": 1.52, "chan_ndx": 7, "chan_length": 2963.0, "chan_route_time": 10}


@pytest.mark.parametrize("chan", [DRY, {**DRY, "upstream": [1]}], ids=["headwater", "fed"])
@pytest.mark.parametrize("inflow", [10.0, 1000.0])
def test_dry_reach_hit_by_a_large_inflow_stays_bounded(chan, inflow):
    # A dry node below a steep one has a Courant number near 0 at its own
    # area; on the explicit update it grew without bound (1e25 to 1e63 m3/s
    # in the second hour).
    outs, A = route_hours_from([], chan, [inflow] * 6)
    assert outs[0] == 0.0 and 0.0 < outs[1] <= inflow
    assert max(outs) <= inflow * (1 + 1e-12)
    assert outs[-1] == pytest.approx(inflow, rel=1e-12)
    assert max(A) == pytest.approx(((inflow / 0.028317) / 6 / 2.38) ** (1 / 1.52), rel=1e-12)


@settings(max_examples=60, deadline=None)
@given(
    alpha=st.floats(0.05, 5.0), m=st.floats(0.5, 2.5), ndx=st.integers(1, 6),
    L=st.floats(50.0, 20000.0), rt=st.sampled_from([1, 2.5, 5.0, 7, 15.0, 24, 40.0, 90]),
    upstream=st.booleans(),
    inflows=st.lists(st.floats(0.0, 200.0) | st.integers(0, 50), min_size=1, max_size=5),
    ql=st.tuples(st.floats(-1.0, 5.0), st.floats(-1.0, 5.0)),
)
def test_channel_wave_matches_python_on_random_reaches(alpha, m, ndx, L, rt, upstream, inflows, ql):
    chan = {"chan_alpha": alpha, "chan_cmp": m, "chan_ndx": ndx, "chan_length": L,
            "chan_route_time": rt, "upstream": [1] if upstream else []}

    def run(fn):
        A, outs = [], []
        try:
            for q in inflows:
                out, A = fn(chan, q, A, *ql)
                outs.append(out)
        except OverflowError as exc:  # an unstable sub-step may overflow
            # A failed call may leave the areas part-way; compare the error only.
            return outs + [str(exc)], []
        return outs, A

    (outs_got, A_got), (outs_ref, A_ref) = run(core.route_kinematic_wave), run(pyrouting.route_kinematic_wave)
    assert len(outs_got) == len(outs_ref) and len(A_got) == len(A_ref)
    for g, e in zip(outs_got + A_got, outs_ref + A_ref):
        assert_same(g, e)


def test_channel_wave_binding():
    names = ["chan", "inflow_cms", "A_arr", "ql_surf_cms", "ql_base_cms"]
    values = (REACH, 10.0, [], 1.0, 0.5)
    positional = core.route_kinematic_wave(*values)
    by_kw = core.route_kinematic_wave(**dict(zip(names, values)))
    assert_same(by_kw[0], positional[0])
    assert by_kw[1] == positional[1]
    assert_same(core.route_kinematic_wave(REACH, 10.0, [])[0], core.route_kinematic_wave(REACH, 10.0, [], 0.0, 0.0)[0])
    with pytest.raises(TypeError, match="route_kinematic_wave"):
        core.route_kinematic_wave(REACH, 10.0)
