"""The simulation driver: results, report and failures agree with a plain-Python
statement of the driver, and the documented behaviours hold."""
import collections
import contextlib
import copy
import io
import math
import warnings

import pytest

from quellmar import core
import python_driver
from basins import G, TYPE_FIELDS, chan, every_type_basin, hours, hru, storm
from conftest import assert_same


def assert_tree_same(got, expected, path="result"):
    assert type(got) is type(expected), (path, got, expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected), path
        for k in expected:
            assert_tree_same(got[k], expected[k], f"{path}[{k!r}]")
    elif isinstance(expected, (list, tuple, collections.deque)):
        assert len(got) == len(expected), path
        for k, (a, b) in enumerate(zip(got, expected)):
            assert_tree_same(a, b, f"{path}[{k}]")
    elif isinstance(expected, float):
        assert_same(got, expected)
    else:
        assert got == expected, path


def run(fn, args, kwargs):
    """Calls `fn`, capturing the report, warnings and the outcome."""
    buf = io.StringIO()
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(buf):
        warnings.simplefilter("always")
        try:
            result = ("ok", fn(*args, **kwargs))
        except Exception as exc:  # noqa: BLE001 - the exception is the outcome
            result = ("raise", type(exc), str(exc))
    return result, buf.getvalue(), [str(w.message) for w in caught]


def compare_with_python(args, kwargs, runs=1):
    """Runs core.simulate and the Python driver on identical copies; returns core's result."""
    mine, ref = copy.deepcopy((args, kwargs)), copy.deepcopy((args, kwargs))
    for _ in range(runs):
        got = run(core.simulate, *mine)
        expected = run(python_driver.simulate, *ref)
        assert got[1] == expected[1]  # the report, byte for byte
        assert got[2] == expected[2]  # the warnings
        assert got[0][:1] == expected[0][:1], (got[0], expected[0])
        if got[0][0] == "ok":
            assert_tree_same(got[0][1], expected[0][1])
        else:
            assert got[0] == expected[0]
    # HRU records carry the state: they must have advanced identically.
    assert_tree_same(mine[0][1], ref[0][1], "chan_db")
    return got, mine


def basin_kwargs(forcing, pet_method="epan", temps=True):
    kw = {"timestamps": forcing["timestamps"], "pet_method": pet_method,
          "resobs_by_idx": forcing.get("resobs_by_idx"), "fenhong_by_idx": forcing.get("fenhong_by_idx")}
    if temps:
        kw.update(tmax_by_step=forcing["tmax_by_step"], tmin_by_step=forcing["tmin_by_step"])
    for k in ("source_by_idx", "route_on_by_step"):
        if k in forcing:
            kw[k] = forcing[k]
    return kw


@pytest.mark.parametrize("pet_method, temps", [("epan", True), ("hamon", True), ("hamon", False)])
def test_every_channel_type_matches_python_driver(pet_method, temps):
    g, c, order, forcing = every_type_basin()
    (res, report, warns), mine = compare_with_python((g, c, order, forcing["precip"]),
                                                     basin_kwargs(forcing, pet_method, temps), runs=2)
    records, hru_records = res[1]
    assert len(records) == len(forcing["timestamps"])
    # Each reach takes lateral inflow from its own HRU, so every residual closes.
    worst = max(abs(r["bal"]) for rec in records for r in rec["steps"].values())
    assert worst < 1e-9
    assert "[WARN]" not in report
    assert list(records[0]["steps"]) == order
    assert all(type(records[0]["steps"][cid]["upstream_in"]) is int for cid in "ABCD")
    assert list(hru_records) == [c[k]["name"] for k in order]
    # The diversion of 50 m3/s on the outlet in the first hour exceeds its outflow.
    assert records[0]["steps"]["J"]["outflow"] == 0.0 and records[0]["steps"]["J"]["fenhong"] == 50.0
    assert records[0]["steps"]["H"]["outflow"] == pytest.approx(1.5 - 0.2)
    assert records[-1]["steps"]["H"]["outflow"] == 0.0  # observation series shorter than the run


@pytest.mark.parametrize("pet_method", ["epan", "hamon"])
@pytest.mark.parametrize("statement", ["water balance", "every function"])
def test_simulate_matches_the_plain_python_statement(monkeypatch, statement, pet_method):
    # The Python driver over the plain-Python statement of the HRU water
    # balance, and then of every computation (evapotranspiration and routing
    # too): simulate's steps over doubles where the records hold plain floats
    # are the statement's, over two runs of every channel type.
    import types

    import pymodel
    import pyrouting

    shim = types.ModuleType("core_in_python")
    shim.__dict__.update({k: getattr(core, k) for k in dir(core) if not k.startswith("__")})
    shim.calculate_hru_runoff = pymodel.calculate_hru_runoff
    if statement == "every function":
        shim.__dict__.update({k: v for k, v in vars(pyrouting).items() if callable(v) and hasattr(core, k)})
    monkeypatch.setattr(python_driver, "core", shim)
    g, c, order, forcing = every_type_basin()
    compare_with_python((g, c, order, forcing["precip"]), basin_kwargs(forcing, pet_method), runs=2)


def test_results_keep_the_callers_objects():
    g, c, order, forcing = every_type_basin(4)
    stamps = forcing["timestamps"]
    with contextlib.redirect_stdout(io.StringIO()):
        records, _ = core.simulate(g, c, order, forcing["precip"], stamps, resobs_by_idx=forcing["resobs_by_idx"])
    assert all(rec["timestamp"] is ts for rec, ts in zip(records, stamps))
    assert all(list(rec) == ["timestamp", "steps"] for rec in records)
    first = records[0]["steps"]["A"]
    assert list(first) == ["name", "precip", "upstream_in", "external_in", "q_local", "et", "dsoil", "dgw",
                           "dssr", "snowpack", "dsnow", "surface_runoff", "baseflow", "ssr_outflow", "drouting", "outflow", "bal",
                           "fenhong", "soil_moist_pct", "area"]
    assert first["precip"] is forcing["precip"]["g1"][0] or first["precip"] is forcing["precip"]["g2"][0]
    # As in Python, the HRU series record holds the very objects of the reach result.
    with contextlib.redirect_stdout(io.StringIO()):
        records, series = core.simulate(g, copy.deepcopy(c), order, forcing["precip"], stamps,
                                        resobs_by_idx=forcing["resobs_by_idx"])
    for k, key in (("q", "q_local"), ("et", "et"), ("dsoil", "dsoil"), ("dgw", "dgw"), ("dssr", "dssr"),
                   ("outflow", "outflow")):
        assert all(series["a101"][k][i] is records[i]["steps"]["A"][key] for i in range(len(stamps)))
    assert all(series["a101"]["ts"][i] is stamps[i] for i in range(len(stamps)))


def small_basin():
    h1, h2 = hru(1, "g1", 10.0), hru(2, "g2", 20.0)
    c = {
        "up": chan("up", h1, res_k=4.0),
        "down": chan("down", h2, upstream=["up"], res_k=8.0),
    }
    return c


@pytest.mark.parametrize(
    "case",
    ["out_of_order", "shared_hru", "duplicate_name", "duplicate_id", "sources", "route_flags", "no_lateral",
     "missing_gauge", "int_forcing", "chan_type_argument"],
)
def test_network_variants_match_python_driver(case):
    n = 10
    c = small_basin()
    order = ["up", "down"]
    precip = {"g1": storm(n, 3, 10.0), "g2": storm(n, 5, 6.0)}
    kw = {"timestamps": hours(n)}
    if case == "out_of_order":
        order = ["down", "up"]
    elif case == "shared_hru":
        c["down"]["hru"] = c["up"]["hru"]
        c["down"]["lateral_hrus"] = [c["up"]["hru"]]
    elif case == "duplicate_name":
        c["down"]["name"] = "up"
    elif case == "duplicate_id":
        order = ["up", "up", "down"]
    elif case == "sources":
        c["up"]["source_refs"] = [1, 2, 0, 7]
        kw["source_by_idx"] = {0: [3.0] * n, 1: [1.0, 2.0], -1: [0.5] * n}
    elif case == "route_flags":
        kw["route_on_by_step"] = [1, 0, 0, 1.0, 0]
    elif case == "no_lateral":
        c["down"]["lateral_hrus"] = []
    elif case == "missing_gauge":
        del precip["g2"]
    elif case == "int_forcing":
        precip = {"g1": [0, 3, 8, 2, 0, 0, 1, 0, 0, 0], "g2": [0] * n}
    elif case == "chan_type_argument":
        for ch in c.values():
            ch.update(chan_length=5.0, chan_slope=0.001, chan_rough=0.04, chan_width=12.0)
        kw["chan_type"] = 1
    (res, report, _), _ = compare_with_python((G, c, order, precip), kw)
    records, hru_records = res[1]
    if case == "duplicate_name":
        assert list(hru_records) == ["up"] and len(hru_records["up"]["q"]) == 2 * n
    if case == "duplicate_id":
        assert len(hru_records["up"]["q"]) == 2 * n and list(records[0]["steps"]) == ["up", "down"]
    if case == "out_of_order":
        assert records[0]["steps"]["down"]["upstream_in"] == 0.0
        assert records[1]["steps"]["down"]["upstream_in"] == records[0]["steps"]["up"]["outflow"]
    if case == "no_lateral":
        # The HRU's outflow reaches no channel: the residual is its runoff, flagged.
        r = records[3]["steps"]["down"]
        assert r["bal"] == pytest.approx(r["q_local"]) and "[WARN]" in report
    if case == "missing_gauge":
        assert all(rec["steps"]["down"]["precip"] == 0.0 for rec in records)


def test_report_text():
    dry = dict(initial_water_content=0.0, gwstor_init=0.0, slow_stor=0.0, garto_F=0.0, garto_theta_front=0.0)
    c = {"R1": chan("river1", hru(1, "g", 2.0, **dry), res_k=2.0, source_refs=[1]),
         "R2": chan("长河", hru(2, "g", 0.0, **dry), upstream=["R1"], lateral=False, res_k=5.0)}
    g = {"epan_depth_monthly": [0.0] * 12, "epan_coef_monthly": [1.0] * 12}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        records, _ = core.simulate(g, c, ["R1", "R2"], {"g": [0.0, 0.0]}, hours(2),
                                   source_by_idx={0: [3.0, 0.0]})
    rk1, rk2 = math.exp(-1 / 2.0), math.exp(-1 / 5.0)
    o1 = (1 - rk1) * 3.0
    o2 = (1 - rk2) * o1
    o1b = (1 - rk1) * (rk1 * 3.0)
    o2b = (1 - rk2) * (rk2 * o1 + o1b)
    b1 = records[0]["steps"]["R1"]["bal"]
    assert abs(b1) < 1e-12
    lines = out.getvalue().split("\n")
    assert lines[:4] == [
        "=== 河道拓扑级联模型（逐小时，共 2 步，dt=1h）===",
        "河道拓扑顺序: ['R1', 'R2']",
        "时刻                  river1      长河          ",
        "-" * 44,
    ]
    assert lines[4] == f"2024-06-30 20:00    {o1:12.3f}{o2:12.3f}   平衡: river1={b1:+.2e}  长河=+0.00e+00"
    assert lines[5].startswith(f"2024-06-30 21:00    {o1b:12.3f}{o2b:12.3f}   平衡: river1=")
    assert lines[6:] == ["=== 模拟结束 ===", ""]
    assert records[1]["steps"]["R2"]["outflow"] == o2b


def test_empty_run_prints_header_and_closing_line():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = core.simulate(G, {}, [], {}, [])
    assert result == ([], {})
    assert out.getvalue() == ("=== 河道拓扑级联模型（逐小时，共 0 步，dt=1h）===\n河道拓扑顺序: []\n"
                              "时刻" + " " * 18 + "\n" + "-" * 20 + "\n=== 模拟结束 ===\n")


def test_reservoir_without_observations_warns_once(monkeypatch):
    calls = []

    class FakeWarnings:
        @staticmethod
        def warn(*args, **kwargs):
            calls.append((args, kwargs))

    monkeypatch.setattr(core, "warnings", FakeWarnings)
    c = small_basin()
    c["up"].update(chan_type=12, chan_res_obs=3)
    c["down"].update(chan_type=12, chan_res_obs=1)
    with contextlib.redirect_stdout(io.StringIO()):
        records, _ = core.simulate(G, c, ["up", "down"], {}, hours(2), resobs_by_idx={1: [1.0], 0: [2.0]})
    assert calls == [(("河道(chan_resObs) ['up'] 配置了水库观测出流 (chan_type=12)，但降雨文件中缺少对应的 resObs[ ] 列"
                       "（当前仅解析到 [0, 1] 列），出流将全部按 0 处理。请检查数据文件是否漏写 resObs 列。",), {})]
    assert [r["steps"]["up"]["outflow"] for r in records] == [0.0, 0.0]
    assert [r["steps"]["down"]["outflow"] for r in records] == [2.0, 0.0]


def test_replaced_callees_get_the_documented_arguments(monkeypatch):
    seen = collections.defaultdict(list)
    originals = {name: getattr(core, name) for name in (
        "compute_epan_pet", "calculate_hru_runoff", "compute_muskingum_cunge_params", "route_muskingum",
        "kinematic_wave_params", "route_kinematic_wave", "route_lag")}

    single = {"compute_epan_pet", "route_muskingum"}  # these return one number

    def spy(name):
        def wrapper(*args, **kwargs):
            seen[name].append((tuple(type(a).__name__ for a in args), tuple(kwargs)))
            result = originals[name](*args, **kwargs)
            return result if name in single else list(result)  # any iterable unpacks
        return wrapper

    for name in originals:
        monkeypatch.setattr(core, name, spy(name))
    g, c, order, forcing = every_type_basin(3)
    compare_with_python((g, c, order, forcing["precip"]), basin_kwargs(forcing))
    assert seen["compute_epan_pet"][0] == (("float", "float"), ("deltim",))
    assert seen["calculate_hru_runoff"][0] == (("dict", "float", "float"), ("deltim",))
    assert seen["compute_muskingum_cunge_params"][0] == (("float",) * 5, ())
    assert seen["route_muskingum"][0] == (("float", "float", "int", "float", "float", "float"), ())
    assert seen["kinematic_wave_params"][0] == (("dict",), ("Q0",))
    assert seen["route_kinematic_wave"][0] == (("dict", "float", "list"), ("ql_surf_cms", "ql_base_cms"))
    assert seen["route_lag"][0] == (("float", "float", "deque"), ())


def _fail_cases():
    def base():
        return G, small_basin(), ["up", "down"], {"g1": [1.0] * 3, "g2": [2.0] * 3}, {"timestamps": hours(3)}

    def pet_caps(a, k): k["pet_method"] = "HAMON"
    def pet_obj(a, k): k["pet_method"] = 5
    def epan_none(a, k): a[0] = dict(G, epan_coef_monthly=None)
    def bad_ndx(a, k): a[1]["up"]["chan_ndx"] = "abc"
    def none_ndx(a, k): a[1]["up"]["chan_ndx"] = None
    def no_timestamps(a, k): del k["timestamps"]
    def unknown_reach(a, k): a[2] = ["up", "nope"]
    def no_name(a, k): del a[1]["down"]["name"]
    def no_hru(a, k): del a[1]["down"]["hru"]
    def no_area(a, k): del a[1]["down"]["hru"]["hru_area"]
    def bad_upstream(a, k): a[1]["down"]["upstream"] = ["up", "ghost"]
    def other_lateral(a, k): a[1]["down"]["lateral_hrus"] = [a[1]["up"]["hru"]]
    def short_precip(a, k): a[3]["g2"] = [1.0]
    def short_temp(a, k): k.update(pet_method="hamon", tmax_by_step=[20.0] * 3, tmin_by_step=[10.0])
    def no_month(a, k): k["timestamps"] = ["2024-01-01 00:00"] * 3
    def no_res_k(a, k): del a[1]["down"]["res_k"]
    def zero_res_k(a, k): a[1]["down"]["res_k"] = 0
    def mc_no_length(a, k): a[1]["down"].update(TYPE_FIELDS[101]); del a[1]["down"]["chan_length"]
    def mc_no_width(a, k): a[1]["down"].update(TYPE_FIELDS[101]); del a[1]["down"]["chan_width"]
    def no_sm(a, k): del a[1]["down"]["hru"]["initial_water_content"]
    def unsortable(a, k): a[1]["up"].update(chan_type=12, chan_res_obs=4); k["resobs_by_idx"] = {0: [1.0], "a": [2.0]}
    def text_outflow(a, k): a[1]["up"].update(chan_type=12, chan_res_obs=1); k["resobs_by_idx"] = {0: ["x"] * 3}
    def none_source(a, k): a[1]["up"]["source_refs"] = [1]; k["source_by_idx"] = {0: [None] * 3}

    cases = [pet_caps, pet_obj, epan_none, bad_ndx, none_ndx, no_timestamps, unknown_reach, no_name, no_hru,
             no_area, bad_upstream, other_lateral, short_precip, short_temp, no_month, no_res_k, zero_res_k,
             mc_no_length, mc_no_width, no_sm, unsortable, text_outflow, none_source]
    out = []
    for mutate in cases:
        g, c, order, precip, kw = base()
        a = [copy.deepcopy(g), c, order, precip]
        mutate(a, kw)
        out.append(pytest.param(tuple(a), kw, id=mutate.__name__))
    return out


@pytest.mark.parametrize("args, kwargs", _fail_cases())
def test_failures_surface_as_in_python(args, kwargs):
    (res, report, _), _ = compare_with_python(args, kwargs)
    assert res[0] == "raise"


def test_lateral_hru_message():
    c = small_basin()
    c["down"]["lateral_hrus"] = [c["up"]["hru"]]
    with contextlib.redirect_stdout(io.StringIO()):
        with pytest.raises(ValueError) as err:
            core.simulate(G, c, ["up", "down"], {}, hours(1))
    assert str(err.value) == "河道 down 的 lat_inflow=1 指向了非自身 HRU；项目约定 lat_inflow 仅允许配置为自身序号"


def test_second_run_continues_from_hru_state():
    c = small_basin()
    precip = {"g1": storm(12, 2, 20.0), "g2": storm(12, 2, 20.0)}
    with contextlib.redirect_stdout(io.StringIO()):
        core.simulate(G, c, ["up", "down"], precip, hours(12))
        after_first = copy.deepcopy(c["up"]["hru"])
        fresh = small_basin()
        fresh["up"]["hru"].update(after_first)
        second, _ = core.simulate(G, c, ["up", "down"], precip, hours(12))
        again, _ = core.simulate(G, fresh, ["up", "down"], precip, hours(12))
    assert after_first["garto_F"] > 0.01
    assert [r["steps"]["up"]["q_local"] for r in second] == [r["steps"]["up"]["q_local"] for r in again]


TRICKY = [0.0, -0.0, 0.0625, 0.0005, 0.0015, 0.0025, -0.0005, 2.675, 1.0005, 123456.7895, 1e-300, -1e-7,
          5e-324, 1e15 + 0.5, 9.9995, -9.9995, 0.125, 1e22, -1e22, 2.5e-5, 3.0, 7, 1e100, 1.7976931348623157e308]
_rng = __import__("random").Random(7)
TRICKY += [_rng.choice([-1, 1]) * _rng.random() * 10.0 ** _rng.randint(-12, 20) for _ in range(300)]
TRICKY += [_rng.randint(-10**6, 10**6) / 8000 for _ in range(100)]  # many exact decimal ties


def test_report_numbers_format_as_python():
    # Observed releases of type-12 reaches pass through unchanged into the
    # outflow column, and with an area of 0 the residual equals the precipitation.
    n = len(TRICKY)
    c = {"R": chan("r", hru(1, "g", 0.0), lateral=False, chan_type=12, chan_res_obs=1)}
    kwargs = {"timestamps": hours(n), "resobs_by_idx": {0: TRICKY}}
    (res, report, _), _ = compare_with_python((G, c, ["R"], {"g": [abs(v) for v in TRICKY]}), kwargs)
    lines = report.splitlines()[4:-1]
    assert len(lines) == n
    for line, v, rec in zip(lines, TRICKY, res[1][0]):
        bal = rec["steps"]["R"]["bal"]
        assert line[20:] == f"{v:12.3f}   平衡: r={bal:+.2e}" + (" [WARN]" if not abs(bal) < 1e-06 else "")
