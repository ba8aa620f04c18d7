"""The warning that an HRU's infiltration layer is full: it names the HRU and the first step that
found the layer without room, once per HRU and run, on every path of a run; an HRU that recovers
between storms, or whose layer never fills, gives none."""
import contextlib
import copy
import io
import warnings

import pytest

np = pytest.importorskip("numpy")

import quellmar  # noqa: E402
from quellmar import _engine, core, fast  # noqa: E402
from basins import G, chan, hours, hru  # noqa: E402

N = 10
TIMES = hours(N)
STEADY = [1.0] * N  # 1 mm in every hour
SHOWERS = [1.0, 0.0] * (N // 2)  # 1 mm in every other hour


def basin_args(rain, **fields):
    """Two reaches with an HRU each. HRU 2 of reach a: a layer of 2 m, which the run's 10 mm
    never fill. HRU 1 of reach b: a layer of 0.02 m behind a front at 0.2 in a soil of porosity
    0.45 has 5 mm of room, and each mm that infiltrates takes 2 mm of it (1 mm behind the front,
    1 mm of deficit), so three hours of 1 mm fill it and the next step finds it full."""
    deep = hru(2, layer_depth_m=2.0, garto_F=0.0)
    shallow = hru(1, layer_depth_m=0.02, garto_F=0.0, **fields)
    chan_db = {"a": chan("a", deep, res_k=3.0), "b": chan("b", shallow, upstream=["a"], res_k=5.0)}
    return (copy.deepcopy(G), chan_db, ["a", "b"], {"g1": list(rain)}, TIMES)


def label(k):
    return TIMES[k].strftime(core.TIME_LABEL_FORMAT)


def caught(run):
    """The LayerFullWarnings of `run()` as (hru, reach, time, text), in order."""
    with warnings.catch_warnings(record=True) as got, contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("always")
        run()
    return [(w.message.hru, w.message.reach, w.message.time, str(w.message)) for w in got
            if issubclass(w.category, quellmar.LayerFullWarning)]


@contextlib.contextmanager
def num_path():
    was = _engine.set_plain_path(False)
    try:
        yield
    finally:
        _engine.set_plain_path(was)


def run_plain(args):
    fast.prepare(*args).run()
    assert _engine.last_run_path()[0] == "plain"


def run_num(args):
    with num_path():
        fast.prepare(*args).run(("outflow", "et"))
    assert _engine.last_run_path()[0] == "num"


class Record(dict):
    """An HRU record that is not an exact dict: simulate steps it over Python numbers."""


def simulate_over_python_numbers(args):
    g, chan_db, order, precip, times = args
    for c in chan_db.values():
        c["hru"] = Record(c["hru"])
        c["lateral_hrus"] = [c["hru"]]
    core.simulate(g, chan_db, order, precip, times)


def run_split(args):
    """The run split through a state before the layer fills: the second part finds it full."""
    basin = fast.prepare(*args)
    basin.run(state=basin.run(steps=2).state)


PATHS = {
    "simulate": lambda args: core.simulate(*args),
    "simulate over Python numbers": simulate_over_python_numbers,
    "engine plain": run_plain,
    "engine num": run_num,
    "engine with report": lambda args: fast.prepare(*args).run(report=True),
    "state and continued run": run_split,
    "run_many on threads": lambda args: fast.prepare(*args).run_many([{}], threads=2),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("rain, fields, step, says", [
    (STEADY, {}, 3, ["HRU 1: the infiltration layer is full from", "on: all rain runs off",
                     "set garto_recovery_h in the [hru] table (hours, for example 96"]),
    (SHOWERS, {}, 5, ["is full from"]),  # found full in the dry hour after the third shower
    # recovery needs dry hours: rain in every hour fills the layer all the same
    (STEADY, {"garto_recovery_h": 1.0}, 3, ["HRU 1: the infiltration layer is full at",
                                            "a shorter garto_recovery_h or a deeper layer_depth_m"]),
], ids=["steady rain", "showers", "steady rain with recovery"])
def test_the_warning_names_the_hru_and_the_first_step_found_full(path, rain, fields, step, says):
    got = caught(lambda: PATHS[path](basin_args(rain, **fields)))
    assert [(h, r, t) for h, r, t, _ in got] == [(1, "b", label(step))]
    text = got[0][3]
    assert label(step) in text
    for part in says:
        assert part in text


@pytest.mark.parametrize("path", PATHS)
def test_an_hru_that_recovers_between_showers_gives_no_warning(path):
    assert caught(lambda: PATHS[path](basin_args(SHOWERS, garto_recovery_h=1.0))) == []


def test_each_run_warns_for_itself_and_names_an_hru_without_id_by_its_reach():
    args = basin_args(STEADY, hru_id=None)
    basin = fast.prepare(*args)
    for _ in range(2):  # a second run of the same basin warns again
        got = caught(basin.run)
        assert [(h, r, t) for h, r, t, _ in got] == [(None, "b", label(3))]
        assert got[0][3].startswith("the HRU of reach b: the infiltration layer is full from")
    assert caught(lambda: core.simulate(*copy.deepcopy(args))) == [(None, "b", label(3), got[0][3])]


def test_run_many_warns_once_per_member_whose_layer_fills():
    basin = fast.prepare(*basin_args(STEADY))
    members = [{}, {"hru": {"layer_depth_m": {1: 1.0}}}, {"hru": {"garto_recovery_h": 2.0}}, {}]
    got = caught(lambda: basin.run_many(members, threads=4))
    # members 0 and 3 without recovery, member 2 with it (rain in every hour); member 1 never fills
    assert [(h, r, t) for h, r, t, _ in got] == [(1, "b", label(3))] * 3
    assert sorted("is full at" in text for *_, text in got) == [False, False, True]


@pytest.mark.parametrize("threads", [1, 3])
def test_run_many_warns_in_member_order_across_batches(threads):
    # Layers that fill at different hours, and one that never fills, over
    # several batches of members: the warnings come as a loop of single runs gives them.
    basin = fast.prepare(*basin_args(STEADY))
    members = [{"hru": {"layer_depth_m": {1: d}}} for d in (0.02, 1.0, 0.03, 0.04) * 40]
    expected = [w for m in members for w in caught(lambda: basin.run(**m))]
    assert len({t for _, _, t, _ in expected}) == 3
    assert caught(lambda: basin.run_many(members, threads=threads)) == expected


def test_the_warning_is_a_user_warning_that_can_be_filtered():
    assert issubclass(quellmar.LayerFullWarning, UserWarning)
    assert quellmar.LayerFullWarning is core.LayerFullWarning
    with warnings.catch_warnings():
        warnings.simplefilter("error", quellmar.LayerFullWarning)
        with pytest.raises(quellmar.LayerFullWarning, match="HRU 1"):
            fast.prepare(*basin_args(STEADY)).run()
        warnings.simplefilter("ignore", quellmar.LayerFullWarning)
        assert fast.prepare(*basin_args(STEADY)).run().outflow.shape == (N, 2)
