"""One rule per fact: the values the parameter table refuses are refused on every other path that
sets them (overrides, member lists, states), with the same reason; the states a run makes pass."""
import copy
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

np = pytest.importorskip("numpy")

import quellmar  # noqa: E402
from quellmar import _engine, fast, fields  # noqa: E402
from basins import every_type_basin, random_basins  # noqa: E402
from test_fast import forcing_kwargs  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach", "params.csv")


@pytest.fixture(scope="module")
def example():
    return fast.from_files(EXAMPLE)


@pytest.fixture
def basin():
    g, c, order, f = every_type_basin(20)
    c["I"]["chan_type"] = 9
    return fast.prepare(g, c, order, f["precip"], **forcing_kwargs(f, "epan"))


# Each case: overrides that no table may hold, and the reason the table gives for the value.
REFUSED = [
    ({"hru": {"gwflow_coef": 30.0}}, "gwflow_coef must be at most 24 per day"),
    ({"hru": {"soil_moist_max": 0.0}}, r"soil_moist_max must be above 0, found 0.0 \(mm\)"),
    ({"hru": {"porosity": 0.0}}, "porosity is a volume fraction above 0 and at most 1"),
    ({"hru": {"perv_pct": True}}, "perv_pct must be a number, found True"),
    ({"hru": {"ofp_ndx": 2.5}}, "ofp_ndx must be a whole number, found 2.5"),
    ({"chan": {"chan_ndx": 6.5}}, "chan_ndx must be a whole number, found 6.5"),
    ({"chan": {"res_k": 0.0}}, r"reach 'R2' of channel type 9 \(linear reservoir\) needs res_k above 0"),
    ({"chan": {"chan_route_time": {"R6": 0.0}}}, "reach 'R6' of channel type 4 .* needs chan_route_time above 0"),
    ({"chan": {"chan_route_time": 1e308}}, "is no sub-step of an hour"),
    ({"chan": {"chan_slope": {"R3": 0.0}}}, r"reach 'R3' of channel type 101 \(Muskingum-Cunge\) needs chan_slope"),
    ({"chan": {"chan_lag": -1.0}}, "chan_lag must not be negative"),
    ({"hru": {"garto_recovery_h": -24.0}}, r"garto_recovery_h must not be negative, found -24.0 \(hours\)"),
    ({"hru": {"garto_theta_dry": 1.5}}, "garto_theta_dry is a fraction from 0 to 1, found 1.5"),
    ({"hru": {"snow_ddf": -0.1}}, r"snow_ddf must not be negative, found -0.1 \(mm per degree C and hour\)"),
    ({"hru": {"snow_whc": 1.5}}, "snow_whc is a fraction from 0 to 1, found 1.5"),
    # A storage set above its capacity.
    ({"hru": {"initial_water_content": 500.0}}, "initial_water_content 500.0 mm is above soil_moist_max"),
    # An overland plane (the example has none) whose water would be its depths divided by 0.
    ({"hru": {"im2fs": 0.0, "ofp_alpha": 2.0}}, "im2fs must be above 0 on an HRU with an overland plane"),
]


@pytest.mark.parametrize("member, reason", REFUSED)
def test_overrides_refuse_what_the_table_refuses(example, member, reason):
    field = next(iter(next(iter(member.values()))))
    with pytest.raises(ValueError, match=f"override of '{field}'.*{reason}"):
        example.run(**member)
    # A member's error is its single run's, and says which member it is.
    with pytest.raises(ValueError, match=f"^override of '{field}'.*{reason}") as info:
        example.run_many([{}, member])
    assert info.value.member == 1


def test_im2fs_of_zero_is_refused_only_on_a_routed_plane(example):
    # The example has no plane: im2fs is not read, so 0 is taken and changes nothing.
    assert example.run(hru={"im2fs": 0.0}).outflow.tobytes() == example.run().outflow.tobytes()
    with pytest.raises(ValueError, match="override of 'ofp_alpha', HRU .*: im2fs must be above 0"):
        example.run(hru={"ofp_alpha": 2.0, "im2fs": {example._initial_hrus()[0]["hru_id"]: 0.0}})


def test_the_example_with_an_impossible_baseflow_coefficient_is_an_error_not_negative_baseflow(example):
    assert example.run(("baseflow",)).baseflow.min() >= 0
    with pytest.raises(ValueError, match="gwflow_coef"):
        example.run(("baseflow",), hru={"gwflow_coef": 30.0})


@pytest.mark.parametrize("members, reason", [
    ([{"chn": {"res_k": 2.0}}], "member 0: unknown key 'chn' \\(did you mean 'chan'\\?\\)"),
    ([{}, {"hrus": {}}], "member 1: unknown key 'hrus' \\(did you mean 'hru'\\?\\)"),
    ([{"precip": 2.0}], "member 0: unknown key 'precip'; a member holds 'hru' and 'chan' overrides"),
    ([("hru", {})], "member 0: a member is a dict of overrides"),
])
def test_a_member_with_a_key_that_is_no_override_is_refused(example, members, reason):
    with pytest.raises(ValueError, match=reason):
        example.run_many(members)


def test_per_member_arrays_of_bools_or_fractions_in_whole_fields_are_refused(example):
    with pytest.raises(ValueError, match="override of 'perv_pct': perv_pct must be a number, found True") as info:
        example.run_many(hru={"perv_pct": np.array([True, False])})
    assert info.value.member == 0
    with pytest.raises(ValueError, match="chan_ndx must be a whole number, found 6.5") as info:
        example.run_many(chan={"chan_ndx": np.array([6.0, 6.5])})
    assert info.value.member == 1
    # Whole numbers given as floats, and ints given for numbers, are the values they equal.
    runs = example.run_many(chan={"chan_ndx": np.array([6.0, 7.0])}, hru={"soil_moist_max": [150, 150.0]})
    assert runs["outflow"][0].tobytes() == example.run(chan={"chan_ndx": 6}, hru={"soil_moist_max": 150.0}
                                                       ).outflow.tobytes()


def test_a_lowered_capacity_starts_its_storage_full(example):
    start = example._start_state()["hrus"]
    full = [h["initial_water_content"] for h in start]
    capacity = min(full) - 1.0  # below every HRU's initial soil water
    lowered = example.run(fast.QUANTITIES, hru={"soil_moist_max": capacity})
    both = example.run(fast.QUANTITIES, hru={"soil_moist_max": capacity, "initial_water_content": capacity})
    for q in fast.QUANTITIES:
        assert lowered[q].tobytes() == both[q].tobytes(), q
    # An HRU whose soil water is below the new capacity keeps it.
    high = max(full) + 1.0
    assert example.run(hru={"soil_moist_max": high}).outflow.tobytes() == example.run(
        hru={"soil_moist_max": high, "initial_water_content": {h["hru_id"]: h["initial_water_content"]
                                                               for h in start}}).outflow.tobytes()


# ---------------------------------------------------------------------------
# States
# ---------------------------------------------------------------------------

def reach(data, key):
    return next(r for r in data["reaches"] if r["key"] == key)


STATE_EDITS = [
    (lambda d: reach(d, "J").update(S=-5.0), "reach state 'J' S: the content of a linear reservoir cannot be negative"),
    (lambda d: reach(d, "J").update(outflow=-0.8), "reach state 'J' outflow: the release of a linear reservoir"),
    (lambda d: reach(d, "A").update(S=True), "reach state 'A' S: True is not a number"),
    (lambda d: reach(d, "B").update(node_areas=[False] * len(reach(d, "B")["node_areas"])),
     r"reach state 'B' node_areas\[0\]: False is not a number"),
    (lambda d: reach(d, "C").update(lag_history=[]), "reach state 'C' lag_history: empty"),
    (lambda d: d.update(next_step=-1), "next_step: -1 is not a step of the forcing"),
    (lambda d: d["hrus"][2].update(soil_moist_mx=10.0), r"hrus\[2\]\.soil_moist_mx: the basin's HRU records have no field"),
    (lambda d: d["hrus"][0].pop("gwflow_coef"), r"hrus\[0\]\.gwflow_coef: the HRU record lacks 'gwflow_coef'"),
    (lambda d: d["hrus"][0].update(gwflow_coef=30.0), r"hrus\[0\]\.gwflow_coef: gwflow_coef must be at most 24"),
    (lambda d: d["hrus"][0].update(porosity=True), r"hrus\[0\]\.porosity: porosity must be a number"),
    (lambda d: d["hrus"][1].update(ofp_alpha=2.0, im2fs=-0.0),
     r"hrus\[1\]\.im2fs: im2fs must be above 0 on an HRU with an overland plane \(ofp_alpha 2.0\), found -0.0"),
]


@pytest.mark.parametrize("edit, reason", STATE_EDITS)
def test_a_state_no_run_can_be_in_is_refused(basin, edit, reason):
    data = basin.run(steps=6).state.to_dict()
    edit(data)
    with pytest.raises(ValueError, match=reason):
        fast.State.from_dict(basin, data)


@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(random_basins(), st.data())
def test_every_state_a_run_makes_passes_the_checks(case, data):
    args, kwargs = case
    b = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    state = None
    for _ in range(b.n_steps):
        state = b.run((), state=state, steps=1).state
        fast.State.from_dict(b, state.to_dict())


# ---------------------------------------------------------------------------
# The table against the engine's
# ---------------------------------------------------------------------------

USES = {"float": {fields.NUMBER}, "code": {fields.CODE, fields.WHOLE}, "truth": {fields.FLAG, fields.IDS},
        "profile": {fields.PROFILE}}


def test_the_engine_fields_are_the_tables_with_the_same_use():
    for name, table, use, _number in _engine._record_fields():
        f = fields.field(table, name)
        assert f is not None, name
        assert f.use in USES[use], (name, use, f.use)
    engine = {(t, n) for n, t, _u, _num in _engine._record_fields()}
    # Every field the model reads as a number or code has a slot in the engine's records.
    for (table, name), f in fields.FIELDS.items():
        if table in ("hru", "chan") and f.use in (fields.NUMBER, fields.WHOLE) and not f.reserved:
            assert (table, name) in engine, name


def test_the_chan_readers_are_the_engines_routing_table():
    codes, other, methods, every = _engine._routing_table()
    reads = {method: set(r) for method, _label, r in methods}
    by_method = {}
    for code, method in codes:
        # A method reads what any of its codes reads (the triangular section's side slopes: type 3 only).
        # (The upstream-inflow flags are read too, but are no numbers an override could set.)
        by_method.setdefault(method, set()).update(
            f.name for f in fields.CHAN_TABLE if f.readers and code in f.readers and f.use != fields.FLAG)
        assert fields.TYPE_LABELS[code] == dict((m, label) for m, label, _r in methods)[method]
    assert by_method == {m: reads[m] for m in by_method}
    assert {f.name for f in fields.CHAN_TABLE if f.readers and fields.LINEAR_RESERVOIR in f.readers} == reads[other]
    assert set(every) <= {f.name for f in fields.CHAN_TABLE if f.readers is None}


@pytest.mark.parametrize("member, reason", [
    ({"hru": {"conductivity": 2e-6}}, "conductivity 2e-06 mm/h is below 0.001 mm/h; is it in m/s?"),
    ({"hru": {"hru_area": {"R1": 3.5e6}}}, "hru_area 3500000.0 km2 is larger than 100,000 km2; is it in m2?"),
    ({"chan": {"chan_length": {"R3": 8000.0}}}, "chan_length 8000.0 km is longer than 500 km; is it in metres?"),
    ({"chan": {"chan_length": {"R6": 6.0}}}, "chan_length 6.0 m is shorter than 50 m; is it in kilometres?"),
])
def test_overrides_warn_of_what_the_table_warns_of(example, member, reason):
    with pytest.warns(fields.ValueWarning, match=reason):
        example.run(**member)
    with pytest.warns(fields.ValueWarning, match=reason):
        example.run_many([member, member])


def test_the_required_hru_columns_are_the_field_tables():
    from quellmar import dataio

    assert set(dataio.HRU_REQUIRED) == {f.name for f in fields.HRU_TABLE if f.required}
    assert len(dataio.HRU_REQUIRED) == len(set(dataio.HRU_REQUIRED))
