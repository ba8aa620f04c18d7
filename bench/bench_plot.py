"""Time of `quellmar run --plot` on a long run of the example basin.

Writes a forcing table of STEPS hours (the example's forcing repeated with new
times, five years by default) and an observed-discharge table over it, then
runs, side by side in this one process: `quellmar run --quiet` alone, with
`--plot`, and with `--plot --obs`, each the shortest of three runs. The
plot's own time is the difference.

    python bench/bench_plot.py [steps]
"""
import io
import os
import sys
import tempfile
import time

import quellmar
from quellmar import cli

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_long_run import long_forcing  # noqa: E402


def observed_table(forcing, dest, every=3):
    """The outlet's flow of the example as observations: the forcing's times,
    a value on every `every`-th hour (the rest blank), from a run of the basin."""
    from quellmar import fast

    params = os.path.join(os.path.dirname(forcing), "basin", "params.csv")
    res = fast.from_files(params, forcing).run()
    outlet = res.reaches[-1]
    q = res.outflow[:, -1]
    with open(dest, "w", encoding="utf-8") as fh:
        fh.write(f"time,{outlet}\n")
        for k, (t, v) in enumerate(zip(res.timestamps, q)):
            fh.write(f"{t:%Y-%m-%d %H:%M},{float(v) * 1.1:.4f}\n" if k % every == 0 else f"{t:%Y-%m-%d %H:%M},\n")


def timed(argv, repeat=3):
    """The shortest wall time of ``repeat`` runs of the command (the least
    disturbed by other work on the machine)."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        code = cli.main(argv)
        best = min(best, time.perf_counter() - t0)
        if code != 0:
            raise SystemExit(f"quellmar {' '.join(argv)} failed")
    return best


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 43_848
    with tempfile.TemporaryDirectory() as folder:
        cli.copy_example(os.path.join(folder, "basin"))
        params = os.path.join(folder, "basin", "params.csv")
        data = os.path.join(folder, "long.csv")
        long_forcing(os.path.join(folder, "basin", "data-test.csv"), data, steps)
        obs = os.path.join(folder, "obs.csv")
        observed_table(data, obs)
        out = [os.path.join(folder, name) for name in ("outlet.csv", "QJ.csv")]
        base = ["run", params, "--data", data, "--quiet", "--outlet", out[0], "--qj", out[1]]
        print(f"example basin, {steps} hourly steps (quellmar {quellmar.__version__})")
        sink = io.StringIO()
        stdout, sys.stdout = sys.stdout, sink
        try:
            timed(base, repeat=1)  # imports and caches warm
            run_only = timed(base)
            plot = timed(base + ["--plot", os.path.join(folder, "plot.png")])
            plot_obs = timed(base + ["--plot", os.path.join(folder, "plot_obs.png"), "--obs", obs])
            run_obs = timed(base + ["--obs", obs])
        finally:
            sys.stdout = stdout
        print(f"  run:                    {run_only:6.2f} s")
        print(f"  run --plot:             {plot:6.2f} s  (the plot {plot - run_only:5.2f} s)")
        print(f"  run --obs:              {run_obs:6.2f} s")
        print(f"  run --plot --obs:       {plot_obs:6.2f} s  (the plot {plot_obs - run_obs:5.2f} s)")


if __name__ == "__main__":
    main()
