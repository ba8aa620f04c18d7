"""The ``quellmar`` command: run a basin, or copy the example basin to start from.

::

    quellmar run PARAMS [--data FILE] [--pet {epan,hamon}] [--outlet FILE]
                 [--qj FILE] [--name NAME] [--report FILE] [--quiet]
                 [--plot FILE.png]
    quellmar example DIR [--force]

``python -m quellmar`` is the same command. Bad input ends the command with
exit status 1 and a one-line message on standard error; no output file is
written or changed then.
"""
from __future__ import annotations

import argparse
import contextlib
import importlib.util
import math
import os
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple

from . import dataio, writers

__all__ = ["main", "summarize", "plot_hydrograph", "copy_example"]

EXAMPLE_BASIN = "birkenbach"
PLOT_INSTALL_HINT = 'pip install ".[plot]"'
#: A progress bar appears only once a run has taken this long (seconds).
PROGRESS_AFTER_S = 0.5
#: Lines of the run report before the first step line.
REPORT_HEADER_LINES = 4


class UsageError(Exception):
    """A problem with the command line or its files that ends the command with status 1."""


# ---------------------------------------------------------------------------
# Run report and progress
# ---------------------------------------------------------------------------

class _Progress:
    """A one-line progress bar on a terminal, redrawn at most ten times a second."""

    def __init__(self, stream: TextIO, total: int) -> None:
        self.stream = stream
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
        self.stream.write(f"\r[{bar}] {frac:4.0%}  {done}/{self.total} steps")
        self.stream.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            self.stream.write("\r" + " " * 60 + "\r")
            self.stream.flush()


class _ReportSink:
    """Stands in for ``sys.stdout`` during a run: passes the report on, counts its lines."""

    def __init__(self, target: Optional[TextIO], progress: Optional[_Progress]) -> None:
        self.target = target
        self.progress = progress
        self.lines = 0

    def write(self, text: str) -> int:
        if self.target is not None:
            self.target.write(text)
        if self.progress is not None:
            n = text.count("\n")
            if n:
                self.lines += n
                self.progress.update(self.lines - REPORT_HEADER_LINES)
        return len(text)

    def flush(self) -> None:
        if self.target is not None:
            self.target.flush()


# ---------------------------------------------------------------------------
# Summary
# ---------------------------------------------------------------------------

def basin_rain_series(records: Sequence[Dict[str, Any]], chan_db: Dict[Any, Any],
                      topo_order: Sequence[Any]) -> List[float]:
    """Area-weighted precipitation of the basin per step, mm.

    The basin is the set of HRUs that the routed reaches carry (an HRU shared
    by two reaches counts once).
    """
    seen = set()
    reaches = []
    for cid in topo_order:
        hru = chan_db[cid]["hru"]
        if id(hru) not in seen:
            seen.add(id(hru))
            reaches.append(cid)
    series = []
    for record in records:
        steps = record["steps"]
        volume = 0.0
        area = 0.0
        for cid in reaches:
            res = steps[cid]
            volume += res["precip"] * res["area"]
            area += res["area"]
        series.append(volume / area if area > 0 else 0.0)
    return series


def summarize(records: Sequence[Dict[str, Any]], chan_db: Dict[Any, Any],
              topo_order: Sequence[Any]) -> Dict[str, Any]:
    """Figures of a run: steps, reaches, outlet peak and its time, basin rain, largest |bal|."""
    outlet = topo_order[-1] if len(topo_order) else None
    peak = None
    peak_time = None
    max_bal = 0.0
    for record in records:
        steps = record["steps"]
        for res in steps.values():
            bal = abs(res["bal"])
            if bal > max_bal or math.isnan(bal):
                max_bal = bal
        if outlet is not None:
            q = steps[outlet]["outflow"]
            if peak is None or q > peak:
                peak, peak_time = q, record["timestamp"]
    rain = basin_rain_series(records, chan_db, topo_order) if outlet is not None else []
    return {
        "steps": len(records),
        "reaches": len(topo_order),
        "outlet": outlet,
        "peak": peak,
        "peak_time": peak_time,
        "rain_mm": math.fsum(rain),
        "max_abs_bal": max_bal,
    }


def _summary_line(s: Dict[str, Any], wall: float, outputs: Sequence[str]) -> str:
    parts = [f"{s['steps']} steps", f"{s['reaches']} reaches"]
    if s["peak"] is not None:
        when = s["peak_time"]
        when = when.strftime("%Y-%m-%d %H:%M") if hasattr(when, "strftime") else str(when)
        parts.append(f"outlet {s['outlet']} peak {s['peak']:.3f} m3/s at {when}")
    parts.append(f"basin rain {s['rain_mm']:.1f} mm")
    parts.append(f"max |bal| {s['max_abs_bal']:.2e} mm")
    parts.append(f"{wall:.2f} s")
    line = "quellmar: " + ", ".join(parts)
    if outputs:
        line += "; wrote " + ", ".join(outputs)
    return line


# ---------------------------------------------------------------------------
# Plot
# ---------------------------------------------------------------------------

def matplotlib_available() -> bool:
    return importlib.util.find_spec("matplotlib") is not None


def plot_hydrograph(records: Sequence[Dict[str, Any]], chan_db: Dict[Any, Any],
                    topo_order: Sequence[Any], path: Any, title: str = "") -> None:
    """Draw the reach outflows over time and the basin rain as bars from the top.

    The outlet (last reach of ``topo_order``) is drawn bold, the upstream
    reaches thin. Needs matplotlib (``pip install ".[plot]"``); the image
    format follows the file extension (PNG for ``.png``).
    """
    from matplotlib.figure import Figure  # deferred: an optional dependency
    import matplotlib.dates as mdates

    times = [r["timestamp"] for r in records]
    rain = basin_rain_series(records, chan_db, topo_order)
    fig = Figure(figsize=(12, 5.5), dpi=110)
    ax = fig.add_subplot(1, 1, 1)
    outlet = topo_order[-1]
    upstream = [cid for cid in topo_order if cid != outlet]
    # Line colours that stay apart from the blue of the rain bars.
    palette = ["tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown",
               "tab:pink", "tab:olive", "tab:cyan", "tab:gray"]
    top = 0.0
    for k, cid in enumerate(upstream):
        q = [r["steps"][cid]["outflow"] for r in records]
        top = max([top] + q)
        ax.plot(times, q, linewidth=1.0, alpha=0.9, color=palette[k % len(palette)],
                label=f"{cid} {chan_db[cid]['name']}")
    q_out = [r["steps"][outlet]["outflow"] for r in records]
    top = max([top] + q_out)
    ax.plot(times, q_out, color="black", linewidth=2.2,
            label=f"{outlet} {chan_db[outlet]['name']} (outlet)")
    ax.set_ylabel("outflow (m³/s)")
    ax.set_ylim(0.0, top * 1.6 if top > 0 else 1.0)
    ax.grid(True, alpha=0.3)
    locator = mdates.AutoDateLocator()
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    if times:
        ax.set_xlim(times[0], times[-1])

    bars = ax.twinx()
    bars.bar(times, rain, width=1.0 / 24.0, align="edge", color="#3b75c4", alpha=0.45,
             label="basin rain (area-weighted)")
    rain_top = max(rain + [0.0])
    bars.set_ylim(rain_top * 3.0 if rain_top > 0 else 1.0, 0.0)
    bars.set_ylabel("basin rain (mm/h)")
    handles, labels = ax.get_legend_handles_labels()
    h2, l2 = bars.get_legend_handles_labels()
    ax.legend(handles + h2, labels + l2, loc="upper left", bbox_to_anchor=(1.08, 1.0),
              fontsize="small", frameon=False)
    if title:
        ax.set_title(title)
    fig.subplots_adjust(left=0.06, right=0.74, top=0.92, bottom=0.1)
    fmt = os.path.splitext(os.fspath(path))[1].lstrip(".").lower() or "png"
    with writers.atomic_output(path, binary=True) as fh:
        fig.savefig(fh, format=fmt)


# ---------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------

def _check_folder(path: Optional[str], what: str) -> None:
    if path is None:
        return
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"the folder for {what} {path!r} does not exist: {folder}")
    if os.path.isdir(path):
        raise UsageError(f"{what} {path!r} is a folder")


def _one_line(text: str) -> str:
    return " ".join(str(text).split())


def _model_error(exc: BaseException) -> str:
    """A one-line text for an error raised by the model while it ran."""
    if isinstance(exc, KeyError) and len(exc.args) == 1 and isinstance(exc.args[0], str):
        key = exc.args[0]
        text = key if any(ch.isspace() for ch in key) else f"missing field {key!r}"
    else:
        text = str(exc) or type(exc).__name__
    return f"the run stopped: {type(exc).__name__}: {text}"


def _cmd_run(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    started = time.monotonic()
    outputs = [args.outlet, args.qj]
    _check_folder(args.outlet, "the outlet table")
    _check_folder(args.qj, "the interval-runoff table")
    _check_folder(args.report, "the run report")
    _check_folder(args.plot, "the plot")
    if len({os.path.abspath(p) for p in [args.outlet, args.qj, args.report, args.plot] if p}) < len(
        [p for p in [args.outlet, args.qj, args.report, args.plot] if p]
    ):
        raise UsageError("two outputs would be written to the same file")
    if args.plot and not matplotlib_available():
        raise UsageError(f"--plot needs matplotlib; install it with: {PLOT_INSTALL_HINT}")

    # Read and cross-check both tables first: a broken table is reported with
    # its file, line and column before anything runs.
    _params, forcing = dataio.load_basin(args.params, args.data)
    try:
        from .quellmar_model import QuellmarModel
    except ImportError as exc:
        raise UsageError(f"the model is not available in this installation ({exc})") from exc

    model = QuellmarModel(args.params, args.data, args.pet)
    progress = None
    report_to_terminal = args.report is None and not args.quiet and _isatty(out)
    if _isatty(err) and not report_to_terminal:
        progress = _Progress(err, len(forcing[0]))
    with contextlib.ExitStack() as stack:
        if args.report:
            target: Optional[TextIO] = stack.enter_context(writers.atomic_output(args.report))
        elif args.quiet:
            target = None
        else:
            target = out
        sink = _ReportSink(target, progress)
        try:
            with contextlib.redirect_stdout(sink):  # type: ignore[type-var]
                model.run()
        except (KeyError, ValueError, ArithmeticError) as exc:
            raise UsageError(_model_error(exc)) from exc
        finally:
            if progress is not None:
                progress.close()
    # Without --name each table is named after its file, extension dropped.
    model.write_outlet_csv(args.outlet, args.name or writers.sim_name_for(args.outlet))
    model.write_qj_csv(args.qj, args.name or writers.sim_name_for(args.qj))
    if args.plot:
        basin = model.g.get("basin") if isinstance(model.g, dict) else None
        if not isinstance(basin, str) or not basin:
            basin = os.path.splitext(os.path.basename(args.params))[0]
        title = args.name or basin
        plot_hydrograph(model.records, model.chan_db, model.topo_order, args.plot,
                        title=f"{title}: hourly outflow and basin rain")
        outputs.append(args.plot)
    if args.report:
        outputs.append(args.report)
    stats = summarize(model.records, model.chan_db, model.topo_order)
    out.write(_summary_line(stats, time.monotonic() - started, outputs) + "\n")
    return 0


def _isatty(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def example_files(basin: str = EXAMPLE_BASIN) -> List[Tuple[str, bytes]]:
    """The files of a shipped example basin, as (name, content) pairs."""
    from importlib.resources import files

    folder = files("quellmar") / "examples" / basin
    out = []
    for entry in sorted(folder.iterdir(), key=lambda e: e.name):
        if entry.is_file() and not entry.name.startswith((".", "__")):
            out.append((entry.name, entry.read_bytes()))
    return out


def copy_example(dest: Any, force: bool = False, basin: str = EXAMPLE_BASIN) -> List[str]:
    """Copy the example basin into the folder ``dest`` (created when missing).

    Files already there with the example's content are left as they are, so
    copying twice is harmless; a file that differs (an edited copy) is not
    overwritten unless ``force``. Returns the paths of the example's files.
    """
    dest = os.fspath(dest)
    if os.path.exists(dest) and not os.path.isdir(dest):
        raise UsageError(f"{dest!r} exists and is not a folder")
    files = example_files(basin)
    targets = [os.path.join(dest, name) for name, _ in files]

    def differs(target: str, content: bytes) -> bool:
        with open(target, "rb") as fh:
            return fh.read() != content

    clash = [t for (_, c), t in zip(files, targets) if os.path.exists(t) and differs(t, c)]
    if clash and not force:
        raise UsageError(
            f"{clash[0]!r} already exists; choose another folder or add --force to overwrite"
        )
    os.makedirs(dest, exist_ok=True)
    for (name, content), target in zip(files, targets):
        with writers.atomic_output(target, binary=True) as fh:
            fh.write(content)
    return targets


def _cmd_example(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    written = copy_example(args.dir, force=args.force)
    params = os.path.join(args.dir, "params.csv")
    out.write(
        f"copied the example basin '{EXAMPLE_BASIN}' to {args.dir}: "
        + ", ".join(os.path.basename(p) for p in written)
        + f"\nrun it with: quellmar run {params}\n"
    )
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quellmar",
        description="Hourly rainfall-runoff and channel-routing model of a river basin.",
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    run = sub.add_parser(
        "run", help="run a basin and write its outlet and interval-runoff tables",
        description="Run a basin: read its parameter and forcing tables, simulate every hour, "
                    "write the outlet table and the interval-runoff table.",
    )
    run.add_argument("params", metavar="PARAMS", help="parameter table (CSV)")
    run.add_argument("--data", metavar="FILE",
                     help=f"forcing table (default: {dataio.DEFAULT_DATA_NAME} beside PARAMS)")
    run.add_argument("--pet", choices=["epan", "hamon"], default="epan",
                     help="potential evapotranspiration method (default: epan)")
    run.add_argument("--outlet", metavar="FILE", default="outlet.csv",
                     help="outlet table: outflow of every reach, m3/s (default: outlet.csv)")
    run.add_argument("--qj", metavar="FILE", default="QJ.csv",
                     help="interval-runoff table: local runoff of every reach, m3/s (default: QJ.csv)")
    run.add_argument("--name", metavar="NAME",
                     help="simulation name in the table headers (default: each table's file name)")
    run.add_argument("--report", metavar="FILE",
                     help="write the per-step run report to FILE instead of standard output")
    run.add_argument("--quiet", action="store_true", help="do not print the per-step run report")
    run.add_argument("--plot", metavar="FILE.png",
                     help=f"draw a hydrograph (needs matplotlib: {PLOT_INSTALL_HINT})")
    run.set_defaults(handler=_cmd_run)

    ex = sub.add_parser(
        "example", help="copy the example basin into a folder to start from",
        description="Copy the example basin (parameter table, forcing table and the script "
                    "that made the forcing) into DIR.",
    )
    ex.add_argument("dir", metavar="DIR", help="destination folder (created when missing)")
    ex.add_argument("--force", action="store_true", help="overwrite files that exist")
    ex.set_defaults(handler=_cmd_example)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the ``quellmar`` command; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    out, err = sys.stdout, sys.stderr
    try:
        return args.handler(args, out, err)
    except BrokenPipeError:
        # The reader of standard output went away (as with `| head`): stop quietly.
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 1
    except (UsageError, dataio.TableError) as exc:
        err.write(f"quellmar: error: {_one_line(exc)}\n")
        return 1
    except OSError as exc:
        text = f"{exc.strerror}: {exc.filename}" if exc.strerror and exc.filename else str(exc)
        err.write(f"quellmar: error: {_one_line(text)}\n")
        return 1
    except KeyboardInterrupt:
        err.write("\nquellmar: interrupted\n")
        return 130
