"""The routing functions' parameter lists, as callers bind them."""
import inspect

import pytest

from quellmar import core

EMPTY = inspect.Parameter.empty


@pytest.mark.parametrize(
    "fn, params",
    [
        (core.route_muskingum, [("K", EMPTY), ("X", EMPTY), ("dt", EMPTY), ("I", EMPTY), ("I_prev", EMPTY),
                                ("O_prev", EMPTY)]),
        (core.route_kinematic_wave, [("chan", EMPTY), ("inflow_cms", EMPTY), ("A_arr", EMPTY),
                                     ("ql_surf_cms", 0.0), ("ql_base_cms", 0.0)]),
        (core.compute_muskingum_cunge_params, [("chan_length_km", EMPTY), ("chan_slope", EMPTY),
                                               ("chan_rough", EMPTY), ("Q0", EMPTY), ("chan_width", 0.0),
                                               ("dt_hour", 1.0)]),
        (core.kinematic_wave_params, [("chan", EMPTY), ("Q0", None)]),
        (core.route_lag, [("lag_hours", EMPTY), ("total_in", EMPTY), ("hist", EMPTY)]),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_signature(fn, params):
    sig = inspect.signature(fn)
    got = [(p.name, p.default) for p in sig.parameters.values()]
    assert got == params
    assert all(type(p.default) is type(d) for p, (_, d) in zip(sig.parameters.values(), params) if d is not EMPTY)
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    with pytest.raises(TypeError, match=fn.__name__):
        fn(*range(len(params) + 1))
    with pytest.raises(TypeError, match=f"{fn.__name__}.*unexpected keyword argument 'bogus'"):
        fn(bogus=1)
