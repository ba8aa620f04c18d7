"""``quellmar init``: a lumped basin from a gauge's record, ready to calibrate.

From one table of rain, air temperatures (optional) and discharge at one
regular step, and the catchment's area, it writes into a folder a basin of
one HRU draining to one reach: the parameter table (documented defaults),
the forcing table and the observed-discharge table at the record's own step,
and a parameter-space table over the parameters that matter most; it prints
what it read, with the annual rain, runoff and PET and the runoff ratio.
"""
from __future__ import annotations

import argparse
import math
import os
from datetime import timedelta
from typing import Any, Dict, List, Optional, TextIO

from .. import writers
from .messages import UsageError

#: The files ``quellmar init`` writes.
FILES = ("params.csv", "data-test.csv", "obs.csv", "space.csv")
#: The reach of the basin (its outlet) and the forcing column of its rain.
REACH = "R1"
GAUGE = "P"
#: The longest gap, in rows of the record, that the written basin fills by
#: linear interpolation (a gap in its forcing longer than this is refused
#: when the basin is read).
FILL_MAX_GAP = 3
#: Hamon coefficients of the months (January to December) that give PET of
#: about 1 mm a day in a temperate winter and 3 to 4 mm a day in summer.
HAMON_MONTHLY = (3.2, 3.3, 3.5, 3.7, 3.9, 4.0, 4.0, 3.9, 3.7, 3.5, 3.3, 3.2)
#: The one HRU's fields: a loamy soil under mixed land use, in the units of
#: the parameter table (mm, mm/h, per hour).
HRU_DEFAULTS = (
    ("initial_water_content", 125.0), ("soil_moist_max", 150.0), ("soil_rechr_max", 55.0),
    ("conductivity", 3.0), ("porosity", 0.44), ("garto_theta_front", 0.22), ("garto_F", 0.0),
    ("layer_depth_m", 1.6), ("van_genutchen", "true"), ("vg_n", 1.4), ("vg_alpha", 2.2), ("perv_pct", 0.95),
    ("pref_flow_den", 0.06), ("pref_flow_stor", 0.0), ("pref_flow_max", 2.5), ("fastcoef_lin", 0.3),
    ("fastcoef_sq", 0.6), ("soil2gw", 1), ("soil2gw_max", 0.12), ("slow_stor", 1.5), ("slowcoef_lin", 0.05),
    ("slowcoef_sq", 0.45), ("ssr2gw_rate", 0.1), ("ssr2gw_exp", 1.0), ("gwstor_init", 38.0),
    ("gwflow_coef", 0.022), ("gwsink_coef", 0.0),
)
#: The reach: a linear reservoir (channel type 9) with this storage constant, hours.
RES_K = 24.0
#: The calibration space: field, where, lower, upper, scale, what it is.
SPACE = (
    ("soil_moist_max", "all", 50, 400, "linear", "soil water capacity (mm)"),
    ("conductivity", "all", 0.1, 20, "log", "saturated hydraulic conductivity (mm/h)"),
    ("slowcoef_lin", "all", 0.005, 0.3, "log", "interflow recession (per hour)"),
    ("gwflow_coef", "all", 0.001, 0.1, "log", "baseflow recession (per hour)"),
    ("res_k", REACH, 1, 240, "log", "storage constant of the outlet's linear reservoir (h)"),
)
#: Runoff ratios outside these bounds are reported as a likely unit or area mistake.
RATIO_LOW, RATIO_HIGH = 0.05, 1.0


def add_parser(sub) -> None:
    p = sub.add_parser(
        "init", help="write a lumped basin from a gauge table of rain, temperatures and discharge",
        description="Read a gauge's record (rain, optionally tmax and tmin, and discharge, at one regular step) "
                    "and write into DIR a basin of one HRU draining to one reach: params.csv, data-test.csv "
                    "(forcing), obs.csv (observed discharge) and space.csv (what to calibrate), ready for "
                    "quellmar calibrate DIR/params.csv --obs DIR/obs.csv --space DIR/space.csv.",
    )
    p.add_argument("dir", metavar="DIR", help="folder for the basin (created when missing)")
    p.add_argument("--gauge", metavar="TABLE.csv", required=True,
                   help="the gauge table: a time or date column first, then rain (mm per step), tmax and tmin "
                        "(deg C, optional) and discharge")
    p.add_argument("--area", metavar="KM2", type=float, required=True, help="catchment area, km2")
    p.add_argument("--rain", metavar="COLUMN", help="rain column (default: rain, precip, P, ...)")
    p.add_argument("--tmax", metavar="COLUMN", help="maximum temperature column (default: tmax)")
    p.add_argument("--tmin", metavar="COLUMN", help="minimum temperature column (default: tmin)")
    p.add_argument("--flow", metavar="COLUMN", help="discharge column (default: flow, discharge, Q, ...)")
    p.add_argument("--flow-unit", choices=["m3/s", "l/s", "mm"],
                   help="unit of the discharge (default: the unit in brackets in its header, such as Q [l/s], "
                        "else m3/s; mm: a depth per step over the catchment)")
    p.add_argument("--name", metavar="NAME", help="the basin's name (default: the gauge table's file name)")
    p.add_argument("--force", action="store_true", help="overwrite the files of a basin already in DIR")
    p.set_defaults(handler=execute)


def _fmt(v: Optional[float]) -> str:
    return "" if v is None else repr(float(v))


def _time(t) -> str:
    return f"{t:%Y-%m-%d %H:%M}"


def _step_header(step: timedelta) -> str:
    hours = int(step.total_seconds() // 3600)
    return "time" if hours == 1 else ("time [1 day]" if hours == 24 else f"time [{hours} hours]")


def _csv(cells: List[Any]) -> str:
    import csv
    import io

    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerow(cells)
    return buf.getvalue()


def params_text(name: str, area: float, temperatures: bool, fill: bool, source: str) -> str:
    """The parameter table of the lumped basin."""
    out = [f"# {name}: a lumped basin of {area:g} km2 (one HRU, one reach), written by quellmar init from "
           f"{source}.\n",
           "# The parameters are defaults to calibrate (space.csv), not measurements.\n",
           "[global]\n", "key,value,note\n", _csv(["basin", name, ""]),
           _csv(["pet_method", "hamon", "Hamon's method, from the air temperature"])]
    if not temperatures:
        out.append(_csv(["tavg_c", "15.0", "the record has no temperatures: one air temperature for every step"]))
    if fill:
        out.append(_csv(["forcing_fill", "linear", "gaps in the record's forcing filled between their neighbours"]))
        out.append(_csv(["fill_max_gap", str(FILL_MAX_GAP), "the longest gap filled, in rows of the record"]))
    out.append("\n[nmonths]\nmonth,hamon_coef\n")
    out += [f"{m},{c}\n" for m, c in enumerate(HAMON_MONTHLY, 1)]
    out.append("\n[hru]\n")
    out.append(_csv(["hru_id", "hru_psta", "hru_area", "land_use"] + [k for k, _ in HRU_DEFAULTS]))
    out.append(_csv([1, GAUGE, repr(float(area)), "catchment"] + [v for _, v in HRU_DEFAULTS]))
    out.append("\n[chan]\nchan_id,name,hru,downstream,lat_inflow,chan_type,res_k\n")
    out.append(_csv([REACH, name, 1, "", 1, 9, RES_K]))
    return "".join(out)


def forcing_text(gauge) -> str:
    temps = "tmax" in gauge.series
    out = [_csv(["time", GAUGE] + (["tmax", "tmin"] if temps else []))]
    for k, t in enumerate(gauge.times):
        cells = [_time(t), _fmt(gauge.series["rain"][k])]
        if temps:
            cells += [_fmt(gauge.series["tmax"][k]), _fmt(gauge.series["tmin"][k])]
        out.append(",".join(cells) + "\n")
    return "".join(out)


def obs_text(gauge, unit: str, area: float) -> str:
    column = REACH if unit == "m3/s" else (f"{REACH} [{unit}]" if unit != "mm" else f"{REACH} [mm {area!r} km2]")
    out = [f"{_step_header(gauge.step)},{column}\n"]
    for k, t in enumerate(gauge.times):
        out.append(f"{_time(t)},{_fmt(gauge.series['flow'][k])}\n")
    return "".join(out)


def space_text() -> str:
    out = ["field,where,lower,upper,scale,comment\n"]
    out += [_csv(list(row)) for row in SPACE]
    return "".join(out)


def _hamon_pet(gauge) -> Optional[float]:
    """Mean annual PET (mm) of the written basin by Hamon's method, from the record's temperatures."""
    from .. import core

    hours = gauge.step.total_seconds() / 3600.0
    per_step: List[Optional[float]] = []
    for k, t in enumerate(gauge.times):
        if "tmax" in gauge.series:
            hi, lo = gauge.series["tmax"][k], gauge.series["tmin"][k]
            if hi is None or lo is None:
                per_step.append(None)
                continue
            mean = (hi + lo) / 2.0
        else:
            mean = 15.0
        per_step.append(core.compute_hamon_pet(HAMON_MONTHLY[t.month - 1], mean, hours))
    from ..io.gauge import annual

    return annual(per_step, gauge.step)


def report(gauge, area: float, unit: str) -> List[str]:
    """What the command read, as lines: period, step, columns and units, gaps, annual figures."""
    from ..io.gauge import annual, flow_factor
    from ..io.steps import step_text

    lines = [f"period {_time(gauge.times[0])} to {_time(gauge.times[-1])}, {len(gauge.times)} rows of "
             f"{step_text(gauge.step)}"]
    units = {"rain": "mm per step", "tmax": "deg C", "tmin": "deg C", "flow": unit}
    cols = [f"{role} {gauge.columns[role]!r} ({units[role]})" for role in ("rain", "tmax", "tmin", "flow")
            if role in gauge.columns]
    lines.append("columns: " + ", ".join(cols))
    for role in gauge.columns:
        runs = gauge.gaps(role)
        if runs:
            longest = max(runs, key=lambda r: r[1])
            lines.append(f"gaps in {role}: {sum(n for _, n in runs)} missing of {len(gauge.times)} rows, the longest "
                         f"{longest[1]} {'row' if longest[1] == 1 else 'rows'} from {_time(gauge.times[longest[0]])}")
    rain = annual(gauge.series["rain"], gauge.step)
    factor = flow_factor(unit, area, gauge.step)
    seconds = gauge.step.total_seconds()
    # Flow per step as a depth over the catchment: m3/s x seconds / (km2 x 1e6 m2) x 1000 mm/m.
    depth = [None if q is None else q * factor * seconds / (area * 1000.0) for q in gauge.series["flow"]]
    runoff = annual(depth, gauge.step)
    pet = _hamon_pet(gauge)
    figures = [f"rain {rain:.0f} mm" if rain is not None else "rain -",
               f"runoff {runoff:.0f} mm" if runoff is not None else "runoff -",
               f"PET {pet:.0f} mm (Hamon)" if pet is not None else "PET -"]
    line = "per year: " + ", ".join(figures)
    ratio = None if not rain or runoff is None else runoff / rain
    if ratio is not None:
        line += f"; runoff ratio {ratio:.2f}"
    lines.append(line)
    if ratio is not None and not RATIO_LOW <= ratio <= RATIO_HIGH:
        lines.append(f"warning: a runoff ratio of {ratio:.2f} is {'above' if ratio > RATIO_HIGH else 'below'} what a "
                     f"catchment gives ({RATIO_LOW} to {RATIO_HIGH}); check the discharge's unit (--flow-unit) and "
                     "the area (--area)")
    if "tmax" not in gauge.columns:
        lines.append("warning: the record has no tmax and tmin; PET is from one air temperature of 15 deg C "
                     "(tavg_c in params.csv)")
    return lines


def _check_forcing_gaps(gauge) -> None:
    """Refuse, at its first row, a gap in the forcing that the written basin
    could not fill: longer than FILL_MAX_GAP rows, or at the record's start
    or end (no value on one side to interpolate from)."""
    from ..io.tables import TableError

    for role in ("rain", "tmax", "tmin"):
        if role not in gauge.series:
            continue
        for first, rows in gauge.gaps(role):
            if first == 0 or first + rows == len(gauge.times):
                end = "first" if first == 0 else "last"
                reason = (f"the {role} record has a gap that reaches its {end} row; cut the table to the rows "
                          "where it has values")
            elif rows > FILL_MAX_GAP:
                reason = (f"a gap of {rows} missing {role} values (lines {gauge.lines[first]} to "
                          f"{gauge.lines[first + rows - 1]}) is longer than the {FILL_MAX_GAP} rows that the basin "
                          "fills between their neighbours; fill it, or cut the table")
            else:
                continue
            raise TableError(gauge.path, gauge.lines[first], gauge.columns[role], reason,
                             gauge.column_index[role])


def execute(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from ..io.gauge import flow_factor, read_gauge

    if not (math.isfinite(args.area) and args.area > 0):
        raise UsageError(f"--area {args.area!r}: the catchment area is a number of km2 above 0")
    gauge = read_gauge(args.gauge, rain=args.rain, tmax=args.tmax, tmin=args.tmin, flow=args.flow)
    unit = args.flow_unit or gauge.flow_unit or "m3/s"
    try:
        flow_factor(unit, args.area, gauge.step)
    except ValueError:
        raise UsageError(f"{args.gauge}: unknown unit {unit!r} of the discharge column {gauge.columns['flow']!r}; "
                         "write m3/s, l/s or mm (or give --flow-unit)") from None
    if os.path.exists(args.dir) and not os.path.isdir(args.dir):
        raise UsageError(f"{args.dir!r} exists and is not a folder")
    paths = {n: os.path.join(args.dir, n) for n in FILES}
    there = [p for p in paths.values() if os.path.exists(p)]
    if there and not args.force:
        raise UsageError(f"{there[0]} exists; give --force to overwrite the basin in {args.dir}")
    _check_forcing_gaps(gauge)
    name = args.name or os.path.splitext(os.path.basename(args.gauge))[0]
    forcing_gaps = any(gauge.gaps(r) for r in ("rain", "tmax", "tmin") if r in gauge.series)
    texts = {
        "params.csv": params_text(name, args.area, "tmax" in gauge.series, forcing_gaps, os.path.basename(args.gauge)),
        "data-test.csv": forcing_text(gauge),
        "obs.csv": obs_text(gauge, unit, args.area),
        "space.csv": space_text(),
    }
    lines = report(gauge, args.area, unit)
    os.makedirs(args.dir, exist_ok=True)
    with writers.OutputSet() as outputs:
        for n, text in texts.items():
            with outputs.file(paths[n]) as fh:
                fh.write(text)
    out.write(f"quellmar: read {args.gauge}: " + lines[0] + "\n")
    for line in lines[1:]:
        out.write(("quellmar: " if line.startswith("warning:") else "  ") + line + "\n")
    out.write(f"  wrote {', '.join(paths.values())}\n")
    out.write(f"  calibrate it with: quellmar calibrate {paths['params.csv']} --obs {paths['obs.csv']} "
              f"--space {paths['space.csv']} --out {os.path.join(args.dir, 'calibrated')}\n")
    return 0
