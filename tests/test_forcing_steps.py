"""Forcing tables at other steps than the hour, made hourly, and their gaps filled."""
import math
import warnings
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from quellmar import cli, dataio
from quellmar.dataio import TableError
from quellmar.io.forcing import FillWarning
from quellmar.io.params import load_params
from quellmar.io.steps import diurnal_fraction

DATA = Path(__file__).parent / "data" / "small"
PROFILE = "0 0 0 0 0 0 1 1 1 1 2 2 3 3 2 2 1 1 1 0 0 0 0 0"
#: A profile that gives every hour some rain (the weights need not add up to anything).
WET_PROFILE = "0.5 0.5 0.5 0.5 0.5 1 1 1.5 2 2 3 4 4 4 3 3 2 2 1 1 1 0.5 0.5 0.5"


def table(tmp_path, text, name="f.csv"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def rows(start, step, values, columns="time,g1"):
    """A forcing table: one row per tuple of values, ``step`` apart from ``start``."""
    out = [columns]
    for k, vals in enumerate(values):
        t = start + step * k
        out.append(",".join([f"{t:%Y-%m-%d %H:%M}"] + [str(v) for v in vals]))
    return "\n".join(out) + "\n"


def global_record(tmp_path, lines):
    """The [global] record of a small parameter table with the given key,value lines."""
    text = (DATA / "params.csv").read_text(encoding="utf-8")
    text = text.replace("note,test basin\n", "note,test basin\n" + "".join(line + "\n" for line in lines))
    return load_params(table(tmp_path, text, "params.csv"))[0]


def located(exc, line, column):
    assert (exc.line, exc.column) == (line, column), str(exc)


# ---------------------------------------------------------------------------
# Coarser steps: every row's rain is kept by its hours
# ---------------------------------------------------------------------------

RAIN = [0.0, 12.7, 0.3, 101.9, 7.1, 0.1]


@pytest.mark.parametrize("hours", [2, 3, 6, 24])
@pytest.mark.parametrize("start_hour", [0, 9])
@pytest.mark.parametrize("profile", [None, WET_PROFILE])
def test_each_rows_rain_is_the_sum_of_its_hours(tmp_path, hours, start_hour, profile):
    g = global_record(tmp_path, [f"rain_profile,{profile}"] if profile else [])
    start = datetime(2024, 5, 1, start_hour)
    path = table(tmp_path, rows(start, timedelta(hours=hours), [(v,) for v in RAIN]))
    ts, precip = dataio.load_precip(path, g)[:2]
    assert ts == [start + timedelta(hours=k) for k in range(len(RAIN) * hours)]
    rain = precip["g1"]
    for k, total in enumerate(RAIN):
        got = rain[k * hours:(k + 1) * hours]
        assert math.isclose(math.fsum(got), total, rel_tol=1e-12, abs_tol=1e-12), (k, got)
        if profile is None:
            assert got == [total / hours] * hours
    assert all(v >= 0 for v in rain)


def test_a_profile_puts_the_rain_in_its_hours(tmp_path):
    g = global_record(tmp_path, [f"rain_profile,{PROFILE}"])
    path = table(tmp_path, rows(datetime(2024, 5, 1), timedelta(days=1), [(24.0,), (0.0,)]))
    rain = dataio.load_precip(path, g)[1]["g1"]
    weights = [float(w) for w in PROFILE.split()]
    assert rain[:24] == pytest.approx([24.0 * w / sum(weights) for w in weights])
    assert rain[:6] == [0.0] * 6 and rain[12] == max(rain)


def test_rain_in_hours_the_profile_leaves_dry_is_refused(tmp_path):
    # A three-hourly row at 00:00 covers hours whose weights are all 0: its rain would be lost.
    g = global_record(tmp_path, [f"rain_profile,{PROFILE}"])
    wet = [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 2.0]  # 09:00 has weights; 00:00 of the next day none
    path = table(tmp_path, rows(datetime(2024, 5, 1), timedelta(hours=3), [(v,) for v in wet]))
    with pytest.raises(TableError, match="from 00:00, whose rain_profile weights are all 0") as e:
        dataio.load_precip(path, g)
    located(e.value, 10, "g1")


def test_daily_temperatures_are_held_or_shaped_within_the_days_extremes(tmp_path):
    daily = [(0.0, 21.5, 9.0), (0.0, 18.25, 11.5)]
    path = table(tmp_path, rows(datetime(2024, 5, 1), timedelta(days=1), daily, "time,g1,tmax,tmin"))
    held = dataio.load_precip(path)
    assert held[2] == [21.5] * 24 + [18.25] * 24 and held[3] == [9.0] * 24 + [11.5] * 24

    g = global_record(tmp_path, ["temperature_hours,diurnal"])
    ts, _p, tmax, tmin = dataio.load_precip(path, g)[:4]
    assert tmax == tmin  # one temperature per hour
    for day, (_r, hi, lo) in enumerate(daily):
        hours = tmax[day * 24:(day + 1) * 24]
        assert max(hours) == hi and min(hours) == lo
        assert hours[15] == hi and hours[6] == lo
        assert hours[6:16] == sorted(hours[6:16])  # warming through the morning
        assert hours[16:] == sorted(hours[16:], reverse=True)


def test_the_diurnal_shape_is_continuous_over_the_day():
    f = [diurnal_fraction(h) for h in range(24)]
    assert (f[6], f[15]) == (0.0, 1.0)
    assert all(0.0 < x < 1.0 for h, x in enumerate(f) if h not in (6, 15))
    assert max(abs(f[(h + 1) % 24] - f[h]) for h in range(5, 23)) < 0.3


def test_flows_and_route_flags_are_held_over_the_hours(tmp_path):
    path = table(tmp_path, rows(datetime(2024, 5, 1), timedelta(hours=2), [(1.0, 0.5, 1), (0.0, 0.75, 0)],
                                "time,g1,source[1],route_on"))
    _ts, _p, _x, _n, route_on, source = dataio.load_precip(path)[:6]
    assert source == {0: [0.5, 0.5, 0.75, 0.75]} and route_on == [1, 1, 0, 0]


# ---------------------------------------------------------------------------
# Finer steps: the rows of an hour make the hour
# ---------------------------------------------------------------------------

QUARTERS = [(0.25, 10.0, 8.0, 1.0), (0.5, 11.0, 7.5, 2.0), (0.0, 12.5, 8.0, 2.0), (1.25, 12.0, 9.0, 3.0),
            (0.0, 13.0, 9.5, 4.0), (0.0, 13.0, 9.0, 4.0), (0.0, 14.0, 10.0, 4.0), (0.1, 13.5, 9.5, 4.0)]


@pytest.mark.parametrize("method, tmax, tmin", [
    (None, [12.5, 14.0], [7.5, 9.0]),
    ("mean", [11.375, 13.375], [8.125, 9.5]),
])
def test_quarter_hours_make_hours(tmp_path, method, tmax, tmin):
    g = global_record(tmp_path, [f"temperature_hours,{method}"] if method else [])
    path = table(tmp_path, rows(datetime(2024, 5, 1, 3), timedelta(minutes=15), QUARTERS,
                                "time,g1,tmax,tmin,source[1]"))
    ts, precip, got_max, got_min, _r, source = dataio.load_precip(path, g)[:6]
    assert ts == [datetime(2024, 5, 1, 3), datetime(2024, 5, 1, 4)]
    assert precip["g1"] == [2.0, 0.1]  # sums of each hour's rows
    assert (got_max, got_min) == (tmax, tmin)
    assert source == {0: [2.0, 4.0]}


@pytest.mark.parametrize("start, count, line, reason", [
    (datetime(2024, 5, 1, 3, 15), 8, 2, "starts on the hour"),
    (datetime(2024, 5, 1, 3), 6, 7, "has 2 of its 4 rows"),
])
def test_finer_rows_must_make_whole_hours(tmp_path, start, count, line, reason):
    path = table(tmp_path, rows(start, timedelta(minutes=15), [q[:1] for q in QUARTERS[:count]]))
    with pytest.raises(TableError, match=reason) as e:
        dataio.load_precip(path)
    located(e.value, line, "time")


# ---------------------------------------------------------------------------
# Steps that are not regular, or not one the model takes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("times, line, reason", [
    (["2024-05-01", "2024-05-02", "2024-05-04"], 4, "time step is not one day: 2024-05-04 00:00 follows"),
    (["2024-05-01", "2024-05-02", "2024-05-02"], 4, "the same time as the row before"),
    (["2024-05-01 00:00", "2024-05-01 03:00", "2024-05-01 02:00"], 4, "earlier than the row before"),
    # Seven hours fit no day: the table is read as hourly, and its second row is refused.
    (["2024-05-01 00:00", "2024-05-01 07:00"], 3, "time step is not one hour"),
    (["2024-05-01 00:00", "2024-05-01 00:07"], 3, "time step is not one hour"),
])
def test_irregular_steps_are_refused_at_their_row(tmp_path, times, line, reason):
    path = table(tmp_path, "time,g1\n" + "".join(f"{t},1.0\n" for t in times))
    with pytest.raises(TableError, match=reason) as e:
        dataio.load_precip(path)
    located(e.value, line, "time")


@pytest.mark.parametrize("step, method, reason", [
    (timedelta(hours=3), "diurnal", "shapes the hours of a daily table"),
    (timedelta(days=1), "extremes", "is for a step shorter than an hour"),
    (timedelta(minutes=30), "held", "is for a step longer than an hour"),
])
def test_a_temperature_method_must_fit_the_step(tmp_path, step, method, reason):
    g = global_record(tmp_path, [f"temperature_hours,{method}"])
    path = table(tmp_path, rows(datetime(2024, 5, 1), step, [(0.0, 20.0, 10.0)] * 2, "time,g1,tmax,tmin"))
    with pytest.raises(TableError, match=reason) as e:
        dataio.load_precip(path, g)
    located(e.value, 1, "time")


def test_hourly_tables_read_as_before_whatever_the_keys(tmp_path):
    g = global_record(tmp_path, [f"rain_profile,{PROFILE}", "temperature_hours,diurnal"])
    assert dataio.load_precip(DATA / "forcing.csv", g) == dataio.load_precip(DATA / "forcing.csv")


@pytest.mark.parametrize("lines, line, key, reason", [
    (["rain_profile,1 2 3"], 7, "rain_profile", "takes 24 weights"),
    (["rain_profile," + " ".join(["0"] * 24)], 7, "rain_profile", "all 0"),
    (["rain_profile," + " ".join(["1"] * 23 + ["-1"])], 7, "rain_profile", "0 or more"),
    (["temperature_hours,hourly"], 7, "temperature_hours", "not a way to make hourly temperatures"),
    (["forcing_fill,spline"], 7, "forcing_fill", "not a fill policy"),
    (["forcing_fill,linear"], 7, "forcing_fill", "needs fill_max_gap"),
    (["forcing_fill,linear", "fill_max_gap,0"], 8, "fill_max_gap", "whole number of rows of 1 or more"),
    (["forcing_fill,gauge"], 7, "forcing_fill", "needs fill_gauges"),
    (["forcing_fill,gauge", "fill_gauges,south"], 8, "fill_gauges", "GAUGE:NEIGHBOUR"),
    (["fill_max_gap,3"], 7, "fill_max_gap", "only with forcing_fill linear"),
])
def test_bad_forcing_keys_are_refused_at_their_row(tmp_path, lines, line, key, reason):
    with pytest.raises(TableError, match=reason) as e:
        global_record(tmp_path, lines)
    located(e.value, line, key)


# ---------------------------------------------------------------------------
# Gaps
# ---------------------------------------------------------------------------

GAPPY = ("time,north,south,tmax,tmin\n"
         "2024-05-01 00:00,1.0,0.5,10.0,4.0\n"
         "2024-05-01 01:00,,0.5,NaN,4.0\n"
         "2024-05-01 02:00,na,,12.0,4.0\n"
         "2024-05-01 03:00,4.0,0.5,13.0,4.0\n")


def read_with(tmp_path, lines, text=GAPPY):
    g = global_record(tmp_path, lines)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        forcing = dataio.load_precip(table(tmp_path, text), g)
    return forcing, {w.message.column: w.message for w in caught if isinstance(w.message, FillWarning)}


def test_linear_filling_interpolates_and_counts_each_columns_values(tmp_path):
    (ts, precip, tmax, tmin, *_), notes = read_with(tmp_path, ["forcing_fill,linear", "fill_max_gap,2"])
    assert precip == {"north": [1.0, 2.0, 3.0, 4.0], "south": [0.5, 0.5, 0.5, 0.5]}
    assert tmax == [10.0, 11.0, 12.0, 13.0]
    assert {name: (n.count, n.line) for name, n in notes.items()} == {"north": (2, 3), "south": (1, 4),
                                                                      "tmax": (1, 3)}
    assert "2 missing values filled by linear interpolation" in str(notes["north"])


@pytest.mark.parametrize("lines, north, south, counts", [
    (["forcing_fill,zero"], [1.0, 0.0, 0.0, 4.0], [0.5, 0.5, 0.0, 0.5], {"north": 2, "south": 1}),
    # Each gauge's gap is filled with the other's value of the same hour, as the table gives it.
    (["forcing_fill,gauge", "fill_gauges,north:south south:north"], [1.0, 0.5, 3.0, 4.0], [0.5, 0.5, 3.0, 0.5],
     {"north": 1, "south": 1}),
])
def test_rain_gaps_filled_with_zero_or_from_a_neighbour(tmp_path, lines, north, south, counts):
    text = GAPPY.replace("NaN", "11.0")
    if "gauge" in lines[0]:
        text = text.replace("na,,12.0", "3.0,,12.0")
    (ts, precip, *_), notes = read_with(tmp_path, lines, text)
    assert precip == {"north": north, "south": south}
    assert {name: n.count for name, n in notes.items()} == counts


@pytest.mark.parametrize("lines, text_edit, line, column, reason", [
    (["forcing_fill,linear", "fill_max_gap,1"], None, 3, "north", "a gap of 2 missing values .lines 3 to 4. is longer"),
    (["forcing_fill,linear", "fill_max_gap,3"], ("4.0,0.5,13.0", ",0.5,13.0"), 3, "north", "reaches the last row"),
    (["forcing_fill,zero"], None, 3, "tmax", "fills only the rain gauges"),
    (["forcing_fill,gauge", "fill_gauges,north:south"], ("11.0", "11.0"), 4, "north", "has no value at this step"),
    (["forcing_fill,gauge", "fill_gauges,north:east"], None, 1, None, "names gauge 'east'"),
    ([], None, 3, "north", "empty cell; every step needs a value"),
])
def test_gaps_the_policy_cannot_fill_are_refused(tmp_path, lines, text_edit, line, column, reason):
    text = GAPPY.replace("NaN", "11.0")
    if text_edit:
        text = text.replace(*text_edit)
    if lines and lines[0] == "forcing_fill,zero":
        text = text.replace("11.0", "")
    with pytest.raises(TableError, match=reason) as e:
        read_with(tmp_path, lines, text)
    located(e.value, line, column)


def test_daily_gaps_are_filled_before_the_day_is_shared_out(tmp_path):
    text = rows(datetime(2024, 5, 1), timedelta(days=1), [(24.0,), ("",), (48.0,)])
    (ts, precip, *_), notes = read_with(tmp_path, ["forcing_fill,linear", "fill_max_gap,1"], text)
    assert precip["g1"] == [1.0] * 24 + [1.5] * 24 + [2.0] * 24
    assert notes["g1"].count == 1


# ---------------------------------------------------------------------------
# The command
# ---------------------------------------------------------------------------

def basin_with(tmp_path, lines, forcing_edit=None):
    params = (DATA / "params.csv").read_text(encoding="utf-8")
    params = params.replace("note,test basin\n", "note,test basin\n" + "".join(x + "\n" for x in lines))
    table(tmp_path, params, "params.csv")
    forcing = (DATA / "forcing.csv").read_text(encoding="utf-8")
    if forcing_edit:
        assert forcing.count(forcing_edit[0]) == 1
        forcing = forcing.replace(*forcing_edit)
    table(tmp_path, forcing, "data-test.csv")
    return tmp_path / "params.csv"


def test_run_counts_filled_values_and_strict_refuses_them(tmp_path, capsys):
    forcing = (DATA / "forcing.csv").read_text(encoding="utf-8").splitlines()
    second = forcing[2].split(",")
    edit = (forcing[2], ",".join([second[0], ""] + second[2:]))
    params = basin_with(tmp_path, ["forcing_fill,linear", "fill_max_gap,1"], edit)
    outlet = tmp_path / "outlet.csv"
    argv = ["run", str(params), "--quiet", "--outlet", str(outlet), "--qj", str(tmp_path / "qj.csv")]
    assert cli.main(argv) == 0
    out, err = capsys.readouterr()
    assert "quellmar: filled 1 missing forcing value (north 1)\n" in out
    assert "line 3, column B (north): 1 missing value filled by linear interpolation" in err
    outlet.unlink()
    assert cli.main(argv + ["--strict"]) == 1
    out, err = capsys.readouterr()
    assert "made an error by --strict" in err and not outlet.exists()


def test_run_of_a_daily_table_steps_its_hours(tmp_path, capsys):
    lines = (DATA / "forcing.csv").read_text(encoding="utf-8").splitlines()
    head = lines[0]
    daily = [head] + [f"2024-05-0{d + 1}," + ",".join(lines[1 + d].split(",")[1:]) for d in range(3)]
    params = basin_with(tmp_path, [])
    table(tmp_path, "\n".join(daily) + "\n", "data-test.csv")
    outlet = tmp_path / "outlet.csv"
    assert cli.main(["run", str(params), "--quiet", "--outlet", str(outlet), "--qj", str(tmp_path / "q.csv")]) == 0
    assert capsys.readouterr().out.startswith("quellmar: 72 steps")
    written = outlet.read_text(encoding="utf-8").splitlines()
    assert [r.split(",")[0] for r in written if r[:1].isdigit()][-1] == "2024-05-03 23:00"


def test_the_facade_the_engine_and_simulate_read_the_forcing_keys_alike(tmp_path):
    from quellmar import fast
    from quellmar.quellmar_model import QuellmarModel

    lines = (DATA / "forcing.csv").read_text(encoding="utf-8").splitlines()
    # Days of heavy rain (mm a day at each gauge), enough to run off: a profile then changes the flows.
    rain = [("40.0", "35.0"), ("120.0", "90.0"), ("0.0", "0.0")]
    daily = [lines[0]] + [f"2024-05-0{d + 1}," + ",".join(list(rain[d]) + lines[1 + d].split(",")[3:])
                          for d in range(3)]
    assert lines[0].split(",")[1:3] == ["north", "south"]

    def outlet(keys):
        params = basin_with(tmp_path / str(len(keys)), keys)
        table(params.parent, "\n".join(daily) + "\n", "data-test.csv")
        model = QuellmarModel(str(params), None, "hamon")
        model.run()
        last = model.topo_order[0]  # a headwater: the outlet releases an observed flow
        facade = [rec["steps"][last]["outflow"] for rec in model.records]
        run = fast.from_files(str(params), pet_method="hamon").run()
        engine = run.outflow[:, run.column(last)].tolist()
        assert facade == engine
        return engine

    (tmp_path / "0").mkdir()
    (tmp_path / "2").mkdir()
    plain = outlet([])
    shaped = outlet([f"rain_profile,{WET_PROFILE}", "temperature_hours,diurnal"])
    assert len(plain) == len(shaped) == 72 and plain != shaped
