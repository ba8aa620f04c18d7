"""The charts of the reports, drawn with Bokeh: time series that stay small
(every point up to :data:`RAW_POINTS`, a min-max envelope of
:data:`ENVELOPE_BUCKETS` buckets beyond), hydrographs with the rain as bars
from the top, flow-duration curves, bars with whiskers, scatter plots.

Every data source and every chart carries a ``name`` (``"run:hourly"``,
``"run:hourly:R8:simulated"``): the page's own objects say what each chart
holds. Colours are the Okabe-Ito set, which stays apart for readers with
any of the common colour-vision deficiencies."""
from __future__ import annotations

from datetime import datetime
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

#: The Okabe-Ito colours (blue, vermillion, bluish green, reddish purple,
#: orange, black, sky blue, yellow), in the order series take them.
PALETTE = ("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#000000", "#56B4E9", "#F0E442")
RAIN_COLOUR = "#56B4E9"
#: A series of up to this many points is drawn point by point; a longer one,
#: which holds several points per pixel of any screen, as an envelope.
RAW_POINTS = 20_000
#: Buckets of an envelope: about two per pixel of a wide chart.
ENVELOPE_BUCKETS = 3_000
#: Points of a flow-duration curve, evenly spaced in rank (the curve is monotonic).
DURATION_POINTS = 1_001
HOUR_MS = 3_600_000.0
DAY_MS = 24 * HOUR_MS
_EPOCH = datetime(1970, 1, 1)
WIDTH = 1100
TOOLS = "xpan,xwheel_zoom,box_zoom,reset,save"


def colour(k: int) -> str:
    return PALETTE[k % len(PALETTE)]


def time_ms(timestamps: Sequence[datetime]) -> np.ndarray:
    """Times as Bokeh's datetime axis takes them: ms since 1970, read on the
    forcing's own clock (a UTC offset is shown as it is, not converted)."""
    return np.array([(t.replace(tzinfo=None) - _EPOCH).total_seconds() * 1000.0 for t in timestamps],
                    dtype=np.float64)


def decimals(values: Any, most: int = 6) -> int:
    """The fewest decimals (up to ``most``) that show every finite value as it
    was given: 2 for observations read as 12.34 and 0.5."""
    v = np.asarray(values, dtype=np.float64)
    v = v[np.isfinite(v)]
    if v.size == 0:
        return 0
    v = v[: 50_000]
    for d in range(most + 1):
        if np.all(np.abs(np.round(v, d) - v) <= 1e-9 * np.maximum(np.abs(v), 1.0)):
            return d
    return most


def number_format(d: int) -> str:
    """A Bokeh (numbro) number format of ``d`` decimals."""
    return "0" if d <= 0 else "0." + "0" * d


def envelope(x: np.ndarray, y: np.ndarray, buckets: int = ENVELOPE_BUCKETS) -> Dict[str, np.ndarray]:
    """The least and the largest value of ``y`` in each of ``buckets`` runs of
    consecutive points (NaN left out; a bucket without a value is NaN),
    at the bucket's middle time: ``x``, ``lower``, ``upper``."""
    n = len(y)
    edges = np.linspace(0, n, buckets + 1).astype(np.int64)
    starts = edges[:-1]
    y = np.asarray(y, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        lower = np.fmin.reduceat(y, starts)
        upper = np.fmax.reduceat(y, starts)
    middle = (x[starts] + x[edges[1:] - 1]) / 2.0
    return {"x": middle, "lower": lower, "upper": upper}


def is_long(n: int) -> bool:
    return n > RAW_POINTS


def new_figure(name: str, title: str, y_label: str, x_label: str = "", time_axis: bool = True, height: int = 380,
               x_range=None, width: int = WIDTH, **kwargs):
    from bokeh.plotting import figure

    options = dict(name=name, title=title, width=width, height=height, tools=TOOLS,
                   active_scroll="xwheel_zoom", active_drag="xpan", toolbar_location="above")
    if time_axis:
        options["x_axis_type"] = "datetime"
    if x_range is not None:
        options["x_range"] = x_range
    options.update(kwargs)
    p = figure(**options)
    p.yaxis.axis_label = y_label
    if x_label:
        p.xaxis.axis_label = x_label
    p.title.text_font_size = "13px"
    return p


def line_series(p, name: str, x: np.ndarray, y: np.ndarray, label: str, col: str, digits: int, unit: str,
                width: float = 1.6, y_range_name: Optional[str] = None):
    """A series as a line (every point) or, when long, as a min-max band."""
    from bokeh.models import ColumnDataSource, HoverTool

    extra = {"y_range_name": y_range_name} if y_range_name else {}
    if is_long(len(y)):
        source = ColumnDataSource(envelope(x, y), name=name)
        r = p.varea(x="x", y1="lower", y2="upper", source=source, fill_color=col, fill_alpha=0.55,
                    legend_label=f"{label} (min-max of each {_bucket_text(x, len(y))})", **extra)
        tips = [("time", "@x{%F %H:%M}"), (f"least ({unit})", f"@lower{{{number_format(digits)}}}"),
                (f"largest ({unit})", f"@upper{{{number_format(digits)}}}")]
    else:
        source = ColumnDataSource({"x": x, "y": np.asarray(y, dtype=np.float64)}, name=name)
        r = p.line(x="x", y="y", source=source, line_color=col, line_width=width, legend_label=label, **extra)
        tips = [("time", "@x{%F %H:%M}"), (f"{label} ({unit})", f"@y{{{number_format(digits)}}}")]
    p.add_tools(HoverTool(renderers=[r], tooltips=tips, formatters={"@x": "datetime"}, mode="vline"
                          if not is_long(len(y)) else "mouse"))
    return r


def point_series(p, name: str, x: np.ndarray, y: np.ndarray, label: str, col: str, digits: int, unit: str):
    """Observations: open circles (only the observed steps), or a band when long."""
    from bokeh.models import ColumnDataSource, HoverTool

    y = np.asarray(y, dtype=np.float64)
    if is_long(len(y)):
        source = ColumnDataSource(envelope(x, y), name=name)
        r = p.varea(x="x", y1="lower", y2="upper", source=source, fill_color=col, fill_alpha=0.3,
                    legend_label=f"{label} (min-max of each {_bucket_text(x, len(y))})")
        tips = [("time", "@x{%F %H:%M}"), (f"least ({unit})", f"@lower{{{number_format(digits)}}}"),
                (f"largest ({unit})", f"@upper{{{number_format(digits)}}}")]
    else:
        seen = np.isfinite(y)
        source = ColumnDataSource({"x": x[seen], "y": y[seen]}, name=name)
        r = p.scatter(x="x", y="y", source=source, marker="circle", size=4, line_color=col, fill_color="white",
                      line_width=1.0, legend_label=label)
        tips = [("time", "@x{%F %H:%M}"), (f"{label} ({unit})", f"@y{{{number_format(digits)}}}")]
    p.add_tools(HoverTool(renderers=[r], tooltips=tips, formatters={"@x": "datetime"}))
    return r


def _bucket_text(x: np.ndarray, n: int) -> str:
    if n < 2:
        return "bucket"
    step = (x[-1] - x[0]) / (n - 1)
    hours = step * (n / ENVELOPE_BUCKETS) / HOUR_MS
    if hours >= 48:
        return f"{hours / 24:.0f} days"
    return f"{hours:.0f} h" if hours >= 1.5 else f"{n / ENVELOPE_BUCKETS:.1f} steps"


def rain_bars(p, name: str, x: np.ndarray, rain: np.ndarray, width_ms: float, unit: str, top: float):
    """The basin rain as bars hanging from the top of the chart, on an axis of its own."""
    from bokeh.models import ColumnDataSource, HoverTool, LinearAxis, Range1d

    rain = np.asarray(rain, dtype=np.float64)
    rain_top = float(np.nanmax(rain)) if rain.size and np.isfinite(rain).any() else 0.0
    p.extra_y_ranges = {"rain": Range1d(start=rain_top * 3.0 if rain_top > 0 else 1.0, end=0.0)}
    p.add_layout(LinearAxis(y_range_name="rain", axis_label=f"basin rain ({unit})"), "right")
    if is_long(len(rain)):
        data = envelope(x, rain)
        source = ColumnDataSource({"x": data["x"], "top": data["upper"]}, name=name)
        width_ms = (x[-1] - x[0]) / ENVELOPE_BUCKETS if len(x) > 1 else width_ms
        label = "basin rain (largest of each bucket)"
    else:
        source = ColumnDataSource({"x": x + width_ms / 2.0, "top": rain}, name=name)
        label = "basin rain (area-weighted)"
    r = p.vbar(x="x", top="top", bottom=0.0, width=width_ms * 0.9, source=source, y_range_name="rain",
               fill_color=RAIN_COLOUR, fill_alpha=0.6, line_color=None, legend_label=label)
    p.add_tools(HoverTool(renderers=[r], tooltips=[("time", "@x{%F %H:%M}"), (f"rain ({unit})", "@top{0.0}")],
                          formatters={"@x": "datetime"}))
    p.y_range = Range1d(start=0.0, end=top * 1.6 if top > 0 else 1.0)
    return r


def finish_legend(p) -> None:
    p.legend.location = "top_left"
    p.legend.click_policy = "hide"
    p.legend.label_text_font_size = "11px"
    p.legend.background_fill_alpha = 0.7
    p.add_layout(p.legend[0], "right")


def duration_curve(values: np.ndarray, points: int = DURATION_POINTS) -> Tuple[np.ndarray, np.ndarray]:
    """The flow-duration curve of a series (NaN left out): exceedance in %
    (Weibull plotting position, rank / (n + 1)) and the flow, at most
    ``points`` points evenly spaced in rank."""
    v = np.asarray(values, dtype=np.float64)
    v = np.sort(v[np.isfinite(v)])[::-1]
    n = len(v)
    if n == 0:
        return np.zeros(0), np.zeros(0)
    ranks = np.arange(1, n + 1)
    if n > points:
        pick = np.unique(np.linspace(0, n - 1, points).round().astype(np.int64))
        v, ranks = v[pick], ranks[pick]
    return ranks / (n + 1) * 100.0, v


def bars_with_whiskers(name: str, title: str, labels: Sequence[str], series: Dict[str, Tuple[Sequence[float], Optional[Sequence[float]]]],
                       x_label: str, height: Optional[int] = None, digits: int = 3):
    """Horizontal bars, one group per label (top to bottom in the given order),
    one bar per series, with a whisker of +/- the half-width where given."""
    from bokeh.models import ColumnDataSource, FactorRange, HoverTool, Range1d, Whisker
    from bokeh.plotting import figure

    keys = list(series)
    factors = [(lab, k) for lab in labels for k in keys][::-1]
    p = figure(name=name, title=title, y_range=FactorRange(*factors), width=800,
               height=height or max(220, 60 + 24 * len(factors)), tools="save,reset", toolbar_location="above")
    low, high = 0.0, 0.0
    for k, key in enumerate(keys):
        values, half = series[key]
        values = np.asarray(values, dtype=np.float64)
        data = {"y": [(lab, key) for lab in labels], "v": values}
        if half is not None:
            half = np.asarray(half, dtype=np.float64)
            data["lo"], data["hi"], data["half"] = values - half, values + half, half
            ends = np.concatenate([data["lo"], data["hi"]])
        else:
            ends = values
        ends = ends[np.isfinite(ends)]
        if ends.size:
            low, high = min(low, float(ends.min())), max(high, float(ends.max()))
        source = ColumnDataSource(data, name=f"{name}:{key}")
        r = p.hbar(y="y", right="v", left=0.0, height=0.8, source=source, fill_color=colour(k), line_color=None,
                   legend_label=key)
        tips = [(key, f"@v{{{number_format(digits)}}}")]
        if half is not None:
            p.add_layout(Whisker(source=source, base="y", lower="lo", upper="hi", dimension="width",
                                 line_color="#333333"))
            tips.append(("+/- (95 %)", f"@half{{{number_format(digits)}}}"))
        p.add_tools(HoverTool(renderers=[r], tooltips=tips))
    # The whiskers are not data of the automatic range: the range holds them.
    pad = 0.04 * (high - low or 1.0)
    p.x_range = Range1d(low - pad, high + pad)
    p.xaxis.axis_label = x_label
    p.yaxis.group_label_orientation = "horizontal"
    p.ygrid.grid_line_color = None
    p.legend.location = "bottom_right"
    p.title.text_font_size = "13px"
    return p
