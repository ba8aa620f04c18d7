"""The parameters a calibration, an ensemble or a sensitivity analysis
varies: :class:`Parameter` (a field, where it applies, its bounds and
scale) and :class:`Space` (the parameters of a parameter-space table, with
the mapping between positions 0..1 and values, and the overrides a member
runs with), as :mod:`quellmar.io.space` reads them from a parameter-space
table (:func:`load_space`), with the writer of the parameter table a
calibration writes (:func:`write_params_table`).
"""
from __future__ import annotations

from ..io.space import COLUMNS, Parameter, Space, load_space, write_params_table

__all__ = ["Parameter", "Space", "load_space", "write_params_table", "COLUMNS"]
