"""The independent water budget: it closes on every routing method, with the
water the kinematic wave's scheme makes named, and names a reservoir whose
release exceeds what it received."""
import contextlib
import copy
import io
import os
import sys

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

pytest.importorskip("numpy")

import numpy as np  # noqa: E402

import quellmar  # noqa: E402
from quellmar import _engine, core, fast  # noqa: E402
from quellmar.analysis.budget import BASIN_COLUMNS, budget  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from basins import G, TYPE_FIELDS, chan, hours, hru, random_basins, seeded_basin, storm  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach", "params.csv")


def conserving_fields(kind):
    fields = dict(TYPE_FIELDS[kind])
    fields.pop("chan_thresh", None) if kind == 1 else None  # a threshold switch is a named scheme error
    return fields


@st.composite
def conserving_basins(draw):
    n = draw(st.integers(1, 6))
    kinds = draw(st.lists(st.sampled_from([101, 1, 3, 102, 5, 51, 12, 9]), min_size=n, max_size=n))
    c, order = {}, []
    for k in range(n):
        h = hru(k + 1, draw(st.sampled_from(["g1", "g2"])), draw(st.floats(0.5, 80.0)),
                initial_water_content=draw(st.floats(0.0, 150.0)), gwstor_init=draw(st.floats(0.0, 60.0)),
                slow_stor=draw(st.floats(0.0, 10.0)), pref_flow_den=draw(st.floats(0.0, 0.4)))
        fields = conserving_fields(kinds[k])
        if kinds[k] == 9:
            fields["res_k"] = draw(st.floats(0.5, 40.0))
        if kinds[k] in (5, 51):
            fields["chan_lag"] = draw(st.floats(0.0, 6.0))
        ups = [f"r{j}" for j in range(k) if draw(st.booleans()) and not any(f"r{j}" in c[o]["upstream"] for o in c)]
        rec = chan(f"n{k}", h, upstream=ups[:2], lateral=draw(st.booleans()) or k == 0, **fields)
        if draw(st.booleans()):
            rec["chan_fenhong"] = 1
        if draw(st.booleans()):
            rec["source_refs"] = [1]
        c[f"r{k}"] = rec
        order.append(f"r{k}")
    steps = draw(st.integers(1, 30))
    rain = {g: draw(st.lists(st.floats(0.0, 30.0), min_size=steps, max_size=steps)) for g in ("g1", "g2")}
    split = draw(st.integers(0, steps))
    kwargs = dict(timestamps=hours(steps), resobs_by_idx={0: [2.0] * steps},
                  fenhong_by_idx={0: [draw(st.floats(0.1, 8.0))] * (steps // 2)},
                  source_by_idx={0: [1.5] * steps})
    return (G, c, order, rain), kwargs, split


def closes(b, rel=1e-9):
    for row in b.reaches:
        turnover = sum(abs(v) for k, v in row.items() if k not in ("reach", "method"))
        assert abs(row["residual"]) <= rel * max(turnover, 1.0), row
    turnover = sum(abs(b.basin[k]) for k in BASIN_COLUMNS)
    assert abs(b.basin["residual"]) <= rel * max(turnover, 1.0), b.basin


@settings(max_examples=60, deadline=None)
@given(conserving_basins())
def test_the_budget_closes_on_random_basins_of_the_conserving_types(case):
    args, kwargs, split = case
    basin = fast.prepare(*copy.deepcopy(args), **kwargs)
    whole = budget(basin)
    closes(whole)
    assert [w for w in whole.warnings if "does not close" in w] == []
    # From a state in the middle of the run: the storages at the split carry over.
    state = basin.run(steps=split).state
    closes(budget(basin, state=state))


@settings(max_examples=60, deadline=None)
@given(random_basins())
def test_the_hru_budget_closes_on_random_basins_with_overland_planes(case):
    # The plane's depths are booked as the HRU step books them (mm over the HRU), so an HRU with a
    # plane closes as one without; every routing method, the channel's residual aside.
    args, kwargs = case
    assume(any(rec["hru"].get("ofp_alpha") for rec in args[1].values()))
    b = budget(fast.prepare(*copy.deepcopy(args), **kwargs))
    for row in b.reaches:
        turnover = sum(abs(v) for k, v in row.items() if k not in ("reach", "method"))
        # Rounding of the hourly sums leaves some 1e-12 of the turnover; a plane booked wrongly
        # left about half of it.
        assert abs(row["residual_hru"]) <= 1e-9 * max(turnover, 1.0), row
    assert not any("overland plane" in w for w in b.warnings)


def test_the_example_closes_on_every_reach_the_kinematic_wave_too():
    # R6's node areas hold each sub-step's share of the hour's flow, and its
    # boundary node and outlet carry a sub-step of discharge beyond them: with
    # both booked the wave closes like the rest (the offsets left 19 m3 over the
    # first 100 hours). It never takes the characteristic update, so its scheme
    # names no error.
    basin = fast.from_files(EXAMPLE)
    for steps in (100, None):
        b = budget(basin, steps=steps)
        closes(b, rel=1e-12)
        assert [w for w in b.warnings if "does not close" in w] == []
        wave = b.row("R6")
        assert wave["method"] == "kinematic wave" and wave["scheme_error"] == 0.0
        assert wave["d_channel"] != 0.0
    # The outlet's outflow is the run's own flow, as a volume.
    res = basin.run(("outflow",))
    assert b.basin["outlet_outflow"] == pytest.approx(res.outflow[:, -1].sum() * 3600.0, rel=1e-12)


@pytest.mark.parametrize("kind, fields, expect", [
    (51, {"chan_q_init": 0.05}, None),                                # base flow: a booked inflow
    (12, {"chan_res_obs": 1}, "released more water than it received"),  # observed release above the inflow
])
def test_a_base_flow_is_booked_and_an_account_below_zero_is_named(kind, fields, expect):
    h = hru(1, "g1", 10.0)
    rec = chan("a", h, **dict(TYPE_FIELDS[kind], **fields))
    n = 24
    basin = fast.prepare(G, {"A": rec}, ["A"], {"g1": storm(n, 5, 15.0)}, hours(n),
                         resobs_by_idx={0: [30.0] * n})
    b = budget(basin)
    closes(b)
    if expect is None:
        assert b.warnings == [] and b.row("A")["base_flow"] == pytest.approx(0.05 / 0.028317 * 3600 * n)
        return
    assert any("'A'" in w and expect in w for w in b.warnings), b.warnings


def test_runoff_counted_twice_shows_as_negative_unrouted_runoff_and_the_reach_closes():
    # The same reach, once with its lateral HRU and once listing it twice: the
    # second takes twice the runoff its HRU gives, which the budget reports
    # as negative unrouted runoff and the reach's residual stays closed.
    h = hru(1, "g1", 10.0)
    rec = chan("a", h, res_k=5.0)
    rec["lateral_hrus"] = [h, h]
    n = 20
    basin = fast.prepare(G, {"A": rec}, ["A"], {"g1": storm(n)}, hours(n))
    b = budget(basin)
    row = b.row("A")
    q = basin.run(("q_local",)).q_local[:, 0]
    runoff = q.sum() * 10.0 * 0.27778 * 3600.0
    assert runoff > 0 and row["unrouted"] == pytest.approx(-runoff, rel=1e-12)
    assert abs(row["residual"]) < 1e-9 * runoff


def test_run_writes_the_budget_table_and_shows_the_residual(tmp_path, capsys, monkeypatch):
    import csv
    import shutil

    from quellmar import cli

    for name in ("params.csv", "data-test.csv"):
        shutil.copy(os.path.join(os.path.dirname(EXAMPLE), name), tmp_path / name)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["run", "params.csv", "--quiet", "--budget", "water.csv"]) == 0
    out, err = capsys.readouterr()
    rows = list(csv.DictReader(open(tmp_path / "water.csv", encoding="utf-8")))
    assert [r["reach"] for r in rows][-1] == "basin"
    residual = float(rows[-1]["residual"])
    assert f"budget residual {residual:.3g} m3" in out and "water.csv" in out
    assert "'R5' (observed release)" in err and "'R6'" not in err


# -- every routing method closes, the scheme errors named -----------------------

def turnover_of(row):
    return sum(abs(v) for k, v in row.items()
               if k not in ("reach", "method", "residual", "residual_hru", "residual_channel"))


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_random_basins_of_every_method_close_with_the_scheme_errors_named(seed):
    # Every routing method, overland planes, infiltration recovery, diversions that take all a reach
    # has, external inflows; a kinematic-storage reach whose flow crosses its threshold and a
    # kinematic wave steep enough for the characteristic update in every basin. What the engine
    # books as the wave's scheme error explains all of the water: each reach closes to 1e-9 of its
    # turnover, from the start and from a state in the middle of the run.
    args, kwargs = seeded_basin(seed)
    basin = fast.prepare(*copy.deepcopy(args), **kwargs)
    whole = budget(basin)
    methods = {row["method"] for row in whole.reaches}
    assert methods >= {"kinematic storage", "kinematic wave"}
    for b in (whole, budget(basin, state=basin.run(steps=97).state)):
        for row in b.reaches:
            assert abs(row["residual"]) <= 1e-9 * turnover_of(row), row
        assert abs(b.basin["residual"]) <= 1e-9 * sum(abs(b.basin[c]) for c in BASIN_COLUMNS)
        assert [w for w in b.warnings if "does not close" in w] == []
    named = {row["method"] for row in whole.reaches if row["scheme_error"] != 0.0}
    assert named == {"kinematic wave"}, named
    # A diversion that takes all the routed flow is booked as what the routing gave.
    res = basin.run(("outflow", "routed", "fenhong"))
    took_all = (res.fenhong >= res.routed) & (res.routed > 0)
    assert (res.outflow[took_all] == 0.0).all()


def test_the_engine_quantities_are_the_same_on_every_path():
    args, kwargs = seeded_basin(5, steps=120)
    basin = fast.prepare(*copy.deepcopy(args), **kwargs)
    wanted = fast.ENGINE_QUANTITIES + ("outflow",)
    plain = basin.run(wanted)
    assert _engine.last_run_path()[0] == "plain"
    was = _engine.set_plain_path(False)
    try:
        num = basin.run(wanted)
    finally:
        _engine.set_plain_path(was)
    first = basin.run(wanted, steps=50)
    rest = basin.run(wanted, state=first.state)
    many = basin.run_many([{}, {}], quantities=wanted)
    for q in wanted:
        for other in (num[q], np.concatenate([first[q], rest[q]]), many[q][1]):
            assert plain[q].tobytes() == other.tobytes(), q
    # What the channels hold at the end of the run is what the engine reads off the end state.
    held = basin.channel_held(basin.run(state=first.state).state)
    assert held.tobytes() == plain["chan_held"][-1].tobytes()
    # The engine's totals: each series summed in step order (what it holds: its last value), the
    # same on both paths and from a state.
    summed = {q: np.cumsum(plain[q], axis=0)[-1] for q in wanted}
    summed["chan_held"] = plain["chan_held"][-1]
    totals = basin.run(wanted, totals=True)
    _engine.set_plain_path(False)
    try:
        num_totals = basin.run(wanted, totals=True)
    finally:
        _engine.set_plain_path(was)
    rest_totals = basin.run(wanted, state=first.state, totals=True)
    for q in wanted:
        assert totals[q].shape == (1, len(basin.reaches))
        assert totals[q][0].tobytes() == num_totals[q][0].tobytes() == summed[q].tobytes(), q
    assert rest_totals["chan_held"][0].tobytes() == summed["chan_held"].tobytes()
    assert rest_totals["outflow"][0].tobytes() == np.cumsum(rest["outflow"], axis=0)[-1].tobytes()


# -- the kinematic-storage types at their threshold flow --------------------------

def threshold_reach(inflow, thresh):
    rec = chan("a", hru(1, "g1", 1.0), lateral=False, source_refs=[1], **dict(TYPE_FIELDS[1], chan_thresh=thresh))
    n = len(inflow)
    return fast.prepare(G, {"A": rec}, ["A"], {"g1": [0.0] * n}, hours(n), source_by_idx={0: inflow}), rec


# A flood that rises through the threshold flow, falls below it, rises again and ends below it.
FLOOD = [1.0, 3.0, 9.0, 20.0, 14.0, 7.0, 3.0, 1.5, 0.8, 0.5, 6.0, 12.0, 4.0, 2.0, 1.0, 0.5, 0.25, 0.1]


def test_below_the_threshold_the_reach_passes_its_inflow_and_what_it_held():
    basin, rec = threshold_reach(FLOOD, 5.0)
    k = core.kinematic_wave_params(rec, Q0=5.0)[0]
    res = basin.run(("outflow", "external_in", "scheme_error"))
    q_in, q_out = res.external_in[:, 0], res.outflow[:, 0]
    # A storage constant of 0.001 h in Muskingum, as it was, swings to negative outflows here.
    o, swung = 0.0, []
    for t in range(len(FLOOD)):
        o = core.route_muskingum(0.001 if FLOOD[t] < 5.0 else k, 0.0, 1, FLOOD[t], FLOOD[t - 1] if t else 0.0, o)
        swung.append(o)
    assert min(swung) < -1.0
    assert (q_out >= 0.0).all()
    below = q_in < 5.0
    # Below the threshold after a step below it: the inflow itself, at once.
    again = below[1:] & below[:-1]
    assert again.any() and (q_out[1:][again] == q_in[1:][again]).all()
    # Back above the threshold the reach fills again from empty.
    up = [t for t in range(1, len(FLOOD)) if below[t - 1] and not below[t]]
    assert len(up) == 2
    for t in up:
        assert q_out[t] == core.route_muskingum(k, 0.0, 1, FLOOD[t], 0.0, 0.0)
    # The first step below releases what the reach held and the step back up starts from a reach
    # holding nothing: no water is lost or made at either switch.
    row = budget(basin).row("A")
    assert abs(row["residual"]) <= 1e-12 * turnover_of(row)
    assert row["d_channel"] == 0.0  # it ends below the threshold, holding nothing
    assert row["scheme_error"] == 0.0 and not res.scheme_error.any()
    assert row["outflow"] == pytest.approx(row["external_in"], rel=1e-12)


def test_a_reach_that_stays_above_its_threshold_is_plain_muskingum():
    flood = [6.0, 9.0, 20.0, 14.0, 7.0, 5.5]
    basin, rec = threshold_reach(flood, 5.0)
    k = core.kinematic_wave_params(rec, Q0=5.0)[0]
    expect, o, i_prev = [], 0.0, 0.0
    for q in flood:
        o = core.route_muskingum(k, 0.0, 1, q, i_prev, o)
        expect.append(o)
        i_prev = q
    res = basin.run(("outflow", "scheme_error"))
    assert res.outflow[:, 0].tolist() == expect
    assert res.scheme_error[:, 0].tolist() == [0.0] * len(flood)


# -- the kinematic wave's characteristic update ---------------------------------------

@pytest.mark.parametrize("fields, named", [
    # steep and short: the wave crosses several sub-reaches in a sub-step (characteristic update)
    ({"chan_alpha": 3.0, "chan_cmp": 1.67, "chan_ndx": 8, "chan_length": 500.0, "chan_route_time": 10.0}, True),
    # long sub-reaches, short sub-steps: the explicit update everywhere, which conserves exactly
    ({"chan_alpha": 0.5, "chan_cmp": 1.67, "chan_ndx": 2, "chan_length": 10000.0, "chan_route_time": 2.0}, False),
])
def test_the_kinematic_wave_names_what_its_characteristic_update_leaves(fields, named):
    inflow = [0.0, 2.0, 10.0, 25.0, 18.0, 9.0, 4.0, 2.0, 1.0] + [0.5] * 15
    rec = chan("w", hru(1, "g1", 3.0), lateral=True, source_refs=[1], chan_type=4, **fields)
    n = len(inflow)
    basin = fast.prepare(G, {"W": rec}, ["W"], {"g1": storm(n, 4, 20.0)}, hours(n), source_by_idx={0: inflow})
    row = budget(basin).row("W")
    assert (row["scheme_error"] != 0.0) == named
    if named:
        assert abs(row["scheme_error"]) > 1e-6 * row["external_in"]
    assert abs(row["residual"]) <= 1e-12 * turnover_of(row), row


# -- a lag longer than 2,000 steps ------------------------------------------------------

def test_a_lag_longer_than_two_thousand_steps_keeps_its_history():
    lag, n = 2100.5, 2240
    inflow = [float(1 + k % 7) if k < 40 else 0.0 for k in range(n)]
    rec = chan("l", hru(1, "g1", 1.0), lateral=False, source_refs=[1], chan_type=5, chan_lag=lag)
    args = (G, {"L": rec}, ["L"], {"g1": [0.0] * n})
    kwargs = dict(timestamps=hours(n), source_by_idx={0: inflow})
    basin = fast.prepare(*copy.deepcopy(args), **kwargs)
    out = basin.run(("outflow",)).outflow[:, 0]
    # round(2100.5) is 2100: half way between the inflows 2100 and 2101 steps back.
    seen = [0.0] + inflow  # the history starts with one 0.0
    expect = [seen[t + 1 - 2100] + 0.5 * (seen[t - 2100] - seen[t + 1 - 2100]) if t >= 2100 else 0.0
              for t in range(n)]
    assert out.tolist() == pytest.approx(expect, rel=1e-15, abs=0.0)
    assert out.sum() == pytest.approx(sum(inflow[:n - 2101]) + 0.5 * inflow[n - 2101], rel=1e-12)
    # simulate keeps the same history, and a state carries it over.
    with contextlib.redirect_stdout(io.StringIO()):
        records, _ = core.simulate(*copy.deepcopy(args), **kwargs)
    assert [r["steps"]["L"]["outflow"] for r in records] == out.tolist()
    state = basin.run(steps=2110).state
    assert len(state.to_dict()["reaches"][0]["lag_history"]) == 2102
    rest = basin.run(("outflow",), state=fast.State.from_dict(basin, state.to_dict())).outflow[:, 0]
    assert rest.tolist() == out[2110:].tolist()
    row = budget(basin, state=state).row("L")
    assert abs(row["residual"]) <= 1e-12 * turnover_of(row)
