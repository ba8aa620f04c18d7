"""Ensembles and sensitivity: samples, the Dataset and its NetCDF file, the commands."""
import os

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("scipy")
pytest.importorskip("SALib")
pytest.importorskip("h5netcdf")

import quellmar  # noqa: E402
from quellmar import cli, fast  # noqa: E402
from quellmar.workflows import ensemble as ens  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
PARAMS = os.path.join(EXAMPLE, "params.csv")
SPACE = "field,where,lower,upper,scale\nsoil_moist_max,all,150,300,linear\nres_k,R2,1,30,log\n"


@pytest.fixture
def space(tmp_path):
    path = tmp_path / "space.csv"
    path.write_text(SPACE, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("sampler", ens.SAMPLERS)
def test_members_are_the_sampled_parameters_and_their_runs(space, sampler):
    ds = ens.ensemble(PARAMS, space, n=8, sampler=sampler, seed=3, reaches=["R8", "R3"])
    assert ds["outflow"].dims == ("member", "time", "reach") and ds["outflow"].shape == (8, 672, 2)
    smm, rk = ds["soil_moist_max"].values, ds["res_k"].values
    assert ((100 <= smm) & (smm <= 300)).all() and ((1 <= rk) & (rk <= 30)).all()
    assert ds["res_k"].attrs["scale"] == "log" and ds["outflow"].attrs["units"] == "m3 s-1"
    basin = fast.from_files(PARAMS)
    k = 5
    one = basin.run(hru={"soil_moist_max": float(smm[k])}, chan={"res_k": {"R2": float(rk[k])}})
    assert ds["outflow"].sel(reach="R3").values[k].tobytes() == one.outflow[:, one.column("R3")].tobytes()


def test_further_quantities_are_kept_as_their_own_variables(space):
    ds = ens.ensemble(PARAMS, space, n=4, reaches=["R8", "R6"], quantities=("outflow", "q_local", "bal"))
    assert [v for v in ds.data_vars] == ["outflow", "q_local", "bal", "outflow_peak", "q_local_peak", "bal_peak",
                                         "outflow_volume"]
    assert ds["q_local"].attrs["units"] == "mm" and ds["q_local"].shape == (4, 672, 2)
    basin = fast.from_files(PARAMS)
    k = 2
    one = basin.run(["outflow", "q_local", "bal"], hru={"soil_moist_max": float(ds["soil_moist_max"][k])},
                    chan={"res_k": {"R2": float(ds["res_k"][k])}})
    for q in ("outflow", "q_local", "bal"):
        for r in ("R8", "R6"):
            assert ds[q].sel(reach=r).values[k].tobytes() == one[q][:, one.column(r)].tobytes(), (q, r)
    with pytest.raises(ValueError, match="unknown quantity 'flow'; choose from precip, "):
        ens.ensemble(PARAMS, space, n=2, quantities=("flow",))


def test_sobol_ranks_the_parameter_that_drives_the_peak(space):
    ds = ens.sensitivity(PARAMS, space, method="sobol", n=32, figure="peak")
    assert ds.sizes["member"] == 32 * (2 + 2)
    st = dict(zip(ds["parameter"].values, ds["ST"].values))
    # The parameter whose sweep alone (the other at mid-range) spreads the outlet peak more ranks first.
    basin = fast.from_files(PARAMS)
    sweep = np.linspace(0, 1, 9)
    spread_smm = np.ptp(basin.run_many(hru={"soil_moist_max": 100 + 200 * sweep}, chan={"res_k": {"R2": 30 ** 0.5}},
                                       reaches="R8", series=False, reduce=("peak",))["outflow", "peak"])
    spread_rk = np.ptp(basin.run_many(hru={"soil_moist_max": 200.0}, chan={"res_k": {"R2": 30.0 ** sweep}},
                                      reaches="R8", series=False, reduce=("peak",))["outflow", "peak"])
    first, second = ("res_k[R2]", "soil_moist_max") if spread_rk > spread_smm else ("soil_moist_max", "res_k[R2]")
    assert st[first] > st[second]
    np.testing.assert_array_equal(ds["figure"].values, ds["outflow"].sel(reach="R8").max("time").values)


def test_morris_indices(space):
    ds = ens.sensitivity(PARAMS, space, method="morris", n=6, figure="volume")
    assert ds.sizes["member"] == 6 * 3
    assert set(ds.data_vars) >= {"mu_star", "sigma", "outflow"}
    # The figure is each member's outlet volume over the run, m3.
    volume = ds["outflow"].sel(reach="R8").values.sum(axis=1) * 3600.0
    np.testing.assert_allclose(ds["figure"].values, volume, rtol=1e-12)
    # The soil store decides how much rain leaves the basin; a reservoir only delays it.
    mu = dict(zip(ds["parameter"].values, ds["mu_star"].values))
    assert mu["soil_moist_max"] > 100 * mu["res_k[R2]"] > 0


def test_commands_write_netcdf_and_plots(space, tmp_path, capsys):
    nc, png = tmp_path / "e.nc", tmp_path / "e.png"
    assert cli.main(["ensemble", PARAMS, "--space", space, "--n", "5", "--workers", "0", "--netcdf", str(nc),
                     "--plot", str(png)]) == 0
    assert capsys.readouterr().out.startswith("quellmar: ensemble of 5 members (lhs), 672 steps, ")
    with xr.open_dataset(nc, engine="h5netcdf") as ds:
        assert ds["outflow"].shape == (5, 672, 1) and ds.attrs["sampler"] == "lhs"
        assert ds["soil_moist_max"].dims == ("member",)
    assert png.read_bytes()[:4] == b"\x89PNG"
    nc2 = tmp_path / "s.nc"
    assert cli.main(["sensitivity", PARAMS, "--space", space, "--method", "morris", "--n", "4", "--workers", "0",
                     "--netcdf", str(nc2), "--plot", str(tmp_path / "s.png")]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[1].startswith("  soil_moist_max: mu_star ") and " +/- " in lines[1].split(", sigma")[0]
    assert cli.main(["ensemble", PARAMS, "--space", space, "--n", "0", "--workers", "0",
                     "--netcdf", str(tmp_path / "z.nc")]) == 1
    assert "at least 1 member" in capsys.readouterr().err and not (tmp_path / "z.nc").exists()
    # A sampler's warning is one line of the command's, not the library's source line.
    assert cli.main(["ensemble", PARAMS, "--space", space, "--n", "3", "--sampler", "sobol", "--workers", "0",
                     "--netcdf", str(tmp_path / "w.nc")]) == 0
    err = capsys.readouterr().err
    assert err.startswith("quellmar: warning: ") and "power of 2" in err and err.count("\n") == 1


def test_the_earlier_threads_keyword_runs_on_that_many_engine_threads(space, monkeypatch):
    # Callers of the earlier form (workers=0 in this process, threads=T engine threads) get T threads,
    # and the same members as workers=T.
    from quellmar.workflows import common

    asked = []
    real = common.check_workers
    monkeypatch.setattr(common, "check_workers", lambda w: asked.append(w) or real(w))
    old = ens.ensemble(PARAMS, space, n=4, reaches=["R8"], workers=0, threads=3)
    new = ens.ensemble(PARAMS, space, n=4, reaches=["R8"], workers=3)
    assert asked == [3, 3]
    assert old["outflow"].values.tobytes() == new["outflow"].values.tobytes()
