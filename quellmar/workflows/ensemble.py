"""Ensembles and sensitivity analysis over a parameter-space table.

``ensemble`` samples the space (scipy.stats.qmc: Latin hypercube, Sobol',
Halton, or plain random) and keeps the series of the chosen reaches;
``sensitivity`` samples it as SALib's Sobol' (Saltelli) or Morris method
asks and gives that method's indices of a per-member figure (a metric
against observations, or the peak or volume of the outflow). Both return an
xarray Dataset: the series over member x time x reach, each parameter a
coordinate along ``member``, CF-style attributes.
"""
from __future__ import annotations

import warnings
from typing import Any, Optional, Sequence

import numpy as np

from .. import metrics
from ..io import results
from ..io.observed import load_observed
from .common import (ArgumentError, FigureWarning, Loaded, after_warm_up, check_count, check_memory, check_objective,
                     check_seed, check_streamed_memory, describer, make_runner, undefined_count_text,
                     warn_observations, with_threads)
from .space import Space, load_space

__all__ = ["ensemble", "sensitivity", "SAMPLERS", "METHODS", "sample"]

SAMPLERS = ("lhs", "sobol", "halton", "random")
METHODS = ("sobol", "morris")


def sample(space: Space, n: int, sampler: str = "lhs", seed: int = 1):
    """n positions in [0, 1]^parameters from a scipy.stats.qmc sampler."""
    from scipy.stats import qmc

    d = len(space)
    if sampler == "lhs":
        return qmc.LatinHypercube(d=d, seed=seed).random(n)
    if sampler == "sobol":
        return qmc.Sobol(d=d, seed=seed).random(n)
    if sampler == "halton":
        return qmc.Halton(d=d, seed=seed).random(n)
    if sampler == "random":
        return np.random.default_rng(seed).random((n, d))
    raise ValueError(f"unknown sampler {sampler!r}; choose from {', '.join(SAMPLERS)}")


def _setup(params, space, reaches, data, pet, obs):
    loaded = Loaded(params, data, pet)
    basin = loaded.basin()
    space = space if isinstance(space, Space) else load_space(space, basin)
    if reaches is None:
        reaches = [loaded.topo_order[-1]]
    elif isinstance(reaches, str):
        reaches = [reaches]
    for r in reaches:
        if r not in basin.reaches:
            raise ValueError(f"no reach {r!r} in the basin")
    observed = None if obs is None else load_observed(obs, loaded.timestamps, loaded.topo_order)
    if observed is not None:
        warn_observations(loaded.params, loaded.forcing, observed,
                          [r for r in observed.reaches if r in reaches])
    return loaded, basin, space, list(reaches), observed


def _run(basin, reaches, space, X, workers, scheduler, progress, quantity="outflow"):
    """The kept quantity of every member (members x steps x reaches), run block by block so that
    the progress moves and the overrides of a block are made only when it runs."""
    n = len(X)
    out = np.empty((n, basin.n_steps, len(reaches)))
    with make_runner(basin, reaches, workers=workers, scheduler=scheduler, progress=progress,
                     quantity=quantity) as runner:
        for part, block in runner.blocks(n, lambda a, b: space.members(X[a:b]), describe=describer(space, X)):
            out[part] = block
    return out


def _values(space: Space, U):
    """The parameter values of positions ``U`` (members x parameters), as :meth:`Space.from_unit`
    gives them, held a parameter after the other (column-major): each parameter's values are then
    the dataset's coordinate without a copy."""
    X = np.empty(U.shape, order="F")
    for k, p in enumerate(space):
        X[:, k] = p.from_unit(U[:, k])
    return X


def parameter_names(space: Space) -> list:
    """The variable name of each parameter of ``space`` in a dataset, as CF
    recommends them (letters, digits and underscores): the field's name, or
    ``field_1``, ``field_2``, ... in table order where a field is varied
    more than once (at different reaches or HRUs, which the variable's
    attributes name)."""
    fields = [p.field for p in space]
    counts = {f: fields.count(f) for f in fields}
    seen: dict = {}
    out = []
    for f in fields:
        if counts[f] == 1:
            out.append(f)
        else:
            seen[f] = seen.get(f, 0) + 1
            out.append(f"{f}_{seen[f]}")
    return out


def _parameter_attrs(p) -> dict:
    where = "all" if p.targets is None else ";".join(map(str, p.targets))
    unit = results.field_units(p.kind, p.field)
    return {"units": unit, "long_name": f"{p.field} of {'every ' + p.kind.upper() if p.targets is None else where}",
            "parameter": p.name, "field": p.field, ("reach" if p.kind == "chan" else "hru"): where,
            "lower_bound": p.lower, "upper_bound": p.upper, "scale": "log" if p.log else "linear"}


def _skeleton(basin, reaches, space, X, attrs, observed):
    """The dataset of everything but the series: coordinates, one coordinate along ``member`` per
    parameter, the observations (with ``observed``), attributes."""
    names = parameter_names(space)
    ds = results.ensemble_to_xarray(reaches, basin.timestamps, {}, dict(zip(names, X.T)), attrs,
                                    {n: _parameter_attrs(p) for n, p in zip(names, space)})
    if observed is not None:
        obs = np.column_stack([observed.series(r) if r in observed.reaches else np.full(len(basin.timestamps), np.nan)
                               for r in reaches])
        ds["observed_outflow"] = (("time", "reach"), obs, {"units": "m3 s-1",
                                                           "long_name": "observed outflow, NaN where missing"})
    return ds


def _dataset(loaded, basin, reaches, space, X, series, attrs, observed):
    """``series``: quantity name -> array (members x steps x reaches)."""
    ds = _skeleton(basin, reaches, space, X, attrs, observed)
    for name, a in series.items():
        ds[name] = (("member", "time", "reach"), a, results._variable_attrs(name))
    return ds


class _Reductions:
    """What an ensemble keeps of each member besides its series, filled block by block: the peak
    of each kept quantity at each reach, the outflow's volume and, with observations, its KGE and
    NSE against them."""

    def __init__(self, n: int, reaches, names, observed) -> None:
        self.names = names
        self.width = len(reaches)
        self.peak = {q: np.empty((n, self.width)) for q in names}
        self.volume = np.empty((n, self.width)) if "outflow" in names else None
        self.obs = None
        if observed is not None and "outflow" in names:
            self.observed = observed
            self.obs = {k: observed.step_series(r) for k, r in enumerate(reaches) if r in observed.reaches}
            self.fit = {m: np.full((n, self.width), np.nan) for m in ("kge", "nse")}

    def add(self, part: slice, block) -> None:
        for k, q in enumerate(self.names):
            self.peak[q][part] = block[..., k].max(axis=1)
        if self.volume is not None:
            q = block[..., self.names.index("outflow")]
            self.volume[part] = q.sum(axis=1) * 3600.0
            if self.obs:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    for col, series in self.obs.items():
                        # At the observations' own step: the members' mean flows of its steps.
                        sim = self.observed.at_step(q[:, :, col])
                        for m in self.fit:
                            self.fit[m][part, col] = metrics.METRICS[m](sim, series)

    def variables(self) -> dict:
        """name -> (dims, values, attributes)."""
        out = {}
        for q in self.names:
            out[f"{q}_peak"] = (("member", "reach"), self.peak[q], {
                "units": results.UNITS.get(q, "1"), "long_name": f"largest {results.LONG_NAMES.get(q, q)}",
                "cell_methods": "time: maximum"})
        if self.volume is not None:
            out["outflow_volume"] = (("member", "reach"), self.volume, {
                "units": "m3", "long_name": "volume of the outflow over the run", "cell_methods": "time: sum"})
            if self.obs:
                for m, v in self.fit.items():
                    out[f"outflow_{m}"] = (("member", "reach"), v, {
                        "units": "1", "long_name": f"{m.upper()} of the outflow against the observed outflow "
                                                   f"(NaN at reaches without observations)"})
        return out


def ensemble(params: Any, space: Any, n: int = 100, sampler: str = "lhs", seed: int = 1, reaches=None,
             obs: Any = None, data: Any = None, pet: Optional[str] = None, workers: Optional[int] = 0,
             scheduler: Optional[str] = None, progress=None,
             quantities: Sequence[str] = ("outflow",), netcdf: Any = None, outputs=None,
             threads: Optional[int] = None):
    """Run ``n`` members sampled from the parameter-space table ``space``.

    Without ``netcdf``, returns the Dataset: one variable per name of
    ``quantities`` (reach results, as :data:`quellmar.fast.QUANTITIES`;
    default the outflow, m³/s) over member x time x reach, the per-member
    reductions (``Q_peak`` of each quantity, ``outflow_volume``; with
    ``obs`` also ``outflow_kge``, ``outflow_nse`` and ``observed_outflow``)
    and each parameter a coordinate along ``member`` (see
    :func:`parameter_names`).
    With ``netcdf``, each block of members is written to that NetCDF-4 file
    as it comes (staged in ``outputs``, a :class:`quellmar.writers.OutputSet`,
    when given; otherwise put in place at the end), so that memory does not
    grow with the members; returns the same Dataset without the series.
    workers: engine threads in this process (0: one); scheduler: a Dask
    cluster instead. The numbers are the same either way.
    """
    workers = with_threads(workers, threads)
    from .. import fast

    n = check_count("n", n, 1, "an ensemble needs at least 1 member")
    seed = check_seed(seed)
    names = tuple(dict.fromkeys([quantities] if isinstance(quantities, str) else quantities))
    unknown = [q for q in names if q not in fast.QUANTITIES]
    if unknown or not names:
        raise ValueError(f"unknown quantity {unknown[0] if unknown else ''!r}; choose from "
                         f"{', '.join(fast.QUANTITIES)}")
    loaded, basin, space, reaches, observed = _setup(params, space, reaches, data, pet, obs)
    if netcdf is None:
        check_memory("n", n, n, basin.n_steps, len(reaches) * len(names))
    else:
        # Positions and values of the parameters; peaks, volume and fits at each reach.
        check_streamed_memory("n", n, n, 2 * len(space) + len(reaches) * (len(names) + 3))
    X = _values(space, sample(space, n, sampler, seed))
    skeleton = _skeleton(basin, reaches, space, X, {"title": "quellmar ensemble", "sampler": sampler,
                                                    "seed": seed}, observed)
    if netcdf is not None and outputs is None:
        from .. import writers

        with writers.OutputSet() as own:
            return _ensemble_runs(basin, reaches, space, X, names, skeleton, observed, workers, scheduler, progress,
                                  netcdf, own)
    return _ensemble_runs(basin, reaches, space, X, names, skeleton, observed, workers, scheduler, progress, netcdf,
                          outputs)


def _ensemble_runs(basin, reaches, space, X, names, skeleton, observed, workers, scheduler, progress, netcdf,
                   outputs):
    """The members' runs of an ensemble, kept in the skeleton's Dataset or streamed to ``netcdf``."""
    n = len(X)
    kept = _Reductions(n, reaches, list(names), observed)
    take = lambda a, b: space.members(X[a:b])  # noqa: E731 - the overrides of a block, made when it runs
    describe = describer(space, X)
    ds = skeleton
    if netcdf is None:
        series = {q: np.empty((n, basin.n_steps, len(reaches))) for q in names}
        with make_runner(basin, reaches, workers=workers, scheduler=scheduler, progress=progress,
                         quantity=names) as runner:
            for part, block in runner.blocks(n, take, describe=describe):
                for k, q in enumerate(names):
                    series[q][part] = block[..., k]
                kept.add(part, block)
        for name, a in series.items():
            ds[name] = (("member", "time", "reach"), a, results._variable_attrs(name))
    else:
        with outputs.path(netcdf) as staged:
            # Made before the runner starts: the skeleton is written by xarray, which takes the locks
            # of a Dask cluster when one is running.
            writer = results.EnsembleWriter(staged, skeleton, {q: results._variable_attrs(q) for q in names})
            try:
                with make_runner(basin, reaches, workers=workers, scheduler=scheduler, progress=progress,
                                 quantity=names) as runner:
                    for part, block in runner.blocks(n, take, describe=describe):
                        writer.write(part, {q: block[..., k] for k, q in enumerate(names)})
                        kept.add(part, block)
                for name, (dims, values, attrs) in kept.variables().items():
                    writer.add(name, dims, values, attrs)
            except BaseException:
                writer.close(complete=False)
                raise
            writer.close()
    for name, var in kept.variables().items():
        ds[name] = var
    return ds


def sensitivity(params: Any, space: Any, method: str = "sobol", n: int = 64, seed: int = 1, reach=None,
                obs: Any = None, objective: Optional[str] = None, figure: Optional[str] = None, data: Any = None,
                pet: Optional[str] = None, workers: Optional[int] = 0, scheduler: Optional[str] = None,
                progress=None, levels: int = 4, warm_up: Any = None, threads: Optional[int] = None):
    """Sensitivity indices of a per-member figure at ``reach`` (default the
    outlet): the ``objective`` metric against ``obs`` when given (default
    ``kge``), else ``figure`` (``peak`` or ``volume`` of the outflow;
    default ``peak``); an objective without ``obs``, or a figure with it, is
    an error.
    ``sobol``: Saltelli's sampling with ``n`` base samples, indices S1, ST
    (with confidence intervals); ``morris``: ``n`` trajectories, indices
    mu_star, sigma. Indices are variables over ``parameter`` in the Dataset.
    ``warm_up``: the first hours of the run (an int, or ``"48h"``, ``"30d"``)
    that the figure leaves out."""
    workers = with_threads(workers, threads)
    from SALib.sample import morris as morris_sample
    from SALib.sample import sobol as sobol_sample

    n, seed, objective = _sensitivity_arguments(method, n, seed, obs, objective, figure)
    loaded, basin, space, reaches, observed = _setup(params, space, reach, data, pet, obs)
    first, stop = after_warm_up((0, basin.n_steps), warm_up, basin.timestamps, "run's")
    scored = observed if observed is None or not first else observed.window(first, stop)
    if observed is not None:
        if reaches[0] not in observed.reaches:
            raise ValueError(f"the observed-discharge table has no column for {reaches[0]!r}")
        check_objective(objective, scored.step_series(reaches[0]), reaches[0], obs)
    per = len(space) + (2 if method == "sobol" else 1)
    check_memory("n", n, n * per, basin.n_steps, 1, per,
                 "base samples" if method == "sobol" else "trajectories", "")
    problem = {"num_vars": len(space), "names": space.names, "bounds": [[0.0, 1.0]] * len(space)}
    if method == "sobol":
        U = sobol_sample.sample(problem, n, calc_second_order=False, seed=seed)
    else:
        U = morris_sample.sample(problem, n, num_levels=levels, seed=seed)
    X = space.from_unit(U)
    series = _run(basin, reaches, space, X, workers, scheduler, progress)
    Y, label = _member_figures(series[:, first:, 0], scored, objective, figure, reaches[0])
    # Each base sample (sobol) or trajectory (morris) is a group of `per` runs: a group with a member
    # whose figure is undefined is left out whole, so that the others still make a design of the method.
    U_used, Y_used = _defined_groups(U, Y, per, label, reaches[0], method)
    indices = _indices(method, problem, U_used, Y_used, label, reaches[0], seed, levels)
    ds = _dataset(loaded, basin, reaches, space, X, {"outflow": series},
                  {"title": f"quellmar sensitivity ({method})", "method": method, "seed": seed,
                   "figure": label}, observed)
    ds = ds.assign_coords(parameter=("parameter", space.names))
    for k, v in indices.items():
        ds[k] = (("parameter",), v, {"long_name": f"{method} index {k} of {label}", "units": "1"})
    ds["figure"] = (("member",), Y, {"long_name": f"{label} of each member"})
    return ds


def _sensitivity_arguments(method: str, n, seed, obs, objective, figure):
    """The checked size, seed and objective of a sensitivity analysis."""
    if method not in METHODS:
        raise ValueError(f"unknown method {method!r}; choose from {', '.join(METHODS)}")
    if method == "sobol":
        n = check_count("n", n, 1, "sobol needs at least 1 base sample (each gives parameters + 2 runs)")
    else:
        n = check_count("n", n, 2, "morris needs at least 2 trajectories (its sigma is their spread)")
    seed = check_seed(seed)
    if obs is None and objective is not None:
        raise ArgumentError("objective", objective, "an objective is a metric against observed discharge; give "
                            "{obs} as well, or leave {objective} out for a figure of the outflow alone ({figure})",
                            ("obs", "objective", "figure"))
    if obs is not None and figure is not None:
        raise ArgumentError("figure", figure, "with {obs} the figure is the {objective} against it, not one of the "
                            "outflow alone; leave out {figure} or {obs}", ("obs", "objective", "figure"))
    objective = "kge" if objective is None else objective
    if objective not in metrics.METRICS:
        raise ValueError(f"unknown objective {objective!r}; choose from {', '.join(metrics.METRICS)}")
    return n, seed, objective


def _member_figures(q, observed, objective: str, figure: Optional[str], reach):
    """Each member's figure at the reach (members x steps of outflow ``q``) and its name: the
    objective against the observations, else the peak or the volume of the outflow."""
    if observed is not None:
        # At the observations' step: the members' mean flows of each of its steps.
        hours = observed.step_hours
        sim, obs = observed.at_step(q), observed.step_series(reach)
        if hours == 1:
            return np.asarray(metrics.METRICS[objective](sim, obs)), objective
        label = f"{objective} of {'daily' if hours == 24 else f'{hours}-hour'} means"
        if objective in ("peak_time_error", "volume_error"):
            return np.asarray(metrics.METRICS[objective](sim, obs, hours)), label
        return np.asarray(metrics.METRICS[objective](sim, obs)), label
    label = figure or "peak"
    if label == "peak":
        return q.max(axis=1), label
    if label == "volume":
        return q.sum(axis=1) * 3600.0, label
    raise ValueError(f"unknown figure {label!r}; choose peak or volume")


def _indices(method: str, problem, U, Y, label: str, reach, seed: int, levels: int) -> dict:
    """The method's indices from the members' positions and figures."""
    from SALib.analyze import morris as morris_analyze
    from SALib.analyze import sobol as sobol_analyze

    if method == "sobol":
        if Y.min() == Y.max():
            raise ValueError(f"every run gives the same {label} at {reach} ({Y[0]:g}): the parameters "
                             f"of the space do not change it, and its variance has no shares to give")
        si = sobol_analyze.analyze(problem, Y, calc_second_order=False, seed=seed)
        return {k: np.asarray(si[k]) for k in ("S1", "S1_conf", "ST", "ST_conf")}
    si = morris_analyze.analyze(problem, U, Y, num_levels=levels, seed=seed)
    # mu_star in positions 0..1 between the bounds, so comparable between parameters.
    return {k: np.asarray(si[k], dtype=np.float64) for k in ("mu_star", "mu_star_conf", "sigma")}


def _defined_groups(U, Y, per: int, label: str, reach, method: str):
    """The positions and figures of the groups of ``per`` runs whose figures
    are all defined (finite); the arrays themselves when all are. A warning
    gives the count of the members left without a figure; an error, when
    too few groups are left for the method."""
    Y = np.asarray(Y, dtype=np.float64)
    bad = ~np.isfinite(Y)
    if not bad.any():
        return U, Y
    groups = len(Y) // per
    keep = ~bad.reshape(groups, per).any(axis=1)
    unit = "base samples" if method == "sobol" else "trajectories"
    least = 1 if method == "sobol" else 2
    kept = int(keep.sum())
    if kept < least:
        raise ValueError(f"no index can be formed: {undefined_count_text(int(bad.sum()), len(Y), label, reach)}, "
                         f"which leaves {kept} of the {groups} {unit} whole")
    warnings.warn(f"{undefined_count_text(int(bad.sum()), len(Y), label, reach)}; the indices are from the {kept} "
                  f"of {groups} {unit} whose runs all gave one", FigureWarning)
    rows = np.repeat(keep, per)
    return U[rows], Y[rows]
