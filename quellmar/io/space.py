"""The parameter-space table, and the parameter table a calibration writes.

A parameter-space table names the parameters that a calibration, an
ensemble or a sensitivity analysis varies::

    field,where,lower,upper,scale
    soil_moist_max,all,150,250,linear
    res_k,R2,1,20,log
    conductivity,1;2;3,0.5,10,log

``field``: a numeric field of ``[hru]`` or ``[chan]``; ``where``: ``all``
(every HRU, or every reach whose channel type reads the field) or a list of
ids separated by ``;`` (for an HRU field a reach id, meaning the reach's own
HRU, or an ``hru_id``; for a channel field reach ids); ``lower`` and
``upper``: the bounds, in the field's unit; ``scale``: ``linear`` or
``log`` (sampled and searched evenly in the logarithm; bounds above 0).

:func:`load_space` reads one into a :class:`quellmar.workflows.space.Space`;
:func:`write_params_table` writes a copy of a parameter table with a
member's values in their cells, so that the table gives the member's run.
"""
from __future__ import annotations

import csv
import difflib
import io
import math
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .. import fast, fields
from .rules import _UNITS, CHAN_FLOAT_FIELDS, DEFAULT_CHAN_TYPE, HRU_FLOAT_FIELDS
from .tables import COMMENT, TableError, _read_rows

__all__ = ["Parameter", "Space", "load_space", "write_params_table", "COLUMNS", "START_LIMITS"]

COLUMNS = ("field", "where", "lower", "upper", "scale")

#: Start values of an HRU that have a limit a parameter space may move, and
#: what a run does with a start above its limit: (the value, its limit, the
#: limit when its cell is empty, whether a space may not vary the value itself
#: above the limit, why the written table holds it at the limit). A member
#: that lowers a capacity below the storage the basin starts with starts that
#: storage full (quellmar.fields.start_full, which every override applies), so
#: the written table holds the storage at the capacity and gives the same run;
#: a space that varies a soil or preferential storage itself above its
#: capacity is refused, as an override doing so is. The recharge zone and the
#: wetting front never reach the result above their limits: soil_rechr is set
#: from the soil water before it is read, the recharge zone's limit acts only
#: below the soil's capacity, and a wetting front above saturation gives the
#: same deficit and the same next value as one at saturation.
START_LIMITS: Tuple[Tuple[str, str, Optional[float], bool, str], ...] = (
    ("initial_water_content", "soil_moist_max", None, True,
     "a lowered capacity starts the soil full, so the run is the same"),
    ("pref_flow_stor", "pref_flow_max", 0.0, True,
     "a lowered capacity starts the preferential storage full, so the run is the same"),
    ("soil_rechr_max", "soil_moist_max", None, False,
     "the recharge zone lies within the soil, so the run is the same"),
    ("soil_rechr", "soil_rechr_max", None, False,
     "the run sets soil_rechr from the soil water before it reads it, so the run is the same"),
    ("garto_theta_front", "porosity", None, False,
     "a wetting front above saturation infiltrates as one at saturation, so the run is the same"),
)


# ---------------------------------------------------------------------------
# A parameter space
# ---------------------------------------------------------------------------

class Parameter:
    """One varied parameter: a field, where it applies, its bounds and scale."""

    def __init__(self, field: str, kind: str, targets: Optional[List[Any]], lower: float, upper: float,
                 log: bool, name: str) -> None:
        self.field, self.kind, self.targets = field, kind, targets
        self.lower, self.upper, self.log, self.name = lower, upper, log, name

    def from_unit(self, u):
        """Values in the field's unit from positions 0..1 between the bounds (on the parameter's scale)."""
        import numpy as np

        u = np.asarray(u, dtype=np.float64)
        if self.log:
            return np.exp(math.log(self.lower) + u * (math.log(self.upper) - math.log(self.lower)))
        return self.lower + u * (self.upper - self.lower)

    def to_unit(self, x):
        import numpy as np

        x = np.asarray(x, dtype=np.float64)
        if self.log:
            return (np.log(x) - math.log(self.lower)) / (math.log(self.upper) - math.log(self.lower))
        return (x - self.lower) / (self.upper - self.lower)

    def __repr__(self) -> str:
        return f"<Parameter {self.name} [{self.lower}, {self.upper}] {'log' if self.log else 'linear'}>"


class Space:
    """The parameters of a parameter-space table, in table order."""

    def __init__(self, parameters: List[Parameter], path: str = "") -> None:
        self.parameters = parameters
        self.path = path

    def __len__(self) -> int:
        return len(self.parameters)

    def __iter__(self):
        return iter(self.parameters)

    @property
    def names(self) -> List[str]:
        return [p.name for p in self.parameters]

    def from_unit(self, U):
        """Rows of positions 0..1 (members x parameters) to values in the fields' units."""
        import numpy as np

        U = np.atleast_2d(np.asarray(U, dtype=np.float64))
        return np.column_stack([p.from_unit(U[:, k]) for k, p in enumerate(self.parameters)])

    def to_unit(self, X):
        import numpy as np

        X = np.atleast_2d(np.asarray(X, dtype=np.float64))
        return np.column_stack([p.to_unit(X[:, k]) for k, p in enumerate(self.parameters)])

    def overrides(self, x: Sequence[float]) -> Dict[str, Dict[str, Any]]:
        """One parameter set (values in the fields' units) as the overrides :meth:`fast.Basin.run` takes."""
        out: Dict[str, Dict[str, Any]] = {"hru": {}, "chan": {}}
        for p, value in zip(self.parameters, x):
            value = float(value)
            group = out[p.kind]
            if p.targets is None:
                if p.field in group and isinstance(group[p.field], dict):
                    raise ValueError(f"{p.field} is given for every {p.kind} and for single ones")
                group[p.field] = value
            else:
                per = group.setdefault(p.field, {})
                per.update({t: value for t in p.targets})
        return out

    def members(self, X) -> List[Dict[str, Dict[str, Any]]]:
        return [self.overrides(row) for row in X]


# ---------------------------------------------------------------------------
# Reading a parameter-space table
# ---------------------------------------------------------------------------

def _rows(path):
    """(line, cells) of the table's non-blank, non-comment rows, as the loaders read them."""
    return [(row.line, row.cells) for row in _read_rows(path, "parameter-space table")]


def _space_header(path: Any, rows: List[tuple]) -> Tuple[int, Dict[str, int]]:
    """The header's line and the position of each column, checked."""
    if not rows:
        raise TableError(path, None, None, "the parameter-space table is empty")
    head_line, header = rows[0]
    while header and not header[-1]:
        header = header[:-1]
    index = {name: k for k, name in enumerate(header)}
    for k, name in enumerate(header):
        if name not in COLUMNS and name != COMMENT:
            raise TableError(path, head_line, name, f"unknown column; the columns are {', '.join(COLUMNS)}", k)
    for name in COLUMNS:
        if name not in index:
            raise TableError(path, head_line, None, f"the parameter-space table lacks the column {name!r}")
    return head_line, index


class _SpaceRow:
    """One row of a parameter-space table: its cells by column, and located errors."""

    def __init__(self, path: Any, line: int, cells: List[str], index: Dict[str, int]) -> None:
        self.path, self.line, self.cells, self.index = path, line, cells, index

    def cell(self, name: str) -> str:
        k = self.index[name]
        return self.cells[k] if k < len(self.cells) else ""

    def error(self, name: str, reason: str) -> TableError:
        return TableError(self.path, self.line, name, reason, self.index[name])


def _field_kind(row: _SpaceRow, field: str) -> str:
    """'hru' or 'chan': the section whose numeric field ``field`` is."""
    if field in HRU_FLOAT_FIELDS:
        return "hru"
    if field in CHAN_FLOAT_FIELDS:
        return "chan"
    near = difflib.get_close_matches(field, sorted(HRU_FLOAT_FIELDS | CHAN_FLOAT_FIELDS), n=1)
    hint = f"; did you mean {near[0]!r}?" if near else ""
    raise row.error("field", f"{field!r} is not a numeric field of [hru] or [chan]{hint}")


def _targets(row: _SpaceRow, kind: str, basin) -> Optional[List[Any]]:
    """The ids of the where cell (None for all), checked against the basin when given."""
    where = row.cell("where")
    if not where:
        raise row.error("where", "empty; write 'all' or a list of ids separated by ';'")
    if where.lower() == "all":
        return None
    targets: List[Any] = []
    for item in (t.strip() for t in where.split(";")):
        if not item:
            continue
        if basin is not None and item not in basin.reaches and kind == "hru":
            try:
                item = int(item)
            except ValueError:
                pass
        if basin is not None:
            if kind == "chan" and item not in basin.reaches:
                raise row.error("where", f"no reach {item!r} in the basin")
            if kind == "hru" and item not in basin.reaches and item not in basin._hru_by_id:
                raise row.error("where", f"{item!r} is neither a reach id nor an hru_id of the basin")
        targets.append(item)
    return targets


def _bounds(row: _SpaceRow, field: str) -> Tuple[float, float, bool]:
    """The lower and upper bounds and whether the scale is logarithmic, checked."""
    bounds = []
    for name in ("lower", "upper"):
        text = row.cell(name)
        try:
            v = float(text)
        except ValueError:
            v = math.nan
        if not math.isfinite(v):
            raise row.error(name, f"{text!r} is not a finite number")
        bounds.append(v)
    lower, upper = bounds
    if not lower < upper:
        raise row.error("upper", f"the upper bound {upper:g} is not above the lower bound {lower:g}")
    scale = row.cell("scale").lower() or "linear"
    if scale not in ("linear", "log"):
        raise row.error("scale", f"{row.cell('scale')!r}: write linear or log")
    if scale == "log" and lower <= 0:
        raise row.error("lower", "a log scale needs bounds above 0")
    for name, v in (("lower", lower), ("upper", upper)):
        why = fast.impossible_value(field, v)
        if why is not None:
            raise row.error(name, f"the {name} bound {why}")
    return lower, upper, scale == "log"


def _check_overlap(row: _SpaceRow, seen: Dict[tuple, Any], kind: str, field: str,
                   targets: Optional[List[Any]]) -> None:
    """Refuse a field varied twice for the same ids; record the ids of this row."""
    key = (kind, field)
    overlap = seen.get(key)
    if overlap is not None and (overlap is None or targets is None or overlap == "all"
                                or set(overlap) & set(targets)):
        raise row.error("where", f"{field} is varied twice for the same ids")
    seen[key] = "all" if targets is None else (list(overlap or []) + targets if overlap != "all" else "all")


def _try_on_basin(row: _SpaceRow, p, basin) -> None:
    """The row's overrides at both bounds, tried on the basin: refused as the basin refuses them
    (a bound at which a reach's routing stops, or a bound an HRU cannot hold)."""
    # A storage and its capacity are held together by _check_start_limits, over the whole space; the
    # plane's ofp_alpha and im2fs are tried at both bounds, as the fields of no relation are.
    both = p.kind != "hru" or p.field not in fields.RELATED or p.field in fields.PLANE_RELATED
    for column, bound in (("lower", p.lower), ("upper", p.upper))[:2 if both else 1]:
        try:
            one = Space([p]).overrides([bound])
            basin._hru_overrides(one["hru"])
            basin._chan_overrides(one["chan"])
        except ValueError as exc:
            text = str(exc)
            raise row.error("where" if "neither a reach id" in text or "does not read" in text else column,
                            text) from None


def load_space(path: Any, basin=None):
    """Read a parameter-space table; with ``basin`` (a prepared
    :class:`quellmar.fast.Basin`) its ids are checked against the basin's
    reaches and HRUs, each row's overrides are tried on it at both bounds,
    and a space that varies a soil water or preferential storage above its
    capacity is refused (see :data:`START_LIMITS`)."""
    shown = os.fspath(path)
    try:
        rows = _rows(path)
    except FileNotFoundError:
        import errno

        raise FileNotFoundError(errno.ENOENT, "parameter-space table not found", shown) from None
    head_line, index = _space_header(path, rows)
    params: List[Any] = []
    read_from: List[_SpaceRow] = []
    seen: Dict[tuple, Any] = {}
    for line, cells in rows[1:]:
        row = _SpaceRow(path, line, cells, index)
        field = row.cell("field")
        kind = _field_kind(row, field)
        targets = _targets(row, kind, basin)
        lower, upper, log = _bounds(row, field)
        name = field if targets is None else f"{field}[{';'.join(map(str, targets))}]"
        _check_overlap(row, seen, kind, field, targets)
        p = Parameter(field, kind, targets, lower, upper, log, name)
        if basin is not None:
            _try_on_basin(row, p, basin)
        params.append(p)
        read_from.append(row)
    if not params:
        raise TableError(path, head_line, None, "the parameter-space table names no parameter")
    if basin is not None:
        _check_start_limits(params, read_from, basin)
    return Space(params, shown)


# ---------------------------------------------------------------------------
# Start values above their limits
# ---------------------------------------------------------------------------

def _number_text(v: float, field: str = "") -> str:
    """A number as a message shows it, short when that is exact, else with all
    its digits; with the unit of ``field`` when it has one."""
    short = f"{v:g}"
    text = short if float(short) == v else repr(v)
    return f"{text} {_UNITS[field]}" if field in _UNITS else text


def _start_hrus(basin) -> List[Tuple[int, Any, dict]]:
    """(position, reach id, HRU record as the table gave it) of each reach's own HRU."""
    if basin._inputs is None:
        return []
    chan_db = basin._inputs[1]
    return [(basin._hru_of[cid], cid, rec["hru"]) for cid, rec in chan_db.items()
            if cid in basin._hru_of and isinstance(rec.get("hru"), dict)]


def _varied_at(params, read_from, basin, field: str, pos: int):
    """The parameter (and its row) that varies ``field`` of the HRU at ``pos``, or (None, None)."""
    for p, row in zip(params, read_from):
        if p.kind == "hru" and p.field == field and (
                p.targets is None or any(basin._hru_position(t, field) == pos for t in p.targets)):
            return p, row
    return None, None


def _check_start_limits(params, read_from, basin) -> None:
    """Refuse a space whose members could set an HRU's soil water or
    preferential storage above its capacity: the first hour would spill the
    excess, a run that no parameter table can give. (A member that lowers
    the capacity alone starts the storage full.) The message names the HRU
    that needs the widest change of a bound."""
    worst = None
    for pos, reach, rec in _start_hrus(basin):
        for value, limit, empty, refused, why in START_LIMITS:
            if not refused:
                continue
            vp, vrow = _varied_at(params, read_from, basin, value, pos)
            lp, lrow = _varied_at(params, read_from, basin, limit, pos)
            if vp is None:
                continue
            high = vp.upper if vp is not None else rec.get(value)
            low = lp.lower if lp is not None else rec.get(limit, empty)
            if not isinstance(high, (int, float)) or not isinstance(low, (int, float)) or high <= low:
                continue
            if worst is None or high - low > worst[0]:
                worst = (high - low, rec.get("hru_id"), reach, value, limit, why, high, low, vp, vrow, lp, lrow)
    if worst is None:
        return
    _, hid, reach, value, limit, why, high, low, vp, vrow, lp, lrow = worst
    who = f"HRU {hid} (reach {reach})"
    over = ("a member there would start over-full and spill the excess in its first hour, a start that no "
            "parameter table can hold")
    if lp is not None:
        fix = (f"raise the lower bound to at least {_number_text(high)}, or "
               + (f"lower the upper bound of {value}" if vp is not None else f"lower {value} in the parameter table"))
        raise lrow.error(
            "lower",
            f"{limit} down to {_number_text(low, limit)} lies below {value} {_number_text(high, value)} "
            f"of {who}: {over}; {fix}",
        )
    raise vrow.error(
        "upper",
        f"{value} up to {_number_text(high, value)} lies above {limit} {_number_text(low, limit)} of {who}: "
        f"{over}; lower the upper bound to at most {_number_text(low)}, or raise {limit} in the parameter table",
    )


# ---------------------------------------------------------------------------
# Writing a parameter table with a member's values
# ---------------------------------------------------------------------------

_KEY_COLUMN = {"hru": "hru_id", "chan": "chan_id"}


def _value_plan(overrides: Dict[str, Dict[str, Any]], chan_db: Dict[Any, Any]) -> Dict[str, Dict[str, Any]]:
    """Which rows of each section get which value: {section: {field: (value for
    every row or None, {row id: value})}}. An HRU value given for a reach goes
    to the reach's own HRU; a channel value for every reach goes to the
    reaches whose channel type reads it."""

    def hru_rows(value_map):
        out = {}
        for key, v in value_map.items():
            if key in chan_db:
                out[chan_db[key]["hru"]["hru_id"]] = v
            else:
                out[key] = v
        return out

    plan: Dict[str, Dict[str, Any]] = {"hru": {}, "chan": {}}
    for field, value in overrides.get("hru", {}).items():
        plan["hru"][field] = (None, hru_rows(value)) if isinstance(value, dict) else (value, {})
    for field, value in overrides.get("chan", {}).items():
        if isinstance(value, dict):
            plan["chan"][field] = (None, dict(value))
        else:
            readers = {cid: value for cid, rec in chan_db.items()
                       if field in fast.CHAN_FIELDS_READ[fast.routing_method(rec.get("chan_type", DEFAULT_CHAN_TYPE))]}
            plan["chan"][field] = (None, readers)
    return plan


def _section_name(stripped: str) -> Optional[str]:
    """The section a line opens, or None."""
    if stripped.startswith("[") and stripped.rstrip(",").endswith("]"):
        return stripped.rstrip(",").strip("[] ").lower()
    return None


def _held_to_limits(header: List[str], cells: List[str], written: set) -> List[str]:
    """Hold the start values of an HRU row at their limits where the run never
    reads the excess (:data:`START_LIMITS`) and one side was written; the
    notes of what was changed."""
    notes = []
    for value, limit, empty, _refused, why in START_LIMITS:
        if value not in header or not ({value, limit} & written) or (value in written and _refused):
            continue
        text = cells[header.index(value)].strip()
        limit_text = cells[header.index(limit)].strip() if limit in header else ""
        bound = float(limit_text) if limit_text else empty
        if not text or bound is None or not float(text) > bound:
            continue
        cells[header.index(value)] = repr(float(bound))
        notes.append(f"{value} {text} written as {limit} {repr(float(bound))}: {why}")
    return notes


def _rewrite_rows(lines: List[str], plan: Dict[str, Dict[str, Any]]) -> List[str]:
    """The lines of the table with the planned values in their cells; a field
    without a column gets one at the end of its section's header, and a row
    whose start values were held at their limits says so in its comment cell
    (a comment column is added when the section has none)."""
    entries: List[Any] = []  # a line's text, or [section, cells] of a row to write
    headers: Dict[str, List[Any]] = {}  # section -> [entry index, header, added columns]
    noted = set()
    section = None
    header: Optional[List[str]] = None
    for text in lines:
        stripped = text.strip()
        name = _section_name(stripped)
        if name is not None:
            section, header = name, None
            entries.append(text)
            continue
        cells = next(csv.reader([text])) if stripped else []
        if section not in plan or not plan[section] or not any(c.strip() for c in cells) \
                or cells[0].strip().startswith("#"):
            entries.append(text)
            continue
        if header is None:
            header = [c.strip() for c in cells]
            while header and not header[-1]:
                header.pop()
            added = [f for f in plan[section] if f not in header]
            headers[section] = [len(entries), header, added]
            header = header + added
            entries.append([section, cells[:len(header) - len(added)]])
            continue
        cells = cells + [""] * (len(header) - len(cells))
        rid_text = cells[header.index(_KEY_COLUMN[section])].strip()
        written = set()
        for field, (every, per) in plan[section].items():
            value = every
            for key, v in per.items():
                if str(key) == rid_text or (section == "hru" and _same_number(key, rid_text)):
                    value = v
            if value is not None:
                cells[header.index(field)] = repr(float(value))
                written.add(field)
        notes = _held_to_limits(header, cells, written) if section == "hru" else []
        if notes:
            noted.add(section)
            k = header.index(COMMENT) if COMMENT in header else len(header)
            cells = cells + [""] * (k + 1 - len(cells))
            cells[k] = "; ".join(([cells[k].strip()] if cells[k].strip() else []) + notes)
        entries.append([section, cells] if written or notes or headers[section][2] else text)
    out = []
    for k, entry in enumerate(entries):
        if isinstance(entry, str):
            out.append(entry)
            continue
        section, cells = entry
        at, names, added = headers[section]
        if k == at:
            comment = [COMMENT] if section in noted and COMMENT not in names + added else []
            cells = cells + added + comment
        out.append(_csv_line(cells))
    return out


def _with_global_key(lines: List[str], key: str, value: str) -> List[str]:
    """The lines with ``key`` set to ``value`` in [global]: its row's value
    cell replaced, else a row added after the section's last row, else a
    [global] section added before the first section."""
    section = None
    first_section = global_last = found = None
    for i, text in enumerate(lines):
        stripped = text.strip()
        name = _section_name(stripped)
        if name is not None:
            section = name
            first_section = i if first_section is None else first_section
            if name == "global":
                global_last = i
            continue
        if section != "global" or not stripped:
            continue
        cells = next(csv.reader([text]))
        if not any(c.strip() for c in cells) or cells[0].strip().startswith("#"):
            continue
        global_last = i
        if cells[0].strip() == key:
            found = (i, cells)
    lines = list(lines)
    if found is not None:
        i, cells = found
        if len(cells) < 2 or cells[1].strip() != value:
            cells = cells + [""] * (2 - len(cells))
            cells[1] = value
            lines[i] = _csv_line(cells)
    elif global_last is not None:
        lines.insert(global_last + 1, _csv_line([key, value]))
    else:
        at = 0 if first_section is None else first_section
        lines[at:at] = ["[global]", _csv_line([key, value]), ""]
    return lines


def write_params_table(source: Any, overrides: Dict[str, Dict[str, Any]], chan_db: Dict[Any, Any],
                       target: Any, outputs=None, note: str = "", pet_method: Optional[str] = None) -> None:
    """Write a copy of the parameter table ``source`` with the values of
    ``overrides`` (as :meth:`Space.overrides` makes them) put in their cells,
    every other byte of each row kept. Values are written with all their
    digits, so the table gives exactly these numbers when read again.
    A field without a column gets one, at the end of its section's header.
    Start values that the new values leave above their limits, where the
    run never reads the excess, are held at their limits and the row's
    comment cell says so (:data:`START_LIMITS`). ``pet_method``: the
    evapotranspiration method the values were found with, written as
    ``[global] pet_method``; ``note``: a comment line put first."""
    from .. import writers

    with open(source, encoding="utf-8-sig", newline="") as fh:
        lines = fh.read().splitlines()
    out_lines = _rewrite_rows(lines, _value_plan(overrides, chan_db))
    if pet_method is not None:
        out_lines = _with_global_key(out_lines, "pet_method", pet_method)
    body = "\n".join(([f"# {note}"] if note else []) + out_lines) + "\n"
    if outputs is None:
        with writers.atomic_output(target) as fh:
            fh.write(body)
    else:
        with outputs.file(target) as fh:
            fh.write(body)


def _same_number(key, text) -> bool:
    try:
        return float(key) == float(text)
    except (TypeError, ValueError):
        return False


def _csv_line(cells: Sequence[str]) -> str:
    buf = io.StringIO()
    csv.writer(buf, lineterminator="").writerow(cells)
    return buf.getvalue()
