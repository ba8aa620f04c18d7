"""Array-mode runs: every series equals simulate's bit for bit, runs are
repeatable and take overrides, and inputs the engine cannot take are refused."""
import contextlib
import copy
import datetime as dt
import io
import math
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

np = pytest.importorskip("numpy")

from quellmar import core, fast  # noqa: E402
from quellmar._engine import py_sum  # noqa: E402
from basins import G, chan, every_type_basin, hours, hru, random_basins, storm  # noqa: E402


def simulate_quietly(*args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return core.simulate(*args, **kwargs)


def assert_matches_simulate(args, kwargs, basin=None, quantities=fast.QUANTITIES, **overrides):
    """Runs the engine and simulate on copies of the same inputs; compares every series and state."""
    original = copy.deepcopy(args)
    if basin is None:
        basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    res = basin.run(quantities, **overrides)
    sim_args = copy.deepcopy(args)
    records, _ = simulate_quietly(*sim_args, **copy.deepcopy(kwargs))
    for q in quantities:
        expected = np.array([[float(rec["steps"][cid][q]) for cid in res.reaches] for rec in records])
        got = res[q]
        assert got.shape == expected.shape
        assert np.array_equal(got.view(np.int64), expected.view(np.int64)), q
    chan_db = sim_args[1]
    for cid in res.reaches:
        assert res.hru_states[cid] == chan_db[cid]["hru"], cid
        assert list(res.hru_states[cid]) == list(chan_db[cid]["hru"]), cid
    assert args == original  # the engine never touches the caller's objects
    return res


def forcing_kwargs(f, pet_method):
    return dict(timestamps=f["timestamps"], pet_method=pet_method, resobs_by_idx=f["resobs_by_idx"],
                fenhong_by_idx=f["fenhong_by_idx"], tmax_by_step=f["tmax_by_step"],
                tmin_by_step=f["tmin_by_step"])


@pytest.fixture(params=["epan", "hamon"])
def every_type(request):
    g, c, order, f = every_type_basin(40)
    c["I"]["chan_type"] = 77  # an unknown integer code: the linear reservoir
    c["B"]["hru"].update(ofp_alpha=2.0, ofp_length=60.0, ofp_route_time=5.0)  # one overland plane
    return (g, c, order, f["precip"]), forcing_kwargs(f, request.param)


def test_every_series_and_state_equals_simulate(every_type):
    args, kwargs = every_type
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    first = assert_matches_simulate(args, kwargs, basin)
    again = assert_matches_simulate(args, kwargs, basin)  # each run starts from the prepared state
    for q in fast.QUANTITIES:
        assert np.array_equal(first[q], again[q], equal_nan=True)


def test_report_on_request_equals_simulates(every_type):
    args, kwargs = every_type
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    quiet = io.StringIO()
    with contextlib.redirect_stdout(quiet):
        basin.run()
    assert quiet.getvalue() == ""
    mine, theirs = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(mine):
        basin.run(report=True)
    with contextlib.redirect_stdout(theirs):
        core.simulate(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    assert mine.getvalue() == theirs.getvalue()


class LabelledTime(__import__("datetime").datetime):
    """A timestamp whose label is its own text."""

    def strftime(self, fmt):
        return "t" + super().strftime(fmt)


class MonthOnly:
    """A timestamp without strftime: its label is its str()."""

    def __init__(self, t):
        self.month, self.text = t.month, "m" + t.isoformat(" ")

    def __str__(self):
        return self.text


def mixed_times(where):
    """Hourly times, one step of which (or every one) is not an exact datetime."""
    times = hours(6)
    if where == "no strftime":
        return [MonthOnly(t) for t in times]
    k = {"first": 0, "middle": 3, "last": 5}[where]
    t = times[k]
    times[k] = LabelledTime(t.year, t.month, t.day, t.hour)
    return times


@pytest.mark.parametrize("where", ["first", "middle", "last", "no strftime"])
def test_report_with_timestamps_of_other_kinds(where):
    # The labels of exact datetimes are made when the report is written, the
    # others when the basin is prepared: the text is simulate's either way.
    c = {"a": chan("a", hru(1, "g", 5.0), res_k=3.0), "b": chan("b", hru(2, "g", 8.0), upstream=["a"], res_k=4.0)}
    args = (G, c, ["a", "b"], {"g": storm(6)})
    kwargs = {"timestamps": mixed_times(where)}
    theirs = io.StringIO()
    with contextlib.redirect_stdout(theirs):
        core.simulate(*copy.deepcopy(args), **kwargs)
    basin = fast.prepare(*copy.deepcopy(args), **kwargs)
    mine = io.StringIO()
    with contextlib.redirect_stdout(mine):
        basin.run(report=True)
    assert mine.getvalue() == theirs.getvalue()
    assert ("m2024" if where == "no strftime" else "t2024") in mine.getvalue()


def test_overrides_equal_simulate_on_edited_records(every_type):
    args, kwargs = every_type
    basin = fast.prepare(*copy.deepcopy(args), **copy.deepcopy(kwargs))
    edited = copy.deepcopy(args)
    for rec in edited[1].values():
        rec["hru"]["soil_moist_max"] = 120.0
    edited[1]["J"]["res_k"] = 2.5
    edited[1]["A"]["chan_width"] = 25
    edited[1]["A"]["hru"]["conductivity"] = 3.0
    assert_matches_simulate(edited, kwargs, basin, hru={"soil_moist_max": 120.0, "conductivity": {"A": 3.0}},
                            chan={"res_k": {"J": 2.5}, "chan_width": {"A": 25}})
    # The overrides were for that run only.
    assert_matches_simulate(args, kwargs, basin)


def test_only_the_asked_quantities_are_kept():
    g, c, order, f = every_type_basin(10)
    c["I"]["chan_type"] = 9
    basin = fast.prepare(g, c, order, f["precip"], **forcing_kwargs(f, "epan"))
    res = basin.run()
    assert list(res.arrays) == ["outflow"]
    assert res.outflow.nbytes == 8 * 10 * len(order) and res.outflow.dtype == np.float64
    assert res.reaches == order
    with pytest.raises(ValueError, match="unknown quantity 'flow'"):
        basin.run(["flow"])
    with pytest.raises(ValueError, match="unknown reach 'Z'"):
        basin.run(chan={"res_k": {"Z": 1.0}})
    with pytest.raises(ValueError, match="unknown channel parameter 'res_kk'"):
        basin.run(chan={"res_kk": 1.0})


def small():
    h = hru(1, "g", 10.0)
    return G, {"a": chan("a", h, res_k=3.0)}, ["a"], {"g": storm(6)}


@pytest.mark.parametrize("spoil, what", [
    (lambda c: c["a"].update(res_k="3.0"), "field 'res_k' is a str"),
    (lambda c: c["a"]["hru"].update(conductivity=Fraction(8)), "field 'conductivity' is a Fraction"),
    (lambda c: c["a"]["hru"].update(ofp_h=[0.0, "x"]), "ofp_h'[1] is a str"),
])
def test_inputs_the_engine_cannot_take_point_to_simulate(spoil, what):
    g, c, order, precip = small()
    spoil(c)
    with pytest.raises(fast.FastPathError, match="use quellmar.core.simulate") as err:
        fast.prepare(g, c, order, precip, hours(6))
    assert what in str(err.value)


def test_replaced_functions_point_to_simulate(monkeypatch):
    g, c, order, precip = small()
    basin = fast.prepare(g, c, order, precip, hours(6))
    monkeypatch.setattr(core, "route_lag", lambda *a: a[:2])
    with pytest.raises(fast.FastPathError, match="route_lag has been replaced.*simulate"):
        basin.run()
    with pytest.raises(fast.FastPathError, match="route_lag has been replaced"):
        fast.prepare(g, c, order, precip, hours(6))


class Rebinding:
    """Python code met during a run or a prepare (a report stream's write, a
    timestamp's month) that rebinds a module function of quellmar.core."""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch

    def rebind(self):
        self.monkeypatch.setattr(core, "route_lag", lambda *a: a[:2])


def test_a_function_rebound_by_the_report_stream_stops_the_run(monkeypatch):
    # simulate would call the new binding from the next step on; the engine
    # cannot, so it says so rather than go on with the module's own kernel.
    g, c, order, precip = small()
    basin = fast.prepare(g, c, order, precip, hours(6))
    rebinding = Rebinding(monkeypatch)

    class Stream(io.StringIO):
        def write(self, text):
            rebinding.rebind()
            return super().write(text)

    with contextlib.redirect_stdout(Stream()):
        with pytest.raises(fast.FastPathError, match="route_lag has been replaced"):
            basin.run(report=True)


def test_a_function_rebound_by_a_timestamp_stops_the_prepare(monkeypatch):
    rebinding = Rebinding(monkeypatch)

    class Stamp(dt.datetime):
        @property
        def month(self):
            rebinding.rebind()
            return super().month

    g, c, order, precip = small()
    stamps = [Stamp(2024, 6, 1, h) for h in range(6)]
    with pytest.raises(fast.FastPathError, match="route_lag has been replaced"):
        fast.prepare(g, c, order, precip, stamps)


def test_from_files_runs_the_example_as_the_model_does(tmp_path):
    from quellmar import cli
    from quellmar.quellmar_model import QuellmarModel

    cli.copy_example(tmp_path)
    basin = fast.from_files(tmp_path / "params.csv")
    res = basin.run(["outflow", "bal"])
    with contextlib.redirect_stdout(io.StringIO()):
        model = QuellmarModel(str(tmp_path / "params.csv")).run()
    expected = np.array([[rec["steps"][cid]["outflow"] for cid in res.reaches] for rec in model.records])
    assert np.array_equal(res.outflow, expected)
    assert np.abs(res.bal).max() < 1e-9


finite = st.floats(min_value=-1e12, max_value=1e12, allow_nan=False)
anyfloat = st.floats(allow_nan=True, allow_infinity=True)


@given(st.lists(st.one_of(finite, anyfloat, st.integers(-2**40, 2**40), st.booleans()), max_size=8))
def test_sum_is_the_interpreters(values):
    got, expected = py_sum(values), sum(values)
    assert type(got) is type(expected)
    assert got == expected or (got != got and expected != expected)
    if isinstance(expected, float):
        assert math.copysign(1, got) == math.copysign(1, expected) or got != got


@settings(max_examples=60, deadline=None)
@given(random_basins())
def test_random_basins_equal_simulate(basin):
    args, kwargs = basin
    assert_matches_simulate(args, kwargs)


@pytest.mark.parametrize("order", [["a", "a", "b"], ["b", "a"], ["a", "b", "a"]])
def test_repeated_and_unordered_reaches(order):
    c = {"a": chan("a", hru(1, "g", 5.0), res_k=3.0), "b": chan("b", hru(2, "g", 8.0), upstream=["a"], res_k=4.0)}
    kwargs = {"timestamps": hours(8)}
    args = (G, c, order, {"g": storm(8)})
    basin = fast.prepare(*copy.deepcopy(args), **kwargs)
    assert basin.reaches == list(dict.fromkeys(order))
    mine = io.StringIO()
    if order[-1] == order[0] and len(order) > 2:
        # simulate's report needs every reach in the step before the last id's
        # first visit, so simulate fails; the engine runs, but not that report.
        with pytest.raises(KeyError, match="'b'"):
            simulate_quietly(*copy.deepcopy(args), **kwargs)
        assert basin.run().outflow.shape == (8, 2)
        with pytest.raises(fast.FastPathError, match="simulate"):
            basin.run(report=True)
        return
    assert_matches_simulate(args, kwargs, basin)
    theirs = io.StringIO()
    with contextlib.redirect_stdout(mine):
        basin.run(report=True)
    with contextlib.redirect_stdout(theirs):
        core.simulate(*copy.deepcopy(args), **kwargs)
    assert mine.getvalue() == theirs.getvalue()


def test_python_memory_of_a_run_does_not_grow_with_its_length():
    import tracemalloc

    def peak(steps):
        g, c, order, f = every_type_basin(steps)
        c["I"]["chan_type"] = 9
        for rec in c.values():
            rec["hru"].update(ofp_alpha=2.0, ofp_length=60.0, ofp_route_time=5.0)
        basin = fast.prepare(g, c, order, f["precip"], **forcing_kwargs(f, "hamon"))
        basin.run([])
        tracemalloc.start()
        basin.run([])
        top = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return top

    # Python memory of a run is what it returns (the HRU states), whatever its length.
    assert abs(peak(400) - peak(20)) < 2048
