"""Observed discharge at other steps than the hour, in other units and spellings, and the fits made on it."""
import math
import os
import shutil
from datetime import datetime, timedelta

import numpy as np
import pytest

import quellmar
from quellmar import cli, dataio, fast, metrics
from quellmar.dataio import load_observed

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
HOURS = [datetime(2023, 6, 1) + timedelta(hours=k) for k in range(72)]
REACHES = ["R1", "R8"]
#: An hourly "simulation" whose every hour differs: a mean over the wrong hours is caught.
SIM = np.arange(72, dtype=np.float64) ** 1.5


def write(tmp_path, text, name="obs.csv"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("text, hours, first, starts", [
    # Dates alone: one day each, from midnight.
    ("time,R8\n2023-06-01,1.0\n2023-06-02,2.0\n2023-06-03,3.0\n", 24, 0, [0, 24, 48]),
    # A gauge's day from 09:00, declared in the time header; a day without a row is missing.
    ("time [1 day],R8\n2023-06-01 09:00,1.0\n2023-06-02 09:00,\n", 24, 9, [9, 33]),
    ("time [6 hours],R8\n2023-06-01 06:00,1.0\n2023-06-01 18:00,3.0\n", 6, 6, [6, 12, 18]),
])
def test_each_observation_is_scored_against_the_mean_of_its_own_hours(tmp_path, text, hours, first, starts):
    obs = load_observed(write(tmp_path, text), HOURS, REACHES)
    assert (obs.step_hours, obs.first) == (hours, first)
    assert obs.step_times == [HOURS[k] for k in starts]
    expected = [SIM[k:k + hours].mean() for k in starts]
    np.testing.assert_allclose(obs.at_step(SIM), expected, rtol=1e-15)
    # On the forcing's hours each observation is held over its step.
    held = obs.series("R8")
    for k, value in zip(starts, obs.step_series("R8")):
        np.testing.assert_array_equal(held[k:k + hours], value)
    assert np.isnan(held[:first]).all()
    # A figure draws each observation once, at the middle of its step.
    drawn = obs.at_midsteps().series("R8")
    seen = [k + hours // 2 for k, v in zip(starts, obs.step_series("R8")) if np.isfinite(v)]
    assert np.flatnonzero(np.isfinite(drawn)).tolist() == seen
    assert drawn[seen].tolist() == [v for v in obs.step_series("R8").tolist() if v == v]


def test_hourly_tables_are_their_own_step(tmp_path):
    obs = load_observed(write(tmp_path, "time,R8\n2023-06-01 01:00,2.5\n2023-06-01 04:00,3\n"), HOURS, REACHES)
    assert obs.step_hours == 1 and obs.step_values is obs.values
    assert obs.at_step(SIM) is not SIM and np.array_equal(obs.at_step(SIM), SIM)


def test_semicolons_decimal_commas_day_first_dates_and_nan_gaps_read_as_iso(tmp_path):
    iso = load_observed(write(tmp_path, "time,R8,R1\n2023-06-01,1.5,0.25\n2023-06-02,,0.5\n2023-06-03,2,\n",
                              "iso.csv"), HOURS, REACHES)
    local = load_observed(write(tmp_path, "\ufeffDatum is ignored in comments\n".replace("Datum", "# Datum")
                                + "date;R8;R1\n01.06.2023;1,5;0,25\n02/06/2023;NaN;0,5\n03.06.2023;2;NA\n"),
                          HOURS, REACHES)
    assert local.step_hours == iso.step_hours == 24
    np.testing.assert_array_equal(local.step_values, iso.step_values)


@pytest.mark.parametrize("unit, value, m3s", [
    ("m3/s", "1.25", 1.25),
    ("m³/s", "1.25", 1.25),
    ("l/s", "1940.6", 1.9406),
    ("L/s", "250", 0.25),
    # 8.64 mm a day over 10 km2: 86,400 m3 in 86,400 s.
    ("mm 10 km2", "8.64", 1.0),
])
def test_units_are_turned_into_m3_per_second(tmp_path, unit, value, m3s):
    obs = load_observed(write(tmp_path, f"time,R8 [{unit}]\n2023-06-01,{value}\n2023-06-02,0\n"), HOURS, REACHES)
    assert obs.step_series("R8")[0] == pytest.approx(m3s, rel=1e-15)
    assert obs.reaches == ["R8"]


def test_a_depth_per_step_is_a_volume_over_the_step(tmp_path):
    # 1 mm in each step of 6 hours over 21.6 km2 is 21,600 m3 in 21,600 s.
    obs = load_observed(write(tmp_path, "time [6 h],R8 [mm 21.6 km2]\n2023-06-01 00:00,1\n"), HOURS, REACHES)
    assert obs.step_series("R8")[0] == pytest.approx(1.0, rel=1e-15)


@pytest.mark.parametrize("text, where, reason", [
    ("time,R8 [ft3/s]\n2023-06-01,1\n", "line 1, column B (R8 [ft3/s])", "unknown unit 'ft3/s'"),
    ("time,R8 [mm 0 km2]\n2023-06-01,1\n", "line 1, column B (R8 [mm 0 km2])", "area in 'mm 0 km2' must be"),
    ("time,R8 [mm]\n2023-06-01,1\n", "line 1, column B (R8 [mm])", "unknown unit 'mm'"),
    ("time [1 week],R8\n2023-06-01,1\n", "line 1, column A (time [1 week])", "is not a step such as"),
    ("time,R8\n2023-06-01,1\n2023-06-01,2\n", "line 3, column A (time)", "is the time of the row before"),
    ("time [1 day],R8\n2023-06-01 00:00,1\n2023-06-01 12:00,2\n", "line 3, column A (time [1 day])",
     "steps of the rows overlap"),
    ("time [1 day],R8\n2023-06-01 00:00,1\n2023-06-02 06:00,2\n", "line 3, column A (time [1 day])",
     "steps are not regular"),
    ("time,R8\n2023-06-02,1\n2023-06-01,2\n", "line 3, column A (time)", "does not come after"),
    ("time,R8\n2023-06-03,1\n2023-06-04,2\n", "line 3, column A (time)", "is not within the forcing"),
    # The day from 06:00 of the forcing's last day ends after it.
    ("time [1 day],R8\n2023-06-03 06:00,1\n", "line 2, column A (time [1 day])", "is not within the forcing"),
    ("time,R8\n2023-06-01;1\n", "line 2, column A (time)", "is not a date"),
])
def test_bad_tables_name_file_line_and_column(tmp_path, text, where, reason):
    path = write(tmp_path, text)
    with pytest.raises(dataio.TableError) as info:
        load_observed(path, HOURS, REACHES)
    assert str(info.value).startswith(f"{path}, {where}: "), str(info.value)
    assert reason in str(info.value)


@pytest.mark.parametrize("hours", [1, 24])
def test_step_figures_count_hours_and_seconds(hours):
    obs = np.array([1.0, 5.0, 2.0, 2.0])
    sim = np.array([1.0, 2.0, 6.0, 3.0])
    assert metrics.peak_time_error(sim, obs, hours) == hours * 1.0
    assert metrics.volume_error(sim, obs, hours) == pytest.approx(2.0 * 3600 * hours)
    m = metrics.evaluate(sim, obs, hours)
    assert (m["peak_time_error"], m["nse"]) == (hours * 1.0, metrics.nse(sim, obs))


# ---------------------------------------------------------------------------
# The commands
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def example(tmp_path_factory):
    """The example basin, its hourly outlet flows, and daily observations at R8 (one day missing)."""
    dest = tmp_path_factory.mktemp("daily") / "b"
    shutil.copytree(EXAMPLE, dest)
    basin = fast.from_files(str(dest / "params.csv"))
    run = basin.run()
    flow = run.outflow[:, run.column("R8")]
    days = len(flow) // 24
    true_means = flow[:days * 24].reshape(days, 24).mean(axis=1)
    # The observations: the model's daily means, scaled up by a tenth to give figures to check, in l/s.
    lines = ["date;R8 [l/s]"]
    for d in range(days):
        day = basin.timestamps[d * 24]
        cell = "" if d == 3 else f"{true_means[d] * 1100:.6f}".replace(".", ",")
        lines.append(f"{day:%d.%m.%Y};{cell}")
    (dest / "daily.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    observed = np.array([math.nan if d == 3 else float(f"{true_means[d] * 1100:.6f}") / 1000 for d in range(days)])
    return dest, true_means, observed


def test_run_prints_and_writes_the_fit_on_daily_means(example, tmp_path, capsys):
    dest, sim_means, observed = example
    matched = tmp_path / "matched.csv"
    assert cli.main(["run", str(dest / "params.csv"), "--quiet", "--obs", str(dest / "daily.csv"),
                     "--matched", str(matched), "--outlet", str(tmp_path / "o.csv"), "--qj", str(tmp_path / "q.csv")]) == 0
    line = capsys.readouterr().out.splitlines()[1]
    n = len(observed)
    expected = metrics.evaluate(sim_means, observed, 24)
    assert line.startswith(f"quellmar: observed R8: {n - 1} of {n} steps of one day, against the mean flows of each, "
                           f"NSE {expected['nse']:.3f},")
    assert f"PBIAS {expected['pbias']:.1f} %" in line and "PBIAS 9.1 %" in line
    rows = [r.split(",") for r in matched.read_text(encoding="utf-8").splitlines() if not r.startswith("#")]
    assert rows[0] == ["time", "R8 observed", "R8 simulated"]
    assert [r[0] for r in rows[1:3]] == ["2023-06-01 00:00", "2023-06-02 00:00"]
    np.testing.assert_allclose([float(r[2]) for r in rows[1:]], sim_means, rtol=1e-15)
    assert rows[4][1] == "" and float(rows[1][1]) == observed[0]


def test_matched_needs_obs(example, tmp_path, capsys):
    dest = example[0]
    out = tmp_path / "m.csv"
    assert cli.main(["run", str(dest / "params.csv"), "--quiet", "--matched", str(out)]) == 1
    assert "give --obs too" in capsys.readouterr().err and not out.exists()


def test_calibration_fits_daily_means_and_writes_them(example, tmp_path):
    from quellmar.workflows.calibrate import calibrate

    dest, _sim, observed = example
    out = tmp_path / "cal"
    result = calibrate(str(dest / "params.csv"), str(dest / "daily.csv"), str(dest / "space.csv"), budget=20,
                       calibration=":2023-06-14", validation="2023-06-15:", out=str(out))
    means = result.series[:len(observed) * 24].reshape(-1, 24).mean(axis=1)
    for period, days in (("calibration", slice(0, 14)), ("validation", slice(14, None))):
        expected = metrics.evaluate(means[days], observed[days], 24)
        assert result.metrics[period]["kge"] == pytest.approx(expected["kge"], rel=1e-12)
        assert result.metrics[period]["n"] == np.isfinite(observed[days]).sum()
    assert result.objective == pytest.approx(result.metrics["calibration"]["kge"], rel=1e-12)
    matched = (out / "matched.csv").read_text(encoding="utf-8").splitlines()
    assert matched[1] == "time,R8 observed,R8 simulated" and len(matched) == 2 + len(observed)


def test_sensitivity_scores_members_on_daily_means(example):
    from quellmar.workflows import ensemble as ens

    dest, _sim, observed = example
    ds = ens.sensitivity(str(dest / "params.csv"), str(dest / "space.csv"), method="morris", n=2,
                         obs=str(dest / "daily.csv"), objective="nse")
    assert ds.attrs["figure"] == "nse of daily means"
    q = ds["outflow"].values[:, :, 0]
    means = q[:, :len(observed) * 24].reshape(len(q), -1, 24).mean(axis=-1)
    np.testing.assert_allclose(ds["figure"].values, metrics.nse(means, observed), rtol=1e-12)
