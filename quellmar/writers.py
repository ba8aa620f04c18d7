"""Writing the results of a run: the outlet table and the interval-runoff table.

Both are UTF-8 CSV files (layout in ``docs/formats.md``)::

    simulation,<simulation name>
    time,<reach id>,<reach id>,...
    2024-05-01 00:00,<value>,<value>,...

* :func:`write_outlet_csv`: the outflow (m3/s) of every reach, in
  topological order, so the outlet comes last.
* :func:`write_qj_csv`: the local runoff of every reach's own HRU, as a flow:
  ``q_local`` (mm per hour) x ``area`` (km2) x 0.27778, in m3/s.

Numbers are written with :func:`repr`, so they read back as the very same
floats. A table is written to a temporary file in the target folder and then
renamed into place: a failure never leaves a half-written table behind, and an
existing table is replaced only by a complete one.
"""
from __future__ import annotations

import contextlib
import errno
import os
import uuid
from typing import Any, Callable, Iterator, List, Mapping, Optional, Sequence

__all__ = ["write_outlet_csv", "write_qj_csv", "atomic_output", "sim_name_for"]

#: m3/s per (mm per hour over one km2).
MMH_KM2_TO_CMS = 0.27778


@contextlib.contextmanager
def atomic_output(path: Any, binary: bool = False) -> Iterator[Any]:
    """Open a temporary file beside ``path``; rename it onto ``path`` on success.

    If the body raises, the temporary file is removed and ``path`` is left as
    it was. Text files are UTF-8 with ``\\n`` line ends.
    """
    target = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, "output folder does not exist", folder)
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, "output path is a folder", target)
    base = os.path.basename(target)
    while True:
        tmp = os.path.join(folder, f".{base}.{uuid.uuid4().hex[:12]}.tmp")
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
            break
        except FileExistsError:  # pragma: no cover - a 48-bit name collision
            continue
    try:
        if binary:
            fh = os.fdopen(fd, "wb")
        else:
            fh = os.fdopen(fd, "w", encoding="utf-8", newline="")
        with fh:
            yield fh
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def sim_name_for(path: Any) -> str:
    """The simulation name derived from an output path: its file name without extension."""
    name = os.path.splitext(os.path.basename(os.fspath(path)))[0]
    return name or "quellmar"


def _time_text(ts: Any) -> str:
    if hasattr(ts, "strftime"):
        return ts.strftime("%Y-%m-%d %H:%M")
    return str(ts)


def _num_text(value: Any) -> str:
    if type(value) is float:
        return repr(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    return repr(float(value))


def _cell(text: str) -> str:
    """One CSV cell, quoted when it holds a separator, a quote or a line end."""
    if any(ch in text for ch in ',"\r\n') or text != text.strip():
        return '"' + text.replace('"', '""') + '"'
    return text


def _table_lines(
    records: Optional[Sequence[Mapping[str, Any]]],
    topo_order: Optional[Sequence[Any]],
    sim_name: str,
    value: Callable[[Mapping[str, Any]], Any],
) -> List[str]:
    if records is None or topo_order is None:
        raise ValueError("no results to write: run the model first")
    order = list(topo_order)
    lines = [
        _cell("simulation") + "," + _cell(str(sim_name)) + "\n",
        ",".join([_cell("time")] + [_cell(str(cid)) for cid in order]) + "\n",
    ]
    for step_no, record in enumerate(records):
        steps = record["steps"]
        cells = [_cell(_time_text(record["timestamp"]))]
        for cid in order:
            try:
                result = steps[cid]
            except KeyError:
                raise ValueError(
                    f"step {step_no} of the results has no reach {cid!r}"
                ) from None
            cells.append(_num_text(value(result)))
        lines.append(",".join(cells) + "\n")
    return lines


def _write_lines(path: Any, lines: List[str]) -> None:
    with atomic_output(path) as fh:
        fh.writelines(lines)


def write_outlet_csv(
    records: Optional[Sequence[Mapping[str, Any]]],
    chan_db: Optional[Mapping[Any, Any]],
    topo_order: Optional[Sequence[Any]],
    hrus_by_id: Optional[Mapping[Any, Any]],
    path: Any,
    sim_name: Optional[str] = None,
) -> None:
    """Write the outflow (m3/s) of every reach of ``topo_order`` per step.

    ``records`` are the step records of a run. The simulation name defaults
    to the file name of ``path`` without its extension.
    """
    name = sim_name if sim_name else sim_name_for(path)
    _write_lines(path, _table_lines(records, topo_order, name, lambda r: r["outflow"]))


def write_qj_csv(
    records: Optional[Sequence[Mapping[str, Any]]],
    chan_db: Optional[Mapping[Any, Any]],
    topo_order: Optional[Sequence[Any]],
    hrus_by_id: Optional[Mapping[Any, Any]],
    path: Any,
    sim_name: Optional[str] = None,
) -> None:
    """Write each reach's local runoff from its own HRU (m3/s) per step.

    The value is ``q_local`` (mm per hour) x ``area`` (km2) x 0.27778.
    """
    name = sim_name if sim_name else sim_name_for(path)
    lines = _table_lines(
        records, topo_order, name, lambda r: r["q_local"] * r["area"] * MMH_KM2_TO_CMS
    )
    _write_lines(path, lines)
