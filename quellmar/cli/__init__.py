"""The ``quellmar`` command: run a basin, or copy the example basin to start from.

::

    quellmar run PARAMS [--data FILE] [--pet {epan,hamon,series}] [--outlet FILE]
                 [--qj FILE] [--name NAME] [--report FILE] [--quiet]
                 [--plot FILE.png] [--obs OBS.csv [--warm-up SPAN]] [--netcdf FILE.nc]
                 [--html FILE.html [--html-reach REACH] [--html-period START:END]]
                 [--start TIME] [--end TIME] [--state-in FILE]
                 [--state-out FILE [--state-at TIME]] [--strict] [--debug]
    quellmar calibrate PARAMS --obs OBS.csv --space SPACE.csv [--objective kge] [--at REACH]
                 [--calibration START:END] [--validation START:END] [--warm-up SPAN] [--budget N]
                 [--algorithm {de,sceua,dds}] [--out DIR]
    quellmar ensemble PARAMS --space SPACE.csv [--n N] [--sampler {lhs,sobol,halton,random}]
                 [--at REACH] [--obs OBS.csv] [--netcdf FILE.nc] [--plot FILE.png]
    quellmar sensitivity PARAMS --space SPACE.csv [--method {sobol,morris}] [--n N] [--at REACH]
                 [--obs OBS.csv --objective kge | --figure {peak,volume}] [--warm-up SPAN]
                 [--netcdf FILE.nc] [--plot FILE.png]
    (calibrate, ensemble and sensitivity also take --html FILE.html)
    quellmar example DIR [--force] [--daily]
    quellmar init DIR --gauge TABLE.csv --area KM2 [--rain COL] [--tmax COL --tmin COL] [--flow COL]
                 [--flow-unit {m3/s,l/s,mm}] [--name NAME] [--force]
    quellmar --version

``python -m quellmar`` is the same command. Bad input ends the command with
exit status 1 and a one-line message on standard error; no output file is
written or changed then. Values in the tables that look wrong but can be
used are reported as warnings on standard error (``--strict`` makes them
errors). ``--outlet -`` or ``--qj -`` writes that table to standard output;
the run report then goes only to ``--report`` and the summary to standard
error. The PET method is ``--pet``, else the parameter table's ``pet_method``,
else epan.

One module per command (:mod:`.run`, :mod:`.calibrate`, :mod:`.ensemble`,
:mod:`.sensitivity`, :mod:`.example`, :mod:`.init`); what they share: the options
(:mod:`.options`, :mod:`.many` for the many-run commands), the messages
and the mapping of failures to them (:mod:`.messages`), the progress bars
(:mod:`.progress`) and the run's summary (:mod:`.summary`). A run goes
through :mod:`.engine`.
"""
from __future__ import annotations

import sys
from typing import Any, Optional, Sequence

# What callers import from quellmar.cli: the entry point, the example
# basin, the summary and basin rain of a run, the progress bar and messages.
from ..analysis.rain import basin_rain
from .example import EXAMPLE_BASIN, copy_example, example_files
from .messages import UsageError, call
from .options import PLOT_INSTALL_HINT, STDOUT
from .parser import build_parser
from .progress import Progress as _Progress
from .progress import ReportSink as _ReportSink
from .progress import duration as _duration
from .run import matplotlib_available
from .summary import summarize

__all__ = ["main", "summarize", "plot_hydrograph", "copy_example"]

#: Figures of a run, from :mod:`quellmar.plot` (which needs matplotlib and NumPy: read when asked for).
_FIGURES = ("plot_hydrograph", "draw_hydrograph")


def __getattr__(name: str) -> Any:
    if name in _FIGURES:
        from .. import plot

        return getattr(plot, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the ``quellmar`` command; returns the exit status."""
    args = build_parser().parse_args(argv)
    return call(args.handler, args, sys.stdout, sys.stderr)
