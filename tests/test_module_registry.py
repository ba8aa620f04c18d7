"""quellmar.core refuses to load when its registries do not match: every
function of its order needs exactly one export, every export a place, and
every callee a function in the namespace. The checks it makes are run here
on altered tables (through the engine's private hook to the same code)."""
import types

import pytest

from quellmar import _engine, core

ORDER = [name for name, value in vars(core).items() if isinstance(value, types.BuiltinFunctionType)]
CALLEES = ["compute_epan_pet", "compute_hamon_pet", "_green_ampt_infil", "_interflow_recession",
           "calculate_hru_runoff", "route_muskingum", "route_kinematic_wave", "route_overland_wave",
           "compute_muskingum_cunge_params", "kinematic_wave_params", "route_lag"]


def without(names, name):
    return [n for n in names if n != name]


def test_the_module_as_built_passes_its_checks():
    assert "simulate" in ORDER and set(CALLEES) <= set(ORDER)
    assert _engine._load_checks(ORDER, list(reversed(ORDER)), dict(vars(core))) == (None, None)


@pytest.mark.parametrize("order, registered, message", [
    (ORDER, without(ORDER, "route_lag"),
     "quellmar.core: the function 'route_lag' has no export (it was not placed)"),
    (ORDER, ORDER + ["basin_runoff"], "quellmar.core: the function 'basin_runoff' is exported 2 times"),
    (ORDER + ["simulate"], ORDER, "quellmar.core: the function 'simulate' is listed twice in the order"),
    (ORDER, ORDER + ["route_spline"], "quellmar.core: the export 'route_spline' has no place in the module's order"),
    (without(ORDER, "simulate"), ORDER, "quellmar.core: the export 'simulate' has no place in the module's order"),
])
def test_a_placement_fault_names_the_function(order, registered, message):
    assert _engine._load_checks(order, registered, dict(vars(core))) == (message, None)


@pytest.mark.parametrize("name", CALLEES)
def test_a_callee_without_a_function_is_named(name):
    namespace = dict(vars(core))
    del namespace[name]
    assert _engine._load_checks(ORDER, ORDER, namespace) == (None, name)
