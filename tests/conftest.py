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


def assert_same_outcome(got, expected):
    assert got[0] == expected[0], (got, expected)
    if got[0] == "ok":
        assert_same(got[1], expected[1])
    else:
        assert got[1:] == expected[1:]


@pytest.fixture
def same():
    return assert_same
