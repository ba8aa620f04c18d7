"""The parameter-space table and the calibrated parameter table.

A parameter-space table names the parameters that a calibration, an
ensemble or a sensitivity analysis varies::

    field,where,lower,upper,scale
    soil_moist_max,all,100,250,linear
    res_k,R2,1,20,log
    conductivity,1;2;3,0.5,10,log

``field``: a numeric field of ``[hru]`` or ``[chan]``; ``where``: ``all``
(every HRU, or every reach whose channel type reads the field) or a list of
ids separated by ``;`` (for an HRU field a reach id, meaning the reach's own
HRU, or an ``hru_id``; for a channel field reach ids); ``lower`` and
``upper``: the bounds, in the field's unit; ``scale``: ``linear`` or
``log`` (sampled and searched evenly in the logarithm; bounds above 0).
"""
from __future__ import annotations

import csv
import io
import math
import os
from typing import Any, Dict, List, Optional, Sequence

from .. import dataio, fast
from ..dataio import TableError, _read_rows

__all__ = ["Parameter", "Space", "load_space", "write_params_table"]

COLUMNS = ("field", "where", "lower", "upper", "scale")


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


def _rows(path):
    """(line, cells) of the table's non-blank, non-comment rows, as the loaders read them."""
    return [(row.line, row.cells) for row in _read_rows(path, "parameter-space table")]


def load_space(path: Any, basin=None) -> Space:
    """Read a parameter-space table; with ``basin`` (a prepared
    :class:`quellmar.fast.Basin`) its ids are checked against the basin's
    reaches and HRUs, and each row's overrides are tried on it."""
    shown = os.fspath(path)
    try:
        rows = _rows(path)
    except FileNotFoundError:
        import errno

        raise FileNotFoundError(errno.ENOENT, "parameter-space table not found", shown) from None
    if not rows:
        raise TableError(path, None, None, "the parameter-space table is empty")
    head_line, header = rows[0]
    while header and not header[-1]:
        header = header[:-1]
    index = {name: k for k, name in enumerate(header)}
    for k, name in enumerate(header):
        if name not in COLUMNS and name != "comment":
            raise TableError(path, head_line, name, f"unknown column; the columns are {', '.join(COLUMNS)}", k)
    for name in COLUMNS:
        if name not in index:
            raise TableError(path, head_line, None, f"the parameter-space table lacks the column {name!r}")
    params: List[Parameter] = []
    seen = {}
    for line, cells in rows[1:]:
        def cell(name):
            k = index[name]
            return cells[k] if k < len(cells) else ""

        def error(name, reason):
            return TableError(path, line, name, reason, index[name])

        field = cell("field")
        if field in dataio.HRU_FLOAT_FIELDS:
            kind = "hru"
        elif field in dataio.CHAN_FLOAT_FIELDS:
            kind = "chan"
        else:
            known = sorted(dataio.HRU_FLOAT_FIELDS | dataio.CHAN_FLOAT_FIELDS)
            import difflib

            near = difflib.get_close_matches(field, known, n=1)
            hint = f"; did you mean {near[0]!r}?" if near else ""
            raise error("field", f"{field!r} is not a numeric field of [hru] or [chan]{hint}")
        where = cell("where")
        if not where:
            raise error("where", "empty; write 'all' or a list of ids separated by ';'")
        targets: Optional[List[Any]] = None
        if where.lower() != "all":
            targets = []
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
                        raise error("where", f"no reach {item!r} in the basin")
                    if kind == "hru" and item not in basin.reaches and item not in basin._hru_by_id:
                        raise error("where", f"{item!r} is neither a reach id nor an hru_id of the basin")
                targets.append(item)
        bounds = []
        for name in ("lower", "upper"):
            text = cell(name)
            try:
                v = float(text)
            except ValueError:
                v = math.nan
            if not math.isfinite(v):
                raise error(name, f"{text!r} is not a finite number")
            bounds.append(v)
        lower, upper = bounds
        if not lower < upper:
            raise error("upper", f"the upper bound {upper:g} is not above the lower bound {lower:g}")
        scale = cell("scale").lower() or "linear"
        if scale not in ("linear", "log"):
            raise error("scale", f"{cell('scale')!r}: write linear or log")
        if scale == "log" and lower <= 0:
            raise error("lower", "a log scale needs bounds above 0")
        for name, v in (("lower", lower), ("upper", upper)):
            why = fast.impossible_value(field, v)
            if why is not None:
                raise error(name, f"the {name} bound {why}")
        name = field if targets is None else f"{field}[{';'.join(map(str, targets))}]"
        key = (kind, field)
        overlap = seen.get(key)
        if overlap is not None and (overlap is None or targets is None or overlap == "all"
                                    or set(overlap) & set(targets)):
            raise error("where", f"{field} is varied twice for the same ids")
        seen[key] = "all" if targets is None else (list(overlap or []) + targets if overlap != "all" else "all")
        p = Parameter(field, kind, targets, lower, upper, scale == "log", name)
        if basin is not None:
            try:
                one = Space([p]).overrides([lower])
                basin._hru_overrides(one["hru"])
                basin._chan_overrides(one["chan"])
            except ValueError as exc:
                raise error("where", str(exc)) from None
        params.append(p)
    if not params:
        raise TableError(path, head_line, None, "the parameter-space table names no parameter")
    return Space(params, shown)


def write_params_table(source: Any, overrides: Dict[str, Dict[str, Any]], chan_db: Dict[Any, Any],
                       target: Any, outputs=None, note: str = "") -> None:
    """Write a copy of the parameter table ``source`` with the values of
    ``overrides`` (as :meth:`Space.overrides` makes them) put in their cells,
    every other byte of each row kept. Values are written with all their
    digits, so the table gives exactly these numbers when read again.
    A field without a column gets one, at the end of its section's header."""
    from .. import fast, writers

    with open(source, encoding="utf-8-sig", newline="") as fh:
        lines = fh.read().splitlines()
    reach_hru = {cid: rec.get("hru") for cid, rec in chan_db.items()}
    hru_ids = {rec["hru"]["hru_id"] for rec in chan_db.values() if isinstance(rec.get("hru"), dict)}

    def hru_rows(value_map):
        out = {}
        for key, v in value_map.items():
            if key in chan_db:
                out[chan_db[key]["hru"]["hru_id"]] = v
            else:
                out[key] = v
        return out

    # Which rows of each section get which value: {section: {field: (all_value or None, {id: value})}}
    plan: Dict[str, Dict[str, Any]] = {"hru": {}, "chan": {}}
    for field, value in overrides.get("hru", {}).items():
        plan["hru"][field] = (None, hru_rows(value)) if isinstance(value, dict) else (value, {})
    for field, value in overrides.get("chan", {}).items():
        if isinstance(value, dict):
            plan["chan"][field] = (None, dict(value))
        else:
            readers = {cid: value for cid, rec in chan_db.items()
                       if field in fast.CHAN_FIELDS_READ[fast.routing_method(rec.get("chan_type", dataio.DEFAULT_CHAN_TYPE))]}
            plan["chan"][field] = (None, readers)
    del reach_hru, hru_ids
    out_lines: List[str] = []
    section = None
    header: Optional[List[str]] = None
    key_col = {"hru": "hru_id", "chan": "chan_id"}
    added: List[str] = []
    for text in lines:
        stripped = text.strip()
        if stripped.startswith("[") and stripped.rstrip(",").endswith("]"):
            section = stripped.rstrip(",").strip("[] ").lower()
            header = None
            out_lines.append(text)
            continue
        cells = next(csv.reader([text])) if stripped else []
        if section not in plan or not plan[section] or not any(c.strip() for c in cells) \
                or cells[0].strip().startswith("#"):
            out_lines.append(text)
            continue
        if header is None:
            header = [c.strip() for c in cells]
            while header and not header[-1]:
                header.pop()
            added = [f for f in plan[section] if f not in header]
            header = header + added
            cells = cells[:len(header) - len(added)] + added
            out_lines.append(_csv_line(cells))
            continue
        cells = cells + [""] * (len(header) - len(cells))
        rid_text = cells[header.index(key_col[section])].strip()
        changed = False
        for field, (every, per) in plan[section].items():
            k = header.index(field)
            value = every
            for key, v in per.items():
                if str(key) == rid_text or (section == "hru" and _same_number(key, rid_text)):
                    value = v
            if value is not None:
                cells[k] = repr(float(value))
                changed = True
        out_lines.append(_csv_line(cells) if changed or added else text)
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
