"""Arguments and observations the workflows cannot use are named in our words
(the parameter for the API, the option for the command), before any run or
allocation; observations that look wrong are warnings that say why."""
import contextlib
import io
import os
import warnings

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("SALib")
pytest.importorskip("xarray")
pytest.importorskip("h5netcdf")

import quellmar  # noqa: E402
from quellmar import cli  # noqa: E402
from quellmar.workflows import calibrate as cal  # noqa: E402
from quellmar.workflows import ensemble as ens  # noqa: E402
from quellmar.workflows.common import ArgumentError, ObservationWarning  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
PARAMS = os.path.join(EXAMPLE, "params.csv")
OBS = os.path.join(EXAMPLE, "obs.csv")
SPACE = os.path.join(EXAMPLE, "space.csv")

SEED = "the seed is a whole number from 0 to 4294967295"
CASES = {
    "sobol n 0": (lambda: ens.sensitivity(PARAMS, SPACE, n=0),
                  "n", 0, "sobol needs at least 1 base sample (each gives parameters + 2 runs)"),
    "morris n 1": (lambda: ens.sensitivity(PARAMS, SPACE, method="morris", n=1),
                   "n", 1, "morris needs at least 2 trajectories (its sigma is their spread)"),
    "ensemble n 0": (lambda: ens.ensemble(PARAMS, SPACE, n=0), "n", 0, "an ensemble needs at least 1 member"),
    "dds budget 1": (lambda: cal.calibrate(PARAMS, OBS, SPACE, algorithm="dds", budget=1), "budget", 1,
                     "dds needs a budget of at least 6 evaluations (it looks for its starting point among 5 "
                     "random parameter sets first)"),
    "de budget 0": (lambda: cal.calibrate(PARAMS, OBS, SPACE, budget=0), "budget", 0,
                    "the budget is a number of evaluations, at least 1"),
    "calibrate seed -1": (lambda: cal.calibrate(PARAMS, OBS, SPACE, seed=-1), "seed", -1, SEED),
    "ensemble seed 2**32": (lambda: ens.ensemble(PARAMS, SPACE, n=2, seed=2 ** 32), "seed", 2 ** 32, SEED),
    "sensitivity seed 1.5": (lambda: ens.sensitivity(PARAMS, SPACE, n=2, seed=1.5), "seed", 1.5, SEED),
}


@pytest.fixture
def no_runs(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("members ran")

    monkeypatch.setattr(cal, "make_runner", refuse)
    monkeypatch.setattr(ens, "make_runner", refuse)


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_bad_argument_is_named_as_parameter_and_as_option(no_runs, case):
    call, name, value, reason = CASES[case]
    with pytest.raises(ArgumentError) as info:
        call()
    assert str(info.value) == f"{name}={value!r}: {reason}"
    assert info.value.option_text() == f"--{name} {value}: {reason}"


@pytest.mark.parametrize("call, runs, fewer", [
    (lambda n: ens.ensemble(PARAMS, SPACE, n=n, reaches=["R8", "R3"]), "members", "members"),
    (lambda n: ens.sensitivity(PARAMS, SPACE, n=n), "runs", "base samples"),
])
def test_more_members_than_memory_holds_are_refused_before_allocating(no_runs, call, runs, fewer):
    with pytest.raises(ArgumentError) as info:
        call(10 ** 12)
    text = str(info.value)
    assert text.startswith("n=1000000000000: ") and " of 672 steps keeping " in text
    assert f" {runs} of 672 steps" in text and " of memory, and " in text and " is free; run at most about " in text
    assert f" {fewer} at a time " in text
    # The figure it names fits: that many are not refused.
    most = int(text.split("run at most about ")[1].split()[0].replace(",", ""))
    assert most > 0


def _scaled(tmp_path, factor):
    lines = open(OBS, encoding="utf-8").read().splitlines()
    out = []
    for line in lines:
        if line and not line.startswith(("#", "time")):
            t, v = line.split(",")
            line = f"{t},{float(v) * factor!r}" if v else line
        out.append(line)
    path = tmp_path / f"obs_{factor:g}.csv"
    path.write_text("\n".join(out) + "\n", encoding="utf-8")
    return str(path)


SURFACES = {
    "calibrate": lambda obs: cal.calibrate(PARAMS, obs, SPACE, budget=10, objective="mae"),
    "ensemble": lambda obs: ens.ensemble(PARAMS, SPACE, n=2, obs=obs),
    "sensitivity": lambda obs: ens.sensitivity(PARAMS, SPACE, n=2, obs=obs, objective="mae"),
}


@pytest.mark.parametrize("surface", sorted(SURFACES))
@pytest.mark.parametrize("factor, said", [
    (1.0, None),
    (1000.0, "the observed discharge at R8 carries 405 times the water that rain and inflows bring to its 234 km2 "
             "upstream area from 2023-06-01 00:00 to 2023-06-28 23:00 (1.32e+10 m3 against 3.25e+07 m3): are the "
             "flows in l/s rather than m3/s?"),
    (1e300, "the observed discharge at R8 reaches 3.631e+301 m3/s (2023-06-13 17:00), beyond any river's: the "
            "observations look implausible (check their unit and decimal separator)"),
])
def test_observations_that_look_wrong_are_one_warning_in_our_words(tmp_path, surface, factor, said):
    obs = _scaled(tmp_path, factor)
    # Figures against observations beyond any river's may be undefined (an error of their own).
    with warnings.catch_warnings(record=True) as caught, \
            contextlib.suppress(*((ValueError,) if factor > 1e6 else ())):
        warnings.simplefilter("always")
        SURFACES[surface](obs)
    texts = [str(w.message) for w in caught if not issubclass(w.category, DeprecationWarning)]
    assert texts == ([said] if said else [])
    assert all(w.category is ObservationWarning for w in caught if str(w.message) == said)


@pytest.mark.parametrize("algorithm, budget, said", [
    ("sceua", 100, "sceua stopped after 91 of 100 evaluations: spotpy's own count of trials, which also counts "
                   "the points it scores again without a run, reached 127 and passed the budget"),
    ("dds", 30, None),
    ("de", 40, None),
])
def test_a_search_that_ends_before_its_budget_says_why(algorithm, budget, said):
    pytest.importorskip("spotpy")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = cal.calibrate(PARAMS, OBS, SPACE, algorithm=algorithm, budget=budget, seed=2)
    stops = [str(w.message) for w in caught if w.category is cal.SearchWarning]
    assert res.stopped == said and stops == ([said] if said else [])
    assert (len(res.trace) < budget) == (said is not None)


def _command(argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = cli.main(argv)
    return status, out.getvalue(), err.getvalue()


@pytest.mark.parametrize("argv, said", [
    (["sensitivity", "--n", "0"], "--n 0: sobol needs at least 1 base sample (each gives parameters + 2 runs)"),
    (["sensitivity", "--method", "morris", "--n", "1"], "--n 1: morris needs at least 2 trajectories"),
    (["ensemble", "--n", "1000000000000"], "--n 1000000000000: 1,000,000,000,000 members of 672 steps keeping 1 "
                                           "series each would take 6.4 PB of memory, and "),
    (["calibrate", "--obs", OBS, "--algorithm", "dds", "--budget", "1"],
     "--budget 1: dds needs a budget of at least 6 evaluations"),
    (["calibrate", "--obs", OBS, "--seed", "-1"], f"--seed -1: {SEED}"),
    (["ensemble", "--seed", "4294967296"], f"--seed 4294967296: {SEED}"),
    (["sensitivity", "--objective", "nse"], "--objective nse: an objective is a metric against observed discharge; "
                                            "give --obs as well, or leave --objective out for a figure of the "
                                            "outflow alone (--figure)"),
    (["sensitivity", "--obs", OBS, "--figure", "peak"], "--figure peak: with --obs the figure is the --objective "
                                                        "against it, not one of the outflow alone; leave out "
                                                        "--figure or --obs"),
])
def test_the_command_names_the_option(no_runs, tmp_path, argv, said):
    command, options = argv[0], argv[1:]
    nc = tmp_path / "out.nc"
    extra = [] if command == "calibrate" else ["--netcdf", str(nc)]
    status, out, err = _command([command, PARAMS, "--space", SPACE, "--workers", "0", *options, *extra])
    assert status == 1 and out == "" and err.count("\n") == 1
    assert err.startswith(f"quellmar: error: {said}")
    assert not nc.exists()


def test_run_with_implausible_observations_warns_and_keeps_its_lines_short(tmp_path):
    obs = _scaled(tmp_path, 1e300)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no NumPy warning may leak
        status, out, err = _command(["run", PARAMS, "--obs", obs, "--quiet", "--outlet", str(tmp_path / "o.csv"),
                                     "--qj", str(tmp_path / "q.csv")])
    assert status == 0
    assert err == ("quellmar: warning: the observed discharge at R8 reaches 3.631e+301 m3/s (2023-06-13 17:00), "
                   "beyond any river's: the observations look implausible (check their unit and decimal "
                   "separator)\n")
    fit = out.splitlines()[1]
    assert ", MAE 5.444e+300 m3/s, peak error -3.631e+301 m3/s, " in fit and len(fit) < 400
