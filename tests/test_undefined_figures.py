"""A figure that cannot be formed (NaN, infinite) is never a zero or a success:
an error before the runs when the observations already rule it out, a
warning with the count when some members give none, an error when none give one."""
import math
import os

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("SALib")
pytest.importorskip("xarray")
pytest.importorskip("h5netcdf")

import quellmar  # noqa: E402
from quellmar import cli, metrics  # noqa: E402
from quellmar.workflows import calibrate as cal  # noqa: E402
from quellmar.workflows import ensemble as ens  # noqa: E402
from quellmar.workflows.common import ArgumentError, FigureWarning  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
PARAMS = os.path.join(EXAMPLE, "params.csv")
OBS = os.path.join(EXAMPLE, "obs.csv")
SPACE = "field,where,lower,upper,scale\nsoil_moist_max,all,100,300,linear\nres_k,R2,1,30,log\n"


def _observed(tmp_path, name, value):
    """The example's observed table with every value replaced by value(v) (text)."""
    lines = open(OBS, encoding="utf-8").read().splitlines()
    out = []
    for line in lines:
        if line.startswith("#") or line.startswith("time"):
            out.append(line)
        elif line:
            t, v = line.split(",")
            out.append(f"{t},{value(v)}")
    path = tmp_path / name
    path.write_text("\n".join(out) + "\n", encoding="utf-8")
    return str(path)


@pytest.fixture
def space(tmp_path):
    path = tmp_path / "space.csv"
    path.write_text(SPACE, encoding="utf-8")
    return str(path)


@pytest.fixture
def no_runs(monkeypatch):
    """Any run of members fails the test: the error must come before them."""
    def refuse(*args, **kwargs):
        raise AssertionError("members ran")

    monkeypatch.setattr(cal, "make_runner", refuse)
    monkeypatch.setattr(ens, "make_runner", refuse)


@pytest.mark.parametrize("name, obs, why", [
    ("kge", [np.nan, np.nan], "there is no observed value"),
    ("rmse", [np.nan], "there is no observed value"),
    ("nse", [1.5, np.nan, 1.5], "the observed values do not vary (all 1.5 m3/s)"),
    ("kge", [0.0, 0.0], "the observed values do not vary (all 0 m3/s)"),
    ("kge_prime", [2.0, 2.0], "the observed values do not vary (all 2 m3/s)"),
    ("pbias", [-1.0, 1.0], "the observed values add up to zero"),
    ("log_nse", [0.0, 0.0, np.nan], "no observed value is above zero (log-NSE takes the logarithms of the flows)"),
    ("log_nse", [3.0, 3.0], "the observed values do not vary (all 3 m3/s)"),
    ("pbias", [1.5, 1.5], None),
    ("rmse", [0.0, 0.0], None),
    ("peak_error", [0.0], None),
    ("kge", [0.0, 0.0, 1.0], None),
])
def test_undefined_reason_agrees_with_the_metric(name, obs, why):
    assert metrics.undefined_reason(name, obs) == why
    # What it rules out is what the metric gives for any simulation.
    sims = np.array([[1.0] * len(obs), np.arange(1.0, len(obs) + 1.0)])
    values = np.atleast_1d(metrics.METRICS[name](sims, np.asarray(obs)))
    assert (not np.isfinite(values).any()) if why else np.isfinite(values).any()


def test_metrics_keep_numpy_warnings_to_themselves():
    import warnings

    obs = np.array([1e300, 3e300, np.nan, 2e300])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = metrics.evaluate(np.array([1.0, 2.0, 3.0, 4.0]), obs)
    assert math.isinf(found["rmse"]) and math.isnan(found["nse"]) and found["n"] == 3


@pytest.mark.parametrize("values, objective, why", [
    (lambda v: "", "kge", "has no observation at R8"),
    (lambda v: "1.5", "kge", "the observed values do not vary (all 1.5 m3/s); these can be formed: pbias, rmse"),
    (lambda v: "0", "nse", "the observed values do not vary (all 0 m3/s); these can be formed: rmse, mae"),
    (lambda v: "0", "pbias", "the observed values add up to zero"),
])
def test_calibrating_against_observations_that_rule_out_the_objective_stops_before_the_runs(
        tmp_path, space, no_runs, values, objective, why):
    obs = _observed(tmp_path, "obs.csv", values)
    out = tmp_path / "out"
    with pytest.raises(ValueError) as info:
        cal.calibrate(PARAMS, obs, space, objective=objective, budget=10, out=str(out))
    assert why in str(info.value) and not out.exists()


@pytest.mark.parametrize("values, objective, why", [
    (lambda v: "", "kge", "no run's kge at R8 can be formed: there is no observed value"),
    (lambda v: "0", "log_nse", "no run's log_nse at R8 can be formed: no observed value is above zero"),
    (lambda v: "1.5", "nse", "no run's nse at R8 can be formed: the observed values do not vary"),
])
def test_sensitivity_against_observations_that_rule_out_the_objective_stops_before_the_runs(
        tmp_path, space, no_runs, values, objective, why):
    obs = _observed(tmp_path, "obs.csv", values)
    with pytest.raises(ArgumentError) as info:
        ens.sensitivity(PARAMS, space, n=4, obs=obs, objective=objective)
    assert str(info.value).startswith(f"obs={obs!r}: {why}")
    assert info.value.option_text().startswith(f"--obs {obs}: {why}")


def _undefined_where(monkeypatch, name, undefined):
    """The metric ``name`` made NaN for the members whose simulated peak
    ``undefined(peak)`` holds; returns the list of the flags it gave."""
    real = metrics.METRICS[name]
    flags = []

    def partly(sim, obs):
        value = np.array(real(sim, obs), dtype=np.float64, ndmin=1)
        lost = np.asarray(undefined(np.asarray(sim).max(axis=-1).reshape(value.shape)))
        flags.extend(lost.tolist())
        value = np.where(lost, np.nan, value)
        return float(value[0]) if np.ndim(sim) == 1 else value

    monkeypatch.setitem(metrics.METRICS, name, partly)
    return flags


def test_some_evaluations_without_a_figure_are_a_warning_with_their_count(monkeypatch, space, tmp_path):
    flags = _undefined_where(monkeypatch, "kge", lambda peak: peak > 42.0)
    with pytest.warns(FigureWarning) as caught:
        res = cal.calibrate(PARAMS, OBS, space, budget=40, seed=3, out=str(tmp_path / "out"))
    lost = sum(flags)
    assert 0 < lost < 40, "the cut should leave some members with and some without a figure"
    assert str(caught[0].message) == (
        f"{lost} of 40 evaluations gave no kge at R8 (NaN or infinite: a simulated series without spread, or a "
        f"figure too large to hold); the search took them for the worst")
    assert int(np.isnan(res.trace_objective).sum()) == lost and np.isfinite(res.objective)
    assert (tmp_path / "out" / "params.csv").exists()


def test_no_evaluation_with_a_figure_is_an_error_and_nothing_is_written(monkeypatch, space, tmp_path):
    _undefined_where(monkeypatch, "kge", lambda p: p == p)
    with pytest.raises(ValueError, match=r"^none of the 10 evaluations gave a kge at R8 \(each was NaN or "
                                         r"infinite\): nothing was calibrated$"):
        cal.calibrate(PARAMS, OBS, space, budget=10, out=str(tmp_path / "out"))
    assert not (tmp_path / "out" / "params.csv").exists()


@pytest.mark.parametrize("method, n, per, cut", [("sobol", 16, 4, 42.5), ("morris", 8, 3, 42.5)])
def test_sensitivity_leaves_out_the_groups_of_runs_with_an_undefined_figure(monkeypatch, space, method, n, per,
                                                                            cut):
    _undefined_where(monkeypatch, "kge", lambda p: p > cut)
    with pytest.warns(FigureWarning) as caught:
        ds = ens.sensitivity(PARAMS, space, method=method, n=n, obs=OBS, objective="kge")
    y = ds["figure"].values
    lost = int(np.isnan(y).sum())
    whole = int(np.isfinite(y.reshape(n, per)).all(axis=1).sum())
    assert 0 < lost and 2 <= whole < n
    unit = "base samples" if method == "sobol" else "trajectories"
    assert str(caught[0].message) == (
        f"{lost} of {n * per} members gave no kge at R8 (NaN or infinite: a simulated series without spread, or "
        f"a figure too large to hold); the indices are from the {whole} of {n} {unit} whose runs all gave one")
    keys = ("S1", "ST") if method == "sobol" else ("mu_star", "sigma")
    for key in keys:
        assert np.isfinite(ds[key].values).all(), key


@pytest.mark.parametrize("undefined, match", [
    (lambda p: p == p, r"^no index can be formed: 64 of 64 members gave no kge at R8 .*, which leaves 0 of the "
                       r"16 base samples whole$"),
    (None, r"^every run gives the same kge at R8 \(0\.5\): the parameters of the space do not change it"),
])
def test_sensitivity_without_indices_to_give_is_an_error(monkeypatch, space, tmp_path, undefined, match):
    if undefined is None:
        monkeypatch.setitem(metrics.METRICS, "kge", lambda sim, obs: np.full(len(sim), 0.5))
    else:
        _undefined_where(monkeypatch, "kge", undefined)
    with pytest.raises(ValueError, match=match):
        ens.sensitivity(PARAMS, space, method="sobol", n=16, obs=OBS, objective="kge")
    nc = tmp_path / "s.nc"
    err = _command(["sensitivity", PARAMS, "--space", space, "--n", "16", "--obs", OBS, "--objective", "kge",
                    "--workers", "0", "--netcdf", str(nc)])
    assert err.startswith("quellmar: error: ") and err.count("\n") == 1 and not nc.exists()


def _command(argv):
    import contextlib
    import io

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        assert cli.main(argv) == 1, out.getvalue()
    return err.getvalue()
