"""The primitives of quellmar's CSV tables, shared by every table reader.

Rows are read and streamed from UTF-8 CSV files (blank rows and ``#``
comment rows skipped), headers give their columns by name with spreadsheet
column letters, cells are shown in messages quoted and cut to a readable
length, and numbers, whole numbers, truth values and times are parsed here.
:class:`TableError` and :class:`TableWarning` name the file, the line and
the column of what they report.
"""
from __future__ import annotations

import contextlib
import csv
import difflib
import errno
import io
import math
import os
import re
import sys
import warnings
from datetime import datetime, timedelta
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

__all__ = ["TableError", "TableWarning", "MAX_CELL_CHARS", "COMMENT"]

Record = Dict[str, Any]


class TableError(ValueError):
    """A table that cannot be read; the message names file, line and column.

    Attributes: ``path`` (the file as given), ``line`` (1-based line number, or
    None for the file as a whole), ``column`` (the column's header name, or
    None), ``reason`` (the message without the location).
    """

    def __init__(
        self,
        path: Any,
        line: Optional[int],
        column: Optional[str],
        reason: str,
        col_index: Optional[int] = None,
    ) -> None:
        self.path = os.fspath(path) if isinstance(path, os.PathLike) else str(path)
        self.line = line
        self.column = column
        self.reason = reason
        where = self.path
        if line is not None:
            where += f", line {line}"
        if col_index is not None:
            where += f", column {_col_letter(col_index)}"
            if column:
                where += f" ({_cell(column, quote=False)})"
        elif column:
            where += f", column {_cell(column, quote=False)}"
        super().__init__(f"{where}: {reason}")


class TableWarning(UserWarning):
    """A table cell that is read but looks wrong; the message names file, line and column.

    Issued through :mod:`warnings` while a table is read, so that a caller can
    show it, silence it or turn it into an error (``quellmar run --strict``).
    Attributes as for :class:`TableError`.
    """

    def __init__(
        self,
        path: Any,
        line: Optional[int],
        column: Optional[str],
        reason: str,
        col_index: Optional[int] = None,
    ) -> None:
        located = TableError(path, line, column, reason, col_index)
        self.path, self.line, self.column, self.reason = (
            located.path, located.line, located.column, located.reason)
        super().__init__(str(located))


#: A cell whose value the loader reads holds at most this many characters
#: (the digits of any number, the longest name); a longer one is refused.
#: Comment rows and note cells have no limit.
MAX_CELL_CHARS = 131_072
#: Cell texts up to this many characters are shown whole in messages; a
#: longer one is cut to its first _SHOWN_HEAD characters.
_SHOWN_CHARS = 60
_SHOWN_HEAD = 40


def _cell(text: str, quote: bool = True) -> str:
    """A cell's text as a message shows it: quoted (as a Python literal) unless quote is
    false, and a long text cut to its first characters, '...' and its length."""
    if len(text) <= _SHOWN_CHARS:
        return repr(text) if quote else text
    head = text[:_SHOWN_HEAD]
    return f"{head!r}... ({len(text):,} characters)" if quote else f"{head}... ({len(text):,} characters)"


def _too_long(text: str) -> str:
    """Why a cell that is read and longer than MAX_CELL_CHARS is refused."""
    return (f"{_cell(text)} is longer than the {MAX_CELL_CHARS:,} characters that a value may have "
            "(only notes, in comment rows and comment cells, may be longer)")


def _col_letter(index: int) -> str:
    """Spreadsheet column letter of a 0-based column index (0 -> A, 26 -> AA)."""
    letters = ""
    index += 1
    while index:
        index, rem = divmod(index - 1, 26)
        letters = chr(ord("A") + rem) + letters
    return letters


#: A column (or a [global] key) of this name holds free notes: the model
#: never reads it and the loader checks nothing in it.
COMMENT = "comment"

_TRUE = frozenset({"true", "yes", "1"})
_FALSE = frozenset({"false", "no", "0"})
_TIME = re.compile(
    r"^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})"
    r"(?:[T ]+(\d{1,2}):(\d{2})(?::(\d{2}))?"
    r"(?:\s*([Zz]|[+-]\d{2}:?\d{2}))?)?$"
)
_OFFSET = re.compile(r"^([+-])(\d{2}):?(\d{2})$")
#: Field size limit of the csv module while a table is read (the largest
#: that its C long takes on every platform).
_CSV_FIELD_LIMIT = min(sys.maxsize, 2**31 - 1)


# ---------------------------------------------------------------------------
# Reading rows
# ---------------------------------------------------------------------------

class _Row:
    """One non-blank row of a table: its first line number and its cells."""

    __slots__ = ("line", "cells")

    def __init__(self, line: int, cells: List[str]) -> None:
        self.line = line
        self.cells = cells


def _read_rows(path: Any, what: str, delimiter: str = ",") -> List[_Row]:
    """All the rows of :func:`_iter_rows`, for a table that is read as a whole."""
    with contextlib.closing(_iter_rows(path, what, delimiter)) as rows:
        return list(rows)


def _sniff_delimiter(path: Any) -> str:
    """``;`` when the first row that is neither blank nor a comment holds a
    ``;`` and no ``,`` (a table saved with semicolons, as spreadsheets do
    where the decimal mark is a comma), else ``,``. A file that cannot be
    read or decoded gives ``,``: the reading of its rows then says why."""
    try:
        with open(path, "r", encoding="utf-8-sig", newline="") as fh:
            for line in fh:
                text = line.strip()
                if not text or text.startswith("#"):
                    continue
                return ";" if ";" in text and "," not in text else ","
    except (OSError, UnicodeDecodeError):
        pass
    return ","


def _iter_rows(path: Any, what: str, delimiter: str = ",") -> Iterator[_Row]:
    """The non-blank, non-comment rows of a CSV file, cells stripped, one at a time.

    A row is blank when all its cells are empty; a comment row starts with
    ``#`` in its first cell. A UTF-8 byte order mark is accepted. The file is
    decoded and parsed as it is read, so a table of any size is held one row
    at a time, and a bad row stops the reading where it stands. Close the
    generator (:func:`contextlib.closing`) to close the file when the caller
    stops early.
    """
    try:
        fh = open(path, "rb")
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, f"{what} not found", os.fspath(path)) from None
    except IsADirectoryError:
        raise TableError(path, None, None, f"is a folder, not a {what}") from None
    # Comment rows and note cells may be of any length; the cells that are
    # read are bounded by MAX_CELL_CHARS where they are read.
    if csv.field_size_limit() < _CSV_FIELD_LIMIT:
        csv.field_size_limit(_CSV_FIELD_LIMIT)
    with fh:
        # newline="": the csv module finds the ends of rows itself (a quoted
        # cell may hold a line break), counting \n, \r\n and \r as line ends.
        text = io.TextIOWrapper(fh, encoding="utf-8-sig", newline="")
        reader = csv.reader(text, strict=True, delimiter=delimiter)
        first_line = 1
        while True:
            try:
                cells = next(reader)
            except StopIteration:
                return
            except csv.Error as exc:
                raise TableError(path, first_line, None, f"is not valid CSV ({exc})") from None
            except UnicodeDecodeError:
                raise _not_utf8(path) from None
            cells = [c.strip() for c in cells]
            if any(cells) and not cells[0].startswith("#"):
                yield _Row(first_line, cells)
            first_line = reader.line_num + 1


def _not_utf8(path: Any) -> "TableError":
    """The error for a file that is not UTF-8 text, naming the line of its first bad byte.

    The text is decoded in blocks as it is read, so the decoder's position
    does not give the line; the file is read again, line by line, to find it.
    No UTF-8 sequence holds the byte of a line break, so each line decodes
    on its own exactly as it does within the whole text.
    """
    with open(path, "rb") as fh:
        for line, raw in enumerate(fh, 1):
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError as exc:
                return TableError(
                    path, line, None,
                    f"is not UTF-8 text (byte 0x{raw[exc.start]:02x}); "
                    "save the table as 'CSV UTF-8'",
                )
    # The file changed while it was read.
    return TableError(path, None, None, "is not UTF-8 text; save the table as 'CSV UTF-8'")


class _Header:
    """The column names of a table section, with their positions."""

    def __init__(self, path: Any, row: _Row, what: str) -> None:
        self.path = path
        self.line = row.line
        names = list(row.cells)
        while names and not names[-1]:
            names.pop()
        if len(names) == 1 and ";" in names[0]:
            raise TableError(
                path, row.line, None,
                "the columns seem to be separated by ';'; save the table as "
                "comma-separated CSV",
            )
        self.names = names
        self.index: Dict[str, int] = {}
        for i, name in enumerate(names):
            if not name:
                continue
            if len(name) > MAX_CELL_CHARS:
                raise TableError(path, row.line, None, "column name " + _too_long(name), i)
            if name in self.index:
                first = self.index[name]
                raise TableError(
                    path, row.line, name,
                    f"duplicate column (also column {_col_letter(first)})", i,
                )
            self.index[name] = i
        if not self.index:
            raise TableError(path, row.line, None, f"{what} has no column names")

    def error(self, line: Optional[int], name: Optional[str], reason: str) -> TableError:
        """A TableError located at a line and (when known) a column by name."""
        return TableError(self.path, line, name, reason, self.index.get(name) if name else None)

    def warning(self, line: Optional[int], name: Optional[str], reason: str) -> "TableWarning":
        """A TableWarning located like :meth:`error`."""
        return TableWarning(self.path, line, name, reason, self.index.get(name) if name else None)

    def cells(self, row: _Row) -> Dict[str, str]:
        """The named cells of a data row.

        A value under a nameless column is an error, and so is a value longer
        than MAX_CELL_CHARS, except in the note column (``comment``).
        """
        out: Dict[str, str] = {}
        width = len(self.names)
        for i, value in enumerate(row.cells):
            if i >= width or not self.names[i]:
                if value:
                    # Past the header's last column: the row has more cells than
                    # the header names, most often from a comma inside a cell.
                    hint = ("; the row has more cells than the header: is there a decimal comma (0,5 for 0.5) "
                            "or an unquoted comma in a note?" if i >= width else "")
                    raise TableError(
                        self.path, row.line, None,
                        f"value {_cell(value)} in a column without a header name{hint}", i,
                    )
                continue
            out[self.names[i]] = value
        for name, value in out.items():
            if len(value) > MAX_CELL_CHARS and name != COMMENT:
                raise self.error(row.line, name, _too_long(value))
        return out

    def check_spelling(self, known: Iterable[str]) -> None:
        """Refuse a column that differs from a field name only in letter case."""
        by_lower = {name.lower(): name for name in known}
        for name in self.index:
            field = by_lower.get(name.lower())
            if field is not None and field != name:
                raise self.error(
                    self.line, name, f"field names are case-sensitive; write {field!r}"
                )

    def require(self, names: Iterable[str], what: str, known: Iterable[str] = ()) -> None:
        missing = [n for n in names if n not in self.index]
        if missing:
            known = frozenset(known)
            strangers = [n for n in self.index if n not in known]
            near = difflib.get_close_matches(missing[0], strangers, n=1)
            also = f" (also missing: {', '.join(missing[1:])})" if missing[1:] else ""
            if near:
                # The column the user most likely meant: its letter and header.
                raise TableError(
                    self.path, self.line, near[0],
                    f"{what} lacks the required column {missing[0]!r}{also}; is this column meant to be it?",
                    self.index[near[0]],
                )
            raise TableError(self.path, self.line, None, f"{what} lacks the required column {missing[0]!r}{also}")

    def check_known(self, known: Iterable[str], what: str) -> None:
        """Refuse a column that is no field of the section, suggesting the nearest field."""
        known = frozenset(known)
        for name in self.index:
            if name in known:
                continue
            raise self.error(
                self.line, name,
                _unknown_reason(f"column {_cell(name)} in {what}", name, known, f"a column named {COMMENT!r}"),
            )


def _unknown_reason(subject: str, name: str, known: frozenset, notes: str) -> str:
    """Why a column or key is refused, with the nearest known name when there is one."""
    near = difflib.get_close_matches(name, sorted(known), n=1)
    if near:
        return f"unknown {subject}; did you mean {near[0]!r}?"
    return f"unknown {subject}; the model reads no field of that name (keep notes in {notes})"


# ---------------------------------------------------------------------------
# Cell values
# ---------------------------------------------------------------------------

def _parse_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def _parse_int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        value = _parse_float(text)
        if not value.is_integer():
            raise
        return int(value)


def _parse_bool(text: str) -> bool:
    low = text.lower()
    if low in _TRUE:
        return True
    if low in _FALSE:
        return False
    raise ValueError(text)


# ---------------------------------------------------------------------------
# Times
# ---------------------------------------------------------------------------

def _parse_time(text: str) -> Tuple[datetime, Optional[timedelta]]:
    """A time of the forcing table: the naive date and time, and its UTC offset or None."""
    match = _TIME.match(text)
    if not match:
        raise ValueError("format")
    y, mo, d, h, mi, s = (int(x) if x else 0 for x in match.groups()[:6])
    naive = datetime(y, mo, d, h, mi, s)
    zone = match.group(7)
    if zone is None:
        return naive, None
    if zone in "Zz":
        return naive, timedelta(0)
    sign, hh, mm = _OFFSET.match(zone).groups()
    if int(hh) > 23 or int(mm) > 59:
        raise ValueError("offset")
    offset = timedelta(hours=int(hh), minutes=int(mm))
    return naive, -offset if sign == "-" else offset


def _offset_label(offset: Optional[timedelta]) -> str:
    """An offset as the table would write it: Z, +01:00, -05:30."""
    if offset is None:
        return "no offset"
    if not offset:
        return "Z"
    minutes = int(offset.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    return f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def _emit(notes: List[TableWarning]) -> None:
    """Issue the warnings of a table that passed its checks, attributed to the loader's caller.

    Called directly from the public loaders, so the caller's frame is three
    levels up: this function, the loader, its caller.
    """
    for note in notes:
        warnings.warn(note, stacklevel=3)

