"""The reports of the many-run commands: a calibration (convergence, dotty
plots, the calibrated and validation hydrographs, the values against the
bounds), an ensemble (quantile bands, a few members, the distributions of
the peaks and volumes) and a sensitivity analysis (the indices with their
confidence intervals, sorted)."""
from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from . import charts
from .page import Page, number
from .run import ReportError

#: Members an ensemble report draws one by one beside its bands.
MEMBERS_DRAWN = 5
#: Their colours: apart from the bands' blue and the observations' black.
MEMBER_COLOURS = (charts.PALETTE[1], charts.PALETTE[2], charts.PALETTE[3], charts.PALETTE[4], charts.PALETTE[6])
#: Units of the figures a sensitivity analysis can be of (the efficiencies have none).
FIGURE_UNITS = {"peak": "m³/s", "volume": "m³", "rmse": "m³/s", "mae": "m³/s", "peak_error": "m³/s",
                "peak_time_error": "h", "volume_error": "m³", "pbias": "%"}
#: Bars of a histogram of the members' peaks or volumes (fewer for small ensembles).
HISTOGRAM_BINS = 30


def _write(page: Page, path: Any, outputs) -> None:
    page.write(path, outputs)


# -- calibration ---------------------------------------------------------------------------------------------

def _convergence(result) -> Any:
    from bokeh.models import ColumnDataSource, HoverTool

    from .. import metrics

    v = np.asarray(result.trace_objective, dtype=np.float64)
    maximise = bool(metrics.MAXIMISE.get(result.objective_name))
    finite = np.where(np.isfinite(v), v, -np.inf if maximise else np.inf)
    best = np.maximum.accumulate(finite) if maximise else np.minimum.accumulate(finite)
    k = np.arange(1, len(v) + 1, dtype=np.float64)
    p = charts.new_figure("calibrate:convergence", f"{result.objective_name} of each evaluation and the best so far "
                          f"({result.algorithm}, {len(v)} evaluations)", result.objective_name, "evaluation",
                          time_axis=False, height=340, width=900)
    seen = np.isfinite(v)
    if charts.is_long(len(v)):
        env = charts.envelope(k, np.where(seen, v, np.nan))
        p.varea(x="x", y1="lower", y2="upper", source=ColumnDataSource(env, name="calibrate:convergence:evaluations"),
                fill_color="#999999", fill_alpha=0.5, legend_label="evaluations (least to largest of each bucket)")
    else:
        r = p.scatter(x="x", y="y", source=ColumnDataSource({"x": k[seen], "y": v[seen]},
                                                             name="calibrate:convergence:evaluations"),
                      size=3, color="#999999", alpha=0.6, legend_label="evaluation")
        p.add_tools(HoverTool(renderers=[r], tooltips=[("evaluation", "@x{0}"),
                                                       (result.objective_name, "@y{0.0000}")]))
    shown = np.isfinite(best)
    p.line(x="x", y="y", source=ColumnDataSource({"x": k[shown], "y": best[shown]}, name="calibrate:convergence:best"),
           line_color=charts.PALETTE[1], line_width=2.2, legend_label=f"best so far ({result.objective:.4f})")
    if maximise and seen.any():
        # The axis shows the better part of the evaluations; far worse ones sit below it.
        lo = float(np.nanpercentile(v[seen], 5))
        top = float(best[shown][-1]) if shown.any() else lo
        p.y_range.start = max(lo, top - 2.0 * max(top - lo, 1e-3))
        p.y_range.end = top + 0.05 * max(top - lo, 0.02)
    p.legend.location = "bottom_right" if maximise else "top_right"
    return p


def _dotty(result) -> Any:
    from bokeh.layouts import gridplot
    from bokeh.models import ColumnDataSource, HoverTool
    from bokeh.plotting import figure

    v = np.asarray(result.trace_objective, dtype=np.float64)
    seen = np.isfinite(v)
    plots = []
    for j, par in enumerate(result.space):
        x = np.asarray(result.trace[:, j], dtype=np.float64)
        p = figure(name=f"calibrate:dotty:{par.name}", width=340, height=280, tools="box_zoom,wheel_zoom,reset,save",
                   x_axis_type="log" if par.log else "linear", title=par.name, toolbar_location="above")
        r = p.scatter(x="x", y="y", source=ColumnDataSource({"x": x[seen], "y": v[seen]},
                                                             name=f"calibrate:dotty:{par.name}:evaluations"),
                      size=3, color=charts.PALETTE[0], alpha=0.45)
        p.add_tools(HoverTool(renderers=[r], tooltips=[(par.name, "@x{0.0000}"), (result.objective_name, "@y{0.0000}")]))
        p.scatter([result.best[par.name]], [result.objective], marker="star", size=14, color=charts.PALETTE[1],
                  line_color="black")
        p.xaxis.axis_label = f"{par.field} ({_unit_of(par.field)})" if _unit_of(par.field) else par.field
        p.yaxis.axis_label = result.objective_name
        p.x_range.start, p.x_range.end = par.lower, par.upper
        plots.append(p)
    return gridplot(plots, ncols=3, toolbar_location="right", merge_tools=False)


def _unit_of(field: str) -> str:
    from .. import fields

    for fact in fields.HRU_TABLE + fields.CHAN_TABLE:
        if fact.name == field:
            return fact.unit
    return ""


def _period_hydrograph(result, period: str, a: int, b: int) -> Any:
    from bokeh.models import Range1d

    m = result.metrics[period]
    x = charts.time_ms(result.timestamps[a:b])
    p = charts.new_figure(f"calibrate:{period}", f"{period} at {result.reach}: KGE {number(m['kge'], '.3f')}, "
                          f"NSE {number(m['nse'], '.3f')}, PBIAS {number(m['pbias'], '.1f')} %, "
                          f"peak error {number(m['peak_error'], '+.3f')} m³/s", "outflow (m³/s)", "time", height=320)
    obs = np.asarray(result.observed[a:b], dtype=np.float64)
    sim = np.asarray(result.series[a:b], dtype=np.float64)
    charts.line_series(p, f"calibrate:{period}:simulated", x, sim, "simulated (calibrated)", charts.PALETTE[0], 3,
                       "m³/s")
    charts.point_series(p, f"calibrate:{period}:observed", x, obs, "observed", charts.PALETTE[5],
                        charts.decimals(result.observed), "m³/s")
    top = max(float(np.nanmax(sim)) if sim.size else 0.0, float(np.nanmax(obs)) if np.isfinite(obs).any() else 0.0)
    p.y_range = Range1d(0.0, top * 1.1 if top > 0 else 1.0)
    charts.finish_legend(p)
    return p


def _bounds(result) -> Any:
    from bokeh.models import ColumnDataSource, FactorRange, HoverTool, LabelSet
    from bokeh.plotting import figure

    names = list(result.space.names)[::-1]
    pars = {p.name: p for p in result.space}
    pos = [float(np.clip(pars[n].to_unit(result.best[n]), 0.0, 1.0)) for n in names]
    source = ColumnDataSource({"name": names, "position": pos,
                               "value": [result.best[n] for n in names],
                               "lower": [pars[n].lower for n in names], "upper": [pars[n].upper for n in names],
                               "text": [f"{result.best[n]:.4g}" for n in names]}, name="calibrate:bounds:values")
    p = figure(name="calibrate:bounds", y_range=FactorRange(*names), x_range=(-0.05, 1.12), width=800,
               height=max(180, 60 + 40 * len(names)), tools="save", toolbar_location="above",
               title="calibrated values between the bounds of the space (0: lower bound, 1: upper; on the "
                     "parameter's scale)")
    p.hbar(y="name", left=0.0, right=1.0, height=0.5, source=source, fill_color="#dddddd", line_color="#999999")
    r = p.scatter(x="position", y="name", source=source, marker="diamond", size=16, color=charts.PALETTE[1],
                  line_color="black")
    p.add_layout(LabelSet(x="position", y="name", text="text", source=source, x_offset=10, y_offset=6,
                          text_font_size="11px"))
    p.add_tools(HoverTool(renderers=[r], tooltips=[("parameter", "@name"), ("value", "@value{0.0000}"),
                                                   ("bounds", "@lower{0.0000} to @upper{0.0000}")]))
    p.xaxis.axis_label = "position between the bounds"
    p.title.text_font_size = "13px"
    return p


def calibration_report(result, path: Any, outputs=None) -> None:
    """Write the report of a :class:`quellmar.workflows.calibrate.Calibration`
    to ``path``."""
    from .. import writers

    page = Page(f"calibration at {result.reach}: {result.objective_name} {result.objective:.4f}",
                f"{result.algorithm}, {len(result.trace)} evaluations of {len(result.space)} parameters"
                + (f"; {result.stopped}" if result.stopped else ""))
    page.heading("Convergence")
    page.chart(_convergence(result))
    page.heading("Parameters against the objective (dotty plots)")
    page.note("Each dot is one evaluation; the star is the calibrated set.")
    page.chart(_dotty(result))
    page.heading("Hydrographs of the calibrated parameters")
    rows = []
    for period, span in result.periods.items():
        if span is None:
            continue
        a, b = span
        m = result.metrics[period]
        page.chart(_period_hydrograph(result, period, a, b))
        rows.append([period, writers.time_text(result.timestamps[a]), writers.time_text(result.timestamps[b - 1]),
                     str(m["n"]), number(m["kge"], ".3f"), number(m["nse"], ".3f"), number(m["log_nse"], ".3f"),
                     number(m["pbias"], ".1f"), number(m["rmse"], ".3f"), number(m["peak_error"], "+.3f"),
                     number(m["peak_time_error"], "+.0f"), number(m["volume_error"], "+.4g")])
    page.table("calibrate:metrics", ["period", "from", "to", "observed steps", "KGE", "NSE", "log-NSE", "PBIAS (%)",
                                     "RMSE (m³/s)", "peak error (m³/s)", "peak time error (h)", "volume error (m³)"],
               rows, numeric=[False] * 3 + [True] * 9)
    page.heading("Calibrated values and the bounds of the space")
    page.chart(_bounds(result))
    page.table("calibrate:values", ["parameter", "field", "lower bound", "calibrated", "upper bound", "scale"],
               [[p.name, p.field, f"{p.lower:g}", f"{result.best[p.name]:.6g}", f"{p.upper:g}",
                 "log" if p.log else "linear"] for p in result.space],
               numeric=[False, False, True, True, True, False])
    _write(page, path, outputs)


# -- ensemble -----------------------------------------------------------------------------------------------

def _time_axis_of(ds, timestamps) -> np.ndarray:
    """The chart times (ms) of the dataset's steps: from ``timestamps`` when
    given, else from its time coordinate (wall times)."""
    if timestamps is not None:
        x = charts.time_ms(list(timestamps))
    else:
        values = ds["time"].values
        if not np.issubdtype(values.dtype, np.datetime64):
            raise ReportError("the dataset's time coordinate holds no times: give the steps' timestamps")
        x = values.astype("datetime64[ms]").astype(np.int64).astype(np.float64)
    if len(x) != ds.sizes["time"]:
        raise ReportError(f"{len(x)} timestamps for the {ds.sizes['time']} steps of the ensemble")
    return x


def _bands(ds, reach, x, obs) -> Any:
    from bokeh.models import ColumnDataSource

    q = np.asarray(ds["outflow"].sel(reach=reach).values, dtype=np.float64)
    quant = np.percentile(q, [5, 25, 50, 75, 95], axis=0)
    long = charts.is_long(len(x))
    p = charts.new_figure(f"ensemble:{reach}", f"ensemble of {q.shape[0]} members at {reach}: outflow",
                          "outflow (m³/s)", "time", height=380)

    def band(name, lo, hi, alpha, label):
        if long:
            lo_e, hi_e = charts.envelope(x, lo), charts.envelope(x, hi)
            data = {"x": lo_e["x"], "lower": lo_e["lower"], "upper": hi_e["upper"]}
        else:
            data = {"x": x, "lower": lo, "upper": hi}
        p.varea(x="x", y1="lower", y2="upper", source=ColumnDataSource(data, name=name), fill_color=charts.PALETTE[0],
                fill_alpha=alpha, legend_label=label)

    band(f"ensemble:{reach}:5-95", quant[0], quant[4], 0.2, "5-95 %")
    band(f"ensemble:{reach}:25-75", quant[1], quant[3], 0.4, "25-75 %")
    charts.line_series(p, f"ensemble:{reach}:median", x, quant[2], "median", charts.PALETTE[0], 3, "m³/s", width=2.2)
    for k in range(min(MEMBERS_DRAWN, q.shape[0])):
        charts.line_series(p, f"ensemble:{reach}:member:{k}", x, q[k], f"member {k}", MEMBER_COLOURS[k % len(MEMBER_COLOURS)], 3,
                           "m³/s", width=0.9)
    if obs is not None and np.isfinite(obs).any():
        charts.point_series(p, f"ensemble:{reach}:observed", x, obs, "observed", charts.PALETTE[5],
                            charts.decimals(obs), "m³/s")
    charts.finish_legend(p)
    return p


def _histogram(name: str, values: np.ndarray, title: str, x_label: str, col: str, digits: int) -> Any:
    from bokeh.models import ColumnDataSource, HoverTool
    from bokeh.plotting import figure

    v = values[np.isfinite(values)]
    bins = max(1, min(HISTOGRAM_BINS, int(np.sqrt(len(v))) + 1))
    counts, edges = np.histogram(v, bins=bins) if v.size else (np.zeros(0), np.zeros(1))
    p = figure(name=name, title=title, width=540, height=320, tools="box_zoom,reset,save", toolbar_location="above")
    r = p.quad(left="left", right="right", top="count", bottom=0.0, source=ColumnDataSource(
        {"left": edges[:-1], "right": edges[1:], "count": counts.astype(np.float64)}, name=name),
        fill_color=col, line_color="white")
    fmt = charts.number_format(digits)
    p.add_tools(HoverTool(renderers=[r], tooltips=[("from", f"@left{{{fmt}}}"), ("to", f"@right{{{fmt}}}"),
                                                   ("members", "@count{0}")]))
    p.xaxis.axis_label = x_label
    p.yaxis.axis_label = "members"
    p.title.text_font_size = "13px"
    return p


def ensemble_report(ds, path: Any, timestamps: Optional[Sequence[Any]] = None, outputs=None) -> None:
    """Write the report of an ensemble (the Dataset of
    :func:`quellmar.workflows.ensemble.ensemble`) to ``path``: per reach the
    5-95 % and 25-75 % bands, the median, the first few members and the
    observations; the distributions of the members' peaks and volumes.
    ``timestamps``: the steps' times (default: the dataset's time coordinate)."""
    from bokeh.layouts import row

    x = _time_axis_of(ds, timestamps)
    n = ds.sizes["member"]
    names = [str(c) for c in ds.coords if ds.coords[c].dims == ("member",) and c != "member"]
    page = Page(f"ensemble of {n} members", f"{ds.attrs.get('sampler', '')} sample of "
                f"{', '.join(names) or 'the space'}; {ds.sizes['time']} hourly steps")
    rows = []
    for reach in [str(r) for r in ds["reach"].values]:
        obs = ds["observed_outflow"].sel(reach=reach).values if "observed_outflow" in ds else None
        page.heading(f"Outflow at {reach}")
        page.chart(_bands(ds, reach, x, obs))
        q = np.asarray(ds["outflow"].sel(reach=reach).values, dtype=np.float64)
        peaks = q.max(axis=1)
        volumes = q.sum(axis=1) * 3600.0
        page.chart(row(_histogram(f"ensemble:{reach}:peaks", peaks, f"peak outflow of each member at {reach}",
                                  "peak (m³/s)", charts.PALETTE[0], 3),
                       _histogram(f"ensemble:{reach}:volumes", volumes / 1e6, f"volume of each member at {reach}",
                                  "volume (million m³)", charts.PALETTE[2], 4)))
        for label, v, spec in (("peak (m³/s)", peaks, ".3f"), ("volume (million m³)", volumes / 1e6, ".4f")):
            p5, p50, p95 = np.percentile(v, [5, 50, 95])
            rows.append([reach, label, number(v.min(), spec), number(p5, spec), number(p50, spec), number(p95, spec),
                         number(v.max(), spec)])
    page.heading("Peaks and volumes")
    page.table("ensemble:figures", ["reach", "figure", "least", "5 %", "median", "95 %", "largest"], rows,
               numeric=[False, False] + [True] * 5)
    _write(page, path, outputs)


# -- sensitivity --------------------------------------------------------------------------------------------

def sensitivity_report(ds, path: Any, outputs=None) -> None:
    """Write the report of a sensitivity analysis (the Dataset of
    :func:`quellmar.workflows.ensemble.sensitivity`) to ``path``: the
    indices as bars with their 95 % confidence intervals, the parameters
    sorted by their total (Sobol' ST) or overall (Morris mu*) effect."""
    method = ds.attrs.get("method", "sobol")
    keys = ("S1", "ST") if method == "sobol" else ("mu_star", "sigma")
    names = [str(v) for v in ds["parameter"].values]
    order = np.argsort(-np.nan_to_num(np.asarray(ds[keys[1] if method == "sobol" else keys[0]].values,
                                                 dtype=np.float64), nan=-np.inf), kind="stable")
    sorted_names = [names[k] for k in order]
    series = {}
    for key in keys:
        v = np.asarray(ds[key].values, dtype=np.float64)[order]
        half = np.asarray(ds[f"{key}_conf"].values, dtype=np.float64)[order] if f"{key}_conf" in ds else None
        series[key] = (v, half)
    figure_name = ds.attrs.get("figure", "")
    reach = str(ds["reach"].values[0])
    in_unit = f" ({FIGURE_UNITS[figure_name]})" if figure_name in FIGURE_UNITS else ""
    unit = ("share of the variance of the " + figure_name if method == "sobol" else
            f"change of the {figure_name}{in_unit}, lower to upper bound")
    page = Page(f"{method} sensitivity of the {figure_name} at {reach}", f"{ds.sizes['member']} runs")
    page.heading("Indices, largest effect first")
    page.chart(charts.bars_with_whiskers("sensitivity:indices", f"{method} indices of the {figure_name} at {reach}",
                                         sorted_names, series, unit))
    header = ["parameter"]
    for key in keys:
        header += [key] + ([f"{key} +/- (95 %)"] if series[key][1] is not None else [])
    rows = []
    for k, name in enumerate(sorted_names):
        cells = [name]
        for key in keys:
            v, half = series[key]
            cells.append(number(v[k], ".3f"))
            if half is not None:
                cells.append(number(half[k], ".3f"))
        rows.append(cells)
    page.table("sensitivity:table", header, rows, numeric=[False] + [True] * (len(header) - 1))
    if method == "sobol":
        page.note("S1: the share of the figure's variance that the parameter makes alone; ST: with all its "
                  "interactions. Whiskers: the 95 % confidence interval of SALib's bootstrap.")
    else:
        page.note("mu*: the mean absolute change of the figure over a step of the parameter from its lower to its "
                  "upper bound; sigma: the spread of those changes (interactions, non-linearity).")
    _write(page, path, outputs)
