"""An independent water budget of a run, per reach and for the basin.

The budget is drawn up from the flows of the run (rain, evapotranspiration,
inflows and outflows of every reach, diversions) and from the storages read
off the basin's state at the start and at the end of the run: the HRU
storages (soil, gravity and preferential interflow stores, groundwater, the
overland plane) and what each channel holds by its routing method. It does
not use the run's own storage-change series (``drouting``) or its balance
(``bal``), so a routing method that creates or loses water shows up in the
residual::

    from quellmar import fast
    from quellmar.analysis.budget import budget

    basin = fast.from_files("examples/birkenbach/params.csv")
    b = budget(basin)
    b.basin["residual"], [w for w in b.warnings]

Per reach (the reach with its own HRU), all volumes in m3::

    rain + upstream_in + external_in + base_flow
      = et + outflow + diverted + unrouted + d_soil + d_slow + d_pref + d_gw + d_plane
        + d_channel + residual

``diverted`` is the water a diversion took from the reach (it leaves the
basin); ``base_flow`` the constant base flow that the lag-with-base-flow
method adds on every step. ``unrouted`` is the HRU's runoff that reaches no channel (an HRU that is not
its reach's lateral HRU drains out of the basin; a negative value means the
reach takes more lateral inflow than its HRU gives). HRU depths (mm over the
HRU area, km2) become volumes with the factor the model itself uses for its
lateral inflow, 0.27778 m3/s per mm/h and km2, i.e. 1000.008 m3 per mm and
km2, so that the budget measures the model's water rather than the 8 ppm of
that constant. A step is one hour: a flow in m3/s over a step is 3600 m3.

Channel storage by routing method:

- linear reservoir and observed release: the reach's storage account (the
  reservoir content, m3/s x h; for the observed release the water received
  less the water released, which a release above the inflow makes negative);
- Muskingum (Muskingum-Cunge and the kinematic-wave storage constant): the
  prism and wedge storage K·[X·I + (1 − X)·O] with the last step's inflow and
  outflow and K, X as the run derives them, plus half a step of the difference
  I − O (the scheme moves the step-mean of two successive flows, the budget
  counts each step's flow once);
- lag: the inflows the history still holds, weighted by how much of each is
  still to come out;
- kinematic wave: the node areas times the sub-reach length, times the
  sub-steps in an hour (3600 s over the routing time), as each sub-step
  routes its share of the hour's flow.
"""
from __future__ import annotations

import copy
import csv
import io
import math
import warnings
from typing import Any, Dict, List, Mapping, Optional

from .. import core, fast
from ..core import LayerFullWarning

__all__ = ["budget", "Budget", "COLUMNS", "BASIN_COLUMNS", "MM_KM2_M3", "TOLERANCE"]

#: m3 per mm over one km2, as the model converts an HRU depth per hour into a flow.
MM_KM2_M3 = 0.27778 * 3600.0
#: m3 of a flow of 1 m3/s over one step of one hour.
STEP_S = 3600.0
FT = 3.28084       # ft per m
FT3 = 0.028317     # m3 per ft3, as the routing converts
#: A reach whose residual exceeds this share of the water it turned over is named in a warning.
TOLERANCE = 1e-6

IN_TERMS = ("rain", "upstream_in", "external_in", "base_flow")
OUT_TERMS = ("et", "outflow", "diverted", "unrouted")
STORAGE_TERMS = ("d_soil", "d_slow", "d_pref", "d_gw", "d_plane", "d_channel")
#: The columns of the per-reach table.
COLUMNS = ("reach", "method") + IN_TERMS + OUT_TERMS + STORAGE_TERMS + ("residual_hru", "residual_channel",
                                                                         "residual")
#: The entries of the basin line.
BASIN_COLUMNS = ("rain", "external_in", "base_flow", "et", "outlet_outflow", "diverted", "unrouted") + STORAGE_TERMS + (
    "residual",)

_HRU_STORES = (("d_soil", "initial_water_content"), ("d_slow", "slow_stor"), ("d_pref", "pref_flow_stor"),
               ("d_gw", "gwstor_init"))


class Budget:
    """The budget of one run: :attr:`reaches` (one dict per reach, keys
    :data:`COLUMNS`, volumes in m3), :attr:`basin` (keys :data:`BASIN_COLUMNS`)
    and :attr:`warnings` (one text per reach whose budget does not close)."""

    def __init__(self, reaches: List[Dict[str, Any]], basin: Dict[str, float], warnings: List[str]):
        self.reaches = reaches
        self.basin = basin
        self.warnings = warnings

    def row(self, reach) -> Dict[str, Any]:
        for r in self.reaches:
            if r["reach"] == reach:
                return r
        raise KeyError(reach)

    def csv_text(self) -> str:
        """The per-reach table and the basin line as CSV (numbers with all their digits)."""
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerow(COLUMNS)
        for r in self.reaches:
            w.writerow([r["reach"], r["method"]] + [repr(float(r[c])) for c in COLUMNS[2:]])
        b = self.basin
        basin_row = {"reach": "basin", "method": "", "rain": b["rain"], "upstream_in": 0.0,
                     "external_in": b["external_in"], "base_flow": b["base_flow"], "et": b["et"], "outflow": b["outlet_outflow"],
                     "diverted": b["diverted"], "unrouted": b["unrouted"], "residual_hru": "",
                     "residual_channel": "", "residual": b["residual"]}
        basin_row.update({c: b[c] for c in STORAGE_TERMS})
        w.writerow([basin_row[c] if isinstance(basin_row[c], str) else repr(float(basin_row[c]))
                    for c in COLUMNS])
        return buf.getvalue()

    def write_csv(self, path, outputs=None) -> None:
        """Write :meth:`csv_text` to ``path`` atomically (staged with ``outputs``, a
        :class:`quellmar.writers.OutputSet`, when given)."""
        from .. import writers

        text = self.csv_text()
        if outputs is not None:
            with outputs.file(path) as fh:
                fh.write(text)
            return
        with writers.atomic_output(path) as fh:
            fh.write(text)


# -- storages read off a state ------------------------------------------------

def plane_mm(h: Mapping[str, Any]) -> float:
    """What an HRU's overland plane holds, mm over the HRU: its summed node
    depths times the factor the HRU step books them with. Per mm of the
    hour's runoff every node of the one-foot strip gains dts * im2fs /
    (25.4 * 15) ft (15 minutes: the runoff time step the plane is routed
    with), so the summed depths divided by ndx times that are the runoff the
    plane holds."""
    depths = h.get("ofp_h")
    if not h.get("ofp_alpha", 0.0) or not isinstance(depths, (list, tuple)):
        return 0.0
    ndx = int(h.get("ofp_ndx", 4) or 4)
    if ndx <= 0 or len(depths) != ndx + 1:
        return 0.0
    dts = (h.get("ofp_route_time", 15.0) or 15.0) * 60.0
    return math.fsum(depths[1:]) * ((25.4 * 15.0) / ((ndx * dts) * h.get("im2fs", 1.0)))


def hru_stores(h: Mapping[str, Any]) -> Dict[str, float]:
    """The HRU's storages in mm over the HRU: soil, slow, preferential,
    groundwater and the overland plane (:func:`plane_mm`)."""
    out = {key: float(h.get(field, 0.0) or 0.0) for key, field in _HRU_STORES}
    out["d_plane"] = plane_mm(h)
    return out


def _muskingum_kx(rec: Mapping[str, Any], method: str, inflow: float):
    """K (h) and X as the run derives them for the reach's last step, with the
    stability adjustment of the routing applied to X."""
    if method == "muskingum-cunge":
        q0 = rec.get("chan_thresh", 10.0)
        if q0 <= 0:
            q0 = 10.0
        k, x = core.compute_muskingum_cunge_params(rec["chan_length"], rec["chan_slope"], rec["chan_rough"], q0,
                                                   rec.get("chan_width", 0.0))
    else:
        k, _ = core.kinematic_wave_params(rec, Q0=rec.get("chan_thresh", 10.0))
        thresh = rec.get("chan_thresh", 0.0)
        if thresh > 0 and inflow < thresh and 0.001 < k:
            k = 0.001
        if k <= 0:
            k = 0.0
        x = 0.0
    if 2.0 * k * x > 1.0:
        x = (1.0 / (2.0 * k)) * 0.99
    return k, x


def lag_weight(lag_hours: float, age: int) -> float:
    """The share of an inflow ``age`` steps old (0: the last step's) that a lag
    reach has still to release."""
    if int(round(lag_hours)) <= 0:
        return 0.0
    return min(1.0, max(0.0, lag_hours - age))


#: The routing methods whose channel storage and outflow before a diversion
#: this budget knows (the names of quellmar.fast.routing_method); a method
#: of the engine missing here is an error, not a guess.
METHODS = ("linear reservoir", "observed release", "muskingum-cunge", "kinematic storage", "lag",
           "lag with base flow", "kinematic wave")


def channel_store(rec: Mapping[str, Any], method: str, rs: Mapping[str, Any]) -> float:
    """What a reach's channel holds in a state (m3); ``rs`` is the reach's
    entry of :meth:`quellmar.fast.State.to_dict`."""
    if method in ("linear reservoir", "observed release"):
        return rs["S"] * STEP_S
    if method in ("muskingum-cunge", "kinematic storage"):
        i, o = rs["I_prev"], rs["O_prev"]
        if i == 0.0 and o == 0.0:
            return 0.0
        k, x = _muskingum_kx(rec, method, i)
        return k * STEP_S * (x * i + (1.0 - x) * o) + 0.5 * STEP_S * (i - o)
    if method in ("lag", "lag with base flow"):
        lag = rec.get("chan_lag", 0.0)
        hist = rs["lag_history"]
        return math.fsum(lag_weight(lag, a) * v for a, v in enumerate(reversed(hist))) * STEP_S
    if method == "kinematic wave":
        ndx = int(rec.get("chan_ndx") or 0)
        areas = rs["node_areas"]
        if ndx <= 0 or len(areas) != ndx + 1:
            return 0.0
        # The scheme routes each sub-step's share of the hour's flow: over a
        # sub-step of dts seconds its nodes take in and let out flow / ndels,
        # so the water its areas hold stands for 3600 / dts times as much of
        # the hour's flows (as the budget books them, in m3 over 3600 s).
        rt_min = rec.get("chan_route_time", 0.0) or 0.0
        if rt_min <= 0:
            return 0.0
        held_ft3 = math.fsum(areas[1:]) * (FT * rec.get("chan_length", 0.0) / ndx)
        return held_ft3 * FT3 * (STEP_S / (rt_min * 60.0))
    raise ValueError(f"unknown routing method {method!r}")


def _lag_out(lag_hours: float, hist: List[float]) -> float:
    """The lagged flow of the step whose inflow is the history's last value."""
    idx = int(round(lag_hours))
    if idx <= 0:
        return hist[-1]
    n = len(hist)
    if n <= idx:
        return hist[0]
    frac = lag_hours - idx
    older = hist[-idx - 1]
    if frac == 0:
        return float(older)
    if frac < 0:
        newer = hist[-idx]
        return older + (-frac) * (newer - older)
    if n > idx + 1:
        return older + frac * (hist[-idx - 2] - older)
    return float(older)


def _before_diversion(rec, method: str, rs0, rs1, upstream_in: float, external_in: float, q_local: float):
    """The reach's outflow of a step before its diversion, from its routing
    states before (``rs0``) and after (``rs1``) the step."""
    lat = math.fsum(lh["hru_area"] for lh in rec.get("lateral_hrus", [])) * q_local * 0.27778
    total_in = (upstream_in + lat) + external_in
    if method in ("muskingum-cunge", "kinematic storage", "kinematic wave"):
        return rs1["O_prev"]
    if method == "lag":
        return _lag_out(rec.get("chan_lag", 0.0), rs1["lag_history"])
    if method == "lag with base flow":
        return (_lag_out(rec.get("chan_lag", 0.0), rs1["lag_history"]) + lat) + rec.get("chan_q_init", 0.0) / FT3
    if method == "observed release":
        return total_in - (rs1["S"] - rs0["S"])
    if method == "linear reservoir":
        rk = math.exp(-1.0 / rec["res_k"])
        return (1.0 - rk) * (rs0["S"] + total_in)
    raise ValueError(f"unknown routing method {method!r}")


# -- the budget -----------------------------------------------------------------

def _records(basin: "fast.Basin", chan_db, chan_over) -> Dict[Any, dict]:
    if chan_db is None:
        if basin._inputs is None:
            raise ValueError("this basin keeps no copy of its channel table: pass chan_db=")
        chan_db = basin._inputs[1]
    recs = {r: copy.copy(chan_db[r]) for r in basin.reaches}
    for field, value in (chan_over or {}).items():
        for r in recs:
            if isinstance(value, Mapping):
                if r in value:
                    recs[r][field] = fast._number(value[r])
            else:
                recs[r][field] = fast._number(value)
    return recs


def budget(basin: "fast.Basin", chan_db: Optional[Mapping[Any, dict]] = None, *, state=None,
           start: Optional[int] = None, steps: Optional[int] = None, hru=None, chan=None,
           tolerance: float = TOLERANCE) -> Budget:
    """Run ``basin`` (with :meth:`quellmar.fast.Basin.run`'s ``state``,
    ``start``, ``steps``, ``hru`` and ``chan``) and draw up its water budget.

    chan_db: the channel table the basin was prepared from (default: the
    basin's own copy, kept by :func:`quellmar.fast.prepare`); it gives the
    routing parameters and the lateral HRU areas. HRU overrides of
    ``hru_area`` are refused (the lateral areas come from the table).
    tolerance: a reach whose |residual| exceeds this share of the water it
    turned over is named in :attr:`Budget.warnings`.
    """
    if hru and "hru_area" in hru:
        raise ValueError("the budget takes the HRU areas from the channel table: an hru_area override is not "
                         "supported")
    recs = _records(basin, chan_db, chan)
    if state is None:
        state = basin.run(steps=0, start=start if start is not None else 0).state
    elif start is not None and start != state.step:
        raise ValueError(f"the budget starts from the state: start must be its next step {state.step}, "
                         f"not {start}")
    quantities = ("precip", "upstream_in", "external_in", "q_local", "et", "outflow", "fenhong", "area")
    res = basin.run(quantities, hru=hru, chan=chan, state=state, steps=steps)
    s0, s1 = state.to_dict(), res.state.to_dict()
    methods = _methods(basin, chan)
    diverted = _diverted(basin, recs, methods, res.arrays, state, hru, chan)
    rs0 = {r["key"]: r for r in s0["reaches"]}
    rs1 = {r["key"]: r for r in s1["reaches"]}
    reaches_out: List[Dict[str, Any]] = []
    warn: List[str] = []
    for k, r in enumerate(basin.reaches):
        pos = basin._hru_of[r]
        row, runoff = _reach_row(r, methods[r], recs[r], res.arrays, k, diverted[:, k], len(res.timestamps),
                                 (s0["hrus"][pos], s1["hrus"][pos]), (rs0[r], rs1[r]))
        reaches_out.append(row)
        turnover = sum(abs(row[c]) for c in IN_TERMS + OUT_TERMS + STORAGE_TERMS) + runoff
        if not abs(row["residual"]) <= tolerance * max(turnover, 1.0):
            warn.append(_warning(r, methods[r], recs[r], row, turnover, hru_stores(s1["hrus"][pos]), rs1[r]))
        elif methods[r] == "observed release" and rs1[r]["S"] < 0:
            warn.append(f"reach {r!r} (observed release): its account is negative at the end of the run "
                        f"({rs1[r]['S'] * STEP_S:.6g} m3): it released more water than it received")
    return Budget(reaches_out, _basin_line(basin, recs, reaches_out), warn)


def _methods(basin: "fast.Basin", chan) -> Dict[Any, str]:
    """The routing method of each reach, after a chan_type override."""
    types = dict(basin._chan_types)
    if chan and "chan_type" in chan:
        new = chan["chan_type"]
        types.update({r: fast._number(new[r]) for r in types if r in new} if isinstance(new, Mapping)
                     else {r: fast._number(new) for r in types})
    return {r: fast.routing_method(types[r]) for r in basin.reaches}


def _diverted(basin: "fast.Basin", recs, methods, a, state, hru, chan):
    """The flow each diversion took, m3/s per step and reach. Where the diversion took all the reach
    had, the outflow does not tell how much that was: it is read off the states before and after
    that step."""
    np = fast._numpy()
    diverted = np.where(a["fenhong"] != 0.0, a["fenhong"], 0.0)
    unknown = (a["fenhong"] != 0.0) & (a["outflow"] == 0.0)
    cols = [k for k in range(len(basin.reaches)) if unknown[:, k].any()]
    if not cols:
        return diverted
    rows = sorted(set(np.nonzero(unknown[:, cols])[0].tolist()))
    cur, at = state, 0
    for i in rows:
        # The run of the budget has warned of any layer found full; these parts of it do not again.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", LayerFullWarning)
            if i > at:
                cur = basin.run((), hru=hru, chan=chan, state=cur, steps=i - at).state
            nxt = basin.run((), hru=hru, chan=chan, state=cur, steps=1).state
        at = i + 1
        d0 = {r["key"]: r for r in cur.to_dict()["reaches"]}
        d1 = {r["key"]: r for r in nxt.to_dict()["reaches"]}
        cur = nxt
        for k in cols:
            if unknown[i, k]:
                r = basin.reaches[k]
                diverted[i, k] = _before_diversion(recs[r], methods[r], d0[r], d1[r], a["upstream_in"][i, k],
                                                   a["external_in"][i, k], a["q_local"][i, k])
    return diverted


def _reach_row(r, m: str, rec, a, k: int, diverted, n: int, hrus, routing):
    """One reach's budget over the run (its HRU's terms and its channel's), and the runoff of its
    HRU, m3."""
    area = a["area"][:, k]
    row: Dict[str, Any] = {"reach": r, "method": m}
    row["rain"] = math.fsum(a["precip"][:, k] * area) * MM_KM2_M3
    row["upstream_in"] = math.fsum(a["upstream_in"][:, k]) * STEP_S
    row["external_in"] = math.fsum(a["external_in"][:, k]) * STEP_S
    row["et"] = math.fsum(a["et"][:, k] * area) * MM_KM2_M3
    row["outflow"] = math.fsum(a["outflow"][:, k]) * STEP_S
    row["diverted"] = math.fsum(diverted) * STEP_S
    base = rec.get("chan_q_init", 0.0) / FT3 if m == "lag with base flow" else 0.0
    row["base_flow"] = base * n * STEP_S
    runoff = math.fsum(a["q_local"][:, k] * area) * MM_KM2_M3
    lat_area = math.fsum(lh["hru_area"] for lh in rec.get("lateral_hrus", []))
    lateral = math.fsum(a["q_local"][:, k]) * lat_area * MM_KM2_M3
    row["unrouted"] = runoff - lateral
    h0, h1 = hru_stores(hrus[0]), hru_stores(hrus[1])
    a_end = float(area[-1]) if n else 0.0
    for key in [k for k, _ in _HRU_STORES] + ["d_plane"]:
        row[key] = (h1[key] - h0[key]) * a_end * MM_KM2_M3
    row["d_channel"] = channel_store(rec, m, routing[1]) - channel_store(rec, m, routing[0])
    row["residual_hru"] = row["rain"] - (row["et"] + runoff + row["d_soil"] + row["d_slow"] + row["d_pref"]
                                         + row["d_gw"] + row["d_plane"])
    row["residual_channel"] = (row["upstream_in"] + row["external_in"] + row["base_flow"] + lateral) - (
        row["outflow"] + row["diverted"] + row["d_channel"])
    row["residual"] = row["residual_hru"] + row["residual_channel"]
    return row, runoff


def _basin_line(basin: "fast.Basin", recs, reaches_out) -> Dict[str, float]:
    """The basin's budget: what enters and leaves the network as a whole, and its storages."""
    upstream_of = {u for r in basin.reaches for u in recs[r].get("upstream", [])}
    outlets = [k for k, r in enumerate(basin.reaches) if r not in upstream_of]
    b = {c: math.fsum(row[c] for row in reaches_out) for c in ("rain", "external_in", "base_flow", "et", "diverted",
                                                               "unrouted", "d_channel")}
    b["outlet_outflow"] = math.fsum(reaches_out[k]["outflow"] for k in outlets)
    # Each HRU record once, however many reaches share it.
    for key in [k for k, _ in _HRU_STORES] + ["d_plane"]:
        seen = {}
        for row, r in zip(reaches_out, basin.reaches):
            seen.setdefault(basin._hru_of[r], row[key])
        b[key] = math.fsum(seen.values())
    b["residual"] = (b["rain"] + b["external_in"] + b["base_flow"]) - (
        b["et"] + b["outlet_outflow"] + b["diverted"] + b["unrouted"]
        + math.fsum(b[c] for c in STORAGE_TERMS))
    return {c: b[c] for c in BASIN_COLUMNS}


def _warning(r, method: str, rec, row, turnover: float, h_end, rs_end) -> str:
    text = (f"reach {r!r} ({method}): the water budget does not close: residual {row['residual']:.6g} m3 "
            f"({row['residual'] / max(turnover, 1.0):.2e} of the water turned over)")
    why = []
    if abs(row["residual_hru"]) > abs(row["residual_channel"]) and h_end["d_plane"] != 0.0:
        why.append("the overland plane holds other water than the HRU booked for it")
    if method == "kinematic wave":
        why.append("the kinematic-wave scheme does not conserve water exactly (its boundary and its "
                   "characteristic update, taken where the Courant number exceeds 1)")
    elif method in ("lag", "lag with base flow"):
        why.append("the lag reaches past the 2000 values its history keeps")
    elif method == "kinematic storage" and rec.get("chan_thresh", 0.0) > 0:
        why.append("the storage constant switches at the threshold flow chan_thresh")
    elif method == "observed release" and rs_end["S"] < 0:
        why.append("the observed release exceeds what the reservoir received")
    if row["unrouted"] < 0:
        why.append("the reach takes more lateral inflow than its HRU gives")
    return text + (": " + "; ".join(why) if why else "")


def budget_of_tables(params, forcing, pet_method: str = "epan", state_path=None) -> Budget:
    """The budget of the run that ``quellmar run`` makes of the loaded tables
    (``params`` and ``forcing`` as :func:`quellmar.dataio.load_basin` gives
    them), from the state file ``state_path`` when given."""
    g, _hrus, chan_db, topo_order = params
    timestamps, precip, tmax, tmin, route_on, source, resobs, fenhong = forcing
    basin = fast._prepare((g, chan_db, topo_order, precip, timestamps, tmax, tmin, pet_method, source, resobs,
                           fenhong, 9, route_on), keep_inputs=False)
    state = None
    if state_path:
        from ..io.state import load_state

        state = load_state(state_path, basin)
    return budget(basin, chan_db, state=state)
