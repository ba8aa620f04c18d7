"""Figures of quellmar: the hydrograph of a run, and of the workflows the
convergence of a calibration, observed against simulated hydrographs,
ensemble bands and sensitivity indices. Each is drawn on its own
matplotlib Figure (no global state) and staged in an
:class:`quellmar.writers.OutputSet`. Needs matplotlib."""
from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from .analysis.rain import basin_rain


def _save(fig, path, outputs) -> None:
    fmt = os.path.splitext(os.fspath(path))[1].lstrip(".").lower() or "png"
    if outputs is None:
        from .writers import atomic_output

        with atomic_output(path, binary=True) as fh:
            fig.savefig(fh, format=fmt)
        return
    with outputs.file(path, binary=True) as fh:
        fig.savefig(fh, format=fmt)


def _time_axis(ax, times) -> None:
    import matplotlib.dates as mdates

    locator = mdates.AutoDateLocator()
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    if len(times):
        ax.set_xlim(times[0], times[-1])


def _naive(times):
    return [t.replace(tzinfo=None) for t in times]


def plot_hydrograph(records: Sequence[Dict[str, Any]], chan_db: Dict[Any, Any],
                    topo_order: Sequence[Any], path: Any, title: str = "") -> None:
    """Draw the reach outflows over time and the basin rain as bars from the top.

    The outlet (last reach of ``topo_order``) is drawn bold, the upstream
    reaches thin. Needs matplotlib (``pip install ".[plot]"``); the image
    format follows the file extension (PNG for ``.png``).
    """
    times = [r["timestamp"] for r in records]
    flows = {cid: [r["steps"][cid]["outflow"] for r in records] for cid in topo_order}
    rain: List[float] = []
    if records:
        # A reach's HRU area is the same on every step.
        precip = {cid: [r["steps"][cid]["precip"] for r in records] for cid in topo_order}
        areas = {cid: records[0]["steps"][cid]["area"] for cid in topo_order}
        rain = basin_rain(precip, areas, chan_db, topo_order, len(records))
    draw_hydrograph(times, flows, rain, chan_db, topo_order, path, title)


#: Axes width of the hydrograph in pixels (12 in at 110 dpi, 68 % of it for the axes): a series of
#: more steps than this is drawn as its envelope, the least and the most value of each pixel column.
HYDROGRAPH_COLUMNS = int(12 * 110 * (0.74 - 0.06))
#: A run longer than this many hours also gets the panels of daily means and of the flow-duration curve.
LONG_RUN_HOURS = 60 * 24
#: Line colours that stay apart from the blue of the rain bars.
_PALETTE = ["tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown",
            "tab:pink", "tab:olive", "tab:cyan", "tab:gray"]


def envelope(x: np.ndarray, y: Any, columns: int):
    """The least and the most value of ``y`` in each of ``columns`` equal spans
    of the steps, as a line that goes down to the least and up to the most
    value at each span's first x: drawn, it covers every pixel column that the
    full series would, so that no peak or trough is lost. NaN values are left
    out; a span without a value is a gap. Returns (x, y) of 2 per span."""
    y = np.asarray(y, dtype=np.float64)
    n = len(y)
    edges = np.linspace(0, n, columns + 1).astype(np.int64)
    edges = np.unique(edges)
    starts = edges[:-1]
    filled_lo = np.where(np.isnan(y), np.inf, y)
    filled_hi = np.where(np.isnan(y), -np.inf, y)
    lo = np.minimum.reduceat(filled_lo, starts)
    hi = np.maximum.reduceat(filled_hi, starts)
    empty = ~np.isfinite(lo) & ~np.isfinite(hi)
    lo[empty] = np.nan
    hi[empty] = np.nan
    xs = np.repeat(x[starts], 2)
    ys = np.empty(2 * len(starts))
    ys[0::2], ys[1::2] = lo, hi
    return xs, ys


def daily_means(times: Sequence[Any], y: Any):
    """The mean of ``y`` over the steps of each calendar day of ``times`` (the
    day of each step's time label; NaN values left out, a day without a value
    NaN): (the days as datetimes at 00:00, the means)."""
    from datetime import datetime

    y = np.asarray(y, dtype=np.float64)
    days = np.array([t.toordinal() for t in times], dtype=np.int64)
    if not len(days):
        return [], np.zeros(0)
    starts = np.flatnonzero(np.r_[True, days[1:] != days[:-1]])
    have = ~np.isnan(y)
    sums = np.add.reduceat(np.where(have, y, 0.0), starts)
    counts = np.add.reduceat(have.astype(np.int64), starts)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)
    return [datetime.fromordinal(int(d)) for d in days[starts]], means


def duration_curve(y: Any, points: int = 2000):
    """The flow-duration curve of ``y`` (NaN left out): the share of the steps,
    in per cent, at which the flow is reached or exceeded (Weibull's plotting
    position rank / (n + 1)), against the flow, at most ``points`` points
    taken evenly over the ranks (the highest and the lowest always)."""
    v = np.asarray(y, dtype=np.float64)
    v = np.sort(v[~np.isnan(v)])[::-1]
    n = len(v)
    if n == 0:
        return np.zeros(0), np.zeros(0)
    ranks = np.unique(np.linspace(0, n - 1, min(points, n)).astype(np.int64))
    return 100.0 * (ranks + 1) / (n + 1), v[ranks]


def draw_hydrograph(times: Sequence[Any], flows: Dict[Any, Sequence[float]], rain: Sequence[float],
                    chan_db: Dict[Any, Any], topo_order: Sequence[Any], path: Any, title: str = "",
                    outputs=None, observed: Any = None) -> None:
    """:func:`plot_hydrograph` from the series themselves: the outflow of every
    reach by id, m³/s, and the basin rain, mm per hour, per step. With
    ``outputs`` the image is staged in that set of outputs; ``observed`` (a
    :class:`quellmar.io.observed.Observed`) adds each observed series as
    dots in the colour of its reach.

    A run of more steps than the axes have pixel columns
    (:data:`HYDROGRAPH_COLUMNS`) is drawn as envelopes: for each column the
    least and the most outflow, the most rain, and the range of the
    observations, so that every peak stays visible. A run longer than
    :data:`LONG_RUN_HOURS` gets two more panels: the daily mean outflow at the
    outlet (and the observed daily means) and its flow-duration curve."""
    if len(rain) > HYDROGRAPH_COLUMNS:
        _draw_long_hydrograph(times, flows, rain, chan_db, topo_order, path, title, outputs, observed)
        return
    from matplotlib.figure import Figure

    rain = list(rain)
    fig = Figure(figsize=(12, 5.5), dpi=110)
    ax = fig.add_subplot(1, 1, 1)
    outlet = topo_order[-1]
    upstream = [cid for cid in topo_order if cid != outlet]
    palette = _PALETTE
    top = 0.0
    for k, cid in enumerate(upstream):
        q = list(flows[cid])
        top = max([top] + q)
        ax.plot(times, q, linewidth=1.0, alpha=0.9, color=palette[k % len(palette)],
                label=f"{cid} {chan_db[cid]['name']}")
    q_out = list(flows[outlet])
    top = max([top] + q_out)
    ax.plot(times, q_out, color="black", linewidth=2.2,
            label=f"{outlet} {chan_db[outlet]['name']} (outlet)")
    if observed is not None:
        colour = {cid: palette[k % len(palette)] for k, cid in enumerate(upstream)}
        colour[outlet] = "black"
        for cid in observed.reaches:
            q_obs = observed.series(cid)
            if q_obs.size and (q_obs == q_obs).any():
                top = max(top, float(q_obs[q_obs == q_obs].max()))
            # Open dots with a white face, drawn over the lines, so that they
            # show where they sit on the simulated line of their reach.
            ax.plot(times, q_obs, linestyle="none", marker="o", markersize=3.0, markeredgewidth=0.8,
                    markerfacecolor="white", color=colour.get(cid, "tab:red"), zorder=3,
                    label=f"{cid} observed")
    ax.set_ylabel("outflow (m³/s)")
    # A step labelled t: the rain of the hour starting at t, the outflow at its end.
    ax.set_xlabel("time t: rain of the hour from t, outflow at the end of that hour")
    ax.set_ylim(0.0, top * 1.6 if top > 0 else 1.0)
    ax.grid(True, alpha=0.3)
    _time_axis(ax, times)

    bars = ax.twinx()
    bars.bar(times, rain, width=1.0 / 24.0, align="edge", color="#3b75c4", alpha=0.45,
             label="basin rain (area-weighted)")
    _rain_axis_and_legend(ax, bars, max(rain + [0.0]), title)
    fig.subplots_adjust(left=0.06, right=0.74, top=0.92, bottom=0.1)
    _save(fig, path, outputs)


def _rain_axis_and_legend(ax, bars, rain_top: float, title) -> None:
    """The rain axis hanging from the top, scaled so the bars fill its upper
    third (largest rain ``rain_top`` mm/h), and one legend of both axes beside
    the plot, off the curves."""
    bars.set_ylim(rain_top * 3.0 if rain_top > 0 else 1.0, 0.0)
    bars.set_ylabel("basin rain (mm/h)")
    handles, labels = ax.get_legend_handles_labels()
    h2, l2 = bars.get_legend_handles_labels()
    ax.legend(handles + h2, labels + l2, loc="upper left", bbox_to_anchor=(1.08, 1.0),
              fontsize="small", frameon=False)
    if title:
        ax.set_title(title)


def _finite_max(values: np.ndarray) -> float:
    finite = values[np.isfinite(values)]
    return float(finite.max()) if finite.size else 0.0


def _draw_long_hydrograph(times, flows, rain, chan_db, topo_order, path, title, outputs, observed) -> None:
    """The hydrograph of a run longer than the axes are wide, as envelopes;
    a run longer than LONG_RUN_HOURS with its daily means and flow-duration curve."""
    import matplotlib.dates as mdates
    from matplotlib.figure import Figure

    naive = _naive(times)
    x = np.asarray(mdates.date2num(naive), dtype=np.float64)
    columns = HYDROGRAPH_COLUMNS
    long_run = len(naive) > LONG_RUN_HOURS
    fig = Figure(figsize=(12, 9.5 if long_run else 5.5), dpi=110)
    if long_run:
        grid = fig.add_gridspec(2, 2, height_ratios=(1.25, 1.0), width_ratios=(1.9, 1.0), hspace=0.32,
                                wspace=0.22, left=0.06, right=0.74, top=0.95, bottom=0.06)
        ax = fig.add_subplot(grid[0, :])
    else:
        ax = fig.add_subplot(1, 1, 1)
        fig.subplots_adjust(left=0.06, right=0.74, top=0.92, bottom=0.1)
    outlet = topo_order[-1]
    upstream = [cid for cid in topo_order if cid != outlet]
    colour = {cid: _PALETTE[k % len(_PALETTE)] for k, cid in enumerate(upstream)}
    colour[outlet] = "black"
    top = 0.0
    for cid in upstream:
        ex, ey = envelope(x, flows[cid], columns)
        top = max(top, _finite_max(ey))
        ax.plot(ex, ey, linewidth=0.8, alpha=0.9, color=colour[cid], label=f"{cid} {chan_db[cid]['name']}")
    ex, ey = envelope(x, flows[outlet], columns)
    top = max(top, _finite_max(ey))
    ax.plot(ex, ey, color="black", linewidth=1.2, label=f"{outlet} {chan_db[outlet]['name']} (outlet)")
    obs_series = {}
    if observed is not None:
        for cid in observed.reaches:
            q_obs = np.asarray(observed.series(cid), dtype=np.float64)
            obs_series[cid] = q_obs
            ox, oy = envelope(x, q_obs, columns)
            top = max(top, _finite_max(oy))
            # Observations over the simulated lines: a thin line of their range
            # in each pixel column, dashed apart from the simulated one.
            ax.plot(ox, oy, color=colour.get(cid, "tab:red"), linewidth=0.9, linestyle=(0, (2, 1)),
                    alpha=0.8, zorder=3, label=f"{cid} observed")
    ax.set_ylabel("outflow (m³/s)")
    ax.set_xlabel(f"time t: rain of the hour from t, outflow at its end ({len(naive) / columns:.1f} hours "
                  "per pixel column: their range)")
    ax.set_ylim(0.0, top * 1.6 if top > 0 else 1.0)
    ax.grid(True, alpha=0.3)
    _time_axis(ax, naive)

    bars = ax.twinx()
    rx, ry = envelope(x, rain, columns)
    most = ry[1::2]
    # The most rain of each column, as a bar from the top down; the last bar
    # ends an hour after the last step.
    edges = np.append(rx[0::2], x[-1] + 1.0 / 24.0)
    bars.fill_between(edges, np.append(most, most[-1:]), step="post", color="#3b75c4", alpha=0.45,
                      linewidth=0, label="basin rain (most per column)")
    _rain_axis_and_legend(ax, bars, _finite_max(most), title)
    if long_run:
        _daily_and_duration(fig, grid, naive, flows[outlet], obs_series.get(outlet), outlet)
    _save(fig, path, outputs)


def _daily_and_duration(fig, grid, times, q_out, q_obs, outlet) -> None:
    """The panels of a long run: the daily mean outflow at the outlet and its
    flow-duration curve, the observed ones beside them."""
    days, means = daily_means(times, q_out)
    daily = fig.add_subplot(grid[1, 0])
    if q_obs is not None:
        # The observed means behind the simulated ones, wider, so that both show where they meet.
        obs_days, obs_means = daily_means(times, q_obs)
        daily.plot(obs_days, obs_means, color="tab:red", linewidth=1.6, alpha=0.55, label="observed")
    daily.plot(days, means, color="black", linewidth=0.7, label="simulated")
    daily.set_ylabel("daily mean outflow (m³/s)")
    daily.set_title(f"{outlet}: daily means", fontsize="medium")
    daily.grid(True, alpha=0.3)
    daily.set_ylim(bottom=0.0)
    _time_axis(daily, days)
    daily.legend(loc="upper right", fontsize="small")

    fdc = fig.add_subplot(grid[1, 1])
    p, q = duration_curve(q_out)
    fdc.plot(p, q, color="black", linewidth=1.2, label="simulated")
    if q_obs is not None:
        po, qo = duration_curve(q_obs)
        fdc.plot(po, qo, color="tab:red", linewidth=1.0, label="observed")
    if q.size and (q > 0).any():
        fdc.set_yscale("log")
    fdc.set_xlim(0.0, 100.0)
    fdc.set_xlabel("hours the flow is reached or exceeded (%)")
    fdc.set_ylabel("hourly outflow (m³/s)")
    fdc.set_title(f"{outlet}: flow-duration curve", fontsize="medium")
    fdc.grid(True, which="both", alpha=0.3)
    fdc.legend(loc="upper right", fontsize="small")


def convergence(values: Sequence[float], name: str, path: Any, outputs=None, maximise: bool = True) -> None:
    """Each evaluation's objective as a dot and the best so far as a line."""
    from matplotlib.figure import Figure

    v = np.asarray(values, dtype=np.float64)
    finite = np.where(np.isfinite(v), v, -np.inf if maximise else np.inf)
    best = np.maximum.accumulate(finite) if maximise else np.minimum.accumulate(finite)
    fig = Figure(figsize=(9, 4.5), dpi=110)
    ax = fig.add_subplot(1, 1, 1)
    k = np.arange(1, len(v) + 1)
    label = "evaluation"
    if maximise and np.isfinite(v).any():
        # The axis shows the best 95 % or so; the rest is counted in the legend.
        lo = np.nanpercentile(v[np.isfinite(v)], 5)
        bottom = max(lo, best[-1] - 2.0 * max(best[-1] - lo, 1e-3))
        ax.set_ylim(bottom, best[-1] + 0.05 * max(best[-1] - lo, 0.02))
        below = int(np.count_nonzero(~(v >= bottom)))
        if below:
            label = f"evaluation ({below} below the axis)"
    ax.plot(k, v, linestyle="none", marker=".", markersize=2, color="tab:gray", alpha=0.4, label=label)
    ax.plot(k, best, color="tab:red", linewidth=2, label=f"best so far ({best[-1]:.4f})")
    ax.set_xlabel("evaluation")
    ax.set_ylabel(name)
    ax.set_title(f"calibration: {name} of each evaluation")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right" if maximise else "upper right")
    fig.tight_layout()
    _save(fig, path, outputs)


def calibration_hydrographs(result, path: Any, outputs=None) -> None:
    """Observed and simulated outflow at the calibrated reach, one panel per
    period, the period's metrics in its title."""
    from matplotlib.figure import Figure

    periods = [(name, p) for name, p in result.periods.items() if p is not None]
    fig = Figure(figsize=(12, 3.8 * len(periods)), dpi=110)
    times = _naive(result.timestamps)
    for k, (name, (a, b)) in enumerate(periods):
        ax = fig.add_subplot(len(periods), 1, k + 1)
        m = result.metrics[name]
        ax.plot(times[a:b], result.observed[a:b], linestyle="none", marker="o", markersize=2.5,
                markerfacecolor="none", color="black", alpha=0.7, label="observed")
        ax.plot(times[a:b], result.series[a:b], color="tab:blue", linewidth=1.6, label="simulated (calibrated)")
        ax.set_title(f"{name} at {result.reach}: KGE {m['kge']:.3f}, NSE {m['nse']:.3f}, "
                     f"PBIAS {m['pbias']:.1f} %, peak error {m['peak_error']:+.2f} m³/s", fontsize="medium")
        ax.set_ylabel("outflow (m³/s)")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper right")
        _time_axis(ax, times[a:b])
    fig.tight_layout()
    _save(fig, path, outputs)


#: The percentiles over the members that :func:`ensemble_band` draws.
BAND_PERCENTILES = (5, 25, 50, 75, 95)


def ensemble_band(times, series, path: Any, outputs=None, observed=None, reach: str = "",
                  quantity: str = "outflow", unit: str = "m³/s", band=None) -> None:
    """The median and the 5-95 % and 25-75 % bands of an ensemble (members x
    steps), with observations as dots. ``band``: the percentiles of
    :data:`BAND_PERCENTILES` at each step worked out already (percentiles x
    steps); ``series`` is then the number of members."""
    from matplotlib.figure import Figure

    times = _naive(times)
    q = np.percentile(np.asarray(series), BAND_PERCENTILES, axis=0) if band is None else np.asarray(band)
    fig = Figure(figsize=(12, 4.8), dpi=110)
    ax = fig.add_subplot(1, 1, 1)
    ax.fill_between(times, q[0], q[4], color="tab:blue", alpha=0.2, linewidth=0, label="5-95 %")
    ax.fill_between(times, q[1], q[3], color="tab:blue", alpha=0.4, linewidth=0, label="25-75 %")
    ax.plot(times, q[2], color="tab:blue", linewidth=1.5, label="median")
    if observed is not None:
        ax.plot(times, observed, linestyle="none", marker="o", markersize=2.2, markerfacecolor="none",
                color="black", alpha=0.7, label="observed")
    ax.set_ylabel(f"{quantity} ({unit})")
    ax.set_title(f"ensemble of {len(series) if band is None else int(series)} members at {reach}")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right")
    _time_axis(ax, times)
    fig.tight_layout()
    _save(fig, path, outputs)


def sensitivity_bars(names: Sequence[str], indices: Dict[str, Sequence[float]], path: Any, outputs=None,
                     errors: Optional[Dict[str, Sequence[float]]] = None, title: str = "",
                     ylabel: str = "") -> None:
    """Sensitivity indices as grouped bars, one group per parameter."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(max(6, 1.2 * len(names) + 3), 4.8), dpi=110)
    ax = fig.add_subplot(1, 1, 1)
    width = 0.8 / max(len(indices), 1)
    x = np.arange(len(names))
    for k, (label, values) in enumerate(indices.items()):
        err = None if errors is None else errors.get(label)
        ax.bar(x + (k - (len(indices) - 1) / 2) * width, values, width, yerr=err, capsize=3, label=label)
    ax.set_xticks(x)
    ax.set_xticklabels(names, rotation=20, ha="right")
    ax.axhline(0, color="black", linewidth=0.8)
    ax.grid(True, axis="y", alpha=0.3)
    if ylabel:
        ax.set_ylabel(ylabel)
    ax.legend()
    ax.set_title(title)
    fig.tight_layout()
    _save(fig, path, outputs)
