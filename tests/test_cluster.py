"""Many runs on engine threads and on a Dask cluster give the same results as on one core.

The cluster is real: a ``dask scheduler`` and ``dask worker`` processes on this machine, started
for the tests, and killed where a test needs its workers gone."""
import json
import os
import signal
import subprocess
import sys
import time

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
DASK = os.path.join(os.path.dirname(sys.executable), "dask")
#: Thread counts of runs in this process that must give the bits of one thread.
THREADS = [1, 2, 3, 8]


class Cluster:
    """A ``dask scheduler`` process and ``dask worker`` processes (no nanny: a killed worker stays dead)."""

    def __init__(self, folder, workers: int = 2, env=None) -> None:
        if not os.path.exists(DASK):
            pytest.skip("the dask command is not installed beside this Python")
        self.folder = folder
        self.file = str(folder / "scheduler.json")
        self.workers = []
        self.scheduler = subprocess.Popen([DASK, "scheduler", "--port", "0", "--no-dashboard", "--scheduler-file",
                                           self.file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.file) or not os.path.getsize(self.file):
            if time.monotonic() > deadline or self.scheduler.poll() is not None:
                self.close()
                pytest.fail("the dask scheduler did not start")
            time.sleep(0.1)
        time.sleep(0.2)
        with open(self.file, encoding="utf-8") as fh:
            self.address = json.load(fh)["address"]
        for _ in range(workers):
            self.add_worker(env)
        self.wait_for(workers)

    def add_worker(self, env=None):
        proc = subprocess.Popen([DASK, "worker", self.address, "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                 "--death-timeout", "60"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, **(env or {})))
        self.workers.append(proc)
        return proc

    def wait_for(self, count: int) -> None:
        from dask.distributed import Client

        with Client(self.address, timeout=30) as client:
            client.wait_for_workers(count, timeout=60)

    def kill(self, proc) -> None:
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def close(self) -> None:
        for proc in self.workers + [self.scheduler]:
            if proc.poll() is None:
                proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """The address of a scheduler with two single-threaded workers, for the whole module."""
    c = Cluster(tmp_path_factory.mktemp("dask"))
    yield c.address
    c.close()


@pytest.fixture
def own_cluster(tmp_path):
    """A scheduler and two workers of one test's own, which it may kill."""
    made = []

    def start(workers=2, env=None):
        made.append(Cluster(tmp_path, workers, env))
        return made[-1]

    yield start
    for c in made:
        c.close()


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


def joined(runner, n, sets):
    """Every block of runner.blocks put in its members' place, and the slices in the order they came."""
    out = np.full((n, 672, 2), np.nan)
    parts = []
    for part, block in runner.blocks(n, sets):
        out[part] = block
        parts.append((part.start, part.stop))
    return out, parts


@pytest.mark.parametrize("threads", THREADS)
def test_local_blocks_cover_the_members_once_in_order_with_the_one_thread_bits(threads, monkeypatch):
    basin = Loaded(PARAMS, None, "epan").basin()
    sets = members(41)
    expected = LocalRunner(basin, ["R8", "R3"]).series(sets)
    # Blocks of a few members each (a block is about this many seconds of runs), so that several are cut.
    monkeypatch.setattr("quellmar.workflows.runner.BLOCK_SECONDS", 1e-3)
    seen = []
    runner = LocalRunner(basin, ["R8", "R3"], threads=threads, progress=lambda done, total: seen.append((done, total)))
    got, parts = joined(runner, 41, lambda a, b: sets[a:b])
    assert got.tobytes() == expected.tobytes()
    assert len(parts) > 1 and parts[0][0] == 0 and parts[-1][1] == 41
    assert all(b == c for (_, b), (c, _) in zip(parts, parts[1:]))
    assert seen == [(b, 41) for _, b in parts]
    assert runner.series(sets).tobytes() == expected.tobytes()


@pytest.mark.parametrize("batch_size", [None, 7])
def test_cluster_blocks_and_series_are_the_local_runners(scheduler, batch_size):
    basin = Loaded(PARAMS, None, "epan").basin()
    sets = members(23)
    expected = LocalRunner(basin, ["R8", "R3"]).series(sets)
    seen = []
    with cluster.ClusterRunner(basin, ["R8", "R3"], scheduler=scheduler, batch_size=batch_size,
                               progress=lambda done, total: seen.append((done, total))) as runner:
        got, parts = joined(runner, 23, sets)
        size = runner.batch(23)
        # A per-member figure worked out on the workers, joined in member order.
        peaks = runner.series(sets, figure=lambda block: block[:, :, 0].max(axis=1))
    assert got.tobytes() == expected.tobytes()
    assert peaks.tobytes() == expected[:, :, 0].max(axis=1).tobytes()
    # Sized by time, 23 members of the example are far less than a second of runs: at least four
    # tasks for each of the two worker threads, as far as the members go.
    assert size == (3 if batch_size is None else 7)
    assert sorted(parts) == [(a, min(a + size, 23)) for a in range(0, 23, size)]
    # Progress over members as the tasks come back.
    done = [d for d, _ in seen[:len(parts)]]
    assert done == sorted(set(done)) and done[-1] == 23 and {t for _, t in seen} == {23}


def test_a_task_is_sized_by_the_time_of_a_member(scheduler, monkeypatch):
    basin = Loaded(PARAMS, None, "epan").basin()
    with cluster.ClusterRunner(basin, ["R8"], scheduler=scheduler) as runner:
        runner.member_s = 0.1  # as if a member took 0.1 s: ten make the second of a task
        assert [runner.batch(n) for n in (8, 80, 1000, 10 ** 6)] == [1, 10, 10, 10]
        runner.member_s = 2.0  # a member longer than a task: one a task
        assert runner.batch(10 ** 6) == 1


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
        LocalRunner(basin, ["R8"], threads=3).series(sets)
    with pytest.raises(MemberError) as blocked:
        list(LocalRunner(basin, ["R8"], threads=3).blocks(20, lambda a, b: sets[a:b]))
    with cluster.ClusterRunner(basin, ["R8"], scheduler=scheduler, batch_size=6) as runner:
        with pytest.raises(MemberError) as remote:
            runner.series(sets)
        # The cluster runs on after a failed task.
        assert runner.series(members(3)).tobytes() == LocalRunner(basin, ["R8"]).series(members(3)).tobytes()
    assert str(local.value) == str(blocked.value) == str(remote.value) == expected
    assert "\n" not in expected


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("bad", [{5: "run", 30: "refused"}, {30: "refused"}, {33: "run"}])
def test_the_first_failing_member_is_named_whichever_part_finds_it(threads, bad, monkeypatch):
    # "refused": an override no table may hold, refused before any member runs; "run": a value only
    # the run finds wrong. Parts are made while the part before runs: the first in member order wins.
    basin = Loaded(PARAMS, None, "epan").basin()
    sets = members(40)
    for k, how in bad.items():
        sets[k] = {"hru": {"soil_moist_max": -5.0}} if how == "refused" else {"chan": {"res_k": {"R2": 0.0}}}
    first = min(bad)
    try:
        basin.run(**sets[first])
    except Exception as exc:  # noqa: BLE001 - the single run's error is the expected text
        single = f"{type(exc).__name__}: {exc}"
    monkeypatch.setattr("quellmar.workflows.runner.BLOCK_SECONDS", 1e-3)
    runner = LocalRunner(basin, ["R8"], threads=threads)
    with pytest.raises(MemberError) as whole:
        runner.series(sets)
    with pytest.raises(MemberError) as blocked:
        list(runner.blocks(40, lambda a, b: sets[a:b]))
    assert str(whole.value) == str(blocked.value)
    assert str(whole.value).startswith(f"member {first + 1} (") and str(whole.value).endswith(f" failed: {single}")


@pytest.mark.parametrize("threads", THREADS)
def test_ensemble_and_sensitivity_on_threads_and_the_cluster_equal_one_core(scheduler, files, threads):
    space = str(files / "space.csv")
    kw = dict(n=32, sampler="sobol", seed=2, reaches=["R8", "R2"], obs=str(files / "obs.csv"))
    here = ens.ensemble(PARAMS, space, **kw)
    assert ens.ensemble(PARAMS, space, workers=threads, **kw).identical(here)
    if threads == THREADS[-1]:
        assert ens.ensemble(PARAMS, space, scheduler=scheduler, **kw).identical(here)
    sk = dict(method="morris", n=6, seed=4, obs=str(files / "obs.csv"), objective="nse")
    assert ens.sensitivity(PARAMS, space, workers=threads, **sk).identical(ens.sensitivity(PARAMS, space, **sk))


@pytest.mark.parametrize("threads", [1, 4])
def test_a_streamed_ensemble_file_holds_the_dataset_made_in_memory(scheduler, files, tmp_path, threads,
                                                                   monkeypatch):
    import xarray as xr

    space = str(files / "space.csv")
    kw = dict(n=57, seed=6, reaches=["R8", "R2"], quantities=("outflow", "q_local"), obs=str(files / "obs.csv"))
    whole = ens.ensemble(PARAMS, space, **kw)
    # Chunks of 5 members, blocks of a few: blocks end inside chunks, and chunks are left to fill.
    monkeypatch.setattr("quellmar.io.results.CHUNK_BYTES", 5 * 672 * 2 * 8)
    monkeypatch.setattr("quellmar.workflows.runner.BLOCK_SECONDS", 1e-3)
    summary = ens.ensemble(PARAMS, space, workers=threads, netcdf=tmp_path / "here.nc", **kw)
    ens.ensemble(PARAMS, space, scheduler=scheduler, netcdf=tmp_path / "there.nc", **kw)
    assert "outflow" not in summary and summary["outflow_peak"].identical(whole["outflow_peak"])
    for name in ("here.nc", "there.nc"):
        with xr.open_dataset(tmp_path / name, engine="h5netcdf") as ds:
            assert ds.load().identical(whole), name
            assert ds["outflow"].encoding["chunksizes"] == (5, 672, 2)
    assert sorted(os.listdir(tmp_path)) == ["here.nc", "there.nc"]


@pytest.mark.parametrize("memory", [8 * 57 * 5, 2 ** 30])
def test_the_band_read_back_in_slabs_of_steps_is_the_band_of_the_whole_series(files, tmp_path, memory):
    from quellmar.io import results
    from quellmar.plot import BAND_PERCENTILES

    kw = dict(n=57, seed=6, reaches=["R8", "R2"])
    whole = ens.ensemble(PARAMS, str(files / "space.csv"), **kw)
    ens.ensemble(PARAMS, str(files / "space.csv"), netcdf=tmp_path / "e.nc", **kw)
    # memory: slabs of 5 steps (the last one shorter), or all steps at once.
    band = results.read_members_band(tmp_path / "e.nc", "outflow", 1, BAND_PERCENTILES, memory=memory)
    expected = np.percentile(whole["outflow"].values[:, :, 1], BAND_PERCENTILES, axis=0)
    assert band.tobytes() == expected.tobytes()


def test_the_ensemble_command_puts_file_plot_and_report_in_place_together(files, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    pytest.importorskip("bokeh")
    import xarray as xr

    out = [str(tmp_path / name) for name in ("e.nc", "e.png", "e.html")]
    argv = ["ensemble", PARAMS, "--space", str(files / "space.csv"), "--n", "20", "--at", "R8", "--at", "R2",
            "--obs", str(files / "obs.csv"), "--netcdf", out[0], "--plot", out[1], "--html", out[2]]
    assert cli.main(argv) == 0
    assert capsys.readouterr().out.rstrip().endswith("; wrote " + ", ".join(out))
    assert sorted(os.listdir(tmp_path)) == ["e.html", "e.nc", "e.png"]
    whole = ens.ensemble(PARAMS, str(files / "space.csv"), n=20, reaches=["R8", "R2"], obs=str(files / "obs.csv"))
    with xr.open_dataset(out[0], engine="h5netcdf") as ds:
        assert ds.load().identical(whole)
    # A report that cannot be written leaves the earlier file and plot as they were, and no new ones.
    before = [(tmp_path / name).read_bytes() for name in ("e.nc", "e.png")]
    (tmp_path / "e.html").unlink()
    (tmp_path / "e.html").mkdir()
    assert cli.main(argv + ["--seed", "2"]) == 1
    assert sorted(os.listdir(tmp_path)) == ["e.html", "e.nc", "e.png"] and (tmp_path / "e.html").is_dir()
    assert [(tmp_path / name).read_bytes() for name in ("e.nc", "e.png")] == before


def test_ensemble_variables_are_cf_names_with_units_and_the_reach_in_attributes(files, tmp_path):
    (tmp_path / "space.csv").write_text("field,where,lower,upper,scale\nsoil_moist_max,all,150,300,linear\n"
                                        "res_k,R2,1,30,log\nchan_rough,R3,0.02,0.08,linear\n"
                                        "chan_rough,R7;R8,0.02,0.08,linear\n", encoding="utf-8")
    ds = ens.ensemble(PARAMS, str(tmp_path / "space.csv"), n=3, obs=str(files / "obs.csv"))
    names = [c for c in ds.coords if ds[c].dims == ("member",) and c != "member"]
    assert names == ["soil_moist_max", "res_k", "chan_rough_1", "chan_rough_2"]
    assert [ds[c].attrs["units"] for c in names] == ["mm", "h", "1", "1"]
    assert [ds[c].attrs.get("reach") for c in names] == [None, "R2", "R3", "R7;R8"]
    assert [ds[c].attrs["parameter"] for c in names] == ["soil_moist_max", "res_k[R2]", "chan_rough[R3]",
                                                         "chan_rough[R7;R8]"]
    assert ds["outflow_peak"].values.tobytes() == ds["outflow"].max("time").values.tobytes()
    assert ds["outflow_volume"].attrs["units"] == "m3" and ds["outflow_kge"].attrs["units"] == "1"
    from quellmar import metrics

    kge = metrics.kge(ds["outflow"].sel(reach="R8").values, ds["observed_outflow"].sel(reach="R8").values)
    assert ds["outflow_kge"].sel(reach="R8").values.tobytes() == np.asarray(kge).tobytes()


@pytest.mark.parametrize("algorithm", ["de", "dds"])
def test_calibration_trace_on_threads_and_the_cluster_is_the_one_core_trace(scheduler, files, algorithm):
    if algorithm == "dds":
        pytest.importorskip("spotpy")
    kw = dict(calibration="2023-06-01:2023-06-16", validation="2023-06-17:", seed=5, algorithm=algorithm,
              budget=240 if algorithm == "de" else 25)
    args = (PARAMS, str(files / "obs.csv"), str(files / "space.csv"))
    here = cal.calibrate(*args, **kw)
    for there in (cal.calibrate(*args, workers=4, **kw), cal.calibrate(*args, scheduler=scheduler, **kw)):
        assert len(there.trace) == len(here.trace) > 0
        assert there.trace.tobytes() == here.trace.tobytes()
        assert there.trace_objective.tobytes() == here.trace_objective.tobytes()
        assert there.best == here.best and there.metrics == here.metrics


def test_island_search_is_the_same_on_any_workers_and_uses_its_budget(scheduler, files):
    kw = dict(calibration="2023-06-01:2023-06-16", seed=3, budget=600, islands=3, every=2)
    args = (PARAMS, str(files / "obs.csv"), str(files / "space.csv"))
    seen = []
    here = cal.calibrate(*args, progress=lambda done, total: seen.append((done, total)), **kw)
    # 3 islands of 10 x 2 members: 600 // 60 - 1 = 9 generations, in five epochs of 2, 2, 2, 2 and 1.
    # Each generation is 60 runs, less the members met again.
    done = [d for d, _ in seen]
    assert len(done) == 5 and done[:2] == [180, 300] and {t for _, t in seen} == {600}
    assert all(0 < b - a <= 120 for a, b in zip(done, done[1:-1])) and 0 < done[-1] - done[-2] <= 60
    assert len(here.trace) == done[-1] and np.isfinite(here.trace_objective).all()
    for there in (cal.calibrate(*args, workers=3, **kw), cal.calibrate(*args, scheduler=scheduler, **kw)):
        assert there.trace.tobytes() == here.trace.tobytes()
        assert there.trace_objective.tobytes() == here.trace_objective.tobytes()
        assert there.best == here.best
    # The islands trade members: a search without exchanges (one epoch) is another search.
    alone = cal.calibrate(*args, **dict(kw, every=100))
    assert alone.trace[:20].tobytes() == here.trace[:20].tobytes()  # the same starting members
    assert alone.trace.tobytes() != here.trace.tobytes()


@pytest.mark.parametrize("extra, said", [
    (["--islands", "2", "--algorithm", "dds"], "--islands 2: islands are a form of differential evolution: give "
                                               "--algorithm de, or leave --islands out"),
    (["--islands", "0"], "--islands 0: the islands are a whole number, at least 1"),
    (["--islands", "2", "--every", "0"], "--every 0: the generations between exchanges are a whole number"),
])
def test_island_options_are_checked(files, capsys, extra, said):
    assert cli.main(["calibrate", PARAMS, "--obs", str(files / "obs.csv"), "--space", str(files / "space.csv"),
                     "--budget", "60", "--workers", "1"] + extra) == 1
    err = capsys.readouterr().err
    assert err.startswith("quellmar: error: " + said) and err.count("\n") == 1


def test_killed_worker_mid_run_the_run_finishes_with_the_same_bits(own_cluster):
    c = own_cluster(workers=2)
    basin = Loaded(PARAMS, None, "epan").basin()
    sets = members(40)
    expected = LocalRunner(basin, ["R8", "R3"]).series(sets)
    killed = []

    def kill_one(done, total):
        if not killed:
            killed.append(c.workers[0])
            c.kill(c.workers[0])

    with cluster.ClusterRunner(basin, ["R8", "R3"], scheduler=c.address, batch_size=2, progress=kill_one) as runner:
        got, parts = joined(runner, 40, sets)
    assert killed and got.tobytes() == expected.tobytes()
    assert sorted(parts) == [(a, a + 2) for a in range(0, 40, 2)]


def test_all_workers_lost_a_worker_that_joins_later_finishes_the_run(own_cluster):
    c = own_cluster(workers=2)
    basin = Loaded(PARAMS, None, "epan").basin()
    sets = members(30)
    expected = LocalRunner(basin, ["R8", "R3"]).series(sets)
    state = []

    def kill_all_then_add(done, total):
        if not state:
            state.append(done)
            for proc in list(c.workers):
                c.kill(proc)
            c.add_worker()  # it never had the basin: the basin's task is run again for it

    with cluster.ClusterRunner(basin, ["R8", "R3"], scheduler=c.address, batch_size=3,
                               progress=kill_all_then_add) as runner:
        got, _ = joined(runner, 30, sets)
    assert state and state[0] < 30
    assert got.tobytes() == expected.tobytes()


def test_all_workers_lost_is_one_line_naming_the_cluster(own_cluster, files, tmp_path, capsys, monkeypatch):
    c = own_cluster(workers=2)
    monkeypatch.setattr(cluster, "NO_WORKERS_S", 1.0)
    from quellmar.cli import progress as bars

    class Killing(bars.CountProgress):
        def __call__(self, done, total):
            for proc in c.workers:
                if proc.poll() is None:
                    c.kill(proc)

    monkeypatch.setattr("quellmar.cli.many.CountProgress", Killing)
    monkeypatch.setattr(cluster, "TASK_SECONDS", 1e-4)  # tasks of one member: many left when the workers go
    (tmp_path / "out").mkdir()
    nc = tmp_path / "out" / "e.nc"
    assert cli.main(["ensemble", PARAMS, "--space", str(files / "space.csv"), "--n", "400", "--scheduler",
                     c.address, "--netcdf", str(nc)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("quellmar: error: every worker of the Dask cluster at " + c.address + " was lost")
    assert err.count("\n") == 1 and "dask worker " + c.address in err
    assert os.listdir(tmp_path / "out") == []


def test_workers_without_this_quellmar_are_one_line_saying_what_to_install(own_cluster, tmp_path):
    # A worker whose Python finds another quellmar's metadata first.
    site = tmp_path / "other"
    (site / "quellmar-0.0.1.dist-info").mkdir(parents=True)
    (site / "quellmar-0.0.1.dist-info" / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: quellmar\nVersion: 0.0.1\n", encoding="utf-8")
    c = own_cluster(workers=1, env={"PYTHONPATH": str(site)})
    basin = Loaded(PARAMS, None, "epan").basin()
    mine = cluster.quellmar_version()
    with pytest.raises(cluster.ClusterError) as info:
        cluster.ClusterRunner(basin, ["R8"], scheduler=c.address)
    text = str(info.value)
    assert text.startswith(f"1 of 1 Dask workers at {c.address} lack quellmar {mine} (")
    assert "has quellmar 0.0.1" in text and f"pip install quellmar=={mine}" in text and "\n" not in text


@pytest.mark.parametrize("workers", ["1", "3"])
def test_an_ensemble_in_this_process_moves_its_progress_bar_over_members(files, tmp_path, monkeypatch, workers):
    import io

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    from quellmar.cli import progress as bars

    real = bars.Progress.update

    def every_time(self, done):  # drawn at each call, not ten times a second at most
        self.last_draw = -1.0
        real(self, done)

    monkeypatch.setattr(bars, "PROGRESS_AFTER_S", 0.0)
    monkeypatch.setattr(bars.Progress, "update", every_time)
    monkeypatch.setattr("quellmar.workflows.runner.BLOCK_SECONDS", 1e-3)
    err = Terminal()
    monkeypatch.setattr("sys.stderr", err)
    assert cli.main(["ensemble", PARAMS, "--space", str(files / "space.csv"), "--n", "60", "--workers", workers,
                     "--netcdf", str(tmp_path / "e.nc")]) == 0
    drawn = [int(part.split("/")[0]) for part in err.getvalue().split() if part.endswith("/60")]
    assert len(drawn) > 2 and drawn == sorted(drawn) and drawn[-1] == 60 and "members" in err.getvalue()


def test_commands_take_workers_and_scheduler(scheduler, files, tmp_path, capsys, monkeypatch):
    space, obs = str(files / "space.csv"), str(files / "obs.csv")
    base = ["ensemble", PARAMS, "--space", space, "--n", "12", "--at", "R8"]
    started = []
    real = LocalRunner.__init__

    def recorded(self, *args, **kwargs):
        started.append(kwargs.get("threads"))
        real(self, *args, **kwargs)

    monkeypatch.setattr(LocalRunner, "__init__", recorded)
    monkeypatch.setattr(cli.many, "cores", lambda: 3)
    assert cli.main(base + ["--netcdf", str(tmp_path / "default.nc")]) == 0
    assert cli.main(base + ["--netcdf", str(tmp_path / "two.nc"), "--workers", "2"]) == 0
    assert cli.main(base + ["--netcdf", str(tmp_path / "one.nc"), "--workers", "0"]) == 0
    assert started == [3, 2, 1]  # by default one thread per core
    assert cli.main(base + ["--netcdf", str(tmp_path / "there.nc"), "--scheduler", scheduler]) == 0
    assert cli.main(base + ["--netcdf", str(tmp_path / "local.nc"), "--scheduler", "local:2"]) == 0
    assert started == [3, 2, 1]
    import xarray as xr

    outs = [xr.open_dataset(tmp_path / f"{name}.nc", engine="h5netcdf") for name in
            ("default", "two", "one", "there", "local")]
    try:
        assert len({x["outflow"].values.tobytes() for x in outs}) == 1
    finally:
        for x in outs:
            x.close()
    out = tmp_path / "cal"
    assert cli.main(["calibrate", PARAMS, "--obs", obs, "--space", space, "--budget", "40",
                     "--scheduler", scheduler, "--out", str(out)]) == 0
    assert (out / "params.csv").exists()
    capsys.readouterr()
    # Bad choices are one line each, naming what is wrong.
    monkeypatch.setattr(cluster, "CONNECT_TIMEOUT", 1)
    for extra, reason in ((["--workers", "2", "--scheduler", scheduler], "not both"),
                          (["--scheduler", "tcp://127.0.0.1:1"], "no Dask scheduler answers there"),
                          (["--scheduler", "local:0"], "local:N with N worker processes")):
        assert cli.main(base + ["--netcdf", str(tmp_path / "x.nc")] + extra) == 1
        err = capsys.readouterr().err
        assert err.startswith("quellmar: error: ") and reason in err and err.count("\n") == 1
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    monkeypatch.undo()
    assert cli.build_parser().parse_args(base + ["--workers", "auto"]).workers == cores
    with pytest.raises(SystemExit):
        cli.main(base + ["--workers", "-1"])
    assert "not a number of workers" in capsys.readouterr().err
    assert not (tmp_path / "x.nc").exists()
