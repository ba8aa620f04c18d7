"""Parameter tables that a calibration writes read back and give the run it
reported (a member that lowers a capacity starts the storage full, and the table says so); a space
whose members would set a storage above its capacity is refused."""
import csv
import io
import os
import shutil
import warnings

import numpy as np
import pytest

import quellmar
from quellmar import dataio, fast
from quellmar.dataio import TableError
from quellmar.workflows.space import load_space, write_params_table

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
FORCING = os.path.join(EXAMPLE, "data-test.csv")
SOIL_RECHR = 30.0


@pytest.fixture(scope="module")
def basin_dir(tmp_path_factory):
    """The example basin with a start value of the recharge zone, soil_rechr, of 30 mm in every HRU."""
    folder = tmp_path_factory.mktemp("written")
    for name in ("params.csv", "data-test.csv", "obs.csv"):
        shutil.copy(os.path.join(EXAMPLE, name), folder / name)
    lines = (folder / "params.csv").read_text(encoding="utf-8").split("\n")
    start = lines.index("[hru]") + 1
    end = lines.index("", start)
    for k in range(start, end):
        cells = next(csv.reader([lines[k]]))
        cells.append("soil_rechr" if k == start else repr(SOIL_RECHR))
        lines[k] = ",".join(cells)
    (folder / "params.csv").write_text("\n".join(lines), encoding="utf-8")
    return folder


def read_quietly(path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the written table reads back without a doubtful cell
        return dataio.load_params(path)


def assert_same_run(written, source, overrides):
    """The written table's run equals the source's run with the overrides, in every quantity, bit for bit."""
    got = fast.from_files(str(written), FORCING).run(fast.QUANTITIES)
    want = fast.from_files(str(source), FORCING).run(fast.QUANTITIES, hru=overrides.get("hru"),
                                                    chan=overrides.get("chan"))
    for name in fast.QUANTITIES:
        assert np.array_equal(got[name], want[name]), name


def hru_rows(path):
    lines = path.read_text(encoding="utf-8").split("\n")
    start = lines.index("[hru]") + 1
    return list(csv.DictReader(io.StringIO("\n".join(lines[start:lines.index("", start)]))))


def test_a_calibration_below_the_start_storage_writes_a_table_that_gives_its_best_run(basin_dir, tmp_path):
    pytest.importorskip("scipy")
    pytest.importorskip("matplotlib")
    from quellmar.workflows import calibrate as cal

    # Every soil_rechr_max of the space lies below the table's soil_rechr.
    space = tmp_path / "space.csv"
    space.write_text("field,where,lower,upper,scale\nsoil_rechr_max,all,5,25,linear\n", encoding="utf-8")
    params = basin_dir / "params.csv"
    res = cal.calibrate(str(params), str(basin_dir / "obs.csv"), str(space), budget=8, workers=0,
                        out=str(tmp_path / "cal"))
    written = tmp_path / "cal" / "params.csv"
    g, hrus, _chan_db, _topo = read_quietly(written)
    best = res.best["soil_rechr_max"]
    assert all(rec["soil_rechr_max"] == best and rec["soil_rechr"] == best for rec in hrus.values())
    assert dataio.table_pet_method(g) == "epan"
    for row in hru_rows(written):
        assert row["comment"] == (f"soil_rechr {SOIL_RECHR!r} written as soil_rechr_max {best!r}: the run sets "
                                  "soil_rechr from the soil water before it reads it, so the run is the same")
    assert_same_run(written, params, res.overrides)
    run = fast.from_files(str(written), FORCING).run()
    assert np.array_equal(run.outflow[:, run.column(res.reach)], res.series)


def test_a_calibration_of_a_capacity_below_the_start_storage_gives_its_best_run_from_the_written_table(tmp_path):
    pytest.importorskip("scipy")
    from quellmar.workflows import calibrate as cal

    space = tmp_path / "space.csv"
    space.write_text("field,where,lower,upper,scale\nsoil_moist_max,all,80,120,linear\n", encoding="utf-8")
    params = os.path.join(EXAMPLE, "params.csv")
    res = cal.calibrate(params, os.path.join(EXAMPLE, "obs.csv"), str(space), budget=12, workers=0,
                        out=str(tmp_path / "cal"))
    written = tmp_path / "cal" / "params.csv"
    _g, hrus, _chan_db, _topo = read_quietly(written)
    best = res.best["soil_moist_max"]
    assert all(rec["initial_water_content"] == min(best, start)
               for rec, start in zip(hrus.values(), (140.0, 125.0, 130.0, 145.0, 130.0, 95.0, 125.0, 140.0)))
    assert_same_run(written, params, res.overrides)
    run = fast.from_files(str(written), FORCING).run()
    assert np.array_equal(run.outflow[:, run.column(res.reach)], res.series)


@pytest.mark.parametrize("overrides, held", [
    ({"hru": {"soil_rechr_max": 12.5}}, ("soil_rechr", 12.5)),
    ({"hru": {"soil_rechr_max": 400.0}}, ("soil_rechr_max", "soil_moist_max")),
    ({"hru": {"porosity": {"R1": 0.15}}}, ("garto_theta_front", 0.15)),
    # Below every HRU's initial soil water: each starts full.
    ({"hru": {"soil_moist_max": 90.0}}, ("initial_water_content", 90.0)),
])
def test_start_values_the_run_never_reads_above_their_limit_are_held_at_it(basin_dir, tmp_path, overrides, held):
    source = basin_dir / "params.csv"
    target = tmp_path / "params.csv"
    write_params_table(source, overrides, dataio.load_params(source)[2], target)
    _g, hrus, _chan_db, _topo = read_quietly(target)
    field, limit = held
    for hid, rec in hrus.items():
        if field == "garto_theta_front" and hid != 1:
            continue
        expected = rec[limit] if isinstance(limit, str) else limit
        assert rec[field] == expected, (hid, field)
    assert all(f"{field} " in row["comment"] and " written as " in row["comment"]
               for row in hru_rows(target) if field != "garto_theta_front" or row["hru_id"] == "1")
    assert_same_run(target, source, overrides)


def test_the_written_table_keeps_every_other_byte_and_adds_no_comment_when_nothing_is_held(tmp_path):
    source = os.path.join(EXAMPLE, "params.csv")
    target = tmp_path / "params.csv"
    write_params_table(source, {"chan": {"res_k": {"R2": 7.5}}}, dataio.load_params(source)[2], target)
    before = open(source, encoding="utf-8").read().split("\n")
    after = target.read_text(encoding="utf-8").split("\n")
    changed = [(a, b) for a, b in zip(before, after) if a != b]
    assert len(before) == len(after)
    assert changed == [(before[k], before[k].replace(",5.0,", ",7.5,")) for k, line in enumerate(before)
                       if line.startswith("R2,")]


@pytest.mark.parametrize("rows, message", [
    (["initial_water_content,R6,50,140,linear"],
     "line 2, column D (upper): initial_water_content up to 140 mm lies above soil_moist_max 130 mm of HRU 6 "
     "(reach R6): a member there would start over-full and spill the excess in its first hour, a "
     "start that no parameter table can hold; lower the upper bound to at most 130, or raise "
     "soil_moist_max in the parameter table"),
    (["conductivity,all,1,5,log", "soil_moist_max,all,145,300,linear", "initial_water_content,all,50,150,linear"],
     "line 3, column C (lower): soil_moist_max down to 145 mm lies below initial_water_content 150 mm of HRU 1 "
     "(reach R1): a member there would start over-full and spill the excess in its first hour, a "
     "start that no parameter table can hold; raise the lower bound to at least 150, or lower the "
     "upper bound of initial_water_content"),
    (["pref_flow_stor,all,0,5,linear"],
     "line 2, column D (upper): pref_flow_stor up to 5 mm lies above pref_flow_max 1.5 mm of HRU 6 (reach R6): "
     "a member there would start over-full and spill the excess in its first hour, a start that no parameter "
     "table can hold; lower the upper bound to at most "
     "1.5, or raise pref_flow_max in the parameter table"),
])
def test_a_space_that_could_set_a_storage_above_its_capacity_is_refused(tmp_path, rows, message):
    path = tmp_path / "space.csv"
    path.write_text("\n".join(["field,where,lower,upper,scale"] + rows) + "\n", encoding="utf-8")
    basin = fast.from_files(os.path.join(EXAMPLE, "params.csv"))
    with pytest.raises(TableError) as info:
        load_space(str(path), basin)
    assert str(info.value) == f"{path}, {message}"
    load_space(str(path))  # without a basin there are no start values to hold the bounds to


GLOBAL = "[global]\nkey,value\nbasin,Test\n\n"


@pytest.mark.parametrize("head, written", [
    (GLOBAL, "[global]\nkey,value\nbasin,Test\npet_method,hamon\n\n"),
    ("[global]\nkey,value\npet_method,epan,the pan\nbasin,Test\n\n",
     "[global]\nkey,value\npet_method,hamon,the pan\nbasin,Test\n\n"),
    ("[global]\npet_method,hamon\n\n", "[global]\npet_method,hamon\n\n"),
    ("", "[global]\npet_method,hamon\n\n"),
])
def test_the_written_table_names_the_method_it_was_run_with(tmp_path, head, written):
    body = open(os.path.join(EXAMPLE, "params.csv"), encoding="utf-8").read()
    body = body[body.index("[nmonths]"):]
    source = tmp_path / "source.csv"
    source.write_text(f"# a table\n{head}{body}", encoding="utf-8")
    target = tmp_path / "params.csv"
    write_params_table(source, {}, dataio.load_params(source)[2], target, note="calibrated", pet_method="hamon")
    text = target.read_text(encoding="utf-8")
    assert text == f"# calibrated\n# a table\n{written}{body}"
    assert dataio.table_pet_method(read_quietly(target)[0]) == "hamon"
