"""Reading tables of any size: the forcing table row by row, comment rows and
notes of any length, bounded cells that are read, and short messages for long cells."""
import os
import threading
import tracemalloc
import warnings
from datetime import datetime, timedelta

import pytest

from quellmar import dataio
from quellmar.dataio import TableError
from test_dataio import FORCING, PARAMS, assert_located, edited
from test_load_checks import HRU1, R1, basin_table

N_GAUGES = 6


def forcing_rows(first, count):
    """Data rows of an hourly table from hour `first` on, with few repeated values."""
    t0 = datetime(2020, 1, 1)
    out = []
    for i in range(first, first + count):
        rain = ",".join(f"{(i * 7919 + k * 104729) % 99991 / 997:.6f}" for k in range(N_GAUGES))
        out.append(f"{t0 + timedelta(hours=i):%Y-%m-%d %H:%M},{rain}\n")
    return "".join(out)


HEADER = "time," + ",".join(f"g{k}" for k in range(N_GAUGES)) + "\n"


def test_a_bad_last_row_is_found_holding_the_values_not_the_text(tmp_path):
    rows = 20_000
    last = forcing_rows(rows - 1, 1).split(",")
    last[3] = "n/a"
    text = HEADER + forcing_rows(0, rows - 1) + ",".join(last)
    path = tmp_path / "big.csv"
    path.write_text(text, encoding="utf-8")
    tracemalloc.start()
    try:
        with pytest.raises(TableError) as info:
            dataio.load_precip(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(info.value) == f"{path}, line {rows + 1}, column D (g2): 'n/a' is not a finite number"
    # The values read so far are kept: a float (24 bytes) and a list slot for
    # each cell of 10 bytes, a datetime for each row, about 3.3 times the
    # table's size here. Holding the table's rows as text as well would take
    # some 8 times its size more (an object of about 58 bytes for each cell).
    size = os.path.getsize(path)
    assert peak < 5 * size, (peak, size)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_a_bad_row_is_reported_before_the_rest_of_the_table_is_read(tmp_path):
    """The table arrives through a pipe; its writer holds the rest back until the loader has answered."""
    path = tmp_path / "pipe.csv"
    os.mkfifo(path)
    answered, rest_sent = threading.Event(), threading.Event()

    def writer():
        try:
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(HEADER + forcing_rows(0, 3) + "2020-01-01 03:00,-999,0,0,0,0,0\n")
                fh.flush()
                answered.wait(timeout=10)
                fh.write(forcing_rows(4, 20_000))
                fh.flush()
                rest_sent.set()
        except BrokenPipeError:  # the loader has stopped reading
            pass

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        with pytest.raises(TableError, match="line 5, column B .g0.: negative precipitation -999"):
            dataio.load_precip(path)
        assert not rest_sent.is_set()
    finally:
        answered.set()
        thread.join()


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
@pytest.mark.parametrize("bom", ["", "\ufeff"])
def test_lines_are_counted_for_every_line_end(tmp_path, newline, bom):
    text = bom + "# exported\n" + HEADER + forcing_rows(0, 2) + '2020-01-01 02:00,"1.0\nx",1,1,1,1,1\n'
    path = tmp_path / "f.csv"
    path.write_bytes(text.replace("\n", newline).encode("utf-8"))
    with pytest.raises(TableError) as info:
        dataio.load_precip(path)
    # The quoted cell holds a line break: the row starts at line 5.
    assert_located(info.value, path, 5, "g0")
    assert "is not a finite number" in str(info.value)
    good = tmp_path / "good.csv"
    good.write_bytes((bom + HEADER + forcing_rows(0, 3)).replace("\n", newline).encode("utf-8"))
    assert len(dataio.load_precip(good)[0]) == 3


def test_a_byte_that_is_not_utf8_far_into_the_table_names_its_line(tmp_path):
    # Far beyond the first block that the decoder reads.
    data = (HEADER + forcing_rows(0, 5000)).encode("utf-8").splitlines(keepends=True)
    data[4321] = data[4321].replace(b",", b",\xe9", 1)
    path = tmp_path / "f.csv"
    path.write_bytes(b"".join(data))
    with pytest.raises(TableError) as info:
        dataio.load_precip(path)
    assert str(info.value) == (f"{path}, line 4322: is not UTF-8 text (byte 0xe9); "
                               "save the table as 'CSV UTF-8'")


def test_repeated_values_are_equal_floats(tmp_path):
    path = tmp_path / "f.csv"
    path.write_text("time,g,route_on,tmax,tmin\n"
                    "2024-01-01 00:00,0.0,1,-0.0,1e-3\n"
                    "2024-01-01 01:00,0.0,1.0,-0.0,0.001\n"
                    "2024-01-01 02:00,0,1,0.0,1E-3\n", encoding="utf-8")
    _, precip, tmax, tmin, route_on, *_ = dataio.load_precip(path)
    assert precip["g"] == [0.0] * 3 and route_on == [1, 1, 1]
    assert [type(v) for v in route_on] == [int] * 3
    assert [str(v) for v in tmax] == ["-0.0", "-0.0", "0.0"] and tmin == [0.001] * 3


# ---------------------------------------------------------------------------
# Comment rows and notes of any length
# ---------------------------------------------------------------------------

LONG = 300_000  # more than the csv module takes in a cell by default


def long_note(k=LONG):
    return "note, " * (k // 6) + "end"


@pytest.mark.parametrize(
    "edits",
    [
        {"global": ("comment", long_note())},
        {"global": ("note", long_note())},
        {"hru1": {"comment": long_note()}},
        {"r2": {"comment": long_note()}},
    ],
    ids=["global comment", "global note", "hru comment", "chan comment"],
)
def test_notes_of_any_length_are_kept(tmp_path, edits):
    path = basin_table(tmp_path, edits)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g, hrus, chan_db, _ = dataio.load_params(path)
    (key, cells), = edits.items()
    if key == "global":
        assert g[cells[0]] == long_note()
    else:
        record = {"hru1": hrus[1], "r2": chan_db["R2"]}[key]
        assert record["comment"] == long_note()


def test_comment_rows_and_free_cells_of_any_length_are_ignored(tmp_path):
    params = edited(tmp_path, PARAMS, [
        ("[global]\nkey,value\n", f"# {long_note()}\n[global]\nkey,value,note\n"),
        ("tavg_c,12.5\n", f"tavg_c,12.5,\"{long_note()}\"\n"),
        ("[nmonths]\nmonth,epan_depth,epan_coef,hamon_coef\n1,20.0,0.7,0.12\n",
         f"[nmonths]\nmonth,epan_depth,epan_coef,hamon_coef,comment\n1,20.0,0.7,0.12,\"{long_note()}\"\n"),
    ])
    forcing = edited(tmp_path, FORCING, [("time,", f"#{'x' * LONG}\ntime,")])
    assert dataio.load_params(params) == dataio.load_params(PARAMS)
    ts, *series = dataio.load_precip(forcing)
    ts0, *series0 = dataio.load_precip(FORCING)
    assert ts == ts0 and series == series0


@pytest.mark.parametrize(
    "table, edits, line, column",
    [
        ("params", {"hru1": {"hru_area": "0" * LONG + "1"}}, HRU1, "hru_area"),
        ("params", {"r1": {"name": "n" * LONG}}, R1, "name"),
        ("params", {"global": ("basin", "b" * LONG)}, 4, "basin"),
        ("params", {"hru1": {"l" * LONG: "1"}}, 6, None),
        ("forcing", [("2.5,1.0", "2.5,1." + "0" * LONG)], 3, "south"),
        ("forcing", [("2024/5/1 2:00", "2024/5/1 2:00" + " " * LONG + ":00")], 4, "time"),
    ],
    ids=["number", "reach name", "global value", "column name", "forcing value", "time"],
)
def test_a_cell_that_is_read_and_too_long_is_refused(tmp_path, table, edits, line, column):
    if table == "params":
        path = basin_table(tmp_path, edits)
        loader = dataio.load_params
    else:
        path = edited(tmp_path, FORCING, edits)
        loader = dataio.load_precip
    with pytest.raises(TableError) as info:
        loader(path)
    err = info.value
    assert_located(err, path, line, column)
    assert f"characters) is longer than the {dataio.MAX_CELL_CHARS:,} characters that a value may have" in err.reason
    assert len(str(err)) < len(str(path)) + 300


def test_a_cell_of_the_longest_length_is_read(tmp_path):
    value = "0." + "0" * (dataio.MAX_CELL_CHARS - 3) + "5"
    assert len(value) == dataio.MAX_CELL_CHARS
    path = basin_table(tmp_path, {"hru1": {"pref_flow_den": value}})
    assert dataio.load_params(path)[1][1]["pref_flow_den"] == float(value)


# ---------------------------------------------------------------------------
# Long cells are cut in messages
# ---------------------------------------------------------------------------

DIGITS = "7" * 5000
LONG_ID = "Reach-" + "x" * 4994


def gauge_table(tmp_path):
    path = tmp_path / "forcing-g.csv"
    path.write_text("time,g\n2024-01-01 00:00,0.0\n", encoding="utf-8")
    return path


def load_params(tmp_path, edits):
    dataio.load_params(basin_table(tmp_path, edits))


def load_basin_params(tmp_path, edits):
    dataio.load_basin(basin_table(tmp_path, edits), gauge_table(tmp_path))


def load_precip(tmp_path, edits):
    dataio.load_precip(edited(tmp_path, FORCING, edits))


def load_basin_forcing(tmp_path, edits):
    dataio.load_basin(PARAMS, edited(tmp_path, FORCING, edits))


@pytest.mark.parametrize(
    "load, edits, shown",
    [
        (load_params, {"hru2": {"hru_id": DIGITS + ".5"}}, f"'{'7' * 40}'... (5,002 characters) is not a whole number"),
        (load_params, {"r1": {"chan_id": LONG_ID}, "r2": {"downstream": LONG_ID}},
         f"the reaches form a cycle: {LONG_ID[:40]}... (5,000 characters) -> R2 -> {LONG_ID[:40]}... (5,000 "),
        (load_params, {"r1": {"chan_id": LONG_ID, "res_k": "0", "downstream": ""}},
         f"reach '{LONG_ID[:40]}'... (5,000 characters) of channel type 9"),
        (load_params, {"hru1": {"soil_moist_max": "-0." + DIGITS}}, f"found -0.{'7' * 37}... (5,003 characters) (mm)"),
        (load_params, {"r1": {"downstream": LONG_ID}}, f"reach '{LONG_ID[:40]}'... (5,000 characters) is not in"),
        (load_params, {"r1": {"lat_inflow": DIGITS + "x"}}, "'... (5,001 characters) is not a whole number"),
        (load_params, {"hru1": {"x" + DIGITS: "1"}}, f"unknown column 'x{'7' * 39}'... (5,001 characters) in [hru]"),
        (load_params, {"global": (DIGITS, "1")}, f"unknown key '{'7' * 40}'... (5,000 characters) in [global]"),
        (load_basin_params, {"hru1": {"hru_psta": LONG_ID}},
         f"HRU 1 reads gauge '{LONG_ID[:40]}'... (5,000 characters), which forcing-g.csv"),
        (load_precip, [("2.5,1.0", "2.5," + DIGITS + "e")], f"'{'7' * 40}'... (5,001 characters) is not a finite"),
        (load_precip, [("10.0,3.25", "-0." + DIGITS + ",3.25")], f"negative precipitation -0.{'7' * 37}... (5,003 char"),
        (load_precip, [("2024/5/1 2:00", DIGITS)], f"'{'7' * 40}'... (5,000 characters) is not a date and time"),
        (load_basin_forcing, [("time,north", "time," + LONG_ID)],
         f"(its gauge columns: {LONG_ID[:40]}... (5,000 characters), south)"),
    ],
    ids=["hru_id", "cycle", "reach id", "found", "downstream", "id list", "column", "global key", "gauge",
         "forcing value", "negative rain", "time", "gauge columns"],
)
def test_long_cells_are_cut_in_messages(tmp_path, load, edits, shown):
    with pytest.raises(TableError) as info:
        load(tmp_path, edits)
    message = str(info.value)
    assert shown in message
    assert len(message) < len(str(tmp_path)) + 400, message[:500]


def test_a_short_cell_is_shown_whole(tmp_path):
    name = "n" * 60
    path = basin_table(tmp_path, {"r1": {"chan_id": name, "res_k": "-1", "downstream": ""}})
    with pytest.raises(TableError, match=f"reach '{name}' of channel type 9"):
        dataio.load_params(path)


def test_a_long_column_name_is_cut_in_the_location(tmp_path):
    name = "q" * 5000
    path = basin_table(tmp_path, {"hru1": {name: "1"}})
    with pytest.raises(TableError) as info:
        dataio.load_params(path)
    err = info.value
    assert err.column == name  # the attribute keeps it whole
    assert str(err).startswith(f"{path}, line 6, column Q ({'q' * 40}... (5,000 characters)): unknown column")



@pytest.mark.parametrize("digits", ["1" * 5000, "0" * 30 + "123456789012345678901"])
def test_a_series_number_too_large_is_refused(tmp_path, digits):
    path = edited(tmp_path, FORCING, [("source[1]", f"source[{digits}]")])
    with pytest.raises(TableError) as info:
        dataio.load_precip(path)
    err = info.value
    assert (err.line, err.column) == (1, f"source[{digits}]")
    assert err.reason.startswith("series number ") and err.reason.endswith(" is too large")
    assert len(str(err)) < len(str(path)) + 200


def test_a_long_run_of_the_command_keeps_arrays_not_step_records(tmp_path, capsys):
    """20,000 hours of the example basin: the command's Python memory is the
    forcing plus the arrays it writes, not a record per reach and step (about
    1 KB each: 160 MB here)."""
    pytest.importorskip("numpy")
    from quellmar import cli

    basin = tmp_path / "basin"
    cli.copy_example(basin)
    lines = (basin / "data-test.csv").read_text(encoding="utf-8").splitlines()
    head = [ln for ln in lines if ln.startswith("#") or ln.lower().startswith("time")]
    rows = [ln for ln in lines if ln and ln not in head]
    steps, t0 = 20_000, datetime(2000, 1, 1)
    with open(tmp_path / "long.csv", "w", encoding="utf-8") as fh:
        fh.write("\n".join(head) + "\n")
        for k in range(steps):
            cells = rows[k % len(rows)].split(",")
            cells[0] = f"{t0 + timedelta(hours=k):%Y-%m-%d %H:%M}"
            fh.write(",".join(cells) + "\n")
    argv = ["run", str(basin / "params.csv"), "--data", str(tmp_path / "long.csv"), "--quiet",
            "--outlet", str(tmp_path / "outlet.csv"), "--qj", str(tmp_path / "QJ.csv")]
    tracemalloc.start()
    try:
        assert cli.main(argv) == 0
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    capsys.readouterr()
    with open(tmp_path / "outlet.csv", encoding="utf-8") as fh:
        assert sum(1 for _ in fh) == steps + 2  # a title row, the header, a row per hour
    table = os.path.getsize(tmp_path / "long.csv")
    assert peak < 10 * table + 20_000_000, (peak, table)  # about 6.5 times the table
