import contextlib

import pytest
from hypothesis import settings

# Property tests judge results, not speed: no per-example deadline, so that a
# slow or busy machine cannot fail them.
settings.register_profile("quellmar", deadline=None)
settings.load_profile("quellmar")


def assert_same(got, expected):
    """Equal as Python values and of the very same type (float bits included)."""
    assert type(got) is type(expected), (got, expected)
    if isinstance(expected, float) and expected != expected:
        assert got != got
    else:
        assert got == expected, (got, expected)
        if isinstance(expected, float):
            assert got.hex() == expected.hex()


def outcome(fn, *args, **kwargs):
    """The result of a call, or the (type, message) of the exception it raised."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return ("raise", type(exc), str(exc))


def raised(fn):
    """The (type, message, args) of the exception ``fn()`` raises, or None."""
    try:
        fn()
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return type(exc), str(exc), exc.args
    return None


def assert_same_outcome(got, expected):
    assert got[0] == expected[0], (got, expected)
    if got[0] == "ok":
        assert_same(got[1], expected[1])
    else:
        assert got[1:] == expected[1:]


@pytest.fixture
def same():
    return assert_same


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C (SIGINT) raising KeyboardInterrupt for the test, as at a
    terminal, whatever handler the test run inherited (a background job's
    SIGINT is ignored)."""
    import signal

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def sigint_default():
    """For ``preexec_fn``: the child starts with SIGINT's default action, so
    that Python in it raises KeyboardInterrupt on Ctrl-C (an ignored SIGINT
    would be inherited and stay ignored)."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_DFL)



def _twins():
    """The extension's computations that have a plain-Python twin, and the twins."""
    from types import SimpleNamespace

    import pymodel
    from quellmar import core

    names = ("green_ampt_infil", "interflow_recession", "route_overland_wave", "calculate_hru_runoff",
             "basin_runoff")
    own = {"green_ampt_infil": "_green_ampt_infil", "interflow_recession": "_interflow_recession"}
    return [
        SimpleNamespace(name="extension", **{n: getattr(core, own.get(n, n)) for n in names}),
        SimpleNamespace(name="python", **{n: getattr(pymodel, n) for n in names}),
    ]


@pytest.fixture(params=_twins(), ids=lambda t: t.name)
def impl(request):
    """The extension and its plain-Python twin in turn: worked values and edge
    cases written once hold for both."""
    return request.param


@contextlib.contextmanager
def rounding_mode(name):
    """The floating-point rounding mode of this thread set to ``name``
    ("upward" or "downward") for the block; skips where it cannot be set."""
    import ctypes
    import ctypes.util
    import platform

    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("the rounding-mode constants below are x86-64's")
    libm = ctypes.CDLL(ctypes.util.find_library("m") or None)
    if not hasattr(libm, "fesetround"):
        pytest.skip("no fesetround here")
    mode = {"upward": 0x800, "downward": 0x400}[name]  # x86-64 values
    old = libm.fegetround()
    if libm.fesetround(mode) != 0:
        pytest.skip("rounding mode not settable")
    try:
        yield
    finally:
        libm.fesetround(old)


def hru_table_with(text, **fields):
    """The text of a parameter table (no quoted cells in its [hru] table) with ``fields`` set to
    the given values in every row of its [hru] table."""
    lines, header, section = text.split("\n"), None, None
    for k, line in enumerate(lines):
        if line.startswith("["):
            section, header = line.strip(), None
        elif section == "[hru]" and line.strip() and not line.startswith("#"):
            cells = line.split(",")
            if header is None:
                header = cells
                continue
            for name, value in fields.items():
                cells[header.index(name)] = str(value)
            lines[k] = ",".join(cells)
    return "\n".join(lines)
