"""The Basic Model Interface (BMI 2.0) over :mod:`quellmar.fast`.

A coupling framework drives the model step by step::

    from quellmar.bmi import QuellmarBmi

    m = QuellmarBmi()
    m.initialize("birkenbach.yaml")
    while m.get_current_time() < m.get_end_time():
        m.update()
        q = m.get_value("channel_water__volume_flow_rate", buf)

The configuration file is YAML (needs PyYAML) or JSON, with the keys
``parameters`` (the parameter table), ``forcing`` (the forcing table; default:
data-test.csv beside the parameter table) and ``pet_method`` ("epan",
"hamon" or "series", default "epan"); relative paths are taken from the configuration
file's folder.

Time is in hours since the first forcing time: the model starts at 0.0 and
ends after the last forcing row, one step of 1.0 h per update. Each
:meth:`update` runs one step from the model's state with
``Basin.run(state=..., steps=1)``, so stepping gives the same bits as one
whole run. The warning that an HRU's infiltration layer is full
(:class:`quellmar.LayerFullWarning`) comes once per HRU from initialize to
finalize, as from one whole run, not again in every update after it. The
storages are input variables too: :meth:`set_value` between two steps
changes the state the next step starts from.

Two unstructured grids of nodes: grid 0 holds one value per reach (in the
order of the basin's reaches), its edges the river network (from each
upstream reach to the reach it flows into); grid 1 holds one value per HRU
record (in the state's order) and has no edges. Neither has faces; the
nodes' x is their position in that order (the tables carry no coordinates).
"""
from __future__ import annotations

import functools
import json
import os
import warnings
from typing import Any, Dict, Set, Tuple

import numpy as np
from bmipy import Bmi

from . import fast
from .core import LayerFullWarning
from .io.state import nesting_beyond

REACH_GRID, HRU_GRID = 0, 1

# name -> (grid, units, where: ("result", quantity) | ("reach", state key) | ("hru", field)
#          | ("store", ""), input?)
_VARS: Dict[str, Tuple[int, str, Tuple[str, str], bool]] = {
    "channel_water__volume_flow_rate": (REACH_GRID, "m3 s-1", ("reach", "outflow"), False),
    "channel_water__volume": (REACH_GRID, "m3", ("store", ""), False),
    "atmosphere_water__precipitation_leq-volume_flux": (REACH_GRID, "mm h-1", ("result", "precip"), False),
    "land_surface_water__evapotranspiration_volume_flux": (REACH_GRID, "mm h-1", ("result", "et"), False),
    "land_surface_water__runoff_volume_flux": (REACH_GRID, "mm h-1", ("result", "q_local"), False),
    "channel_water__storage_account": (REACH_GRID, "m3 s-1 h", ("reach", "S"), True),
    "channel_water_muskingum_inflow__volume_flow_rate": (REACH_GRID, "m3 s-1", ("reach", "I_prev"), True),
    "channel_water_muskingum_outflow__volume_flow_rate": (REACH_GRID, "m3 s-1", ("reach", "O_prev"), True),
    "soil_water__depth": (HRU_GRID, "mm", ("hru", "initial_water_content"), True),
    "soil_gravity_water__depth": (HRU_GRID, "mm", ("hru", "slow_stor"), True),
    "soil_macropore_water__depth": (HRU_GRID, "mm", ("hru", "pref_flow_stor"), True),
    "groundwater__depth": (HRU_GRID, "mm", ("hru", "gwstor_init"), True),
    "snowpack__liquid-equivalent_depth": (HRU_GRID, "mm", ("hru", "snow_swe"), True),
    "snowpack_liquid_water__depth": (HRU_GRID, "mm", ("hru", "snow_liquid"), True),
}
# Levels of JSON nesting a configuration is read to (its own is one).
_DEEPEST = 16

_RESULTS = tuple(sorted({where[1] for _g, _u, where, _i in _VARS.values() if where[0] == "result"}))


def _read_config(path: str) -> dict:
    try:
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
    except OSError as exc:
        raise ValueError(f"{path}: cannot read the configuration file: {exc.strerror or exc}") from exc
    if path.lower().endswith((".yaml", ".yml")):
        try:
            import yaml
        except ImportError as exc:  # pragma: no cover - depends on the environment
            raise ValueError(f"{path}: a YAML configuration needs PyYAML (pip install pyyaml); "
                             f"or write it as JSON") from exc
        try:
            data = yaml.safe_load(text)
        except yaml.YAMLError as exc:
            mark = getattr(exc, "problem_mark", None)
            where = f", line {mark.line + 1}, column {mark.column + 1}" if mark is not None else ""
            raise ValueError(f"{path}{where}: not valid YAML: {getattr(exc, 'problem', exc)}") from None
        except RecursionError:
            raise ValueError(f"{path}: not valid YAML: nested too deeply to read") from None
    else:
        deep = nesting_beyond(text, _DEEPEST)
        if deep is not None:
            raise ValueError(f"{path}, line {deep[0]}, column {deep[1]}: not valid JSON: nested more than "
                             f"{_DEEPEST} levels deep (a configuration is one mapping of texts)")
        try:
            data = json.loads(text)
        except json.JSONDecodeError as exc:
            raise ValueError(f"{path}, line {exc.lineno}, column {exc.colno}: not valid JSON: {exc.msg}") from None
    if not isinstance(data, dict):
        raise ValueError(f"{path}: the configuration must be a mapping with the key 'parameters'")
    unknown = sorted(set(data) - {"parameters", "forcing", "pet_method"})
    if unknown:
        raise ValueError(f"{path}: unknown key {unknown[0]!r} (the keys are parameters, forcing, pet_method)")
    if not isinstance(data.get("parameters"), str):
        raise ValueError(f"{path}: 'parameters' must name the parameter table")
    for key in ("forcing", "pet_method"):
        if data.get(key) is not None and not isinstance(data[key], str):
            raise ValueError(f"{path}: {key!r} must be a text")
    if data.get("pet_method", "epan") not in ("epan", "hamon", "series"):
        raise ValueError(f"{path}: pet_method must be 'epan', 'hamon' or 'series', not {data['pet_method']!r}")
    return data


class BmiCallOrderError(RuntimeError):
    """A call that needs the model, made before :meth:`QuellmarBmi.initialize`
    or after :meth:`QuellmarBmi.finalize`."""


def _needs_model(method):
    """The BMI call ``method`` refused with :class:`BmiCallOrderError` while the
    component holds no model (not yet initialized, or finalized)."""
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        if self._basin is None:
            if self._finalized:
                raise BmiCallOrderError(f"{method.__name__} called after finalize: the model has been "
                                        f"released (initialize the component again to run it)")
            raise BmiCallOrderError(f"{method.__name__} called before initialize: the component has no model yet")
        return method(self, *args, **kwargs)
    return call


class QuellmarBmi(Bmi):
    """quellmar as a BMI 2.0 component (see the module's documentation).

    The calls that need the model (stepping, times but the start time,
    values, grid sizes and nodes) raise :class:`BmiCallOrderError` before
    :meth:`initialize` and after :meth:`finalize`."""

    def __init__(self) -> None:
        self._finalized = False
        self._basin = None
        self._state = None
        self._n_hru = 0
        self._last: Dict[str, np.ndarray] = {}
        self._values: Dict[str, np.ndarray] = {}
        # The variables whose arrays are out of date (made again when read),
        # and those handed out by get_value_ptr, which follow every step.
        self._stale: set = set()
        self._pointed: set = set()
        self._edges: list = []
        self._full: Set[Any] = set()  # the HRUs whose full layer the model run has warned of

    # -- control ----------------------------------------------------------
    def initialize(self, config_file: str) -> None:
        # Everything is read and prepared before the component takes it, so
        # that a configuration refused leaves the component as it was.
        cfg = _read_config(config_file)
        here = os.path.dirname(os.path.abspath(config_file))
        params = os.path.join(here, cfg["parameters"])
        forcing = os.path.join(here, cfg["forcing"]) if cfg.get("forcing") else None
        basin = fast.from_files(params, forcing, pet_method=cfg.get("pet_method") or "epan")
        state = basin.run(steps=0).state
        chan_db = basin._inputs[1]
        pos = {r: k for k, r in enumerate(basin.reaches)}
        self._basin, self._state, self._finalized = basin, state, False
        self._full = set()
        self._n_hru = len(state.to_dict()["hrus"])
        n = len(basin.reaches)
        self._last = {q: np.zeros(n) for q in _RESULTS}
        self._values = {name: np.empty(self._grid_size(g)) for name, (g, *_r) in _VARS.items()}
        self._stale, self._pointed = set(), set()
        self._edges = [(pos[u], pos[r]) for r in basin.reaches
                       for u in chan_db[r].get("upstream", []) if u in pos]
        self._refresh()

    @_needs_model
    def update(self) -> None:
        if self._state.step >= self._basin.n_steps:
            raise RuntimeError(f"the model is at its end time {self.get_end_time()} h: no forcing left to run")
        # A layer that stays full is found full again by every step's run:
        # only the first step that found it warns.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", LayerFullWarning)
            arrays, self._state = self._basin._steps_from(_RESULTS, self._state, 1)
        for q in _RESULTS:
            self._last[q] = np.frombuffer(arrays[q])  # the step's one row, a value per reach
        self._stale.update(_VARS)
        if self._pointed:
            self._refresh(self._pointed)
        for w in caught:
            if issubclass(w.category, LayerFullWarning):
                hru = w.message.hru if w.message.hru is not None else ("reach", w.message.reach)
                if hru in self._full:
                    continue
                self._full.add(hru)
                warnings.warn(w.message, stacklevel=2)
            else:
                warnings.warn_explicit(w.message, w.category, w.filename, w.lineno, source=w.source)

    @_needs_model
    def update_until(self, time: float) -> None:
        if time > self.get_end_time():
            raise ValueError(f"update_until({time}): beyond the end time {self.get_end_time()} h")
        while self.get_current_time() < time:
            self.update()

    def finalize(self) -> None:
        if self._basin is not None:
            self._finalized = True
        self._basin = None
        self._state = None

    # -- information ------------------------------------------------------
    def get_component_name(self) -> str:
        return "quellmar"

    def get_input_item_count(self) -> int:
        return len(self.get_input_var_names())

    def get_output_item_count(self) -> int:
        return len(self.get_output_var_names())

    def get_input_var_names(self) -> Tuple[str, ...]:
        return tuple(name for name, v in _VARS.items() if v[3])

    def get_output_var_names(self) -> Tuple[str, ...]:
        return tuple(_VARS)

    # -- variables --------------------------------------------------------
    def _var(self, name: str):
        try:
            return _VARS[name]
        except KeyError:
            raise KeyError(f"unknown variable {name!r}") from None

    def get_var_grid(self, name: str) -> int:
        return self._var(name)[0]

    def get_var_type(self, name: str) -> str:
        self._var(name)
        return "float64"

    def get_var_units(self, name: str) -> str:
        return self._var(name)[1]

    def get_var_itemsize(self, name: str) -> int:
        self._var(name)
        return 8

    @_needs_model
    def get_var_nbytes(self, name: str) -> int:
        return 8 * self._grid_size(self._var(name)[0])

    def get_var_location(self, name: str) -> str:
        self._var(name)
        return "node"

    # -- time -------------------------------------------------------------
    @_needs_model
    def get_current_time(self) -> float:
        return float(self._state.step)

    def get_start_time(self) -> float:
        return 0.0

    @_needs_model
    def get_end_time(self) -> float:
        return float(self._basin.n_steps)

    def get_time_units(self) -> str:
        return "h"

    def get_time_step(self) -> float:
        return 1.0

    # -- values -----------------------------------------------------------
    def _refresh(self, names=None) -> None:
        """The value arrays of ``names`` (default: all) from the state and the
        last step's results (in place, so that get_value_ptr's arrays follow
        the model)."""
        names = _VARS if names is None else names
        data = self._state._plain()  # read only
        by_key = {r["key"]: r for r in data["reaches"]}
        for name in names:
            _g, _u, (kind, key), _i = _VARS[name]
            dest = self._values[name]
            if kind == "result":
                dest[:] = self._last[key]
            elif kind == "reach":
                dest[:] = [float(by_key[r][key]) for r in self._basin.reaches]
            elif kind == "store":
                dest[:] = self._basin.channel_held(self._state)
            else:
                dest[:] = [float(h.get(key, 0.0)) for h in data["hrus"]]
            self._stale.discard(name)

    def _current(self, name: str) -> np.ndarray:
        """The value array of ``name``, made again if a step or a set has passed since."""
        if name in self._stale:
            self._refresh((name,))
        return self._values[name]

    def _dest(self, call: str, name: str, dest: Any, size: int) -> np.ndarray:
        """``dest`` checked as a destination of ``size`` values of ``name``: a
        NumPy array of a type that holds every float64 exactly (a narrower
        one would round or truncate them unseen)."""
        if not isinstance(dest, np.ndarray):
            raise TypeError(f"{call}({name!r}): the destination must be a NumPy array, not {type(dest).__name__}")
        if not np.can_cast(np.float64, dest.dtype, "safe"):
            raise TypeError(f"{call}({name!r}): the destination is {dest.dtype}, which cannot hold the "
                            f"variable's float64 values exactly")
        if dest.size != size:
            raise ValueError(f"{call}({name!r}): the destination holds {dest.size} values, "
                             f"the variable gives {size}")
        return dest

    def _indices(self, call: str, name: str, inds: Any) -> np.ndarray:
        """``inds`` as flat node indices of the variable's grid, each in range."""
        inds = np.asarray(inds)
        size = len(self._values[name])
        if inds.size == 0:  # no nodes at all (an empty list is float64 to NumPy)
            return np.zeros(0, dtype=np.intp)
        if inds.dtype.kind not in "iu":
            raise TypeError(f"{call}({name!r}): the indices must be integers, not {inds.dtype}")
        inds = inds.reshape(-1)
        outside = inds[(inds < 0) | (inds >= size)]
        if len(outside):
            raise IndexError(f"{call}({name!r}): index {outside[0]} is outside the grid's {size} nodes")
        return inds

    @staticmethod
    def _source(call: str, name: str, src: Any, size: int) -> np.ndarray:
        """``src`` as ``size`` float64 values, refused unless each converts exactly."""
        src = np.asarray(src)
        if src.dtype.kind not in "iuf" or not np.can_cast(src.dtype, np.float64, "safe"):
            raise TypeError(f"{call}({name!r}): the values are {src.dtype}, which does not convert "
                            f"exactly to the variable's float64")
        if src.size != size:
            raise ValueError(f"{call}({name!r}): {src.size} values given for {size} nodes")
        src = src.reshape(-1)
        values = src.astype(np.float64)
        if src.dtype.kind in "iu":  # beyond 2**53 not every integer has a float64
            for k in np.flatnonzero((src > 2 ** 53) | (src < -2 ** 53)).tolist():
                if int(values[k]) != int(src[k]):
                    raise ValueError(f"{call}({name!r}): element {k}: the integer {int(src[k])} "
                                     f"has no exact float64")
        return values

    @_needs_model
    def get_value(self, name: str, dest: np.ndarray) -> np.ndarray:
        self._var(name)
        values = self._current(name)
        self._dest("get_value", name, dest, len(values))
        dest[...] = values.reshape(dest.shape)
        return dest

    @_needs_model
    def get_value_ptr(self, name: str) -> np.ndarray:
        self._var(name)
        self._pointed.add(name)
        return self._current(name)

    @_needs_model
    def get_value_at_indices(self, name: str, dest: np.ndarray, inds: np.ndarray) -> np.ndarray:
        self._var(name)
        inds = self._indices("get_value_at_indices", name, inds)
        self._dest("get_value_at_indices", name, dest, len(inds))
        dest[...] = self._current(name)[inds].reshape(dest.shape)
        return dest

    @_needs_model
    def set_value(self, name: str, src: np.ndarray) -> None:
        self._input("set_value", name)
        values = self._source("set_value", name, src, len(self._values[name]))
        self._set("set_value", name, np.arange(len(values)), values)

    @_needs_model
    def set_value_at_indices(self, name: str, inds: np.ndarray, src: np.ndarray) -> None:
        self._input("set_value_at_indices", name)
        inds = self._indices("set_value_at_indices", name, inds)
        self._set("set_value_at_indices", name, inds, self._source("set_value_at_indices", name, src, len(inds)))

    def _input(self, call: str, name: str) -> None:
        if not self._var(name)[3]:
            raise ValueError(f"{call}({name!r}): {name!r} is an output variable: it cannot be set")

    def _with(self, name: str, inds: np.ndarray, values: np.ndarray) -> dict:
        """The state's plain values with ``values`` set at the nodes ``inds``
        (the last of repeated nodes wins)."""
        _g, _u, (kind, key), _i = _VARS[name]
        data = self._state.to_dict()
        records = data["hrus"] if kind == "hru" else [
            {r["key"]: r for r in data["reaches"]}[reach] for reach in self._basin.reaches]
        for k, v in zip(inds.tolist(), values.tolist()):  # Python ints and floats, the same bits
            records[k][key] = v
        return data

    def _set(self, call: str, name: str, inds: np.ndarray, values: np.ndarray) -> None:
        """The state with ``values`` at the nodes ``inds`` of ``name``, through
        :meth:`quellmar.fast.State.from_dict` and so its checks of what a
        store can hold; a value refused names the node, and the state stays."""
        try:
            state = fast.State.from_dict(self._basin, self._with(name, inds, values))
        except (ValueError, TypeError, KeyError) as exc:
            raise ValueError(f"{call}({name!r}): {self._refused(name, inds, values, exc)}") from None
        self._state = state
        self._stale.update(_VARS)
        self._refresh(self._pointed)

    def _refused(self, name: str, inds: np.ndarray, values: np.ndarray, exc: Exception) -> str:
        """The reason the state checks gave, led by the node whose value they
        refused: the first whose setting (in the order given) makes the state
        refused, found by halving."""
        def refusal(n: int):
            try:
                fast.State.from_dict(self._basin, self._with(name, inds[:n], values[:n]))
            except (ValueError, TypeError, KeyError) as e:
                return e
            return None

        def text(e: Exception) -> str:
            return e.args[0] if isinstance(e, KeyError) and e.args else str(e)

        if refusal(0) is not None:  # the state as it is refused: no node to blame
            return text(exc)
        ok, bad = 0, len(inds)
        while bad - ok > 1:
            mid = (ok + bad) // 2
            if refusal(mid) is None:
                ok = mid
            else:
                bad = mid
        k = int(inds[bad - 1])
        reason = refusal(bad) or exc
        grid = self._var(name)[0]
        which = (f"reach {self._basin.reaches[k]!r}" if grid == REACH_GRID
                 else f"hru_id {self._basin._hru_ids[k]!r}")
        return f"element {k} ({which}): {text(reason)}"

    # -- grids ------------------------------------------------------------
    @staticmethod
    def _check_grid(grid: int) -> None:
        if grid not in (REACH_GRID, HRU_GRID):
            raise KeyError(f"unknown grid {grid!r}")

    def _grid_size(self, grid: int) -> int:
        self._check_grid(grid)
        return len(self._basin.reaches) if grid == REACH_GRID else self._n_hru

    def get_grid_rank(self, grid: int) -> int:
        self._check_grid(grid)
        return 1

    @_needs_model
    def get_grid_size(self, grid: int) -> int:
        return self._grid_size(grid)

    def get_grid_type(self, grid: int) -> str:
        self._check_grid(grid)
        return "unstructured"

    @_needs_model
    def get_grid_shape(self, grid: int, shape: np.ndarray) -> np.ndarray:
        shape[:] = [self._grid_size(grid)]
        return shape

    @_needs_model
    def get_grid_x(self, grid: int, x: np.ndarray) -> np.ndarray:
        # The position along the basin's order: the points carry no coordinates.
        x[:] = np.arange(self._grid_size(grid), dtype=float)
        return x

    @_needs_model
    def get_grid_y(self, grid: int, y: np.ndarray) -> np.ndarray:
        y[:] = 0.0
        return y

    @_needs_model
    def get_grid_z(self, grid: int, z: np.ndarray) -> np.ndarray:
        z[:] = 0.0
        return z

    @_needs_model
    def get_grid_node_count(self, grid: int) -> int:
        return self._grid_size(grid)

    @_needs_model
    def get_grid_edge_count(self, grid: int) -> int:
        self._grid_size(grid)
        return len(self._edges) if grid == REACH_GRID else 0

    def get_grid_face_count(self, grid: int) -> int:
        self._check_grid(grid)
        return 0

    @_needs_model
    def get_grid_edge_nodes(self, grid: int, edge_nodes: np.ndarray) -> np.ndarray:
        if self.get_grid_edge_count(grid):
            edge_nodes[:] = np.array(self._edges, dtype=edge_nodes.dtype).reshape(-1)
        return edge_nodes

    def _no_faces(self, what: str):
        raise NotImplementedError(f"{what}: the grids of quellmar have no faces")

    def get_grid_face_edges(self, grid: int, face_edges: np.ndarray) -> np.ndarray:
        self._no_faces("get_grid_face_edges")

    def get_grid_face_nodes(self, grid: int, face_nodes: np.ndarray) -> np.ndarray:
        self._no_faces("get_grid_face_nodes")

    def get_grid_nodes_per_face(self, grid: int, nodes_per_face: np.ndarray) -> np.ndarray:
        self._no_faces("get_grid_nodes_per_face")

    def get_grid_spacing(self, grid: int, spacing: np.ndarray) -> np.ndarray:
        raise NotImplementedError("get_grid_spacing: the grids of quellmar are unstructured")

    def get_grid_origin(self, grid: int, origin: np.ndarray) -> np.ndarray:
        raise NotImplementedError("get_grid_origin: the grids of quellmar are unstructured")
