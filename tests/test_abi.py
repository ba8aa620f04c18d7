"""One abi3 wheel: a single exported symbol per module, and the same built
modules import and compute under the oldest and newest interpreters here."""
import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import quellmar
from quellmar import core

ROOT = Path(__file__).resolve().parent.parent
PKG = Path(quellmar.__file__).parent

def extension_modules():
    return sorted(glob.glob(str(PKG / "*.abi3.so")))


def nm(path, *flags):
    out = subprocess.run(["nm", "-D", *flags, path], check=True, capture_output=True, text=True)
    return [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
def test_each_module_exports_only_its_init_function():
    mods = extension_modules()
    assert any(m.endswith("core.abi3.so") for m in mods)
    for path in mods:
        name = os.path.basename(path).split(".")[0]
        assert nm(path, "--defined-only") == [f"PyInit_{name}"]


def test_modules_use_only_the_stable_abi_of_python_3_9():
    """Checked against the full stable-ABI manifest: no symbol outside it, none newer than 3.9."""
    import json

    import importlib.util

    # abi3audit is part of the test extra: missing, the check fails rather than pass unseen.
    assert importlib.util.find_spec("abi3audit"), "abi3audit is not installed: pip install \".[test]\""
    mods = extension_modules()
    out = subprocess.run([sys.executable, "-m", "abi3audit", "--strict", "--report", "--assume-minimum-abi3", "3.9",
                          *mods], capture_output=True, text=True, timeout=300)
    report = json.loads(out.stdout)["specs"]
    assert set(report) == set(mods)
    for path, entry in report.items():
        result = entry["object"]["result"]
        assert result["is_abi3"] and result["is_abi3_baseline_compatible"], path
        assert result["non_abi3_symbols"] == [], (path, result)
        assert result["future_abi3_objects"] == {}, (path, result)


def other_interpreters():
    """The oldest (3.9) and the newest interpreter installed besides this one."""
    found = {}
    candidates = glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))
    candidates += [p for p in (shutil.which(f"python3.{m}") for m in range(9, 20)) if p]
    for exe in candidates:
        try:
            ver = subprocess.run([exe, "-c", "import sys; print(sys.version_info[1])"],
                                 capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if ver.returncode == 0 and ver.stdout.strip().isdigit():
            found.setdefault(int(ver.stdout), exe)
    others = [m for m in found if m >= 9 and m != sys.version_info[1]]
    picks = {min(others), max(others)} if others else set()
    return [found[m] for m in sorted(picks)]


SCRIPT = r"""
import math, sys
from quellmar import core
assert core.__file__.endswith("abi3.so"), core.__file__
assert abs(core.compute_epan_pet(10, 1.3) - 0.0213) < 1e-4
tavg = max(15, 0.0)
ee = 0.6108 * math.exp((17.27 * tavg) / (tavg + 237.3))
ref = ((0.1651 * (ee * 0.75006)) * 12.0) * 0.03937 * (1 / 24.0)
assert core.compute_hamon_pet(0.1651, 15, deltim=1) == ref
try:
    core.compute_hamon_pet(0.1651)
except TypeError as exc:
    assert "compute_hamon_pet() missing 1 required positional argument: 'tavg_c'" == str(exc), exc
else:
    raise AssertionError("no TypeError")

# The facade.
import types
from quellmar.quellmar_model import QuellmarModel

class QuellmarModel_:
    def __init__(self, params_path, data_path=None, pet_method="epan"):
        pass
    def _sim_name(self, path_or_name):
        pass

QuellmarModel_.__init__.__qualname__ = "QuellmarModel.__init__"
QuellmarModel_._sim_name.__qualname__ = "QuellmarModel._sim_name"
messages = []
for call in (lambda c: c(), lambda c: c("p", 1, 2, 3), lambda c: c("p")._sim_name(x=1)):
    for cls in (QuellmarModel, QuellmarModel_):
        try:
            call(cls)
        except TypeError as exc:
            messages.append(str(exc))
assert len(messages) == 6 and messages[0::2] == messages[1::2], messages
m = QuellmarModel("out/params.csv")
assert isinstance(m.run, types.MethodType) and m._sim_name("out/QJ.csv") == "QJ"

# Sums of upstream outflows are the interpreter's own (compensated from 3.12 on),
# in simulate and in the array engine alike.
import contextlib, io
from quellmar import _engine
tricky = [1e16, 1.0, -1e16, 0.1, 0.2, 1e-3]
assert _engine.py_sum(tricky) == sum(tricky) and _engine.py_sum([3, 0.5, 2]) == sum([3, 0.5, 2])
def hru(i):
    return {"hru_id": i, "hru_psta": "g", "hru_area": 1.0, "initial_water_content": 10.0, "soil_moist_max": 50.0,
            "soil_rechr_max": 20.0, "conductivity": 5.0, "porosity": 0.4, "vg_n": 1.5, "vg_alpha": 2.0,
            "slowcoef_lin": 0.02, "slowcoef_sq": 0.3, "ssr2gw_rate": 0.1, "gwstor_init": 5.0,
            "gwflow_coef": 0.05, "gwsink_coef": 0.01, "soil2gw": 1}
chan_db = {c: {"name": c, "hru": hru(k), "upstream": [], "lateral_hrus": [], "chan_type": 12, "chan_res_obs": k + 1}
           for k, c in enumerate("abc")}
chan_db["d"] = {"name": "d", "hru": hru(9), "upstream": ["a", "b", "c"], "res_k": 2.0}
g = {"epan_depth_monthly": [1.0] * 12, "epan_coef_monthly": [0.7] * 12}
import datetime
stamps = [datetime.datetime(2024, 1, 1, h) for h in range(2)]
resobs = {0: [1e16] * 2, 1: [1.0] * 2, 2: [-1e16] * 2}
with contextlib.redirect_stdout(io.StringIO()):
    records, _ = core.simulate(g, chan_db, list("abcd"), {"g": [0.0, 1.0]}, stamps, resobs_by_idx=resobs)
assert records[0]["steps"]["d"]["upstream_in"] == sum([1e16, 1.0, -1e16])
basin, info = _engine.prepare(g, chan_db, list("abcd"), {"g": [0.0, 1.0]}, stamps, resobs_by_idx=resobs)
arrays, _ = _engine.run(basin, ["upstream_in"])
import struct
assert struct.unpack("8d", bytes(arrays["upstream_in"]))[3] == sum([1e16, 1.0, -1e16])
print("ok", sys.version_info[:2])
"""


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", str(out), str(ROOT)],
                   check=True)
    wheels = list(out.glob("quellmar-*.whl"))
    assert len(wheels) == 1 and "-cp39-abi3-" in wheels[0].name, wheels
    return wheels[0]


@pytest.mark.parametrize("exe", other_interpreters() or [None])
def test_wheel_runs_on_other_interpreters(exe, wheel, tmp_path):
    if exe is None:
        pytest.skip("no other Python 3.9+ interpreter on this machine")
    env_dir = tmp_path / "venv"
    subprocess.run([exe, "-m", "venv", str(env_dir)], check=True)
    py = str(env_dir / "bin" / "python")
    subprocess.run([py, "-m", "pip", "install", "-q", "--no-deps", str(wheel)], check=True)
    # Run from an empty folder so that the source tree cannot shadow the wheel.
    res = subprocess.run([py, "-c", SCRIPT], cwd=tmp_path, capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith("ok")
