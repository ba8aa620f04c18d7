"""Calibration of a basin against observed discharge.

An established optimiser searches the parameter space; each batch of
parameter sets it asks for runs through :meth:`quellmar.fast.Basin.run_many`
(in this process or on a Dask cluster), in memory: no file is written per
evaluation. Algorithms: ``de`` (scipy's differential evolution, whose whole
population is evaluated as one batch), ``sceua`` and ``dds`` (spotpy's
shuffled complex evolution and dynamically dimensioned search, one
evaluation at a time). The search runs in positions 0..1 between each
parameter's bounds, on its scale (linear or log).
"""
from __future__ import annotations

import contextlib
import functools
import io
import math
import os
import re
import warnings
from typing import Any, Callable, Dict, List, Optional

import numpy as np

from .. import metrics
from ..io.observed import Observed, load_observed
from .common import (ArgumentError, FigureWarning, Loaded, after_warm_up, check_budget, check_count,
                     check_objective, check_seed, describer, make_runner, parse_period, period_text,
                     undefined_count_text, warn_observations, with_threads)
from .space import Space, load_space, write_params_table

__all__ = ["calibrate", "Calibration", "ALGORITHMS", "OBJECTIVES", "SearchWarning"]

ALGORITHMS = ("de", "sceua", "dds")
OBJECTIVES = tuple(metrics.METRICS)


class SearchWarning(UserWarning):
    """A search that ended before its budget of evaluations, and why."""


class Calibration:
    """What a calibration found.

    ``best``: the best parameter values, by parameter name; ``overrides``:
    the same as :meth:`fast.Basin.run` overrides; ``objective``: its value;
    ``trace``: every evaluation in order, an array (evaluations x
    parameters) with ``trace_objective`` beside it; ``metrics``: the metrics
    of the best set for ``calibration`` and, when given, ``validation``;
    ``series``: the best run's outflow at the reach over the whole forcing;
    ``observed``: the observed series on the forcing's hours (at a coarser
    step, each observation on the middle hour of its step, as the figures
    draw it); ``observations``: the observed table;
    ``stopped``: what ended a search short of its budget (None when it used
    the budget).
    """

    def __init__(self, **fields) -> None:
        self.__dict__.update(fields)

    def __repr__(self) -> str:
        return (f"<quellmar Calibration {self.objective_name} {self.objective:.4f} after {len(self.trace)} "
                f"evaluations: {', '.join(f'{k}={v:.4g}' for k, v in self.best.items())}>")


class Fit:
    """The objective of each member of a batch (members x steps x 1) over
    the steps ``start:stop`` against ``obs``: a picklable function, so that
    workers of a cluster work it out beside the runs."""

    def __init__(self, objective: str, obs, start: int, stop: int, hours: int = 1) -> None:
        self.objective, self.obs, self.start, self.stop = objective, obs, start, stop
        # Observations at a step of `hours` hours: each member's mean flow of each such step.
        self.hours = hours

    def __call__(self, block):
        sim = block[:, self.start:self.stop, 0]
        if self.hours != 1:
            sim = sim.reshape(sim.shape[0], -1, self.hours).mean(axis=-1)
        if self.objective in ("peak_time_error", "volume_error"):
            value = metrics.METRICS[self.objective](sim, self.obs, self.hours)
        else:
            value = metrics.METRICS[self.objective](sim, self.obs)
        return np.atleast_1d(np.asarray(value, dtype=np.float64))


def _choose_reach(at, observed: Observed, topo_order) -> Any:
    if at is not None:
        if at not in topo_order:
            raise ValueError(f"--at {at!r}: no such reach in the basin")
        if at not in observed.reaches:
            raise ValueError(f"--at {at!r}: the observed-discharge table has no column for it "
                             f"(its columns: {', '.join(map(str, observed.reaches))})")
        return at
    if len(observed.reaches) == 1:
        return observed.reaches[0]
    if topo_order[-1] in observed.reaches:
        return topo_order[-1]
    raise ValueError("the observed-discharge table has several reaches: name the one to calibrate at with --at")


def _optimise(algorithm: str, n_par: int, budget: int, seed: int, evaluate: Callable) -> Optional[str]:
    """Drive an optimiser over [0, 1]^n_par; ``evaluate(U)`` takes rows of
    positions and returns their losses (and records them). Returns what
    ended an SCE-UA search, as the optimiser reports it (None for the
    others, which end with their budget)."""
    if algorithm == "de":
        from scipy.optimize import differential_evolution

        popsize = max(5, min(15, budget // (n_par * 10) or 1))
        per_gen = popsize * n_par
        maxiter = max(budget // per_gen - 1, 0)

        def f(x):  # x: (parameters, population)
            return evaluate(np.asarray(x, dtype=np.float64).T.reshape(-1, n_par))

        differential_evolution(f, [(0.0, 1.0)] * n_par, popsize=popsize, maxiter=maxiter, tol=0.0, atol=0.0,
                               polish=False, init="latinhypercube", updating="deferred", vectorized=True,
                               seed=seed)
        return None
    import spotpy

    class Setup:
        def __init__(self) -> None:
            # Bounds, step and first guess given: left out, spotpy estimates them from draws of
            # NumPy's global random numbers, made before the seed is set, and a seeded search is
            # then not repeatable.
            self.params = [spotpy.parameter.Uniform(f"p{k}", 0.0, 1.0, step=0.1, optguess=0.5, minbound=0.0,
                                                    maxbound=1.0) for k in range(n_par)]

        def parameters(self):
            return spotpy.parameter.generate(self.params)

        def simulation(self, vector):
            return [float(evaluate(np.clip(np.asarray(vector, dtype=np.float64), 0, 1)[None, :])[0])]

        def evaluation(self):
            return [0.0]

        def objectivefunction(self, simulation, evaluation, params=None):
            # SCE-UA makes this small; DDS makes it large.
            return simulation[0] if algorithm == "sceua" else -simulation[0]

    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        if algorithm == "sceua":
            sampler = spotpy.algorithms.sceua(Setup(), dbformat="ram", random_state=seed, save_sim=False)
            sampler.sample(budget, ngs=max(2, n_par), kstop=10 ** 6, pcento=0.0, peps=0.0)
        else:
            sampler = spotpy.algorithms.dds(Setup(), dbformat="ram", random_state=seed, save_sim=False)
            sampler.sample(budget, trials=1)
    if algorithm == "sceua":
        return _sceua_stop(said.getvalue(), sampler.status)
    return None


def _sceua_stop(said: str, status) -> str:
    """What ended an SCE-UA search, from what spotpy reports: its run
    statistics and the lines it prints at the end."""
    if status.stop or "MAXIMUM NUMBER OF TRIALS" in said:
        return (f"spotpy's own count of trials, which also counts the points it scores again without a run, "
                f"reached {status.rep} and passed the budget")
    if "CONVERGED TO A PRESPECIFIED SMALL PARAMETER SPACE" in said:
        return "its population converged to a small part of the parameter space"
    found = re.search(r"NORMALIZED GEOMETRIC RANGE = (\S+)", said)
    if found is not None:
        return (f"its population shrank to a point in at least one parameter (normalized geometric range "
                f"{found.group(1)})")
    return "spotpy ended it without saying why"


def calibrate(params: Any, obs: Any, space: Any, objective: str = "kge", at: Any = None,
              calibration: Optional[str] = None, validation: Optional[str] = None, budget: int = 1000,
              algorithm: str = "de", seed: int = 1, out: Any = None, data: Any = None, pet: Optional[str] = None,
              workers: Optional[int] = 0, scheduler: Optional[str] = None,
              progress: Optional[Callable[[int, int], None]] = None, warm_up: Any = None,
              islands: Optional[int] = None, every: int = 10, threads: Optional[int] = None) -> Calibration:
    """Calibrate the basin of the parameter table ``params`` against the
    observed-discharge table ``obs`` at reach ``at``, over the parameters of
    the parameter-space table ``space``.

    objective: a name of :data:`quellmar.metrics.METRICS` (efficiencies are
    made large, errors small); calibration, validation: periods
    ``START:END`` of the forcing (default: the whole forcing, no
    validation); budget: the number of evaluations; algorithm: ``de``,
    ``sceua`` or ``dds``; out: a folder for the calibrated parameter table,
    the trace, the convergence plot and the hydrographs; workers: the engine
    threads the evaluations of a batch run on in this process (0: one);
    scheduler: run the batches on a Dask cluster instead (see
    :mod:`quellmar.workflows.cluster`). The trace is the same either way.
    islands: differential evolution in that many islands that evolve
    ``every`` generations on their own between exchanges
    (:mod:`quellmar.workflows.islands`: one task per island and epoch on a
    cluster); its trace too is the same at every number of workers.
    warm_up: the first hours of the forcing (an int, or ``"48h"``,
    ``"30d"``) that no figure counts: each period starts after them at the
    earliest (every run starts at the forcing's first row).
    """
    workers = with_threads(workers, threads)
    if objective not in metrics.METRICS:
        raise ValueError(f"unknown objective {objective!r}; choose from {', '.join(metrics.METRICS)}")
    if algorithm not in ALGORITHMS:
        raise ValueError(f"unknown algorithm {algorithm!r}; choose from {', '.join(ALGORITHMS)}")
    budget = check_budget(algorithm, budget)
    seed = check_seed(seed)
    islands, every = _check_islands(algorithm, islands, every)
    if out is not None:
        if os.path.exists(out) and not os.path.isdir(out):
            raise ValueError(f"--out {out!r} exists and is not a folder")
    loaded = Loaded(params, data, pet)
    ts = loaded.timestamps
    observed = obs if isinstance(obs, Observed) else load_observed(obs, ts, loaded.topo_order)
    reach = _choose_reach(at, observed, list(loaded.topo_order))
    cal, val = _periods(calibration, validation, ts, observed, reach, objective, obs, warm_up)
    warn_observations(loaded.params, loaded.forcing, observed, [reach])
    full = loaded.basin()
    space = space if isinstance(space, Space) else load_space(space, full)
    # The optimiser needs the steps up to the end of the calibration period only.
    short = full if cal[1] == len(ts) else loaded.basin(cal[1])
    # The fit is made at the observations' step: over the steps of theirs that lie in the period.
    hours = observed.step_hours
    step_obs = observed.step_series(reach)
    k0, k1 = observed.step_range(*cal)
    fit = Fit(objective, step_obs[k0:k1], observed.first + k0 * hours, observed.first + k1 * hours, hours)
    with make_runner(short, [reach], workers=workers, scheduler=scheduler) as runner:
        if islands:
            from . import islands as isl

            U, F_all = isl.search(lambda jobs: runner.islands(reach, fit, space, functools.partial(
                _loss_values, objective), jobs), len(space), budget, seed, islands, every, progress)
            X_all, ended = space.from_unit(U), None
        else:
            X_all, F_all, ended = _search(runner, space, fit, objective, algorithm, budget, seed, progress)
    stopped = _searched(X_all, F_all, ended, algorithm, budget, objective, reach)
    best_k = int(np.argmin(_loss_values(objective, F_all)))
    best_x = X_all[best_k]
    overrides = space.overrides(best_x)
    best_run = full.run(hru=overrides["hru"], chan=overrides["chan"])
    series = best_run.outflow[:, best_run.column(reach)]

    def scored(period):
        a, b = observed.step_range(*period)
        return metrics.evaluate(observed.at_step(series, a, b), step_obs[a:b], hours)

    found = {"calibration": scored(cal)}
    if val is not None:
        found["validation"] = scored(val)
    result = Calibration(best=dict(zip(space.names, map(float, best_x))), overrides=overrides,
                         objective=float(F_all[best_k]), objective_name=objective, trace=X_all,
                         trace_objective=F_all, best_evaluation=best_k, metrics=found, series=series,
                         reach=reach, space=space, timestamps=ts,
                         observed=observed.at_midsteps().series(reach), periods={
                             "calibration": cal, "validation": val}, algorithm=algorithm, loaded=loaded,
                         stopped=stopped, observations=observed)
    if out is not None:
        write_outputs(result, out)
    return result


def _check_islands(algorithm: str, islands, every):
    """The checked island count (None: one population) and generations between exchanges."""
    if islands is None:
        return None, every
    if algorithm != "de":
        raise ArgumentError("islands", islands, "islands are a form of differential evolution: give "
                            "{algorithm} de, or leave {islands} out", ("algorithm", "islands"))
    islands = check_count("islands", islands, 1, "the islands are a whole number, at least 1")
    every = check_count("every", every, 1, "the generations between exchanges are a whole number, at least 1")
    return islands, every


def _periods(calibration, validation, ts, observed: Observed, reach, objective: str, obs, warm_up=None):
    """The calibration and validation periods as (start, stop) steps, checked against the
    observations (at their own step: those whose hours all lie in the period): each must hold one, the
    objective must be defined over the calibration period, and a validation period where it is not, or
    that overlaps the calibration, is a warning. A warm-up of w hours starts each period at step w at
    the earliest."""
    cal = parse_period(calibration, ts, "--calibration") or (0, len(ts))
    val = parse_period(validation, ts, "--validation")
    cal = after_warm_up(cal, warm_up, ts, "calibration")
    val = None if val is None else after_warm_up(val, warm_up, ts, "validation")
    if val is not None and max(cal[0], val[0]) < min(cal[1], val[1]):
        warnings.warn(f"the validation period ({period_text(ts, val)}) overlaps the calibration period "
                      f"({period_text(ts, cal)}): its metrics are not those of hours the fit has not seen")
    step_obs = observed.step_series(reach)

    def within(period):
        a, b = observed.step_range(*period)
        return step_obs[a:b]

    for name, period in (("calibration", cal), ("validation", val)):
        if period is not None and not np.isfinite(within(period)).any():
            raise ValueError(f"the {name} period ({period_text(ts, period)}) has no observation at {reach}")
    check_objective(objective, within(cal), reach, obs,
                    f" over the calibration period ({period_text(ts, cal)})")
    if val is not None:
        why = metrics.undefined_reason(objective, within(val))
        if why is not None:
            warnings.warn(f"the {objective} of the validation period ({period_text(ts, val)}) at {reach} cannot "
                          f"be formed: {why}", FigureWarning)
    return cal, val


def _search(runner, space, fit, objective: str, algorithm: str, budget: int, seed: int, progress):
    """Run the optimiser over the space within the budget: every evaluated parameter set (in the
    fields' units), its figure, and what ended the search early (None)."""
    trace_x: List[np.ndarray] = []
    trace_f: List[np.ndarray] = []
    done = [0]

    def evaluate(U):
        U = np.atleast_2d(U)
        left = budget - done[0]
        if left <= 0:
            return np.full(len(U), np.inf)
        U_run = U[:left]
        X = space.from_unit(U_run)
        # The objective is worked out where the members ran: only one number per member comes back.
        values = runner.series(space.members(X), figure=fit, describe=describer(space, X))
        losses = _loss_values(objective, values)
        trace_x.append(X)
        trace_f.append(values)
        done[0] += len(U_run)
        if progress is not None:
            progress(done[0], budget)
        if len(U_run) < len(U):
            losses = np.concatenate([losses, np.full(len(U) - len(U_run), np.inf)])
        return losses

    ended = _optimise(algorithm, len(space), budget, seed, evaluate)
    return np.concatenate(trace_x), np.concatenate(trace_f), ended


def _searched(X_all, F_all, ended, algorithm: str, budget: int, objective: str, reach) -> Optional[str]:
    """Say what ended a search short of its budget (returned) and how many evaluations gave no figure;
    an error when none gave one."""
    stopped = None
    if ended is not None and len(F_all) < budget:
        stopped = f"{algorithm} stopped after {len(F_all)} of {budget} evaluations: {ended}"
        warnings.warn(stopped, SearchWarning)
    undefined = int((~np.isfinite(F_all)).sum())
    if undefined == len(F_all):
        raise ValueError(f"none of the {len(F_all)} evaluations gave a {objective} at {reach} (each was NaN or "
                         f"infinite): nothing was calibrated")
    if undefined:
        warnings.warn(undefined_count_text(undefined, len(F_all), objective, reach, "evaluations")
                      + "; the search took them for the worst", FigureWarning)
    return stopped


def _loss_values(objective: str, values):
    values = np.asarray(values, dtype=np.float64)
    if metrics.MAXIMISE.get(objective):
        out = 1.0 - values
    elif objective in ("rmse", "mae"):
        out = values
    else:
        out = np.abs(values)
    return np.where(np.isfinite(out), out, np.inf)


def write_outputs(result: Calibration, out: Any) -> List[str]:
    """Write a calibration's files into the folder ``out`` (created when
    missing), all or none: ``params.csv`` (the calibrated parameter table,
    complete), ``trace.csv``, ``metrics.csv``, ``convergence.png`` and
    ``hydrograph.png``. Returns their paths."""
    from .. import writers
    from .. import plot

    os.makedirs(out, exist_ok=True)
    paths = {name: os.path.join(out, name) for name in
             ("params.csv", "trace.csv", "metrics.csv", "convergence.png", "hydrograph.png")}
    with writers.OutputSet() as outputs:
        note = (f"calibrated by quellmar calibrate ({result.algorithm}, {len(result.trace)} evaluations): "
                f"{result.objective_name} {result.objective:.6f} at {result.reach}; "
                + ", ".join(f"{k} = {v!r}" for k, v in result.best.items()))
        write_params_table(result.loaded.params_path, result.overrides, result.loaded.chan_db,
                           paths["params.csv"], outputs, note=note, pet_method=result.loaded.pet)
        with outputs.file(paths["trace.csv"]) as fh:
            fh.write(",".join(["evaluation"] + result.space.names + [result.objective_name]) + "\n")
            for k, (x, f) in enumerate(zip(result.trace, result.trace_objective)):
                fh.write(",".join([str(k + 1)] + [repr(float(v)) for v in x] + [repr(float(f))]) + "\n")
        with outputs.file(paths["metrics.csv"]) as fh:
            names = [n for n in next(iter(result.metrics.values())) if n != "n"]
            fh.write(",".join(["period", "start", "end", "steps_observed"] + names) + "\n")
            for period, m in result.metrics.items():
                a, b = result.periods[period]
                fh.write(",".join([period, writers.time_text(result.timestamps[a]),
                                   writers.time_text(result.timestamps[b - 1]), str(m["n"])]
                                  + [repr(float(m[n])) for n in names]) + "\n")
        observations = getattr(result, "observations", None)
        if observations is not None and observations.step_hours != 1:
            from ..io.observed import write_matched

            paths["matched.csv"] = os.path.join(out, "matched.csv")
            with outputs.file(paths["matched.csv"]) as fh:
                write_matched(fh, observations, lambda r: result.series,
                              [f"the calibrated run at {result.reach}, at the observations' step of "
                               f"{observations.step_text()}"], reaches=[result.reach])
        plot.convergence(result.trace_objective, result.objective_name, paths["convergence.png"], outputs,
                         maximise=bool(metrics.MAXIMISE.get(result.objective_name)))
        plot.calibration_hydrographs(result, paths["hydrograph.png"], outputs)
    return list(paths.values())
