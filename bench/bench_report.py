"""Size and opening time of the interactive reports.

Makes a forcing table and an observed-discharge table of STEPS hours (the
example's, repeated with new times: one year by default, 23 years for the
long run whose series are drawn as envelopes), writes the report of
`quellmar run --obs ... --html` of each, and opens each in headless Chromium
(Playwright over Debian's chromium, the network blocked) five times: the
time from the start of the navigation until every chart has drawn.

    python bench/bench_report.py [steps ...]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_long_run import long_forcing

from quellmar import cli

CHROMIUM = "/usr/bin/chromium"
def open_times(path, repeat=5):
    from playwright.sync_api import sync_playwright

    times = []
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM)
        for _ in range(repeat):
            page = browser.new_page(viewport={"width": 1400, "height": 900})
            page.route("**/*", lambda r: r.continue_() if r.request.url.startswith("file:") else r.abort())
            t0 = time.perf_counter()
            page.goto(Path(path).resolve().as_uri())
            page.wait_for_function("() => window.Bokeh !== undefined && Bokeh.documents.length > 0 "
                                   "&& Bokeh.documents[0].is_idle")
            times.append(time.perf_counter() - t0)
            page.close()
        browser.close()
    return times


def main():
    steps_list = [int(a) for a in sys.argv[1:]] or [8760, 200_000]
    with tempfile.TemporaryDirectory() as folder:
        cli.copy_example(os.path.join(folder, "basin"))
        basin = os.path.join(folder, "basin")
        for steps in steps_list:
            data = os.path.join(folder, f"forcing-{steps}.csv")
            obs = os.path.join(folder, f"obs-{steps}.csv")
            html = os.path.join(folder, f"run-{steps}.html")
            long_forcing(os.path.join(basin, "data-test.csv"), data, steps)
            long_forcing(os.path.join(basin, "obs.csv"), obs, steps)
            t0 = time.perf_counter()
            subprocess.run([sys.executable, "-m", "quellmar", "run", os.path.join(basin, "params.csv"), "--data",
                            data, "--obs", obs, "--quiet", "--outlet", os.path.join(folder, "o.csv"), "--qj",
                            os.path.join(folder, "q.csv"), "--html", html, "--html-reach", "R3",
                            "--html-reach", "R8"], check=True, stdout=subprocess.DEVNULL, cwd=folder)
            wall = time.perf_counter() - t0
            times = open_times(html)
            print(f"example basin, {steps} hourly steps, 2 reaches drawn, observations: report "
                  f"{os.path.getsize(html) / 1e6:.2f} MB; quellmar run with --html {wall:.2f} s; opened in "
                  f"{min(times):.2f} to {max(times):.2f} s (median {statistics.median(times):.2f} s, "
                  f"{len(times)} times)")


if __name__ == "__main__":
    main()
