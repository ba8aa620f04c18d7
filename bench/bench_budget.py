"""The cost of a water budget against the run it draws up, side by side, and
how well it closes.

On the synthetic basin (every channel type, diversions), and on the example
basin: the best of several runs keeping the outflow, and the best of several
budgets of the same run (the budget makes the run itself, keeping what it
needs, and reads the storages at its start and end). Prints the times and
their ratio. Then, on the seeded random basins of the tests (every routing
method, overland planes, recovery, diversions), per routing method the
largest residual and the largest named scheme error, each over the water
the reach turned over.

    python bench/bench_budget.py [reaches] [steps] [seeds]
"""
import collections
import copy
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from basins import seeded_basin  # noqa: E402
from bench_simulate import best_of  # noqa: E402
from synthetic import basin  # noqa: E402

import quellmar  # noqa: E402
from quellmar import fast  # noqa: E402
from quellmar.analysis.budget import budget  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach", "params.csv")


def compare(name, prepared, repeats=15):
    # Interleaved, so that both see the same load of the machine; the best of each.
    t_run = t_budget = float("inf")
    for _ in range(repeats):
        t_run = min(t_run, best_of(lambda _: prepared.run(["outflow"]), 1))
        t_budget = min(t_budget, best_of(lambda _: budget(prepared), 1))
    print(f"{name:38s} run {1e3 * t_run:9.2f} ms   budget {1e3 * t_budget:9.2f} ms   "
          f"budget / run {t_budget / t_run:5.2f}")


def closure(seeds):
    worst, named, reaches = collections.defaultdict(float), collections.defaultdict(float), collections.Counter()
    for seed in range(seeds):
        args, kwargs = seeded_basin(seed, steps=720)
        for row in budget(fast.prepare(*copy.deepcopy(args), **kwargs)).reaches:
            turnover = sum(abs(v) for k, v in row.items()
                           if k not in ("reach", "method", "residual", "residual_hru", "residual_channel"))
            m = row["method"]
            reaches[m] += 1
            worst[m] = max(worst[m], abs(row["residual"]) / turnover)
            named[m] = max(named[m], abs(row["scheme_error"]) / turnover)
    print(f"\n{seeds} seeded random basins of 720 hours; largest share of each reach's turnover:")
    print(f"{'method':20s} {'reaches':>7s} {'residual':>10s} {'named scheme error':>19s}")
    for m in sorted(reaches):
        print(f"{m:20s} {reaches[m]:7d} {worst[m]:10.1e} {named[m]:19.1e}")


def main():
    n_reaches = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    n_steps = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    seeds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    g, chan_db, order, forcing = basin(n_reaches, n_steps)
    prepared = fast.prepare(g, chan_db, order, forcing["precip"], forcing["timestamps"],
                            resobs_by_idx=forcing["resobs_by_idx"], fenhong_by_idx=forcing["fenhong_by_idx"])
    compare(f"synthetic, {n_reaches} reaches x {n_steps} steps", prepared)
    example = fast.from_files(EXAMPLE)
    compare(f"example, {len(example.reaches)} reaches x {example.n_steps} steps", example)
    closure(seeds)


if __name__ == "__main__":
    main()
