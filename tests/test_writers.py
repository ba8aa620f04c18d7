"""The outlet and interval-runoff tables: layout, exact numbers, atomic writes."""
import csv
import os
import stat
from datetime import datetime, timedelta

import pytest

from quellmar import writers

TRICKY = [0.1 + 0.2, 1 / 3, 5e-324, 1.7976931348623157e308, -0.0, 123456.789e-17, 2.0**-40, 7.0]


def fake_run(n_steps=4, reach_ids=("up", "mid", "out")):
    """Step records shaped like those of a run, with awkward floats in them."""
    records = []
    t0 = datetime(2024, 5, 31, 22)
    for i in range(n_steps):
        steps = {}
        for j, cid in enumerate(reach_ids):
            k = i * len(reach_ids) + j
            steps[cid] = {
                "name": f"reach {cid}",
                "q_local": TRICKY[k % len(TRICKY)],
                "outflow": TRICKY[(k + 3) % len(TRICKY)] * (j + 1),
                "area": 12.5 + j / 7,
            }
        records.append({"timestamp": t0 + timedelta(hours=i), "steps": steps})
    chan_db = {cid: {"name": f"reach {cid}"} for cid in reach_ids}
    return records, chan_db, list(reach_ids)


def read_table(path):
    with open(path, encoding="utf-8", newline="") as fh:
        rows = list(csv.reader(fh))
    return rows[0], rows[1], rows[2:]


@pytest.mark.parametrize(
    "writer, value",
    [
        (writers.write_outlet_csv, lambda r: r["outflow"]),
        (writers.write_qj_csv, lambda r: r["q_local"] * r["area"] * 0.27778),
    ],
)
def test_table_layout_and_exact_numbers(tmp_path, writer, value):
    records, chan_db, topo = fake_run()
    path = tmp_path / "table.csv"
    writer(records, chan_db, topo, {}, path, sim_name="scenario_a")
    first, header, rows = read_table(path)
    assert first == ["simulation", "scenario_a"]
    assert header == ["time"] + topo
    assert [r[0] for r in rows] == ["2024-05-31 22:00", "2024-05-31 23:00", "2024-06-01 00:00", "2024-06-01 01:00"]
    for row, record in zip(rows, records):
        for text, cid in zip(row[1:], topo):
            expected = value(record["steps"][cid])
            got = float(text)
            assert got.hex() == expected.hex(), (cid, text)
    assert path.read_bytes().count(b"\r") == 0


@pytest.mark.parametrize(
    "filename, sim_name, expected",
    [
        ("outlet.csv", None, "outlet"),
        ("QJ.csv", "", "QJ"),
        ("run.2.csv", None, "run.2"),
        ("x.csv", "Ahr, upper basin", "Ahr, upper basin"),
        ("y.csv", 'say "hi"', 'say "hi"'),
    ],
)
def test_simulation_name_in_the_header(tmp_path, filename, sim_name, expected):
    records, chan_db, topo = fake_run(1)
    path = tmp_path / filename
    writers.write_outlet_csv(records, chan_db, topo, {}, path, sim_name=sim_name)
    assert read_table(path)[0] == ["simulation", expected]


def test_reach_ids_that_need_quoting(tmp_path):
    records, chan_db, topo = fake_run(2, reach_ids=("a,b", ' c ', "d"))
    path = tmp_path / "t.csv"
    writers.write_qj_csv(records, chan_db, topo, {}, path)
    assert read_table(path)[1] == ["time", "a,b", " c ", "d"]


@pytest.mark.parametrize("writer", [writers.write_outlet_csv, writers.write_qj_csv])
def test_failure_leaves_the_old_table_and_no_stray_file(tmp_path, writer):
    records, chan_db, topo = fake_run()
    path = tmp_path / "outlet.csv"
    path.write_text("old table\n", encoding="utf-8")
    records[-1]["steps"]["out"]["outflow"] = "not a number"
    records[-1]["steps"]["out"]["q_local"] = "not a number"
    with pytest.raises((TypeError, ValueError)):
        writer(records, chan_db, topo, {}, path, sim_name="s")
    assert path.read_text(encoding="utf-8") == "old table\n"
    assert os.listdir(tmp_path) == ["outlet.csv"]


@pytest.mark.parametrize(
    "records, topo",
    [(None, ["a"]), ([], None)],
)
def test_nothing_to_write_before_a_run(tmp_path, records, topo):
    path = tmp_path / "outlet.csv"
    with pytest.raises(ValueError, match="run the model first"):
        writers.write_outlet_csv(records, None, topo, None, path)
    assert not path.exists()


def test_a_reach_missing_from_the_results_is_named(tmp_path):
    records, chan_db, topo = fake_run()
    path = tmp_path / "outlet.csv"
    with pytest.raises(ValueError, match="step 0 of the results has no reach 'ghost'"):
        writers.write_outlet_csv(records, chan_db, topo + ["ghost"], {}, path)
    assert not path.exists()


def test_atomic_output_replaces_only_on_success(tmp_path):
    path = tmp_path / "t.bin"
    path.write_bytes(b"before")
    with pytest.raises(RuntimeError):
        with writers.atomic_output(path, binary=True) as fh:
            fh.write(b"half")
            raise RuntimeError("disk full")
    assert path.read_bytes() == b"before"
    assert os.listdir(tmp_path) == ["t.bin"]
    with writers.atomic_output(path) as fh:
        fh.write("after\n")
    assert path.read_text(encoding="utf-8") == "after\n"
    assert os.listdir(tmp_path) == ["t.bin"]


def test_new_tables_get_ordinary_permissions(tmp_path):
    umask = os.umask(0o022)
    try:
        records, chan_db, topo = fake_run(1)
        path = tmp_path / "outlet.csv"
        writers.write_outlet_csv(records, chan_db, topo, {}, path)
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o644


@pytest.mark.parametrize("target", ["missing/outlet.csv", "."])
def test_unusable_output_path(tmp_path, target):
    records, chan_db, topo = fake_run(1)
    path = tmp_path / target
    with pytest.raises(OSError) as info:
        writers.write_outlet_csv(records, chan_db, topo, {}, path)
    assert str(path.parent if target != "." else path) in str(info.value)
    assert sorted(os.listdir(tmp_path)) == []


@pytest.mark.parametrize("offset, label", [(None, "2024-05-01 13:00"), (0, "2024-05-01 13:00+00:00"),
                                           (90, "2024-05-01 13:00+01:30"), (-300, "2024-05-01 13:00-05:00")])
def test_rows_keep_the_time_offset_of_the_forcing(tmp_path, offset, label):
    from datetime import datetime, timedelta, timezone

    tz = None if offset is None else timezone(timedelta(minutes=offset))
    records = [{"timestamp": datetime(2024, 5, 1, 13, tzinfo=tz), "steps": {"R1": {"outflow": 1.5}}}]
    path = tmp_path / "o.csv"
    writers.write_outlet_csv(records, None, ["R1"], None, path)
    assert path.read_text(encoding="utf-8").splitlines()[2] == f"{label},1.5"
