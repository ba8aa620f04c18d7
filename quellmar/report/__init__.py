"""Interactive reports: one self-contained HTML file per command (``--html
FILE``) that opens offline in a browser, from disk or an e-mail, with no
server and no network.

The charts are Bokeh's: its JavaScript (about 1.3 MB) is inlined into the
file and the data travel in the page as binary arrays, so a one-year hourly
run with observations stays well under 3 MB and opens in a fraction of a
second. (plotly's inlined library alone is 4.7 MB.) Series longer than
:data:`charts.RAW_POINTS` points are drawn as min-max envelopes.

From Python::

    from quellmar.report import run_report
    run_report("birkenbach/params.csv", "run.html", obs="birkenbach/obs.csv")

and :func:`calibration_report`, :func:`ensemble_report`,
:func:`sensitivity_report` for the results of :func:`quellmar.calibrate`,
:func:`quellmar.workflows.ensemble.ensemble` and ``sensitivity``. Needs
Bokeh (``pip install ".[report]"``).
"""
from __future__ import annotations

from .run import ReportError, RunData, run_page, run_report, write_run
from .workflows import calibration_report, ensemble_report, sensitivity_report

__all__ = ["run_report", "calibration_report", "ensemble_report", "sensitivity_report", "RunData", "run_page",
           "write_run", "ReportError"]
