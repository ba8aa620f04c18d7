"""Calibration: the parameter-space table, the search, its outputs and the command."""
import os
import shutil
import warnings

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("matplotlib")

import quellmar  # noqa: E402
from quellmar import cli, dataio, fast, metrics  # noqa: E402
from quellmar.workflows import calibrate as cal  # noqa: E402
from quellmar.workflows.common import parse_period  # noqa: E402
from quellmar.workflows.space import load_space  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
# soil_moist_max where the outlet still feels it: the soil of the example stays below about 190 mm.
TRUTH = {"hru": {"soil_moist_max": 165.0}, "chan": {"res_k": {"R2": 9.0}}}
SPACE = "field,where,lower,upper,scale\nsoil_moist_max,all,150,300,linear\nres_k,R2,1,30,log\n"


@pytest.fixture(scope="module")
def synthetic(tmp_path_factory):
    """The example basin with observations made by known parameters (every third hour missing)."""
    folder = tmp_path_factory.mktemp("cal")
    shutil.copytree(EXAMPLE, folder / "b")
    basin = fast.from_files(str(folder / "b" / "params.csv"))
    q = basin.run(hru=TRUTH["hru"], chan=TRUTH["chan"]).outflow[:, -1]
    lines = ["time,R8"] + [f"{t:%Y-%m-%d %H:%M},{'' if k % 3 == 2 else repr(float(v))}"
                           for k, (t, v) in enumerate(zip(basin.timestamps, q))]
    (folder / "obs.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    (folder / "space.csv").write_text(SPACE, encoding="utf-8")
    return folder


def test_de_finds_the_parameters_and_writes_a_table_that_runs_the_same(synthetic, tmp_path):
    out = tmp_path / "out"
    res = cal.calibrate(str(synthetic / "b" / "params.csv"), str(synthetic / "obs.csv"),
                        str(synthetic / "space.csv"), calibration="2023-06-01:2023-06-16",
                        validation="2023-06-17:", budget=300, out=str(out))
    assert res.reach == "R8" and len(res.trace) <= 300 and len(res.trace) == len(res.trace_objective)
    assert res.metrics["calibration"]["kge"] > 0.99 and res.metrics["validation"]["kge"] > 0.99
    assert abs(res.best["soil_moist_max"] - 165.0) < 20.0 and abs(np.log(res.best["res_k[R2]"] / 9.0)) < 0.35
    # The trace's best is the result's best, and its objective the metric of that run.
    assert res.objective == res.trace_objective.max() == res.metrics["calibration"]["kge"]
    names = sorted(os.listdir(out))
    assert names == ["convergence.png", "hydrograph.png", "metrics.csv", "params.csv", "trace.csv"]
    # The calibrated table runs unchanged, giving the best run bit for bit.
    again = fast.from_files(str(out / "params.csv"), str(synthetic / "b" / "data-test.csv"))
    assert again.run().outflow[:, -1].tobytes() == res.series.tobytes()
    trace = np.genfromtxt(out / "trace.csv", delimiter=",", names=True)
    assert len(trace) == len(res.trace)
    np.testing.assert_array_equal(trace["kge"], res.trace_objective)
    np.testing.assert_array_equal(trace["soil_moist_max"], res.trace[:, 0])


@pytest.mark.parametrize("algorithm", ["sceua", "dds"])
def test_spotpy_algorithms_keep_to_the_budget(synthetic, algorithm):
    pytest.importorskip("spotpy")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        res = cal.calibrate(str(synthetic / "b" / "params.csv"), str(synthetic / "obs.csv"),
                            str(synthetic / "space.csv"), budget=60, algorithm=algorithm, objective="nse")
    assert 0 < len(res.trace) <= 60
    # A search that ends before its budget says why, once.
    stops = [str(w.message) for w in seen if "stopped after" in str(w.message)]
    assert stops == ([res.stopped] if len(res.trace) < 60 else []), stops
    assert res.objective == res.trace_objective.max()
    assert res.metrics["calibration"]["nse"] == pytest.approx(res.objective, abs=1e-12)


def test_error_objectives_are_made_small(synthetic):
    res = cal.calibrate(str(synthetic / "b" / "params.csv"), str(synthetic / "obs.csv"),
                        str(synthetic / "space.csv"), budget=60, objective="pbias")
    assert abs(res.objective) == np.abs(res.trace_objective).min()


@pytest.mark.parametrize("text, where, reason", [
    ("field,where,lower,upper,scale\nsoil_moist_maxx,all,1,2,linear\n", "line 2, column A (field)",
     "did you mean 'soil_moist_max'"),
    ("field,where,lower,upper,scale\nres_k,R9,1,2,log\n", "line 2, column B (where)", "no reach 'R9'"),
    ("field,where,lower,upper,scale\nres_k,R3,1,2,log\n", "line 2, column B (where)", "does not read it"),
    ("field,where,lower,upper,scale\nsoil_moist_max,all,5,1,linear\n", "line 2, column D (upper)",
     "not above the lower bound"),
    ("field,where,lower,upper,scale\nsoil_moist_max,all,0,1,log\n", "line 2, column C (lower)",
     "log scale needs bounds above 0"),
    ("field,where,lower,upper,scale\nsoil_moist_max,all,x,1,linear\n", "line 2, column C (lower)",
     "not a finite number"),
    ("field,where,lower,upper,scale\nsoil_moist_max,all,1,2,cubic\n", "line 2, column E (scale)",
     "write linear or log"),
    ("field,where,lower,upper\nsoil_moist_max,all,1,2\n", "line 1", "lacks the column 'scale'"),
    ("field,where,lower,upper,scale\nsoil_moist_max,all,-10,300,linear\n", "line 2, column C (lower)",
     "the lower bound soil_moist_max must be above 0, found -10.0 (mm)"),
    ("field,where,lower,upper,scale\npref_flow_den,all,0.1,1.5,linear\n", "line 2, column D (upper)",
     "the upper bound pref_flow_den is a fraction from 0 to 1, found 1.5"),
    # Bounds at which the members would stop at their first step, or the routing overflow.
    ("field,where,lower,upper,scale\nres_k,R2,0,2,linear\n", "line 2, column C (lower)",
     "of channel type 9 (linear reservoir) needs res_k above 0"),
    ("field,where,lower,upper,scale\nchan_route_time,all,0,30,linear\n", "line 2, column C (lower)",
     "needs chan_route_time above 0 (sub-step, minutes), found 0.0"),
    ("field,where,lower,upper,scale\nchan_route_time,all,5,1e308,linear\n", "line 2, column D (upper)",
     "is no sub-step of an hour"),
    ("field,where,lower,upper,scale\nsoil_moist_max,all,1,2,linear\nsoil_moist_max,3,1,2,linear\n",
     "line 3, column B (where)", "varied twice"),
])
def test_bad_space_tables(tmp_path, text, where, reason):
    basin = fast.from_files(os.path.join(EXAMPLE, "params.csv"))
    path = tmp_path / "space.csv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(dataio.TableError) as info:
        load_space(str(path), basin)
    assert f"{path}, {where}: " in str(info.value) and reason in str(info.value)


def test_space_maps_positions_to_overrides(tmp_path):
    path = tmp_path / "space.csv"
    path.write_text("field,where,lower,upper,scale\nres_k,R2,1,100,log\nconductivity,1;R3,0,10,linear\n")
    space = load_space(str(path), fast.from_files(os.path.join(EXAMPLE, "params.csv")))
    X = space.from_unit([[0.5, 0.25]])
    assert X[0] == pytest.approx([10.0, 2.5])
    over = space.overrides(X[0])
    assert over["hru"] == {"conductivity": {1: 2.5, "R3": 2.5}}
    assert list(over["chan"]["res_k"]) == ["R2"] and over["chan"]["res_k"]["R2"] == pytest.approx(10.0)
    np.testing.assert_allclose(space.to_unit(X), [[0.5, 0.25]])


def test_periods():
    basin = fast.from_files(os.path.join(EXAMPLE, "params.csv"))
    ts = basin.timestamps
    assert parse_period("2023-06-02:2023-06-03", ts, "p") == (24, 72)
    assert parse_period("2023-06-02 06:00:2023-06-02 07:00", ts, "p") == (30, 32)
    assert parse_period(":2023-06-01 05:00", ts, "p") == (0, 6)
    assert parse_period("2023-06-27:", ts, "p") == (624, 672)
    for bad in ("June", "2023-07-01:", "2023-06-02 06:00:2023-06-02 06:00"):
        with pytest.raises(ValueError, match="p "):
            parse_period(bad, ts, "p")


def test_command_writes_its_outputs_and_refuses_bad_input(synthetic, tmp_path, capsys):
    args = ["calibrate", str(synthetic / "b" / "params.csv"), "--obs", str(synthetic / "obs.csv"),
            "--space", str(synthetic / "space.csv"), "--budget", "40", "--workers", "0"]
    assert cli.main(args + ["--out", str(tmp_path / "o")]) == 0
    text = capsys.readouterr().out
    assert text.startswith("quellmar: calibrated 2 parameters at R8 with de, ")
    assert "  soil_moist_max = " in text and "  calibration 2023-06-01 00:00 to 2023-06-28 23:00: KGE " in text
    assert len(os.listdir(tmp_path / "o")) == 5
    # The last line says how to run the calibrated table, and that command runs.
    *_, last = text.splitlines()
    words = last.split()
    assert words[:5] == ["run", "it", "with:", "quellmar", "run"]
    assert cli.main(words[4:] + ["--quiet", "--outlet", str(tmp_path / "out.csv"),
                                 "--qj", str(tmp_path / "qj.csv")]) == 0
    assert cli.main(args + ["--at", "R3", "--out", str(tmp_path / "p")]) == 1
    assert "has no column for it" in capsys.readouterr().err
    assert cli.main(args + ["--calibration", "2023-06-01:2023-06-20", "--validation", "2023-06-15:"]) == 0
    assert capsys.readouterr().err.startswith("quellmar: warning: the validation period (2023-06-15 00:00 to ")
    assert cli.main(args + ["--validation", "2023-07-01:"]) == 1
    assert "--validation '2023-07-01:' holds 0 step(s)" in capsys.readouterr().err
    assert not (tmp_path / "p").exists()


def test_metrics_of_the_result_are_the_library_metrics(synthetic):
    res = cal.calibrate(str(synthetic / "b" / "params.csv"), str(synthetic / "obs.csv"),
                        str(synthetic / "space.csv"), budget=30, calibration=":2023-06-20")
    a, b = res.periods["calibration"]
    assert res.metrics["calibration"]["kge"] == metrics.kge(res.series[a:b], res.observed[a:b])


# ---------------------------------------------------------------------------
# The example's synthetic observations (the tutorial's calibration)

def _make_obs():
    import importlib.util

    found = importlib.util.spec_from_file_location("make_obs", os.path.join(EXAMPLE, "make_obs.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_example_observations_are_what_their_script_makes_and_load_without_warning(tmp_path):
    import warnings

    from quellmar.io.observed import load_observed

    made = tmp_path / "obs.csv"
    _make_obs().main(made)
    assert made.read_bytes() == open(os.path.join(EXAMPLE, "obs.csv"), "rb").read()
    basin = fast.from_files(os.path.join(EXAMPLE, "params.csv"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dataio.load_basin(os.path.join(EXAMPLE, "params.csv"))
        observed = load_observed(os.path.join(EXAMPLE, "obs.csv"), basin.timestamps, basin.reaches)
        space = load_space(os.path.join(EXAMPLE, "space.csv"), basin)
    assert observed.reaches == ["R8"] and np.isnan(observed.series("R8")).sum() == 48
    # Every varied parameter has a true value, inside its bounds.
    truth = _make_obs().TRUE
    assert sorted(truth) == sorted(space.names)
    assert all(p.lower < truth[p.name] < p.upper for p in space)


def test_calibrating_the_example_observations_gives_back_the_values_that_made_them():
    pytest.importorskip("SALib")
    from quellmar.workflows import ensemble as ens

    params, obs, space_path = (os.path.join(EXAMPLE, n) for n in ("params.csv", "obs.csv", "space.csv"))
    truth = _make_obs().TRUE
    res = cal.calibrate(params, obs, space_path, calibration="2023-06-01:2023-06-16", validation="2023-06-17:",
                        budget=1000)
    assert res.metrics["calibration"]["kge"] >= 0.95 and res.metrics["validation"]["kge"] >= 0.95
    # The parameter the fit is most sensitive to (Sobol' total index of the KGE), by far, is the
    # conductivity (with every soil starting below its capacity, soil_moist_max matters little); it
    # comes back within a tenth of its bounds' range, and so does soil_moist_max.
    si = ens.sensitivity(params, space_path, method="sobol", n=32, obs=obs, objective="kge")
    st = dict(zip(res.space.names, si["ST"].values))
    assert max(st, key=st.get) == "conductivity"
    assert st["conductivity"] > 5 * max(v for name, v in st.items() if name != "conductivity")
    for p in res.space:
        if p.name in ("conductivity", "soil_moist_max"):
            assert abs(res.best[p.name] - truth[p.name]) <= 0.1 * (p.upper - p.lower), p.name
