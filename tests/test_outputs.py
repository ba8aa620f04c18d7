"""The outputs of a run are written all or nothing: a failed, interrupted or
concurrent run never leaves a new table beside an old one, and a message names
the table and the reason."""
import errno
import io
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from quellmar import cli, writers
from conftest import sigint_default
from test_cli import example, needs_model, run_cli  # noqa: F401 - the fixture


def stage(outputs, folder, tag):
    for name in ("outlet.csv", "QJ.csv"):
        with outputs.file(folder / name) as fh:
            fh.write(f"{tag} {name}\n")


def contents(folder):
    return {p.name: p.read_text(encoding="utf-8") for p in folder.iterdir()}


def test_a_set_is_put_in_place_together_or_not_at_all(tmp_path):
    with writers.OutputSet() as outputs:
        stage(outputs, tmp_path, "old")
    assert contents(tmp_path) == {"outlet.csv": "old outlet.csv\n", "QJ.csv": "old QJ.csv\n"}
    with pytest.raises(RuntimeError):
        with writers.OutputSet() as outputs:
            stage(outputs, tmp_path, "new")
            raise RuntimeError("the run failed after writing")
    assert contents(tmp_path) == {"outlet.csv": "old outlet.csv\n", "QJ.csv": "old QJ.csv\n"}


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
def test_tables_get_the_permissions_of_a_plainly_written_file(tmp_path):
    umask = os.umask(0o022)
    try:
        with writers.OutputSet() as outputs:
            stage(outputs, tmp_path, "new")
        with open(tmp_path / "plain.csv", "w"):
            pass
    finally:
        os.umask(umask)
    modes = {p.name: p.stat().st_mode & 0o777 for p in tmp_path.iterdir()}
    assert modes == {"outlet.csv": 0o644, "QJ.csv": 0o644, "plain.csv": 0o644}


@pytest.mark.parametrize("code, reason", [(errno.ENOSPC, "no space left on the device"),
                                          (errno.EROFS, "the file system is read-only"),
                                          (errno.EACCES, "permission denied")])
def test_a_failed_rename_puts_back_what_was_replaced(tmp_path, monkeypatch, code, reason):
    with writers.OutputSet() as outputs:
        stage(outputs, tmp_path, "old")
    real = os.replace
    calls = []

    def failing(src, dst):
        calls.append(dst)
        if len(calls) == 2:  # the second table: after the first is already in place
            raise OSError(code, os.strerror(code))
        return real(src, dst)

    monkeypatch.setattr(writers.os, "replace", failing)
    outputs = writers.OutputSet()
    stage(outputs, tmp_path, "new")
    with pytest.raises(writers.OutputError) as info:
        outputs.commit()
    monkeypatch.setattr(writers.os, "replace", real)
    assert str(info.value) == f"cannot write {tmp_path / 'QJ.csv'}: {reason}"
    assert contents(tmp_path) == {"outlet.csv": "old outlet.csv\n", "QJ.csv": "old QJ.csv\n"}


@pytest.mark.parametrize("code, reason", [(errno.ENOSPC, "no space left on the device"),
                                          (errno.EACCES, "permission denied")])
def test_a_file_that_cannot_be_written_is_named(tmp_path, monkeypatch, code, reason):
    target = tmp_path / "outlet.csv"
    target.write_text("old\n", encoding="utf-8")

    class Full(io.StringIO):
        pass

    def refuse(path, flags, mode=0o777):
        raise OSError(code, os.strerror(code), path)

    monkeypatch.setattr(writers.os, "open", refuse)
    with pytest.raises(writers.OutputError) as info:
        with writers.OutputSet() as outputs:
            with outputs.file(target) as fh:
                fh.write("new\n")
    assert str(info.value) == f"cannot write {target}: {reason}"
    assert contents(tmp_path) == {"outlet.csv": "old\n"}


def test_ctrl_c_during_the_renames_waits_until_all_are_done(tmp_path, monkeypatch, ctrl_c_raises):
    with writers.OutputSet() as outputs:
        stage(outputs, tmp_path, "old")
    real = os.replace

    def interrupted(src, dst):
        os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C between the renames
        return real(src, dst)

    monkeypatch.setattr(writers.os, "replace", interrupted)
    with pytest.raises(KeyboardInterrupt):
        with writers.OutputSet() as outputs:
            stage(outputs, tmp_path, "new")
    assert contents(tmp_path) == {"outlet.csv": "new outlet.csv\n", "QJ.csv": "new QJ.csv\n"}


def test_two_writers_of_the_same_files_never_leave_a_mixed_pair(tmp_path, monkeypatch):
    real = os.replace

    def slow(src, dst):
        time.sleep(0.002)  # widen the window between the two renames
        return real(src, dst)

    monkeypatch.setattr(writers.os, "replace", slow)
    mixed = []

    def writer(tag):
        for k in range(15):
            with writers.OutputSet() as outputs:
                stage(outputs, tmp_path, f"{tag}{k}")
            # Read as a reader of the pair must: under the folder's lock, which
            # a commit holds while it renames (and not the other's temporary files).
            with writers._folders_locked([str(tmp_path)]):
                got = {name: (tmp_path / name).read_text(encoding="utf-8") for name in ("outlet.csv", "QJ.csv")}
            if got["outlet.csv"].split()[0] != got["QJ.csv"].split()[0]:
                mixed.append(got)

    threads = [threading.Thread(target=writer, args=(t,)) for t in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    final = contents(tmp_path)
    assert not mixed
    assert final["outlet.csv"].split()[0] == final["QJ.csv"].split()[0]
    assert set(final) == {"outlet.csv", "QJ.csv"}


@needs_model
def test_a_failed_run_leaves_the_earlier_tables_byte_for_byte(example, capsys):  # noqa: F811
    basin, work = example
    params = basin / "params.csv"
    assert run_cli(["run", str(params), "--quiet", "--report", "r.txt"], capsys)[0] == 0
    before = {p.name: p.read_bytes() for p in work.iterdir()}
    # A rating exponent of 0.001 on the kinematic-wave reach: the boundary area
    # of its first flow, (Q / alpha) ** 1000, overflows.
    text = params.read_text(encoding="utf-8").replace(",0.152,1.67,6,5.0,", ",0.152,0.001,6,5.0,")
    params.write_text(text, encoding="utf-8")
    status, _, err = run_cli(["run", str(params), "--quiet", "--report", "r.txt"], capsys)
    assert status == 1 and "the run stopped at reach R6" in err
    assert {p.name: p.read_bytes() for p in work.iterdir()} == before


@needs_model
def test_a_closed_standard_output_stops_the_report_not_the_tables(example, capsys, monkeypatch):  # noqa: F811
    basin, work = example

    class HeadOne(io.StringIO):
        """A reader that takes one line and goes away, as `| head -1`."""

        def write(self, text):
            if self.getvalue().count("\n") >= 1:
                raise BrokenPipeError(32, "Broken pipe")
            return super().write(text)

        def fileno(self):
            return sys.__stdout__.fileno()

    stdout = HeadOne()
    monkeypatch.setattr(sys, "stdout", stdout)
    monkeypatch.setattr(os, "dup2", lambda *a: None)  # keep the test runner's own stdout
    status = cli.main(["run", str(basin / "params.csv")])
    assert status == 1
    assert sorted(p.name for p in work.iterdir()) == ["QJ.csv", "outlet.csv"]
    assert (work / "outlet.csv").read_text(encoding="utf-8").count("\n") == 2 + 672


LONG_FORCING_STEPS = 60_000


@needs_model
def test_an_interrupted_run_keeps_the_earlier_tables_and_leaves_no_temporary_file(example, capsys):  # noqa: F811
    basin, work = example
    params = basin / "params.csv"
    assert run_cli(["run", str(params), "--quiet"], capsys)[0] == 0
    before = {p.name: p.read_bytes() for p in work.iterdir()}
    # A long forcing table: the example's rows repeated with new times.
    lines = (basin / "data-test.csv").read_text(encoding="utf-8").splitlines()
    head = [ln for ln in lines if ln.startswith("#") or ln.lower().startswith("time")]
    rows = [ln for ln in lines if ln and ln not in head]
    from datetime import datetime, timedelta
    start = datetime(2000, 1, 1)
    out = head[:]
    for k in range(LONG_FORCING_STEPS):
        cells = rows[k % len(rows)].split(",")
        cells[0] = (start + timedelta(hours=k)).strftime("%Y-%m-%d %H:%M")
        out.append(",".join(cells))
    long_data = basin / "long.csv"
    long_data.write_text("\n".join(out) + "\n", encoding="utf-8")
    proc = subprocess.Popen([sys.executable, "-m", "quellmar", "run", str(params), "--data", str(long_data),
                             "--report", "r.txt"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=sigint_default if os.name == "posix" else None)
    # Interrupt as soon as the run has begun writing its report (a staged file
    # beside the tables), so that the signal lands mid-run however fast the machine.
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            if any(p.name not in before and p.stat().st_size > 0 for p in work.iterdir()):
                break
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    if proc.returncode == 0:
        pytest.skip("the run ended before the interrupt")
    assert proc.returncode == 130, err
    assert b"interrupted" in err and b"Traceback" not in err
    assert {p.name: p.read_bytes() for p in work.iterdir()} == before
