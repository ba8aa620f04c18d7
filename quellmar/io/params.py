"""The parameter table: its sections, the [global] record and its
evapotranspiration method, the monthly tables of [nmonths], the HRUs of
[hru], the reaches of [chan] with their links and their order.

:func:`load_params` reads a table and returns ``(g, hrus_by_id, chan_db,
topo_order)``; the rules it applies are those of :mod:`quellmar.io.rules`.
"""
from __future__ import annotations

import difflib
import heapq
import re
from typing import Any, Dict, List, Mapping, Optional, Tuple

from .rules import (
    CHAN_FIELDS, CHAN_FLOAT_FIELDS, CHAN_REQUIRED, CHAN_RESERVED, GLOBAL_FLOAT_FIELDS, GLOBAL_KEYS,
    HRU_FIELDS, HRU_FLOAT_FIELDS, HRU_REQUIRED, HRU_RESERVED, INT_FIELDS, BOOL_FIELDS, MONTHLY_KEYS,
    NMONTHS_FIELDS, PET_COLUMNS, PET_METHODS, SECTIONS, TEXT_FIELDS, _GLOBAL_NOTES, _ChanInfo,
    _check_hru_values, _check_type_fields, _convert,
)
from .steps import FORCING_KEYS, check_methods as check_forcing_keys, key_value as forcing_key_value
from .tables import (
    COMMENT, MAX_CELL_CHARS, Record, TableError, TableWarning, _cell, _emit, _Header, _parse_float,
    _parse_int, _read_rows, _Row, _too_long, _unknown_reason,
)

__all__ = ["load_params", "table_pet_method", "check_pet_method", "Params"]

Params = Tuple[Record, Dict[int, Record], Dict[str, Record], List[str]]

_LIST_SPLIT = re.compile(r"[;,\s]+")
_SECTION = re.compile(r"^\[\s*([^\]]*?)\s*\]$")


# ---------------------------------------------------------------------------
# Parameter table
# ---------------------------------------------------------------------------

class _Section:
    def __init__(self, name: str, line: int) -> None:
        self.name = name
        self.line = line
        self.rows: List[_Row] = []


def _split_sections(path: Any, rows: List[_Row]) -> Dict[str, _Section]:
    sections: Dict[str, _Section] = {}
    current: Optional[_Section] = None
    for row in rows:
        match = _SECTION.match(row.cells[0])
        if match:
            name = match.group(1).lower()
            for i, extra in enumerate(row.cells[1:], 1):
                if extra:
                    raise TableError(
                        path, row.line, None,
                        f"a section line holds only the section name, found {_cell(extra)}", i,
                    )
            if name not in SECTIONS:
                raise TableError(
                    path, row.line, None,
                    f"unknown section [{_cell(match.group(1), quote=False)}]; the sections are "
                    + ", ".join(f"[{s}]" for s in SECTIONS), 0,
                )
            if name in sections:
                raise TableError(
                    path, row.line, None,
                    f"section [{name}] appears twice (first at line {sections[name].line})", 0,
                )
            current = sections[name] = _Section(name, row.line)
        elif current is None:
            raise TableError(
                path, row.line, None,
                "data before the first section; start the table with a section "
                "line such as [hru]", 0,
            )
        else:
            current.rows.append(row)
    for name in ("hru", "chan"):
        if name not in sections:
            raise TableError(path, None, None, f"the table has no [{name}] section")
    return sections


def _parse_global(path: Any, section: Optional[_Section]) -> Record:
    g: Record = {}
    if section is None:
        return g
    lines: Dict[str, int] = {}
    rows = section.rows
    if rows and [c.lower() for c in rows[0].cells[:2]] == ["key", "value"]:
        rows = rows[1:]
    for row in rows:
        key = row.cells[0]
        value = row.cells[1] if len(row.cells) > 1 else ""
        if not key:
            raise TableError(path, row.line, None, f"value {_cell(value)} without a key", 0)
        if key in lines:
            raise TableError(
                path, row.line, None,
                f"duplicate key {_cell(key)} in [global] (first at line {lines[key]})", 0,
            )
        lines[key] = row.line
        if key not in GLOBAL_KEYS:
            by_lower = {k.lower(): k for k in GLOBAL_KEYS}
            field = by_lower.get(key.lower())
            if field is not None:
                raise TableError(path, row.line, None, f"keys are case-sensitive; write {field!r}", 0)
            raise TableError(
                path, row.line, None,
                _unknown_reason(f"key {_cell(key)} in [global]", key, GLOBAL_KEYS, f"a row with the key {COMMENT!r}"),
                0,
            )
        if key in MONTHLY_KEYS:
            raise TableError(
                path, row.line, None,
                f"{key} is a table of twelve months; give it as the column "
                f"{key[:-len('_monthly')]!r} of the [nmonths] section",
                0,
            )
        if not value:
            continue
        if len(value) > MAX_CELL_CHARS and key not in _GLOBAL_NOTES:
            raise TableError(path, row.line, key, _too_long(value), 1)
        if key == "pet_method":
            g[key] = _pet_method_cell(path, row.line, value)
        elif key in FORCING_KEYS:
            try:
                g[key] = forcing_key_value(key, value)
            except ValueError as exc:
                raise TableError(path, row.line, key, str(exc), 1) from None
        elif key in GLOBAL_FLOAT_FIELDS:
            try:
                g[key] = _parse_float(value)
            except ValueError:
                raise TableError(
                    path, row.line, key, f"{_cell(value)} is not a finite number", 1
                ) from None
        else:
            try:
                g[key] = _parse_float(value)
            except ValueError:
                g[key] = value
    problem = check_forcing_keys(g)
    if problem is not None:
        key, reason = problem
        raise TableError(path, lines[key], key, reason, 1)
    return g


def _pet_method_cell(path: Any, line: int, value: str) -> str:
    """The value of [global] pet_method, one of PET_METHODS."""
    if value in PET_METHODS:
        return value
    near = [value.lower()] if value.lower() in PET_METHODS else difflib.get_close_matches(value, PET_METHODS, n=1)
    hint = f"did you mean {near[0]!r}? " if near else ""
    raise TableError(
        path, line, "pet_method",
        f"{_cell(value)} is not a method of potential evapotranspiration; {hint}the methods are epan "
        "(pan evaporation, from the [nmonths] columns epan_depth and epan_coef), hamon (Hamon's, "
        "from the air temperature) and series (each gauge's forcing column pet[GAUGE], mm per hour)",
        1,
    )


def _parse_nmonths(path: Any, section: Optional[_Section], g: Record) -> None:
    """Monthly tables: each column c (but ``month``) becomes ``g[c + '_monthly']``."""
    if section is None:
        return
    if not section.rows:
        raise TableError(path, section.line, None, "[nmonths] needs a header row and twelve rows")
    header = _Header(path, section.rows[0], "[nmonths]")
    header.check_spelling(NMONTHS_FIELDS)
    header.check_known(NMONTHS_FIELDS, "[nmonths]")
    data = section.rows[1:]
    if len(data) != 12:
        line = data[12].line if len(data) > 12 else header.line
        raise TableError(path, line, None, f"[nmonths] needs twelve month rows, found {len(data)}")
    columns = [n for n in header.names if n and n not in ("month", COMMENT)]
    values: Dict[str, List[Tuple[int, float]]] = {c: [] for c in columns}
    seen: Dict[int, int] = {}
    for pos, row in enumerate(data, 1):
        cells = header.cells(row)
        month = pos
        if "month" in header.index:
            text = cells.get("month", "")
            try:
                month = _parse_int(text)
            except ValueError:
                raise header.error(row.line, "month", f"{_cell(text)} is not a month number 1 to 12") from None
            if not 1 <= month <= 12:
                raise header.error(row.line, "month", f"{_cell(text)} is not a month number 1 to 12")
            if month in seen:
                raise header.error(row.line, "month", f"month {month} appears twice (first at line {seen[month]})")
        seen[month] = row.line
        for col in columns:
            text = cells.get(col, "")
            if not text:
                raise header.error(row.line, col, "empty cell; a monthly table needs all twelve values")
            try:
                values[col].append((month, _parse_float(text)))
            except ValueError:
                raise header.error(row.line, col, f"{_cell(text)} is not a finite number") from None
    for col in columns:
        g[col + "_monthly"] = [v for _, v in sorted(values[col])]


def _parse_id_list(header: _Header, line: int, name: str, text: str) -> List[int]:
    out: List[int] = []
    for part in _LIST_SPLIT.split(text):
        if not part:
            continue
        try:
            out.append(_parse_int(part))
        except ValueError:
            raise header.error(
                line, name, f"{_cell(part)} is not a whole number (separate several with ';')"
            ) from None
    return out


def _parse_hrus(
    path: Any, section: _Section, notes: List["TableWarning"]
) -> Tuple[Dict[int, Record], Dict[int, int], _Header]:
    if not section.rows:
        raise TableError(path, section.line, None, "[hru] needs a header row and one row per HRU")
    header = _Header(path, section.rows[0], "[hru]")
    header.check_spelling(HRU_FLOAT_FIELDS | INT_FIELDS | BOOL_FIELDS | {"hru_psta"})
    header.require(HRU_REQUIRED, "[hru]", HRU_FIELDS)
    for name in header.index:
        if name in HRU_RESERVED:
            raise header.error(header.line, name, f"{name} is state that the model builds; remove the column")
    header.check_known(HRU_FIELDS, "[hru]")
    hrus: Dict[int, Record] = {}
    lines: Dict[int, int] = {}
    for row in section.rows[1:]:
        cells = header.cells(row)
        rec: Record = {}
        for name, text in cells.items():
            if text:
                rec[name] = _convert(header, row.line, name, text, HRU_FLOAT_FIELDS)
        for name in HRU_REQUIRED:
            if name not in rec:
                raise header.error(row.line, name, f"empty cell; every HRU needs {name}")
        hid = rec["hru_id"]
        if hid in hrus:
            raise header.error(row.line, "hru_id", f"duplicate HRU id {hid} (first at line {lines[hid]})")
        if rec.get("van_genutchen", True) and not rec.get("vg_alpha"):
            raise header.error(
                row.line, "vg_alpha",
                "vg_alpha must be non-zero when van_genutchen is true "
                "(or set van_genutchen to false and give bc_lambda and bc_psib)",
            )
        _check_hru_values(header, row.line, rec, cells, notes)
        hrus[hid] = rec
        lines[hid] = row.line
    if not hrus:
        raise TableError(path, header.line, None, "[hru] has no HRU rows")
    return hrus, lines, header



def _chan_header(path: Any, section: _Section) -> _Header:
    """The [chan] header, its columns checked: spelling, the required ones, no state, none unknown."""
    if not section.rows:
        raise TableError(path, section.line, None, "[chan] needs a header row and one row per reach")
    header = _Header(path, section.rows[0], "[chan]")
    header.check_spelling(
        CHAN_FLOAT_FIELDS | INT_FIELDS | TEXT_FIELDS | {"hru", "lat_inflow", "source_refs"}
    )
    header.require(CHAN_REQUIRED, "[chan]", CHAN_FIELDS)
    for name in header.index:
        if name in CHAN_RESERVED:
            hint = "downstream" if name == "upstream" else "lat_inflow"
            raise header.error(
                header.line, name, f"{name} is built by the loader from the {hint} column; remove the column"
            )
    header.check_known(CHAN_FIELDS, "[chan]")
    return header


class _Reaches:
    """The reaches read so far: their records and where they were read, the
    downstream links and which reach owns which HRU."""

    def __init__(self, header: _Header, hrus: Dict[int, Record]) -> None:
        self.header = header
        self.hrus = hrus
        self.chan_db: Dict[str, Record] = {}
        self.info: Dict[str, _ChanInfo] = {}
        self.downstream: Dict[str, str] = {}
        self.owner: Dict[int, str] = {}  # HRU id -> the reach whose own HRU it is

    def read(self, row: _Row) -> None:
        """One reach row: its id, its cells, its HRU and lateral inflow."""
        header = self.header
        cells = header.cells(row)
        cid = cells.get("chan_id", "")
        if not cid:
            raise header.error(row.line, "chan_id", "empty cell; every reach needs a chan_id")
        if cid in self.chan_db:
            raise header.error(
                row.line, "chan_id", f"duplicate reach id {_cell(cid)} (first at line {self.info[cid].line})"
            )
        rec: Record = {"name": cells.get("name") or cid}
        lateral_ids: List[int] = []
        for name, text in cells.items():
            if name in ("chan_id", "name") or not text:
                continue
            if name == "hru":
                rec["hru"] = self._own_hru(row.line, cid, text)
            elif name == "lat_inflow":
                rec["lateral_hrus"] = self._lateral(row.line, text, lateral_ids)
            elif name == "source_refs":
                refs = _parse_id_list(header, row.line, name, text)
                for k in refs:
                    if k < 1:
                        raise header.error(row.line, name, f"source number {k} is not 1 or more")
                rec["source_refs"] = refs
            elif name == "downstream":
                rec["downstream"] = text
                self.downstream[cid] = text
            else:
                rec[name] = _convert(header, row.line, name, text, CHAN_FLOAT_FIELDS)
        if "hru" not in rec:
            raise header.error(row.line, "hru", "empty cell; every reach needs its HRU id")
        self._check_lateral(row.line, cid, rec["hru"]["hru_id"], lateral_ids)
        rec.setdefault("lateral_hrus", [])
        rec["upstream"] = []
        self.chan_db[cid] = rec
        self.info[cid] = _ChanInfo(row.line, header, cells)

    def _own_hru(self, line: int, cid: str, text: str) -> Record:
        """The HRU record of the reach's hru cell, which no other reach may own."""
        header = self.header
        try:
            hid = _parse_int(text)
        except ValueError:
            raise header.error(line, "hru", f"{_cell(text)} is not an HRU id") from None
        if hid not in self.hrus:
            raise header.error(line, "hru", f"HRU {hid} is not in the [hru] section")
        if hid in self.owner:
            first = self.owner[hid]
            raise header.error(
                line, "hru",
                f"HRU {hid} is already the HRU of reach {_cell(first)} (line {self.info[first].line}); "
                f"reaches {_cell(first)} and {_cell(cid)} would both advance it every hour, so its "
                "water would be counted twice: give each reach an HRU of its own",
            )
        self.owner[hid] = cid
        return self.hrus[hid]

    def _lateral(self, line: int, text: str, lateral_ids: List[int]) -> List[Record]:
        """The HRU records of a lat_inflow cell; their ids are added to lateral_ids."""
        lateral = []
        for hid in _parse_id_list(self.header, line, "lat_inflow", text):
            if hid not in self.hrus:
                raise self.header.error(line, "lat_inflow", f"HRU {hid} is not in the [hru] section")
            lateral.append(self.hrus[hid])
            lateral_ids.append(hid)
        return lateral

    def _check_lateral(self, line: int, cid: str, own: int, lateral_ids: List[int]) -> None:
        """A reach takes lateral inflow from its own HRU only, and once."""
        for k, hid in enumerate(lateral_ids):
            if hid != own:
                raise self.header.error(
                    line, "lat_inflow",
                    f"reach {_cell(cid)} takes lateral inflow only from its own HRU {own}, "
                    f"but lat_inflow names HRU {hid}",
                )
            if k:
                raise self.header.error(
                    line, "lat_inflow",
                    f"HRU {hid} is listed twice; its runoff would enter reach {_cell(cid)} twice",
                )

    def link(self) -> None:
        """Each reach's upstream list, from the downstream cells of the others."""
        for cid, down in self.downstream.items():
            if down not in self.chan_db:
                raise self.header.error(
                    self.info[cid].line, "downstream", f"reach {_cell(down)} is not in the [chan] section"
                )
            self.chan_db[down]["upstream"].append(cid)


def _links_first(chan_db: Dict[str, Record]) -> None:
    """Present each record's fields in a stable, readable order: links first, then the table's columns."""
    for rec in chan_db.values():
        links = {k: rec.pop(k) for k in ("name", "hru", "upstream", "lateral_hrus")}
        rest = dict(rec)
        rec.clear()
        rec.update(links)
        rec.update(rest)


def _parse_chans(
    path: Any, section: _Section, hrus: Dict[int, Record], notes: List["TableWarning"]
) -> Tuple[Dict[str, Record], List[str], Dict[str, _ChanInfo]]:
    header = _chan_header(path, section)
    reaches = _Reaches(header, hrus)
    for row in section.rows[1:]:
        reaches.read(row)
    chan_db, info = reaches.chan_db, reaches.info
    if not chan_db:
        raise TableError(path, header.line, None, "[chan] has no reach rows")
    reaches.link()
    for cid, rec in chan_db.items():
        _check_type_fields(cid, rec, info[cid], notes)
    topo_order = _topological_order(path, chan_db, reaches.downstream, info)
    _links_first(chan_db)
    return chan_db, topo_order, info


def _topological_order(
    path: Any, chan_db: Dict[str, Record], downstream: Dict[str, str], info: Dict[str, _ChanInfo]
) -> List[str]:
    """Reach ids with every reach after its upstream reaches, else in file order."""
    order_of = {cid: i for i, cid in enumerate(chan_db)}
    pending = {cid: len(rec["upstream"]) for cid, rec in chan_db.items()}
    ready = [order_of[cid] for cid, n in pending.items() if n == 0]
    heapq.heapify(ready)
    ids = list(chan_db)
    topo: List[str] = []
    while ready:
        cid = ids[heapq.heappop(ready)]
        topo.append(cid)
        down = downstream.get(cid)
        if down is not None:
            pending[down] -= 1
            if pending[down] == 0:
                heapq.heappush(ready, order_of[down])
    if len(topo) < len(chan_db):
        done = set(topo)
        # Every reach left waits for an upstream reach that is also left, so
        # walking upstream from any of them must come round to a cycle.
        walk: List[str] = []
        seen: Dict[str, int] = {}
        cid = next(c for c in chan_db if c not in done)
        while cid not in seen:
            seen[cid] = len(walk)
            walk.append(cid)
            cid = next(u for u in chan_db[cid]["upstream"] if u not in done)
        cycle = walk[seen[cid]:][::-1]  # downstream direction
        start = min(cycle, key=order_of.__getitem__)
        k = cycle.index(start)
        cycle = cycle[k:] + cycle[:k]
        where = info[start]
        raise where.header.error(
            where.line, "downstream",
            "the reaches form a cycle: " + " -> ".join(_cell(c, quote=False) for c in cycle + [start]),
        )
    return topo


def _params_with_info(path: Any, notes: List[TableWarning]):
    rows = _read_rows(path, "parameter table")
    sections = _split_sections(path, rows)
    g = _parse_global(path, sections.get("global"))
    _parse_nmonths(path, sections.get("nmonths"), g)
    if "pet_method" in g:
        check_pet_method(g, g["pet_method"], path)
    hrus, hru_lines, hru_header = _parse_hrus(path, sections["hru"], notes)
    chan_db, topo_order, chan_info = _parse_chans(path, sections["chan"], hrus, notes)
    return (g, hrus, chan_db, topo_order), (hru_lines, hru_header, chan_info)


def load_params(path: Any) -> Params:
    """Read a parameter table.

    Returns ``(g, hrus_by_id, chan_db, topo_order)``:

    * ``g``: the global record, from ``[global]`` (key, value rows) and
      ``[nmonths]`` (each column c becomes the twelve-entry list
      ``g[c + "_monthly"]``, January first);
    * ``hrus_by_id``: HRU id (int) -> HRU record, in file order;
    * ``chan_db``: reach id (text) -> channel record, in file order; each
      record's ``hru`` and ``lateral_hrus`` are the very records of
      ``hrus_by_id``, ``upstream`` lists the reaches whose ``downstream`` is
      this reach (in file order);
    * ``topo_order``: the reach ids, every reach after its upstream reaches,
      otherwise in file order.

    Raises :class:`TableError` for a table that cannot be used and
    :class:`FileNotFoundError` for a missing file; issues a
    :class:`TableWarning` for each cell that is read but looks wrong.
    """
    notes: List[TableWarning] = []
    params = _params_with_info(path, notes)[0]
    _emit(notes)
    return params



# ---------------------------------------------------------------------------
# The evapotranspiration method
# ---------------------------------------------------------------------------

_PET_LABELS = {"epan": "the pan method", "hamon": "Hamon's method", "series": "the PET series"}


def table_pet_method(g: Mapping[str, Any]) -> Optional[str]:
    """The evapotranspiration method that a parameter table names in
    ``[global] pet_method`` (``"epan"``, ``"hamon"`` or ``"series"``), or None when it names
    none; ``g`` is the global record :func:`load_params` returns. A method
    given to the command (``--pet``) or to the Python API wins over it."""
    method = g.get("pet_method")
    return method if method in PET_METHODS else None


def check_pet_method(g: Mapping[str, Any], method: str, path: Any, given_as: str = "pet_method") -> None:
    """Refuse a run with ``method`` when the table's monthly tables lack what
    the method reads: the pan method needs the [nmonths] columns epan_depth
    and epan_coef; Hamon's method needs none (hamon_coef and tavg_c have
    defaults). ``g``: the global record of the table ``path``; ``given_as``:
    how the method was chosen, for the message (``pet_method`` for the
    table's key, ``--pet`` for the command's option). Raises
    :class:`TableError` naming the file and the missing columns, or
    ValueError for a method that is none of PET_METHODS."""
    if method not in PET_METHODS:
        raise ValueError(f"unknown pet_method {method!r}; the methods are {', '.join(PET_METHODS[:-1])} and "
                         f"{PET_METHODS[-1]}")
    missing = [c for c in PET_COLUMNS[method] if c + "_monthly" not in g]
    if not missing:
        return
    have = [c for c in PET_COLUMNS[method] if c not in missing]
    columns = f"columns {' and '.join(missing)}" if len(missing) > 1 else f"column {missing[0]}"
    also = f" (it has {', '.join(have)})" if have else ""
    other = next(m for m in PET_METHODS if m != method)
    raise TableError(
        path, None, None,
        f"{_PET_LABELS[method]} ({given_as} {method}) needs the [nmonths] {columns}{also}; "
        f"add {'them' if len(missing) > 1 else 'it'}, or use {given_as} {other}",
    )
