"""quellmar init: a lumped basin from a gauge's record, and the daily record shipped to try it on."""
import math
import os
from datetime import datetime, timedelta

import pytest

import quellmar
from quellmar import cli, dataio
from quellmar.io.gauge import read_gauge
from quellmar.io.observed import load_observed

GAUGE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "gauge", "gauge.csv")
AREA = 48.5


def record(tmp_path, rows, head="Datum;rain;tmax;tmin;Q [l/s]", name="g.csv"):
    path = tmp_path / name
    path.write_text(head + "\n" + "".join(r + "\n" for r in rows), encoding="utf-8")
    return str(path)


def days(n, rain="2,5", q="1200", start=datetime(2021, 3, 1)):
    return [f"{start + timedelta(days=k):%d.%m.%Y};{rain};12,0;4,0;{q}" for k in range(n)]


def init(tmp_path, capsys, gauge, *extra, area=AREA):
    dest = tmp_path / "basin"
    status = cli.main(["init", str(dest), "--gauge", gauge, "--area", str(area), *extra])
    out, err = capsys.readouterr()
    return status, dest, out, err


def test_the_written_basin_reads_and_keeps_the_record(tmp_path, capsys):
    rows = days(10)
    rows[4] = rows[4].replace(";2,5;", ";;")  # a day of rain missing: filled when the basin is read
    rows[6] = rows[6].replace(";1200", ";")   # a day without discharge
    status, dest, out, err = init(tmp_path, capsys, record(tmp_path, rows))
    assert status == 0, err
    assert sorted(os.listdir(dest)) == ["data-test.csv", "obs.csv", "params.csv", "space.csv"]
    with pytest.warns(dataio.TableWarning, match="1 missing value filled"):
        params, forcing = dataio.load_basin(dest / "params.csv")
    g, hrus, chan_db, topo = params
    assert g["pet_method"] == "hamon" and hrus[1]["hru_area"] == AREA and topo == ["R1"]
    ts, precip, tmax = forcing[0], forcing[1]["P"], forcing[2]
    assert len(ts) == 240 and ts[0] == datetime(2021, 3, 1)
    assert math.fsum(precip) == pytest.approx(25.0)  # ten days of 2.5 mm, the missing one interpolated
    assert tmax == [12.0] * 240
    obs = load_observed(dest / "obs.csv", ts, topo)
    assert obs.step_hours == 24 and obs.count("R1") == 9
    assert obs.step_series("R1")[0] == 1.2  # 1200 l/s
    assert "gaps in rain: 1 missing of 10 rows" in out and "gaps in Q" not in out
    assert "gaps in flow: 1 missing of 10 rows" in out


def test_the_report_gives_annual_figures_and_the_runoff_ratio(tmp_path, capsys):
    # 2.5 mm a day of rain; 1.2 m3/s over 48.5 km2 is 2.138 mm a day.
    status, _dest, out, _err = init(tmp_path, capsys, record(tmp_path, days(30)))
    assert status == 0
    rain = 2.5 * 365.25
    runoff = 1.2 * 86400 / (AREA * 1e6) * 1000 * 365.25
    assert f"per year: rain {rain:.0f} mm, runoff {runoff:.0f} mm" in out
    assert f"runoff ratio {runoff / rain:.2f}" in out
    assert "warning" not in out


@pytest.mark.parametrize("extra, q", [
    (["--flow-unit", "m3/s"], 1200.0),   # litres per second taken for m3/s: the ratio gives it away
    ([], 1.2),
])
def test_a_unit_mistake_shows_in_the_runoff_ratio(tmp_path, capsys, extra, q):
    ratio = q * 86400 / (AREA * 1e6) * 1000 / 2.5
    status, _dest, out, _err = init(tmp_path, capsys, record(tmp_path, days(30)), *extra)
    assert status == 0
    assert f"runoff ratio {ratio:.2f}" in out
    assert ("check the discharge's unit" in out) == (ratio > 1)


@pytest.mark.parametrize("rows, where, reason", [
    (days(3) + days(2, start=datetime(2021, 3, 5)), "line 5, column A (Datum)", "time step is not one day"),
    (days(3) + days(1, start=datetime(2021, 3, 3)), "line 5, column A (Datum)", "the same time as the row before"),
    (days(2)[::-1], "line 3, column A (Datum)", "earlier than the row before"),
    ([r.replace(";2,5;", ";;") if k in (2, 3, 4, 5) else r for k, r in enumerate(days(9))],
     "line 4, column B (rain)", "a gap of 4 missing rain values"),
    ([r.replace(";2,5;", ";;") if k == 0 else r for k, r in enumerate(days(5))],
     "line 2, column B (rain)", "reaches its first row"),
    ([r.replace(";2,5;", ";-9999;") if k == 2 else r for k, r in enumerate(days(5))],
     "line 4, column B (rain)", "negative rain"),
])
def test_bad_records_name_file_line_and_column_and_write_nothing(tmp_path, capsys, rows, where, reason):
    gauge = record(tmp_path, rows)
    status, dest, _out, err = init(tmp_path, capsys, gauge)
    assert status == 1
    assert err.startswith(f"quellmar: error: {gauge}, {where}: ") and reason in err, err
    assert not dest.exists()


@pytest.mark.parametrize("head, extra, area, reason", [
    ("Datum;rain;tmax;tmin;Q [ft3/s]", [], AREA, "unknown unit 'ft3/s'"),
    ("Datum;rain;tmax;tmin;Q [l/s]", [], 0, "the catchment area is a number of km2 above 0"),
    ("Datum;Niederschlag;tmax;tmin;Q", [], AREA, "no rain column found"),
    ("Datum;rain;tmax;tmin;Q", ["--flow", "Abfluss"], AREA, "has no column 'Abfluss'"),
    ("Datum;rain;tmax;Q", [], AREA, "a tmax column needs a tmin column"),
])
def test_bad_columns_units_and_areas_are_refused(tmp_path, capsys, head, extra, area, reason):
    rows = [r.rsplit(";", 2)[0] + ";" + r.rsplit(";", 1)[1] if head.count(";") == 3 else r for r in days(3)]
    status, dest, _out, err = init(tmp_path, capsys, record(tmp_path, rows, head), *extra, area=area)
    assert status == 1 and reason in err, err
    assert not dest.exists()


def test_a_basin_already_there_is_kept_without_force(tmp_path, capsys):
    gauge = record(tmp_path, days(5))
    assert init(tmp_path, capsys, gauge)[0] == 0
    params = tmp_path / "basin" / "params.csv"
    params.write_text("my edits\n", encoding="utf-8")
    status, _dest, _out, err = init(tmp_path, capsys, gauge)
    assert status == 1 and "--force" in err and params.read_text(encoding="utf-8") == "my edits\n"
    assert init(tmp_path, capsys, gauge, "--force")[0] == 0
    assert params.read_text(encoding="utf-8").startswith("# g: a lumped basin of 48.5 km2")


def test_the_shipped_record_is_what_its_script_makes(tmp_path):
    import importlib.util

    spec = importlib.util.spec_from_file_location("make_gauge", os.path.join(os.path.dirname(GAUGE), "make_gauge.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.main(tmp_path / "gauge.csv")
    assert (tmp_path / "gauge.csv").read_bytes() == open(GAUGE, "rb").read()
    g = read_gauge(GAUGE)
    assert len(g.times) == 1096 and g.step == timedelta(days=1) and g.flow_unit == "l/s"
    assert [n for _k, n in g.gaps("flow")] == [11] and len(g.gaps("rain")) == 2


def test_the_shipped_record_calibrates_back_to_its_parameters(tmp_path, capsys):
    from quellmar.workflows.calibrate import calibrate

    assert cli.main(["example", str(tmp_path / "rec"), "--daily"]) == 0
    assert "quellmar init" in capsys.readouterr().out
    status, dest, _out, _err = init(tmp_path, capsys, str(tmp_path / "rec" / "gauge.csv"))
    assert status == 0
    result = calibrate(str(dest / "params.csv"), str(dest / "obs.csv"), str(dest / "space.csv"), budget=600,
                       pet="hamon", calibration=":2021-12-31", validation="2022-01-01:")
    # The record was made by this basin with other parameters: the fit finds daily flows close to it,
    # in the year it has not seen too.
    for period in ("calibration", "validation"):
        assert result.metrics[period]["kge"] > 0.97 and abs(result.metrics[period]["pbias"]) < 3
    assert result.metrics["validation"]["n"] == 365


def test_a_depth_of_runoff_is_kept_as_the_record_gives_it(tmp_path, capsys):
    # 1.8 mm a day over 48.5 km2: 87,300 m3 a day, 1.0104 m3/s.
    gauge = record(tmp_path, days(4, q="1,8"), head="Datum;rain;tmax;tmin;Q [mm]")
    status, dest, out, _err = init(tmp_path, capsys, gauge)
    assert status == 0
    assert (dest / "obs.csv").read_text(encoding="utf-8").splitlines()[:2] == [
        "time [1 day],R1 [mm 48.5 km2]", "2021-03-01 00:00,1.8"]
    ts = dataio.load_basin(dest / "params.csv")[1][0]
    obs = load_observed(dest / "obs.csv", ts, ["R1"])
    assert obs.step_series("R1")[0] == pytest.approx(1.8 * AREA * 1000 / 86400, rel=1e-15)
    assert "runoff ratio 0.72" in out
