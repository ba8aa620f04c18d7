"""The interactive reports without a browser: what a report refuses (one line,
no file), and the reductions its charts are drawn from (envelopes, daily
means, flow-duration curves, the fit's sub-periods, the data's precision)."""
import math
import os
from datetime import datetime, timedelta

import numpy as np
import pytest

pytest.importorskip("bokeh")

from quellmar import cli  # noqa: E402
from quellmar.report import ReportError, charts, run_report  # noqa: E402
from quellmar.report import run as report_run  # noqa: E402


@pytest.fixture
def basin(tmp_path):
    cli.copy_example(tmp_path / "basin")
    return tmp_path / "basin"


def _leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))


@pytest.mark.parametrize("extra, message", [
    (["--html-reach", "R9"], "quellmar: error: --html-reach: no reach 'R9' in the basin "
                             "(its reaches: R1, R2, R3, R4, R5, R6, R7, R8)"),
    (["--html-period", "2030-01-01:"], "quellmar: error: --html-period '2030-01-01:' holds 0 step(s) of the "
                                       "forcing, which runs from 2023-06-01 00:00 to 2023-06-28 23:00"),
    (["--html-period", "2023-06-05 10:00:2023-06-05 10:00"], "quellmar: error: --html-period "
     "'2023-06-05 10:00:2023-06-05 10:00' holds 1 step(s) of the forcing, which runs from 2023-06-01 00:00 "
     "to 2023-06-28 23:00"),
    (["--html-period", "June"], "quellmar: error: --html-period 'June' is not START:END"),
])
def test_bad_report_input_is_one_line_and_writes_nothing(basin, tmp_path, capsys, extra, message):
    out = tmp_path / "out"
    out.mkdir()
    (out / "run.html").write_text("the earlier report")
    status = cli.main(["run", str(basin / "params.csv"), "--quiet", "--outlet", str(out / "outlet.csv"),
                       "--qj", str(out / "QJ.csv"), "--html", str(out / "run.html"), *extra])
    captured = capsys.readouterr()
    assert status == 1
    lines = captured.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(message), captured.err
    assert sorted(os.listdir(out)) == ["run.html"]
    assert (out / "run.html").read_text() == "the earlier report"


@pytest.mark.parametrize("argv, message", [
    (["--html-reach", "R8"], "--html-reach and --html-period choose what the report shows: give --html FILE too"),
    (["--html", "-"], "--html cannot be written to standard output ('-'): name a file"),
    (["--html", "outlet.csv"], "--outlet and --html would both be written to outlet.csv"),
    (["--html", "nowhere/run.html"], "the folder for the report 'nowhere/run.html' does not exist"),
])
def test_unusable_report_options(basin, tmp_path, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    status = cli.main(["run", str(basin / "params.csv"), "--quiet", *argv])
    err = capsys.readouterr().err
    assert status == 1 and message in err and len(err.splitlines()) == 1, err
    assert not (tmp_path / "outlet.csv").exists()


def test_a_report_that_fails_while_written_leaves_no_file(basin, tmp_path, monkeypatch):
    (tmp_path / "run.html").write_text("the earlier report")

    # Not a text: the write into the staged file fails after the file was opened.
    monkeypatch.setattr(report_run.Page, "html", lambda self: 12345)
    with pytest.raises(TypeError):
        run_report(basin / "params.csv", tmp_path / "run.html")
    assert (tmp_path / "run.html").read_text() == "the earlier report"
    assert _leftovers(tmp_path) == []


@pytest.mark.parametrize("kwargs, text", [
    ({"reaches": ["R8", "nowhere"]}, "no reach 'nowhere' in the basin"),
    ({"period": "2023-07-01:"}, "period '2023-07-01:' holds 0 step(s)"),
])
def test_python_report_refuses_what_it_cannot_draw(basin, tmp_path, kwargs, text):
    with pytest.raises(ReportError, match=text.replace("(", r"\(").replace(")", r"\)")):
        run_report(basin / "params.csv", tmp_path / "run.html", **kwargs)
    assert os.listdir(tmp_path) == ["basin"]


def test_ensemble_report_needs_one_time_per_step(tmp_path):
    xr = pytest.importorskip("xarray")
    from quellmar.report import ensemble_report

    ds = xr.Dataset({"outflow": (("member", "time", "reach"), np.ones((3, 4, 1)))},
                    coords={"time": np.arange(4), "reach": ["R1"]})
    with pytest.raises(ReportError, match="time coordinate holds no times"):
        ensemble_report(ds, tmp_path / "e.html")
    times = [datetime(2023, 1, 1) + timedelta(hours=k) for k in range(3)]
    with pytest.raises(ReportError, match="3 timestamps for the 4 steps"):
        ensemble_report(ds, tmp_path / "e.html", timestamps=times)
    assert os.listdir(tmp_path) == []


def test_envelope_keeps_each_buckets_extremes_and_gaps():
    rng = np.random.default_rng(3)
    y = rng.gamma(2.0, 3.0, size=10_007)
    y[500:520] = np.nan           # a gap within a bucket
    y[9_000:9_200] = np.nan       # whole buckets without a value
    x = np.arange(len(y), dtype=np.float64) * charts.HOUR_MS
    env = charts.envelope(x, y, buckets=100)
    assert len(env["x"]) == len(env["lower"]) == len(env["upper"]) == 100
    edges = np.linspace(0, len(y), 101).astype(int)
    for k in (0, 4, 5, 50, 99):
        chunk = y[edges[k]:edges[k + 1]]
        assert env["lower"][k] == np.nanmin(chunk) and env["upper"][k] == np.nanmax(chunk)
        assert x[edges[k]] <= env["x"][k] <= x[edges[k + 1] - 1]
    empty = [k for k in range(100) if np.isnan(y[edges[k]:edges[k + 1]]).all()]
    assert empty and all(np.isnan(env["upper"][k]) and np.isnan(env["lower"][k]) for k in empty)
    assert np.nanmax(env["upper"]) == np.nanmax(y) and np.nanmin(env["lower"]) == np.nanmin(y)


@pytest.mark.parametrize("n, points", [(10, 10), (charts.DURATION_POINTS, charts.DURATION_POINTS),
                                       (50_000, charts.DURATION_POINTS)])
def test_duration_curve(n, points):
    rng = np.random.default_rng(n)
    q = rng.lognormal(0.0, 1.0, size=n)
    q[::7] = np.nan
    x, y = charts.duration_curve(q)
    kept = q[np.isfinite(q)]
    assert len(x) == min(points, len(kept))
    assert np.all(np.diff(y) <= 0) and np.all(np.diff(x) > 0)
    # The highest flow is exceeded by no step: rank 1 of n + 1; the lowest is the last point.
    assert y[0] == kept.max() and y[-1] == kept.min()
    assert x[0] == pytest.approx(100.0 / (len(kept) + 1)) and x[-1] == pytest.approx(100.0 * len(kept) / (len(kept) + 1))


def test_daily_means_by_calendar_day():
    start = datetime(2023, 3, 1, 20)  # a first day of four hours
    times = [start + timedelta(hours=k) for k in range(4 + 24 + 3)]
    x = charts.time_ms(times)
    q = np.arange(len(times), dtype=np.float64)
    days, mean = report_run.daily(x, q, every_step=False)
    assert [datetime(1970, 1, 1) + timedelta(milliseconds=d) for d in days] == [
        datetime(2023, 3, 1), datetime(2023, 3, 2), datetime(2023, 3, 3)]
    assert mean.tolist() == [1.5, 15.5, 29.0]
    obs = q.copy()
    obs[10] = np.nan
    _, obs_mean = report_run.daily(x, obs, every_step=True)
    assert obs_mean[0] == 1.5 and math.isnan(obs_mean[1]) and obs_mean[2] == 29.0
    _, total = report_run.daily_total(x, np.ones(len(times)))
    assert total.tolist() == [4.0, 24.0, 3.0]


@pytest.mark.parametrize("start, hours, labels", [
    (datetime(2023, 6, 1), 28 * 24, ["shown period"]),
    (datetime(2023, 1, 30), 40 * 24, ["shown period", "2023-01", "2023-02", "2023-03"]),
    (datetime(2020, 12, 31, 23), 1461 * 24 + 1, ["shown period", "2020", "2021", "2022", "2023", "2024"]),
])
def test_fit_sub_periods(start, hours, labels):
    times = [start + timedelta(hours=k) for k in range(hours)]
    parts = report_run._sub_periods(times, 0, len(times))
    assert [p[0] for p in parts] == labels
    assert parts[0][1:] == (0, len(times))
    if len(parts) > 1:
        # The sub-periods follow one another and cover the period once.
        assert parts[1][1] == 0 and parts[-1][2] == len(times)
        assert all(a[2] == b[1] for a, b in zip(parts[1:], parts[2:]))
        for label, a, b in parts[1:]:
            assert all(t.strftime("%Y-%m" if len(label) == 7 else "%Y") == label for t in times[a:b])


@pytest.mark.parametrize("values, digits", [
    ([0.5, 12.34], 2), ([1.0, 2.0, 300.0], 0), ([0.028, float("nan"), 1.5], 3), ([], 0), ([1.0 / 3.0], 6),
])
def test_decimals_of_the_data(values, digits):
    assert charts.decimals(values) == digits
