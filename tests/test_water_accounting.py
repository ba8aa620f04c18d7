"""Water accounting of the routing over whole runs on the example basin: what
enters a reach leaves it once, what is diverted leaves the network, in
simulate and in the array engine alike."""
import contextlib
import copy
import io
import os

import numpy as np
import pytest

import quellmar
from quellmar import core, dataio, fast

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach", "params.csv")
HOUR = 3600.0  # seconds in one step


@pytest.fixture(scope="module")
def example():
    return dataio.load_basin(EXAMPLE)


def simulate(params, forcing):
    """simulate on a copy of the tables (a run advances the HRU records it is given)."""
    params = copy.deepcopy(params)
    (g, _hrus, chan_db, topo), (ts, precip, tmax, tmin, route_on, source, resobs, fenhong) = params, forcing
    with contextlib.redirect_stdout(io.StringIO()):
        records, _ = core.simulate(g, chan_db, topo, precip, ts, tmax, tmin, "epan", source, resobs, fenhong,
                                   9, route_on)
    return records


def series(records, cid, key):
    return np.array([rec["steps"][cid][key] for rec in records])


def engine_outflow(params, forcing, cid):
    (g, _hrus, chan_db, topo), (ts, precip, tmax, tmin, route_on, source, resobs, fenhong) = params, forcing
    basin = fast.prepare(g, chan_db, topo, precip, ts, tmax, tmin, "epan", source, resobs, fenhong, 9, route_on)
    res = basin.run(("outflow",))
    return res.outflow[:, res.column(cid)]


@pytest.mark.parametrize("lag, q_init", [(0.0, 0.0), (3.0, 0.0), (3.0, 0.05)])
def test_lag_with_lateral_inflow_passes_each_inflow_once(example, lag, q_init):
    params, forcing = copy.deepcopy(example)
    chan = params[2]["R2"]
    chan.pop("res_k", None)
    chan.update(chan_type=51, chan_lag=lag, chan_q_init=q_init)
    records = simulate(params, forcing)
    out = series(records, "R2", "outflow")
    routed = series(records, "R2", "upstream_in") + series(records, "R2", "external_in")
    # The lateral inflow is what the storage change books beyond upstream and
    # external inflow: dS = total_in - outflow.
    lateral = series(records, "R2", "drouting") + out - routed
    assert lateral.sum() > 0.1 * routed.sum()  # the case matters: a real lateral inflow
    held = routed[len(out) - int(round(lag)):].sum() if lag else 0.0  # still in the lag history
    base = len(out) * (q_init / 0.028317)
    expected = (routed.sum() - held) + lateral.sum() + base
    assert out.sum() * HOUR == pytest.approx(expected * HOUR, rel=1e-12)
    assert engine_outflow(params, forcing, "R2").tobytes() == out.tobytes()


def test_diversion_from_a_linear_reservoir_leaves_the_reach(example):
    params, forcing = copy.deepcopy(example)
    chan = params[2]["R7"]
    assert chan.get("chan_fenhong")  # the example's diverted reach
    chan["chan_type"] = 9
    chan.setdefault("res_k", 6.0)
    undiverted = copy.deepcopy(params)
    undiverted[2]["R7"].pop("chan_fenhong")

    records = simulate(params, forcing)
    out = series(records, "R7", "outflow")
    free = series(simulate(undiverted, forcing), "R7", "outflow")
    fen = series(records, "R7", "fenhong")
    assert fen.sum() * HOUR > 5e5  # hundreds of thousands of m3 asked for
    # Step by step the routed flow is what it would be without the diversion,
    # less the diverted flow (never below zero).
    expected = np.where(free - fen > 0.0, free - fen, 0.0)
    assert out.tobytes() == expected.tobytes()
    removed = (free - out).sum() * HOUR
    assert removed == pytest.approx(np.minimum(fen, free).sum() * HOUR, rel=1e-12)
    assert engine_outflow(params, forcing, "R7").tobytes() == out.tobytes()


def test_failure_names_the_reach_and_step_without_changing_the_error(example):
    params, forcing = copy.deepcopy(example)
    chan = params[2]["R3"]
    chan["chan_type"] = 9
    chan["res_k"] = 0.0  # exp(-1/res_k) divides by zero at the first step
    with pytest.raises(ZeroDivisionError) as info:
        simulate(params, forcing)
    exc = info.value
    with pytest.raises(ZeroDivisionError) as plain:
        1.0 / 0.0
    assert (str(exc), exc.args) == (str(plain.value), plain.value.args)
    assert exc.quellmar_context == {"reach": "R3", "name": chan.get("name"), "step": 0, "time": forcing[0][0]}


def test_a_failure_before_the_reaches_names_the_step(example):
    params, forcing = copy.deepcopy(example)
    ts, precip, _tmax, _tmin, route_on, source, resobs, fenhong = forcing
    n = len(ts)
    tmax, tmin = [25.0] * (n - 3), [10.0] * (n - 3)  # three steps short
    (g, _hrus, chan_db, topo) = params
    with pytest.raises(IndexError) as info, contextlib.redirect_stdout(io.StringIO()):
        core.simulate(g, chan_db, topo, precip, ts, tmax, tmin, "hamon", source, resobs, fenhong, 9, route_on)
    assert info.value.quellmar_context == {"reach": None, "name": None, "step": n - 3, "time": ts[n - 3]}
