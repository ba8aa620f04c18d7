"""Results as xarray, pandas and NetCDF: fast.Result, the model facade, quellmar run --netcdf."""
import os
import shutil
from datetime import timedelta, timezone

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pd = pytest.importorskip("pandas")
pytest.importorskip("h5netcdf")

import quellmar  # noqa: E402
from quellmar import cli, fast  # noqa: E402
from quellmar.io import results  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
PARAMS = os.path.join(EXAMPLE, "params.csv")


@pytest.fixture(scope="module")
def run():
    return fast.from_files(PARAMS).run(("outflow", "bal", "soil_moist_pct"))


def test_result_to_xarray_keeps_every_bit_and_unit(run, tmp_path):
    ds = run.to_xarray()
    assert ds["outflow"].dims == ("time", "reach")
    assert list(ds["reach"].values) == run.reaches
    assert ds["outflow"].attrs["units"] == "m3 s-1" and ds["bal"].attrs["units"] == "mm"
    assert ds["soil_moist_pct"].attrs["units"] == "1" and ds.attrs["utc_offset"] == "none"
    assert ds["time"].values[1] - ds["time"].values[0] == np.timedelta64(1, "h")
    path = tmp_path / "run.nc"
    results.write_netcdf(ds, path)
    with xr.open_dataset(path, engine="h5netcdf") as back:
        for q in ("outflow", "bal", "soil_moist_pct"):
            assert back[q].values.tobytes() == run[q].tobytes()
        assert back["outflow"].attrs["units"] == "m3 s-1"
        assert str(back["time"].values[0]) == "2023-06-01T00:00:00.000000000"


def test_result_to_dataframe(run):
    df = run.to_dataframe()
    assert df.shape == (len(run.timestamps), 3 * len(run.reaches))
    assert df.index[5] == run.timestamps[5]
    np.testing.assert_array_equal(df["outflow"]["R8"].to_numpy(), run.outflow[:, run.column("R8")])
    np.testing.assert_array_equal(df[("bal", "R3")].to_numpy(), run.bal[:, run.column("R3")])


def test_model_facade_results_match_the_fast_run(run):
    from quellmar.quellmar_model import QuellmarModel

    model = QuellmarModel(PARAMS)
    with pytest.raises(ValueError, match="has not run yet"):
        results.model_to_xarray(model)
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):
        model.run()
    ds = results.model_to_xarray(model, ("outflow", "bal"))
    assert ds["outflow"].values.tobytes() == run.outflow.tobytes()
    df = results.model_to_dataframe(model, ("outflow",))
    np.testing.assert_array_equal(df["outflow"].to_numpy(), run.outflow)


def test_aware_times_keep_their_offset_as_an_attribute():
    zone = timezone(timedelta(hours=2))
    from datetime import datetime

    times = [datetime(2024, 5, 1, h, tzinfo=zone) for h in range(3)]
    ds = results.result_to_xarray(["A"], times, {"outflow": np.ones((3, 1))})
    assert ds.attrs["utc_offset"] == "+02:00"
    assert str(ds["time"].values[0]) == "2024-05-01T00:00:00.000000000"   # the wall time of the label


def test_run_netcdf_holds_the_tables_and_observations(tmp_path, capsys):
    basin = tmp_path / "b"
    shutil.copytree(EXAMPLE, basin)
    obs = tmp_path / "obs.csv"
    obs.write_text("time,R8\n2023-06-01 03:00,1.25\n", encoding="utf-8")
    nc = tmp_path / "run.nc"
    outlet = tmp_path / "outlet.csv"
    assert cli.main(["run", str(basin / "params.csv"), "--quiet", "--netcdf", str(nc), "--obs", str(obs),
                     "--outlet", str(outlet), "--qj", str(tmp_path / "QJ.csv")]) == 0
    assert capsys.readouterr().out.splitlines()[0].endswith(f"wrote {outlet}, {tmp_path / 'QJ.csv'}, {nc}")
    table = pd.read_csv(outlet, skiprows=1, index_col="time")
    qj = pd.read_csv(tmp_path / "QJ.csv", skiprows=1, index_col="time")
    with xr.open_dataset(nc, engine="h5netcdf") as ds:
        np.testing.assert_array_equal(ds["outflow"].values, table.to_numpy())
        np.testing.assert_array_equal(ds["interval_runoff"].values, qj.to_numpy())
        observed = ds["observed_outflow"].sel(obs_reach="R8").values
        assert observed[3] == 1.25 and np.isnan(observed[[0, 1, 2, 4]]).all()


def test_run_netcdf_into_a_missing_folder_writes_nothing(tmp_path, capsys):
    outlet = tmp_path / "outlet.csv"
    assert cli.main(["run", PARAMS, "--quiet", "--netcdf", str(tmp_path / "no" / "run.nc"),
                     "--outlet", str(outlet), "--qj", str(tmp_path / "QJ.csv")]) == 1
    assert "the folder for the NetCDF file" in capsys.readouterr().err
    assert not outlet.exists()
