"""The hydrograph of long runs: envelopes that keep every peak, the rain axis
scaled to the data, observations overlaid, daily means and the flow-duration
curve."""
import datetime as dt
import math
import statistics

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("matplotlib")

from quellmar import plot  # noqa: E402


def hourly(n, start=dt.datetime(2021, 3, 1, 21)):
    return [start + dt.timedelta(hours=k) for k in range(n)]


@pytest.mark.parametrize("n, columns", [(10_000, 900), (901, 900), (1000, 7), (50, 900)])
def test_the_envelope_keeps_the_least_and_the_most_value_of_every_column(n, columns):
    rng = np.random.default_rng(n)
    y = rng.gamma(0.5, 2.0, n)
    y[rng.integers(0, n, 5)] = 1e3  # single-step peaks anywhere
    x = np.arange(n, dtype=np.float64)
    ex, ey = plot.envelope(x, y, columns)
    assert ey.max() == y.max() and ey.min() == y.min()
    lo, hi = ey[0::2], ey[1::2]
    starts = ex[0::2].astype(np.int64)
    assert starts[0] == 0 and len(starts) == min(n, columns) and (np.diff(starts) > 0).all()
    stops = np.append(starts[1:], n)
    for a, b, low, high in zip(starts, stops, lo, hi):
        assert (low, high) == (y[a:b].min(), y[a:b].max())


def test_the_envelope_leaves_out_gaps_and_keeps_an_empty_column_empty():
    y = np.array([1.0, np.nan, 3.0, np.nan, np.nan, np.nan, 0.5, 2.0])
    ex, ey = plot.envelope(np.arange(8.0), y, 4)
    assert ey[:2].tolist() == [1.0, 1.0] and ey[2:4].tolist() == [3.0, 3.0]
    assert np.isnan(ey[4:6]).all() and ey[6:].tolist() == [0.5, 2.0]


def test_daily_means_are_the_means_of_each_calendar_days_steps():
    times = hourly(75)  # from 21:00: a day of 3 hours, three whole days, a day of 0 hours more
    y = np.array([float(k % 11) for k in range(75)])
    y[10:34] = np.nan  # the whole of 2 March unobserved
    y[40] = np.nan
    days, means = plot.daily_means(times, y)
    by_day = {}
    for t, v in zip(times, y):
        by_day.setdefault(t.date(), []).append(v)
    assert [d.date() for d in days] == list(by_day)
    for d, m in zip(days, means):
        kept = [v for v in by_day[d.date()] if not math.isnan(v)]
        if kept:
            assert m == pytest.approx(statistics.fmean(kept), rel=1e-12)
        else:
            assert math.isnan(m)


def test_the_duration_curve_runs_from_the_highest_to_the_lowest_flow():
    y = np.array([3.0, np.nan, 1.0, 7.0, 2.0, 2.0])
    p, q = plot.duration_curve(y)
    assert q.tolist() == [7.0, 3.0, 2.0, 2.0, 1.0]
    assert p.tolist() == pytest.approx([100.0 * k / 6 for k in range(1, 6)])
    p, q = plot.duration_curve(np.linspace(0.0, 1.0, 10_001), points=100)
    assert len(q) <= 100 and q[0] == 1.0 and q[-1] == 0.0 and (np.diff(q) <= 0).all()


class Obs:
    def __init__(self, reaches, series):
        self.reaches, self._series = reaches, series

    def series(self, cid):
        return self._series[cid]


def drawn(monkeypatch, n, observed=None):
    """The figure draw_hydrograph makes for a run of n hours of two reaches."""
    figures = []
    monkeypatch.setattr(plot, "_save", lambda fig, path, outputs: figures.append(fig))
    rng = np.random.default_rng(3)
    rain = np.where(rng.random(n) < 0.05, rng.gamma(1.0, 2.0, n), 0.0)
    rain[n // 3] = 37.5  # one cloudburst
    q_out = np.convolve(rain, np.exp(-np.arange(48) / 8.0))[:n] + 1.0
    q_out[n // 2] = 480.0  # a one-hour peak
    flows = {"up": q_out / 3.0, "out": q_out}
    chan_db = {"up": {"name": "Brook"}, "out": {"name": "River"}}
    plot.draw_hydrograph(hourly(n), flows, rain, chan_db, ["up", "out"], "h.png", title="t", observed=observed)
    return figures[0], rain, q_out


@pytest.mark.parametrize("n, panels", [(500, 2), (1200, 2), (5 * 8766, 4)])
def test_every_peak_shows_and_the_rain_axis_fits_the_rain(monkeypatch, n, panels):
    fig, rain, q_out = drawn(monkeypatch, n)
    assert len(fig.axes) == panels
    ax, bars = fig.axes[0], fig.axes[1]
    outlet = [ln for ln in ax.get_lines() if ln.get_label().startswith("out ")][0]
    assert np.nanmax(np.asarray(outlet.get_ydata(), dtype=float)) == 480.0
    assert bars.get_ylim() == (3.0 * 37.5, 0.0)  # inverted, from the top, three times the most rain
    # The legend stands beside the axes, not over the curves.
    legend = ax.get_legend()
    assert legend.get_window_extent().x0 >= ax.get_window_extent().x1


def test_a_long_run_overlays_the_observations_and_adds_daily_means_and_durations(monkeypatch):
    n = 3 * 8766
    obs = np.full(n, np.nan)
    obs[::5] = 2.0
    obs[n // 2] = 777.0
    fig, _rain, q_out = drawn(monkeypatch, n, observed=Obs(["out"], {"out": obs}))
    ax, _bars, daily, fdc = fig.axes
    observed = [ln for ln in ax.get_lines() if ln.get_label() == "out observed"][0]
    assert np.nanmax(np.asarray(observed.get_ydata(), dtype=float)) == 777.0
    assert [ln.get_label() for ln in daily.get_lines()] == ["observed", "simulated"]
    sim_days = daily.get_lines()[1]
    assert len(sim_days.get_xdata()) == len({t.date() for t in hourly(n)})
    assert fdc.get_yscale() == "log"
    curve = fdc.get_lines()[0]
    assert curve.get_ydata()[0] == q_out.max() and curve.get_ydata()[-1] == q_out.min()
