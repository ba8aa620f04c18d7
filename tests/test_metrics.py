"""quellmar.metrics against established libraries, by hand, over members and with gaps."""
import math

import numpy as np
import pytest

from quellmar import metrics

he = pytest.importorskip("HydroErr")
hv = pytest.importorskip("hydroeval")


def _series(seed, n=500):
    rng = np.random.default_rng(seed)
    obs = np.exp(rng.normal(1.0, 0.8, n))
    sim = obs * rng.lognormal(0.05, 0.3, n) + rng.normal(0, 0.2, n).clip(0)
    return sim, obs


def _log(x, eps):
    return np.log(x + eps)


REFERENCE = {
    "nse": lambda s, o: he.nse(s, o),
    "log_nse": lambda s, o: he.nse(_log(s, o.mean() / 100), _log(o, o.mean() / 100)),
    "kge": lambda s, o: he.kge_2009(s, o),
    "kge_prime": lambda s, o: he.kge_2012(s, o),
    "pbias": lambda s, o: float(np.ravel(hv.pbias(s, o))[0]),
    "rmse": lambda s, o: he.rmse(s, o),
    "mae": lambda s, o: he.mae(s, o),
}


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("name", sorted(REFERENCE))
def test_agrees_with_the_library(name, seed):
    sim, obs = _series(seed)
    ours = metrics.METRICS[name](sim, obs)
    assert isinstance(ours, float)
    assert ours == pytest.approx(REFERENCE[name](sim, obs), rel=1e-12, abs=1e-12)


def test_kge_parts_agree_with_the_library():
    sim, obs = _series(4)
    r, alpha, beta, k = he.kge_2009(sim, obs, return_all=True)
    ours = metrics.kge_components(sim, obs)
    for key, ref in (("r", r), ("alpha", alpha), ("beta", beta), ("kge", k)):
        assert ours[key] == pytest.approx(ref, rel=1e-12, abs=1e-12)
    r, gamma, beta, k = he.kge_2012(sim, obs, return_all=True)
    ours = metrics.kge_prime_components(sim, obs)
    for key, ref in (("r", r), ("gamma", gamma), ("beta", beta), ("kge_prime", k)):
        assert ours[key] == pytest.approx(ref, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("name", sorted(metrics.METRICS))
def test_members_and_missing_values(name):
    """Each member's value over a gappy series is the value of that member
    alone over the observed steps only."""
    rng = np.random.default_rng(7)
    sim, obs = _series(5, 300)
    members = sim * rng.lognormal(0, 0.2, (6, 1))
    gappy = obs.copy()
    gone = rng.random(300) < 0.2
    gappy[gone] = np.nan
    f = metrics.METRICS[name]
    batch = f(members, gappy)
    assert batch.shape == (6,)
    kept = np.flatnonzero(~gone)
    for k in range(6):
        if name == "peak_time_error":
            # Hours count in the full series: the peaks found over the observed
            # steps alone, placed back at their hours.
            alone = kept[np.argmax(members[k][~gone])] - kept[np.argmax(obs[~gone])]
        else:
            alone = f(members[k][~gone], obs[~gone])
        assert batch[k] == pytest.approx(alone, rel=1e-12, abs=1e-9)
    # Library cross-check of the masked values where one exists.
    if name in REFERENCE:
        assert batch[2] == pytest.approx(REFERENCE[name](members[2][~gone], obs[~gone]), rel=1e-12, abs=1e-12)


def test_hand_worked_values():
    obs = np.array([1.0, 2.0, 3.0, np.nan, 4.0])
    sim = np.array([2.0, 2.0, 5.0, 100.0, 3.0])
    # Observed steps 0, 1, 2, 4: errors +1, 0, +2, -1; mean o 2.5, Σ(o - ō)² = 5.
    assert metrics.nse(sim, obs) == pytest.approx(1 - 6 / 5)
    assert metrics.rmse(sim, obs) == pytest.approx(math.sqrt(6 / 4))
    assert metrics.mae(sim, obs) == pytest.approx(1.0)
    assert metrics.pbias(sim, obs) == pytest.approx(100 * -2 / 10)
    assert metrics.volume_error(sim, obs) == pytest.approx(2 * 3600.0)
    assert metrics.peak_error(sim, obs) == pytest.approx(1.0)      # 5 at step 2 against 4 at step 4
    assert metrics.peak_time_error(sim, obs) == -2.0
    # A perfect simulation; and one with double the flow (β = α = 2, r = 1, γ = 1).
    assert metrics.kge(obs, obs) == pytest.approx(1.0)
    doubled = metrics.kge_components(2 * obs, obs)
    assert (doubled["r"], doubled["alpha"], doubled["beta"]) == pytest.approx((1.0, 2.0, 2.0))
    assert doubled["kge"] == pytest.approx(1 - math.sqrt(2))
    assert metrics.kge_prime(2 * obs, obs) == pytest.approx(0.0)


@pytest.mark.parametrize("name", sorted(metrics.METRICS))
def test_no_observation_gives_nan_not_an_error(name):
    with np.errstate(all="raise"):
        value = metrics.METRICS[name](np.ones(4), np.full(4, np.nan))
    assert math.isnan(value)


def test_shapes_are_checked():
    with pytest.raises(ValueError, match="sim has 3 steps, obs 4"):
        metrics.nse(np.ones(3), np.ones(4))
    with pytest.raises(ValueError, match="series"):
        metrics.kge(1.0, 1.0)
