"""The parameters a calibration, an ensemble or a sensitivity analysis
varies: :class:`Parameter` (a field, where it applies, its bounds and
scale) and :class:`Space` (the parameters of a parameter-space table, with
the mapping between positions 0..1 and values, and the overrides a member
runs with).

The parameter-space table is read by :func:`load_space`, and the parameter
table a calibration writes by :func:`write_params_table`; both live in
:mod:`quellmar.io.space` and are named here for the workflows.
"""
from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence

from ..io.space import COLUMNS, load_space, write_params_table

__all__ = ["Parameter", "Space", "load_space", "write_params_table", "COLUMNS"]


class Parameter:
    """One varied parameter: a field, where it applies, its bounds and scale."""

    def __init__(self, field: str, kind: str, targets: Optional[List[Any]], lower: float, upper: float,
                 log: bool, name: str) -> None:
        self.field, self.kind, self.targets = field, kind, targets
        self.lower, self.upper, self.log, self.name = lower, upper, log, name

    def from_unit(self, u):
        """Values in the field's unit from positions 0..1 between the bounds (on the parameter's scale)."""
        import numpy as np

        u = np.asarray(u, dtype=np.float64)
        if self.log:
            return np.exp(math.log(self.lower) + u * (math.log(self.upper) - math.log(self.lower)))
        return self.lower + u * (self.upper - self.lower)

    def to_unit(self, x):
        import numpy as np

        x = np.asarray(x, dtype=np.float64)
        if self.log:
            return (np.log(x) - math.log(self.lower)) / (math.log(self.upper) - math.log(self.lower))
        return (x - self.lower) / (self.upper - self.lower)

    def __repr__(self) -> str:
        return f"<Parameter {self.name} [{self.lower}, {self.upper}] {'log' if self.log else 'linear'}>"


class Space:
    """The parameters of a parameter-space table, in table order."""

    def __init__(self, parameters: List[Parameter], path: str = "") -> None:
        self.parameters = parameters
        self.path = path

    def __len__(self) -> int:
        return len(self.parameters)

    def __iter__(self):
        return iter(self.parameters)

    @property
    def names(self) -> List[str]:
        return [p.name for p in self.parameters]

    def from_unit(self, U):
        """Rows of positions 0..1 (members x parameters) to values in the fields' units."""
        import numpy as np

        U = np.atleast_2d(np.asarray(U, dtype=np.float64))
        return np.column_stack([p.from_unit(U[:, k]) for k, p in enumerate(self.parameters)])

    def to_unit(self, X):
        import numpy as np

        X = np.atleast_2d(np.asarray(X, dtype=np.float64))
        return np.column_stack([p.to_unit(X[:, k]) for k, p in enumerate(self.parameters)])

    def overrides(self, x: Sequence[float]) -> Dict[str, Dict[str, Any]]:
        """One parameter set (values in the fields' units) as the overrides :meth:`fast.Basin.run` takes."""
        out: Dict[str, Dict[str, Any]] = {"hru": {}, "chan": {}}
        for p, value in zip(self.parameters, x):
            value = float(value)
            group = out[p.kind]
            if p.targets is None:
                if p.field in group and isinstance(group[p.field], dict):
                    raise ValueError(f"{p.field} is given for every {p.kind} and for single ones")
                group[p.field] = value
            else:
                per = group.setdefault(p.field, {})
                per.update({t: value for t in p.targets})
        return out

    def members(self, X) -> List[Dict[str, Dict[str, Any]]]:
        return [self.overrides(row) for row in X]
