"""State files: the state of a prepared basin between two steps, saved and loaded.

A state file is UTF-8 JSON::

    {
      "format": "quellmar-state",
      "version": 1,
      "basin": {"reach_ids": [...], "hru_ids": [...]},
      "time": "2023-06-13 18:00",      # the last step run before the state (null: none)
      "next_step": 437,                # the row of the saving run's forcing that came next
      "reaches": [{"key": <reach id>, "S": ..., "outflow": ..., "I_prev": ...,
                   "O_prev": ..., "node_areas": [...], "lag_history": [...]}, ...],
      "hrus": [{<the HRU record, every field>}, ...]
    }

Numbers are written as JSON numbers with all their digits (Python's ``repr``),
so a state read back gives the very same floats; ints stay ints. A file is
written to a temporary file beside its target and renamed into place.
:func:`load_state` checks the file against the basin it is loaded for: its
reach and HRU ids and every field's type, naming the file and the field
of a mismatch. The run it starts begins at the forcing row one hour after
the state's time, so a state saved at the end of a spin-up on one forcing
table starts a forecast on another.
"""
from __future__ import annotations

import json
import math
import os
import re
from datetime import datetime, timedelta
from typing import Any, Optional, Tuple

from .. import writers
from .tables import TableError

__all__ = ["save_state", "load_state", "FORMAT", "VERSION"]

FORMAT = "quellmar-state"
VERSION = 1

#: Levels of JSON nesting a state file is read to: its own go 5 deep (a
#: non-finite number in a reach's node areas), and a file nested deeper is
#: refused before its values are looked at (at any depth, without exhausting
#: Python's recursion).
DEEPEST = 16

_JSON_TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|[\[\]{}]')


def nesting_beyond(text: str, levels: int) -> Optional[Tuple[int, int]]:
    """The line and column (from 1) of the first bracket of the JSON ``text``
    that opens a level beyond ``levels``, or None; brackets within strings
    do not count."""
    depth = 0
    for token in _JSON_TOKEN.finditer(text):
        c = token.group()
        if c in "[{":
            depth += 1
            if depth > levels:
                at = token.start()
                return text.count("\n", 0, at) + 1, at - text.rfind("\n", 0, at)
        elif c in "]}":
            depth -= 1
    return None


class _TooDeep(Exception):
    pass


def _jsonable(value: Any) -> Any:
    """Plain JSON values; a non-finite float is written as the string "nan", "inf" or "-inf"."""
    if isinstance(value, float) and not math.isfinite(value):
        return {"float": repr(value)}
    if isinstance(value, dict):
        return {str(k) if not isinstance(k, str) else k: _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    return value


def _restore(value: Any, depth: int = 1) -> Any:
    if isinstance(value, (dict, list)) and depth > DEEPEST:
        raise _TooDeep
    if isinstance(value, dict):
        if set(value) == {"float"} and value["float"] in ("nan", "inf", "-inf"):
            return float(value["float"])
        return {k: _restore(v, depth + 1) for k, v in value.items()}
    if isinstance(value, list):
        return [_restore(v, depth + 1) for v in value]
    return value


def save_state(path: Any, state, outputs: "writers.OutputSet" = None) -> None:
    """Write a :class:`quellmar.fast.State` to ``path`` (JSON, atomically; with
    ``outputs``, staged with the other files of a run)."""
    data = state.to_dict()
    doc = {
        "format": FORMAT,
        "version": VERSION,
        "basin": {"reach_ids": data["reach_ids"], "hru_ids": data["hru_ids"]},
        "time": writers.time_text(state.time) if state.time is not None else None,
        "next_step": data["next_step"],
        "reaches": data["reaches"],
        "hrus": data["hrus"],
    }
    text = json.dumps(_jsonable(doc), ensure_ascii=False, indent=1, allow_nan=False)
    if outputs is not None:
        with outputs.file(path) as fh:
            fh.write(text + "\n")
        return
    with writers.atomic_output(path) as fh:
        fh.write(text + "\n")


def _fail(path: Any, reason: str) -> TableError:
    return TableError(path, None, None, reason)


def load_state(path: Any, basin):
    """Read a state file written by :func:`save_state` for ``basin`` (a
    :class:`quellmar.fast.Basin`); returns a :class:`quellmar.fast.State`.

    Raises :class:`quellmar.dataio.TableError` naming the file and the field
    for a file that is not a state, of another version, of another basin
    (reach or HRU ids), with a time the forcing does not continue, or with a
    field of the wrong kind, and
    FileNotFoundError for a missing file.
    """
    from ..fast import State

    try:
        with open(path, "rb") as fh:
            raw = fh.read()
    except FileNotFoundError:
        raise FileNotFoundError(2, "state file not found", os.fspath(path)) from None
    try:
        text = raw.decode("utf-8")
        doc = json.loads(text)
        values = _restore(doc)
    except UnicodeDecodeError:
        raise _fail(path, "is not UTF-8 text") from None
    except json.JSONDecodeError as exc:
        raise TableError(path, exc.lineno, None, f"is not a state file (JSON: {exc.msg}, column {exc.colno})") from None
    except (RecursionError, _TooDeep):
        line, col = nesting_beyond(text, DEEPEST) or (None, None)
        where = f", column {col}" if col is not None else ""
        raise TableError(path, line, None, f"is not a state file (JSON nested more than {DEEPEST} levels deep{where})") from None
    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        raise _fail(path, f"is not a quellmar state file (no \"format\": \"{FORMAT}\")")
    if doc.get("version") != VERSION:
        raise _fail(path, f"state file version {doc.get('version')!r}; this quellmar reads version {VERSION}")
    doc = values
    ids = doc.get("basin") if isinstance(doc.get("basin"), dict) else {}
    if ids.get("reach_ids") != basin._state_keys:
        raise _fail(path, f"field basin.reach_ids: the state is of another basin (reaches {ids.get('reach_ids')!r}, "
                          f"this basin has {basin._state_keys!r})")
    if ids.get("hru_ids") != basin._hru_ids:
        raise _fail(path, f"field basin.hru_ids: the state is of another basin (HRUs {ids.get('hru_ids')!r}, "
                          f"this basin has {basin._hru_ids!r})")
    doc["next_step"] = _next_step(path, doc.get("time"), basin.timestamps)
    try:
        return State.from_dict(basin, doc)
    except (TypeError, ValueError, KeyError) as exc:
        text = exc.args[0] if isinstance(exc, KeyError) and exc.args else str(exc)
        raise _fail(path, f"field {text}") from None


def _next_step(path: Any, text: Any, timestamps) -> int:
    """The forcing row a run from the state starts with: the row one hour after
    the state's time (the forcing may be another table than the one the state
    was saved from, such as a forecast that follows a spin-up)."""
    if text is None:
        return 0
    try:
        when = datetime.fromisoformat(text) if isinstance(text, str) else None
    except ValueError:
        when = None
    if when is None:
        raise _fail(path, f"field time: {text!r} is not a date and time such as 2024-05-01 13:00")
    try:
        if len(timestamps) and when == timestamps[-1]:
            return len(timestamps)  # nothing left to run
        return list(timestamps).index(when + timedelta(hours=1))
    except (ValueError, TypeError):
        first, last = (writers.time_text(timestamps[0]), writers.time_text(timestamps[-1])) if len(timestamps) else ("-", "-")
        raise _fail(path, f"field time: the state belongs to {text}, and the forcing has no row an hour later "
                          f"(its rows run from {first} to {last})") from None
