"""The degree-day snow store: hours worked by hand, the water it releases feeding the HRU, the same
bits on every path (simulate, the engine's plain and Num paths, run_many on threads, a state split),
the budget with a snowpack, and a store that is off unless snow_ddf is given."""
import contextlib
import copy
import io
import math
import os
import shutil

import pytest

np = pytest.importorskip("numpy")

import quellmar  # noqa: E402
from quellmar import _engine, bmi, core, fast  # noqa: E402
from quellmar.analysis.budget import budget  # noqa: E402
from basins import G, chan, every_type_basin, hours, hru  # noqa: E402
from test_fast import assert_matches_simulate, forcing_kwargs  # noqa: E402
from test_simulate import compare_with_python  # noqa: E402

# A small winter: the air temperature of an hour is the mean of tmax and tmin.
TMAX = [-4.0, 4.0, 6.0, -1.0, 12.0, 22.0]   # means -5, 2, 4, -2, 10, 20 degC
TMIN = [-6.0, 0.0, 2.0, -3.0, 8.0, 18.0]
RAIN = [5.0, 0.0, 1.0, 0.0, 2.0, 0.0]
SNOW = {"snow_ddf": 0.2, "snow_whc": 0.1, "snow_cfr": 0.05}  # threshold snow_temp 0 degC by default

# Worked by hand, hour by hour:
#  -5 degC, 5 mm: snowfall; swe 5, liquid 0; nothing reaches the soil.
#  +2 degC: melt 0.2 * 2 = 0.4; swe 4.6; liquid 0.4 is below 0.1 * 4.6 = 0.46: held.
#  +4 degC, 1 mm of rain: melt 0.8; swe 3.8; liquid 0.4 + 0.8 + 1 = 2.2; 0.38 held, 1.82 leave.
#  -2 degC: refreezing 0.05 * 0.2 * 2 = 0.02; swe 3.82; liquid 0.36, below 0.382: held.
#  +10 degC, 2 mm: melt min(2.0, 3.82) = 2.0; swe 1.82; liquid 0.36 + 2 + 2 = 4.36; 0.182 held, 4.178 leave.
#  +20 degC: melt min(4.0, 1.82) = 1.82; swe 0; liquid 0.182 + 1.82 = 2.002, all of it leaves.
SWE = [5.0, 4.6, 3.8, 3.82, 1.82, 0.0]
LIQUID = [0.0, 0.4, 0.38, 0.36, 0.182, 0.0]
RELEASED = [0.0, 0.0, 1.82, 0.0, 4.178, 2.002]


def simulate_quietly(*args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return core.simulate(*args, **kwargs)


def one_reach(**hru_fields):
    return {"A": chan("a", hru(1, "g1", 4.0, **hru_fields), res_k=5.0)}


def test_the_hand_worked_winter_hour_by_hour():
    c = one_reach(**SNOW)
    h = c["A"]["hru"]
    packs = []
    before = 0.0
    for k in range(len(RAIN)):
        # One hour per call: the HRU record carries the snowpack from one call to the next.
        records, _ = simulate_quietly(G, c, ["A"], {"g1": [RAIN[k]]}, hours(1), [TMAX[k]], [TMIN[k]])
        step = records[0]["steps"]["A"]
        assert (h["snow_swe"], h["snow_liquid"]) == (pytest.approx(SWE[k], abs=1e-12),
                                                       pytest.approx(LIQUID[k], abs=1e-12)), k
        pack = h["snow_swe"] + h["snow_liquid"]
        packs.append(pack)
        assert pack - before == pytest.approx(RAIN[k] - RELEASED[k], abs=1e-12)
        before = pack
        assert abs(step["bal"]) < 1e-12  # the reach balance books the pack's change
    assert packs == pytest.approx([5.0, 5.0, 4.18, 4.18, 2.002, 0.0], abs=1e-12)


def test_the_soil_gets_what_the_snowpack_releases():
    # The HRU under snow behaves as the same HRU without a snow store whose rain is the released water.
    snowy, bare = one_reach(**SNOW), one_reach()
    n = len(RAIN)
    got, _ = simulate_quietly(G, snowy, ["A"], {"g1": RAIN}, hours(n), TMAX, TMIN)
    expected, _ = simulate_quietly(G, bare, ["A"], {"g1": RELEASED}, hours(n), TMAX, TMIN)
    for k in range(n):
        for q in ("q_local", "et", "dsoil", "dgw", "dssr", "surface_runoff", "baseflow", "outflow"):
            assert got[k]["steps"]["A"][q] == pytest.approx(expected[k]["steps"]["A"][q], rel=1e-12, abs=1e-12), (k, q)
    for field in ("initial_water_content", "gwstor_init", "slow_stor", "garto_F"):
        assert snowy["A"]["hru"][field] == pytest.approx(bare["A"]["hru"][field], rel=1e-12), field


@pytest.mark.parametrize("fields, temps, rain, swe, liquid", [
    # At the threshold it snows and nothing melts; 1 degC below it, 0.05 * 0.2 of the held water refreezes.
    ({"snow_swe": 10.0, "snow_liquid": 0.5}, (1.0, -1.0), 2.0, 12.0, 0.5),
    ({"snow_swe": 10.0, "snow_liquid": 0.5}, (0.0, -2.0), 0.0, 10.01, 0.49),
    # Above a threshold of 1 degC, 0.5 degC snows: the threshold is the field's.
    ({"snow_temp": 1.0}, (1.0, 0.0), 3.0, 3.0, 0.0),
    # A pack too small for the hour's melt melts away; without holding capacity all liquid leaves.
    ({"snow_swe": 0.3, "snow_liquid": 0.02, "snow_whc": 0.0}, (6.0, 4.0), 0.0, 0.0, 0.0),
    # Refreezing is limited to the liquid held, and there is none without snow_cfr.
    ({"snow_swe": 1.0, "snow_liquid": 0.001}, (-8.0, -12.0), 0.0, 1.001, 0.0),
    ({"snow_swe": 1.0, "snow_liquid": 0.05, "snow_cfr": 0.0}, (-8.0, -12.0), 0.0, 1.0, 0.05),
])
def test_snow_rain_melt_and_refreezing_at_their_limits(fields, temps, rain, swe, liquid):
    c = one_reach(**dict(SNOW, **fields))
    simulate_quietly(G, c, ["A"], {"g1": [rain]}, hours(1), [temps[0]], [temps[1]])
    h = c["A"]["hru"]
    assert (h["snow_swe"], h["snow_liquid"]) == (pytest.approx(swe, abs=1e-12), pytest.approx(liquid, abs=1e-12))


def test_rain_on_bare_ground_passes_with_its_bits():
    # No pack and a warm hour: the water balance gets the very rain, so every result is the bare HRU's.
    rain = [0.1 + 0.2, 7.3, 0.0]
    snowy, bare = one_reach(**SNOW), one_reach()
    got, _ = simulate_quietly(G, snowy, ["A"], {"g1": rain}, hours(3), [20.0] * 3, [10.0] * 3)
    expected, _ = simulate_quietly(G, bare, ["A"], {"g1": rain}, hours(3), [20.0] * 3, [10.0] * 3)
    for k in range(3):
        a, b = got[k]["steps"]["A"], expected[k]["steps"]["A"]
        assert [a[q].hex() for q in ("q_local", "et", "dsoil", "outflow", "bal")] == \
               [b[q].hex() for q in ("q_local", "et", "dsoil", "outflow", "bal")]
    assert (snowy["A"]["hru"]["snow_swe"], snowy["A"]["hru"]["snow_liquid"]) == (0.0, 0.0)


@pytest.mark.parametrize("tavg_c, pack", [(-3.0, 8.0), (None, 0.0)])
def test_without_temperature_series_the_global_tavg_c_is_the_temperature(tavg_c, pack):
    # No tmax/tmin: the hour's temperature is [global] tavg_c (15 degC when absent), as for Hamon's PET.
    g = dict(G) if tavg_c is None else dict(G, tavg_c=tavg_c)
    c = one_reach(**SNOW)
    simulate_quietly(g, c, ["A"], {"g1": [5.0, 3.0]}, hours(2))
    assert c["A"]["hru"]["snow_swe"] + c["A"]["hru"]["snow_liquid"] == pytest.approx(pack)
    basin = fast.prepare(g, one_reach(**SNOW), ["A"], {"g1": [5.0, 3.0]}, hours(2))
    assert basin.run(("snowpack",)).snowpack[-1, 0] == pytest.approx(pack)


# ---------------------------------------------------------------------------
# Off unless snow_ddf is given
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("ddf", ["absent", 0.0, None])
def test_a_store_without_degree_day_factor_changes_no_bit(ddf):
    g, c, order, f = every_type_basin(12)
    c["I"]["chan_type"] = 9
    off = copy.deepcopy(c)
    for key in ("B", "E", "J"):
        extra = {"snow_temp": 1.0, "snow_whc": 0.1, "snow_cfr": 0.05, "snow_liquid": 0.0}
        if ddf != "absent":
            extra["snow_ddf"] = ddf
        off[key]["hru"].update(extra)
    kwargs = forcing_kwargs(f, "hamon")
    plain, with_fields = copy.deepcopy(c), copy.deepcopy(off)
    a, _ = simulate_quietly(g, plain, order, f["precip"], **kwargs)
    b, _ = simulate_quietly(g, with_fields, order, f["precip"], **kwargs)
    for ra, rb in zip(a, b):
        for cid in order:
            sa, sb = ra["steps"][cid], rb["steps"][cid]
            assert [repr(sa[q]) for q in sa] == [repr(sb[q]) for q in sb], cid
    assert "snow_swe" not in with_fields["B"]["hru"]  # nothing is written
    base = fast.prepare(g, copy.deepcopy(c), order, f["precip"], **kwargs).run(fast.QUANTITIES)
    made = fast.prepare(g, copy.deepcopy(off), order, f["precip"], **kwargs).run(fast.QUANTITIES)
    # A field holding None leaves the run to the Num path, as for every field; the bits are the same.
    assert _engine.last_run_path()[0] == ("num" if ddf is None else "plain")
    for q in fast.QUANTITIES:
        assert base[q].tobytes() == made[q].tobytes(), q


# ---------------------------------------------------------------------------
# Every path, the same bits
# ---------------------------------------------------------------------------

def winter_basin(n=30):
    """Every channel type, four HRUs with snow stores, a month's end of frost and thaw."""
    g, c, order, f = every_type_basin(n)
    c["I"]["chan_type"] = 77
    c["B"]["hru"].update(ofp_alpha=2.0, ofp_length=60.0, ofp_route_time=5.0)  # a plane below the snow
    for key, extra in (("A", {}), ("B", {"snow_swe": 25.0}), ("E", {"snow_temp": 1.0, "snow_liquid": 0.5}),
                       ("J", {"snow_whc": 0.0, "snow_cfr": 0.0})):
        c[key]["hru"].update(SNOW, **extra)
    # Means of -1 - 4 sin(k / 3) degC: frost through the storms of the first hours, then a thaw.
    f["tmax_by_step"] = [1.0 - 4.0 * math.sin(k / 3.0) for k in range(n)]
    f["tmin_by_step"] = [t - 4.0 for t in f["tmax_by_step"]]
    return (g, c, order, f["precip"]), f


@pytest.mark.parametrize("pet", ["epan", "hamon"])
def test_simulate_is_the_plain_python_statement_of_the_snow_store(pet):
    args, f = winter_basin()
    (res, report, _), mine = compare_with_python(copy.deepcopy(args), forcing_kwargs(f, pet), runs=2)
    run = fast.prepare(*copy.deepcopy(args), **forcing_kwargs(f, pet)).run(("snowpack",))
    packs = run.snowpack[:, run.reaches.index("B")].tolist()
    assert max(packs) > 25.0 and min(packs) < max(packs)  # it snows and it melts
    assert "[WARN]" not in report


def test_python_numbers_as_python_computes_them():
    # Whole-number rain and a whole-number temperature (tavg_c without series) keep their types through
    # the store as in Python, on simulate and on the engine (which takes the Num path for them).
    (g, c, order, precip), f = winter_basin(12)
    precip = {k: [int(v) for v in s] for k, s in precip.items()}
    g = dict(g, tavg_c=-1)
    c["J"]["hru"].update(snow_temp=-2, snow_swe=10)  # -1 degC melts this pack: 0.2 * (-1 - -2) an hour
    kwargs = {k: v for k, v in forcing_kwargs(f, "epan").items() if k not in ("tmax_by_step", "tmin_by_step")}
    compare_with_python(copy.deepcopy((g, c, order, precip)), kwargs)
    run = fast.prepare(*copy.deepcopy((g, c, order, precip)), **kwargs).run(("dsnow",))
    assert (run.dsnow[:, run.reaches.index("J")] < 0).any() and (run.dsnow[:, run.reaches.index("A")] > 0).any()
    assert_matches_simulate((g, c, order, precip), kwargs)
    assert _engine.last_run_path()[0] == "num"


@pytest.mark.parametrize("pet", ["epan", "hamon"])
def test_the_engine_paths_and_a_state_split_give_simulates_bits(pet):
    args, f = winter_basin()
    kwargs = forcing_kwargs(f, pet)
    basin = fast.prepare(*copy.deepcopy(args), **kwargs)
    assert_matches_simulate(args, kwargs, basin)
    assert _engine.last_run_path() == ("plain", None)
    every = fast.QUANTITIES + fast.ENGINE_QUANTITIES  # the snowpack among them
    whole = basin.run(every)
    previous = _engine.set_plain_path(False)
    try:
        num = basin.run(every)
        assert _engine.last_run_path()[0] == "num"
    finally:
        _engine.set_plain_path(previous)
    first = basin.run(every, steps=11)
    rest = basin.run(every, state=first.state)
    for q in every:
        assert num[q].tobytes() == whole[q].tobytes(), q
        assert np.concatenate([first[q], rest[q]]).tobytes() == whole[q].tobytes(), q
    assert rest.hru_states == whole.hru_states


def test_a_snow_store_switched_on_by_an_override_is_the_store_of_the_records():
    (g, c, order, precip), f = winter_basin(20)
    bare = copy.deepcopy(c)
    for rec in bare.values():
        for k in list(rec["hru"]):
            if k.startswith("snow_"):
                del rec["hru"][k]
    c = copy.deepcopy(bare)
    for rec in c.values():
        rec["hru"].update(SNOW)
    kwargs = forcing_kwargs(f, "epan")
    every = fast.QUANTITIES + fast.ENGINE_QUANTITIES
    expected = fast.prepare(g, c, order, precip, **kwargs).run(every)
    got = fast.prepare(g, bare, order, precip, **kwargs).run(every, hru=SNOW)
    assert got.snowpack.max() > 1.0
    for q in every:
        assert got[q].tobytes() == expected[q].tobytes(), q
    # A basin whose temperatures could not be formed (a series shorter than the run) takes no snow store.
    short = dict(kwargs, tmax_by_step=f["tmax_by_step"][:5], tmin_by_step=f["tmin_by_step"][:5])
    basin = fast.prepare(g, bare, order, precip, **short)
    basin.run()
    with pytest.raises(ValueError, match="the air temperature of the basin's steps could not be formed"):
        basin.run(hru=SNOW)


def test_run_many_on_threads_gives_the_single_runs_bits():
    args, f = winter_basin()
    basin = fast.prepare(*args, **forcing_kwargs(f, "epan"))
    members = [{"hru": {"snow_ddf": v, "snow_temp": t}} for v, t in ((0.05, 0.0), (0.3, 1.5), (0.12, -0.5))]
    single = [basin.run(("outflow", "snowpack"), **m) for m in members]
    for threads in (1, 3):
        many = basin.run_many(members, quantities=("outflow", "snowpack"), threads=threads)
        for k, res in enumerate(single):
            for q in ("outflow", "snowpack"):
                assert many[q][k].tobytes() == res[q].tobytes(), (threads, k, q)
    assert single[0].snowpack.tobytes() != single[1].snowpack.tobytes()


# ---------------------------------------------------------------------------
# The budget, states and the BMI
# ---------------------------------------------------------------------------

def test_the_budget_closes_with_a_snowpack():
    args, f = winter_basin(60)
    c = args[1]
    c["I"]["chan_type"] = 9  # a conserving routing throughout but the kinematic wave
    basin = fast.prepare(*args, **forcing_kwargs(f, "hamon"))
    for steps in (9, None):  # the end of the frost, when the packs are deepest, and the whole run
        b = budget(basin, steps=steps)
        for row in b.reaches:
            turnover = sum(abs(v) for k, v in row.items() if k not in ("reach", "method"))
            assert abs(row["residual_hru"]) <= 1e-12 * turnover, row
    a = budget(basin, steps=9).row("A")
    # Without its snowpack term the HRU's balance would be off by the water the pack holds.
    assert a["d_snow"] > 0.1 * a["rain"]
    # From a state in the middle of the winter, the pack carries over.
    state = basin.run(steps=23).state
    assert state.to_dict()["hrus"][basin._hru_of["B"]]["snow_swe"] > 0.0
    for row in budget(basin, state=state).reaches:
        turnover = sum(abs(v) for k, v in row.items() if k not in ("reach", "method"))
        assert abs(row["residual_hru"]) <= 1e-12 * turnover, row


@pytest.mark.parametrize("override, reason", [
    ({"snow_ddf": -0.1}, r"snow_ddf must not be negative, found -0.1 \(mm per degree C and hour\)"),
    ({"snow_whc": 1.5}, "snow_whc is a fraction from 0 to 1, found 1.5"),
    ({"snow_swe": -2.0}, r"snow_swe must not be negative, found -2.0 \(mm\)"),
    ({"snow_liquid": math.inf}, "snow_liquid must be a finite number"),
])
def test_a_state_with_an_impossible_snowpack_is_refused_naming_the_field(override, reason):
    # (Overrides and member lists: tests/test_field_facts.py; table cells: tests/test_load_checks.py.)
    args, f = winter_basin(4)
    basin = fast.prepare(*args, **forcing_kwargs(f, "epan"))
    (name, value), = override.items()
    data = basin.run(steps=2).state.to_dict()
    data["hrus"][0][name] = value
    with pytest.raises(ValueError, match=f"hrus\\[0\\].{name}: {reason}"):
        fast.State.from_dict(basin, data)


def test_the_bmi_sets_and_gets_the_snowpack(tmp_path):
    # The example basin with a snow store on every HRU (its forcing is June's: all snow melts).
    example = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
    shutil.copy(os.path.join(example, "data-test.csv"), tmp_path / "data-test.csv")
    lines, section = [], None
    with open(os.path.join(example, "params.csv"), encoding="utf-8") as fh:
        for line in fh.read().splitlines():
            if line.startswith("["):
                section, header = line, True
            elif section == "[hru]" and line and not line.startswith("#"):
                line += ",snow_ddf" if header else ",0.2"
                header = False
            lines.append(line)
    (tmp_path / "params.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    config = tmp_path / "snowy.yaml"
    config.write_text("parameters: params.csv\nforcing: data-test.csv\npet_method: epan\n", encoding="utf-8")
    m = bmi.QuellmarBmi()
    m.initialize(str(config))
    name = "snowpack__liquid-equivalent_depth"
    assert m.get_var_units(name) == "mm" and name in m.get_input_var_names()
    n = m.get_grid_size(m.get_var_grid(name))
    assert m.get_value(name, np.empty(n)).tolist() == [0.0] * n
    m.set_value(name, np.full(n, 10.0))
    m.update()
    # The first hour: tmax 23.0, tmin 11.5, so 17.25 degC; 0.2 * 17.25 = 3.45 mm melt, and without
    # holding capacity the melt leaves the pack.
    assert m.get_value(name, np.empty(n)) == pytest.approx(np.full(n, 6.55), abs=1e-12)
    assert m.get_value("snowpack_liquid_water__depth", np.empty(n)).tolist() == [0.0] * n
    with pytest.raises(ValueError, match=r"set_value\('snowpack_liquid_water__depth'\): element 0 .*"
                                         r"snow_liquid must not be negative"):
        m.set_value("snowpack_liquid_water__depth", np.full(n, -1.0))
    m.finalize()
