"""Reading parameter and forcing tables into the model's records."""
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from quellmar import dataio
from quellmar.dataio import TableError

DATA = Path(__file__).parent / "data" / "small"
PARAMS = DATA / "params.csv"
FORCING = DATA / "forcing.csv"


def assert_located(err, path, line, column):
    """The error names the file and line first, and the column when there is one."""
    assert (err.path, err.line, err.column) == (str(path), line, column)
    assert str(err).startswith(f"{path}, line {line}")
    if column:
        head = str(err)[: -len(err.reason)]
        assert f"({column})" in head or f"column {column}" in head


def edited(tmp_path, source, edits, name=None):
    """A copy of a fixture table with text replacements applied (each must match once)."""
    text = source.read_text(encoding="utf-8")
    for old, new in edits:
        assert text.count(old) == 1, f"fixture edit {old!r} does not match exactly once"
        text = text.replace(old, new)
    path = tmp_path / (name or source.name)
    path.write_text(text, encoding="utf-8")
    return path


# ---------------------------------------------------------------------------
# Round trips of the fixture tables
# ---------------------------------------------------------------------------

def test_global_record_and_monthly_tables():
    g, _, _, _ = dataio.load_params(PARAMS)
    assert g["tavg_c"] == 12.5 and type(g["tavg_c"]) is float
    assert g["note"] == "test basin"
    for key in ("epan_depth_monthly", "epan_coef_monthly", "hamon_coef_monthly"):
        assert len(g[key]) == 12 and all(type(v) is float for v in g[key])
    assert g["epan_depth_monthly"][0] == 20.0 and g["epan_depth_monthly"][11] == 18.0
    assert "month_monthly" not in g


def test_hru_records_are_typed_by_field():
    _, hrus, _, _ = dataio.load_params(PARAMS)
    assert list(hrus) == [1, 2, 3]
    h1, h2, h3 = hrus[1], hrus[2], hrus[3]
    assert h1["hru_id"] == 1 and type(h1["hru_id"]) is int
    assert type(h1["soil2gw"]) is int and type(h3["soil2gw"]) is int  # "1.0" reads as 1
    assert h2["ofp_ndx"] == 3 and type(h2["ofp_ndx"]) is int
    assert h1["van_genutchen"] is True and h2["van_genutchen"] is False
    assert "van_genutchen" not in h3  # empty cell: field absent
    assert "bc_lambda" not in h1 and "vg_alpha" not in h2
    assert h2["hru_psta"] == "south" and h2["hru_area"] == 7.25
    floats = dataio.HRU_FLOAT_FIELDS & h1.keys()
    assert floats and all(type(h1[k]) is float for k in floats)
    # Columns the model does not know are kept: text as text, numbers as floats.
    assert h1["land_use"] == "forest" and h3["land_use"] == 1.5


def test_channel_records_link_to_the_same_hru_records():
    _, hrus, chan_db, topo = dataio.load_params(PARAMS)
    assert list(chan_db) == ["C", "A", "B"]
    c, a, b = chan_db["C"], chan_db["A"], chan_db["B"]
    assert a["hru"] is hrus[1] and b["hru"] is hrus[2] and c["hru"] is hrus[3]
    assert [h is hrus[3] for h in c["lateral_hrus"]] == [True]
    assert c["upstream"] == ["A", "B"] and a["upstream"] == [] and b["upstream"] == []
    assert a["source_refs"] == [1, 2] and "source_refs" not in b
    assert a["name"] == "Upper brook" and b["name"] == "B"  # empty name: the id
    assert b["chan_type"] == 5 and type(b["chan_type"]) is int
    assert c["chan_res_obs"] == 1 and c["chan_fenhong"] == 1 and "res_k" not in c
    assert a["res_k"] == 6.0
    assert topo == ["A", "B", "C"]


def test_forcing_series():
    ts, precip, tmax, tmin, route_on, source, resobs, fenhong = dataio.load_precip(FORCING)
    start = datetime(2024, 5, 1)
    assert ts == [start + timedelta(hours=k) for k in range(4)]
    assert all(type(t) is datetime for t in ts)
    assert precip == {"north": [0.0, 2.5, 10.0, 0.1], "south": [0.5, 1.0, 3.25, 0.0]}
    assert tmax == [14.0, 14.5, 15.0, 15.5] and tmin[0] == 6.0
    assert route_on is None
    assert list(source) == [0, 1]  # column k is key k - 1, in number order
    assert source[0] == [0.1] * 4 and source[1][2] == 0.3
    assert resobs == {0: [1.5, 1.5, 1.75, 2.0]} and fenhong[0][3] == 0.0
    assert all(type(v) is float for series in precip.values() for v in series)


def test_optional_forcing_columns(tmp_path):
    path = tmp_path / "f.csv"
    path.write_text(
        "\ufeff# gauge data, exported from a spreadsheet\n"
        "Time,g1,route_on,,\n"
        "2024-01-31 23:00,1,1,,\n"
        "\n"
        "2024-02-01 00:00,0,0.0,,\n",
        encoding="utf-8",
    )
    ts, precip, tmax, tmin, route_on, source, resobs, fenhong = dataio.load_precip(path)
    assert ts[1] == datetime(2024, 2, 1)
    assert precip == {"g1": [1.0, 0.0]}
    assert route_on == [1, 0] and all(type(v) is int for v in route_on)
    assert (tmax, tmin, source, resobs, fenhong) == (None, None, {}, {}, {})


def test_load_basin_returns_both_tables():
    params, forcing = dataio.load_basin(PARAMS, FORCING)
    assert params[3] == dataio.load_params(PARAMS)[3]
    assert forcing[0] == dataio.load_precip(FORCING)[0]


def test_default_forcing_table_is_beside_the_parameters(tmp_path, monkeypatch):
    (tmp_path / "params.csv").write_bytes(PARAMS.read_bytes())
    (tmp_path / "data-test.csv").write_bytes(FORCING.read_bytes())
    monkeypatch.chdir(tmp_path)
    _, forcing = dataio.load_basin("params.csv")
    assert len(forcing[0]) == 4


# ---------------------------------------------------------------------------
# Topological order
# ---------------------------------------------------------------------------

def network_table(reaches):
    """A parameter table with one linear-reservoir reach per (id, downstream) pair.

    [chan] comes first, so reach k is on line k + 3; reach k has HRU k + 1 of its own.
    """
    hru_cols = list(dataio.HRU_REQUIRED) + ["vg_alpha"]
    lines = ["[chan]", "chan_id,hru,downstream,res_k"]
    lines += [f"{cid},{k},{down},5.0" for k, (cid, down) in enumerate(reaches, 1)]
    lines += ["[hru]", ",".join(hru_cols)]
    for k in range(1, len(reaches) + 1):
        values = {"hru_psta": "g", "hru_id": str(k)}
        lines.append(",".join(values.get(c, "1.0") for c in hru_cols))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "reaches, expected",
    [
        # Already upstream-first: the file order is kept.
        ([("a", "c"), ("b", "c"), ("c", "")], ["a", "b", "c"]),
        # Downstream listed first: moved after its upstream reaches, the rest keeps file order.
        ([("c", ""), ("b", "c"), ("a", "c")], ["b", "a", "c"]),
        ([("out", ""), ("mid", "out"), ("top", "mid"), ("side", "out")], ["top", "mid", "side", "out"]),
        # Two outlets, two separate trees.
        ([("x2", ""), ("y1", "y2"), ("x1", "x2"), ("y2", "")], ["y1", "x1", "x2", "y2"]),
        ([("only", "")], ["only"]),
    ],
)
def test_topological_order(tmp_path, reaches, expected):
    path = tmp_path / "p.csv"
    path.write_text(network_table(reaches), encoding="utf-8")
    _, _, chan_db, topo = dataio.load_params(path)
    assert topo == expected
    pos = {cid: i for i, cid in enumerate(topo)}
    for cid, rec in chan_db.items():
        assert all(pos[up] < pos[cid] for up in rec["upstream"])


@pytest.mark.parametrize(
    "reaches, cycle, line",
    [
        ([("a", "b"), ("b", "a")], "a -> b -> a", 3),
        ([("a", "a")], "a -> a", 3),
        ([("t", "p"), ("p", "q"), ("q", "r"), ("r", "p"), ("s", "")], "p -> q -> r -> p", 4),
    ],
)
def test_cycle_is_named(tmp_path, reaches, cycle, line):
    path = tmp_path / "p.csv"
    path.write_text(network_table(reaches), encoding="utf-8")
    with pytest.raises(TableError) as info:
        dataio.load_params(path)
    err = info.value
    assert f"cycle: {cycle}" in str(err)
    assert (err.line, err.column) == (line, "downstream")
    assert str(err).startswith(f"{path}, line {line}, column C (downstream): ")


# ---------------------------------------------------------------------------
# Broken tables
# ---------------------------------------------------------------------------

BROKEN_PARAMS = [
    ("unknown section", [("[nmonths]", "[monthly]")], 8, None, "unknown section [monthly]"),
    ("data before any section", [("# Three", "oops,1\n# Three")], 1, None, "before the first section"),
    ("section twice", [("[chan]", "[hru]")], 29, None, "section [hru] appears twice (first at line 23)"),
    ("duplicate HRU id", [("\n3,north,4.0", "\n2,north,4.0")], 27, "hru_id", "duplicate HRU id 2 (first at line 26)"),
    ("duplicate reach id", [("\nB,,2,C", "\nA,,2,C")], 33, "chan_id", "duplicate reach id 'A' (first at line 32)"),
    ("reach HRU missing", [("A,Upper brook,1,", "A,Upper brook,9,")], 32, "hru", "HRU 9 is not in the [hru] section"),
    ("lateral HRU missing", [("1,C,1,1;2", "1,C,1;7,1;2")], 32, "lat_inflow", "HRU 7 is not in the [hru] section"),
    ("downstream missing", [("B,,2,C", "B,,2,Z")], 33, "downstream", "reach 'Z' is not in the [chan] section"),
    ("non-numeric float", [("12.5,80.0", "12.5,eighty")], 25, "initial_water_content", "'eighty' is not a finite number"),
    ("non-whole integer", [("B,,2,C,2,,5.0", "B,,2,C,2,,5.5")], 33, "chan_type", "'5.5' is not a whole number"),
    ("bad boolean", [("0.45,true", "0.45,maybe")], 25, "van_genutchen", "'maybe' is not true or false"),
    ("infinite number", [("1,north,12.5", "1,north,inf")], 25, "hru_area", "'inf' is not a finite number"),
    ("letter case", [(",ofp_ndx,", ",OFP_NDX,")], 24, "OFP_NDX", "field names are case-sensitive; write 'ofp_ndx'"),
    ("missing required column", [("hru_id,hru_psta,hru_area,", "hru_id,hru_psta,area,")], 24, "area", "lacks the required column 'hru_area'"),
    ("empty required cell", [("3,north,4.0,100.0", "3,north,,100.0")], 27, "hru_area", "empty cell; every HRU needs hru_area"),
    ("reach without HRU", [("A,Upper brook,1,", "A,Upper brook,,")], 32, "hru", "every reach needs its HRU id"),
    ("linear reservoir without res_k", [(",9,6.0,,,", ",9,,,,")], 32, "res_k", "channel type 9 (linear reservoir) needs res_k"),
    ("reservoir without column number", [(",12,,,1,1", ",12,,,,1")], 31, "chan_res_obs", "channel type 12 (observed reservoir release) needs chan_res_obs"),
    ("zero vg_alpha", [("true,1.5,2.0", "true,1.5,0")], 25, "vg_alpha", "vg_alpha must be non-zero"),
    ("source number 0", [("1,C,1,1;2", "1,C,1,0")], 32, "source_refs", "source number 0 is not 1 or more"),
    ("upstream column", [("downstream,lat_inflow", "upstream,lat_inflow")], 30, "upstream", "built by the loader"),
    ("value without a header", [("\nB,,2,C,2,,5.0,,3.0,,", "\nB,,2,C,2,,5.0,,3.0,,,,7")], 33, None,
     "value '7' in a column without a header name; the row has more cells than the header: is there a decimal comma"),
    ("eleven months", [("12,18.0,0.7,0.12\n", "")], 9, None, "twelve month rows, found 11"),
    ("month twice", [("\n12,18.0", "\n11,18.0")], 21, "month", "month 11 appears twice"),
]


BROKEN_FORCING = [
    ("gap in time", [("2024/5/1 2:00", "2024/5/1 3:00")], 4, "time", "time step is not one hour: 2024-05-01 03:00 follows 2024-05-01 01:00"),
    ("time going back", [("2024-05-01 03:00:00", "2024-05-01 01:00:00")], 5, "time", "time step is not one hour"),
    ("45-minute step", [("2024-05-01T01:00", "2024-05-01T00:45")], 3, "time", "is not one hour"),
    ("bad time", [("2024/5/1 2:00", "1 May 2024 02:00")], 4, "time", "'1 May 2024 02:00' is not a date and time"),
    ("impossible date", [("2024-05-01 00:00", "2024-02-30 23:00")], 2, "time", "is not a date and time"),
    ("non-numeric rain", [("2.5,1.0", "2.5,n/a")], 3, "south", "'n/a' is not a finite number"),
    ("empty cell", [("0.1,0.0,15.5", "0.1,,15.5")], 5, "south", "empty cell; every step needs a value"),
    ("negative rain", [("10.0,3.25", "-999,3.25")], 4, "north", "negative precipitation -999"),
    ("no time column", [("time,north", "date,north")], 1, None, "lacks the required column 'time'"),
    ("duplicate column", [("tmin,source[2]", "tmin,south")], 1, "south", "duplicate column"),
    ("same series twice", [("source[2],source[1]", "source[1],source[ 1 ]")], 1, "source[ 1 ]", "the same series as column 'source[1]'"),
    ("series number 0", [("fenhong[1]", "fenhong[0]")], 1, "fenhong[0]", "series numbers start at 1"),
    ("tmax without tmin", [("tmax,tmin,", "tmax,tmean,")], 1, "tmax", "a tmax column needs a tmin column"),
    ("semicolons", [("time,north,south,tmax,tmin,source[2],source[1],resObs[1],fenhong[1]", "time;north;south")], 1, None, "separated by ';'"),
]

BROKEN_TABLES = [("params", *c) for c in BROKEN_PARAMS] + [("forcing", *c) for c in BROKEN_FORCING]


@pytest.mark.parametrize("table, label, edits, line, column, message", BROKEN_TABLES,
                         ids=[f"{c[0]}: {c[1]}" for c in BROKEN_TABLES])
def test_broken_table(tmp_path, table, label, edits, line, column, message):
    text, load = {"params": (PARAMS, dataio.load_params), "forcing": (FORCING, dataio.load_precip)}[table]
    path = edited(tmp_path, text, edits)
    with pytest.raises(TableError) as info:
        load(path)
    err = info.value
    assert message in str(err)
    assert_located(err, path, line, column)


@pytest.mark.parametrize(
    "which, edits, line, column, message",
    [
        ("params", [("3,north,4.0", "3,west,4.0")], 27, "hru_psta",
         "HRU 3 reads gauge 'west', which forcing.csv does not have (its gauge columns: north, south)"),
        ("forcing", [("time,north,", "time,nord,")], 25, "hru_psta", "HRU 1 reads gauge 'north'"),
        ("params", [("1,C,1,1;2", "1,C,1,1;3")], 32, "source_refs",
         "reach 'A' takes external inflow source[3], which forcing.csv does not have"),
        ("forcing", [("resObs[1]", "resObs[2]")], 31, "chan_res_obs",
         "reach 'C' releases the observed outflow resObs[1]"),
        ("forcing", [(",fenhong[1]", ",tail")], 31, "chan_fenhong", "reach 'C' diverts the flow fenhong[1]"),
    ],
)
def test_series_the_network_refers_to_must_exist(tmp_path, which, edits, line, column, message):
    params = edited(tmp_path, PARAMS, edits) if which == "params" else PARAMS
    forcing = edited(tmp_path, FORCING, edits) if which == "forcing" else FORCING
    with pytest.raises(TableError) as info:
        dataio.load_basin(params, forcing)
    err = info.value
    assert message in str(err)
    assert_located(err, params, line, column)


@pytest.mark.parametrize("loader", [dataio.load_params, dataio.load_precip])
def test_missing_file_names_the_file(tmp_path, loader):
    path = tmp_path / "nowhere.csv"
    with pytest.raises(FileNotFoundError) as info:
        loader(path)
    assert str(path) in str(info.value) and info.value.filename == str(path)


@pytest.mark.parametrize("loader, source", [(dataio.load_params, PARAMS), (dataio.load_precip, FORCING)])
def test_text_that_is_not_utf8_names_its_line(tmp_path, loader, source):
    data = source.read_bytes().splitlines(keepends=True)
    data[3] = "\u00b0".encode("latin-1") + data[3]  # a Latin-1 degree sign
    path = tmp_path / source.name
    path.write_bytes(b"".join(data))
    with pytest.raises(TableError, match=r", line 4: is not UTF-8 text \(byte 0xb0\)"):
        loader(path)


def test_unclosed_quote_is_reported(tmp_path):
    path = tmp_path / "f.csv"
    path.write_text('time,g\n2024-01-01 00:00,"1.0\n', encoding="utf-8")
    with pytest.raises(TableError, match="line 2"):
        dataio.load_precip(path)


def test_the_documented_example_table_loads(tmp_path):
    """The complete small example of docs/formats.md is a valid table."""
    doc = (Path(__file__).parent.parent / "docs" / "formats.md").read_text(encoding="utf-8")
    block = doc.split("### A complete small example", 1)[1].split("```\n", 2)[1]
    path = tmp_path / "params.csv"
    path.write_text(block, encoding="utf-8")
    g, hrus, chan_db, topo = dataio.load_params(path)
    assert topo == ["B1", "R1"] and chan_db["R1"]["upstream"] == ["B1"]
    assert len(g["epan_depth_monthly"]) == 12 and sorted(h["hru_psta"] for h in hrus.values()) == ["hill", "valley"]
