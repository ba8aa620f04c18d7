"""Every kind of run of the array engine (whole, split through a state, from a
later step, a chain of one-step runs, members in a batch and on threads), with
floats and with ints in the number fields: the plain-double path, and
simulate's bits."""
import contextlib
import copy
import io

import pytest

np = pytest.importorskip("numpy")

from quellmar import _engine, core, fast  # noqa: E402
from basins import every_type_basin  # noqa: E402
from conftest import rounding_mode  # noqa: E402

Q = fast.QUANTITIES
STEPS = 30


def whole_valued_as_ints(args):
    """Every number field that the plain path takes as an int: its whole value made an int."""
    bounds = _engine._exact_ints()
    for rec in args[1].values():
        for r in (rec, rec["hru"]):
            for name, v in list(r.items()):
                if bounds.get(name) and isinstance(v, float) and v.is_integer() and abs(v) <= bounds[name]:
                    r[name] = int(v)


def example(ints):
    g, c, order, f = every_type_basin(STEPS)
    c["I"]["chan_type"] = 77  # a code of no listed type: the linear reservoir
    args = (g, c, order, f["precip"])
    kwargs = dict(timestamps=f["timestamps"], resobs_by_idx=f["resobs_by_idx"], fenhong_by_idx=f["fenhong_by_idx"],
                  tmax_by_step=f["tmax_by_step"], tmin_by_step=f["tmin_by_step"], pet_method="hamon")
    if ints:
        whole_valued_as_ints(args)
    return args, kwargs


@pytest.fixture(params=[False, True], ids=["floats", "ints"])
def inputs(request):
    args, kwargs = example(request.param)
    if request.param:
        kinds = {type(v) for rec in args[1].values() for r in (rec, rec["hru"]) for v in r.values()}
        assert int in kinds
    return args, kwargs


def simulate_arrays(args, kwargs, columns):
    with contextlib.redirect_stdout(io.StringIO()):
        records, _ = core.simulate(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    return {q: np.array([[float(r["steps"][c][q]) for c in columns] for r in records]) for q in Q}


def bits(a):
    return np.ascontiguousarray(a).view(np.int64)


def plain(res):
    assert res.path == ("plain", None) == _engine.last_run_path(), res.path
    return res


def whole(basin):
    res = plain(basin.run(Q))
    return {q: res[q] for q in Q}, res.state


def split(basin):
    first = plain(basin.run(Q, steps=11))
    second = plain(basin.run(Q, state=first.state))
    return {q: np.concatenate([first[q], second[q]]) for q in Q}, second.state


def chain(basin):
    state, parts = plain(basin.run(Q, steps=0)).state, []
    while state.step < basin.n_steps:
        res = plain(basin.run(Q, state=state, steps=1))
        parts.append(res)
        state = res.state
    return {q: np.concatenate([p[q] for p in parts]) for q in Q}, state


def split_by_start(basin):
    # Steps 0-6 from the start, then steps 7-29 from a state saved to plain values and loaded again.
    first = plain(basin.run(Q, steps=7))
    loaded = fast.State.from_dict(basin, first.state.to_dict())
    second = plain(basin.run(Q, state=loaded, start=7))
    return {q: np.concatenate([first[q], second[q]]) for q in Q}, second.state


def same_state(a, b):
    assert repr(a.to_dict()) == repr(b.to_dict())  # values and their types


@pytest.mark.parametrize("kind", [whole, split, chain, split_by_start])
def test_every_kind_of_run_is_plain_and_gives_simulates_bits(inputs, kind):
    args, kwargs = inputs
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    got, end = kind(basin)
    expected = simulate_arrays(args, kwargs, basin.reaches)
    for q in Q:
        assert np.array_equal(bits(got[q]), bits(expected[q])), q
    was = _engine.set_plain_path(False)
    try:
        num = basin.run(Q)
    finally:
        _engine.set_plain_path(was)
    assert num.path[0] == "num"
    same_state(end, num.state)
    assert list(end.to_dict()["hrus"]) == list(num.state.to_dict()["hrus"])


@pytest.mark.parametrize("mode", ["upward", "downward"])
def test_ints_give_simulates_bits_in_every_rounding_mode(mode):
    # The ints the plain path takes meet floats, or each other in exact sums and products.
    args, kwargs = example(ints=True)
    with rounding_mode(mode):
        basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
        got, _ = chain(basin)
        expected = simulate_arrays(args, kwargs, basin.reaches)
    for q in Q:
        assert np.array_equal(bits(got[q]), bits(expected[q])), q


def test_a_run_from_a_later_step_without_a_state_is_the_num_paths(inputs):
    args, kwargs = inputs
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    mine = plain(basin.run(Q, start=9, steps=13))
    was = _engine.set_plain_path(False)
    try:
        theirs = basin.run(Q, start=9, steps=13)
    finally:
        _engine.set_plain_path(was)
    for q in Q:
        assert mine[q].shape == (13, len(basin.reaches))
        assert np.array_equal(bits(mine[q]), bits(theirs[q])), q
    same_state(mine.state, theirs.state)


@pytest.mark.parametrize("threads", [1, 3])
def test_members_with_int_override_arrays_are_plain_and_give_simulates_bits(threads):
    args, kwargs = example(ints=True)
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    lags, res_ks = np.arange(0, 4), np.arange(2, 6)
    ens = basin.run_many(chan={"chan_lag": {"C": lags}, "res_k": {"J": res_ks}}, quantities=Q, threads=threads)
    assert ens.path == ("plain", None)
    for m in (0, 3):
        edited = copy.deepcopy(args)
        edited[1]["C"]["chan_lag"] = int(lags[m])
        edited[1]["J"]["res_k"] = int(res_ks[m])
        expected = simulate_arrays(edited, kwargs, basin.reaches)
        for q in Q:
            assert np.array_equal(bits(ens[q][m]), bits(expected[q])), (m, q)


def test_a_run_that_leaves_the_plain_path_says_so_and_its_state_goes_on_as_it_allows():
    args, kwargs = example(ints=False)
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    state = basin.run(steps=5).state
    with contextlib.redirect_stdout(io.StringIO()):
        reported = basin.run(state=state, steps=3, report=True)
    assert reported.path == ("num", "a run with its report") == _engine.last_run_path()
    assert plain(basin.run(state=reported.state, steps=1)).state.step == 9
    # An int porosity is kept in the state's HRU records: the runs from it stay on the Num path.
    with pytest.warns(fast.NumPathWarning):
        held = basin.run(state=state, steps=3, hru={"porosity": 1})
    after = basin.run(state=held.state, steps=1)
    assert held.path[0] == after.path[0] == "num" and "'porosity' holds an int" in after.path[1]


def test_a_continued_run_that_meets_a_case_for_the_interpreter_is_made_over_num_from_its_state():
    # A negative slow-interflow coefficient is squared by Python once the soil overflows in the storm:
    # the plain run from the state stops there and the run is made again over Num from the same state.
    args, kwargs = example(ints=False)
    args[1]["A"]["hru"].update(initial_water_content=100.0, slowcoef_lin=-0.01, slowcoef_sq=0.3)
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    first = plain(basin.run(Q, steps=3))
    second = basin.run(Q, state=first.state)  # the overflow comes at step 6
    assert second.path[0] == "num" and "to Python's numbers" in second.path[1]
    expected = simulate_arrays(args, kwargs, basin.reaches)
    for q in Q:
        assert np.array_equal(bits(np.concatenate([first[q], second[q]])), bits(expected[q])), q
    was = _engine.set_plain_path(False)
    try:
        same_state(second.state, basin.run(Q).state)
    finally:
        _engine.set_plain_path(was)
