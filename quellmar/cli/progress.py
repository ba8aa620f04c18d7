"""Progress bars on a terminal: over the steps of a run (drawn from the lines
of its report) and over the evaluations, members or tasks of many runs."""
from __future__ import annotations

import time
from typing import Any, Optional, TextIO

#: A progress bar appears only once a run has taken this long (seconds).
PROGRESS_AFTER_S = 0.5
#: Lines of the run report before the first step line.
REPORT_HEADER_LINES = 4


def isatty(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def duration(seconds: float) -> str:
    """A remaining time for the progress bar: ``42 s``, ``3 min 05 s``, ``2 h 07 min``."""
    s = int(seconds + 0.5)
    if s < 60:
        return f"{s} s"
    if s < 3600:
        return f"{s // 60} min {s % 60:02d} s"
    return f"{s // 3600} h {s % 3600 // 60:02d} min"


class Progress:
    """A one-line progress bar on a terminal, redrawn at most ten times a second."""

    def __init__(self, stream: TextIO, total: int, unit: str = "steps") -> None:
        self.stream = stream
        self.unit = unit
        self.total = max(total, 1)
        self.start = time.monotonic()
        self.last_draw = 0.0
        self.shown = False

    def update(self, done: int) -> None:
        now = time.monotonic()
        if now - self.start < PROGRESS_AFTER_S or now - self.last_draw < 0.1:
            return
        self.last_draw = now
        frac = min(max(done, 0) / self.total, 1.0)
        width = 30
        filled = int(frac * width)
        bar = "#" * filled + "-" * (width - filled)
        text = f"\r[{bar}] {frac:4.0%}  {done}/{self.total} {self.unit}"
        if 0 < done < self.total:
            left = (now - self.start) * (self.total - done) / done
            text += f"  ETA {duration(left)}"
        self.stream.write(text)
        self.stream.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            self.stream.write("\r" + " " * 79 + "\r")
            self.stream.flush()


class ReportSink:
    """Stands in for ``sys.stdout`` during a run: passes the report on, counts its lines.

    A report reader that goes away (a closed pipe, as with ``| head``) stops
    the report, not the run: the tables are still written.
    """

    def __init__(self, target: Optional[TextIO], progress: Optional[Progress]) -> None:
        self.target = target
        self.progress = progress
        self.lines = 0
        self.closed_pipe = False

    def write(self, text: str) -> int:
        if self.target is not None:
            try:
                self.target.write(text)
            except BrokenPipeError:
                self.target = None
                self.closed_pipe = True
        if self.progress is not None:
            n = text.count("\n")
            if n:
                self.lines += n
                self.progress.update(self.lines - REPORT_HEADER_LINES)
        return len(text)

    def flush(self) -> None:
        if self.target is not None:
            try:
                self.target.flush()
            except BrokenPipeError:
                self.target = None
                self.closed_pipe = True


class CountProgress:
    """A progress bar over evaluations or tasks, on a terminal only."""

    def __init__(self, stream: TextIO, what: str) -> None:
        self.stream = stream
        self.what = what
        self.bar: Optional[Progress] = None

    def __call__(self, done: int, total: int) -> None:
        if not isatty(self.stream):
            return
        if self.bar is None:
            self.bar = Progress(self.stream, total, self.what)
        self.bar.total = max(total, 1)
        self.bar.update(done)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
