"""Checks made while the tables are read: unknown columns, impossible and
doubtful values, input that no reach reads, and UTC offsets in the forcing times."""
import contextlib
import csv
import io
import warnings
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from quellmar import dataio
from quellmar.dataio import TableError, TableWarning
from test_dataio import FORCING, PARAMS, assert_located, edited

EXAMPLE = Path(dataio.__file__).parent / "examples" / "birkenbach" / "params.csv"

# A two-reach basin, R1 flowing into R2, each reach on an HRU of its own.
# Its lines are fixed whatever the edits, so the cases below can name them:
GLOBAL_LINE, HRU_HEADER, HRU1, HRU2, CHAN_HEADER, R1, R2 = 4, 6, 7, 8, 10, 11, 12
BASE_HRU = {
    "hru_id": "1", "hru_psta": "g", "hru_area": "10.0",
    "initial_water_content": "80.0", "soil_moist_max": "150.0", "soil_rechr_max": "50.0",
    "conductivity": "8.0", "porosity": "0.45", "vg_alpha": "2.0", "soil2gw": "1",
    "slowcoef_lin": "0.02", "slowcoef_sq": "0.3", "ssr2gw_rate": "0.1",
    "gwstor_init": "20.0", "gwflow_coef": "0.05", "gwsink_coef": "0.01",
}
BASE_CHAN = {"chan_id": "R1", "hru": "1", "downstream": "R2", "lat_inflow": "1", "res_k": "5.0"}
LINEAR = {"res_k": ""}  # drops the linear reservoir's res_k from a reach of another type
MC = {"chan_type": "101", "chan_length": "8.0", "chan_slope": "0.003", "chan_rough": "0.04", "chan_width": "12",
      **LINEAR}
TYPE4 = {"chan_type": "4", "chan_alpha": "0.5", "chan_cmp": "1.67", "chan_ndx": "4",
         "chan_length": "3000.0", "chan_route_time": "5.0", **LINEAR}


BASE = {"hru1": BASE_HRU, "hru2": dict(BASE_HRU, hru_id="2"),
        "r1": BASE_CHAN, "r2": dict(BASE_CHAN, chan_id="R2", hru="2", downstream="", lat_inflow="2")}


def csv_line(cells):
    out = io.StringIO()
    csv.writer(out, lineterminator="").writerow(cells)
    return out.getvalue()


def rows_table(rows):
    """Header and rows of a section from a list of field dicts (columns in first-seen order)."""
    cols = []
    for row in rows:
        cols += [c for c in row if c not in cols]
    return [csv_line(cols)] + [csv_line([row.get(c, "") for c in cols]) for row in rows]


def basin_table(tmp_path, edits=None, name="params.csv"):
    """The two-reach basin with edits: "global" a (key, value) row, "hru1"/"hru2"/"r1"/"r2" cells."""
    edits = edits or {}
    recs = {key: dict(base, **edits.get(key, {})) for key, base in BASE.items()}
    lines = ["[global]", "key,value", "tavg_c,15.0", csv_line(edits.get("global", ("basin", "test basin"))),
             "[hru]", *rows_table([recs["hru1"], recs["hru2"]]),
             "[chan]", *rows_table([recs["r1"], recs["r2"]])]
    path = tmp_path / name
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


# ---------------------------------------------------------------------------
# Refused at load
# ---------------------------------------------------------------------------

REFUSED = [
    # Unknown columns and keys, with the nearest field name.
    ("misspelt chan field", {"r1": {"chan_tresh": "5.0"}}, CHAN_HEADER, "chan_tresh",
     "unknown column 'chan_tresh' in [chan]; did you mean 'chan_thresh'?"),
    ("field spelt correctly, stored misspelt", {"hru1": {"van_genuchten": "true"}}, HRU_HEADER,
     "van_genuchten", "unknown column 'van_genuchten' in [hru]; did you mean 'van_genutchen'?"),
    ("nothing near", {"hru1": {"xyzzy": "3"}}, HRU_HEADER, "xyzzy",
     "unknown column 'xyzzy' in [hru]; the model reads no field of that name "
     "(keep notes in a column named 'comment')"),
    ("chan field in [hru]", {"hru1": {"res_k": "5.0"}}, HRU_HEADER, "res_k", "unknown column 'res_k' in [hru]"),
    ("misspelt global key", {"global": ("hamon_coeff", "0.2")}, GLOBAL_LINE, None,
     "unknown key 'hamon_coeff' in [global]; did you mean 'hamon_coef'?"),
    ("global key in capitals", {"global": ("Basin", "Au")}, GLOBAL_LINE, None,
     "keys are case-sensitive; write 'basin'"),
    ("monthly table as a global value", {"global": ("hamon_coef_monthly", "0.2")}, GLOBAL_LINE, None,
     "hamon_coef_monthly is a table of twelve months; give it as the column 'hamon_coef' of the "
     "[nmonths] section"),
    ("monthly table as a text", {"global": ("epan_depth_monthly", "abc")}, GLOBAL_LINE, None,
     "epan_depth_monthly is a table of twelve months; give it as the column 'epan_depth' of the "
     "[nmonths] section"),
    # Values no HRU can have.
    ("zero area", {"hru1": {"hru_area": "0"}}, HRU1, "hru_area", "hru_area must be above 0, found 0 (km2)"),
    ("porosity above 1", {"hru2": {"porosity": "45"}}, HRU2, "porosity",
     "porosity is a volume fraction above 0 and at most 1, found 45"),
    ("zero porosity", {"hru1": {"porosity": "0.0"}}, HRU1, "porosity", "found 0.0"),
    ("no soil capacity", {"hru1": {"soil_moist_max": "-150"}}, HRU1, "soil_moist_max",
     "soil_moist_max must be above 0, found -150 (mm)"),
    ("soil over capacity", {"hru1": {"initial_water_content": "180"}}, HRU1, "initial_water_content",
     "initial_water_content 180 mm is above soil_moist_max 150.0, the capacity of the soil reservoir"),
    ("negative soil water", {"hru1": {"initial_water_content": "-1"}}, HRU1, "initial_water_content",
     "initial_water_content must not be negative, found -1 (mm)"),
    ("recharge zone over capacity", {"hru2": {"soil_rechr": "51"}}, HRU2, "soil_rechr",
     "soil_rechr 51 mm is above soil_rechr_max 50.0, the capacity of the recharge zone"),
    ("preferential storage without capacity", {"hru1": {"pref_flow_stor": "3.0"}}, HRU1, "pref_flow_stor",
     "pref_flow_stor 3.0 mm is above pref_flow_max 0.0 (its cell is empty), the capacity of the "
     "preferential-flow storage"),
    ("preferential storage over capacity", {"hru1": {"pref_flow_stor": "3.0", "pref_flow_max": "2.5"}},
     HRU1, "pref_flow_stor", "is above pref_flow_max 2.5,"),
    ("wetting front wetter than saturation", {"hru1": {"garto_theta_front": "0.5"}}, HRU1,
     "garto_theta_front", "garto_theta_front 0.5 is above porosity 0.45, the water content of the saturated soil"),
    ("negative groundwater", {"hru2": {"gwstor_init": "-20"}}, HRU2, "gwstor_init", "must not be negative"),
    ("negative conductivity", {"hru1": {"conductivity": "-8"}}, HRU1, "conductivity",
     "conductivity must not be negative, found -8 (mm/h)"),
    ("negative recession", {"hru1": {"slowcoef_sq": "-0.3"}}, HRU1, "slowcoef_sq",
     "slowcoef_sq must not be negative, found -0.3 (per day)"),
    ("negative transfer", {"hru1": {"soil2gw_max": "-0.2"}}, HRU1, "soil2gw_max", "(inches per day)"),
    ("negative vg_alpha", {"hru1": {"vg_alpha": "-2"}}, HRU1, "vg_alpha", "vg_alpha must not be negative"),
    ("groundwater emptied more than once an hour", {"hru1": {"gwsink_coef": "30"}}, HRU1, "gwsink_coef",
     "gwsink_coef must be at most 24 per day"),
    ("share above 1", {"hru1": {"perv_pct": "98"}}, HRU1, "perv_pct", "perv_pct is a fraction from 0 to 1, found 98"),
    ("gravity storage that cannot drain", {"hru2": {"slowcoef_lin": "0", "slowcoef_sq": "0.0"}}, HRU2,
     "slowcoef_lin", "slowcoef_lin and slowcoef_sq are both 0: the gravity storage cannot drain, and the "
     "model divides by zero as soon as the soil overflows into it"),
    ("flat plane rating", {"hru1": {"ofp_alpha": "3.6", "ofp_cmp": "0"}}, HRU1, "ofp_cmp", "ofp_cmp must be above 0"),
    ("a plane of a billion segments", {"hru2": {"ofp_alpha": "3.6", "ofp_ndx": "1e9"}}, HRU2, "ofp_ndx",
     "ofp_ndx must be at most 10,000 (number of plane segments), found 1e9"),
    ("one plane segment too many", {"hru1": {"ofp_ndx": "10001"}}, HRU1, "ofp_ndx", "found 10001"),
    ("a routed plane of zero im2fs", {"hru2": {"ofp_alpha": "3.6", "ofp_length": "50", "im2fs": "0.0"}}, HRU2,
     "im2fs", "im2fs must be above 0 on an HRU with an overland plane (ofp_alpha 3.6), found 0.0"),
    ("negative degree-day factor", {"hru1": {"snow_ddf": "-0.1"}}, HRU1, "snow_ddf",
     "snow_ddf must not be negative, found -0.1 (mm per degree C and hour)"),
    ("snowpack holding more water than its ice", {"hru2": {"snow_ddf": "0.1", "snow_whc": "1.5"}}, HRU2, "snow_whc",
     "snow_whc is a fraction from 0 to 1, found 1.5"),
    ("negative snowpack", {"hru1": {"snow_ddf": "0.1", "snow_swe": "-5"}}, HRU1, "snow_swe",
     "snow_swe must not be negative, found -5 (mm)"),
    # Reaches.
    ("zero res_k", {"r1": {"res_k": "0"}}, R1, "res_k",
     "reach 'R1' of channel type 9 (linear reservoir) needs res_k above 0 (storage constant, hours), found 0"),
    ("negative res_k of an unlisted code", {"r2": {"chan_type": "7", "res_k": "-5"}}, R2, "res_k",
     "reach 'R2' of channel type 7 (linear reservoir) needs res_k above 0"),
    ("type 4 of a billion sub-reaches", {"r2": {**TYPE4, "chan_ndx": "1000000000"}}, R2, "chan_ndx",
     "reach 'R2': chan_ndx must be at most 10,000 (number of sub-reaches), found 1000000000"),
    ("sub-reaches beyond the bound on a type that ignores them", {"r1": {"chan_ndx": "10001.0"}}, R1, "chan_ndx",
     "reach 'R1': chan_ndx must be at most 10,000"),
    ("type 4 without sub-reaches", {"r1": {**TYPE4, "chan_ndx": "0"}}, R1, "chan_ndx",
     "reach 'R1' of channel type 4 needs chan_ndx of 1 or more (number of sub-reaches), found 0"),
    ("type 4 with a zero sub-step", {"r1": {**TYPE4, "chan_route_time": "0"}}, R1, "chan_route_time",
     "reach 'R1' of channel type 4 (kinematic-wave channel) needs chan_route_time above 0 (sub-step, minutes), "
     "found 0"),
    ("type 4 with a negative rating", {"r2": {**TYPE4, "chan_alpha": "-0.5"}}, R2, "chan_alpha",
     "needs chan_alpha above 0 (rating coefficient), found -0.5"),
    ("zero length on a km type", {"r1": {"chan_type": "3", "chan_length": "0.0", "chan_alpha": "0.6",
                                         "chan_cmp": "1.33", **LINEAR}}, R1, "chan_length",
     "reach 'R1' of channel type 3 (kinematic-wave storage constant) needs chan_length above 0 "
     "(reach length, km), found 0.0"),
    ("negative lag", {"r1": {"chan_type": "51", "chan_lag": "-1", **LINEAR}}, R1, "chan_lag",
     "reach 'R1' of channel type 51 (lag with base flow): chan_lag must not be negative, found -1 (hours)"),
    ("lag beyond what a history keeps", {"r1": {"chan_type": "5", "chan_lag": "100000.5", **LINEAR}}, R1, "chan_lag",
     "reach 'R1' of channel type 5 (lag): chan_lag must be at most 100,000 hours (the longest lag its inflow "
     "history keeps), found 100000.5"),
    # Muskingum-Cunge takes its K and X from the geometry: a zero slope, roughness, width or design
    # flow stopped its first step.
    *[(f"Muskingum-Cunge of zero {name}", {"r1": {**MC, name: "0"}}, R1, name,
       f"reach 'R1' of channel type 101 (Muskingum-Cunge) needs {name} above 0 ({meaning}), found 0")
      for name, meaning in (("chan_slope", "bed slope, m/m"), ("chan_rough", "Manning roughness"),
                            ("chan_width", "bottom width, m"), ("chan_thresh", "design flow, m3/s"))],
    ("negative diversion column", {"r2": {"chan_fenhong": "-1"}}, R2, "chan_fenhong",
     "chan_fenhong -1 is not a column number"),
    ("lateral inflow from another HRU", {"r1": {"lat_inflow": "2"}}, R1, "lat_inflow",
     "reach 'R1' takes lateral inflow only from its own HRU 1, but lat_inflow names HRU 2"),
    ("own HRU listed twice", {"r2": {"lat_inflow": "2;2"}}, R2, "lat_inflow",
     "HRU 2 is listed twice; its runoff would enter reach 'R2' twice"),
    ("HRU of two reaches", {"r2": {"hru": "1", "lat_inflow": "1"}}, R2, "hru",
     "HRU 1 is already the HRU of reach 'R1' (line 11); reaches 'R1' and 'R2' would both advance it "
     "every hour"),
]


@pytest.mark.parametrize("label, edits, line, column, message", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_at_load(tmp_path, label, edits, line, column, message):
    path = basin_table(tmp_path, edits)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a refused table warns about nothing
        with pytest.raises(TableError) as info:
            dataio.load_params(path)
    err = info.value
    assert message in str(err)
    assert_located(err, path, line, column)


def test_the_unmodified_basin_table_loads_cleanly(tmp_path):
    """The base of the cases above is valid, so each case fails for its own edit."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _, hrus, chan_db, topo = dataio.load_params(basin_table(tmp_path))
    assert topo == ["R1", "R2"] and chan_db["R2"]["upstream"] == ["R1"]
    assert [chan_db[c]["hru"] is hrus[k] for c, k in (("R1", 1), ("R2", 2))] == [True, True]


def test_the_largest_grids_are_read(tmp_path):
    path = basin_table(tmp_path, {"r1": {**TYPE4, "chan_ndx": str(dataio.MAX_CHAN_NDX)},
                                  "hru1": {"ofp_alpha": "3.6", "ofp_ndx": str(dataio.MAX_OFP_NDX)}})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _, hrus, chan_db, _ = dataio.load_params(path)
    assert chan_db["R1"]["chan_ndx"] == dataio.MAX_CHAN_NDX and hrus[1]["ofp_ndx"] == dataio.MAX_OFP_NDX


MONTHS = [f"{m},{20 + m}.0,0.7,3.{m}" for m in range(1, 13)]


def nmonths_table(tmp_path, header, rows=MONTHS):
    """The two-reach basin with an [nmonths] section (its header on line 14) after [chan]."""
    path = basin_table(tmp_path)
    with open(path, "a", encoding="utf-8") as fh:
        fh.write("[nmonths]\n" + header + "\n" + "\n".join(rows) + "\n")
    return path


@pytest.mark.parametrize(
    "header, column, message",
    [
        ("month,epan_dept,epan_coef,hamon_coef", "epan_dept",
         "unknown column 'epan_dept' in [nmonths]; did you mean 'epan_depth'?"),
        ("month,epan_depth,epan_coef,hamon", "hamon", "unknown column 'hamon' in [nmonths]; did you mean 'hamon_coef'?"),
        ("month,epan_depth,epan_coef,rainfall", "rainfall",
         "unknown column 'rainfall' in [nmonths]; the model reads no field of that name "
         "(keep notes in a column named 'comment')"),
        ("Month,epan_depth,epan_coef,hamon_coef", "Month", "field names are case-sensitive; write 'month'"),
    ],
)
def test_unknown_monthly_columns_are_refused(tmp_path, header, column, message):
    path = nmonths_table(tmp_path, header)
    with pytest.raises(TableError) as info:
        dataio.load_params(path)
    assert message in str(info.value)
    assert_located(info.value, path, 14, column)


def test_a_monthly_comment_column_is_a_free_note(tmp_path):
    plain = dataio.load_params(nmonths_table(tmp_path, "month,epan_depth,epan_coef,hamon_coef"))
    rows = [row + (",wet after the thaw" if m == 3 else ",") for m, row in enumerate(MONTHS, 1)]
    rows[3] = rows[3][:-1] + ',"a note, quoted"'
    g = dataio.load_params(nmonths_table(tmp_path, "month,epan_depth,epan_coef,hamon_coef,comment", rows))[0]
    assert g == plain[0]
    assert g["hamon_coef_monthly"][2] == 3.3 and "comment_monthly" not in g


def test_a_missing_required_column_points_at_a_misspelt_one(tmp_path):
    path = edited(tmp_path, PARAMS, [("soil_rechr_max,", "soil_recharge_max,")])
    with pytest.raises(TableError) as info:
        dataio.load_params(path)
    assert str(info.value).endswith(
        ", column F (soil_recharge_max): [hru] lacks the required column 'soil_rechr_max'; "
        "is this column meant to be it?"
    )
    assert info.value.column == "soil_recharge_max"


# ---------------------------------------------------------------------------
# Read, with a warning
# ---------------------------------------------------------------------------

WARNED = [
    ("area in m2", {"hru2": {"hru_area": "7250000"}}, HRU2, "hru_area",
     "hru_area 7250000 km2 is larger than 100,000 km2; is it in m2?"),
    ("conductivity in m/s", {"hru1": {"conductivity": "2.2e-6"}}, HRU1, "conductivity",
     "conductivity 2.2e-6 mm/h is below 0.001 mm/h; is it in m/s?"),
    ("recharge zone larger than the soil", {"hru1": {"soil_rechr_max": "160"}}, HRU1, "soil_rechr_max",
     "soil_rechr_max 160 mm is above soil_moist_max 150.0 mm"),
    ("daily degree-day factor", {"hru1": {"snow_ddf": "3.5"}}, HRU1, "snow_ddf",
     "snow_ddf 3.5 mm per degree C and hour is above 1; is it a daily factor?"),
    ("snow threshold in kelvin", {"hru2": {"snow_ddf": "0.1", "snow_temp": "273.15"}}, HRU2, "snow_temp",
     "snow_temp 273.15 degrees C is more than 5 degrees from freezing"),
    ("a snowpack without a snow store", {"hru1": {"snow_swe": "40"}}, HRU1, "snow_swe",
     "snow_swe 40 mm is not used: the HRU has no snow store"),
    ("length in metres on a km type", {"r2": {"chan_type": "102", "chan_length": "6500", "chan_alpha": "2.0",
                                              "chan_cmp": "1.5", **LINEAR}}, R2, "chan_length",
     "chan_length 6500 km is longer than 500 km; is it in metres? Channel type 102 takes kilometres"),
    ("length in km on type 4", {"r1": {**TYPE4, "chan_length": "6.0"}}, R1, "chan_length",
     "chan_length 6.0 m is shorter than 50 m; is it in kilometres? Channel type 4 takes metres"),
    ("sub-step longer than the hour", {"r1": {**TYPE4, "chan_route_time": "90"}}, R1, "chan_route_time",
     "chan_route_time 90 minutes is longer than the hour it divides"),
    ("lag on a linear reservoir", {"r1": {"chan_lag": "2.0"}}, R1, "chan_lag",
     "reach 'R1' of channel type 9 (linear reservoir) does not read chan_lag; the value is ignored"),
    ("res_k on a lag reach", {"r2": {"chan_type": "5", "chan_lag": "2.0"}}, R2, "res_k",
     "reach 'R2' of channel type 5 (lag) does not read res_k"),
    ("design flow on type 4", {"r1": {**TYPE4, "chan_thresh": "10"}}, R1, "chan_thresh",
     "reach 'R1' of channel type 4 (kinematic-wave channel) does not read chan_thresh"),
    ("sub-reaches on a Muskingum-Cunge reach", {"r1": {"chan_type": "101", "chan_length": "8.0", "chan_slope": "0.003",
                                                       "chan_rough": "0.04", "chan_width": "12", "chan_ndx": "4",
                                                       **LINEAR}}, R1, "chan_ndx",
     "reach 'R1' of channel type 101 (Muskingum-Cunge) does not read chan_ndx"),
    ("rating of a rectangle given by its geometry", {"r1": {"chan_type": "1", "chan_length": "6.5",
                                                            "chan_slope": "0.006", "chan_rough": "0.045",
                                                            "chan_width": "6.0", "chan_alpha": "0.3", **LINEAR}},
     R1, "chan_alpha",
     "reach 'R1' of channel type 1 takes its rating from chan_slope, chan_rough, chan_width; chan_alpha is ignored"),
]


@pytest.mark.parametrize("label, edits, line, column, message", WARNED, ids=[c[0] for c in WARNED])
def test_warned_at_load(tmp_path, label, edits, line, column, message):
    path = basin_table(tmp_path, edits)
    with pytest.warns(TableWarning) as caught:
        params = dataio.load_params(path)
    assert len(caught) == 1
    w = caught[0]
    assert message in str(w.message)
    assert_located(w.message, path, line, column)
    assert w.filename == __file__  # attributed to the caller of the loader
    # The table is read as it is: the cell keeps its value.
    _, hrus, chan_db, _ = params
    (key, cells), = edits.items()
    record = {"hru1": hrus[1], "hru2": hrus[2], "r1": chan_db["R1"], "r2": chan_db["R2"]}[key]
    assert record[column] == float(dict(BASE[key], **cells)[column])


def test_a_refused_table_issues_no_warning_for_its_earlier_cells(tmp_path):
    path = basin_table(tmp_path, {"hru1": {"hru_area": "7250000"}, "r2": {"res_k": "0"}})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TableError, match="needs res_k above 0"):
            dataio.load_params(path)
    assert caught == []


def test_each_warning_is_issued_once_per_load(tmp_path):
    path = basin_table(tmp_path, {"r1": {"chan_lag": "2.0"}, "r2": {"chan_lag": "1.0"}})
    with pytest.warns(TableWarning) as caught:
        dataio.load_params(path)
    assert [(w.message.line, w.message.column) for w in caught] == [(R1, "chan_lag"), (R2, "chan_lag")]


def test_a_forcing_column_that_no_hru_reads_is_named(tmp_path):
    lines = FORCING.read_text(encoding="utf-8").splitlines()
    lines = [lines[0] + ",Q_obs"] + [line + f",3.{k}" for k, line in enumerate(lines[1:], 1)]
    forcing = tmp_path / "forcing.csv"
    forcing.write_text("\n".join(lines) + "\n", encoding="utf-8")
    with pytest.warns(TableWarning) as caught:
        _, (_, precip, *_rest) = dataio.load_basin(PARAMS, forcing)
    assert len(caught) == 1
    w = caught[0].message
    assert_located(w, forcing, 1, "Q_obs")
    assert str(w).startswith(f"{forcing}, line 1, column J (Q_obs): column 'Q_obs' is read as a rain gauge, "
                             "but no HRU reads it")
    assert precip["Q_obs"] == [3.1, 3.2, 3.3, 3.4]  # still read, as before
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dataio.load_precip(forcing)  # on its own, the forcing table does not know the HRUs


# ---------------------------------------------------------------------------
# Notes, and the example basin
# ---------------------------------------------------------------------------

def test_comment_columns_are_free_notes(tmp_path):
    plain = basin_table(tmp_path, {"global": ("note", "")}, name="plain.csv")
    path = basin_table(tmp_path, {"global": ("comment", "draft, 2024"),
                                  "hru1": {"comment": "soil map 2019, see nan; or inf"},
                                  "hru2": {"comment": "res_k=3 in the old version"},
                                  "r1": {"comment": "linear reservoir: no lag"}, "r2": {"comment": "-3.5"}})
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a note is never an ignored input
        g, hrus, chan_db, topo = dataio.load_params(path)
    g0, hrus0, chan_db0, topo0 = dataio.load_params(plain)

    def without_notes(rec):
        return {k: v for k, v in rec.items() if k != "comment"}

    assert without_notes(g) == g0 == {"tavg_c": 15.0}
    assert [without_notes(h) for h in hrus.values()] == list(hrus0.values())
    assert topo == topo0
    for cid in chan_db0:
        rec, rec0 = without_notes(chan_db[cid]), chan_db0[cid]
        assert rec.keys() == rec0.keys() and rec["res_k"] == rec0["res_k"]
        assert rec["hru"] is hrus[int(BASE[cid.lower()]["hru"])]


def test_the_example_basin_loads_without_any_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (g, hrus, chan_db, topo), forcing = dataio.load_basin(EXAMPLE)
    assert len(topo) == 8 and len(forcing[0]) == 28 * 24 and g["basin"] == "Birkenbach"


# ---------------------------------------------------------------------------
# UTC offsets in the forcing times
# ---------------------------------------------------------------------------

def forcing_with_offsets(tmp_path, zones):
    """The fixture forcing table with a zone text appended to each of its four times."""
    stamps = ["2024-05-01 00:00", "2024-05-01T01:00", "2024/5/1 2:00", "2024-05-01 03:00:00"]
    return edited(tmp_path, FORCING, [(t + ",", t + z + ",") for t, z in zip(stamps, zones)])


@pytest.mark.parametrize(
    "zones, offset",
    [
        (["Z"] * 4, timedelta(0)),
        (["+01:00"] * 4, timedelta(hours=1)),
        (["-0530"] * 4, -timedelta(hours=5, minutes=30)),
        ([" +02:00", "+02:00", "+0200", "+02:00"], timedelta(hours=2)),
        (["Z", "+00:00", "z", "-00:00"], timedelta(0)),  # one offset, written four ways
    ],
)
def test_times_with_an_offset_are_aware(tmp_path, zones, offset):
    ts = dataio.load_precip(forcing_with_offsets(tmp_path, zones))[0]
    naive = dataio.load_precip(FORCING)[0]
    assert [t.replace(tzinfo=None) for t in ts] == naive
    assert all(t.tzinfo is ts[0].tzinfo and t.utcoffset() == offset for t in ts)
    assert ts[0].tzinfo == timezone(offset)


@pytest.mark.parametrize(
    "zones, line, message",
    [
        (["", "", "+01:00", ""], 4, "'2024/5/1 2:00+01:00' has a UTC offset, but the time at line 2 has none"),
        (["Z", "Z", "Z", ""], 5, "'2024-05-01 03:00:00' has no UTC offset, but the time at line 2 has Z"),
        (["+01:00", "+01:00", "+02:00", "+02:00"], 4,
         "'2024/5/1 2:00+02:00' has the UTC offset +02:00, but the time at line 2 has +01:00; every time of the "
         "table has the same offset, or none"),
        (["+24:00"] * 4, 2, "'2024-05-01 00:00+24:00' is not a date and time"),
        (["+01:70"] * 4, 2, "is not a date and time"),
        (["+1"] * 4, 2, "is not a date and time"),
    ],
)
def test_offsets_that_differ_or_cannot_be_are_refused(tmp_path, zones, line, message):
    path = forcing_with_offsets(tmp_path, zones)
    with pytest.raises(TableError) as info:
        dataio.load_precip(path)
    assert message in str(info.value)
    assert_located(info.value, path, line, "time")


def test_hourly_steps_are_checked_with_offsets(tmp_path):
    path = forcing_with_offsets(tmp_path, ["+01:00"] * 4)
    path.write_text(path.read_text(encoding="utf-8").replace("2024/5/1 2:00", "2024/5/1 3:00"), encoding="utf-8")
    with pytest.raises(TableError, match="time step is not one hour: 2024-05-01 03:00 follows 2024-05-01 01:00"):
        dataio.load_precip(path)


@pytest.mark.parametrize("pet", ["epan", "hamon"])
def test_the_model_runs_the_same_on_aware_times(tmp_path, pet):
    core = pytest.importorskip("quellmar.core")

    def run(forcing_path):
        (g, _, chan_db, topo), forcing = dataio.load_basin(PARAMS, forcing_path)
        ts, precip, tmax, tmin, route_on, source, resobs, fenhong = forcing
        report = io.StringIO()
        with contextlib.redirect_stdout(report):
            records, hru_records = core.simulate(
                g, chan_db, topo, precip, timestamps=ts, tmax_by_step=tmax, tmin_by_step=tmin,
                pet_method=pet, source_by_idx=source, resobs_by_idx=resobs, fenhong_by_idx=fenhong,
                route_on_by_step=route_on,
            )
        return ts, records, hru_records, report.getvalue()

    ts0, records0, hru0, report0 = run(FORCING)
    ts1, records1, hru1, report1 = run(forcing_with_offsets(tmp_path, ["-03:00"] * 4))
    assert ts1[0] == datetime(2024, 5, 1, 3, tzinfo=timezone.utc)
    assert [r["timestamp"] for r in records1] == ts1
    steps0 = [r["steps"] for r in records0]
    steps1 = [r["steps"] for r in records1]
    assert steps1 == steps0
    assert [v.hex() for s in steps1 for res in s.values() for v in res.values() if isinstance(v, float)] == \
        [v.hex() for s in steps0 for res in s.values() for v in res.values() if isinstance(v, float)]
    assert {k: {f: v for f, v in rec.items() if f != "ts"} for k, rec in hru1.items()} == \
        {k: {f: v for f, v in rec.items() if f != "ts"} for k, rec in hru0.items()}
    assert report1 == report0  # the run report shows the wall-clock times of the table


def test_rain_beyond_any_recorded_hour_is_warned_once_per_gauge(tmp_path):
    path = edited(tmp_path, FORCING, [("2.5,1.0,14.5", "2500,1.0,14.5"), ("10.0,3.25", "999,3.25")])
    with pytest.warns(TableWarning) as caught:
        _, precip, *_ = dataio.load_precip(path)
    assert len(caught) == 1  # the gauge's first such hour only
    w = caught[0]
    assert "precipitation 2500 mm in one hour is more than the wettest hours ever recorded" in str(w.message)
    assert_located(w.message, path, 3, "north")
    assert w.filename == __file__  # attributed to the caller of the loader
    assert precip["north"][1:3] == [2500.0, 999.0]  # read as it is
