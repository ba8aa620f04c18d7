"""Goodness-of-fit of simulated against observed discharge.

Every metric takes ``sim`` of shape ``(..., steps)`` (one series, or one row
per member) and ``obs`` of shape ``(steps,)`` or broadcastable to ``sim``;
steps where ``obs`` is NaN (not observed) are left out of every sum. The
result has the shape of ``sim`` without its last axis: a float for one
series, an array of one value per member for many. A metric that cannot be
formed (no observed step, observations without spread for NSE) is NaN.

    >>> nse(sim, obs)            # Nash-Sutcliffe efficiency, 1 is perfect
    >>> kge(ens_outflow, obs)    # shape (members,)

Flows in m³/s, one step per hour.
"""
from __future__ import annotations

from typing import Any, Dict

import numpy as np

__all__ = ["nse", "log_nse", "kge", "kge_components", "kge_prime", "kge_prime_components", "pbias",
           "rmse", "mae", "peak_error", "peak_time_error", "volume_error", "evaluate", "METRICS",
           "MAXIMISE"]

STEP_SECONDS = 3600.0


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


def nse(sim, obs):
    """Nash-Sutcliffe efficiency: 1 - sum((s - o)²) / sum((o - mean o)²)."""
    s, o, mask, n = _prepare(sim, obs)
    mo = _mean(o, n)
    do = np.where(mask, o - mo[..., None], 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return _out(1.0 - ((s - o) ** 2).sum(axis=-1) / (do * do).sum(axis=-1))


def log_nse(sim, obs, eps=None):
    """NSE of ln(Q + eps), weighting low flows. ``eps`` (m³/s) keeps zero
    flows finite; default: a hundredth of the mean observed flow."""
    obs = np.asarray(obs, dtype=np.float64)
    if eps is None:
        eps = np.nanmean(obs, axis=-1, keepdims=True) / 100.0 if np.isfinite(obs).any() else 0.0
    with np.errstate(invalid="ignore", divide="ignore"):
        return nse(np.log(np.asarray(sim, dtype=np.float64) + eps), np.log(obs + eps))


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


def kge(sim, obs):
    """Kling-Gupta efficiency (2009); see :func:`kge_components`."""
    return kge_components(sim, obs)["kge"]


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


def kge_prime(sim, obs):
    """KGE′ (2012); see :func:`kge_prime_components`."""
    return kge_prime_components(sim, obs)["kge_prime"]


def pbias(sim, obs):
    """Percent bias, 100 × sum(o - s) / sum(o): positive when the model
    underestimates the observed volume."""
    s, o, _mask, _n = _prepare(sim, obs)
    with np.errstate(invalid="ignore", divide="ignore"):
        return _out(100.0 * (o - s).sum(axis=-1) / o.sum(axis=-1))


def rmse(sim, obs):
    """Root mean square error, m³/s."""
    s, o, _mask, n = _prepare(sim, obs)
    return _out(np.sqrt(_mean((s - o) ** 2, n)))


def mae(sim, obs):
    """Mean absolute error, m³/s."""
    s, o, _mask, n = _prepare(sim, obs)
    return _out(_mean(np.abs(s - o), n))


def peak_error(sim, obs):
    """Largest simulated minus largest observed flow over the observed
    steps, m³/s (positive: the peak is overestimated)."""
    s, o, mask, n = _prepare(sim, obs)
    with np.errstate(invalid="ignore"):
        value = np.where(mask, s, -np.inf).max(axis=-1) - np.where(mask, o, -np.inf).max(axis=-1)
    return _out(np.where(n > 0, value, np.nan))


def peak_time_error(sim, obs):
    """Step of the simulated peak minus step of the observed peak, hours,
    both over the observed steps (the first step of a tie; positive: the
    simulated peak comes late)."""
    s, o, mask, n = _prepare(sim, obs)
    ks = np.where(mask, s, -np.inf).argmax(axis=-1)
    ko = np.where(mask, o, -np.inf).argmax(axis=-1)
    return _out(np.where(n > 0, (ks - ko).astype(np.float64), np.nan))


def volume_error(sim, obs):
    """Simulated minus observed volume over the observed steps, m³."""
    s, o, _mask, n = _prepare(sim, obs)
    return _out(np.where(n > 0, (s - o).sum(axis=-1) * STEP_SECONDS, np.nan))


#: Metrics by name, as the command line and :func:`evaluate` name them.
METRICS = {
    "nse": nse, "log_nse": log_nse, "kge": kge, "kge_prime": kge_prime, "pbias": pbias, "rmse": rmse,
    "mae": mae, "peak_error": peak_error, "peak_time_error": peak_time_error, "volume_error": volume_error,
}
#: Whether a larger value of a metric is better (efficiencies) or its
#: distance from zero is to be made small (errors and biases).
MAXIMISE = {"nse": True, "log_nse": True, "kge": True, "kge_prime": True}


def evaluate(sim, obs) -> Dict[str, Any]:
    """Every metric and the KGE parts, by name, with ``n`` the number of observed steps."""
    out: Dict[str, Any] = {name: f(sim, obs) for name, f in METRICS.items()}
    k = kge_components(sim, obs)
    out.update(r=k["r"], alpha=k["alpha"], beta=k["beta"], gamma=kge_prime_components(sim, obs)["gamma"])
    _s, _o, _m, n = _prepare(sim, obs)
    out["n"] = int(n) if np.ndim(n) == 0 else n
    return out
