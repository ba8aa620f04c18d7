"""The array engine for many runs: sound under threads, its inputs held as
prepared, pickling, the overrides users have, and batched members that equal
single runs bit for bit."""
import contextlib
import copy
import io
import pickle
import sys
import threading
import time

import pytest
from hypothesis import given, settings, strategies as st

np = pytest.importorskip("numpy")

from quellmar import core, fast  # noqa: E402
from basins import G, chan, every_type_basin, hours, hru, random_basins, storm  # noqa: E402
from conftest import raised  # noqa: E402
from test_fast import assert_matches_simulate, forcing_kwargs  # noqa: E402


def bits(a):
    return np.ascontiguousarray(a).view(np.int64)


@pytest.fixture
def every_type():
    g, c, order, f = every_type_basin(30)
    c["I"]["chan_type"] = 9
    return (g, c, order, f["precip"]), forcing_kwargs(f, "epan")


@pytest.fixture
def basin(every_type):
    args, kwargs = every_type
    return fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))


# ---------------------------------------------------------------------------
# Soundness
# ---------------------------------------------------------------------------

class YieldingWriter(io.StringIO):
    """A report stream that hands the interpreter to other threads at every line."""

    def write(self, text):
        time.sleep(0)
        return super().write(text)


def test_threads_give_the_bits_of_serial_runs(basin, every_type):
    args, kwargs = every_type
    other = fast.prepare(*copy.deepcopy(args), **dict(copy.deepcopy(kwargs), pet_method="hamon"))
    serial = [basin.run(fast.QUANTITIES).arrays, other.run(fast.QUANTITIES).arrays]
    results, errors = [], []

    def work(b, report):
        try:
            for _ in range(15):
                if report:
                    # One thread prints its report (Python code mid-run) while the other runs.
                    with contextlib.redirect_stdout(YieldingWriter()):
                        results.append((b, b.run(fast.QUANTITIES, report=True).arrays))
                else:
                    results.append((b, b.run(fast.QUANTITIES).arrays))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(basin, True)), threading.Thread(target=work, args=(other, False)),
                   threading.Thread(target=work, args=(basin, False))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors
    assert len(results) == 45
    for b, arrays in results:
        expected = serial[0] if b is basin else serial[1]
        for q in fast.QUANTITIES:
            assert bits(arrays[q]).tobytes() == bits(expected[q]).tobytes(), q


class FreshLists(dict):
    """A precipitation mapping that hands out a new list at every access."""

    def __getitem__(self, key):
        return list(dict.__getitem__(self, key))

    def get(self, key, default=None):
        return list(dict.__getitem__(self, key)) if key in self else default


def test_a_mapping_that_hands_out_fresh_lists_keeps_every_gauge_its_series():
    h1, h2 = hru(1, "g1", 10.0), hru(2, "g2", 14.0)
    c = {"a": chan("a", h1, res_k=3.0), "b": chan("b", h2, upstream=["a"], res_k=5.0)}
    n = 24
    precip = {"g1": storm(n, peak=4, depth=20.0), "g2": [0.0] * n}
    kwargs = {"timestamps": hours(n)}
    basin = fast.prepare(G, copy.deepcopy(c), ["a", "b"], FreshLists(precip), **kwargs)
    expected = fast.prepare(G, copy.deepcopy(c), ["a", "b"], dict(precip), **kwargs).run(fast.QUANTITIES)
    res = basin.run(fast.QUANTITIES)
    for q in fast.QUANTITIES:
        assert bits(res[q]).tobytes() == bits(expected[q]).tobytes(), q
    assert_matches_simulate((G, c, ["a", "b"], precip), kwargs)


@pytest.mark.parametrize("keep_inputs", [True, False], ids=["picklable", "engine alone"])
def test_edits_after_prepare_do_not_reach_the_basin(every_type, keep_inputs):
    # With keep_inputs=False (a one-off run, as the command's) no Python copy
    # of the inputs stands between the caller's objects and the engine's.
    args, kwargs = every_type
    mine = copy.deepcopy(args)
    kw = copy.deepcopy(kwargs)
    names = ("timestamps", "tmax_by_step", "tmin_by_step", "pet_method", "source_by_idx", "resobs_by_idx",
             "fenhong_by_idx", "chan_type", "route_on_by_step")
    defaults = {"pet_method": "epan", "chan_type": 9}
    basin = fast._prepare(tuple(mine) + tuple(kw.get(n, defaults.get(n)) for n in names), keep_inputs)
    before = basin.run(fast.QUANTITIES)
    states = copy.deepcopy(before.hru_states)
    g, c, order, precip = mine
    for rec in c.values():
        rec["hru"]["hru_area"] = 1.0
        rec["hru"]["extra_note"] = "edited"
        rec["res_k"] = 0.5
    for series in precip.values():
        series[:] = [0.0] * len(series)
    for series in kw["resobs_by_idx"].values():
        series[:] = [9.0] * len(series)
    kw["resobs_by_idx"].clear()
    after = basin.run(fast.QUANTITIES)
    for q in fast.QUANTITIES:
        assert bits(after[q]).tobytes() == bits(before[q]).tobytes(), q
    assert after.hru_states == states
    assert all("extra_note" not in s for s in after.hru_states.values())


def test_hru_states_are_made_only_when_asked(basin):
    res = basin.run()
    assert res._hru_states is None
    first = res.hru_states
    assert res.hru_states is first and set(first) == set(basin.reaches)


# ---------------------------------------------------------------------------
# Pickling
# ---------------------------------------------------------------------------

def test_a_basin_pickles_to_the_same_results(basin):
    copy_ = pickle.loads(pickle.dumps(basin))
    a, b = basin.run(fast.QUANTITIES), copy_.run(fast.QUANTITIES)
    assert copy_.reaches == basin.reaches and copy_.timestamps == basin.timestamps
    for q in fast.QUANTITIES:
        assert bits(a[q]).tobytes() == bits(b[q]).tobytes(), q
    assert a.hru_states == b.hru_states
    over = {"res_k": {"I": 2.5}}
    assert bits(basin.run(chan=over).outflow).tobytes() == bits(copy_.run(chan=over).outflow).tobytes()


# ---------------------------------------------------------------------------
# Overrides
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("value", [2.5, np.float64(2.5), np.array(2.5), np.float32(2.5).astype(np.float64)])
def test_numpy_numbers_are_taken_as_their_python_value(basin, value):
    expected = basin.run(chan={"res_k": {"I": 2.5}}, hru={"conductivity": 6.0}).outflow
    got = basin.run(chan={"res_k": {"I": value}}, hru={"conductivity": np.float64(6.0)}).outflow
    assert bits(got).tobytes() == bits(expected).tobytes()


def test_an_hru_is_named_by_its_reach_or_its_hru_id(basin, every_type):
    args, kwargs = every_type
    _, c, _, _ = args
    hid = c["C"]["hru"]["hru_id"]
    by_reach = basin.run(fast.QUANTITIES, hru={"conductivity": {"C": 3.0}})
    by_id = basin.run(fast.QUANTITIES, hru={"conductivity": {hid: 3.0}})
    assert bits(by_reach.outflow).tobytes() == bits(by_id.outflow).tobytes()
    edited = copy.deepcopy(args)
    edited[1]["C"]["hru"]["conductivity"] = 3.0
    assert_matches_simulate(edited, kwargs, basin, hru={"conductivity": {hid: 3.0}})


@pytest.mark.parametrize("chan_o, hru_o, message", [
    ({"res_k": {"A": 3.0}}, None, "reach 'A' .*muskingum-cunge.* does not read it"),
    ({"chan_lag": 2.0, "chan_type": 9}, None, "'chan_lag': no reach of this basin reads it"),
    ({"res_kk": 1.0}, None, "unknown channel parameter 'res_kk'"),
    (None, {"conductivity": {"nowhere": 1.0}}, "'nowhere' is neither a reach id nor an hru_id"),
    (None, {"conductivty": 1.0}, "unknown HRU parameter 'conductivty'"),
    ({"chan_ndx": {"B": 10 ** 9}}, None, "'chan_ndx': reach 'B': chan_ndx must be at most 10,000"),
    (None, {"ofp_ndx": 10 ** 9}, "'ofp_ndx': ofp_ndx must be at most 10,000"),
    # Values no table may hold, which would make water without an error.
    (None, {"soil_moist_max": -5.0}, r"'soil_moist_max': soil_moist_max must be above 0, found -5.0 \(mm\)"),
    (None, {"slowcoef_lin": {"A": -0.01}}, "'slowcoef_lin': slowcoef_lin must not be negative, found -0.01"),
    (None, {"pref_flow_den": 1.5}, "'pref_flow_den': pref_flow_den is a fraction from 0 to 1, found 1.5"),
    (None, {"gwstor_init": float("nan")}, "'gwstor_init': gwstor_init must be a finite number, found nan"),
    ({"res_k": {"I": -2.0}}, None, r"'res_k': reach 'I' of channel type 9 \(linear reservoir\) needs res_k above 0"),
])
def test_overrides_that_would_change_nothing_are_errors(basin, chan_o, hru_o, message):
    with pytest.raises(ValueError, match=message):
        basin.run(chan=chan_o, hru=hru_o)


def test_a_chan_type_override_decides_what_the_reach_reads(basin, every_type):
    args, kwargs = every_type
    over = {"chan_type": {"A": 9}, "res_k": {"A": 4.0}}
    edited = copy.deepcopy(args)
    edited[1]["A"].update(chan_type=9, res_k=4.0)
    assert_matches_simulate(edited, kwargs, basin, chan=over)


def test_a_chan_type_override_of_one_member_leaves_the_others_as_prepared(basin):
    retyped = {"chan": {"chan_type": {"A": 9}, "res_k": {"A": 4.0}}}
    prepared = {"chan": {"res_k": {"A": 4.0}}}  # reach A, as prepared, does not read res_k
    single = raised(lambda: basin.run(**prepared))
    assert single[0] is ValueError and "does not read it" in single[1]
    for members, member in (([retyped, prepared], 1), ([prepared, retyped], 0)):
        with pytest.raises(ValueError) as info:
            basin.run_many(members)
        assert (info.value.member, str(info.value)) == (member, single[1])
    assert_same_bits(basin.run_many([retyped, retyped]), loop_of_single_runs(basin, [retyped, retyped]))


def test_prepare_without_timestamps_says_what_is_missing():
    with pytest.raises(TypeError, match="prepare needs timestamps"):
        fast.prepare(G, {"a": chan("a", hru(1, "g", 5.0), res_k=3.0)}, ["a"], {"g": storm(4)})


# ---------------------------------------------------------------------------
# Batched members
# ---------------------------------------------------------------------------

def test_members_equal_single_runs_bit_for_bit(basin):
    ks = np.array([1.5, 3.0, 6.0, 12.0])
    cond = np.array([2.0, 4.0, 8.0, 16.0])
    ens = basin.run_many(chan={"res_k": {"I": ks}}, hru={"conductivity": cond}, quantities=("outflow", "et"),
                         reduce=("peak", "peak_time", "volume", "mean"))
    assert len(ens) == 4 and ens["outflow"].shape == (4, basin.n_steps, len(basin.reaches))
    for m in range(4):
        single = basin.run(("outflow", "et"), chan={"res_k": {"I": ks[m]}}, hru={"conductivity": cond[m]})
        for q in ("outflow", "et"):
            assert bits(ens[q][m]).tobytes() == bits(single[q]).tobytes()
            assert bits(ens[q, "peak"][m]).tobytes() == bits(single[q].max(axis=0)).tobytes()
            assert list(ens[q, "peak_time"][m]) == list(single[q].argmax(axis=0))
            assert ens[q, "volume"][m] == pytest.approx(single[q].sum(axis=0) * 3600.0, rel=1e-15)
            assert ens[q, "mean"][m] == pytest.approx(single[q].mean(axis=0), rel=1e-15)


def test_member_dicts_threads_and_one_reach(basin):
    members = [{"chan": {"res_k": {"I": k}}} for k in (2.0, 4.0, 8.0, 16.0, 32.0)]
    serial = basin.run_many(members, reaches="I", reduce=("peak",))
    threaded = basin.run_many(members, reaches="I", reduce=("peak",), threads=2)
    assert serial["outflow"].shape == (5, basin.n_steps) and serial["outflow", "peak"].shape == (5,)
    assert bits(serial["outflow"]).tobytes() == bits(threaded["outflow"]).tobytes()
    col = basin.reaches.index("I")
    for m, member in enumerate(members):
        assert bits(serial["outflow"][m]).tobytes() == bits(basin.run(**member).outflow[:, col]).tobytes()
    only = basin.run_many(members, series=False, reduce=("volume",))
    assert list(only.arrays) == [("outflow", "volume")]


@pytest.mark.parametrize("kwargs, message", [
    (dict(chan={"res_k": {"I": [1.0, 2.0]}}, hru={"conductivity": [1.0, 2.0, 3.0]}), "differ in length"),
    (dict(chan={"res_k": 3.0}), "no members"),
    (dict(members=[{}], reduce=("median",)), "unknown reduction 'median'"),
    (dict(members=[{}], reaches=["Z"]), "unknown reach 'Z'"),
])
def test_bad_batches_are_refused(basin, kwargs, message):
    with pytest.raises(ValueError, match=message):
        basin.run_many(**kwargs)


# ---------------------------------------------------------------------------
# A module imported again
# ---------------------------------------------------------------------------

@pytest.fixture
def core_imported_again():
    import importlib

    import quellmar

    old = sys.modules.pop("quellmar.core")
    try:
        new = importlib.import_module("quellmar.core")
        yield old, new
    finally:
        sys.modules["quellmar.core"] = old
        quellmar.core = old


def test_a_module_imported_again_honours_its_own_rebound_names(core_imported_again):
    old, new = core_imported_again
    assert new is not old and new.simulate is not old.simulate
    c = {"a": chan("a", hru(1, "g", 5.0), chan_type=5, chan_lag=2.0)}
    args = (G, c, ["a"], {"g": storm(8)}, hours(8))
    calls = []
    own = new.route_lag

    def counting(*a, **k):
        calls.append(1)
        return own(*a, **k)

    new.route_lag = counting
    with contextlib.redirect_stdout(io.StringIO()):
        new_records, _ = new.simulate(*copy.deepcopy(args))
        assert len(calls) == 8  # the new namespace's name is what runs
        old_records, _ = old.simulate(*copy.deepcopy(args))
    assert len(calls) == 8  # the old module keeps its own namespace
    assert [r["steps"]["a"]["outflow"] for r in new_records] == [r["steps"]["a"]["outflow"] for r in old_records]
    # The engine follows the module imported now: its rebound name sends the caller to simulate.
    with pytest.raises(fast.FastPathError, match="route_lag has been replaced"):
        fast.prepare(*copy.deepcopy(args))
    new.route_lag = own
    assert fast.prepare(*copy.deepcopy(args)).run().outflow.shape == (8, 1)


# ---------------------------------------------------------------------------
# Batched members in C++ against the loop of single runs
# ---------------------------------------------------------------------------

def loop_of_single_runs(basin, members, quantities=("outflow",), reaches=None, reduce=(), series=True):
    """run_many as a loop of single runs reduced with NumPy: the reference."""
    one = reaches is not None and not isinstance(reaches, (list, tuple))
    picked = [reaches] if one else (list(basin.reaches) if reaches is None else list(reaches))
    cols = [basin.reaches.index(r) for r in picked]
    arrays = {}
    for m, member in enumerate(members):
        res = basin.run(quantities, hru=member.get("hru"), chan=member.get("chan"))
        for q in quantities:
            block = res[q][:, cols]
            got = {}
            if series:
                got[q] = block
            for r in reduce:
                got[q, r] = {"peak": lambda b: b.max(axis=0), "peak_time": lambda b: b.argmax(axis=0),
                             "volume": lambda b: b.sum(axis=0) * 3600.0, "mean": lambda b: b.mean(axis=0)}[r](block)
            for key, value in got.items():
                arrays.setdefault(key, []).append(value)
    arrays = {key: np.array(v) for key, v in arrays.items()}
    if one:
        arrays = {key: a[..., 0] for key, a in arrays.items()}
    return arrays


def assert_same_bits(ens, expected):
    assert set(ens.arrays) == set(expected)
    for key, value in expected.items():
        assert ens[key].shape == value.shape, key
        assert ens[key].dtype == value.dtype, key
        assert bits(ens[key]).tobytes() == bits(value).tobytes(), key


# Members that the plain path makes, one it leaves to the Num path (an int
# where arithmetic needs a float), one whose soil overflows into its gravity
# storage, and ones that move the observed and diverted columns of a reach.
MIXED_MEMBERS = [
    {"chan": {"res_k": {"I": 1.5}}, "hru": {"conductivity": 2.0}},
    {"chan": {"res_k": {"I": 7.0}, "chan_fenhong": {"J": 1}}},
    {"chan": {"res_k": {"J": 3}}},
    {"hru": {"initial_water_content": {"A": 150.0}, "slowcoef_lin": {"A": 0.01}, "slowcoef_sq": {"A": 0.3}}},
    {"chan": {"chan_res_obs": {"H": 1}, "chan_fenhong": {"H": 0}}},
    {},
]


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("pick", [
    dict(quantities=fast.QUANTITIES, reduce=("peak", "peak_time", "volume", "mean")),
    dict(quantities=("outflow", "et"), reaches="J", reduce=("volume", "peak_time")),
    dict(quantities=("outflow",), reaches=["J", "A", "H"], reduce=("mean", "peak"), series=False),
    # a reach kept twice: each member's run writes whole rows instead of the kept columns alone
    dict(quantities=("outflow", "bal"), reaches=["J", "A", "J"], reduce=("volume",)),
])
def test_run_many_equals_the_loop_of_single_runs_bit_for_bit(basin, threads, pick):
    expected = loop_of_single_runs(basin, MIXED_MEMBERS, **pick)
    assert_same_bits(basin.run_many(MIXED_MEMBERS, threads=threads, **pick), expected)


@settings(max_examples=40, deadline=None)
@given(random_basins(), st.lists(st.floats(20.0, 300.0), min_size=1, max_size=3), st.sampled_from([1, 2]))
def test_run_many_on_random_basins_equals_single_runs_also_after_pickling(basin, capacities, threads):
    args, kwargs = basin
    b = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    members = [{"hru": {"soil_moist_max": v}} for v in capacities]
    quantities, reduce = ("outflow", "bal"), ("peak", "volume")
    expected = raised(lambda: loop_of_single_runs(b, members, quantities, reduce=reduce))
    for made in (b, pickle.loads(pickle.dumps(b))):
        if expected is not None:
            assert raised(lambda: made.run_many(members, quantities=quantities, reduce=reduce,
                                                  threads=threads)) == expected
            continue
        assert_same_bits(made.run_many(members, quantities=quantities, reduce=reduce, threads=threads),
                         loop_of_single_runs(b, members, quantities, reduce=reduce))


def test_many_batches_of_members_on_threads(basin):
    ks = np.linspace(0.5, 40.0, 150)  # more members than a batch holds
    members = [{"chan": {"res_k": {"I": k}}, "hru": {"soil_moist_max": 150.0 + k}} for k in ks]
    reduce = ("peak", "peak_time", "volume", "mean")
    expected = loop_of_single_runs(basin, members, reduce=reduce)
    for threads in (1, 2):
        assert_same_bits(basin.run_many(members, reduce=reduce, threads=threads), expected)


def test_reductions_of_ties_zeros_and_nans_are_numpys():
    # Outflows with long runs of zeros (no rain for most steps) and a NaN forcing.
    c = {"a": chan("a", hru(1, "g", 5.0), res_k=3.0), "b": chan("b", hru(2, "g", 2.0), upstream=["a"], res_k=2.0)}
    for rain in ([0.0] * 9 + [5.0] + [0.0] * 190, [0.0] * 40, [1.0] * 3 + [float("nan")] + [2.0] * 20):
        b = fast.prepare(G, copy.deepcopy(c), ["a", "b"], {"g": rain}, hours(len(rain)))
        members = [{"chan": {"res_k": k}} for k in (0.5, 2.0, 9.0)]
        reduce = ("peak", "peak_time", "volume", "mean")
        for q in (("outflow", "precip"),):
            assert_same_bits(b.run_many(members, quantities=q, reduce=reduce), loop_of_single_runs(b, members, q, None, reduce))


@pytest.mark.parametrize("threads", [1, 2])
def test_a_failing_member_raises_what_its_single_run_raises(basin, threads):
    zero = {"hru": {"vg_alpha": {"A": 0.0}}}  # a van Genuchten suction divides by 0.0 at the first step
    text = {"hru": {"conductivity": "fast"}}  # refused when its overrides are applied
    fine = [{"chan": {"res_k": {"I": k}}} for k in (2.0, 3.0, 4.0)]
    single_zero = raised(lambda: basin.run(**zero))
    single_text = raised(lambda: basin.run(**text))
    assert single_zero[0] is ZeroDivisionError and single_text[0] is fast.FastPathError
    assert raised(lambda: basin.run_many(fine + [zero] + fine, threads=threads)) == single_zero
    # The first failing member in member order decides, whatever fails later.
    assert raised(lambda: basin.run_many(fine + [zero, text], threads=threads)) == single_zero
    assert raised(lambda: basin.run_many(fine + [text, zero], threads=threads)) == single_text
    assert raised(lambda: basin.run_many([fine[0]] * 70 + [zero], threads=threads)) == single_zero
    # The basin runs on afterwards.
    assert_same_bits(basin.run_many(fine, threads=threads), loop_of_single_runs(basin, fine))


FINE = [{"chan": {"res_k": {"I": k}}} for k in (2.0, 3.0, 4.0)]
ZERO = {"hru": {"vg_alpha": {"A": 0.0}}}              # a suction divided by 0.0 at the first step, in the run
REFUSED = {"chan": {"res_k": {"I": 0.0}}}             # refused before any member runs (a reservoir with no storage)
TEXT = {"hru": {"conductivity": "fast"}}              # refused by the engine when applied
UNKNOWN = {"chan": {"no_such_field": 1.0}}            # refused before any member runs


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("members, member", [
    (FINE + [ZERO] + FINE, 3),
    (FINE + [TEXT, ZERO], 3),
    (FINE + [ZERO, TEXT], 3),
    ([FINE[0]] * 70 + [ZERO], 70),   # in the second batch of members
    (FINE + [ZERO] + [FINE[0]] * 70 + [TEXT], 3),  # the next batch, set up meanwhile, holds a refusal
    (FINE + [UNKNOWN], 3),
    (FINE + [REFUSED, ZERO], 3),
    (FINE + [TEXT, REFUSED], 3),     # the engine's refusal of an earlier member comes first
])
def test_the_error_of_run_many_names_its_member(basin, threads, members, member):
    with pytest.raises(Exception) as info:
        basin.run_many(members, threads=threads)
    assert info.value.member == member
    single = raised(lambda: basin.run(**members[member]))
    assert (type(info.value), str(info.value), info.value.args) == single


def test_run_many_with_the_plain_path_off_is_the_num_paths(basin):
    from quellmar import _engine

    expected = loop_of_single_runs(basin, MIXED_MEMBERS, fast.QUANTITIES, reduce=("volume",))
    was = _engine.set_plain_path(False)
    try:
        ens = basin.run_many(MIXED_MEMBERS, quantities=fast.QUANTITIES, reduce=("volume",), threads=2)
        assert _engine.last_run_path()[0] == "num"
    finally:
        _engine.set_plain_path(was)
    assert_same_bits(ens, expected)


def test_ctrl_c_ends_run_many_on_threads_within_a_second(ctrl_c_raises):
    import _thread
    import os

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
    import synthetic

    g, c, order, f = synthetic.basin(40, 50_000)  # 2 million reach-steps per member
    b = fast.prepare(g, c, order, f["precip"], f["timestamps"], resobs_by_idx=f["resobs_by_idx"],
                     fenhong_by_idx=f["fenhong_by_idx"])
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    start = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            b.run_many(chan={"res_k": np.linspace(1.0, 9.0, 40)}, series=False, reduce=("peak",), threads=2)
    finally:
        timer.cancel()
    assert time.perf_counter() - start < 1.5
