"""Infiltration that recovers between storms, over years of forcing: with a recovery time the
years repeat (evapotranspiration and infiltration go on), the water budget closes and a run split
through a state is the single run; without one the layers fill and stay full."""
import datetime as dt
import os
import warnings

import pytest

np = pytest.importorskip("numpy")

import quellmar  # noqa: E402
from quellmar import fast  # noqa: E402
from quellmar.analysis.budget import budget  # noqa: E402
from quellmar.dataio import load_params, load_precip  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
PER_YEAR = 13  # the example's four weeks of forcing, 13 times over: a year of 364 days
YEARS = 5
RECOVERY = {"garto_recovery_h": 96.0}
NO_RECOVERY = {"garto_recovery_h": 0.0}
QUANTITIES = ("et", "precip", "surface_runoff", "outflow", "area")


@pytest.fixture(scope="module")
def years():
    """The example basin over five years of its forcing repeated, and the hours of a year."""
    g, _hrus, chan_db, order = load_params(os.path.join(EXAMPLE, "params.csv"))
    ts, precip, tmax, tmin, route_on, source, resobs, fenhong = load_precip(os.path.join(EXAMPLE, "data-test.csv"))
    n = PER_YEAR * YEARS
    times = [ts[0] + dt.timedelta(hours=k) for k in range(len(ts) * n)]
    rep = lambda s: None if s is None else list(s) * n  # noqa: E731
    rep_cols = lambda d: None if d is None else {k: list(v) * n for k, v in d.items()}  # noqa: E731
    basin = fast.prepare(g, chan_db, order, rep_cols(precip), times, tmax_by_step=rep(tmax),
                         tmin_by_step=rep(tmin), pet_method="epan", source_by_idx=rep_cols(source),
                         resobs_by_idx=rep_cols(resobs), fenhong_by_idx=rep_cols(fenhong),
                         route_on_by_step=rep(route_on))
    return basin, len(ts) * PER_YEAR


def yearly(res, hours, quantity):
    """The basin's depth of a quantity in each year, mm (HRU depths weighted by area)."""
    area = res.area[0]
    values = getattr(res, quantity)
    return [float((values[y * hours:(y + 1) * hours] * area).sum() / area.sum()) for y in range(YEARS)]


@pytest.mark.parametrize("recovery", [{}, RECOVERY], ids=["the example's own", "96 h everywhere"])
def test_with_recovery_the_years_repeat_and_without_it_the_layers_stay_full(years, recovery):
    basin, hours = years
    with warnings.catch_warnings():
        warnings.simplefilter("error", quellmar.LayerFullWarning)  # no layer fills
        res = basin.run(QUANTITIES, hru=recovery)
    et, rain, surface = (yearly(res, hours, q) for q in ("et", "precip", "surface_runoff"))
    infil = [p - s for p, s in zip(rain, surface)]
    assert et[4] == pytest.approx(et[1], rel=0.05)
    assert infil[4] == pytest.approx(infil[1], rel=0.05)
    assert et[4] > 0.25 * rain[4] and infil[4] > 0.5 * rain[4]

    with pytest.warns(quellmar.LayerFullWarning) as full:
        stuck = basin.run(QUANTITIES, hru=NO_RECOVERY)
    assert sorted(w.message.hru for w in full) == list(range(1, 9))
    et0, surface0 = yearly(stuck, hours, "et"), yearly(stuck, hours, "surface_runoff")
    assert et0[0] > 0 and max(et0[1:]) < 1e-6 * et0[0]
    assert min(s / p for s, p in zip(surface0[1:], rain[1:])) > 0.999


def test_with_recovery_the_budget_closes_and_a_split_run_is_the_single_run(years):
    basin, hours = years
    b = budget(basin, hru=RECOVERY)
    for row in b.reaches:
        # the kinematic-wave reach keeps its scheme's own small loss
        limit = 1e-4 if row["method"] == "kinematic wave" else 1e-9
        assert abs(row["residual"]) < limit * (row["rain"] + row["upstream_in"]), row

    whole = basin.run(QUANTITIES, hru=RECOVERY)
    first = basin.run(QUANTITIES, hru=RECOVERY, steps=2 * hours + 17)
    rest = basin.run(QUANTITIES, hru=RECOVERY, state=first.state)
    for q in ("et", "surface_runoff", "outflow"):
        assert np.array_equal(np.concatenate([getattr(first, q), getattr(rest, q)]), getattr(whole, q)), q
