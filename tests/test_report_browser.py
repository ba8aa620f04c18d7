"""The reports in a real browser: headless Chromium (Debian's package) driven by
Playwright opens each file from disk with every other request refused, and
the checks read the page itself: no console error, each chart's series and
their points from the page's own data objects, zoom changing the shown
range, and a screenshot that shows the charts drawn."""
import os
import shutil
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("bokeh")

from quellmar import cli  # noqa: E402
from quellmar.io.observed import load_observed  # noqa: E402
from quellmar.report import charts, run_report  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
#: The example's observations and forcing repeated over a year.
YEAR = 8760
#: Every named data source of the page: column -> values (NaN as None).
PAGE_DATA = """() => {
  const out = {};
  for (const m of Bokeh.documents[0].all_models) {
    if (!m.name || m.data === undefined) continue;
    const d = m.data instanceof Map ? Object.fromEntries(m.data) : m.data;
    out[m.name] = Object.fromEntries(Object.entries(d).map(([k, v]) =>
      [k, Array.from(v, x => (typeof x === "number" && !Number.isFinite(x)) ? null : x)]));
  }
  return out;
}"""
#: The shown x range of a named chart, and the middle of its drawing area on the page.
CHART = """(name) => {
  const m = [...Bokeh.documents[0].all_models].find(m => m.name === name);
  const view = Bokeh.index.find_one_by_id(m.id);
  const box = view.el.getBoundingClientRect();
  const frame = view.frame.bbox;
  return {start: m.x_range.start, end: m.x_range.end,
          x: box.left + frame.left + frame.width / 2, y: box.top + frame.top + frame.height / 2};
}"""


def _playwright():
    if not os.path.exists(CHROMIUM):
        return None, f"{CHROMIUM} is missing (apt-get install chromium)"
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        return None, "playwright is not installed (pip install playwright)"
    return sync_playwright, ""


@pytest.fixture(scope="module")
def browser():
    start, why = _playwright()
    if start is None:
        # CI installs the browser where it can (.ci/run, with apt-get): missing there, it is a failure.
        if os.environ.get("CI") and shutil.which("apt-get"):
            pytest.fail(f"the browser tests cannot run: {why}")
        pytest.skip(why)
    # The browser and Playwright's driver are not the code under test: they start without the
    # sanitizer runtimes that a sanitizer run preloads into the interpreter.
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        with start() as p:
            b = p.chromium.launch(executable_path=CHROMIUM, env={k: v for k, v in os.environ.items()})
            if preload is not None:
                os.environ["LD_PRELOAD"] = preload
                preload = None
            yield b
            b.close()
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload


class Opened:
    """A report open in the browser, with what the page asked of the network and said on its console."""

    def __init__(self, page, requests, errors):
        self.page, self.requests, self.errors = page, requests, errors

    def data(self):
        return self.page.evaluate(PAGE_DATA)

    def chart(self, name):
        return self.page.evaluate(CHART, name)

    def zoom(self, name):
        """The x range of a chart before and after three steps of the mouse wheel over it."""
        before = self.chart(name)
        self.page.mouse.move(before["x"], before["y"])
        for _ in range(3):
            self.page.mouse.wheel(0, -300)
            self.page.wait_for_timeout(80)
        self.page.wait_for_timeout(200)
        return before, self.chart(name)


@pytest.fixture
def open_report(browser, tmp_path):
    pages = []

    def open_(path):
        context = browser.new_context(viewport={"width": 1400, "height": 1000})
        page = context.new_page()
        requests, errors = [], []

        def only_files(route):
            if route.request.url.startswith("file:"):
                route.continue_()
            else:
                requests.append(route.request.url)
                route.abort()

        page.route("**/*", only_files)
        page.on("console", lambda msg: errors.append(msg.text) if msg.type == "error" else None)
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        page.goto(Path(path).resolve().as_uri())
        page.wait_for_function("() => window.Bokeh !== undefined && Bokeh.documents.length > 0 "
                               "&& Bokeh.documents[0].is_idle", timeout=20_000)
        pages.append((context, page))
        return Opened(page, requests, errors)

    yield open_
    for context, _page in pages:
        context.close()


def _check_clean(opened):
    assert opened.requests == [], opened.requests
    assert opened.errors == [], opened.errors


def _screenshot_shows(opened, path, colours):
    """Take a screenshot and check that it shows each colour (#rrggbb) on some pixels: the charts drew."""
    from PIL import Image

    opened.page.screenshot(path=str(path), full_page=True)
    img = np.asarray(Image.open(path).convert("RGB")).reshape(-1, 3)
    for c in colours:
        rgb = np.array([int(c[k:k + 2], 16) for k in (1, 3, 5)])
        near = np.abs(img.astype(int) - rgb).sum(axis=1) <= 12
        assert near.sum() >= 30, f"{c} is on {near.sum()} pixels of {path}"


def _repeat(src, dest, steps):
    """The table ``src`` (forcing or observations) repeated over ``steps`` hours from 2021-01-01."""
    lines = Path(src).read_text(encoding="utf-8").splitlines()
    head = [ln for ln in lines if ln.startswith("#") or ln.lower().startswith("time")]
    rows = [ln for ln in lines if ln and ln not in head]
    start = datetime(2021, 1, 1)
    out = head + [(start + timedelta(hours=k)).strftime("%Y-%m-%d %H:%M") + "," + rows[k % len(rows)].split(",", 1)[1]
                  for k in range(steps)]
    Path(dest).write_text("\n".join(out) + "\n", encoding="utf-8")


@pytest.fixture(scope="module")
def basin(tmp_path_factory):
    folder = tmp_path_factory.mktemp("report")
    cli.copy_example(folder / "basin")
    b = folder / "basin"
    _repeat(b / "data-test.csv", folder / "year.csv", YEAR)
    _repeat(b / "obs.csv", folder / "year-obs.csv", YEAR)
    return b


def _column(path, name):
    import csv

    with open(path, encoding="utf-8") as fh:
        rows = list(csv.reader(fh))[1:]  # after the line naming the simulation
    k = rows[0].index(name)
    return np.array([float(r[k]) for r in rows[1:]])


def test_run_report_of_a_year(basin, open_report, tmp_path, capsys):
    folder = basin.parent
    html = tmp_path / "run.html"
    status = cli.main(["run", str(basin / "params.csv"), "--data", str(folder / "year.csv"), "--obs",
                       str(folder / "year-obs.csv"), "--quiet", "--outlet", str(tmp_path / "outlet.csv"), "--qj",
                       str(tmp_path / "QJ.csv"), "--html", str(html), "--html-reach", "R3", "--html-reach", "R8"])
    assert status == 0, capsys.readouterr().err
    assert html.stat().st_size < 3_000_000
    opened = open_report(html)
    data = opened.data()
    times = [datetime(2021, 1, 1) + timedelta(hours=k) for k in range(YEAR)]
    observed = load_observed(str(folder / "year-obs.csv"), times).series("R8")
    days = len({t.date() for t in times})
    # An observed daily mean only for a day observed in every hour.
    seen_days = {t.date() for t in times} - {t.date() for t, o in zip(times, observed) if not np.isfinite(o)}
    expected = {"run:hourly:rain": YEAR, "run:hourly:R3:simulated": YEAR, "run:hourly:R8:simulated": YEAR,
                "run:hourly:R8:observed": int(np.isfinite(observed).sum()),
                "run:daily:rain": days, "run:daily:R3:simulated": days, "run:daily:R8:simulated": days,
                "run:daily:R8:observed": len(seen_days),
                "run:duration:R3:simulated": charts.DURATION_POINTS, "run:duration:R8:simulated": charts.DURATION_POINTS,
                "run:duration:R8:observed": charts.DURATION_POINTS}
    got = {name: len(cols["x"]) for name, cols in data.items() if "x" in cols}
    assert got == expected
    # The drawn series are the run's: the outlet table's column, the observations' values.
    outlet = _column(tmp_path / "outlet.csv", "R8")
    assert data["run:hourly:R8:simulated"]["y"] == outlet.tolist()
    assert data["run:hourly:R8:observed"]["y"] == observed[np.isfinite(observed)].tolist()
    assert data["run:daily:R8:simulated"]["y"][1] == pytest.approx(outlet[24:48].mean(), abs=1e-6)
    # The budget chart holds the basin's terms, the fit table a row per month and one for the year.
    terms = data["run:budget:basin"]["term"]
    assert terms[0] == "rain" and terms[-1] == "residual"
    fit_rows = opened.page.eval_on_selector_all('table[data-name="run:fit"] tbody tr', "rows => rows.length")
    assert fit_rows == 13
    before, after = opened.zoom("run:hourly")
    assert after["end"] - after["start"] < 0.8 * (before["end"] - before["start"])
    assert before["start"] <= after["start"] < after["end"] <= before["end"]
    _screenshot_shows(opened, tmp_path / "run.png", [charts.PALETTE[0], charts.PALETTE[1]])
    _check_clean(opened)


def test_long_run_is_drawn_as_envelopes(basin, open_report, tmp_path):
    steps = charts.RAW_POINTS + 4_000
    data_path = tmp_path / "long.csv"
    _repeat(basin / "data-test.csv", data_path, steps)
    html = tmp_path / "long.html"
    run_report(basin / "params.csv", html, data=data_path)
    opened = open_report(html)
    data = opened.data()
    env = data["run:hourly:R8:simulated"]
    assert set(env) == {"x", "lower", "upper"}
    assert len(env["x"]) == charts.ENVELOPE_BUCKETS
    assert len(data["run:hourly:rain"]["x"]) == charts.ENVELOPE_BUCKETS
    daily = data["run:daily:R8:simulated"]
    assert len(daily["y"]) == len({(datetime(2021, 1, 1) + timedelta(hours=k)).date() for k in range(steps)})
    # The envelope keeps the peak of the hourly series and the lowest flow.
    assert max(env["upper"]) >= max(daily["y"])
    assert min(env["lower"]) <= min(daily["y"])
    assert all(lo <= hi for lo, hi in zip(env["lower"], env["upper"]))
    _check_clean(opened)


def test_calibration_report(basin, open_report, tmp_path, capsys):
    html = tmp_path / "cal.html"
    status = cli.main(["calibrate", str(basin / "params.csv"), "--obs", str(basin / "obs.csv"), "--space",
                       str(basin / "space.csv"), "--budget", "60", "--workers", "0", "--calibration",
                       "2023-06-01:2023-06-16", "--validation", "2023-06-17:", "--html", str(html)])
    out, err = capsys.readouterr()
    assert status == 0, err
    assert f"wrote {html}" in out
    opened = open_report(html)
    data = opened.data()
    names = ["soil_moist_max", "conductivity", "res_k[R2]", "chan_rough"]
    evaluations = len(data["calibrate:convergence:evaluations"]["x"])
    assert 0 < evaluations <= 60
    best = data["calibrate:convergence:best"]["y"]
    assert all(b2 >= b1 for b1, b2 in zip(best, best[1:]))   # kge: the best so far only grows
    assert max(data["calibrate:convergence:evaluations"]["y"]) == best[-1]
    for name in names:
        assert len(data[f"calibrate:dotty:{name}:evaluations"]["x"]) == evaluations
    obs = load_observed(str(basin / "obs.csv"), [datetime(2023, 6, 1) + timedelta(hours=k) for k in range(672)])
    r8 = obs.series("R8")
    for period, (a, b) in {"calibration": (0, 16 * 24), "validation": (16 * 24, 672)}.items():
        assert len(data[f"calibrate:{period}:simulated"]["x"]) == b - a
        assert len(data[f"calibrate:{period}:observed"]["x"]) == int(np.isfinite(r8[a:b]).sum())
    bounds = data["calibrate:bounds:values"]
    assert sorted(bounds["name"]) == sorted(names)
    assert all(0.0 <= p <= 1.0 for p in bounds["position"])
    assert all(lo <= v <= hi for lo, v, hi in zip(bounds["lower"], bounds["value"], bounds["upper"]))
    _screenshot_shows(opened, tmp_path / "cal.png", [charts.PALETTE[0], charts.PALETTE[1]])
    _check_clean(opened)


def test_ensemble_report(basin, open_report, tmp_path, capsys):
    html = tmp_path / "ens.html"
    status = cli.main(["ensemble", str(basin / "params.csv"), "--space", str(basin / "space.csv"), "--n", "12",
                       "--workers", "0", "--obs", str(basin / "obs.csv"), "--netcdf", str(tmp_path / "e.nc"),
                       "--html", str(html)])
    assert status == 0, capsys.readouterr().err
    opened = open_report(html)
    data = opened.data()
    for band in ("5-95", "25-75"):
        cols = data[f"ensemble:R8:{band}"]
        assert len(cols["x"]) == 672 and all(lo <= hi for lo, hi in zip(cols["lower"], cols["upper"]))
    members = sorted(n for n in data if n.startswith("ensemble:R8:member:"))
    assert members == [f"ensemble:R8:member:{k}" for k in range(5)]
    assert len(data["ensemble:R8:median"]["y"]) == 672
    for figure in ("peaks", "volumes"):
        assert sum(data[f"ensemble:R8:{figure}"]["count"]) == 12
    before, after = opened.zoom("ensemble:R8")
    assert after["end"] - after["start"] < 0.8 * (before["end"] - before["start"])
    _screenshot_shows(opened, tmp_path / "ens.png", [charts.PALETTE[0]])
    _check_clean(opened)


@pytest.mark.parametrize("method, keys", [("sobol", ("S1", "ST")), ("morris", ("mu_star", "sigma"))])
def test_sensitivity_report(basin, open_report, tmp_path, capsys, method, keys):
    html = tmp_path / "si.html"
    status = cli.main(["sensitivity", str(basin / "params.csv"), "--space", str(basin / "space.csv"), "--method",
                       method, "--n", "8", "--workers", "0", "--netcdf", str(tmp_path / "s.nc"), "--html", str(html)])
    assert status == 0, capsys.readouterr().err
    opened = open_report(html)
    data = opened.data()
    first = data[f"sensitivity:indices:{keys[0]}"]
    second = data[f"sensitivity:indices:{keys[1]}"]
    assert len(first["v"]) == len(second["v"]) == 4
    # Sorted by the total (sobol: ST) or overall (morris: mu*) effect, largest first.
    order = second["v"] if method == "sobol" else first["v"]
    assert order == sorted(order, reverse=True)
    assert [y[0] for y in first["y"]] == [y[0] for y in second["y"]]
    if method == "sobol":
        assert all(lo <= v <= hi for lo, v, hi in zip(first["lo"], first["v"], first["hi"]))
    _screenshot_shows(opened, tmp_path / "si.png", [charts.PALETTE[0], charts.PALETTE[1]])
    _check_clean(opened)


def test_run_report_of_a_period(basin, open_report, tmp_path):
    html = tmp_path / "period.html"
    run_report(basin / "params.csv", html, obs=basin / "obs.csv", reaches=["R3"], period="2023-06-05:2023-06-10")
    opened = open_report(html)
    data = opened.data()
    hourly = data["run:hourly:R3:simulated"]
    assert len(hourly["x"]) == 6 * 24
    assert hourly["x"][0] == (datetime(2023, 6, 5) - datetime(1970, 1, 1)).total_seconds() * 1000.0
    assert len(data["run:daily:R3:simulated"]["x"]) == 6
    # Only the chosen reach is drawn; R8's observations are not R3's.
    assert not [n for n in data if ":R8:" in n]
    # The fit is of the observed reach over the shown period: one row, its observed hours.
    cells = opened.page.eval_on_selector_all('table[data-name="run:fit"] tbody tr td',
                                             "cells => cells.map(c => c.textContent)")
    r8 = load_observed(str(basin / "obs.csv"), [datetime(2023, 6, 1) + timedelta(hours=k) for k in range(672)])
    assert cells[:3] == ["shown period", "R8", str(int(np.isfinite(r8.series("R8")[4 * 24:10 * 24]).sum()))]
    _check_clean(opened)
