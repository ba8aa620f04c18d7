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


def draw_hydrograph(times: Sequence[Any], flows: Dict[Any, Sequence[float]], rain: Sequence[float],
                    chan_db: Dict[Any, Any], topo_order: Sequence[Any], path: Any, title: str = "",
                    outputs=None, observed: Any = None) -> None:
    """:func:`plot_hydrograph` from the series themselves: the outflow of every
    reach by id, m³/s, and the basin rain, mm per hour, per step. With
    ``outputs`` the image is staged in that set of outputs; ``observed`` (a
    :class:`quellmar.io.observed.Observed`) adds each observed series as
    dots in the colour of its reach."""
    from matplotlib.figure import Figure

    rain = list(rain)
    fig = Figure(figsize=(12, 5.5), dpi=110)
    ax = fig.add_subplot(1, 1, 1)
    outlet = topo_order[-1]
    upstream = [cid for cid in topo_order if cid != outlet]
    # Line colours that stay apart from the blue of the rain bars.
    palette = ["tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown",
               "tab:pink", "tab:olive", "tab:cyan", "tab:gray"]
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
    _save(fig, path, outputs)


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
