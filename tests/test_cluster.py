"""Many runs on a Dask cluster give the same results as in this process."""
import os
import warnings

import numpy as np
import pytest

pytest.importorskip("distributed")
pytest.importorskip("scipy")
pytest.importorskip("xarray")
pytest.importorskip("h5netcdf")

import quellmar  # noqa: E402
from quellmar import cli, fast  # noqa: E402
from quellmar.workflows import calibrate as cal  # noqa: E402
from quellmar.workflows import cluster  # noqa: E402
from quellmar.workflows import ensemble as ens  # noqa: E402
from quellmar.workflows.common import Loaded  # noqa: E402
from quellmar.workflows.runner import LocalRunner, MemberError  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
PARAMS = os.path.join(EXAMPLE, "params.csv")
SPACE = "field,where,lower,upper,scale\nsoil_moist_max,all,150,300,linear\nres_k,R2,1,30,log\n"


@pytest.fixture(scope="module")
def scheduler():
    """A local cluster of two single-threaded worker processes, for the whole module."""
    from dask.distributed import LocalCluster

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Port .* is already in use", category=UserWarning)
        lc = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with lc:
        yield lc.scheduler_address


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A space table and observations made by known parameters, every third hour missing."""
    folder = tmp_path_factory.mktemp("cluster")
    basin = fast.from_files(PARAMS)
    q = basin.run(hru={"soil_moist_max": 190.0}, chan={"res_k": {"R2": 9.0}}).outflow[:, -1]
    lines = ["time,R8"] + [f"{t:%Y-%m-%d %H:%M},{'' if k % 3 == 2 else repr(float(v))}"
                           for k, (t, v) in enumerate(zip(basin.timestamps, q))]
    (folder / "obs.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    (folder / "space.csv").write_text(SPACE, encoding="utf-8")
    return folder


def members(n, bad=None):
    out = [{"hru": {"soil_moist_max": 100.0 + 7.0 * k}, "chan": {"res_k": {"R2": 1.0 + 0.5 * k}}} for k in range(n)]
    if bad is not None:
        out[bad] = {"hru": {"soil_moist_max": 150.0}, "chan": {"res_k": {"R2": 0.0}}}
    return out


@pytest.mark.parametrize("batch_size", [None, 7])
def test_cluster_runner_series_and_progress_are_the_local_runners(scheduler, batch_size):
    basin = Loaded(PARAMS, None, "epan").basin()
    sets = members(23)
    expected = LocalRunner(basin, ["R8", "R3"]).series(sets)
    seen = []
    with cluster.ClusterRunner(basin, ["R8", "R3"], scheduler=scheduler, batch_size=batch_size,
                               progress=lambda done, total: seen.append((done, total))) as runner:
        got = runner.series(sets)
        tasks = len(runner._batches(len(sets)))
        # A per-member figure worked out on the workers, joined in member order.
        peaks = runner.series(sets, figure=lambda block: block[:, :, 0].max(axis=1))
    assert got.shape == expected.shape == (23, basin.n_steps, 2)
    assert got.tobytes() == expected.tobytes()
    assert peaks.tobytes() == expected[:, :, 0].max(axis=1).tobytes()
    assert tasks == (2 if batch_size is None else 4)
    assert seen[:tasks] == [(k, tasks) for k in range(1, tasks + 1)]


def test_a_failed_member_is_named_with_its_parameters_on_both_runners(scheduler):
    basin = Loaded(PARAMS, None, "epan").basin()
    sets = members(20, bad=13)
    single = None
    try:
        basin.run(**sets[13])
    except Exception as exc:  # noqa: BLE001 - the single run's error is the expected text
        single = f"{type(exc).__name__}: {exc}"
    assert single is not None
    expected = f"member 14 (soil_moist_max=150.0, res_k[R2]=0.0) failed: {single}"
    with pytest.raises(MemberError) as local:
        LocalRunner(basin, ["R8"]).series(sets)
    with cluster.ClusterRunner(basin, ["R8"], scheduler=scheduler, batch_size=6) as runner:
        with pytest.raises(MemberError) as remote:
            runner.series(sets)
        # The cluster runs on after a failed task.
        assert runner.series(members(3)).tobytes() == LocalRunner(basin, ["R8"]).series(members(3)).tobytes()
    assert str(local.value) == str(remote.value) == expected
    assert "\n" not in expected


def test_ensemble_and_sensitivity_on_the_cluster_equal_one_process(scheduler, files):
    space = str(files / "space.csv")
    here = ens.ensemble(PARAMS, space, n=32, sampler="sobol", seed=2, reaches=["R8", "R2"])
    there = ens.ensemble(PARAMS, space, n=32, sampler="sobol", seed=2, reaches=["R8", "R2"], scheduler=scheduler)
    assert there["outflow"].values.tobytes() == here["outflow"].values.tobytes()
    assert there.identical(here)
    kw = dict(method="morris", n=6, seed=4, obs=str(files / "obs.csv"), objective="nse")
    assert ens.sensitivity(PARAMS, space, scheduler=scheduler, **kw).identical(ens.sensitivity(PARAMS, space, **kw))


@pytest.mark.parametrize("algorithm", ["de", "dds"])
def test_calibration_trace_on_the_cluster_is_one_process_trace(scheduler, files, algorithm):
    if algorithm == "dds":
        pytest.importorskip("spotpy")
    kw = dict(calibration="2023-06-01:2023-06-16", validation="2023-06-17:", seed=5, algorithm=algorithm,
              budget=240 if algorithm == "de" else 25)
    args = (PARAMS, str(files / "obs.csv"), str(files / "space.csv"))
    here = cal.calibrate(*args, **kw)
    there = cal.calibrate(*args, scheduler=scheduler, **kw)
    assert len(there.trace) == len(here.trace) > 0
    assert there.trace.tobytes() == here.trace.tobytes()
    assert there.trace_objective.tobytes() == here.trace_objective.tobytes()
    assert there.best == here.best and there.metrics == here.metrics


def test_commands_take_workers_and_scheduler(scheduler, files, tmp_path, capsys, monkeypatch):
    space, obs = str(files / "space.csv"), str(files / "obs.csv")
    base = ["ensemble", PARAMS, "--space", space, "--n", "12", "--at", "R8"]
    assert cli.main(base + ["--netcdf", str(tmp_path / "here.nc"), "--workers", "0"]) == 0
    assert cli.main(base + ["--netcdf", str(tmp_path / "there.nc"), "--scheduler", scheduler]) == 0
    assert cli.main(base + ["--netcdf", str(tmp_path / "own.nc"), "--workers", "2"]) == 0
    # By default, a local cluster of one worker per core (two, here).
    started = []

    class Recorded(cluster.ClusterRunner):
        def __init__(self, *args, **kwargs):
            started.append((kwargs.get("workers"), kwargs.get("scheduler")))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(cluster, "ClusterRunner", Recorded)
    cores_of_machine = cli.many.cores
    monkeypatch.setattr(cli.many, "cores", lambda: 2)
    assert cli.main(base + ["--netcdf", str(tmp_path / "default.nc")]) == 0
    assert started == [(2, None)]
    monkeypatch.setattr(cli.many, "cores", lambda: 1)
    assert cli.main(base + ["--netcdf", str(tmp_path / "one_core.nc")]) == 0
    assert started == [(2, None)]  # one core: this process
    monkeypatch.setattr(cli.many, "cores", cores_of_machine)
    import xarray as xr

    with xr.open_dataset(tmp_path / "here.nc") as a, xr.open_dataset(tmp_path / "there.nc") as b, \
            xr.open_dataset(tmp_path / "own.nc") as c, xr.open_dataset(tmp_path / "default.nc") as d, \
            xr.open_dataset(tmp_path / "one_core.nc") as e:
        assert len({x["outflow"].values.tobytes() for x in (a, b, c, d, e)}) == 1
    out = tmp_path / "cal"
    assert cli.main(["calibrate", PARAMS, "--obs", obs, "--space", space, "--budget", "40",
                     "--scheduler", scheduler, "--out", str(out)]) == 0
    assert (out / "params.csv").exists()
    capsys.readouterr()
    # Bad choices are one line each, naming what is wrong.
    monkeypatch.setattr(cluster, "CONNECT_TIMEOUT", 1)
    for extra, reason in ((["--workers", "2", "--scheduler", scheduler], "not both"),
                          (["--scheduler", "tcp://127.0.0.1:1"], "no Dask scheduler answers there")):
        assert cli.main(base + ["--netcdf", str(tmp_path / "x.nc")] + extra) == 1
        err = capsys.readouterr().err
        assert err.startswith("quellmar: error: ") and reason in err and err.count("\n") == 1
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    assert cli.build_parser().parse_args(base + ["--workers", "auto"]).workers == cores
    with pytest.raises(SystemExit):
        cli.main(base + ["--workers", "-1"])
    assert "not a number of workers" in capsys.readouterr().err
    assert not (tmp_path / "x.nc").exists()
