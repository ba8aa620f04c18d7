"""The report of a run: hydrographs of the chosen reaches with the basin rain
from the top and the observed flows, hourly and as daily means; their
flow-duration curves; the run's summary; the water budget per reach and for
the basin; the fit to the observations over the shown period and each
month (or year) of it."""
from __future__ import annotations

import math
import os
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import charts
from .page import Page, number

#: Decimals of a simulated flow, m3/s: as the run report and its tables show them.
FLOW_DECIMALS = 3
#: Sub-periods of the fit table: months while a period spans at most this many, else years.
MONTHS_AT_MOST = 36


class ReportError(ValueError):
    """Input a report cannot be made of (a reach that does not exist, a
    period without steps): one line that says what is wrong."""


class RunData:
    """What a run gives its report.

    ``timestamps``: the step times; ``reaches``: the reach ids in topological
    order (the outlet last); ``names``: reach id -> name; ``flow(reach)``:
    the outflow of a reach per step, m3/s; ``rain``: the basin rain per
    step, mm; ``observed``: a :class:`quellmar.io.observed.Observed` or
    None; ``summary``: the figures of :func:`quellmar.cli.summarize` (or
    None); ``budget``: a :class:`quellmar.analysis.budget.Budget` (or None);
    ``title``: the basin's name.
    """

    def __init__(self, timestamps: Sequence[Any], reaches: Sequence[Any], names: Dict[Any, str],
                 flow: Callable[[Any], Any], rain: Sequence[float], observed: Any = None,
                 summary: Optional[Dict[str, Any]] = None, budget: Any = None, title: str = "") -> None:
        self.timestamps = list(timestamps)
        self.reaches = list(reaches)
        self.names = names
        self.flow = flow
        self.rain = np.asarray(rain, dtype=np.float64)
        self.observed = observed
        self.summary = summary
        self.budget = budget
        self.title = title


def chosen_reaches(reaches: Sequence[Any], wanted: Optional[Sequence[Any]]) -> List[Any]:
    """The reach ids the report draws: ``wanted`` (ids as given, or as text),
    else the outlet; an id the basin does not have is a :class:`ReportError`."""
    if not reaches:
        raise ReportError("the basin has no reach to draw")
    if not wanted:
        return [reaches[-1]]
    by_text = {str(r): r for r in reaches}
    out: List[Any] = []
    for w in wanted:
        r = w if w in reaches else by_text.get(str(w))
        if r is None:
            raise ReportError(f"no reach {w!r} in the basin (its reaches: {', '.join(map(str, reaches))})")
        if r not in out:
            out.append(r)
    return out


def chosen_period(timestamps: Sequence[Any], period: Optional[str], what: str = "period") -> Tuple[int, int]:
    """The steps ``(start, stop)`` of the period ``START:END`` (all steps
    without one); a period of fewer than two steps is a :class:`ReportError`."""
    from ..workflows.common import parse_period

    if not timestamps:
        raise ReportError("the run has no step to draw")
    if period is None:
        return 0, len(timestamps)
    try:
        return parse_period(period, timestamps, what)
    except ValueError as exc:
        raise ReportError(str(exc)) from None


def daily(x_ms: np.ndarray, values: np.ndarray, every_step: bool) -> Tuple[np.ndarray, np.ndarray]:
    """Calendar days (their start, ms) and each day's mean of ``values``. With
    ``every_step`` a day with a missing value (NaN) has no mean; otherwise
    the mean is over its values."""
    day = np.floor(x_ms / charts.DAY_MS)
    days, index = np.unique(day, return_inverse=True)
    v = np.asarray(values, dtype=np.float64)
    seen = np.isfinite(v)
    total = np.bincount(index, weights=np.where(seen, v, 0.0), minlength=len(days))
    count = np.bincount(index, weights=seen.astype(np.float64), minlength=len(days))
    steps = np.bincount(index, minlength=len(days)).astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = total / count
    mean[count == 0] = np.nan
    if every_step:
        mean[count < steps] = np.nan
    return days * charts.DAY_MS, mean


def daily_total(x_ms: np.ndarray, values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    day = np.floor(x_ms / charts.DAY_MS)
    days, index = np.unique(day, return_inverse=True)
    return days * charts.DAY_MS, np.bincount(index, weights=np.asarray(values, dtype=np.float64),
                                             minlength=len(days))


def _observed_of(data: RunData, reach: Any, a: int, b: int) -> Optional[np.ndarray]:
    obs = data.observed
    if obs is None or reach not in obs.reaches:
        return None
    return np.asarray(obs.series(reach), dtype=np.float64)[a:b]


def _label(data: RunData, reach: Any) -> str:
    name = data.names.get(reach)
    return f"{reach} {name}" if name else str(reach)


def _hydrograph(data: RunData, reaches: List[Any], a: int, b: int, daily_view: bool, x_range=None):
    x = charts.time_ms(data.timestamps[a:b])
    rain = data.rain[a:b]
    view = "daily" if daily_view else "hourly"
    if daily_view:
        xd, rain = daily_total(x, rain)
    series = []
    top = 0.0
    for k, r in enumerate(reaches):
        q = np.asarray(data.flow(r), dtype=np.float64)[a:b]
        obs = _observed_of(data, r, a, b)
        if daily_view:
            _, q = daily(x, q, every_step=False)
            if obs is not None:
                _, obs = daily(x, obs, every_step=True)
        series.append((r, k, q, obs))
        for v in (q, obs):
            if v is not None and np.isfinite(v).any():
                top = max(top, float(np.nanmax(v)))
    xs = xd if daily_view else x
    what = "daily mean outflow" if daily_view else "hourly outflow"
    p = charts.new_figure(f"run:{view}", f"{data.title}: {what} and basin rain" if data.title else
                          f"{what} and basin rain", "outflow (m³/s)",
                          "day" if daily_view else "time t: rain of the hour from t, outflow at the end of that hour",
                          x_range=x_range)
    charts.rain_bars(p, f"run:{view}:rain", xs, rain, charts.DAY_MS if daily_view else charts.HOUR_MS,
                     "mm/day" if daily_view else "mm/h", top)
    for r, k, q, obs in series:
        charts.line_series(p, f"run:{view}:{r}:simulated", xs, q, _label(data, r), charts.colour(k),
                           FLOW_DECIMALS, "m³/s", width=2.0 if r == data.reaches[-1] else 1.6)
        if obs is not None:
            digits = charts.decimals(data.observed.series(r)) if not daily_view else FLOW_DECIMALS
            charts.point_series(p, f"run:{view}:{r}:observed", xs, obs, f"{r} observed", charts.colour(k),
                                digits, "m³/s")
    charts.finish_legend(p)
    return p


def _duration_curves(data: RunData, reaches: List[Any], a: int, b: int):
    from bokeh.models import ColumnDataSource, HoverTool

    curves = []
    positive = True
    for k, r in enumerate(reaches):
        q = np.asarray(data.flow(r), dtype=np.float64)[a:b]
        curves.append((f"run:duration:{r}:simulated", _label(data, r), charts.colour(k), q, False))
        obs = _observed_of(data, r, a, b)
        if obs is not None and np.isfinite(obs).any():
            curves.append((f"run:duration:{r}:observed", f"{r} observed", charts.colour(k), obs, True))
    for *_, v, _ in curves:
        f = v[np.isfinite(v)]
        positive = positive and bool(f.size) and bool((f > 0).all())
    p = charts.new_figure("run:duration", "flow-duration curve of the shown period", "outflow (m³/s)",
                          "share of the steps with a higher flow (%)", time_axis=False, height=360, width=800,
                          y_axis_type="log" if positive else "linear")
    for name, label, col, v, dashed in curves:
        x, y = charts.duration_curve(v)
        source = ColumnDataSource({"x": x, "y": y}, name=name)
        r = p.line(x="x", y="y", source=source, line_color=col, line_width=1.8, legend_label=label,
                   line_dash="dashed" if dashed else "solid")
        p.add_tools(HoverTool(renderers=[r], tooltips=[("exceeded (%)", "@x{0.0}"),
                                                       ("outflow (m³/s)", f"@y{{{charts.number_format(FLOW_DECIMALS)}}}")]))
    if not positive:
        p.y_range.start = 0.0
    p.legend.location = "top_right"
    p.legend.click_policy = "hide"
    return p


def _sub_periods(timestamps: Sequence[Any], a: int, b: int) -> List[Tuple[str, int, int]]:
    """The whole period, then each month (or, past three years, each year) it touches."""
    out = [("shown period", a, b)]
    months = sorted({(t.year, t.month) for t in (timestamps[a], timestamps[b - 1])})
    span = (months[-1][0] - months[0][0]) * 12 + months[-1][1] - months[0][1] + 1
    key = (lambda t: (t.year, t.month)) if span <= MONTHS_AT_MOST else (lambda t: (t.year,))
    if span <= 1:
        return out
    start, current = a, key(timestamps[a])
    for k in range(a + 1, b + 1):
        here = key(timestamps[k]) if k < b else None
        if here != current:
            label = f"{current[0]}-{current[1]:02d}" if len(current) == 2 else f"{current[0]}"
            out.append((label, start, k))
            start, current = k, here
    return out


def _fit_table(page: Page, data: RunData, a: int, b: int) -> None:
    from .. import metrics

    obs = data.observed
    rows = []
    for r in obs.reaches:
        if r not in data.reaches:
            continue
        q = np.asarray(data.flow(r), dtype=np.float64)
        o = np.asarray(obs.series(r), dtype=np.float64)
        for label, s, e in _sub_periods(data.timestamps, a, b):
            n = int(np.isfinite(o[s:e]).sum())
            if n == 0:
                rows.append([label, str(r), "0"] + ["–"] * 8)
                continue
            m = metrics.evaluate(q[s:e], o[s:e])
            rows.append([label, str(r), str(n), number(m["nse"], ".3f"), number(m["log_nse"], ".3f"),
                         number(m["kge"], ".3f"), number(m["pbias"], ".1f"), number(m["rmse"], ".3f"),
                         number(m["peak_error"], "+.3f"), number(m["peak_time_error"], "+.0f"),
                         number(m["volume_error"], "+.4g")])
    page.table("run:fit", ["period", "reach", "observed steps", "NSE", "log-NSE", "KGE", "PBIAS (%)",
                           "RMSE (m³/s)", "peak error (m³/s)", "peak time error (h)", "volume error (m³)"],
               rows, numeric=[False, False] + [True] * 9)


def _summary_table(page: Page, data: RunData, a: int, b: int) -> None:
    from .. import writers

    s = data.summary or {}
    rows = [["steps of the run", f"{len(data.timestamps)} (shown: {b - a}, "
                                 f"{writers.time_text(data.timestamps[a])} to {writers.time_text(data.timestamps[b - 1])})"],
            ["reaches", str(len(data.reaches))]]
    if s.get("peak") is not None:
        rows.append([f"outlet {s['outlet']} peak", f"{s['peak']:.3f} m³/s at {writers.time_text(s['peak_time'])}"])
    if "rain_mm" in s:
        rows.append(["basin rain", f"{s['rain_mm']:.1f} mm"])
    if "max_abs_bal" in s:
        rows.append(["largest |bal| of a reach and hour", f"{s['max_abs_bal']:.2e} mm"])
    if data.budget is not None:
        rows.append(["budget residual of the basin", f"{data.budget.basin['residual']:.3g} m³"])
    page.table("run:summary", ["figure", "value"], rows)


def _budget(page: Page, data: RunData) -> None:
    from bokeh.models import ColumnDataSource, FactorRange, HoverTool, NumeralTickFormatter
    from bokeh.plotting import figure

    from ..analysis import budget as bmod

    bud = data.budget
    basin = dict(bud.basin)
    basin["outflow"] = basin.get("outlet_outflow", 0.0)
    # The terms that are not 0 for some reach or the basin; the residual always.
    terms = [c for c in bmod.COLUMNS[2:] if c not in ("residual_hru", "residual_channel")
             and (c == "residual" or any(float(r[c]) != 0.0 for r in bud.reaches)
                  or float(basin.get(c, 0.0)) != 0.0)]

    def cell(v: float, term: str) -> str:
        # Volumes to the m³ (a turnover of millions), residuals with three significant digits.
        if term.startswith("residual") or not math.isfinite(float(v)):
            return number(v, ".3g")
        return f"{round(float(v)) or 0:,}"

    rows = [[str(r["reach"]), r["method"]] + [cell(r[c], c) for c in terms] for r in bud.reaches]
    rows.append(["basin", ""] + [cell(basin.get(c, 0.0), c) if c != "upstream_in" else "" for c in terms])
    page.table("run:budget", ["reach", "routing"] + [f"{c} (m³)" for c in terms], rows,
               numeric=[False, False] + [True] * len(terms))
    if bud.warnings:
        for text in bud.warnings:
            page.note("warning: " + text)
    # The basin's terms, signed as they enter its balance: water in up, water out and storage gained down.
    sign = {t: 1.0 for t in bmod.IN_TERMS}
    kinds = {}
    bars = []
    for t in bmod.BASIN_COLUMNS:
        v = float(basin.get(t, 0.0))
        if v == 0.0 and t != "residual":
            continue
        s = sign.get(t, -1.0) if t != "residual" else 1.0
        kind = ("in" if t in bmod.IN_TERMS else "storage" if t in bmod.STORAGE_TERMS else
                "residual" if t == "residual" else "out")
        kinds[t] = kind
        bars.append((t, s * v / 1000.0, kind))
    colours = {"in": charts.PALETTE[0], "out": charts.PALETTE[1], "storage": charts.PALETTE[2],
               "residual": charts.PALETTE[5]}
    source = ColumnDataSource({"term": [t for t, _, _ in bars], "v": [v for _, v, _ in bars],
                               "kind": [k for *_, k in bars], "colour": [colours[k] for *_, k in bars]},
                              name="run:budget:basin")
    p = figure(name="run:budget", x_range=FactorRange(*[t for t, _, _ in bars]), width=800, height=340,
               title="basin water budget of the run: water in (+), water out and storage gained (−)",
               tools="save,reset", toolbar_location="above")
    r = p.vbar(x="term", top="v", width=0.7, source=source, fill_color="colour", line_color=None,
               legend_field="kind")
    p.add_tools(HoverTool(renderers=[r], tooltips=[("term", "@term"), ("volume (thousand m³)", "@v{0,0.0}")]))
    p.yaxis.axis_label = "volume (thousand m³)"
    p.yaxis.formatter = NumeralTickFormatter(format="0,0")
    p.xaxis.major_label_orientation = 0.6
    p.title.text_font_size = "13px"
    page.chart(p)


def run_page(data: RunData, reaches: Optional[Sequence[Any]] = None, period: Optional[str] = None,
             period_option: str = "period") -> Page:
    """The report of a run as a :class:`Page`; ``reaches`` (default the
    outlet) and ``period`` (``START:END``, default the whole run) choose what
    the charts show."""
    from bokeh.models import TabPanel, Tabs

    chosen = chosen_reaches(data.reaches, reaches)
    a, b = chosen_period(data.timestamps, period, period_option)
    title = f"{data.title}: run report" if data.title else "run report"
    page = Page(title, f"{len(data.timestamps)} hourly steps, {len(data.reaches)} reaches; shown: "
                       f"{', '.join(_label(data, r) for r in chosen)}")
    page.heading("Hydrographs")
    hourly = _hydrograph(data, chosen, a, b, daily_view=False)
    day = _hydrograph(data, chosen, a, b, daily_view=True, x_range=hourly.x_range)
    page.chart(Tabs(tabs=[TabPanel(child=hourly, title="hourly"), TabPanel(child=day, title="daily mean")],
                    name="run:views"))
    if charts.is_long(b - a):
        page.note(f"{b - a} steps are more than the chart has pixels: each series is drawn as the band between "
                  f"its least and largest value in each of {charts.ENVELOPE_BUCKETS} runs of steps.")
    page.note("Daily means are over the hours of each calendar day in the run; an observed daily mean only "
              "for days observed in every hour. Rain: hourly mm/h, daily mm/day.")
    page.heading("Flow-duration curves")
    page.chart(_duration_curves(data, chosen, a, b))
    page.heading("Summary of the run")
    _summary_table(page, data, a, b)
    if data.observed is not None:
        page.heading("Fit to the observed flows")
        _fit_table(page, data, a, b)
    page.heading("Water budget")
    if data.budget is None:
        page.note("No budget: it needs the array engine (NumPy).")
    else:
        page.note("Volumes of the whole run in m³, per reach with its own HRU and for the basin "
                  "(docs/budget.md explains each term).")
        _budget(page, data)
    return page


def write_run(data: RunData, path: Any, reaches: Optional[Sequence[Any]] = None, period: Optional[str] = None,
              outputs=None, period_option: str = "period") -> None:
    """Write the report of a run to ``path`` (see :func:`run_page`)."""
    run_page(data, reaches, period, period_option).write(path, outputs)


def run_report(params: Any, path: Any, data: Any = None, obs: Any = None, reaches: Optional[Sequence[Any]] = None,
               period: Optional[str] = None, pet: Optional[str] = None, title: Optional[str] = None) -> str:
    """Run the basin of the parameter table ``params`` (forcing ``data``,
    default beside it) and write its report to ``path``, for a notebook::

        from quellmar.report import run_report
        run_report("birkenbach/params.csv", "run.html", obs="birkenbach/obs.csv", reaches=["R3", "R8"])

    ``obs``: an observed-discharge table; ``reaches``: the reaches drawn
    (default the outlet); ``period``: ``START:END`` of the forcing shown
    (default all); ``pet``: the evapotranspiration method (default the
    table's, else epan). Returns the path."""
    import warnings

    from .. import dataio, fast
    from ..analysis.budget import budget
    from ..analysis.rain import basin_rain
    from ..cli.summary import summarize

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", dataio.TableWarning)
        params_t, forcing = dataio.load_basin(params, data)
    g, _hrus, chan_db, topo = params_t
    ts = forcing[0]
    chosen_reaches(list(topo), reaches)
    chosen_period(ts, period)
    method = pet or dataio.table_pet_method(g) or "epan"
    basin = fast._prepare((g, chan_db, topo, forcing[1], ts, forcing[2], forcing[3], method, forcing[5],
                           forcing[6], forcing[7], 9, forcing[4]), keep_inputs=False)
    res = basin.run(("outflow",))
    areas = {cid: chan_db[cid]["hru"]["hru_area"] for cid in topo}
    precip = {cid: forcing[1][chan_db[cid]["hru"]["hru_psta"]] for cid in topo}
    rain = basin_rain(precip, areas, chan_db, topo, len(ts))
    flow = lambda cid: res.outflow[:, res.column(cid)]  # noqa: E731
    observed = None
    if obs is not None:
        from ..io.observed import load_observed

        observed = load_observed(obs, ts, topo)
    water = budget(basin, chan_db)
    basin_name = g.get("basin") if isinstance(g, dict) else None
    stats = summarize(ts, topo, flow, rain, float("nan"))
    del stats["max_abs_bal"]
    run = RunData(ts, list(topo), {cid: chan_db[cid].get("name", "") for cid in topo}, flow, rain, observed,
                  stats, water, title or (basin_name if isinstance(basin_name, str) and basin_name else
                                          os.path.splitext(os.path.basename(os.fspath(params)))[0]))
    write_run(run, path, reaches, period)
    return os.fspath(path)
