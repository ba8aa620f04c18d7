"""Periods of a run: --start/--end and Basin.period run exactly the rows
asked for, a state saved at a chosen time continues as the single run, and
a warm-up is left out of the fit figures of run --obs, calibrate and
sensitivity."""
import datetime as dt
import os
import re
import shutil

import pytest

np = pytest.importorskip("numpy")

import quellmar  # noqa: E402
from quellmar import cli, fast, metrics  # noqa: E402
from quellmar.periods import PeriodError, period_of, step_at, warm_up_steps  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
# 2024-06-30 20:00 to 2024-07-03 19:00: 72 hourly rows.
TIMES = [dt.datetime(2024, 6, 30, 20) + dt.timedelta(hours=k) for k in range(72)]


@pytest.mark.parametrize("start, end, rows", [
    (None, None, (0, 72)),
    ("2024-07-01", "2024-07-02", (4, 52)),              # two whole days: 48 rows, both ends included
    ("2024-07-01 00:00", "2024-07-01 00:00", (4, 5)),   # one row
    ("2024-07-01 00:30", "2024-07-01 05:59", (5, 10)),  # between rows: the next, the one before
    ("2024-06-30 20:00", "2024-07-03", (0, 72)),        # the last day through its last row
    (None, "2024-06-30", (0, 4)),
    (dt.datetime(2024, 7, 3, 19), None, (71, 72)),
    ("2024-07-01T00:00", "2024/7/1 1:00", (4, 6)),
])
def test_a_period_is_exactly_its_rows(start, end, rows):
    assert period_of(TIMES, start, end) == rows


@pytest.mark.parametrize("start, end, message", [
    ("2024-06-30", None, "start '2024-06-30' is outside the forcing, which runs from 2024-06-30 20:00 to "
                         "2024-07-03 19:00"),
    ("2024-07-03 19:01", None, "outside the forcing"),
    (None, "2024-07-04", "end '2024-07-04' is outside the forcing"),
    (None, "2024-06-29", "outside the forcing"),
    ("2024-07-02", "2024-07-01 12:00", "end '2024-07-01 12:00' is before start '2024-07-02'"),
    ("July", None, "start 'July' is not a date and time such as 2023-06-05 13:00"),
    ("2024-07-01 00:00+01:00", None, "has a UTC offset, but the forcing times have none"),
    (dt.datetime(2024, 7, 1, tzinfo=dt.timezone.utc), None, "has a UTC offset, but the forcing times have none"),
])
def test_a_period_outside_the_forcing_or_upside_down_is_refused(start, end, message):
    with pytest.raises(PeriodError, match=re.escape(message)):
        period_of(TIMES, start, end)


def test_times_with_an_offset_are_compared_as_instants():
    zone = dt.timezone(dt.timedelta(hours=1))
    aware = [t.replace(tzinfo=zone) for t in TIMES]
    assert period_of(aware, "2024-07-01 00:00", "2024-07-01 02:00Z") == (4, 8)  # 02:00Z is 03:00+01:00
    assert step_at(aware, "2024-07-01") == 27


@pytest.mark.parametrize("span, hours", [(None, 0), ("0", 0), ("48", 48), ("48h", 48), (" 30d ", 720),
                                         ("2D", 48), (36, 36)])
def test_a_warm_up_is_whole_hours_or_days(span, hours):
    assert warm_up_steps(span) == hours


@pytest.mark.parametrize("span", ["-1", "1.5h", "2w", "", True, -3])
def test_a_warm_up_of_another_kind_is_refused(span):
    with pytest.raises(PeriodError, match="--warm-up"):
        warm_up_steps(span)


@pytest.fixture
def example(tmp_path):
    folder = tmp_path / "b"
    shutil.copytree(EXAMPLE, folder)
    return folder


def table_rows(path):
    """The data rows of a written outlet table (the header lines dropped)."""
    return [ln for ln in path.read_text(encoding="utf-8").splitlines() if ln[:2] == "20"]


def run(example, tmp_path, name, *options):
    outlet, qj = tmp_path / f"{name}.csv", tmp_path / f"{name}-qj.csv"
    code = cli.main(["run", str(example / "params.csv"), "--quiet", "--outlet", str(outlet), "--qj", str(qj),
                     *options])
    return code, outlet


def test_run_start_end_writes_exactly_the_asked_rows_as_the_engine_runs_them(example, tmp_path, capsys):
    code, outlet = run(example, tmp_path, "p", "--start", "2023-06-05", "--end", "2023-06-06 05:00")
    assert code == 0, capsys.readouterr().err
    rows = table_rows(outlet)
    assert len(rows) == 30 and rows[0].startswith("2023-06-05 00:00,") and rows[-1].startswith("2023-06-06 05:00,")
    assert capsys.readouterr().out.startswith("quellmar: 30 steps, ")
    basin = fast.from_files(str(example / "params.csv"))
    q = basin.run(**basin.period("2023-06-05", "2023-06-06 05:00")).outflow
    assert [[float(v) for v in row.split(",")[1:]] for row in rows] == q.tolist()
    # A period is its own run from the table's state, not a cut of the whole run.
    whole = basin.run().outflow
    assert not np.array_equal(q, whole[96:126])


def test_a_state_saved_at_a_time_continues_as_the_single_run(example, tmp_path, capsys):
    state = tmp_path / "spin-up.json"
    assert run(example, tmp_path, "whole")[0] == 0
    assert run(example, tmp_path, "first", "--state-out", str(state), "--state-at", "2023-06-10 11:00")[0] == 0
    code, rest = run(example, tmp_path, "rest", "--state-in", str(state))
    assert code == 0, capsys.readouterr().err
    whole = table_rows(tmp_path / "whole.csv")
    assert table_rows(rest) == whole[9 * 24 + 12:]
    # The state at a time is the state a run that ends there ends with.
    ended = tmp_path / "ended.json"
    assert run(example, tmp_path, "to", "--end", "2023-06-10 11:00", "--state-out", str(ended))[0] == 0
    assert ended.read_bytes() == state.read_bytes()
    # A forecast from the state: through a chosen end.
    code, part = run(example, tmp_path, "part", "--state-in", str(state), "--end", "2023-06-11")
    assert code == 0 and table_rows(part) == whole[9 * 24 + 12:11 * 24]


@pytest.mark.parametrize("options, message", [
    (["--state-at", "2023-06-10"], "--state-at names when --state-out saves the state"),
    (["--state-out", "s.json", "--state-at", "2023-06-20", "--end", "2023-06-10"], "--state-at '2023-06-20' is "
     "outside the run, which runs from 2023-06-01 00:00 to 2023-06-10 23:00"),
    (["--start", "2023-07-01"], "--start '2023-07-01' is outside the forcing"),
    (["--warm-up", "5d"], "--warm-up leaves the first hours out of the fit figures of --obs"),
])
def test_a_period_the_run_cannot_take_is_one_line_and_writes_nothing(example, tmp_path, capsys, options, message):
    options = [str(tmp_path / o) if o.endswith((".json", ".csv")) else o for o in options]
    code, outlet = run(example, tmp_path, "x", *options)
    assert code != 0
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
    assert not outlet.exists()


def test_the_warm_up_is_left_out_of_the_fit_figures(example, tmp_path, capsys):
    obs = example / "obs.csv"
    assert run(example, tmp_path, "w", "--obs", str(obs), "--warm-up", "2d")[0] == 0
    warmed = capsys.readouterr().out.splitlines()[1]
    # The same figures as a run whose observations of the first 48 hours are blank.
    lines = obs.read_text(encoding="utf-8").splitlines()
    head = [ln for ln in lines if not ln[:2] == "20"]
    rows = [ln for ln in lines if ln[:2] == "20"]
    blanked = tmp_path / "blanked.csv"
    cut = [r.split(",")[0] + "," * r.count(",") if r < "2023-06-03" else r for r in rows]
    blanked.write_text("\n".join(head + cut) + "\n", encoding="utf-8")
    assert run(example, tmp_path, "b", "--obs", str(blanked))[0] == 0
    plain = capsys.readouterr().out.splitlines()[1]
    counted = int(re.search(r"observed R8: (\d+) of", plain).group(1))
    assert warmed.startswith(f"quellmar: observed R8: {counted} of 624 steps, ")
    assert warmed.split(" steps, ", 1)[1] == plain.split(" steps, ", 1)[1]
    assert run(example, tmp_path, "w", "--obs", str(obs), "--warm-up", "28d")[0] != 0
    assert "--warm-up 28d covers the whole run of 672 hours" in capsys.readouterr().err


def test_calibrate_and_sensitivity_leave_the_warm_up_out(example, tmp_path):
    pytest.importorskip("scipy")
    pytest.importorskip("SALib")
    from quellmar.workflows import calibrate as cal
    from quellmar.workflows import ensemble as ens
    from quellmar.workflows.common import ArgumentError

    space = tmp_path / "space.csv"
    space.write_text("field,where,lower,upper,scale\nres_k,R2,1,30,log\n", encoding="utf-8")
    params, obs = str(example / "params.csv"), str(example / "obs.csv")
    res = cal.calibrate(params, obs, str(space), budget=20, calibration=":2023-06-20", validation="2023-06-21:",
                        warm_up="3d")
    assert res.periods["calibration"] == (72, 480) and res.periods["validation"] == (480, 672)
    m = res.metrics["calibration"]
    assert m == metrics.evaluate(res.series[72:480], res.observed[72:480])
    with pytest.raises(ArgumentError, match=r"warm_up='30d': 720 hours of warm-up leave 0 step\(s\)"):
        cal.calibrate(params, obs, str(space), budget=20, warm_up="30d")

    whole = ens.sensitivity(params, str(space), method="morris", n=2, figure="peak")
    warmed = ens.sensitivity(params, str(space), method="morris", n=2, figure="peak", warm_up=24 * 14)
    q = whole["outflow"].values[:, :, 0]
    assert np.array_equal(whole["figure"].values, q.max(axis=1))
    assert np.array_equal(warmed["figure"].values, q[:, 24 * 14:].max(axis=1))


def test_the_fit_of_a_run_from_a_state_is_over_the_hours_it_ran(example, tmp_path, capsys):
    # The run from a state saved at 2023-06-10 11:00 is the single run's last
    # 444 hours, so its fit is the single run's fit without its first 228 hours.
    obs = str(example / "obs.csv")
    state = tmp_path / "s.json"
    assert run(example, tmp_path, "a", "--state-out", str(state), "--state-at", "2023-06-10 11:00")[0] == 0
    capsys.readouterr()
    plot = str(tmp_path / "b.png")
    assert run(example, tmp_path, "b", "--state-in", str(state), "--obs", obs, "--plot", plot)[0] == 0
    continued = capsys.readouterr().out.splitlines()[1]
    assert run(example, tmp_path, "c", "--obs", obs, "--warm-up", "228h")[0] == 0
    warmed = capsys.readouterr().out.splitlines()[1]
    assert " of 444 steps, " in continued and continued == warmed


def test_the_budget_of_a_period_is_the_budget_of_its_rows(example, tmp_path, capsys):
    from quellmar.analysis.budget import budget

    table = tmp_path / "budget.csv"
    assert run(example, tmp_path, "p", "--start", "2023-06-05", "--end", "2023-06-14", "--budget", str(table))[0] == 0
    written = table.read_text(encoding="utf-8")
    basin = fast.from_files(str(example / "params.csv"))
    expected = tmp_path / "expected.csv"
    budget(basin, **basin.period("2023-06-05", "2023-06-14")).write_csv(str(expected))
    assert written == expected.read_text(encoding="utf-8")
    whole = tmp_path / "whole.csv"
    budget(basin).write_csv(str(whole))
    assert written != whole.read_text(encoding="utf-8")
