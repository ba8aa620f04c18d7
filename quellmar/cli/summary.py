"""The summary a run ends with: one line of its figures, and one line of the
fit at every observed reach."""
from __future__ import annotations

import math
from typing import Any, Callable, Dict, Sequence

from .. import writers


def _floats(series: Any) -> Sequence[float]:
    """A series as Python floats (a NumPy array's values through ``tolist``)."""
    return series.tolist() if hasattr(series, "tolist") else series


def summarize(timestamps: Sequence[Any], topo_order: Sequence[Any], flow: Callable[[Any], Any],
              rain: Sequence[float], max_abs_bal: float) -> Dict[str, Any]:
    """Figures of a run: steps, reaches, the outlet's peak (m3/s) and its
    time (the first step of the highest outflow), the basin rain (mm over
    the run) and the largest |bal| (mm). ``flow(reach)`` is the outflow of a
    reach per step (the outlet is the last reach of ``topo_order``), ``rain``
    the basin rain per step."""
    outlet = topo_order[-1] if len(topo_order) else None
    peak = None
    peak_time = None
    if outlet is not None:
        for ts, q in zip(timestamps, _floats(flow(outlet))):
            if peak is None or q > peak:
                peak, peak_time = q, ts
    return {
        "steps": len(timestamps),
        "reaches": len(topo_order),
        "outlet": outlet,
        "peak": peak,
        "peak_time": peak_time,
        "rain_mm": math.fsum(rain),
        "max_abs_bal": max_abs_bal,
    }


def summary_line(s: Dict[str, Any], wall: float, outputs: Sequence[str]) -> str:
    parts = [f"{s['steps']} steps", f"{s['reaches']} reaches"]
    if s["peak"] is not None:
        when = writers.time_text(s["peak_time"])
        parts.append(f"outlet {s['outlet']} peak {s['peak']:.3f} m3/s at {when}")
    parts.append(f"basin rain {s['rain_mm']:.1f} mm")
    parts.append(f"max |bal| {s['max_abs_bal']:.2e} mm")
    if "budget_residual" in s:
        parts.append(f"budget residual {s['budget_residual']:.3g} m3")
    parts.append(f"{wall:.2f} s")
    line = "quellmar: " + ", ".join(parts)
    if outputs:
        line += "; wrote " + ", ".join(outputs)
    return line


def filled_line(filled: Dict[str, int]) -> str:
    """The summary line of the forcing values that the fill policy filled, by column."""
    total = sum(filled.values())
    each = ", ".join(f"{name} {n}" for name, n in filled.items())
    return f"quellmar: filled {total} missing forcing {'value' if total == 1 else 'values'} ({each})"


def metrics_line(reach: Any, sim: Sequence[float], observed: Any) -> str:
    """One summary line of the fit at an observed reach (figures of a
    billion or more with four significant digits: a line stays a line)."""
    import numpy as np

    from .. import metrics

    obs = observed.step_series(reach)
    n = observed.count(reach)
    hours = observed.step_hours
    if hours == 1:
        head = f"quellmar: observed {reach}: {n} of {len(obs)} steps"
    else:
        # Observations at a coarser step are the means of their steps: so are the simulated flows.
        head = (f"quellmar: observed {reach}: {n} of {len(obs)} steps of {observed.step_text()}, against the "
                f"mean flows of each")
    if n == 0:
        return head + ", no metrics"
    m = metrics.evaluate(observed.at_step(np.asarray(sim, dtype=np.float64)), obs, hours)

    def f(name: str, spec: str = ".3f") -> str:
        return metrics.shown(m[name], spec)

    return (head + f", NSE {f('nse')}, log-NSE {f('log_nse')}, KGE {f('kge')} "
            f"(r {f('r')}, alpha {f('alpha')}, beta {f('beta')}), KGE' {f('kge_prime')}, "
            f"PBIAS {f('pbias', '.1f')} %, RMSE {f('rmse')} m3/s, MAE {f('mae')} m3/s, "
            f"peak error {f('peak_error', '+.3f')} m3/s, peak time error {f('peak_time_error', '+.0f')} h, "
            f"volume error {m['volume_error']:+.4g} m3")
