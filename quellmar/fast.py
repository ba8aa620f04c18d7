"""Array-mode runs for calibration and ensembles.

A basin is prepared once from the same inputs as :func:`quellmar.core.simulate`
and can then be run many times, with parameter overrides, without rebuilding.
Each run computes exactly what ``simulate`` computes (the same C++ code, bit
for bit) but keeps only the quantities asked for, as NumPy arrays of shape
``(steps, reaches)``, and prints no run report unless asked::

    from quellmar import fast

    basin = fast.from_files("examples/birkenbach/params.csv")
    res = basin.run(chan={"res_k": {"R8": 9.0}})
    peak = res.outflow[:, -1].max()

Inputs that the engine cannot take (values other than int and float in the
fields the model reads as numbers, or replaced functions of
``quellmar.core``) raise :class:`FastPathError`, a ``ValueError``; use
``simulate`` for them.
"""
from __future__ import annotations

from typing import Any, Dict, Iterable, Mapping, Optional, Sequence, Union

from . import _engine

FastPathError = _engine.FastPathError

#: The reach-result quantities a run can return.
QUANTITIES: tuple = _engine.QUANTITIES

Override = Mapping[str, Union[float, int, Mapping[Any, Union[float, int]]]]


def _numpy():
    try:
        import numpy
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError('quellmar.fast needs NumPy: pip install numpy (or pip install ".[fast]")') from exc
    return numpy


class Result:
    """The arrays of one run: ``result.outflow`` or ``result["outflow"]`` is an
    array of shape ``(steps, reaches)``; columns follow :attr:`reaches`."""

    def __init__(self, reaches: list, timestamps: Sequence, arrays: Dict[str, Any], hru_states: Dict[Any, dict]):
        self.reaches = reaches
        self.timestamps = timestamps
        self.arrays = arrays
        #: Final state of each reach's HRU record, by reach id (what simulate
        #: would leave in the record).
        self.hru_states = hru_states

    def __getitem__(self, name: str):
        return self.arrays[name]

    def __getattr__(self, name: str):
        try:
            return self.__dict__["arrays"][name]
        except KeyError:
            raise AttributeError(name) from None

    def column(self, reach) -> int:
        """The column of a reach id."""
        return self.reaches.index(reach)

    def __repr__(self) -> str:
        shape = (len(self.timestamps), len(self.reaches))
        return f"<quellmar.fast.Result {shape[0]} steps x {shape[1]} reaches: {', '.join(self.arrays)}>"


class Basin:
    """A basin prepared for repeated runs; made by :func:`prepare`."""

    def __init__(self, capsule, info: dict, timestamps: Sequence):
        self._capsule = capsule
        self.reaches: list = info["columns"]
        self.n_steps: int = info["n_steps"]
        self.timestamps = timestamps
        self._hru_of: dict = info["hru_of"]
        self._chan_of: dict = info["chan_of"]

    def _overrides(self, values: Optional[Override], index: dict, what: str) -> list:
        out = []
        for field, value in (values or {}).items():
            if isinstance(value, Mapping):
                for reach, v in value.items():
                    if reach not in index:
                        raise ValueError(f"{what} override of {field!r}: unknown reach {reach!r}")
                    out.append((field, index[reach], v))
            else:
                out.append((field, None, value))
        return out

    def run(self, quantities: Iterable[str] = ("outflow",), hru: Optional[Override] = None,
            chan: Optional[Override] = None, report: bool = False) -> Result:
        """Run the basin from its prepared state.

        quantities: names from :data:`QUANTITIES` to keep (default: outflow).
        hru, chan: parameter overrides, ``{field: value}`` for every HRU or
            reach, or ``{field: {reach_id: value}}`` for single ones (an HRU is
            named by the reach whose own HRU it is).
        report: print the run report on sys.stdout, as simulate does.
        """
        np = _numpy()
        quantities = tuple(quantities)
        arrays, states = _engine.run(self._capsule, quantities, self._overrides(hru, self._hru_of, "HRU"),
                                     self._overrides(chan, self._chan_of, "channel"), report)
        shape = (self.n_steps, len(self.reaches))
        out = {name: np.frombuffer(arrays[name], dtype=np.float64).reshape(shape) for name in quantities}
        hru_states = {reach: states[pos] for reach, pos in self._hru_of.items()}
        return Result(self.reaches, self.timestamps, out, hru_states)


def prepare(g, chan_db, topo_order, precip, timestamps=None, tmax_by_step=None, tmin_by_step=None,
            pet_method="epan", source_by_idx=None, resobs_by_idx=None, fenhong_by_idx=None, chan_type=9,
            route_on_by_step=None) -> Basin:
    """Prepare a basin from the arguments of :func:`quellmar.core.simulate`.

    The records and series are copied: runs never change the caller's objects.
    """
    capsule, info = _engine.prepare(g, chan_db, topo_order, precip, timestamps, tmax_by_step, tmin_by_step,
                                    pet_method, source_by_idx, resobs_by_idx, fenhong_by_idx, chan_type,
                                    route_on_by_step)
    return Basin(capsule, info, list(timestamps))


def from_files(params_path, data_path=None, pet_method: str = "epan") -> Basin:
    """Prepare a basin from a parameter table and a forcing table (by default
    the file data-test.csv beside the parameter table), read as the model
    facade reads them."""
    import os

    from .dataio import load_params, load_precip

    if data_path is None:
        data_path = os.path.join(os.path.dirname(os.path.abspath(params_path)), "data-test.csv")
    g, _hrus_by_id, chan_db, topo_order = load_params(params_path)
    (timestamps, precip, tmax, tmin, route_on, source, resobs, fenhong) = load_precip(data_path)
    return prepare(g, chan_db, topo_order, precip, timestamps, tmax_by_step=tmax, tmin_by_step=tmin,
                   pet_method=pet_method, source_by_idx=source, resobs_by_idx=resobs, fenhong_by_idx=fenhong,
                   route_on_by_step=route_on)
