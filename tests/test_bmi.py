"""The Basic Model Interface: the community bmi-tester suite on the example
basin, stepping against one whole run, and states set between steps."""
import json
import math
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

pytest.importorskip("bmipy")

import quellmar  # noqa: E402
from quellmar import fast  # noqa: E402
from quellmar.bmi import QuellmarBmi  # noqa: E402
from conftest import hru_table_with  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
Q = "channel_water__volume_flow_rate"


@pytest.fixture
def config(tmp_path):
    for name in ("params.csv", "data-test.csv"):
        shutil.copy(os.path.join(EXAMPLE, name), tmp_path / name)
    path = tmp_path / "birkenbach.yaml"
    path.write_text("parameters: params.csv\nforcing: data-test.csv\npet_method: epan\n", encoding="utf-8")
    return path


def test_bmi_tester_suite_passes(config):
    # The suite is part of the test extra: missing, it fails rather than pass unseen.
    exe = shutil.which("bmi-test") or os.path.join(os.path.dirname(sys.executable), "bmi-test")
    assert os.path.exists(exe), "bmi-tester is not installed: pip install \".[test]\""
    done = subprocess.run([exe, "quellmar.bmi:QuellmarBmi", "--root-dir", str(config.parent),
                           "--config-file", config.name], capture_output=True, text=True, timeout=600,
                          cwd=str(config.parent))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-2000:]
    assert " failed" not in done.stdout


def test_update_stepping_gives_the_bits_of_one_run(config):
    whole = fast.from_files(os.path.join(EXAMPLE, "params.csv")).run(("outflow",)).outflow
    m = QuellmarBmi()
    m.initialize(str(config))
    assert (m.get_start_time(), m.get_end_time(), m.get_time_units()) == (0.0, float(len(whole)), "h")
    buf = np.empty(m.get_grid_size(m.get_var_grid(Q)))
    got = []
    for _ in range(len(whole) // 2):
        m.update()
        got.append(m.get_value(Q, buf).copy())
    m.update_until(m.get_end_time())
    got.append(m.get_value(Q, buf).copy())
    assert m.get_current_time() == m.get_end_time()
    assert np.array(got[:-1]).tobytes() == whole[:len(whole) // 2].tobytes()
    assert got[-1].tobytes() == whole[-1].tobytes()
    with pytest.raises(RuntimeError, match="end time"):
        m.update()


def full_layers(run):
    """The (hru, time) of every LayerFullWarning that ``run()`` gives, in order."""
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        run()
    return [(w.message.hru, w.message.time) for w in got if issubclass(w.category, quellmar.LayerFullWarning)]


def test_a_full_layer_is_warned_of_once_per_model_run_as_by_one_whole_run(config):
    # Layers of 0.1 m without recovery fill within the example's four weeks and stay full.
    params = config.parent / "params.csv"
    params.write_text(hru_table_with(params.read_text(encoding="utf-8"), layer_depth_m=0.1, garto_recovery_h=0.0),
                      encoding="utf-8")
    whole = full_layers(lambda: fast.from_files(str(params)).run())
    assert sorted(h for h, _ in whole) == list(range(1, 9))
    m = QuellmarBmi()

    def model_run():
        m.initialize(str(config))
        m.update_until(m.get_end_time())

    for _ in range(2):  # initialize starts another model run, which warns again
        assert full_layers(model_run) == whole


def test_channel_volume_changes_as_the_budget_books_the_channels(config):
    from quellmar.analysis.budget import budget

    m = QuellmarBmi()
    m.initialize(str(config))
    name = "channel_water__volume"
    assert m.get_var_units(name) == "m3" and name not in m.get_input_var_names()
    start = m.get_value(name, np.empty(m.get_grid_size(m.get_var_grid(name)))).copy()
    m.update_until(100.0)
    end = m.get_value(name, np.empty_like(start))
    basin = fast.from_files(os.path.join(EXAMPLE, "params.csv"))
    rows = {row["reach"]: row for row in budget(basin, steps=100).reaches}
    held = end - start
    assert held.any()
    for k, r in enumerate(basin.reaches):
        assert held[k] == pytest.approx(rows[r]["d_channel"], rel=1e-12, abs=1e-9), r


def test_a_state_set_between_steps_is_the_state_the_next_step_starts_from(config):
    basin = fast.from_files(os.path.join(EXAMPLE, "params.csv"))
    m = QuellmarBmi()
    m.initialize(str(config))
    m.update_until(100.0)
    soil = np.empty(m.get_grid_size(m.get_var_grid("soil_water__depth")))
    m.get_value("soil_water__depth", soil)
    soil[0] = soil[0] * 0.5 + 1.0
    m.set_value("soil_water__depth", soil)
    m.set_value_at_indices("channel_water__storage_account", np.array([1]), np.array([123.25]))
    m.update_until(140.0)
    # The same change made through a state handed between two runs.
    data = basin.run(steps=100).state.to_dict()
    data["hrus"][0]["initial_water_content"] = float(soil[0])
    data["reaches"][1]["S"] = 123.25
    ref = basin.run(state=fast.State.from_dict(basin, data), steps=40).outflow[-1]
    assert m.get_value(Q, np.empty(len(ref))).tobytes() == ref.tobytes()
    plain = basin.run(steps=140).outflow[-1]
    assert not np.array_equal(ref, plain)
    with pytest.raises(ValueError, match="output variable"):
        m.set_value(Q, np.zeros(len(ref)))
    # A value no store can hold is refused, and the state stays as it was.
    soil[0] = -5.0
    with pytest.raises(ValueError, match=r"hrus\[0\]\.initial_water_content: .* must not be negative"):
        m.set_value("soil_water__depth", soil)
    assert m.get_value("soil_water__depth", np.empty_like(soil))[0] >= 0


@pytest.mark.parametrize("text, message", [
    ("parameters: [1, 2]\n", "'parameters' must name"),
    ("parameters: params.csv\npet: epan\n", "unknown key 'pet'"),
    ("parameters: params.csv\npet_method: HAMON\n", "pet_method must be"),
    ("parameters: params.csv\n  bad: [\n", "line 2"),
])
def test_a_bad_configuration_is_refused_naming_the_file(config, text, message):
    config.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError, match=message) as info:
        QuellmarBmi().initialize(str(config))
    assert str(config) in str(info.value)


@pytest.mark.parametrize("name, text, message", [
    ("cfg.json", '{"parameters": "params.csv",\n "forcing": ' + "[" * 100_000 + "]" * 100_000 + "}",
     ", line 2, column 28: not valid JSON: nested more than 16 levels deep"),
    ("cfg.json", '{"parameters": ' + "[" * 16 + "]" * 16 + "}", ", line 1, column 31: not valid JSON: nested more"),
    ("cfg.yaml", "parameters: " + "[" * 100_000 + "]" * 100_000, ": not valid YAML: nested too deeply to read"),
    ("cfg.yaml", "".join("  " * i + "k:\n" for i in range(5000)), ": not valid YAML: nested too deeply to read"),
])
def test_a_configuration_nested_too_deeply_is_refused_naming_the_file(config, name, text, message):
    path = config.parent / name
    path.write_text(text, encoding="utf-8")
    m = QuellmarBmi()
    with pytest.raises(ValueError) as info:
        m.initialize(str(path))
    assert str(info.value).startswith(str(path) + message)
    assert len(str(info.value).splitlines()) == 1


def test_a_json_configuration(config):
    path = config.parent / "cfg.json"
    path.write_text(json.dumps({"parameters": "params.csv"}), encoding="utf-8")
    m = QuellmarBmi()
    m.initialize(str(path))
    edges = np.empty(2 * m.get_grid_edge_count(0), dtype=np.int32)
    m.get_grid_edge_nodes(0, edges)
    # Every edge leads from an upstream reach to the reach it flows into, and
    # the outlet has no edge leaving it.
    assert len(edges) > 0 and (edges.reshape(-1, 2)[:, 0] != m.get_grid_node_count(0) - 1).all()


# The calls that need the model, each with arguments it would take once initialized.
_BUF = np.empty(8)
_NEEDS_MODEL = [
    ("update", ()), ("update_until", (3.0,)), ("get_current_time", ()), ("get_end_time", ()),
    ("get_var_nbytes", (Q,)), ("get_value", (Q, _BUF)), ("get_value_ptr", (Q,)),
    ("get_value_at_indices", (Q, _BUF[:1], np.array([0]))),
    ("set_value", ("channel_water__storage_account", _BUF)),
    ("set_value_at_indices", ("channel_water__storage_account", np.array([0]), _BUF[:1])),
    ("get_grid_size", (0,)), ("get_grid_shape", (0, np.empty(1, dtype=int))), ("get_grid_x", (0, _BUF)),
    ("get_grid_y", (0, _BUF)), ("get_grid_z", (0, _BUF)), ("get_grid_node_count", (1,)),
    ("get_grid_edge_count", (0,)), ("get_grid_edge_nodes", (0, np.empty(14, dtype=int))),
]


@pytest.mark.parametrize("finalized", [False, True], ids=["before initialize", "after finalize"])
@pytest.mark.parametrize("call, args", _NEEDS_MODEL, ids=[c for c, _a in _NEEDS_MODEL])
def test_a_call_that_needs_the_model_says_it_has_none(config, call, args, finalized):
    from quellmar.bmi import BmiCallOrderError

    m = QuellmarBmi()
    if finalized:
        m.initialize(str(config))
        m.finalize()
    with pytest.raises(BmiCallOrderError) as info:
        getattr(m, call)(*args)
    assert isinstance(info.value, RuntimeError)
    when = "after finalize" if finalized else "before initialize"
    assert str(info.value).startswith(f"{call} called {when}:")


def test_what_needs_no_model_answers_before_initialize_and_a_finalized_component_starts_again(config):
    m = QuellmarBmi()
    assert (m.get_start_time(), m.get_time_units(), m.get_grid_rank(1), m.get_var_grid(Q)) == (0.0, "h", 1, 0)
    m.finalize()  # finalizing what never ran is no error
    m.initialize(str(config))
    m.update()
    m.finalize()
    m.initialize(str(config))
    assert m.get_current_time() == 0.0
    m.update()
    assert m.get_current_time() == 1.0


@pytest.fixture
def model(config):
    m = QuellmarBmi()
    m.initialize(str(config))
    m.update_until(24.0)
    return m


SOIL = "soil_water__depth"


@pytest.mark.parametrize("call, args, error, message", [
    ("get_value", (SOIL, np.zeros(8, dtype=np.int32)), TypeError,
     r"get_value\('soil_water__depth'\): the destination is int32, which cannot hold .* float64"),
    ("get_value", (SOIL, np.zeros(8, dtype=np.float32)), TypeError, "the destination is float32"),
    ("get_value", (SOIL, np.zeros(7)), ValueError, "the destination holds 7 values, the variable gives 8"),
    ("get_value", (SOIL, [0.0] * 8), TypeError, "must be a NumPy array, not list"),
    ("get_value_at_indices", (SOIL, np.zeros(3), np.array([0, 1])), ValueError,
     "the destination holds 3 values, the variable gives 2"),
    ("get_value_at_indices", (SOIL, np.zeros(2), np.array([0, 8])), IndexError, "index 8 is outside the grid's 8"),
    ("get_value_at_indices", (SOIL, np.zeros(1), np.array([-1])), IndexError, "index -1 is outside"),
    ("get_value_at_indices", (SOIL, np.zeros(1), np.array([True] + [False] * 7)), TypeError,
     "the indices must be integers, not bool"),
    ("set_value", (SOIL, np.full(7, 50.0)), ValueError, r"set_value\('soil_water__depth'\): 7 values given for 8"),
    ("set_value", (SOIL, np.ones(8, dtype=bool)), TypeError, "the values are bool"),
    ("set_value", (SOIL, np.full(8, 50, dtype=np.longdouble)), TypeError, "does not convert exactly"),
    ("set_value", (SOIL, np.full(8, 2 ** 53 + 1)), ValueError, "element 0: the integer 9007199254740993"),
    ("set_value_at_indices", (SOIL, np.array([0, 1]), np.array([50.0])), ValueError, "1 values given for 2"),
    ("set_value_at_indices", (SOIL, np.array([9]), np.array([50.0])), IndexError, "index 9 is outside"),
    ("set_value", (Q, np.zeros(8)), ValueError, "is an output variable"),
])
def test_values_that_would_not_arrive_exactly_are_refused(model, call, args, error, message):
    before = {name: model.get_value_ptr(name).copy() for name in model.get_output_var_names()}
    dest = args[1] if call.startswith("get") else None
    kept = np.array(dest, copy=True) if dest is not None else None
    with pytest.raises(error, match=message):
        getattr(model, call)(*args)
    if dest is not None:
        assert np.array_equal(np.asarray(dest), kept)  # nothing half written
    for name, values in before.items():
        assert model.get_value_ptr(name).tobytes() == values.tobytes(), name


def test_values_go_out_and_in_exactly(model):
    soil = model.get_value_ptr(SOIL)
    wide = model.get_value(SOIL, np.zeros(8, dtype=np.longdouble))
    assert (wide == soil).all()
    at = model.get_value_at_indices(SOIL, np.zeros((1, 2)), np.array([[5, 2]]))
    assert at.tolist() == [[soil[5], soil[2]]]
    model.set_value_at_indices(SOIL, np.array([3, 3]), np.array([40, 41], dtype=np.int16))
    assert soil[3] == 41.0  # the last of a repeated index wins, as in a NumPy assignment
    assert model.get_value_at_indices(SOIL, np.zeros(0), []).size == 0


# A linear reservoir's storage (R2), a Muskingum reach's inflow (R3) and a soil
# store, set to values no store can hold, through either setter.
_REFUSED = [
    ("channel_water__storage_account", 1, "R2", "linear reservoir", -1.0),
    ("channel_water__storage_account", 1, "R2", "linear reservoir", float("nan")),
    ("channel_water_muskingum_inflow__volume_flow_rate", 2, "R3", "muskingum-cunge", -1.0),
    ("channel_water_muskingum_inflow__volume_flow_rate", 2, "R3", "muskingum-cunge", float("inf")),
    (SOIL, 4, None, None, -1.0),
    (SOIL, 4, None, None, float("nan")),
]


@pytest.mark.parametrize("setter", ["set_value", "set_value_at_indices"])
@pytest.mark.parametrize("name, k, reach, method, bad", _REFUSED)
def test_a_setter_refuses_what_the_state_checks_refuse_naming_the_element(model, setter, name, k, reach, method,
                                                                            bad):
    from conftest import raised

    basin = model._basin
    if reach is not None:
        assert fast.routing_method(basin._chan_types[reach]) == method
    kind, key = {"channel_water__storage_account": ("reaches", "S"), SOIL: ("hrus", "initial_water_content"),
                 "channel_water_muskingum_inflow__volume_flow_rate": ("reaches", "I_prev")}[name]
    data = model._state.to_dict()
    data[kind][k][key] = bad
    if setter == "set_value":
        data[kind][0][key] *= 0.5
    expected = raised(lambda: fast.State.from_dict(basin, data))
    if not math.isfinite(bad) or reach is None:
        assert expected is not None  # such values are refused whatever the routing
    values = model.get_value_ptr(name).copy()
    step = model.get_current_time()
    if setter == "set_value":
        given = values.copy()
        given[0] *= 0.5  # a value held, before the one refused
        given[k] = bad
        got = raised(lambda: model.set_value(name, given))
    else:
        got = raised(lambda: model.set_value_at_indices(name, np.array([k]), np.array([bad])))
    if expected is None:  # the state checks hold it for a value a store can have
        assert got is None and model.get_value_ptr(name)[k] == bad
        return
    which = f"reach {reach!r}" if reach else f"hru_id {basin._hru_ids[k]!r}"
    assert got[0] is ValueError
    assert got[1] == f"{setter}({name!r}): element {k} ({which}): {expected[1]}"
    assert model.get_value_ptr(name).tobytes() == values.tobytes()
    assert model.get_current_time() == step
    model.update()  # the model runs on from the state it kept


def test_values_read_after_steps_are_those_pointed_to_at_every_step(config):
    # One model hands out its arrays before stepping (they follow every step),
    # the other is only read now and then (its arrays are made when read).
    pointed, read = QuellmarBmi(), QuellmarBmi()
    pointed.initialize(str(config))
    read.initialize(str(config))
    names = pointed.get_output_var_names()
    arrays = {name: pointed.get_value_ptr(name) for name in names}
    for step in range(6):
        pointed.update()
        read.update()
        if step % 3 == 2:
            for name in names:
                got = read.get_value(name, np.zeros(len(arrays[name])))
                assert got.tobytes() == arrays[name].tobytes(), (step, name)
    assert arrays[Q].tobytes() != np.zeros(len(arrays[Q])).tobytes()
