"""quellmar: hourly rainfall-runoff and channel-routing model of a river basin.

The computing core is the C++ extension module :mod:`quellmar.core`.
"""

__version__ = "0.1.0"


def calibrate(*args, **kwargs):
    """Calibrate a basin against observed discharge; see
    :func:`quellmar.workflows.calibrate.calibrate` (needs ``pip install ".[workflows]"``)."""
    from .workflows.calibrate import calibrate as run

    return run(*args, **kwargs)
