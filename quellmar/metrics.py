"""Goodness-of-fit of simulated against observed discharge.

Every metric takes ``sim`` of shape ``(..., steps)`` (one series, or one row
per member) and ``obs`` of shape ``(steps,)`` or broadcastable to ``sim``;
steps where ``obs`` is NaN (not observed) are left out of every sum. The
result has the shape of ``sim`` without its last axis: a float for one
series, an array of one value per member for many. A metric that cannot be
formed (no observed step, observations without spread for NSE) is NaN (or
infinite), without a warning; :func:`undefined_reason` says beforehand
whether an observed series allows a metric at all.

    >>> nse(sim, obs)            # Nash-Sutcliffe efficiency, 1 is perfect
    >>> kge(ens_outflow, obs)    # shape (members,)

Flows in m³/s, one step per hour (or the observations' step: the figures
that depend on it take ``step_hours``).
"""
from __future__ import annotations

import functools
import math
from typing import Any, Dict, Optional

import numpy as np

__all__ = ["nse", "log_nse", "kge", "kge_components", "kge_prime", "kge_prime_components", "pbias",
           "rmse", "mae", "peak_error", "peak_time_error", "volume_error", "evaluate", "METRICS",
           "MAXIMISE", "undefined_reason", "shown"]

STEP_SECONDS = 3600.0


def _quiet(f):
    """The metric with NumPy's floating-point warnings off: overflow, 0/0 and
    the like give inf or NaN, which are the metric's answer, not a fault to
    report (the values are the same bits as without)."""

    @functools.wraps(f)
    def quiet(*args, **kwargs):
        with np.errstate(all="ignore"):
            return f(*args, **kwargs)

    return quiet


def _prepare(sim, obs):
    """sim and obs broadcast together, the mask of observed steps, the count
    per series and both series with unobserved steps set to 0."""
    sim = np.asarray(sim, dtype=np.float64)
    obs = np.asarray(obs, dtype=np.float64)
    if sim.ndim == 0 or obs.ndim == 0:
        raise ValueError("sim and obs must be series (arrays with a time axis last)")
    if sim.shape[-1] != obs.shape[-1]:
        raise ValueError(f"sim has {sim.shape[-1]} steps, obs {obs.shape[-1]}")
    sim, obs = np.broadcast_arrays(sim, obs)
    mask = np.isfinite(obs)
    n = mask.sum(axis=-1)
    return np.where(mask, sim, 0.0), np.where(mask, obs, 0.0), mask, n


def _out(value):
    value = np.asarray(value, dtype=np.float64)
    return float(value) if value.ndim == 0 else value


def _mean(x, n):
    with np.errstate(invalid="ignore", divide="ignore"):
        return x.sum(axis=-1) / np.where(n > 0, n, np.nan)


def _moments(s, o, mask, n):
    """Means, standard deviations (population) and Pearson r over the observed steps."""
    ms, mo = _mean(s, n), _mean(o, n)
    ds = np.where(mask, s - ms[..., None], 0.0)
    do = np.where(mask, o - mo[..., None], 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        ss = np.sqrt(_mean(ds * ds, n))
        so = np.sqrt(_mean(do * do, n))
        r = (ds * do).sum(axis=-1) / np.sqrt((ds * ds).sum(axis=-1) * (do * do).sum(axis=-1))
    return ms, mo, ss, so, r


@_quiet
def nse(sim, obs):
    """Nash-Sutcliffe efficiency: 1 - sum((s - o)²) / sum((o - mean o)²)."""
    s, o, mask, n = _prepare(sim, obs)
    mo = _mean(o, n)
    do = np.where(mask, o - mo[..., None], 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return _out(1.0 - ((s - o) ** 2).sum(axis=-1) / (do * do).sum(axis=-1))


@_quiet
def log_nse(sim, obs, eps=None):
    """NSE of ln(Q + eps), weighting low flows. ``eps`` (m³/s) keeps zero
    flows finite; default: a hundredth of the mean observed flow."""
    obs = np.asarray(obs, dtype=np.float64)
    if eps is None:
        eps = np.nanmean(obs, axis=-1, keepdims=True) / 100.0 if np.isfinite(obs).any() else 0.0
    with np.errstate(invalid="ignore", divide="ignore"):
        return nse(np.log(np.asarray(sim, dtype=np.float64) + eps), np.log(obs + eps))


@_quiet
def kge_components(sim, obs) -> Dict[str, Any]:
    """Kling-Gupta efficiency (2009) and its parts: ``r`` (Pearson
    correlation), ``alpha`` (σs/σo), ``beta`` (μs/μo) and ``kge``
    = 1 - √((r-1)² + (α-1)² + (β-1)²)."""
    s, o, mask, n = _prepare(sim, obs)
    ms, mo, ss, so, r = _moments(s, o, mask, n)
    with np.errstate(invalid="ignore", divide="ignore"):
        alpha = ss / so
        beta = ms / mo
        value = 1.0 - np.sqrt((r - 1) ** 2 + (alpha - 1) ** 2 + (beta - 1) ** 2)
    return {"kge": _out(value), "r": _out(r), "alpha": _out(alpha), "beta": _out(beta)}


@_quiet
def kge(sim, obs):
    """Kling-Gupta efficiency (2009); see :func:`kge_components`."""
    return kge_components(sim, obs)["kge"]


@_quiet
def kge_prime_components(sim, obs) -> Dict[str, Any]:
    """Modified Kling-Gupta efficiency KGE′ (2012) and its parts: ``r``,
    ``gamma`` (ratio of the coefficients of variation, (σs/μs)/(σo/μo)),
    ``beta`` (μs/μo) and ``kge_prime``."""
    s, o, mask, n = _prepare(sim, obs)
    ms, mo, ss, so, r = _moments(s, o, mask, n)
    with np.errstate(invalid="ignore", divide="ignore"):
        gamma = (ss / ms) / (so / mo)
        beta = ms / mo
        value = 1.0 - np.sqrt((r - 1) ** 2 + (gamma - 1) ** 2 + (beta - 1) ** 2)
    return {"kge_prime": _out(value), "r": _out(r), "gamma": _out(gamma), "beta": _out(beta)}


@_quiet
def kge_prime(sim, obs):
    """KGE′ (2012); see :func:`kge_prime_components`."""
    return kge_prime_components(sim, obs)["kge_prime"]


@_quiet
def pbias(sim, obs):
    """Percent bias, 100 × sum(o - s) / sum(o): positive when the model
    underestimates the observed volume."""
    s, o, _mask, _n = _prepare(sim, obs)
    with np.errstate(invalid="ignore", divide="ignore"):
        return _out(100.0 * (o - s).sum(axis=-1) / o.sum(axis=-1))


@_quiet
def rmse(sim, obs):
    """Root mean square error, m³/s."""
    s, o, _mask, n = _prepare(sim, obs)
    return _out(np.sqrt(_mean((s - o) ** 2, n)))


@_quiet
def mae(sim, obs):
    """Mean absolute error, m³/s."""
    s, o, _mask, n = _prepare(sim, obs)
    return _out(_mean(np.abs(s - o), n))


@_quiet
def peak_error(sim, obs):
    """Largest simulated minus largest observed flow over the observed
    steps, m³/s (positive: the peak is overestimated)."""
    s, o, mask, n = _prepare(sim, obs)
    with np.errstate(invalid="ignore"):
        value = np.where(mask, s, -np.inf).max(axis=-1) - np.where(mask, o, -np.inf).max(axis=-1)
    return _out(np.where(n > 0, value, np.nan))


@_quiet
def peak_time_error(sim, obs, step_hours=1):
    """Step of the simulated peak minus step of the observed peak, hours,
    both over the observed steps (the first step of a tie; positive: the
    simulated peak comes late); ``step_hours``: the hours of a step (series
    of daily means: 24)."""
    s, o, mask, n = _prepare(sim, obs)
    ks = np.where(mask, s, -np.inf).argmax(axis=-1)
    ko = np.where(mask, o, -np.inf).argmax(axis=-1)
    steps = (ks - ko).astype(np.float64)
    if step_hours != 1:
        steps = steps * float(step_hours)
    return _out(np.where(n > 0, steps, np.nan))


@_quiet
def volume_error(sim, obs, step_hours=1):
    """Simulated minus observed volume over the observed steps, m³ (the
    flows are the means of steps of ``step_hours`` hours)."""
    s, o, _mask, n = _prepare(sim, obs)
    seconds = STEP_SECONDS if step_hours == 1 else STEP_SECONDS * step_hours
    return _out(np.where(n > 0, (s - o).sum(axis=-1) * seconds, np.nan))


#: Metrics by name, as the command line and :func:`evaluate` name them.
METRICS = {
    "nse": nse, "log_nse": log_nse, "kge": kge, "kge_prime": kge_prime, "pbias": pbias, "rmse": rmse,
    "mae": mae, "peak_error": peak_error, "peak_time_error": peak_time_error, "volume_error": volume_error,
}
#: Whether a larger value of a metric is better (efficiencies) or its
#: distance from zero is to be made small (errors and biases).
MAXIMISE = {"nse": True, "log_nse": True, "kge": True, "kge_prime": True}


#: Metrics whose figure depends on the length of a step.
_STEP_METRICS = ("peak_time_error", "volume_error")


@_quiet
def evaluate(sim, obs, step_hours=1) -> Dict[str, Any]:
    """Every metric and the KGE parts, by name, with ``n`` the number of
    observed steps; ``step_hours``: the hours of a step of the series (the
    observations' step, when they are daily or other means)."""
    out: Dict[str, Any] = {name: f(sim, obs, step_hours) if name in _STEP_METRICS else f(sim, obs)
                           for name, f in METRICS.items()}
    k = kge_components(sim, obs)
    out.update(r=k["r"], alpha=k["alpha"], beta=k["beta"], gamma=kge_prime_components(sim, obs)["gamma"])
    _s, _o, _m, n = _prepare(sim, obs)
    out["n"] = int(n) if np.ndim(n) == 0 else n
    return out


#: Metrics that divide by the spread of the observations about their mean.
_NEED_SPREAD = ("nse", "kge", "kge_prime")
#: Metrics that divide by the observations' mean or sum.
_NEED_VOLUME = ("kge", "kge_prime", "pbias")


def undefined_reason(name: str, obs) -> Optional[str]:
    """Why the metric ``name`` cannot be formed against the observed series
    ``obs`` (NaN where not observed) whatever the simulation, as a phrase
    (``"the observed values do not vary (all 1.5 m3/s)"``); None when it can.

    No metric has a value without an observed step; NSE and KGE compare the
    spread of the simulation with that of the observations, so observations
    that do not vary leave them without one; KGE, KGE′ and PBIAS divide by
    the observed mean; log-NSE needs the logarithms of the flows (plus a
    hundredth of their mean) to vary.
    """
    if name not in METRICS:
        raise ValueError(f"unknown metric {name!r}; choose from {', '.join(METRICS)}")
    obs = np.asarray(obs, dtype=np.float64)
    seen = obs[np.isfinite(obs)]
    if seen.size == 0:
        return "there is no observed value"
    low, high = float(seen.min()), float(seen.max())
    if name == "log_nse":
        with np.errstate(all="ignore"):
            logs = np.log(seen + seen.mean() / 100.0)
        logs = logs[np.isfinite(logs)]
        if logs.size == 0:
            return "no observed value is above zero (log-NSE takes the logarithms of the flows)"
        if logs.min() == logs.max():
            return f"the observed values do not vary (all {shown(low, 'g')} m3/s)"
    if name in _NEED_SPREAD and low == high:
        return f"the observed values do not vary (all {shown(low, 'g')} m3/s)"
    if name in _NEED_VOLUME:
        with np.errstate(all="ignore"):
            total = seen.sum()
        if total == 0:
            return "the observed values add up to zero"
    return None


def shown(value, spec: str = ".3f") -> str:
    """A figure for a line of text: ``format(value, spec)``, except that a
    fixed-point figure of a billion or more is given with four significant
    digits (``+6.507e+301``), so that a line stays a line whatever the
    numbers."""
    v = float(value)
    if spec.endswith("f") and math.isfinite(v) and abs(v) >= 1e9:
        return format(v, ("+" if spec.startswith("+") else "") + ".4g")
    return format(v, spec)
