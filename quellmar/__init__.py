"""quellmar: hourly rainfall-runoff and channel-routing model of a river basin.

The computing core is the C++ extension module :mod:`quellmar.core`.
"""

__version__ = "0.1.0"
