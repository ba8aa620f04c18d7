"""SIGTERM while outputs are written is taken as Ctrl-C is: the temporary files
go, the targets stay as they were, a commit is finished first; temporary files
a killed run left behind are cleared when their target is written next."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from quellmar import writers

pytestmark = pytest.mark.skipif(os.name != "posix", reason="POSIX signals and file locks")


def contents(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


@pytest.fixture
def term_default():
    """SIGTERM with its default action for the test, whatever the test run inherited."""
    previous = signal.signal(signal.SIGTERM, signal.SIG_DFL)
    yield
    signal.signal(signal.SIGTERM, previous)


def _child(code, *args):
    """A Python child running ``code`` with SIGTERM's default action (not an
    inherited one), in the folder of its last argument (so that it imports
    the installed package, not a source tree)."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            cwd=os.path.dirname(str(args[-1])), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL))


def _terminate_when_ready(proc):
    line = proc.stdout.readline()
    assert line == b"ready\n", (line, proc.stderr.read())
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    return proc.returncode, err


WRITE_AND_WAIT = """
    import sys, time
    from quellmar import writers

    with writers.OutputSet() as outputs:
        with outputs.file(sys.argv[1]) as fh:
            fh.write("new, half written\\n")
            fh.flush()
            print("ready", flush=True)
            time.sleep(60)
"""

COMMAND_AND_WAIT = """
    import contextlib, sys, time
    from quellmar import cli, writers

    real = writers.OutputSet.file

    @contextlib.contextmanager
    def slow(self, path, binary=False):
        with real(self, path, binary) as fh:
            yield fh
            if str(path).endswith(".nc"):  # the NetCDF file written, not yet closed
                fh.flush()
                print("ready", flush=True)
                time.sleep(60)

    writers.OutputSet.file = slow
    sys.exit(cli.main(["ensemble", sys.argv[1], "--space", sys.argv[2], "--n", "3", "--workers", "0",
                       "--netcdf", sys.argv[3]]))
"""


def test_sigterm_while_a_file_is_written_leaves_the_target_and_no_temporary_file(tmp_path):
    target = tmp_path / "outlet.csv"
    target.write_bytes(b"old\n")
    code, err = _terminate_when_ready(_child(WRITE_AND_WAIT, target))
    assert code == 143 and err == b""
    assert contents(tmp_path) == {"outlet.csv": b"old\n"}


def test_sigterm_during_a_netcdf_write_of_the_command_leaves_no_temporary_file(tmp_path):
    pytest.importorskip("xarray")
    pytest.importorskip("h5netcdf")
    pytest.importorskip("scipy")
    import quellmar

    example = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
    nc = tmp_path / "ens.nc"
    nc.write_bytes(b"an earlier ensemble")
    code, err = _terminate_when_ready(_child(COMMAND_AND_WAIT, os.path.join(example, "params.csv"),
                                             os.path.join(example, "space.csv"), nc))
    assert (code, err) == (143, b"\nquellmar: terminated\n")
    assert contents(tmp_path) == {"ens.nc": b"an earlier ensemble"}


def test_sigterm_during_the_renames_waits_until_all_are_done(tmp_path, monkeypatch, term_default):
    real = os.replace

    def terminated(src, dst):
        os.kill(os.getpid(), signal.SIGTERM)  # between the renames
        return real(src, dst)

    monkeypatch.setattr(writers.os, "replace", terminated)
    with pytest.raises(writers.Terminated) as info:
        with writers.OutputSet() as outputs:
            for name in ("outlet.csv", "QJ.csv"):
                with outputs.file(tmp_path / name) as fh:
                    fh.write(f"new {name}\n")
    assert info.value.code == 143
    assert contents(tmp_path) == {"outlet.csv": b"new outlet.csv\n", "QJ.csv": b"new QJ.csv\n"}
    # Once no set holds files, SIGTERM has its own handler back.
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL


@pytest.mark.parametrize("handler", [signal.SIG_IGN, lambda signum, frame: None])
def test_a_sigterm_handler_of_the_program_is_left_in_place(tmp_path, handler):
    previous = signal.signal(signal.SIGTERM, handler)
    try:
        with writers.OutputSet() as outputs:
            with outputs.file(tmp_path / "a.csv") as fh:
                assert signal.getsignal(signal.SIGTERM) is handler
                fh.write("a\n")
        assert signal.getsignal(signal.SIGTERM) is handler
    finally:
        signal.signal(signal.SIGTERM, previous)


def test_the_next_write_clears_what_a_killed_run_left_and_nothing_else(tmp_path):
    target = tmp_path / "ens.nc"
    target.write_bytes(b"old")
    stale = [".ens.nc.0123456789ab.tmp", ".ens.nc.0123456789ab.tmp.old", ".ens.nc.fedcba987654.tmp"]
    kept = [".other.nc.0123456789ab.tmp", ".ens.nc.notahexnumber.tmp", ".ens.nc.0123456789ab.tmp.bak",
            "ens.nc.0123456789ab.tmp"]
    for name in stale + kept:
        (tmp_path / name).write_bytes(b"left behind")
    # A killed run's writer: a child that stages a file for the target and dies without cleaning up.
    proc = _child(WRITE_AND_WAIT, target)
    assert proc.stdout.readline() == b"ready\n"
    proc.kill()
    proc.wait(timeout=30)
    killed = [n for n in os.listdir(tmp_path) if n.startswith(".ens.nc.") and n not in stale + kept]
    assert len(killed) == 1
    # A live writer of the same target in this process: its staged file is not stale.
    with writers.OutputSet() as live:
        with live.file(target) as fh:
            fh.write("live\n")
        own = [n for n in os.listdir(tmp_path) if n.startswith(".ens.nc.") and n not in stale + kept + killed]
        with writers.atomic_output(target) as fh:
            fh.write("next\n")
        left = {n for n in os.listdir(tmp_path) if n.startswith(".") or n.startswith("ens.nc.")}
        assert left == set(kept) | set(own)
        assert target.read_bytes() == b"next\n"
    assert target.read_bytes() == b"live\n"
    assert contents(tmp_path) == {"ens.nc": b"live\n", **{n: b"left behind" for n in kept}}


def test_clearing_keeps_a_slow_writers_file(tmp_path):
    """Another process still writing its file for the target keeps it: only unlocked files are stale."""
    target = tmp_path / "outlet.csv"
    proc = _child(WRITE_AND_WAIT, target)
    try:
        assert proc.stdout.readline() == b"ready\n"
        theirs = [n for n in os.listdir(tmp_path) if n.startswith(".outlet.csv.")]
        with writers.atomic_output(target) as fh:
            fh.write("mine\n")
        assert [n for n in os.listdir(tmp_path) if n.startswith(".outlet.csv.")] == theirs
    finally:
        proc.kill()
        proc.wait(timeout=30)
    # The child is gone: its file is now stale.
    with writers.atomic_output(target) as fh:
        fh.write("again\n")
    assert contents(tmp_path) == {"outlet.csv": b"again\n"}
