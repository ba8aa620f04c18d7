"""Writing the results of a run: the outlet table and the interval-runoff table.

Both are UTF-8 CSV files (layout in ``docs/formats.md``)::

    simulation,<simulation name>
    time,<reach id>,<reach id>,...
    2024-05-01 00:00,<value>,<value>,...

* :func:`write_outlet_csv`: the outflow (m3/s) of every reach, in
  topological order, so the outlet comes last.
* :func:`write_qj_csv`: the local runoff of every reach's own HRU, as a flow:
  ``q_local`` (mm per hour) x ``area`` (km2) x 0.27778, in m3/s.

Each row is labelled with the start of its hour: the outflow in the row
labelled t is the flow at the end of the hour that starts at t, after the rain
of the forcing row labelled t. ``path`` may also be an open text stream (the
table is then written to it as it is made).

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

from .core import TIME_LABEL_FORMAT

__all__ = ["write_outlet_csv", "write_qj_csv", "write_columns_csv", "atomic_output", "sim_name_for", "time_text", "OutputSet",
           "OutputError", "Terminated"]

#: m3/s per (mm per hour over one km2).
MMH_KM2_TO_CMS = 0.27778


class OutputError(OSError):
    """An output file that could not be written; the message names the
    target file and the reason (no space left, read-only, permission)."""

    def __str__(self) -> str:
        return f"cannot write {self.filename}: {self.strerror}"


_REASONS = {
    errno.ENOSPC: "no space left on the device",
    errno.EROFS: "the file system is read-only",
    errno.EACCES: "permission denied",
    errno.EPERM: "permission denied",
    errno.EDQUOT: "disk quota exceeded",
    errno.ENOENT: "the folder does not exist",
    errno.EISDIR: "it is a folder",
}


def _output_error(exc: OSError, target: str) -> OutputError:
    reason = _REASONS.get(exc.errno) or exc.strerror or str(exc)
    return OutputError(exc.errno or errno.EIO, reason, target)


def _check_target(target: str) -> str:
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise OutputError(errno.ENOENT, f"the folder {folder} does not exist", target)
    if os.path.isdir(target):
        raise OutputError(errno.EISDIR, "it is a folder", target)
    return folder


class Terminated(SystemExit):
    """SIGTERM received while output files were being written, raised where
    the program is as Ctrl-C raises KeyboardInterrupt, so that the same
    clean-up runs (the temporary files go, the targets stay as they were);
    left uncaught, the process ends quietly with status 143 (128 + SIGTERM),
    as the shell reports a process that SIGTERM ended."""

    def __init__(self) -> None:
        super().__init__(128 + 15)


def _raise_terminated(signum, frame) -> None:
    raise Terminated()


def _term_signal():
    """signal.SIGTERM where the system has it (None elsewhere)."""
    import signal

    return getattr(signal, "SIGTERM", None)


@contextlib.contextmanager
def _signals_deferred() -> Iterator[None]:
    """Ctrl-C (SIGINT) and SIGTERM held back until the block is done, then
    delivered, the first one received, to the handler that was in place."""
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    pending: List[Any] = []

    def hold(signum, frame) -> None:
        pending.append((signum, frame))

    term = _term_signal()
    previous = {signal.SIGINT: signal.signal(signal.SIGINT, hold)}
    if term is not None:
        previous[term] = signal.signal(term, hold)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        if pending:
            signum, frame = pending[0]
            handler = previous[signum]
            if callable(handler):
                handler(signum, frame)
            elif signum == signal.SIGINT and (handler == signal.default_int_handler or handler is None):
                raise KeyboardInterrupt
            elif signum == term and handler == signal.SIG_DFL:
                os.kill(os.getpid(), signum)  # the default action: the process ends here


#: Output sets with staged files, in the main thread: SIGTERM raises
#: Terminated while there are any.
_term_users = [0, None]  # [count, the handler in place before]


def _term_held(take: bool) -> None:
    """Count an output set in (``take``) or out of those with staged files;
    the first in makes SIGTERM raise :class:`Terminated` (where SIGTERM had
    its default action, which would leave the temporary files behind), the
    last out puts the previous handler back."""
    import signal
    import threading

    term = _term_signal()
    if term is None or threading.current_thread() is not threading.main_thread():
        return
    if take:
        if _term_users[0] == 0:
            previous = signal.getsignal(term)
            if previous != signal.SIG_DFL:
                return  # ignored, or a handler of the program's own: left to it
            signal.signal(term, _raise_terminated)
            _term_users[1] = previous
        _term_users[0] += 1
        return
    if _term_users[0] == 0:
        return
    _term_users[0] -= 1
    if _term_users[0] == 0 and signal.getsignal(term) is _raise_terminated:
        signal.signal(term, _term_users[1])


@contextlib.contextmanager
def _folders_locked(folders: Sequence[str]) -> Iterator[None]:
    """An exclusive lock on each folder (by its directory handle, so no lock
    file is left), taken in a fixed order: two runs putting files into the
    same folders take turns, never interleave."""
    try:
        import fcntl
    except ImportError:  # pragma: no cover - no advisory locks on this system
        yield
        return
    fds = []
    try:
        for folder in sorted(set(folders)):
            try:
                fd = os.open(folder, os.O_RDONLY)
            except OSError:
                continue
            fds.append(fd)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
            except OSError:
                pass  # a file system without locks: go on without
        yield
    finally:
        for fd in fds:
            with contextlib.suppress(OSError):
                os.close(fd)  # closing releases the lock


#: Hex digits of the random part of a temporary file's name (``.NAME.<hex>.tmp``).
_TMP_HEX = 12


@contextlib.contextmanager
def _folder_locked(folder: str) -> Iterator[bool]:
    """The folder's lock (as the commit takes it) for the block; yields
    whether it was taken (False where the system or file system has no locks)."""
    try:
        import fcntl
    except ImportError:  # pragma: no cover - no advisory locks on this system
        yield False
        return
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        yield False
        return
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            locked = True
        except OSError:
            locked = False
        yield locked
    finally:
        with contextlib.suppress(OSError):
            os.close(fd)


def _lock_file(fd: int) -> Optional[int]:
    """A descriptor (a duplicate of ``fd``) holding an exclusive lock on the
    file, which lasts until it is closed; None where files cannot be locked."""
    try:
        import fcntl
    except ImportError:  # pragma: no cover - no advisory locks on this system
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return os.dup(fd)
    except OSError:
        return None


def _clear_stale(folder: str, base: str) -> None:
    """Remove the temporary files of the target ``base`` that a run killed
    while writing it left in ``folder``: ``.BASE.<hex>.tmp`` files no
    writer holds locked, and ``.BASE.<hex>.tmp.old`` backups of a commit
    (which exist only while one holds the folder's lock, held here)."""
    import fcntl
    import re

    pattern = re.compile(re.escape(f".{base}.") + f"[0-9a-f]{{{_TMP_HEX}}}" + r"\.tmp(\.old)?")
    try:
        names = [n for n in os.listdir(folder) if pattern.fullmatch(n)]
    except OSError:
        return
    for name in names:
        path = os.path.join(folder, name)
        if not name.endswith(".old"):
            try:
                fd = os.open(path, os.O_RDONLY)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # a writer's live file (or no locks here: leave it)
            finally:
                os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(path)


class OutputSet:
    """The output files of one run, written in full and then put in place together.

    Each file is written to a temporary file beside its target
    (:meth:`file`); :meth:`commit` renames them all onto their targets, with
    Ctrl-C held back and the target folders locked, so that a failed or
    interrupted run leaves every earlier file as it was and two runs aimed
    at the same files never leave a mixed set. Used as a context manager, a
    set commits when its block ends normally and discards its temporary
    files otherwise. While a set holds staged files, SIGTERM is taken as
    Ctrl-C is (it raises :class:`Terminated`, held back during the commit)
    where it would otherwise end the process on the spot and leave them
    behind; the temporary files an earlier, killed run left for a target
    are removed when that target is written next.
    """

    def __init__(self) -> None:
        self._staged: List[List[str]] = []  # [temporary path, target]
        self._done = False
        self._locks: List[int] = []  # descriptors holding each staged file's lock
        self._term = False  # whether this set is counted in _term_users

    @contextlib.contextmanager
    def file(self, path: Any, binary: bool = False) -> Iterator[Any]:
        """A new temporary file for the target ``path``, open for writing.

        Text files are UTF-8 with ``\\n`` line ends. Its content replaces the
        target only at :meth:`commit`; an error while writing names the target.
        """
        target = os.fspath(path)
        folder = _check_target(target)
        base = os.path.basename(target)
        if not self._term:
            _term_held(True)
            self._term = True
        with _folder_locked(folder) as locked:
            if locked:
                _clear_stale(folder, base)
            # Made as open() makes a new file (mode 0666 less the umask), not as
            # tempfile.mkstemp does (0600): the table that replaces the target
            # keeps the permissions a plainly written file would have.
            while True:
                tmp = os.path.join(folder, f".{base}.{uuid.uuid4().hex[:_TMP_HEX]}.tmp")
                try:
                    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
                    break
                except FileExistsError:  # pragma: no cover - a 48-bit name collision
                    continue
                except OSError as exc:
                    raise _output_error(exc, target) from None
            self._staged.append([tmp, target])
            # Locked while it is staged (until the commit or discard): a later
            # write of the same target takes only unlocked ones for stale.
            lock = _lock_file(fd)
            if lock is not None:
                self._locks.append(lock)
        try:
            fh = os.fdopen(fd, "wb") if binary else os.fdopen(fd, "w", encoding="utf-8", newline="")
            with fh:
                yield fh
                # On disk before it can replace the target: a crash after the
                # rename never leaves an empty or partial table.
                fh.flush()
                os.fsync(fh.fileno())
        except OSError as exc:
            self.discard()
            if isinstance(exc, OutputError):
                raise
            raise _output_error(exc, target) from None
        except BaseException:
            self.discard()
            raise

    @contextlib.contextmanager
    def path(self, target: Any) -> Iterator[str]:
        """The path of a new temporary file for ``target``, for a writer
        that opens its file by name (HDF5 reads and seeks in what it
        writes); staged as :meth:`file` stages it."""
        with self.file(target, binary=True):
            yield self._staged[-1][0]

    def staged(self, target: Any) -> Optional[str]:
        """The temporary file staged for ``target`` (None when there is none)."""
        target = os.fspath(target)
        return next((tmp for tmp, t in self._staged if t == target), None)

    def commit(self) -> None:
        """Rename every staged file onto its target, all or none."""
        if self._done:
            return
        staged, self._staged = self._staged, []
        self._done = True
        try:
            if staged:
                self._put_in_place(staged)
        finally:
            self._release()

    def _put_in_place(self, staged: List[List[str]]) -> None:
        done: List[Any] = []  # (backup path or None, target, existed), per rename attempted
        with _signals_deferred(), _folders_locked([os.path.dirname(os.path.abspath(t)) for _, t in staged]):
            try:
                for tmp, target in staged:
                    existed, backup = os.path.exists(target), None
                    if existed:
                        backup = tmp + ".old"
                        try:
                            os.link(target, backup)
                        except OSError:
                            backup = None  # no hard links here: this target cannot be put back
                    done.append((backup, target, existed))
                    os.replace(tmp, target)
            except OSError as exc:
                # Put back what was already replaced (all but the rename that failed).
                for backup, target, existed in done[:-1]:
                    with contextlib.suppress(OSError):
                        if backup is not None:
                            os.replace(backup, target)
                        elif not existed:
                            os.unlink(target)
                for tmp, _ in staged:
                    with contextlib.suppress(OSError):
                        os.unlink(tmp)
                raise _output_error(exc, done[-1][1]) from None
            finally:
                for backup, _, _ in done:
                    if backup is not None:
                        with contextlib.suppress(OSError):
                            os.unlink(backup)

    def discard(self) -> None:
        """Remove every staged temporary file; no target changes."""
        staged, self._staged = self._staged, []
        self._done = True
        for tmp, _ in staged:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        self._release()

    def _release(self) -> None:
        """The staged files' locks let go, and SIGTERM's handler given back once no set holds files."""
        locks, self._locks = self._locks, []
        for fd in locks:
            with contextlib.suppress(OSError):
                os.close(fd)
        if self._term:
            self._term = False
            _term_held(False)

    def __enter__(self) -> "OutputSet":
        return self

    def __exit__(self, kind, value, tb) -> None:
        if kind is None:
            self.commit()
        else:
            self.discard()


@contextlib.contextmanager
def atomic_output(path: Any, binary: bool = False) -> Iterator[Any]:
    """Open a temporary file beside ``path``; rename it onto ``path`` on success.

    If the body raises, the temporary file is removed and ``path`` is left as
    it was. Text files are UTF-8 with ``\\n`` line ends.
    """
    with OutputSet() as outputs:
        with outputs.file(path, binary) as fh:
            yield fh


def write_text(path: Any, text: str, outputs: Optional["OutputSet"] = None) -> None:
    """Write ``text`` to ``path`` all or nothing: staged with ``outputs`` (the
    other files of the same command) when given, else on its own."""
    if outputs is not None:
        with outputs.file(path) as fh:
            fh.write(text)
        return
    with atomic_output(path) as fh:
        fh.write(text)


def sim_name_for(path: Any) -> str:
    """The simulation name derived from an output path: its file name without extension."""
    if hasattr(path, "write"):
        return "quellmar"
    name = os.path.splitext(os.path.basename(os.fspath(path)))[0]
    return name or "quellmar"


def time_text(ts: Any) -> str:
    """A step's time as the tables write it: ``2024-05-01 13:00``.

    A time with a UTC offset (read from a forcing table whose times carry
    one) keeps it: ``2024-05-01 13:00+01:00``, ``2024-05-01 13:00+00:00``.
    """
    if not hasattr(ts, "strftime"):
        return str(ts)
    text = ts.strftime(TIME_LABEL_FORMAT)
    offset = ts.utcoffset() if hasattr(ts, "utcoffset") else None
    if offset is not None:
        minutes = int(offset.total_seconds() // 60)
        sign = "-" if minutes < 0 else "+"
        minutes = abs(minutes)
        text += f"{sign}{minutes // 60:02d}:{minutes % 60:02d}"
    return text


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
        cells = [_cell(time_text(record["timestamp"]))]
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


def _write_lines(path: Any, lines: List[str], outputs: Optional["OutputSet"] = None) -> None:
    if hasattr(path, "write"):  # an open text stream, such as sys.stdout
        path.writelines(lines)
        return
    if outputs is not None:  # staged with the other outputs of the run
        with outputs.file(path) as fh:
            fh.writelines(lines)
        return
    with atomic_output(path) as fh:
        fh.writelines(lines)


def write_columns_csv(
    path: Any,
    timestamps: Sequence[Any],
    reaches: Sequence[Any],
    rows: Any,
    sim_name: str,
    outputs: Optional["OutputSet"] = None,
) -> None:
    """Write a table of the same layout from an array of values, shape
    (steps, reaches) (a NumPy array of float64 or a list of rows of floats).

    Rows are formatted as they are written, so the table needs no more
    memory than one row's text. ``path`` may be an open text stream; with
    ``outputs`` the table is staged in that set of outputs.
    """
    if len(rows) != len(timestamps):
        raise ValueError(f"{len(rows)} rows of values for {len(timestamps)} steps")

    def write(fh) -> None:
        fh.write(_cell("simulation") + "," + _cell(str(sim_name)) + "\n")
        fh.write(",".join([_cell("time")] + [_cell(str(cid)) for cid in reaches]) + "\n")
        block = 4096
        for start in range(0, len(timestamps), block):
            chunk = rows[start:start + block]
            chunk = chunk.tolist() if hasattr(chunk, "tolist") else chunk
            lines = []
            for ts, row in zip(timestamps[start:start + block], chunk):
                lines.append(",".join([_cell(time_text(ts))] + [_num_text(v) for v in row]) + "\n")
            fh.writelines(lines)

    if hasattr(path, "write"):
        write(path)
    elif outputs is not None:
        with outputs.file(path) as fh:
            write(fh)
    else:
        with atomic_output(path) as fh:
            write(fh)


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
    to the file name of ``path`` without its extension. ``chan_db`` and
    ``hrus_by_id`` are taken because the model facade hands every writer its
    whole run; these tables need neither (each result already holds its area).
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
    ``chan_db`` and ``hrus_by_id`` are taken as by :func:`write_outlet_csv`.
    """
    name = sim_name if sim_name else sim_name_for(path)
    lines = _table_lines(
        records, topo_order, name, lambda r: r["q_local"] * r["area"] * MMH_KM2_TO_CMS
    )
    _write_lines(path, lines)
