"""The quellmar command: running a basin, reporting bad input, the example basin."""
import contextlib
import csv
import io
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quellmar
from quellmar import cli, dataio, writers
from quellmar.analysis.rain import basin_rain
from conftest import hru_table_with
from test_dataio import BROKEN_FORCING, BROKEN_PARAMS, FORCING, PARAMS, edited

EXAMPLE_FILES = {"params.csv", "data-test.csv", "make_forcing.py", "obs.csv", "make_obs.py", "space.csv"}


def run_cli(argv, capsys):
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


def have_model():
    try:
        from quellmar.quellmar_model import QuellmarModel  # noqa: F401
        from quellmar.core import simulate  # noqa: F401
    except ImportError:
        return False
    return True


needs_model = pytest.mark.skipif(not have_model(), reason="the model extension is not built in this tree")


@pytest.fixture
def example(tmp_path):
    """A fresh copy of the example basin in tmp_path/basin, the working folder tmp_path/work."""
    basin = tmp_path / "basin"
    cli.copy_example(basin)
    work = tmp_path / "work"
    work.mkdir()
    cwd = os.getcwd()
    os.chdir(work)
    try:
        yield basin, work
    finally:
        os.chdir(cwd)


def read_table(path):
    with open(path, encoding="utf-8", newline="") as fh:
        rows = list(csv.reader(fh))
    return rows[0], rows[1], rows[2:]


# ---------------------------------------------------------------------------
# Bad input: exit status 1, one line naming file and line, no output file
# ---------------------------------------------------------------------------

PICK = {
    "unknown section", "duplicate HRU id", "duplicate reach id", "reach HRU missing",
    "downstream missing", "non-numeric float", "missing required column",
    "linear reservoir without res_k",
}
PICK_FORCING = {"gap in time", "non-numeric rain", "no time column", "bad time"}
CASES = [("params", c[0], c[1], c[2]) for c in BROKEN_PARAMS if c[0] in PICK]
CASES += [("forcing", c[0], c[1], c[2]) for c in BROKEN_FORCING if c[0] in PICK_FORCING]
CASES += [
    ("params", "cycle", [("B,,2,C", "B,,2,B")], 33),
    ("params", "gauge missing", [("3,north,4.0", "3,west,4.0")], 27),
    ("params", "source column missing", [("1,C,1,1;2", "1,C,1,1;3")], 32),
    ("forcing", "resObs column missing", [("resObs[1]", "resObs[2]")], 31),
]


@pytest.mark.parametrize("which, label, edits, line", CASES, ids=[c[1] for c in CASES])
def test_broken_input_fails_with_one_line(tmp_path, monkeypatch, capsys, which, label, edits, line):
    src = tmp_path / "in"
    src.mkdir()
    params = edited(src, PARAMS, edits) if which == "params" else src / "params.csv"
    forcing = edited(src, FORCING, edits) if which == "forcing" else src / "forcing.csv"
    for path, original in ((params, PARAMS), (forcing, FORCING)):
        if not path.exists():
            path.write_bytes(original.read_bytes())
    # The line is in the parameter table for cross-references, else in the edited table.
    named = forcing if which == "forcing" and "column missing" not in label else params
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    plot = ["--plot", "h.png"] if cli.matplotlib_available() else []
    status, out, err = run_cli(
        ["run", str(params), "--data", str(forcing), "--report", "report.txt"] + plot, capsys
    )
    assert status == 1
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("quellmar: error: ")
    assert f"{named}, line {line}" in err
    assert os.listdir(work) == []


@pytest.mark.parametrize(
    "argv, message",
    [
        (["run", "nowhere/params.csv"], "parameter table not found"),
        (["run", str(PARAMS)], "forcing table not found"),
        (["run", str(PARAMS)], "name the forcing table with --data FILE"),
        (["run", str(PARAMS), "--data", str(FORCING), "--outlet", "-", "--qj", "-"],
         "--outlet and --qj would both be written to standard output"),
        (["run", str(PARAMS), "--data", str(FORCING), "--report", "-"], "standard output"),
        (["run", str(PARAMS), "--data", str(FORCING), "--outlet", "no/such/dir/o.csv"], "does not exist"),
        (["run", str(PARAMS), "--data", str(FORCING), "--qj", "."], "is a folder"),
        (["run", str(PARAMS), "--data", str(FORCING), "--qj", "outlet.csv"],
         "--outlet and --qj would both be written to outlet.csv"),
    ],
)
def test_unusable_paths(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    status, out, err = run_cli(argv, capsys)
    assert status == 1
    assert err.count("\n") == 1 and message in err
    assert os.listdir(tmp_path) == []


def test_plot_without_matplotlib_says_how_to_install(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(cli.run, "matplotlib_available", lambda: False)
    status, _, err = run_cli(["run", str(PARAMS), "--data", str(FORCING), "--plot", "h.png"], capsys)
    assert status == 1
    assert 'pip install ".[plot]"' in err
    assert os.listdir(tmp_path) == []


def test_usage_errors_exit_with_status_2(capsys):
    with pytest.raises(SystemExit) as info:
        cli.main(["run", str(PARAMS), "--pet", "penman"])
    assert info.value.code == 2
    assert "invalid choice: 'penman'" in capsys.readouterr().err


# ---------------------------------------------------------------------------
# The example basin
# ---------------------------------------------------------------------------

def test_example_is_copied_and_edits_not_overwritten(tmp_path, capsys):
    dest = tmp_path / "new" / "basin"
    status, out, _ = run_cli(["example", str(dest)], capsys)
    assert status == 0
    assert set(os.listdir(dest)) == EXAMPLE_FILES
    assert f"quellmar run {dest / 'params.csv'}" in out
    for name, content in cli.example_files():
        assert (dest / name).read_bytes() == content
    # A second copy over an untouched one is harmless.
    status, _, _ = run_cli(["example", str(dest)], capsys)
    assert status == 0
    (dest / "params.csv").write_text("my edits\n", encoding="utf-8")
    status, _, err = run_cli(["example", str(dest)], capsys)
    assert status == 1 and "already exists" in err and "--force" in err
    assert (dest / "params.csv").read_text(encoding="utf-8") == "my edits\n"
    status, _, _ = run_cli(["example", str(dest), "--force"], capsys)
    assert status == 0
    assert (dest / "params.csv").read_bytes() == dict(cli.example_files())["params.csv"]


def test_example_basin_is_complete():
    """The shipped basin: a tree of eight reaches, every channel type asked for, two gauges."""
    params, forcing = dataio.load_basin(Path(quellmar.__file__).parent / "examples" / cli.EXAMPLE_BASIN / "params.csv")
    g, hrus, chan_db, topo = params
    timestamps, precip, tmax, tmin, route_on, source, resobs, fenhong = forcing
    assert len(chan_db) == 8 and topo[-1] == "R8"
    assert [cid for cid, rec in chan_db.items() if "downstream" not in rec] == ["R8"]
    assert {rec["chan_type"] for rec in chan_db.values()} >= {9, 101, 1, 4, 5, 12}
    assert all([lh is rec["hru"] for lh in rec["lateral_hrus"]] == [True] for rec in chan_db.values())
    assert sorted(precip) == ["north", "south"] and resobs and fenhong
    assert len(timestamps) >= 14 * 24 and tmax and tmin


def test_example_forcing_is_what_its_script_makes(tmp_path):
    folder = Path(quellmar.__file__).parent / "examples" / cli.EXAMPLE_BASIN
    out = tmp_path / "made.csv"
    subprocess.run([sys.executable, str(folder / "make_forcing.py"), str(out)], check=True)
    assert out.read_bytes() == (folder / "data-test.csv").read_bytes()


def test_python_m_quellmar(tmp_path):
    dest = tmp_path / "b"
    # Run outside the source tree, so that the installed package is the one imported.
    proc = subprocess.run(
        [sys.executable, "-m", "quellmar", "example", str(dest)], capture_output=True, text=True, cwd=tmp_path
    )
    assert proc.returncode == 0, proc.stderr
    assert set(os.listdir(dest)) == EXAMPLE_FILES
    proc = subprocess.run(
        [sys.executable, "-m", "quellmar", "run", str(dest / "missing.csv")], capture_output=True, text=True,
        cwd=tmp_path,
    )
    assert proc.returncode == 1
    assert proc.stderr.startswith("quellmar: error: ") and proc.stderr.count("\n") == 1


# ---------------------------------------------------------------------------
# Running the example (needs the built model)
# ---------------------------------------------------------------------------

def simulate_directly(params_path, pet_method="epan"):
    """Results of calling simulate on the loaded tables, and the report it printed."""
    from quellmar.core import simulate

    g, hrus, chan_db, topo = dataio.load_params(params_path)
    ts, precip, tmax, tmin, route_on, source, resobs, fenhong = dataio.load_precip(
        dataio.default_data_path(params_path)
    )
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        records, _ = simulate(
            g, chan_db, topo, precip, timestamps=ts, tmax_by_step=tmax, tmin_by_step=tmin,
            pet_method=pet_method, source_by_idx=source, resobs_by_idx=resobs,
            fenhong_by_idx=fenhong, route_on_by_step=route_on,
        )
    return records, topo, buf.getvalue()


@needs_model
@pytest.mark.parametrize("pet", ["epan", "hamon"])
def test_run_gives_the_numbers_of_simulate(example, capsys, pet):
    basin, work = example
    params = basin / "params.csv"
    status, out, err = run_cli(
        ["run", str(params), "--pet", pet, "--report", "report.txt", "--name", "trial"], capsys
    )
    assert status == 0, err
    records, topo, report = simulate_directly(params, pet)
    assert (work / "report.txt").read_text(encoding="utf-8") == report
    for table, value in (("outlet.csv", lambda r: r["outflow"]),
                         ("QJ.csv", lambda r: r["q_local"] * r["area"] * 0.27778)):
        first, header, rows = read_table(work / table)
        assert first == ["simulation", "trial"] and header == ["time"] + topo
        assert len(rows) == len(records)
        for row, rec in zip(rows, records):
            assert row[0] == rec["timestamp"].strftime("%Y-%m-%d %H:%M")
            assert [float(x).hex() for x in row[1:]] == [value(rec["steps"][c]).hex() for c in topo]
    # The one-line summary: steps, reaches, outlet peak, rain, balance, wall time.
    assert out.count("\n") == 1
    peak = max(r["steps"]["R8"]["outflow"] for r in records)
    assert f"{len(records)} steps, 8 reaches, outlet R8 peak {peak:.3f} m3/s at " in out
    assert "basin rain " in out and "max |bal| " in out


@needs_model
def test_run_defaults_quiet(example, capsys):
    basin, work = example
    status, out, err = run_cli(["run", str(basin / "params.csv"), "--quiet"], capsys)
    assert status == 0, err
    assert sorted(os.listdir(work)) == ["QJ.csv", "outlet.csv"]
    assert read_table(work / "outlet.csv")[0] == ["simulation", "outlet"]
    assert read_table(work / "QJ.csv")[0] == ["simulation", "QJ"]
    assert out.count("\n") == 1 and out.startswith("quellmar: ")


@needs_model
def test_report_goes_to_stdout_by_default(example, capsys):
    basin, work = example
    status, out, _ = run_cli(["run", str(basin / "params.csv")], capsys)
    assert status == 0
    records, _, report = simulate_directly(basin / "params.csv")
    assert out.startswith(report)
    assert out[len(report):].count("\n") == 1


@needs_model
def test_model_error_is_one_line_and_writes_nothing(example, capsys):
    basin, work = example
    params = basin / "params.csv"
    # A rating exponent of 0.001 on the kinematic-wave reach: the boundary area
    # of its first flow, (Q / alpha) ** 1000, overflows.
    text = params.read_text(encoding="utf-8").replace(",0.152,1.67,6,5.0,", ",0.152,0.001,6,5.0,")
    params.write_text(text, encoding="utf-8")
    status, out, err = run_cli(["run", str(params), "--quiet"], capsys)
    assert status == 1
    assert err.count("\n") == 1
    assert ("the run stopped at reach R6 (Eschenklamm), step 1 of 672 (2023-06-01 00:00): OverflowError: "
            "(34, 'Numerical result out of range')") in err
    assert os.listdir(work) == []


@needs_model
def test_any_failure_of_a_run_is_one_line_and_debug_shows_it(example, capsys, monkeypatch):
    from quellmar import fast

    basin, work = example

    def broken(self, *args, **kwargs):
        raise RuntimeError("no luck")

    monkeypatch.setattr(fast.Basin, "run", broken)
    status, _, err = run_cli(["run", str(basin / "params.csv"), "--quiet"], capsys)
    assert status == 1
    assert err == "quellmar: error: the run stopped: RuntimeError: no luck\n"
    with pytest.raises(RuntimeError, match="no luck"):
        cli.main(["run", str(basin / "params.csv"), "--quiet", "--debug"])
    assert os.listdir(work) == []


def test_a_fault_outside_a_run_is_one_line_naming_it_internal(example, capsys, monkeypatch):
    basin, work = example

    def broken(args, out, err):
        raise AssertionError("a broken invariant")

    monkeypatch.setattr(cli.run, "execute", broken)
    status, _, err = run_cli(["run", str(basin / "params.csv")], capsys)
    assert status == 1
    assert err == ("quellmar: internal error: AssertionError: a broken invariant "
                   "(run again with --debug to see where)\n")
    with pytest.raises(AssertionError, match="a broken invariant"):
        cli.main(["run", str(basin / "params.csv"), "--debug"])


def test_version(capsys):
    import quellmar

    with pytest.raises(SystemExit) as info:
        cli.main(["--version"])
    assert info.value.code == 0
    assert capsys.readouterr().out == f"quellmar {quellmar.__version__}\n"


@needs_model
@pytest.mark.parametrize("table", ["--outlet", "--qj"])
def test_a_table_to_standard_output(example, capsys, table):
    basin, work = example
    status, out, err = run_cli(["run", str(basin / "params.csv"), table, "-"], capsys)
    assert status == 0, err
    # Standard output holds the table alone; the summary goes to stderr.
    run_cli(["run", str(basin / "params.csv"), "--quiet", table, "t.csv"], capsys)
    expected = (work / "t.csv").read_text(encoding="utf-8")
    name = "outlet" if table == "--outlet" else "QJ"
    assert out == expected.replace("simulation,t\n", f"simulation,{name}\n", 1)
    assert err.startswith("quellmar: ") and "wrote" in err and err.count("\n") == 1
    other = "QJ.csv" if table == "--outlet" else "outlet.csv"
    assert (work / other).exists()


@needs_model
def test_plot_writes_a_png(example, capsys):
    pytest.importorskip("matplotlib")
    basin, work = example
    status, out, err = run_cli(["run", str(basin / "params.csv"), "--quiet", "--plot", "hydro.png"], capsys)
    assert status == 0, err
    assert (work / "hydro.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "hydro.png" in out


def synthetic_run(n=72):
    """Step records of a made-up storm over two reaches, shaped like a run's results."""
    from datetime import datetime, timedelta
    import math

    records = []
    for i in range(n):
        rain = 6.0 * math.exp(-((i - 20) / 4.0) ** 2)
        steps = {
            "up": {"precip": rain, "area": 30.0, "outflow": 1.0 + 20.0 * math.exp(-((i - 26) / 7.0) ** 2)},
            "out": {"precip": rain / 2, "area": 10.0, "outflow": 2.0 + 25.0 * math.exp(-((i - 32) / 9.0) ** 2)},
        }
        records.append({"timestamp": datetime(2023, 6, 1) + timedelta(hours=i), "steps": steps})
    hru_up, hru_out = {}, {}
    chan_db = {"up": {"name": "Upper", "hru": hru_up}, "out": {"name": "Outlet", "hru": hru_out}}
    return records, chan_db, ["up", "out"]


def test_basin_rain_is_area_weighted_and_counts_a_shared_hru_once():
    records, chan_db, topo = synthetic_run(30)
    precip = {cid: [rec["steps"][cid]["precip"] for rec in records] for cid in topo}
    areas = {"up": 30.0, "out": 10.0}
    rain = basin_rain(precip, areas, chan_db, topo, len(records))
    # The volumes summed in the order of the reaches, then divided: bit for bit.
    assert rain == [(up * 30.0 + out * 10.0) / 40.0 for up, out in zip(precip["up"], precip["out"])]
    chan_db["out"]["hru"] = chan_db["up"]["hru"]
    assert basin_rain(precip, areas, chan_db, topo, len(records)) == [p * 30.0 / 30.0 for p in precip["up"]]
    assert basin_rain(precip, {"up": 0.0, "out": 0.0}, chan_db, topo, 3) == [0.0, 0.0, 0.0]


def test_plot_hydrograph_draws_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    records, chan_db, topo = synthetic_run()
    path = tmp_path / "h.png"
    cli.plot_hydrograph(records, chan_db, topo, path, title="storm")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert os.listdir(tmp_path) == ["h.png"]


def test_progress_is_drawn_from_report_lines(monkeypatch):
    monkeypatch.setattr(cli.progress, "PROGRESS_AFTER_S", 0.0)
    bar = io.StringIO()
    progress = cli._Progress(bar, total=10)
    progress.last_draw = -1.0
    report = io.StringIO()
    sink = cli._ReportSink(report, progress)
    text = "".join(f"line {k}\n" for k in range(4)) + "step 1\nstep 2\nstep 3\n"
    sink.write(text)
    progress.close()
    assert report.getvalue() == text
    assert "3/10 steps" in bar.getvalue() and "30%" in bar.getvalue() and "ETA " in bar.getvalue()
    assert bar.getvalue().endswith("\r")


@pytest.mark.parametrize("seconds, text", [(4.4, "4 s"), (59.6, "1 min 00 s"), (185, "3 min 05 s"),
                                           (7620, "2 h 07 min")])
def test_eta_is_readable(seconds, text):
    assert cli._duration(seconds) == text


def test_a_closed_pipe_ends_the_command_quietly(tmp_path, monkeypatch, capsys):
    class ClosedPipe(io.StringIO):
        def write(self, text):
            raise BrokenPipeError(32, "Broken pipe")

    monkeypatch.setattr(sys, "stdout", ClosedPipe())
    status = cli.main(["example", str(tmp_path / "b")])
    assert status == 1
    assert capsys.readouterr().err == ""


@needs_model
@pytest.mark.parametrize("pet", ["epan", "hamon"])
@pytest.mark.parametrize("without", ["engine", "numpy"])
def test_the_engine_and_the_model_write_the_same_bytes(example, capsys, monkeypatch, pet, without):
    """The command runs through the array engine; the model facade (used when
    the engine cannot take an input, or without NumPy) gives byte-identical
    tables, report and summary."""
    basin, work = example
    argv = ["run", str(basin / "params.csv"), "--pet", pet, "--report", "r.txt"]
    if without == "engine":
        argv += ["--obs", str(basin / "obs.csv")]  # the fit at the observed reach, from either run's flows

    def outputs():
        status, out, err = run_cli(argv, capsys)
        assert status == 0, err
        files = {name: (work / name).read_bytes() for name in ("outlet.csv", "QJ.csv", "r.txt")}
        return files, re.sub(r", [0-9.]+ s;", ";", out)  # the summary without its wall time

    engine = outputs()
    facade_runs = []
    model_arrays = cli.engine.model_arrays
    monkeypatch.setattr(cli.engine, "model_arrays", lambda *a: facade_runs.append(a) or model_arrays(*a))
    if without == "engine":
        monkeypatch.setattr(cli.engine, "engine_arrays", lambda *a, **k: None)
    else:
        monkeypatch.setitem(sys.modules, "numpy", None)  # `import numpy` fails
    model = outputs()
    assert len(facade_runs) == 1
    assert engine == model
    assert model[1].count("\n") == (2 if without == "engine" else 1)
    records, topo, _ = simulate_directly(basin / "params.csv", pet)
    expected = work / "expected.csv"
    writers.write_outlet_csv(records, None, topo, None, expected, sim_name="outlet")
    assert engine[0]["outlet.csv"] == expected.read_bytes()


@needs_model
@pytest.mark.parametrize("old, new, strict, status, says", [
    (",chan_width,chan_thresh,", ",chan_width,chan_tresh,", False, 1, "did you mean 'chan_thresh'?"),
    ("1,north,42.0,forest,140.0,170.0,60.0,5.0,", "1,north,42.0,forest,140.0,170.0,60.0,0.00001,", False, 0,
     "quellmar: warning: "),
    ("1,north,42.0,forest,140.0,170.0,60.0,5.0,", "1,north,42.0,forest,140.0,170.0,60.0,0.00001,", True, 1,
     "made an error by --strict"),
], ids=["misspelled column", "implausible value warns", "strict"])
def test_mistakes_in_the_tables_are_loud(example, capsys, old, new, strict, status, says):
    basin, work = example
    params = basin / "params.csv"
    text = params.read_text(encoding="utf-8")
    assert old in text
    params.write_text(text.replace(old, new, 1), encoding="utf-8")
    got, out, err = run_cli(["run", str(params), "--quiet"] + (["--strict"] if strict else []), capsys)
    assert got == status, err
    assert says in err and str(params) in err
    assert err.count("\n") == 1  # one line: the error, or the warning (and the run's summary on stdout)
    assert sorted(os.listdir(work)) == ([] if status else ["QJ.csv", "outlet.csv"])


# ---------------------------------------------------------------------------
# The evapotranspiration method: --pet, else the table's pet_method, else epan
# ---------------------------------------------------------------------------

def table_with_pet_method(monkeypatch, method):
    """The parameter table read as one whose [global] section gives ``pet_method``."""
    load_params, load_basin = dataio.load_params, dataio.load_basin

    def with_key(params):
        params[0]["pet_method"] = method
        return params

    def basin(*args, **kwargs):
        params, forcing = load_basin(*args, **kwargs)
        return with_key(params), forcing

    monkeypatch.setattr(dataio, "load_params", lambda *args, **kwargs: with_key(load_params(*args, **kwargs)))
    monkeypatch.setattr(dataio, "load_basin", basin)


@needs_model
def test_run_takes_the_tables_pet_method_unless_pet_is_given(example, capsys, monkeypatch):
    basin, work = example
    argv = ["run", str(basin / "params.csv"), "--quiet", "--name", "x"]

    def outlet(*extra):
        assert run_cli(argv + list(extra), capsys)[0] == 0
        return (work / "outlet.csv").read_bytes()

    epan, hamon = outlet(), outlet("--pet", "hamon")
    assert epan != hamon
    assert outlet("--pet", "epan") == epan
    table_with_pet_method(monkeypatch, "hamon")
    assert outlet() == hamon
    assert outlet("--pet", "epan") == epan


@pytest.mark.parametrize("command", ["calibrate", "ensemble", "sensitivity"])
@pytest.mark.parametrize("table, option, method", [
    ("hamon", [], "hamon"), ("hamon", ["--pet", "epan"], "epan"), (None, [], "epan"), (None, ["--pet", "hamon"], "hamon"),
])
def test_many_run_commands_take_the_tables_pet_method_unless_pet_is_given(example, capsys, monkeypatch, command,
                                                                           table, option, method):
    for module in ("scipy", "xarray", "h5netcdf", "SALib", "matplotlib"):
        pytest.importorskip(module)
    from quellmar.workflows import calibrate, ensemble

    basin, _ = example
    given = []

    def workflow(*args, pet, **kwargs):
        given.append(pet)
        raise ValueError("stopped before the runs")

    monkeypatch.setattr(calibrate if command == "calibrate" else ensemble, command, workflow)
    if table:
        table_with_pet_method(monkeypatch, table)
    argv = [command, str(basin / "params.csv"), "--space", str(basin / "space.csv"), "--workers", "0"]
    argv += ["--obs", str(basin / "obs.csv")] if command == "calibrate" else []
    status, _, err = run_cli(argv + option, capsys)
    assert (status, err) == (1, "quellmar: error: stopped before the runs\n")
    assert given == [method]


def test_a_table_that_cannot_be_read_is_reported_where_the_command_reads_it(tmp_path, capsys):
    """Looking for the table's pet_method changes nothing in what a broken
    table and a bad option report: the option is checked first, as before."""
    for module in ("scipy", "xarray", "h5netcdf", "matplotlib"):
        pytest.importorskip(module)
    params = edited(tmp_path, PARAMS, [("B,,2,C", "B,,2,B")])  # a cycle, at line 33
    argv = ["calibrate", str(params), "--obs", "obs.csv", "--space", "space.csv", "--workers", "0"]
    assert run_cli(argv + ["--budget", "0"], capsys)[1:] == ("", "quellmar: error: --budget 0: the budget is a "
                                                                 "number of evaluations, at least 1\n")
    status, _, err = run_cli(argv, capsys)
    assert status == 1 and err.count("\n") == 1 and err.startswith(f"quellmar: error: {params}, line 33")


@needs_model
@pytest.mark.parametrize("without", [None, "engine"])
def test_a_full_layer_is_one_warning_line_per_hru(example, capsys, monkeypatch, without):
    basin, work = example
    params = basin / "params.csv"
    # Layers of 0.1 m without recovery fill within the four weeks; the example's own never do.
    status, _, err = run_cli(["run", str(params), "--quiet"], capsys)
    assert (status, err) == (0, "")
    params.write_text(hru_table_with(params.read_text(encoding="utf-8"), layer_depth_m=0.1, garto_recovery_h=0.0),
                      encoding="utf-8")
    if without == "engine":
        monkeypatch.setattr(cli.engine, "engine_arrays", lambda *a, **k: None)  # the model facade runs it
    status, out, err = run_cli(["run", str(params), "--quiet"], capsys)
    assert status == 0, err
    lines = err.splitlines()
    assert len(lines) == 8 and out.startswith("quellmar: 672 steps")
    named = sorted(int(re.match(r"quellmar: warning: HRU (\d): the infiltration layer is full from "
                                r"(\d{4}-\d\d-\d\d \d\d:\d\d) on: all rain runs off", line).group(1)) for line in lines)
    assert named == list(range(1, 9))
    assert all("set garto_recovery_h in the [hru] table" in line for line in lines)
