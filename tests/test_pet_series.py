"""Potential evapotranspiration as a series per gauge (pet_method "series",
the forcing columns pet[GAUGE]) and the HRU field pet_factor: the same bits
on simulate, the engine's plain and Num paths and run_many; the forcing
columns read, checked and located."""
import contextlib
import copy
import io
import os
from fractions import Fraction

import pytest

np = pytest.importorskip("numpy")

from quellmar import _engine, cli, core, dataio, fast  # noqa: E402
from quellmar.dataio import TableError  # noqa: E402
from basins import every_type_basin  # noqa: E402
from test_dataio import FORCING, PARAMS, assert_located  # noqa: E402
from test_fast import assert_matches_simulate, forcing_kwargs  # noqa: E402

STEPS = 40


def hamon_series(g, f):
    """The PET of every step by Hamon's method, as simulate takes it: the
    month's coefficient and the mean of tmax and tmin."""
    coefs = g.get("hamon_coef_monthly") or [g.get("hamon_coef", 0.1651)] * 12
    return [core.compute_hamon_pet(coefs[ts.month - 1], 0.5 * (hi + lo))
            for ts, hi, lo in zip(f["timestamps"], f["tmax_by_step"], f["tmin_by_step"])]


@pytest.fixture
def basin_inputs():
    g, c, order, f = every_type_basin(STEPS)
    c["I"]["chan_type"] = 77  # an unknown integer code: the linear reservoir
    c["B"]["hru"].update(ofp_alpha=2.0, ofp_length=60.0, ofp_route_time=5.0)  # one overland plane
    return g, c, order, f


def with_series(precip, series_by_gauge):
    out = dict(precip)
    out.update((f"pet[{gauge}]", list(s)) for gauge, s in series_by_gauge.items())
    return out


def on_every_path(args, kwargs, **overrides):
    """The engine's run on both paths and as a member of run_many, each equal
    to simulate's bit for bit; the plain run's result."""
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    res = assert_matches_simulate(args, kwargs, basin, **overrides)
    assert _engine.last_run_path() == ("plain", None)
    _engine.set_plain_path(False)
    try:
        num = basin.run(fast.QUANTITIES, **overrides)
        assert _engine.last_run_path()[0] == "num"
    finally:
        _engine.set_plain_path(True)
    many = basin.run_many([dict(overrides), dict(overrides)], quantities=fast.QUANTITIES, threads=2)
    for q in fast.QUANTITIES:
        assert np.array_equal(num[q].view(np.int64), res[q].view(np.int64)), q
        assert np.array_equal(many[q][1].view(np.int64), res[q].view(np.int64)), q
    return res


def test_a_series_equal_to_hamons_figures_gives_hamons_run_on_every_path(basin_inputs):
    g, c, order, f = basin_inputs
    hamon = fast.prepare(*copy.deepcopy((g, c, order, f["precip"])), **forcing_kwargs(f, "hamon"))
    expected = hamon.run(fast.QUANTITIES)
    pet = hamon_series(g, f)
    precip = with_series(f["precip"], {"g1": pet, "g2": pet})
    got = on_every_path((g, c, order, precip), forcing_kwargs(f, "series"))
    for q in fast.QUANTITIES:
        assert np.array_equal(got[q].view(np.int64), expected[q].view(np.int64)), q


def test_each_hru_reads_the_series_of_its_own_gauge(basin_inputs):
    g, c, order, f = basin_inputs
    wet = [0.25] * STEPS
    base = on_every_path((g, c, order, with_series(f["precip"], {"g1": wet, "g2": wet})),
                         forcing_kwargs(f, "series"))
    dry = on_every_path((g, c, order, with_series(f["precip"], {"g1": wet, "g2": [0.0] * STEPS})),
                        forcing_kwargs(f, "series"))
    on_g2 = [k for k, cid in enumerate(base.reaches) if c[cid]["hru"]["hru_psta"] == "g2"]
    on_g1 = [k for k in range(len(base.reaches)) if k not in on_g2]
    assert on_g1 and on_g2
    assert np.array_equal(dry["et"][:, on_g1], base["et"][:, on_g1])
    assert not dry["et"][:, on_g2].any() and base["et"][:, on_g2].any()


@pytest.mark.parametrize("method", ["epan", "hamon", "series"])
def test_pet_factor_scales_the_pet_of_its_hru(basin_inputs, method):
    g, c, order, f = basin_inputs
    pet = [0.05 + 0.01 * (k % 7) for k in range(STEPS)]
    precip = with_series(f["precip"], {"g1": pet, "g2": pet})
    kwargs = forcing_kwargs(f, method)
    plain = on_every_path((g, c, order, precip), kwargs)
    # A factor of 1 on every HRU is today's run; an override and a field in the
    # records give the same run.
    ones = copy.deepcopy(c)
    for rec in ones.values():
        rec["hru"]["pet_factor"] = 1.0
    one = on_every_path((g, ones, order, precip), kwargs)
    scaled = copy.deepcopy(c)
    scaled["A"]["hru"]["pet_factor"] = 0.0
    by_field = on_every_path((g, scaled, order, precip), kwargs)
    by_override = fast.prepare(*copy.deepcopy((g, c, order, precip)), **copy.deepcopy(kwargs)).run(
        fast.QUANTITIES, hru={"pet_factor": {"A": 0.0}})
    a = list(plain.reaches).index("A")
    for q in fast.QUANTITIES:
        assert np.array_equal(one[q].view(np.int64), plain[q].view(np.int64)), q
        assert np.array_equal(by_override[q].view(np.int64), by_field[q].view(np.int64)), q
    assert not by_field["et"][:, a].any() and plain["et"][:, a].any()


def test_a_scaled_series_equals_the_series_times_its_factor(basin_inputs):
    g, c, order, f = basin_inputs
    pet = [0.03 + 0.02 * (k % 5) for k in range(STEPS)]
    factored = copy.deepcopy(c)
    for rec in factored.values():
        rec["hru"]["pet_factor"] = 1.3
    got = on_every_path((g, factored, order, with_series(f["precip"], {"g1": pet, "g2": pet})),
                        forcing_kwargs(f, "series"))
    scaled = [p * 1.3 for p in pet]
    want = on_every_path((g, c, order, with_series(f["precip"], {"g1": scaled, "g2": scaled})),
                         forcing_kwargs(f, "series"))
    for q in fast.QUANTITIES:
        assert np.array_equal(got[q].view(np.int64), want[q].view(np.int64)), q


def test_simulate_and_the_engine_name_a_gauge_without_its_series(basin_inputs):
    g, c, order, f = basin_inputs
    precip = with_series(f["precip"], {"g1": [0.1] * STEPS})
    message = r"pet_method 'series' reads the PET series pet\[g2\] of gauge 'g2', which precip does not have"
    with pytest.raises(ValueError, match=message), contextlib.redirect_stdout(io.StringIO()):
        core.simulate(copy.deepcopy(g), copy.deepcopy(c), order, precip, **forcing_kwargs(f, "series"))
    with pytest.raises(ValueError, match=message):
        fast.prepare(g, c, order, precip, **forcing_kwargs(f, "series"))


# ---------------------------------------------------------------------------
# The forcing table's PET columns
# ---------------------------------------------------------------------------

def pet_forcing(tmp_path, names=("pet[north]", "pet[ south ]"), north=("0.1", "0.1", "0.15", "0.3"),
                south=("0.2", "0.2", "0.25", "0.0")):
    """The fixture forcing with two PET columns after the rain gauges."""
    rows = FORCING.read_text(encoding="utf-8").splitlines()
    out = [",".join(rows[0].split(",")[:3] + list(names) + rows[0].split(",")[3:])]
    for row, n, s in zip(rows[1:], north, south):
        cells = row.split(",")
        out.append(",".join(cells[:3] + [n, s] + cells[3:]))
    path = tmp_path / "forcing.csv"
    path.write_text("\n".join(out) + "\n", encoding="utf-8")
    return path


def test_the_pet_columns_are_read_under_their_gauges(tmp_path):
    path = pet_forcing(tmp_path)
    precip = dataio.load_precip(path)[1]
    assert precip["pet[north]"] == [0.1, 0.1, 0.15, 0.3]
    assert precip["pet[south]"] == [0.2, 0.2, 0.25, 0.0]
    assert precip["north"] == dataio.load_precip(FORCING)[1]["north"]
    params, forcing = dataio.load_basin(PARAMS, path, pet_method="series")
    assert forcing[1]["pet[north]"] == precip["pet[north]"]


@pytest.mark.parametrize("edit, line, column, reason", [
    ({"north": ("0.1", "0.1", "-0.15", "0.3")}, 4, "pet[north]", "negative potential evapotranspiration -0.15"),
    ({"north": ("0.1", "", "0.15", "0.3")}, 3, "pet[north]", "empty cell"),
    ({"names": ("pet[north]", "PET[north]")}, 1, "PET[north]", "the same series as column 'pet[north]'"),
    ({"names": ("pet[north]", "pet[]")}, 1, "pet[]", "a PET column names its gauge"),
])
def test_a_bad_pet_column_is_refused_at_its_cell(tmp_path, edit, line, column, reason):
    path = pet_forcing(tmp_path, **edit)
    with pytest.raises(TableError) as info:
        dataio.load_precip(path)
    assert_located(info.value, path, line, column)
    assert reason in info.value.reason


def test_the_series_method_needs_the_column_of_every_hrus_gauge(tmp_path):
    path = pet_forcing(tmp_path, names=("pet[north]", "pet[west]"))
    with pytest.warns(dataio.TableWarning, match=r"pet\[west\].*no HRU reads that gauge"):
        dataio.load_basin(PARAMS, path)  # the table's own method reads no series
    with pytest.raises(TableError) as info:
        dataio.load_basin(PARAMS, path, pet_method="series")
    assert info.value.column == "hru_psta"
    assert "has no column pet[south]" in info.value.reason


def test_run_with_the_series_method_writes_what_the_engine_gives(tmp_path, capsys):
    path = pet_forcing(tmp_path)
    outlet = tmp_path / "outlet.csv"
    code = cli.main(["run", str(PARAMS), "--data", str(path), "--pet", "series", "--quiet",
                     "--outlet", str(outlet), "--qj", str(tmp_path / "QJ.csv")])
    assert code == 0, capsys.readouterr().err
    g, _h, c, order = dataio.load_params(PARAMS)
    ts, precip, tmax, tmin, route_on, source, resobs, fenhong = dataio.load_precip(path)
    res = fast.prepare(g, c, order, precip, ts, tmax, tmin, "series", source, resobs, fenhong, 9, route_on).run()
    rows = outlet.read_text(encoding="utf-8").splitlines()
    last = rows[-1].split(",")
    assert [float(v) for v in last[-len(res.reaches):]] == pytest.approx(res["outflow"][-1].tolist(), rel=1e-6)
    # Without a PET column for a gauge an HRU reads, the command stops at that HRU's cell.
    broken = pet_forcing(tmp_path, names=("pet[north]", "pet[west]"))
    assert cli.main(["run", str(PARAMS), "--data", str(broken), "--pet", "series", "--quiet",
                     "--outlet", str(outlet)]) != 0
    assert "has no column pet[south]" in capsys.readouterr().err


@pytest.mark.parametrize("pet, factor", [
    (0.125, None),
    (0.125, 0.8),
    (1, Fraction(1, 2)),    # an int series and an exact factor: Python's arithmetic and types
    (0.0, 3),
])
def test_simulate_takes_the_series_and_the_factor_as_python_does(basin_inputs, pet, factor):
    from test_simulate import basin_kwargs, compare_with_python

    g, c, order, f = basin_inputs
    if factor is not None:
        for cid in ("A", "E"):
            c[cid]["hru"]["pet_factor"] = factor
    precip = with_series(f["precip"], {"g1": [pet] * STEPS, "g2": [0.2] * STEPS})
    (res, _report, _warns), _ = compare_with_python((g, c, order, precip), basin_kwargs(f, "series"), runs=2)
    assert res[0] == "ok"
    # Without the series of a gauge an HRU reads, both stop with the same error.
    del precip["pet[g2]"]
    (res, _report, _warns), _ = compare_with_python((g, c, order, precip), basin_kwargs(f, "series"))
    assert res[0] == "raise"


def test_a_run_split_through_a_state_is_the_single_run(basin_inputs):
    g, c, order, f = basin_inputs
    c["C"]["hru"]["pet_factor"] = 0.7
    pet = [0.02 * (k % 9) for k in range(STEPS)]
    basin = fast.prepare(g, c, order, with_series(f["precip"], {"g1": pet, "g2": pet[::-1]}),
                         **forcing_kwargs(f, "series"))
    whole = basin.run(fast.QUANTITIES)
    first = basin.run(fast.QUANTITIES, steps=17)
    rest = basin.run(fast.QUANTITIES, state=first.state)
    for q in fast.QUANTITIES:
        joined = np.concatenate([first[q], rest[q]])
        assert np.array_equal(joined.view(np.int64), whole[q].view(np.int64)), q


def test_the_bmi_steps_a_basin_with_pet_series(tmp_path):
    pytest.importorskip("bmipy")
    from quellmar.bmi import QuellmarBmi

    forcing = pet_forcing(tmp_path)
    config = tmp_path / "basin.yaml"
    config.write_text(f"parameters: {PARAMS}\nforcing: {forcing.name}\npet_method: series\n", encoding="utf-8")
    whole = fast.from_files(str(PARAMS), str(forcing), pet_method="series").run(("outflow",)).outflow
    m = QuellmarBmi()
    m.initialize(str(config))
    buf = np.empty(m.get_grid_size(m.get_var_grid("channel_water__volume_flow_rate")))
    got = []
    for _ in range(len(whole)):
        m.update()
        got.append(m.get_value("channel_water__volume_flow_rate", buf).copy())
    assert np.array(got).tobytes() == whole.tobytes()


def test_a_calibration_scales_the_series_and_its_table_keeps_the_method(tmp_path, capsys):
    pytest.importorskip("scipy")
    pytest.importorskip("matplotlib")
    import shutil

    import quellmar

    example = tmp_path / "b"
    shutil.copytree(os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach"), example)
    rows = (example / "data-test.csv").read_text(encoding="utf-8").splitlines()
    lines = [rows[0].replace("north,south,", "north,south,pet[north],pet[south],")]
    for row in rows[1:]:
        cells = row.split(",")
        day = 8 <= int(cells[0][11:13]) <= 18
        lines.append(",".join(cells[:3] + (["0.3", "0.25"] if day else ["0.02", "0.01"]) + cells[3:]))
    data = example / "pet.csv"
    data.write_text("\n".join(lines) + "\n", encoding="utf-8")
    basin = fast.from_files(str(example / "params.csv"), str(data), pet_method="series")
    q = basin.run(hru={"pet_factor": 0.6}).outflow[:, -1]
    (tmp_path / "obs.csv").write_text("time,R8\n" + "".join(
        f"{t:%Y-%m-%d %H:%M},{float(v)!r}\n" for t, v in zip(basin.timestamps, q)), encoding="utf-8")
    (tmp_path / "space.csv").write_text("field,where,lower,upper,scale\npet_factor,all,0.2,1.5,linear\n",
                                        encoding="utf-8")
    out = tmp_path / "out"
    assert cli.main(["calibrate", str(example / "params.csv"), "--data", str(data), "--pet", "series",
                     "--obs", str(tmp_path / "obs.csv"), "--space", str(tmp_path / "space.csv"),
                     "--budget", "60", "--workers", "0", "--out", str(out)]) == 0
    text = capsys.readouterr().out
    best = float(text.split("pet_factor = ")[1].split()[0])
    assert abs(best - 0.6) < 0.05
    # The written table names the method and holds the factor: run as it stands, it is the best member.
    g, hrus, _c, _o = dataio.load_params(out / "params.csv")
    assert g["pet_method"] == "series" and all("pet_factor" in h for h in hrus.values())
    written = fast.from_files(str(out / "params.csv"), str(data), pet_method=g["pet_method"]).run().outflow
    factors = {h["pet_factor"] for h in hrus.values()}
    assert len(factors) == 1
    assert written.tobytes() == basin.run(hru={"pet_factor": factors.pop()}).outflow.tobytes()
