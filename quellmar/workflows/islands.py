"""Differential evolution in islands: a calibration that needs few round trips on a cluster.

The population is split into ``islands`` sub-populations. In each epoch every island evolves on
its own for ``every`` generations of scipy's differential evolution, as one task (its members run
on the worker's threads, its objective worked out there); after each epoch the islands exchange
their best members around a ring: island i's best :func:`migrants` replace the worst of island
i + 1. A round trip through the scheduler then carries ``every`` generations of an island instead
of a part of one generation, and a slow worker holds up one island for one epoch.

Each island's random numbers come from its own seed (``numpy.random.SeedSequence(seed)``, spawned
once per island and epoch), and the exchange happens at fixed epochs in island order: the trace
and the result are the same at every number of workers and threads, in this process or on a
cluster. They are not those of the one-population search, which keeps its own order.
"""
from __future__ import annotations

from typing import Callable, List, Optional, Tuple

import numpy as np

__all__ = ["plan", "migrants", "evolve", "search"]


def plan(budget: int, n_par: int, islands: int, every: int) -> Tuple[int, List[int]]:
    """The members of an island and the generations of each epoch that fit in ``budget``
    evaluations: each island starts with its members evaluated once, then takes ``every``
    generations an epoch (the last epoch fewer, to end at the budget; a member met again is not
    run again, so a search may end below it)."""
    popsize = max(5, min(15, budget // (n_par * 10 * islands) or 1))
    members = popsize * n_par
    generations = max(budget // (members * islands) - 1, 1)
    return members, [min(every, generations - a) for a in range(0, generations, every)]


def migrants(members: int) -> int:
    """Members an island sends to the next at each exchange: a tenth, at least one."""
    return max(members // 10, 1)


def evolve(basin, reach, fit, space, loss: Callable, population, energies, generations: int, seed,
           threads: int = 1):
    """One island's epoch: ``generations`` generations of differential evolution from
    ``population`` (positions 0..1, members x parameters) with their ``energies`` (losses; NaN
    for members not yet run). Returns the population, its energies, and the positions and
    figures of the members run, in the order they ran."""
    from scipy.optimize import differential_evolution

    from .runner import run_batch

    population = np.asarray(population, dtype=np.float64)
    known = {row.tobytes(): float(e) for row, e in zip(population, energies) if not np.isnan(e)}
    ran_u: List[np.ndarray] = []
    ran_f: List[np.ndarray] = []

    def f(x):  # x: (parameters, members)
        U = np.ascontiguousarray(np.asarray(x, dtype=np.float64).T)
        out = np.empty(len(U))
        todo = []
        for k, row in enumerate(U):
            hit = known.get(row.tobytes())
            if hit is None:
                todo.append(k)
            else:
                out[k] = hit
        if todo:
            batch = U[todo]
            values = run_batch(basin, space.members(space.from_unit(batch)), "outflow", [reach], 0, threads, fit)
            losses = loss(values)
            out[todo] = losses
            for row, value in zip(batch, losses):
                known[row.tobytes()] = float(value)
            ran_u.append(batch)
            ran_f.append(np.asarray(values, dtype=np.float64))
        return out

    n_par = population.shape[1]
    res = differential_evolution(f, [(0.0, 1.0)] * n_par, init=population, maxiter=generations, tol=0.0,
                                 atol=0.0, polish=False, updating="deferred", vectorized=True,
                                 seed=np.random.default_rng(seed))
    empty = np.empty((0, n_par))
    return (np.asarray(res.population), np.asarray(res.population_energies),
            np.concatenate(ran_u) if ran_u else empty, np.concatenate(ran_f) if ran_f else np.empty(0))


def search(run_islands: Callable, n_par: int, budget: int, seed: int, islands: int, every: int,
           progress: Optional[Callable[[int, int], None]] = None):
    """The island search over [0, 1]^n_par within ``budget`` evaluations. ``run_islands(jobs)``
    runs ``evolve`` for each job ``(population, energies, generations, seed)`` (in this process or
    as tasks of a cluster) and returns their results in job order. Returns the positions and
    figures of every evaluation, in epoch, island and run order."""
    from scipy.stats import qmc

    members, epoch_generations = plan(budget, n_par, islands, every)
    epochs = len(epoch_generations)
    seeds = np.random.SeedSequence(seed).spawn(islands * (epochs + 1))
    pops = [qmc.LatinHypercube(d=n_par, seed=np.random.default_rng(seeds[i])).random(members)
            for i in range(islands)]
    energies = [np.full(members, np.nan) for _ in range(islands)]
    trace_u: List[np.ndarray] = []
    trace_f: List[np.ndarray] = []
    done = 0
    for epoch in range(epochs):
        # The first epoch evaluates the starting members too (scipy's first generation).
        jobs = [(pops[i], energies[i], epoch_generations[epoch], seeds[islands * (epoch + 1) + i])
                for i in range(islands)]
        results = run_islands(jobs)
        for i, (pop, en, ran_u, ran_f) in enumerate(results):
            pops[i], energies[i] = np.array(pop), np.array(en)
            trace_u.append(ran_u)
            trace_f.append(ran_f)
            done += len(ran_u)
        # The ring exchange, at the end of every epoch but the last.
        if epoch < epochs - 1 and islands > 1:
            m = migrants(members)
            best = [np.argsort(energies[i], kind="stable")[:m] for i in range(islands)]
            sent = [(pops[i][best[i]].copy(), energies[i][best[i]].copy()) for i in range(islands)]
            for i in range(islands):
                to = (i + 1) % islands
                worst = np.argsort(energies[to], kind="stable")[::-1][:m]
                pops[to][worst], energies[to][worst] = sent[i]
        if progress is not None:
            progress(min(done, budget), budget)
    return np.concatenate(trace_u), np.concatenate(trace_f)
