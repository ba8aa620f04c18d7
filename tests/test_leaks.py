"""Repeated calls of every function of quellmar.core, succeeding and failing,
do not grow the memory of the process: no reference kept by mistake, no C++
allocation left behind."""
import copy
import gc
import os
import sys
import tracemalloc

import pytest

from quellmar import core
from basins import G, TYPE_FIELDS, chan, hours, hru, storm

H = hru(1, "g", 10.0)
OFP = hru(2, "g", 10.0, ofp_alpha=2.0, ofp_length=60.0, ofp_route_time=5.0)
KW = dict(TYPE_FIELDS[4], name="k")


def small_basin(res_k=3.0):
    h = hru(1, "g", 5.0)
    c = {"a": chan("a", h, res_k=res_k), "b": chan("b", hru(2, "g", 8.0), upstream=["a"], chan_type=5, chan_lag=2.0)}
    return (G, c, ["a", "b"], {"g": storm(12)}), {"timestamps": hours(12)}


def quiet_simulate(args, kwargs):
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):
        return core.simulate(*copy.deepcopy(args), **kwargs)


# (name, a succeeding call, a failing call)
CALLS = [
    ("compute_epan_pet", lambda: core.compute_epan_pet(5.0, 0.7), lambda: core.compute_epan_pet("5", 0.7)),
    ("compute_hamon_pet", lambda: core.compute_hamon_pet(0.55, 15.0), lambda: core.compute_hamon_pet(0.55, None)),
    ("_green_ampt_infil", lambda: core._green_ampt_infil(dict(H), 5.0), lambda: core._green_ampt_infil({}, 5.0)),
    ("_interflow_recession", lambda: core._interflow_recession(0.1, 0.3, 1.0, 2.0, 1.0, 0.5),
     lambda: core._interflow_recession(0.1, 0.3, "1", 2.0, 1.0, 0.5)),
    ("calculate_hru_runoff", lambda: core.calculate_hru_runoff(dict(H), 5.0, 0.1),
     lambda: core.calculate_hru_runoff({"hru_area": 1.0}, 5.0, 0.1)),
    ("basin_runoff", lambda: core.basin_runoff([dict(H), dict(H)], 5.0, 0.1),
     lambda: core.basin_runoff([dict(H), {}], 5.0, 0.1)),
    ("route_muskingum", lambda: core.route_muskingum(3.0, 0.2, 1.0, 5.0, 4.0, 3.0),
     lambda: core.route_muskingum(3.0, 0.2, 1.0, None, 4.0, 3.0)),
    ("compute_muskingum_cunge_params", lambda: core.compute_muskingum_cunge_params(8.0, 0.002, 0.035, 20.0, 15.0),
     lambda: core.compute_muskingum_cunge_params(-8.0, 0.002, 0.035, 20.0, 15.0)),
    ("kinematic_wave_params", lambda: core.kinematic_wave_params(dict(TYPE_FIELDS[102]), 10.0),
     lambda: core.kinematic_wave_params({"chan_type": 102}, 10.0)),
    ("route_kinematic_wave", lambda: core.route_kinematic_wave(dict(KW), 5.0, [0.0] * 4, 0.5, 0.1),
     lambda: core.route_kinematic_wave({}, 5.0, [0.0] * 4)),
    ("route_lag", lambda: core.route_lag(2.0, 5.0, [0.0, 1.0]), lambda: core.route_lag(2.0, 5.0, None)),
    ("route_overland_wave", lambda: core.route_overland_wave(copy.deepcopy(OFP), 5.0),
     lambda: core.route_overland_wave(dict(copy.deepcopy(OFP), ofp_length="60"), 5.0)),
    ("simulate", lambda: quiet_simulate(*small_basin()), lambda: core.simulate(G, {}, ["a"])),
    ("simulate, a run that fails", lambda: quiet_simulate(*small_basin()),
     lambda: quiet_simulate(*small_basin(res_k=0.0))),
]

def rss_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def call(fn):
    try:
        fn()
    except Exception:  # noqa: BLE001 - the failing calls are the point
        pass


def measure(name: str) -> dict:
    """Memory growth over repeated good and failing calls of one function, in this process."""
    _, good, bad = next(c for c in CALLS if c[0] == name)
    with pytest.raises(Exception):
        bad()  # the failing call does fail
    good()
    rounds = 2000 if name.startswith("simulate") else 20000

    def run(n):
        # The succeeding and the failing calls in turns of their own (a failed
        # run between two good ones leaves the interpreter's frame storage of
        # CPython 3.11 grown, whatever ran; not memory of this module).
        for _ in range(n):
            call(good)
        for _ in range(n):
            call(bad)

    run(rounds)  # warm caches, interned names, allocator pools
    gc.collect()
    tracemalloc.start()
    traced = tracemalloc.get_traced_memory()[0]
    rss = rss_bytes()
    run(rounds)
    gc.collect()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced
    tracemalloc.stop()
    return {"rounds": rounds, "traced": traced_growth, "rss": rss_bytes() - rss}


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc for the resident size")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer holds freed memory back: the resident size grows by design")
@pytest.mark.parametrize("name", [c[0] for c in CALLS])
def test_repeated_calls_do_not_grow_memory(name):
    # Measured in a process of its own: threads left by other tests (a cluster's
    # event loop) would allocate meanwhile and blur the figures.
    import json
    import subprocess

    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import json, test_leaks; print(json.dumps(test_leaks.measure({name!r})))"
    out = subprocess.run([sys.executable, "-c", code], cwd=here, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.strip().splitlines()[-1])
    rounds = got["rounds"]
    # A leak of one object or one small buffer per call would be >= 2 x 16 x rounds bytes;
    # a run of the small basin makes dozens of objects a step, so for it a leak of
    # one per step shows at 48 bytes a round (the interpreter's own caches settle
    # at a few bytes a round).
    limit = (48 if name.startswith("simulate") else 16) * rounds
    assert got["traced"] < limit, f"Python objects: +{got['traced']} bytes over {rounds} rounds"
    assert got["rss"] < 512 * 1024, f"resident size: +{got['rss']} bytes over {rounds} rounds"
