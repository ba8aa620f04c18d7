"""quellmar: hourly rainfall-runoff and channel-routing model of a river basin.

The computing core is the C++ extension module :mod:`quellmar.core`.
"""

__version__ = "0.1.0"


def __getattr__(name):
    # The warning class lives in the computing core; importing the package
    # does not load the core until the class is asked for.
    if name == "LayerFullWarning":
        from .core import LayerFullWarning

        return LayerFullWarning
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def calibrate(*args, **kwargs):
    """Calibrate a basin against observed discharge; see
    :func:`quellmar.workflows.calibrate.calibrate` (needs ``pip install ".[workflows]"``)."""
    from .workflows.calibrate import calibrate as run

    return run(*args, **kwargs)
