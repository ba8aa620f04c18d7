"""An independent water budget of a run, per reach and for the basin.

The budget is drawn up from what the engine gives for a run: its flows (rain,
evapotranspiration, inflows and outflows of every reach, the routing's
outflow before the diversion, the water a routing scheme made by its named
errors) and the storages at the start and at the end of the run, the HRU
storages (soil, gravity and preferential interflow stores, groundwater, the
overland plane, the snowpack) read off the HRU records and what each channel holds as the
engine works it out from the routing state (:func:`quellmar.fast.Basin.channel_held`).
It does not use the run's own storage-change series (``drouting``) or its
balance (``bal``), so a routing method that creates or loses water without
naming it shows up in the residual::

    from quellmar import fast
    from quellmar.analysis.budget import budget

    basin = fast.from_files("examples/birkenbach/params.csv")
    b = budget(basin)
    b.basin["residual"], [w for w in b.warnings]

Per reach (the reach with its own HRU), all volumes in m3::

    rain + upstream_in + external_in + base_flow + scheme_error
      = et + outflow + diverted + unrouted + d_soil + d_slow + d_pref + d_gw + d_plane
        + d_snow + d_channel + residual

``d_snow`` is the change of the snowpack's water equivalent (``snow_swe`` +
``snow_liquid``, 0 without a snow store): the rain term is the
precipitation as it falls, snow included.

``diverted`` is the water a diversion took from the reach (it leaves the
basin): the routing's outflow less the reach's outflow. ``base_flow`` is the
constant base flow that the lag-with-base-flow method adds on every step.
``scheme_error`` is the water the routing scheme made (negative: lost) by
the errors it names: the kinematic wave's characteristic update and its
clamped areas, and the storage jump of the kinematic-storage types when the
reach comes back above its threshold flow. ``unrouted`` is the HRU's runoff
that reaches no channel (an HRU that is not its reach's lateral HRU drains
out of the basin; a negative value means the reach takes more lateral
inflow than its HRU gives). HRU depths (mm over the HRU area, km2) become
volumes with the factor the model itself uses for its lateral inflow,
0.27778 m3/s per mm/h and km2, i.e. 1000.008 m3 per mm and km2, so that the
budget measures the model's water rather than the 8 ppm of that constant. A
step is one hour: a flow in m3/s over a step is 3600 m3.
"""
from __future__ import annotations

import copy
import csv
import io
import math
import warnings
from typing import Any, Dict, List, Mapping, Optional

from .. import fast

__all__ = ["budget", "Budget", "COLUMNS", "BASIN_COLUMNS", "MM_KM2_M3", "TOLERANCE"]

#: m3 per mm over one km2, as the model converts an HRU depth per hour into a flow.
MM_KM2_M3 = 0.27778 * 3600.0
#: m3 of a flow of 1 m3/s over one step of one hour.
STEP_S = 3600.0
FT3 = 0.028317     # m3 per ft3, as the routing converts
#: A reach whose residual exceeds this share of the water it turned over is named in a warning.
TOLERANCE = 1e-6

IN_TERMS = ("rain", "upstream_in", "external_in", "base_flow", "scheme_error")
OUT_TERMS = ("et", "outflow", "diverted", "unrouted")
#: The HRU storages: the budget's column and the HRU record's field (mm over the HRU).
_HRU_STORES = (("d_soil", "initial_water_content"), ("d_slow", "slow_stor"), ("d_pref", "pref_flow_stor"),
               ("d_gw", "gwstor_init"))
HRU_TERMS = tuple(k for k, _ in _HRU_STORES) + ("d_plane", "d_snow")
STORAGE_TERMS = HRU_TERMS + ("d_channel",)
#: The columns of the per-reach table.
COLUMNS = ("reach", "method") + IN_TERMS + OUT_TERMS + STORAGE_TERMS + ("residual_hru", "residual_channel",
                                                                         "residual")
#: The entries of the basin line.
BASIN_COLUMNS = ("rain", "external_in", "base_flow", "scheme_error", "et", "outlet_outflow", "diverted",
                 "unrouted") + STORAGE_TERMS + ("residual",)
#: What a budget asks of the run.
_QUANTITIES = ("precip", "upstream_in", "external_in", "q_local", "et", "outflow", "routed", "scheme_error",
               "chan_held")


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
                     "external_in": b["external_in"], "base_flow": b["base_flow"], "scheme_error": b["scheme_error"],
                     "et": b["et"], "outflow": b["outlet_outflow"],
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

        writers.write_text(path, self.csv_text(), outputs)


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


def snow_mm(h: Mapping[str, Any]) -> float:
    """What an HRU's snowpack holds, mm over the HRU: its frozen water
    equivalent and the liquid water it holds (0 without a snow store)."""
    return float(h.get("snow_swe", 0.0) or 0.0) + float(h.get("snow_liquid", 0.0) or 0.0)


def hru_stores(h: Mapping[str, Any]) -> Dict[str, float]:
    """The HRU's storages in mm over the HRU (the keys of ``HRU_TERMS``):
    soil, slow, preferential, groundwater, the overland plane (:func:`plane_mm`) and the snowpack
    (:func:`snow_mm`)."""
    out = {key: float(h.get(field, 0.0) or 0.0) for key, field in _HRU_STORES}
    out["d_plane"] = plane_mm(h)
    out["d_snow"] = snow_mm(h)
    return out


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
    lateral HRU areas and the base flow of the lag-with-base-flow method. HRU
    overrides of ``hru_area`` are refused (the lateral areas come from the table).
    tolerance: a reach whose |residual| exceeds this share of the water it
    turned over is named in :attr:`Budget.warnings`.
    """
    if hru and "hru_area" in hru:
        raise ValueError("the budget takes the HRU areas from the channel table: an hru_area override is not "
                         "supported")
    recs = _records(basin, chan_db, chan)
    if state is not None and start is not None and start != state.step:
        raise ValueError(f"the budget starts from the state: start must be its next step {state.step}, "
                         f"not {start}")
    # The storages at the start: the HRU records as the run starts them (its overrides applied) and
    # what the channels hold in the routing state it starts from.
    starts = basin.run((), hru=hru, chan=chan, state=state, start=start, steps=0).hru_states
    held0 = basin.channel_held(state, chan=chan)
    # The run's flows summed over its steps by the engine (what the channels hold: at the end).
    res = basin.run(_QUANTITIES, hru=hru, chan=chan, state=state, start=start, steps=steps, totals=True)
    n = len(res.timestamps)
    sums = {q: res.arrays[q][0] for q in _QUANTITIES}
    held1 = sums["chan_held"] if n else held0
    ends = res.hru_states
    methods = _methods(basin, chan)
    reaches_out: List[Dict[str, Any]] = []
    warn: List[str] = []
    for k, r in enumerate(basin.reaches):
        row, runoff = _reach_row(r, methods[r], recs[r], {q: float(v[k]) for q, v in sums.items()}, n,
                                 (starts[r], ends[r]), (float(held0[k]), float(held1[k])))
        reaches_out.append(row)
        turnover = sum(abs(row[c]) for c in IN_TERMS + OUT_TERMS + STORAGE_TERMS) + runoff
        if not abs(row["residual"]) <= tolerance * max(turnover, 1.0):
            warn.append(_warning(r, methods[r], row, turnover, hru_stores(ends[r])))
        elif methods[r] == "observed release" and held1[k] < 0:
            warn.append(f"reach {r!r} (observed release): its account is negative at the end of the run "
                        f"({float(held1[k]):.6g} m3): it released more water than it received")
    return Budget(reaches_out, _basin_line(basin, recs, reaches_out), warn)


def _methods(basin: "fast.Basin", chan) -> Dict[Any, str]:
    """The routing method of each reach, after a chan_type override."""
    types = dict(basin._chan_types)
    if chan and "chan_type" in chan:
        new = chan["chan_type"]
        types.update({r: fast._number(new[r]) for r in types if r in new} if isinstance(new, Mapping)
                     else {r: fast._number(new) for r in types})
    return {r: fast.routing_method(types[r]) for r in basin.reaches}


def _reach_row(r, m: str, rec, sums, n: int, hrus, held):
    """One reach's budget over the run (its HRU's terms and its channel's), and the runoff of its
    HRU, m3. ``sums``: the run's quantities summed over its steps, for the reach; ``hrus``: its HRU
    record at the start and at the end; ``held``: what its channel holds then."""
    row: Dict[str, Any] = {"reach": r, "method": m}
    area = float(hrus[1]["hru_area"])  # km2, which no step changes
    row["rain"] = sums["precip"] * area * MM_KM2_M3
    for q in ("upstream_in", "external_in", "scheme_error", "outflow"):
        row[q] = sums[q] * STEP_S
    row["diverted"] = (sums["routed"] - sums["outflow"]) * STEP_S
    row["et"] = sums["et"] * area * MM_KM2_M3
    base = rec.get("chan_q_init", 0.0) / FT3 if m == "lag with base flow" else 0.0
    row["base_flow"] = base * n * STEP_S
    runoff = sums["q_local"] * area * MM_KM2_M3
    lat_area = math.fsum(lh["hru_area"] for lh in rec.get("lateral_hrus", []))
    lateral = sums["q_local"] * lat_area * MM_KM2_M3
    row["unrouted"] = runoff - lateral
    h0, h1 = hru_stores(hrus[0]), hru_stores(hrus[1])
    for key in HRU_TERMS:
        row[key] = (h1[key] - h0[key]) * area * MM_KM2_M3
    row["d_channel"] = held[1] - held[0]
    row["residual_hru"] = row["rain"] - (row["et"] + runoff + math.fsum(row[c] for c in HRU_TERMS))
    row["residual_channel"] = (row["upstream_in"] + row["external_in"] + row["base_flow"] + row["scheme_error"]
                               + lateral) - (row["outflow"] + row["diverted"] + row["d_channel"])
    row["residual"] = row["residual_hru"] + row["residual_channel"]
    return row, runoff


def _basin_line(basin: "fast.Basin", recs, reaches_out) -> Dict[str, float]:
    """The basin's budget: what enters and leaves the network as a whole, and its storages."""
    upstream_of = {u for r in basin.reaches for u in recs[r].get("upstream", [])}
    outlets = [k for k, r in enumerate(basin.reaches) if r not in upstream_of]
    b = {c: math.fsum(row[c] for row in reaches_out) for c in ("rain", "external_in", "base_flow", "scheme_error",
                                                               "et", "diverted", "unrouted", "d_channel")}
    b["outlet_outflow"] = math.fsum(reaches_out[k]["outflow"] for k in outlets)
    # Each HRU record once, however many reaches share it.
    for key in HRU_TERMS:
        seen = {}
        for row, r in zip(reaches_out, basin.reaches):
            seen.setdefault(basin._hru_of[r], row[key])
        b[key] = math.fsum(seen.values())
    b["residual"] = (b["rain"] + b["external_in"] + b["base_flow"] + b["scheme_error"]) - (
        b["et"] + b["outlet_outflow"] + b["diverted"] + b["unrouted"]
        + math.fsum(b[c] for c in STORAGE_TERMS))
    return {c: b[c] for c in BASIN_COLUMNS}


def _warning(r, method: str, row, turnover: float, h_end) -> str:
    text = (f"reach {r!r} ({method}): the water budget does not close: residual {row['residual']:.6g} m3 "
            f"({row['residual'] / max(turnover, 1.0):.2e} of the water turned over)")
    why = []
    if abs(row["residual_hru"]) > abs(row["residual_channel"]) and h_end["d_plane"] != 0.0:
        why.append("the overland plane holds other water than the HRU booked for it")
    if row["unrouted"] < 0:
        why.append("the reach takes more lateral inflow than its HRU gives")
    return text + (": " + "; ".join(why) if why else "")


def budget_of_tables(params, forcing, pet_method: str = "epan", state_path=None, period=None) -> Budget:
    """The budget of the run that ``quellmar run`` makes of the loaded tables
    (``params`` and ``forcing`` as :func:`quellmar.dataio.load_basin` gives
    them), from the state file ``state_path`` when given, over the forcing
    rows ``period`` = ``(first, stop)`` when given (from a state: from its
    next row to ``stop``)."""
    g, _hrus, chan_db, topo_order = params
    timestamps, precip, tmax, tmin, route_on, source, resobs, fenhong = forcing
    basin = fast._prepare((g, chan_db, topo_order, precip, timestamps, tmax, tmin, pet_method, source, resobs,
                           fenhong, 9, route_on), keep_inputs=False)
    state = None
    if state_path:
        from ..io.state import load_state

        state = load_state(state_path, basin)
    if period is None:
        return budget(basin, chan_db, state=state)
    first = state.step if state is not None else period[0]
    return budget(basin, chan_db, state=state, start=None if state is not None else first,
                  steps=period[1] - first)
