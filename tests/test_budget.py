"""The independent water budget: it closes on basins of the conserving
routing methods and names the reaches whose scheme does not conserve."""
import copy
import os
import sys

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

pytest.importorskip("numpy")

import quellmar  # noqa: E402
from quellmar import fast  # noqa: E402
from quellmar.analysis.budget import BASIN_COLUMNS, budget  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from basins import G, TYPE_FIELDS, chan, hours, hru, random_basins, storm  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach", "params.csv")


def conserving_fields(kind):
    fields = dict(TYPE_FIELDS[kind])
    fields.pop("chan_thresh", None) if kind == 1 else None  # a threshold switches K between steps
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
        assert abs(row["residual_hru"]) <= 1e-12 * max(turnover, 1.0), row
    assert not any("overland plane" in w for w in b.warnings)


def test_the_example_closes_and_the_kinematic_wave_nearly():
    # The wave's node areas hold each sub-step's share of the hour's flow: the
    # budget counts them times the sub-steps in an hour (12 here), and the
    # reach then closes but for what its scheme itself does not conserve
    # (about 4e-5 of its inflow in 100 hours; it was 9.5e-2 counting the areas once).
    basin = fast.from_files(EXAMPLE)
    for steps, named in ((100, True), (None, False)):
        b = budget(basin, steps=steps)
        wave = b.row("R6")
        assert wave["method"] == "kinematic wave"
        assert 0 < abs(wave["residual"]) < 1e-4 * wave["upstream_in"]
        for row in b.reaches:
            if row["reach"] != "R6":
                assert abs(row["residual"]) < 1e-12 * (row["rain"] + row["upstream_in"]), row
        warned = [w for w in b.warnings if "does not close" in w]
        assert warned == ([w for w in warned if "'R6'" in w and "kinematic" in w] if named else []), warned
        assert len(warned) == int(named)
    # The outlet's outflow and the ET are the run's own flows, as volumes.
    res = basin.run(("outflow", "et", "area"))
    assert b.basin["outlet_outflow"] == pytest.approx(res.outflow[:, -1].sum() * 3600.0, rel=1e-12)
    assert b.basin["residual"] == pytest.approx(wave["residual"], rel=1e-6)


@pytest.mark.parametrize("kind, fields, expect", [
    (51, {"chan_q_init": 0.05}, None),                                # base flow: a booked inflow
    (1, {}, "chan_thresh"),                                           # K switches at the threshold flow
    (12, {"chan_res_obs": 1}, "released more water than it received"),  # observed release above the inflow
])
def test_a_scheme_that_does_not_conserve_is_named_and_a_base_flow_is_booked(kind, fields, expect):
    h = hru(1, "g1", 10.0)
    rec = chan("a", h, **dict(TYPE_FIELDS[kind], **fields))
    n = 24
    basin = fast.prepare(G, {"A": rec}, ["A"], {"g1": storm(n, 5, 15.0)}, hours(n),
                         resobs_by_idx={0: [30.0] * n})
    b = budget(basin)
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
