"""The state of a basin: a run split at any step, with the state handed over,
equals the single run bit for bit; state files round-trip exactly and refuse a
state of another basin or time; a spin-up then a forecast from the command line."""
import copy
import json
import os

import pytest
from hypothesis import given, settings, strategies as st

np = pytest.importorskip("numpy")

from quellmar import fast  # noqa: E402
from quellmar.dataio import TableError  # noqa: E402
from quellmar.io.state import load_state, save_state  # noqa: E402
from basins import every_type_basin  # noqa: E402
from test_cli import example, needs_model, run_cli  # noqa: E402,F401
from test_fast import forcing_kwargs, random_basins  # noqa: E402
from test_field_facts import STATE_EDITS  # noqa: E402


def same_bits(a, b):
    return np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()


def assert_split_equals_whole(basin, k, through_file=None):
    whole = basin.run(fast.QUANTITIES)
    first = basin.run(fast.QUANTITIES, steps=k)
    state = first.state
    if through_file is not None:
        save_state(through_file, state)
        state = load_state(through_file, basin)
    rest = basin.run(fast.QUANTITIES, state=state)
    assert state.step == k and rest.timestamps == basin.timestamps[k:]
    for q in fast.QUANTITIES:
        assert same_bits(np.concatenate([first[q], rest[q]]), whole[q]), (k, q)
    assert rest.hru_states == whole.hru_states
    assert [list(h) for h in rest.hru_states.values()] == [list(h) for h in whole.hru_states.values()]


@settings(max_examples=40, deadline=None)
@given(random_basins(), st.data())
def test_a_split_run_equals_the_single_run(basin, data):
    args, kwargs = basin
    prepared = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    k = data.draw(st.integers(0, prepared.n_steps))
    assert_split_equals_whole(prepared, k)


@pytest.mark.parametrize("pet", ["epan", "hamon"])
def test_every_channel_type_continues_through_a_state_file(tmp_path, pet):
    g, c, order, f = every_type_basin(36)
    c["I"]["chan_type"] = 77  # an unlisted code: a linear reservoir
    c["B"]["hru"].update(ofp_alpha=2.0, ofp_length=60.0, ofp_route_time=5.0)  # an overland plane
    c["C"]["hru"].update(snow_ddf=0.1, snow_whc=0.1, snow_swe=30.0)  # a snowpack melting over the first hours
    basin = fast.prepare(g, c, order, f["precip"], **forcing_kwargs(f, pet))
    for k in (1, 13, 35):
        assert_split_equals_whole(basin, k, tmp_path / f"state{k}.json")


def test_a_state_chain_of_single_steps_equals_the_single_run():
    g, c, order, f = every_type_basin(12)
    c["I"]["chan_type"] = 9
    basin = fast.prepare(g, c, order, f["precip"], **forcing_kwargs(f, "epan"))
    whole = basin.run(("outflow",))
    state, rows = None, []
    for _ in range(basin.n_steps):
        res = basin.run(("outflow",), state=state, steps=1)
        rows.append(res.outflow)
        state = res.state
    assert same_bits(np.concatenate(rows), whole.outflow)


def prepared(steps=20):
    g, c, order, f = every_type_basin(steps)
    c["I"]["chan_type"] = 9
    return fast.prepare(g, c, order, f["precip"], **forcing_kwargs(f, "epan"))


@pytest.fixture
def basin():
    return prepared()


def test_a_state_of_another_basin_or_beyond_the_forcing_is_refused(basin):
    other = prepared()
    state = basin.run(steps=5).state
    with pytest.raises(ValueError, match="another prepared basin"):
        other.run(state=state)
    with pytest.raises(ValueError, match="go beyond the 20 steps"):
        basin.run(state=state, steps=16)
    with pytest.raises(ValueError, match="start must be a whole number"):
        basin.run(start=-1)


@pytest.mark.parametrize("key, kind", fast._STATE_PARTS)
def test_every_part_of_a_reach_state_is_saved_and_refused_when_missing_or_mistyped(basin, key, kind):
    data = basin.run(steps=3).state.to_dict()
    assert all(list(r) == ["key"] + [k for k, _ in fast._STATE_PARTS] for r in data["reaches"])
    missing = copy.deepcopy(data)
    del missing["reaches"][0][key]
    with pytest.raises(KeyError, match=f"lacks '{key}'"):
        fast.State.from_dict(basin, missing)
    mistyped = copy.deepcopy(data)
    mistyped["reaches"][0][key] = "wet" if kind == "number" else ["wet"]
    expected = f"'{key}' is not an int or float" if kind == "number" else rf"{key}\[0\] is not an int or float"
    with pytest.raises(TypeError, match=expected):
        fast.State.from_dict(basin, mistyped)


@pytest.mark.parametrize("edit, message", [
    (lambda d: d.update(format="other"), "is not a quellmar state file"),
    (lambda d: d.update(version=9), "state file version 9"),
    (lambda d: d["basin"]["reach_ids"].reverse(), "field basin.reach_ids: the state is of another basin"),
    (lambda d: d["basin"]["hru_ids"].pop(), "field basin.hru_ids"),
    (lambda d: d.update(time="2031-01-01 00:00"), "field time: the state belongs to 2031-01-01 00:00"),
    (lambda d: d.update(time="noon"), "field time: 'noon' is not a date"),
    (lambda d: d["reaches"][1]["node_areas"].append(1.0), "node areas"),
    (lambda d: d["reaches"][0].update(S="wet"), "'S' is not an int or float"),
    (lambda d: d["reaches"][0].pop("lag_history"), "lacks 'lag_history'"),
    # Values no store can hold: a run from them would make water.
    (lambda d: d["hrus"][0].update(initial_water_content=-20.0),
     r"field hrus\[0\]\.initial_water_content: initial_water_content must not be negative"),
    (lambda d: d["hrus"][1].update(soil_rechr=1e6), r"field hrus\[1\]\.soil_rechr: .* is above soil_rechr_max"),
    (lambda d: d["hrus"][0].update(gwstor_init={"float": "nan"}), "gwstor_init must be a finite number"),
    (lambda d: d["reaches"][0].update(S={"float": "inf"}), "S: inf is not a finite number"),
    # And every state no run can be in (a negative reservoir content, an empty lag history, ...).
    *[case for case in STATE_EDITS if "next_step" not in case[1]],
])
def test_a_broken_state_file_is_named_with_its_field(tmp_path, basin, edit, message):
    path = tmp_path / "state.json"
    save_state(path, basin.run(steps=4).state)
    doc = json.loads(path.read_text(encoding="utf-8"))
    edit(doc)
    path.write_text(json.dumps(doc), encoding="utf-8")
    with pytest.raises(TableError, match=message) as info:
        load_state(path, basin)
    assert str(path) in str(info.value)


def test_state_files_are_exact_and_written_whole(tmp_path, basin):
    path = tmp_path / "state.json"
    state = basin.run(steps=7).state
    save_state(path, state)
    again = load_state(path, basin)
    assert again.to_dict() == state.to_dict()
    assert json.loads(path.read_text(encoding="utf-8"))["time"] == "2024-07-01 02:00"
    assert os.listdir(tmp_path) == ["state.json"]


@needs_model
def test_spin_up_then_forecast_from_the_command_line(example, capsys):  # noqa: F811
    basin, work = example
    lines = (basin / "data-test.csv").read_text(encoding="utf-8").splitlines()
    head = [ln for ln in lines if ln.startswith("#") or ln.lower().startswith("time")]
    rows = [ln for ln in lines if ln and ln not in head]
    (work / "spin.csv").write_text("\n".join(head + rows[:300]) + "\n", encoding="utf-8")
    (work / "forecast.csv").write_text("\n".join(head + rows[300:]) + "\n", encoding="utf-8")
    params = str(basin / "params.csv")
    assert run_cli(["run", params, "--quiet", "--outlet", "whole.csv"], capsys)[0] == 0
    assert run_cli(["run", params, "--quiet", "--data", "spin.csv", "--outlet", "a.csv", "--state-out", "s.json"],
                   capsys)[0] == 0
    status, out, err = run_cli(["run", params, "--quiet", "--data", "forecast.csv", "--state-in", "s.json",
                                "--outlet", "b.csv"], capsys)
    assert status == 0, err
    whole, a, b = ((work / n).read_text(encoding="utf-8").splitlines()[2:] for n in ("whole.csv", "a.csv", "b.csv"))
    assert a + b == whole
    assert out.startswith(f"quellmar: {len(rows) - 300} steps")
    # The forecast's own state cannot start it again: its time is not before the forcing.
    status, _, err = run_cli(["run", params, "--quiet", "--data", "spin.csv", "--state-in", "s.json"], capsys)
    assert status == 1 and "nothing to run" in err and err.count("\n") == 1
