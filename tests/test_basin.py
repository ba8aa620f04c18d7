"""Basin sum: area-weighted totals of one step over a set of HRUs, which are
advanced in place."""
import copy

import pytest

import pymodel
from quellmar import core
from test_hru_balance import overflowing, with_plane, worked
from twins import assert_deep_same, assert_twins


def basin():
    return [dict(worked(), hru_area=1.0), dict(overflowing(), hru_area=2.5), dict(with_plane(), hru_area=0.75)]


def test_empty_basin_touches_nothing():
    assert core.basin_runoff([], 30.0, 0.1) == (0.0, 0.0, 0.0, 0.0, 0.0)
    assert core.basin_runoff(iter(()), 30.0, 0.1) == (0.0, 0.0, 0.0, 0.0, 0.0)


def test_single_unit_area_gives_the_first_five_results():
    hru, twin = dict(worked(), hru_area=1.0), dict(worked(), hru_area=1.0)
    assert core.basin_runoff([hru], 30.0, 0.1) == core.calculate_hru_runoff(twin, 30.0, 0.1)[:5]
    assert hru == twin


def test_sums_match_python_and_advance_every_record():
    hrus = basin()
    ref = copy.deepcopy(hrus)
    first = core.basin_runoff(hrus, 30.0, 0.1)
    assert_deep_same(first, pymodel.basin_runoff(ref, 30.0, 0.1))
    assert_deep_same(hrus, ref)
    # the storages changed, so the same call now gives other sums
    assert core.basin_runoff(hrus, 30.0, 0.1) != first
    total_area = sum(h["hru_area"] for h in hrus)
    tq, tet, tds, tdg, tdssr = first
    assert tq + tet + tds + tdg + tdssr == pytest.approx(30.0 * total_area, abs=1e-9)


def test_any_iterable_and_repeated_records():
    hru = dict(worked(), hru_area=2.0)
    twice = core.basin_runoff((h for h in [hru, hru]), 30.0, 0.1, deltim=1.0)
    twin = dict(worked(), hru_area=2.0)
    assert_deep_same(twice, pymodel.basin_runoff([twin, twin], 30.0, 0.1))
    assert_deep_same(hru, twin)  # advanced twice


def test_uses_the_module_level_water_balance(monkeypatch):
    calls = []

    def balance(hru, precip, potential_et, *, deltim):
        calls.append((hru, precip, potential_et, deltim))
        return [1.0, 2.0, 3.0, 4.0, 5.0, "ignored", "further", "values"]

    monkeypatch.setattr(core, "calculate_hru_runoff", balance)
    hrus = [{"hru_area": 2.0}, {"hru_area": 0.5}]
    assert core.basin_runoff(hrus, 30.0, 0.1, 3) == (2.5, 5.0, 7.5, 10.0, 12.5)
    assert calls == [(hrus[0], 30.0, 0.1, 3), (hrus[1], 30.0, 0.1, 3)]
    assert calls[0][0] is hrus[0]


@pytest.mark.parametrize(
    "result, area, exc, message",
    [
        ((1.0, 2.0, 3.0, 4.0), 2.0, ValueError, "not enough values to unpack (expected at least 5, got 4)"),
        (None, 2.0, TypeError, "cannot unpack non-iterable NoneType object"),
        ((1.0, 2.0, 3.0, 4.0, None), 2.0, TypeError, "unsupported operand type(s) for *: 'NoneType' and 'float'"),
        ((1.0, 2.0, 3.0, 4.0, "5"), 2.0, TypeError, "can't multiply sequence by non-int of type 'float'"),
        (("5", 2.0, 3.0, 4.0, 5.0), 2, TypeError, "unsupported operand type(s) for +=: 'float' and 'str'"),
    ],
)
def test_replacement_results_unpack_as_python(monkeypatch, result, area, exc, message):
    monkeypatch.setattr(core, "calculate_hru_runoff", lambda *a, **k: result)
    with pytest.raises(exc) as info:
        core.basin_runoff([{"hru_area": area}], 30.0, 0.1)
    assert str(info.value) == message


def test_failure_keeps_the_records_already_advanced():
    hrus = basin()
    del hrus[1]["hru_area"]
    got, (args, _) = assert_twins(core.basin_runoff, pymodel.basin_runoff, hrus, 30.0, 0.1)
    assert got == ("raise", KeyError, "'hru_area'")
    advanced, failed, untouched = args[0]
    assert advanced["initial_water_content"] != 100.0 and failed["initial_water_content"] != 100.0
    assert untouched == with_plane(hru_area=0.75)


def test_non_iterable_and_bad_records():
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        core.basin_runoff(5, 30.0, 0.1)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        core.basin_runoff([None], 30.0, 0.1)
