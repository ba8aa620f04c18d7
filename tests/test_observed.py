"""The observed-discharge table and quellmar run --obs."""
import os
import shutil
from datetime import datetime, timedelta, timezone

import numpy as np
import pytest

import quellmar
from quellmar import cli, dataio
from quellmar.dataio import load_observed

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
TIMES = [datetime(2023, 6, 1) + timedelta(hours=k) for k in range(6)]
REACHES = ["R1", "R8"]


def write(tmp_path, text, name="obs.csv"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def test_values_land_on_their_steps_and_blanks_are_missing(tmp_path):
    path = write(tmp_path, "time,R8,R1\n# a comment row\n2023-06-01 01:00,2.5,\n\n2023-06-01 04:00,3,0.25\n")
    obs = load_observed(path, TIMES, REACHES)
    assert obs.reaches == ["R8", "R1"]
    expect_r8 = [np.nan, 2.5, np.nan, np.nan, 3.0, np.nan]
    np.testing.assert_array_equal(obs.series("R8"), expect_r8)
    np.testing.assert_array_equal(obs.series("R1"), [np.nan] * 4 + [0.25, np.nan])
    assert obs.count("R8") == 2 and obs.count("R1") == 1


def test_times_with_offset_match_aware_forcing(tmp_path):
    zone = timezone(timedelta(hours=1))
    aware = [t.replace(tzinfo=zone) for t in TIMES]
    obs = load_observed(write(tmp_path, "time,R8\n2023-06-01 02:00+01:00,1.5\n"), aware, REACHES)
    assert obs.series("R8")[2] == 1.5
    # The same instant written in UTC is still the step of 02:00+01:00.
    obs = load_observed(write(tmp_path, "time,R8\n2023-06-01T01:00Z,1.5\n"), aware, REACHES)
    assert obs.series("R8")[2] == 1.5


@pytest.mark.parametrize("text, where, reason", [
    ("time,R9\n2023-06-01 00:00,1\n", "line 1, column B (R9)", "no reach 'R9'"),
    ("time,R8,R8\n2023-06-01 00:00,1,1\n", "line 1, column C (R8)", "two columns"),
    ("when,R8\n2023-06-01 00:00,1\n", "line 1, column A (when)", "first column must be 'time'"),
    ("time\n2023-06-01 00:00\n", "line 1", "no reach column"),
    ("time,R8\n", "line 1", "no rows"),
    ("time,R8\n2023-06-02 00:00,1\n", "line 2, column A (time)", "outside the forcing"),
    ("time,R8\n2023-06-01 00:30,1\n", "line 2, column A (time)", "not one of the forcing's hourly step"),
    ("time,R8\n2023-06-01 02:00,1\n2023-06-01 01:00,1\n", "line 3, column A (time)", "does not come after"),
    ("time,R8\n06/31/2023 00:00,1\n", "line 2, column A (time)", "is not a date and time"),
    ("time,R8\n2023-06-01 00:00+01:00,1\n", "line 2, column A (time)", "the forcing times have none"),
    ("time,R8\n2023-06-01 00:00,inf\n", "line 2, column B (R8)", "not a finite number"),
    ("time,R8\n2023-06-01 00:00,1,2\n", "line 2, column C", "beyond the last named column"),
    ("time,R8\n2023-06-01 00:00,-0.5\n", "line 2, column B (R8)", "negative discharge"),
    ("", None, "is empty"),
])
def test_bad_tables_name_file_line_and_column(tmp_path, text, where, reason):
    path = write(tmp_path, text)
    with pytest.raises(dataio.TableError) as info:
        load_observed(path, TIMES, REACHES)
    message = str(info.value)
    assert message.startswith(path)
    if where:
        assert f"{path}, {where}: " in message
    assert reason in message


def test_missing_file_and_not_utf8(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_observed(str(tmp_path / "none.csv"), TIMES, REACHES)
    path = tmp_path / "latin.csv"
    path.write_bytes("time,R8\n2023-06-01 00:00,1 \xb5\n".encode("latin-1"))
    with pytest.raises(dataio.TableError, match="line 2: is not UTF-8"):
        load_observed(str(path), TIMES, REACHES)


@pytest.fixture
def basin(tmp_path):
    dest = tmp_path / "b"
    shutil.copytree(EXAMPLE, dest)
    return dest


def _outlet_rows(path):
    lines = open(path, encoding="utf-8").read().splitlines()[2:]
    return [line.split(",") for line in lines]


def test_run_with_obs_prints_metrics_per_reach_and_keeps_the_rest(basin, tmp_path, capsys):
    outlet = tmp_path / "plain.csv"
    assert cli.main(["run", str(basin / "params.csv"), "--quiet", "--outlet", str(outlet),
                     "--qj", str(tmp_path / "q1.csv")]) == 0
    plain = capsys.readouterr().out.splitlines()
    rows = _outlet_rows(outlet)
    # The outlet's own simulation as "observations" of R8, every other step.
    text = "time,R8\n" + "".join(f"{r[0]},{r[-1] if k % 2 == 0 else ''}\n" for k, r in enumerate(rows))
    obs = write(tmp_path, text)
    outlet2 = tmp_path / "with_obs.csv"
    assert cli.main(["run", str(basin / "params.csv"), "--quiet", "--obs", obs, "--outlet", str(outlet2),
                     "--qj", str(tmp_path / "q2.csv")]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2
    assert lines[0].split(", ")[:-2] == plain[0].split(", ")[:-2]   # the summary less its time and files
    assert lines[1].startswith(f"quellmar: observed R8: {(len(rows) + 1) // 2} of {len(rows)} steps, NSE 1.000,")
    assert "KGE 1.000 (r 1.000, alpha 1.000, beta 1.000)" in lines[1] and "PBIAS 0.0 %" in lines[1]
    assert _outlet_rows(outlet2) == rows   # the same table, named after its own file


def test_run_with_bad_obs_writes_nothing(basin, tmp_path, capsys):
    obs = write(tmp_path, "time,R8\n2023-06-01 00:00,abc\n")
    outlet = tmp_path / "outlet.csv"
    assert cli.main(["run", str(basin / "params.csv"), "--quiet", "--obs", obs, "--outlet", str(outlet)]) == 1
    err = capsys.readouterr().err
    assert err == f"quellmar: error: {obs}, line 2, column B (R8): 'abc' is not a finite number; " \
                  "leave the cell blank when nothing was observed\n"
    assert not outlet.exists()


def test_plot_draws_the_observed_series(basin, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from quellmar import plot

    drawn = {}
    real = plot.draw_hydrograph

    def spy(*args, **kwargs):
        drawn["observed"] = kwargs.get("observed")
        return real(*args, **kwargs)

    monkeypatch.setattr(plot, "draw_hydrograph", spy)
    obs = write(tmp_path, "time,R3\n2023-06-05 00:00,4.0\n")
    png = tmp_path / "h.png"
    assert cli.main(["run", str(basin / "params.csv"), "--quiet", "--obs", obs, "--plot", str(png),
                     "--outlet", str(tmp_path / "o.csv"), "--qj", str(tmp_path / "q.csv")]) == 0
    assert drawn["observed"].reaches == ["R3"] and drawn["observed"].count("R3") == 1
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
