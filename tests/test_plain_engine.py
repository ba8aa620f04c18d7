"""The array engine's plain-double path: taken when every number of a run is a
float (or an int used as a code), equal bit for bit to the Num path and to
simulate, the same exceptions, the Num path for everything else, Ctrl-C
honoured, and runs in threads that give the serial results."""
import contextlib
import copy
import io
import os
import sys
import threading
import time

import pytest
from hypothesis import given, settings

np = pytest.importorskip("numpy")

from quellmar import _engine, core, fast  # noqa: E402
from basins import TYPE_FIELDS, G, chan, every_type_basin, hours, hru, random_basins, storm  # noqa: E402
from conftest import raised, rounding_mode  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
import synthetic  # noqa: E402


@contextlib.contextmanager
def plain_path(on):
    was = _engine.set_plain_path(on)
    try:
        yield
    finally:
        _engine.set_plain_path(was)


def run(basin, quantities=fast.QUANTITIES, plain=True, **overrides):
    """A run and the path it took."""
    with plain_path(plain):
        res = basin.run(quantities, **overrides)
        return res, _engine.last_run_path()


def simulate_arrays(args, kwargs, columns, quantities):
    with contextlib.redirect_stdout(io.StringIO()):
        records, _ = core.simulate(*args, **kwargs)
    return {q: np.array([[float(r["steps"][c][q]) for c in columns] for r in records]) for q in quantities}


def bits(a):
    return np.ascontiguousarray(a).view(np.int64)


def assert_three_way(args, kwargs, expect_plain=True, quantities=fast.QUANTITIES, **overrides):
    """The plain path, the Num path and simulate (on copies of the inputs) agree bit for bit."""
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    mine, path = run(basin, quantities, **overrides)
    assert (path[0] == "plain") == expect_plain, path
    theirs, num_path = run(basin, quantities, plain=False, **overrides)
    assert num_path[0] == "num"
    sim_args = copy.deepcopy(args)
    expected = simulate_arrays(sim_args, copy.deepcopy(kwargs), mine.reaches, quantities)
    for q in quantities:
        assert np.array_equal(bits(mine[q]), bits(theirs[q])), q
        assert np.array_equal(bits(mine[q]), bits(expected[q])), q
    for cid in mine.reaches:
        assert list(mine.hru_states[cid].items()) == list(theirs.hru_states[cid].items()), cid
        for key, value in mine.hru_states[cid].items():
            assert type(value) is type(theirs.hru_states[cid][key]), (cid, key)
    return basin, mine, path


@pytest.mark.parametrize("mode", ["upward", "downward"])
def test_lags_round_halves_to_even_whatever_the_rounding_mode(mode):
    # round() of a lag is the interpreter's on the plain path too: under a
    # directed rounding mode 2.4 hours is still 2 steps and 2.5 still 2.
    c = {"a": chan("a", hru(1, "g", 5.0), chan_type=5, chan_lag=2.4),
         "b": chan("b", hru(2, "g", 8.0), chan_type=5, chan_lag=2.5),
         "c": chan("c", hru(3, "g", 6.0), upstream=["a", "b"], chan_type=5, chan_lag=1.5)}
    args, kwargs = (G, c, ["a", "b", "c"], {"g": storm(12)}), {"timestamps": hours(12)}
    with rounding_mode(mode):
        assert_three_way(args, kwargs, quantities=("outflow",))


@pytest.mark.parametrize("mode", [None, "upward", "downward"], ids=["nearest", "upward", "downward"])
def test_powers_to_the_exponent_one_are_the_interpreters_in_every_rounding_mode(mode):
    # Percolation with ssr2gw_exp 1.0 and a kinematic wave with chan_cmp 1.0
    # raise values to the power 1.0 at every step; the plain path takes such
    # a power as its base only where the C library gives exactly that (round
    # to nearest): in a directed mode the library's pow differs from x.
    wave = dict(TYPE_FIELDS[4], chan_cmp=1.0)
    c = {"a": chan("a", hru(1, "g", 5.0, ssr2gw_exp=1.0, garto_recovery_h=30.0), **wave),
         "b": chan("b", hru(2, "g", 8.0, ssr2gw_exp=1.0), upstream=["a"], chan_type=9, res_k=4.0)}
    args, kwargs = (G, c, ["a", "b"], {"g": storm(30, depth=30.0)}), {"timestamps": hours(30)}
    with rounding_mode(mode) if mode else contextlib.nullcontext():
        assert_three_way(args, kwargs)


def test_x_to_the_power_one_is_x_under_round_to_nearest():
    # What the plain path's x ** 1.0 relies on, held against the interpreter
    # (the C library's pow) over every binade, subnormals included.
    rnd = np.random.default_rng(7)
    xs = np.concatenate([np.ldexp(1.0, np.arange(-1074, 1024)), rnd.uniform(0.0, 10.0, 20000),
                         rnd.integers(1, 0x7FEFFFFFFFFFFFFF, 20000).view(np.float64)])
    assert [x for x in xs.tolist() if x ** 1.0 != x] == []


def kwargs_of(f, pet_method):
    return dict(timestamps=f["timestamps"], pet_method=pet_method, resobs_by_idx=f["resobs_by_idx"],
                fenhong_by_idx=f["fenhong_by_idx"], tmax_by_step=f["tmax_by_step"], tmin_by_step=f["tmin_by_step"])


def every_type(pet_method, steps=40):
    g, c, order, f = every_type_basin(steps)
    c["I"]["chan_type"] = 77  # an unlisted code: the linear reservoir
    # An overland plane that starts wet, and one that starts from no profile.
    c["B"]["hru"].update(ofp_alpha=2.0, ofp_length=60.0, ofp_route_time=5.0, ofp_h=[0.0, 0.002, 0.001, 0.0, 0.0])
    c["D"]["hru"].update(ofp_alpha=1.5, ofp_length=40.0, ofp_ndx=3)
    return (g, c, order, f["precip"]), kwargs_of(f, pet_method)


@pytest.mark.parametrize("pet_method", ["epan", "hamon"])
def test_every_channel_type_equals_the_num_path_and_simulate(pet_method):
    args, kwargs = every_type(pet_method)
    kinds = {rec["chan_type"] for rec in args[1].values()}
    assert kinds >= {1, 3, 4, 5, 51, 9, 12, 101, 102, 77}
    basin, _, _ = assert_three_way(args, kwargs)
    # Overrides of floats by floats (and of codes by ints) keep the plain path.
    edited = copy.deepcopy(args)
    for rec in edited[1].values():
        rec["hru"]["soil_moist_max"] = 120.0
    edited[1]["J"]["res_k"] = 2.5
    edited[1]["B"]["chan_ndx"] = 6
    _, path = run(basin, hru={"soil_moist_max": 120.0}, chan={"res_k": {"J": 2.5}, "chan_ndx": {"B": 6}})
    assert path == ("plain", None)
    assert_three_way(edited, kwargs)


@pytest.mark.parametrize("flags", [[1, 0, 1, 1] * 10, [1.0, 0.0] * 20, [True, 0, False, 1] * 10],
                         ids=["ints", "floats", "bools and ints"])
def test_route_flags_of_each_kind_equal_the_num_path_and_simulate(flags):
    # The Num path after plain runs makes again, from the plain doubles, the
    # series, PET and flags the basin let go of at prepare.
    args, kwargs = every_type("epan")
    assert_three_way(args, dict(kwargs, route_on_by_step=flags))


def test_the_example_and_the_synthetic_basin_take_the_plain_path(tmp_path):
    from quellmar import cli

    cli.copy_example(tmp_path)
    example = fast.from_files(tmp_path / "params.csv")
    plain, path = run(example)
    assert path == ("plain", None)
    num, _ = run(example, plain=False)
    for q in fast.QUANTITIES:
        assert np.array_equal(bits(plain[q]), bits(num[q])), q
    assert plain.hru_states == num.hru_states

    g, c, order, f = synthetic.basin(30, 200)
    kwargs = dict(timestamps=f["timestamps"], resobs_by_idx=f["resobs_by_idx"], fenhong_by_idx=f["fenhong_by_idx"])
    assert_three_way((g, c, order, f["precip"]), kwargs)


def zero_res_k(c):
    c["J"]["res_k"] = 0.0  # -1 / 0.0


def recession_overflow(c):
    c["J"]["res_k"] = -1e-3  # exp(1000)


def interflow_overflow(c):
    c["A"]["hru"].update(initial_water_content=400.0, slowcoef_lin=-1e5, slowcoef_sq=0.0)


def suction_zero_division(c):
    c["E"]["hru"]["vg_alpha"] = 0.0  # 1.0 / vg_alpha


def bad_wave(c):
    c["B"]["chan_alpha"] = -1.0


def missing_field(c):
    del c["J"]["res_k"]


@pytest.mark.parametrize("spoil", [zero_res_k, recession_overflow, interflow_overflow, suction_zero_division,
                                   bad_wave, missing_field])
def test_errors_are_the_num_paths_and_simulates(spoil):
    args, kwargs = every_type("epan", 12)
    spoil(args[1])
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    with plain_path(True):
        mine = raised(lambda: basin.run(fast.QUANTITIES))
    with plain_path(False):
        theirs = raised(lambda: basin.run(fast.QUANTITIES))
    assert mine is not None and mine == theirs
    with contextlib.redirect_stdout(io.StringIO()):
        simulated = raised(lambda: core.simulate(*copy.deepcopy(args), **copy.deepcopy(kwargs)))
    if mine[0] is not fast.FastPathError:  # simulate computes the values the engine cannot hold
        assert mine == simulated


def test_the_error_texts_are_the_interpreters():
    args, kwargs = every_type("epan", 12)
    zero_res_k(args[1])
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        fast.prepare(*args, **kwargs).run()
    args, kwargs = every_type("epan", 12)
    recession_overflow(args[1])
    with pytest.raises(OverflowError, match="^math range error$"):
        fast.prepare(*args, **kwargs).run()


def int_porosity(args, kwargs):
    # min() of the wetting front's moisture and an int porosity writes the int into the record.
    args[1]["A"]["hru"]["porosity"] = 1


def int_squared(args, kwargs):
    # An int coefficient squared is Python's exact int; the C library's pow need not be exact in every
    # rounding mode (only 0 and 1 are taken).
    args[1]["A"]["hru"]["slowcoef_lin"] = 2


def huge_int_thresh(args, kwargs):
    # Q0 * chan_rough of two ints beyond 2**26 need not be exact in a double.
    args[1]["A"].update(chan_thresh=2**26 + 1, chan_rough=3)


def none_layer(args, kwargs):
    args[1]["A"]["hru"]["layer_depth_m"] = None  # `or 1.0` gives the default


def int_rain(args, kwargs):
    args[3]["g1"][5] = 0  # an int in a series


def int_profile(args, kwargs):
    args[1]["B"]["hru"]["ofp_h"] = [0.0, 0, 0.0, 0.0, 0.0]


@pytest.mark.filterwarnings("ignore::quellmar.fast.NumPathWarning")
@pytest.mark.parametrize("spoil, reason", [
    (int_porosity, "field 'porosity' holds an int"),
    (huge_int_thresh, "field 'chan_thresh' holds an int beyond 67108864"),
    (int_squared, "field 'slowcoef_lin' holds an int beyond 1"),
    (none_layer, "field 'layer_depth_m' holds None"),
    (int_rain, "a precipitation series holds a value other than a float"),
    (int_profile, "field 'ofp_h' holds a value other than a float"),
])
def test_inputs_with_ints_where_floats_belong_take_the_num_path(spoil, reason):
    args, kwargs = every_type("hamon", 20)
    spoil(args, kwargs)
    _, _, path = assert_three_way(args, kwargs, expect_plain=False)
    assert path[0] == "num" and reason in path[1]


def test_a_power_the_interpreter_computes_is_made_by_the_num_path():
    # A negative slow-interflow coefficient squared: (-0.01) ** 2, which the
    # plain build leaves to Python.
    args, kwargs = every_type("epan", 10)
    args[1]["A"]["hru"].update(initial_water_content=400.0, slowcoef_lin=-0.01, slowcoef_sq=0.3)
    _, _, path = assert_three_way(args, kwargs, expect_plain=False)
    assert path[0] == "num" and "left step 0, reach 0 of the order" in path[1]


def test_int_overrides_take_the_plain_path_where_exact_and_warn_once_where_not():
    args, kwargs = every_type("epan", 20)
    edited = copy.deepcopy(args)
    edited[1]["J"]["res_k"] = 3
    edited[1]["E"]["hru"]["conductivity"] = 4
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    res, path = run(basin, chan={"res_k": {"J": 3}}, hru={"conductivity": {"E": 4}})
    assert path == res.path == ("plain", None)
    expected = simulate_arrays(copy.deepcopy(edited), copy.deepcopy(kwargs), res.reaches, fast.QUANTITIES)
    for q in fast.QUANTITIES:
        assert np.array_equal(bits(res[q]), bits(expected[q])), q
    assert type(res.hru_states["E"]["conductivity"]) is int  # a field no step writes stays as given
    # An int porosity is not the float's: the Num path, with one warning for the basin.
    with pytest.warns(fast.NumPathWarning, match="'porosity' holds an int") as seen:
        res = basin.run(hru={"porosity": {"E": 1}})
        again = basin.run(hru={"porosity": 1})
    assert len(seen) == 1
    assert res.path[0] == again.path[0] == "num" and "'porosity' holds an int" in res.path[1]
    assert basin.run().path == ("plain", None)  # the next run has no override


def test_a_report_run_is_the_num_paths():
    args, kwargs = every_type("epan", 6)
    basin = fast.prepare(*args, **kwargs)
    with contextlib.redirect_stdout(io.StringIO()) as out:
        _, path = run(basin, report=True)
    assert path == ("num", "a run with its report") and "=== 模拟结束 ===" in out.getvalue()


@settings(max_examples=60, deadline=None)
@given(random_basins())
def test_random_basins_equal_the_num_path_and_simulate(basin):
    args, kwargs = basin
    assert_three_way(args, kwargs)


def long_basin(reaches, steps):
    g, c, order, f = synthetic.basin(reaches, steps)
    return fast.prepare(g, c, order, f["precip"], f["timestamps"], resobs_by_idx=f["resobs_by_idx"],
                        fenhong_by_idx=f["fenhong_by_idx"])


@pytest.mark.parametrize("plain", [True, False], ids=["plain path", "num path"])
def test_ctrl_c_ends_a_long_run_within_a_second(plain):
    import signal

    basin = long_basin(60, 200_000 if plain else 40_000)  # seconds of computing on either path
    previous = _engine.set_plain_path(plain)

    def ctrl_c(signum, frame):
        raise KeyboardInterrupt

    # A real signal, delivered by the system while the run holds (or has
    # released) the interpreter lock, as Ctrl-C at a terminal.
    old_handler = signal.signal(signal.SIGALRM, ctrl_c)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    start = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            basin.run([])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_handler)
        _engine.set_plain_path(previous)
    assert time.perf_counter() - start < 1.0
    if plain:
        assert _engine.last_run_path() == ("plain", None)


def test_two_threads_give_the_serial_bits():
    basins = [long_basin(20, 3000), fast.prepare(*every_type("hamon", 300)[0], **every_type("hamon", 300)[1])]
    serial = [b.run(fast.QUANTITIES) for b in basins]
    results, paths = [None, None], [None, None]

    def work(k):
        results[k] = basins[k].run(fast.QUANTITIES)
        paths[k] = _engine.last_run_path()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert paths == [("plain", None)] * 2
    for mine, expected in zip(results, serial):
        for q in fast.QUANTITIES:
            assert np.array_equal(bits(mine[q]), bits(expected[q])), q
        assert mine.hru_states == expected.hru_states


def test_powers_read_back_within_a_run_keep_the_bits():
    # Every HRU its own interflow coefficients and percolation exponent, so
    # that the powers a run reads back (a coefficient squared at every step)
    # crowd the table alongside those it meets once, and sets are shared.
    g, c, order, f = synthetic.basin(120, 150)
    for k, cid in enumerate(order):
        c[cid]["hru"].update(slowcoef_lin=0.01 + 1e-4 * k, slowcoef_sq=0.1 + 1e-3 * k, fastcoef_lin=0.2 + 1e-3 * k,
                             fastcoef_sq=0.05, ssr2gw_exp=(1.0, 0.5, 2.0, 1.5)[k % 4])
    kwargs = dict(timestamps=f["timestamps"], resobs_by_idx=f["resobs_by_idx"], fenhong_by_idx=f["fenhong_by_idx"])
    assert_three_way((g, c, order, f["precip"]), kwargs)
