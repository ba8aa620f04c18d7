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
``simulate`` for them. Every run (whole, of some steps, from a state) is made
over plain doubles where that gives Python's results; an int in a number
field where it would not (``porosity``) makes the runs of the basin over
Python's numbers, with the same results, and is warned of once per basin
(:class:`NumPathWarning`). A result says how it was made (``result.path``).
"""
from __future__ import annotations

import copy
import math
import warnings
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

from . import _engine, fields

FastPathError = _engine.FastPathError


class NumPathWarning(UserWarning):
    """A run of the basin left the engine's plain-double path because a number
    field holds an int that a double does not stand for there (its result
    could differ in type or bits): the run is made over Python's numbers, with
    the same results, more slowly. Shown once per basin and field."""

#: The reach-result quantities a run can return.
QUANTITIES: tuple = _engine.QUANTITIES
#: The quantities only the engine gives (simulate's reach result has none of them), which
#: :meth:`Basin.run` and :meth:`Basin.run_many` return as well: ``routed``, the routing's outflow
#: before the diversion (m3/s); ``scheme_error``, the water the routing scheme made in the hour by
#: its named errors (m3/s over the hour, negative: lost); ``chan_held``, what the channel holds at
#: the end of the hour (m3, as :meth:`Basin.channel_held`).
ENGINE_QUANTITIES: tuple = _engine.ENGINE_QUANTITIES
# The parts of a reach's routing state in a saved state: (key, "number",
# "profile" or "history"), in the saved order.
_STATE_PARTS: tuple = _engine._state_parts()

#: Per-member reductions of a series that :meth:`Basin.run_many` can keep.
REDUCTIONS = ("peak", "peak_time", "volume", "mean")

#: The keys of a member of :meth:`Basin.run_many`: its HRU and its channel overrides.
MEMBER_KEYS = ("hru", "chan")

Override = Mapping[str, Union[float, int, Mapping[Any, Union[float, int]]]]

# The channel types, as the engine routes them: ((code, method), ...) in the
# order the codes are tested, the method of every other code, and per method
# its loader label and the channel fields its routing reads.
_CODES, _OTHER_METHOD, _METHODS, _EVERY_TYPE = _engine._routing_table()

#: Channel fields an override may set, by the routing method that reads them
#: (the reach's chan_type: 101; 1, 3 and 102; 4; 5; 51; 12; any other code is
#: a linear reservoir). chan_type and chan_fenhong are read by every reach.
CHAN_FIELDS_READ = {method: frozenset(reads) for method, _label, reads in _METHODS}
CHAN_FIELDS_EVERY_TYPE = frozenset(_EVERY_TYPE)


def routing_method(chan_type) -> str:
    """The routing method of a channel-type code, tested by equality as a run does."""
    for code, method in _CODES:
        if chan_type == code:
            return method
    return _OTHER_METHOD


def _number(value):
    """An override value as the engine takes it: a NumPy scalar or 0-d array
    becomes its Python int or float (``numpy.float64(2.5)`` -> ``2.5``); any
    other value is passed on as it is (Python ints and floats are taken, other
    types refused with :class:`FastPathError`)."""
    if type(value) in (float, int):
        return value
    if type(value).__module__ == "numpy" and getattr(value, "shape", None) == ():
        return value.item()
    return value


def _member_error(k: int, reason: str) -> ValueError:
    """The error of a member that is no member; ``member`` says which, as on every error of run_many."""
    exc = ValueError(f"member {k}: {reason}")
    exc.member = k
    return exc


def _did_you_mean(name, known) -> str:
    import difflib

    close = difflib.get_close_matches(str(name), list(known), n=1, cutoff=0.5)
    return f" (did you mean {close[0]!r}?)" if close else ""


_NUMPY = None


def _numpy():
    global _NUMPY
    if _NUMPY is None:
        try:
            import numpy
        except ImportError as exc:  # pragma: no cover - depends on the environment
            raise ImportError('quellmar.fast needs NumPy: pip install numpy (or pip install ".[fast]")') from exc
        _NUMPY = numpy
    return _NUMPY


class Result:
    """The arrays of one run: ``result.outflow`` or ``result["outflow"]`` is an
    array of shape ``(steps, reaches)``; columns follow :attr:`reaches`."""

    def __init__(self, reaches: list, timestamps: Sequence, arrays: Dict[str, Any], end=None, hru_of=None,
                 rerun=None, path=None):
        self.reaches = reaches
        self.timestamps = timestamps
        self.arrays = arrays
        self._end = end
        self._hru_of = hru_of
        self._hru_states = None
        self._rerun = rerun  # (basin, arguments of the run)
        self._state = None
        self._path = path

    @property
    def state(self) -> "State":
        """The basin's state at the end of the run (HRU records and every
        routing state): pass it as ``state=`` to continue from there."""
        if self._state is None:
            self._state = State(self._rerun[0], self._end)
        return self._state

    @property
    def path(self) -> tuple:
        """How the engine made the run: ``("plain", None)`` on plain doubles,
        or ``("num", reason)`` over Python's numbers, with the reason."""
        return self._path

    @property
    def hru_states(self) -> Dict[Any, dict]:
        """Final state of each reach's HRU record, by reach id (what simulate
        would leave in the record); made when first asked for."""
        if self._hru_states is None:
            states = _engine.hru_states(self._end)
            self._hru_states = {reach: states[pos] for reach, pos in self._hru_of.items()}
        return self._hru_states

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

    def to_xarray(self, attrs=None):
        """The arrays as an :class:`xarray.Dataset` over time x reach, each
        quantity with its unit (needs xarray: ``pip install ".[workflows]"``)."""
        from .io.results import result_to_xarray

        return result_to_xarray(self.reaches, self.timestamps, self.arrays, attrs)

    def to_dataframe(self):
        """The arrays as a :class:`pandas.DataFrame`: one row per step, columns
        (quantity, reach) (needs pandas: ``pip install ".[workflows]"``)."""
        from .io.results import result_to_dataframe

        return result_to_dataframe(self.reaches, self.timestamps, self.arrays)

    def __repr__(self) -> str:
        shape = (len(self.timestamps), len(self.reaches))
        return f"<quellmar.fast.Result {shape[0]} steps x {shape[1]} reaches: {', '.join(self.arrays)}>"


class Ensemble:
    """What :meth:`Basin.run_many` kept of its members.

    ``ens["outflow"]``: the full series, shape ``(members, steps, reaches)``
    (``(members, steps)`` when one reach id was asked for);
    ``ens["outflow", "peak"]``: a per-member reduction, shape
    ``(members, reaches)`` (``(members,)`` for one reach id). Columns follow
    :attr:`reaches`.
    """

    def __init__(self, reaches: list, timestamps: Sequence, arrays: Dict[Any, Any], path=None):
        self.reaches = reaches
        self.timestamps = timestamps
        self.arrays = arrays
        #: How the engine made the members: ``("plain", None)`` when every member took the
        #: plain-double path, else ``("num", reason)`` with the reason of the last member made over
        #: Python's numbers; None for no members.
        self.path = path

    def __getitem__(self, key):
        return self.arrays[key]

    def __len__(self) -> int:
        first = next(iter(self.arrays.values()), None)
        return 0 if first is None else len(first)

    def __repr__(self) -> str:
        keys = ", ".join(k if isinstance(k, str) else ".".join(k) for k in self.arrays)
        return f"<quellmar.fast.Ensemble {len(self)} members, {len(self.reaches)} reaches: {keys}>"


def _index(value, what: str) -> int:
    if type(value) is int and value >= 0:
        return value
    if isinstance(value, bool) or not isinstance(value, int):
        value = _number(value)
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{what} must be a whole number of steps >= 0, not {value!r}")
    return value


class State:
    """The state of a prepared basin between two steps: its HRU records and
    every routing state (reach storages, Muskingum inflow and outflow of the
    last step, kinematic-wave node areas, lag histories).

    Made by a run (``result.state``) or from plain values
    (:meth:`from_dict`, as :meth:`to_dict` gives them and state files hold).
    """

    def __init__(self, basin: "Basin", end) -> None:
        self._basin = basin
        self._end = end
        self._data = None

    def _plain(self) -> dict:
        if self._data is None:
            self._data = _engine.state_export(self._end)
        return self._data

    @property
    def step(self) -> int:
        """The index of the forcing step that a run from this state starts with."""
        return _engine.next_step(self._end)

    @property
    def time(self):
        """The time label of the last step run before this state (None at the start)."""
        return self._basin.timestamps[self.step - 1] if self.step > 0 else None

    def to_dict(self) -> dict:
        """The state as plain Python values: ``next_step``, ``reaches`` (per
        reach id, in the channel table's order: ``S``, ``outflow``, ``I_prev``,
        ``O_prev``, ``node_areas``, ``lag_history``) and ``hrus`` (the HRU
        records, in the basin's order), plus the ids that tie it to its basin."""
        data = copy.deepcopy(self._plain())
        data["reach_ids"] = [r["key"] for r in data["reaches"]]
        data["hru_ids"] = [h.get("hru_id") for h in data["hrus"]]
        return data

    @classmethod
    def from_dict(cls, basin: "Basin", data: Mapping[str, Any]) -> "State":
        """A state of ``basin`` from :meth:`to_dict`'s values; values that do not
        fit the basin (other reaches, node counts, HRU records) are refused."""
        plain = {"next_step": data.get("next_step"), "reaches": list(data.get("reaches", [])),
                 "hrus": [dict(h) for h in data.get("hrus", [])]}
        _check_state_values(basin, plain)
        return cls(basin, _engine.state_import(basin._capsule, plain))


def _check_state_values(basin: "Basin", data: Mapping[str, Any]) -> None:
    """Refuse a state that no run of ``basin`` can be in: a next step outside its forcing, HRU records
    with fields the basin's records do not have (or without one they have), or with values no soil or
    storage can hold (the [hru] table's rules: a negative storage, one above its capacity, a number
    that is not finite, a bool or a text in a number field), and routing states whose numbers are not
    finite numbers, with a lag history of another length than the reach's, a negative wave area, a
    negative linear-reservoir content: a run from them would make water out of nothing. Values the model's own schemes can reach (the negative storage account of a reach with
    a base flow or an observed release, the dips of a Muskingum outflow) are kept."""
    start = basin._start_state()
    step = data["next_step"]
    if step is not None and (isinstance(step, bool) or not isinstance(step, int) or not 0 <= step <= basin.n_steps):
        raise ValueError(f"next_step: {step!r} is not a step of the forcing (a whole number from 0 to "
                         f"{basin.n_steps})")
    for k, h in enumerate(data["hrus"]):
        if not isinstance(h, Mapping) or k >= len(start["hrus"]):
            continue
        own = start["hrus"][k]
        unknown = [name for name in h if name not in own and fields.field("hru", name) is None]
        if unknown:
            raise ValueError(f"hrus[{k}].{unknown[0]}: the basin's HRU records have no field {unknown[0]!r}")
        missing = [name for name in own if name not in h]
        if missing:
            raise ValueError(f"hrus[{k}].{missing[0]}: the HRU record lacks {missing[0]!r}, which the basin's "
                             "HRU records hold")
        problem = fields.record_problem(h)
        if problem is not None:
            raise ValueError(f"hrus[{k}].{problem[0]}: {problem[1]}")
    for r in data["reaches"]:
        if not isinstance(r, Mapping):
            continue
        key = r.get("key")
        who = f"reach state {key!r}"
        method = routing_method(basin._chan_types.get(key)) if key in basin._chan_types else None
        for name, kind in _STATE_PARTS:
            if kind == "number":
                v = r.get(name)
                if isinstance(v, bool):
                    raise ValueError(f"{who} {name}: {v!r} is not a number")
                if not isinstance(v, (int, float)):
                    continue  # the engine names a missing value or one of another type
                if not math.isfinite(v):
                    raise ValueError(f"{who} {name}: {v!r} is not a finite number")
                if v < 0 and (method, name) in _NEVER_NEGATIVE:
                    raise ValueError(f"{who} {name}: {_NEVER_NEGATIVE[method, name]} cannot be negative, found {v!r}")
                continue
            values = r.get(name)
            if not isinstance(values, (list, tuple)):
                continue
            for i, v in enumerate(values):
                if isinstance(v, bool):
                    raise ValueError(f"{who} {name}[{i}]: {v!r} is not a number")
                if not isinstance(v, (int, float)):
                    continue  # the engine names a value of another type
                if not math.isfinite(v):
                    raise ValueError(f"{who} {name}[{i}]: {v!r} is not a finite number")
                if kind == "profile" and v < 0:
                    raise ValueError(f"{who} {name}[{i}]: a wave area cannot be negative, found {v!r}")
            if kind == "history" and not values:
                raise ValueError(f"{who} {name}: empty; a lag history holds at least the inflow before "
                                 "the state's step, as every state a run makes does")


# The routing-state numbers that no run can make negative: the content of a linear reservoir and
# so its release. (A Muskingum inflow can be: the kinematic-storage outflow above it dips below zero
# at the start of a rise.)
_NEVER_NEGATIVE = {
    ("linear reservoir", "S"): "the content of a linear reservoir",
    ("linear reservoir", "outflow"): "the release of a linear reservoir",
}


class Basin:
    """A basin prepared for repeated runs; made by :func:`prepare`.

    A basin pickles (for a process pool or a Dask worker): it is sent as the
    inputs it was prepared from, as they were then, and prepared again on
    arrival, giving the same results.
    """

    def __init__(self, capsule, info: dict, timestamps: Sequence, inputs=None):
        self._capsule = capsule
        self.reaches: list = info["columns"]
        self.n_steps: int = info["n_steps"]
        self.timestamps = timestamps
        self._hru_of: dict = info["hru_of"]
        self._chan_of: dict = info["chan_of"]
        self._chan_types: dict = info["chan_types"]
        self._readers: Dict[str, list] = {}  # field -> the reaches that read it, under the prepared chan_types
        self._state_keys: list = info["state_keys"]  # the channel table's reach ids, in its order
        self._hru_ids: list = info["hru_ids"]       # hru_id of every HRU record, in the basin's order
        # hru_id -> HRU position (an id held by two HRU records names neither).
        by_id: Dict[Any, Any] = {}
        for pos, hid in enumerate(info["hru_ids"]):
            if hid is not None:
                by_id[hid] = pos if hid not in by_id else None
        self._hru_by_id = by_id
        self._inputs = inputs
        self._start = None  # the prepared state, for the checks of overrides and states
        self._int_warned: set = set()  # fields whose NumPathWarning was shown

    # -- pickling ---------------------------------------------------------
    def __reduce__(self):
        if self._inputs is None:
            raise TypeError("this basin cannot be pickled: its inputs could not be copied at prepare")
        return (_unpickle_basin, (self._inputs,))

    # -- overrides --------------------------------------------------------
    def _hru_position(self, key, field: str):
        if key in self._hru_of:
            return self._hru_of[key]
        if key in self._hru_by_id and self._hru_by_id[key] is not None:
            return self._hru_by_id[key]
        if key in self._hru_by_id:
            raise ValueError(f"HRU override of {field!r}: hru_id {key!r} is held by two HRU records")
        raise ValueError(f"HRU override of {field!r}: {key!r} is neither a reach id nor an hru_id")

    def _chan_overrides(self, values: Optional[Override]) -> list:
        out = []
        values = dict(values or {})
        types = self._chan_types
        readers_of = self._readers  # kept from member to member while the types are the prepared ones
        # A chan_type override decides which fields the other overrides may set.
        if "chan_type" in values:
            new = values["chan_type"]
            types = dict(types)
            readers_of = {}
            if isinstance(new, Mapping):
                types.update({r: _number(v) for r, v in new.items() if r in types})
            else:
                types = {r: _number(new) for r in types}
        for field, value in values.items():
            readers = readers_of.get(field)
            if readers is None:
                if field not in CHAN_FIELDS_EVERY_TYPE and not any(field in f for f in CHAN_FIELDS_READ.values()):
                    raise ValueError(f"unknown channel parameter {field!r}")
                readers = readers_of[field] = [
                    r for r, t in types.items()
                    if field in CHAN_FIELDS_EVERY_TYPE or field in CHAN_FIELDS_READ[routing_method(t)]]
            if isinstance(value, Mapping):
                for reach, v in value.items():
                    if reach not in self._chan_of:
                        raise ValueError(f"channel override of {field!r}: unknown reach {reach!r}")
                    if reach not in readers:
                        raise ValueError(
                            f"channel override of {field!r}: reach {reach!r} "
                            f"({routing_method(types[reach])}, chan_type {types[reach]!r}) does not read it")
                    v = _number(v)
                    _refuse(field, fields.override_problem("chan", field, v, types[reach], repr(reach)))
                    _doubt(field, fields.override_warning("chan", field, v, types[reach]))
                    out.append((field, self._chan_of[reach], v))
            else:
                if not readers:
                    raise ValueError(f"channel override of {field!r}: no reach of this basin reads it "
                                     f"(its routing methods: "
                                     f"{', '.join(sorted({routing_method(t) for t in types.values()}))})")
                v = _number(value)
                for reach in readers:
                    _refuse(field, fields.override_problem("chan", field, v, types[reach], repr(reach)))
                    _doubt(field, fields.override_warning("chan", field, v, types[reach]))
                out.append((field, None, v))
        return out

    def _hru_overrides(self, values: Optional[Override], state: Optional["State"] = None) -> list:
        out = []
        for field, value in (values or {}).items():
            if isinstance(value, Mapping):
                for key, v in value.items():
                    v = _number(v)
                    _refuse(field, fields.override_problem("hru", field, v))
                    _doubt(field, fields.override_warning("hru", field, v))
                    out.append((field, self._hru_position(key, field), v))
            else:
                v = _number(value)
                _refuse(field, fields.override_problem("hru", field, v))
                _doubt(field, fields.override_warning("hru", field, v))
                out.append((field, None, v))
        if any(f in fields.RELATED for f, _pos, _v in out):
            out += self._dependent_overrides(out, state)
        return out

    def _members_prepared(self, sets: List[Dict[str, Any]]) -> list:
        """Every member's overrides, checked before any member runs. A member refused here raises its
        single run's error with ``member`` set; an earlier member may hold a value that only the engine
        refuses (a text), which a run of no steps finds, so that the first member in member order that
        cannot run is the one named."""
        prepared = []
        for k, m in enumerate(sets):
            try:
                prepared.append((self._hru_overrides(m.get("hru")), self._chan_overrides(m.get("chan"))))
            except ValueError as exc:
                for j, earlier in enumerate(prepared):
                    try:
                        _engine.run(self._capsule, (), earlier[0], earlier[1], False, None, 0, 0)
                    except Exception as first:
                        first.member = j
                        raise
                exc.member = k
                raise
        return prepared

    def _start_state(self) -> dict:
        """The state a run without one starts from (the records and routing states as prepared), as
        plain values; made when first asked for."""
        if self._start is None:
            end = _engine.run(self._capsule, (), (), (), False, None, 0, 0, keep_state=True)[1]
            self._start = _engine.state_export(end)
        return self._start

    def _initial_hrus(self) -> list:
        return self._start_state()["hrus"]

    def _dependent_overrides(self, overrides: list, state: Optional["State"]) -> list:
        """The overrides that keep each HRU's storages within their capacities, for HRU overrides
        that change a capacity: a storage the overrides leave as it is starts at most full (an
        initial soil water of 140 mm under a soil_moist_max lowered to 80 mm starts at 80 mm), as the
        [hru] table allows no storage above its capacity; a storage overridden above its capacity, or
        a gravity storage left without drainage, is refused. Returns the overrides to add."""
        every: Dict[str, Any] = {}
        single: Dict[Any, Dict[str, Any]] = {}
        for field, pos, v in overrides:
            if pos is None:
                every[field] = v
                for one in single.values():
                    one[field] = v
            else:
                single.setdefault(pos, dict(every))[field] = v
        records = state._plain()["hrus"] if state is not None else self._initial_hrus()
        added = []
        for pos, rec in enumerate(records):
            given = single.get(pos, every)
            if not set(given) & fields.RELATED:
                continue
            merged = {**rec, **given}
            for storage, limit in fields.start_full(merged, given):
                added.append((storage, pos, limit))
                merged[storage] = limit
            problem = fields.relation_problem(merged, set(given))
            if problem is not None:
                name, why = problem
                overridden = [f for f in given if f in fields.RELATED]
                raise ValueError(f"override of {overridden[0]!r}, HRU {rec.get('hru_id')!r}: {why}")
        return added

    def _run(self, quantities: tuple, hru, chan, report: bool, state=None, start=None, steps=None, totals=False):
        state_end = None
        if state is not None:
            if type(state) is not State and not isinstance(state, State) or state._basin is not self:
                raise ValueError("the state belongs to another prepared basin")
            state_end = state._end
        first = -1 if start is None else _index(start, "start")
        count = -1 if steps is None else _index(steps, "steps")
        hru_over = self._hru_overrides(hru, state) if hru else ()
        chan_over = self._chan_overrides(chan) if chan else ()
        arrays, end = _engine.run(self._capsule, quantities, hru_over, chan_over, report, state_end, first, count,
                                  totals=totals)
        path = _engine.last_run_path()
        if path[0] == "num":
            self._warn_int_fields()
        # The steps run (the engine has checked the range).
        stop = _engine.next_step(end)
        n = count if count >= 0 else stop - (first if first >= 0 else (state.step if state is not None else 0))
        shape = (1 if totals else n, len(self.reaches))
        frombuffer = (_NUMPY or _numpy()).frombuffer
        out = {name: frombuffer(arrays[name]).reshape(shape) for name in quantities}  # float64
        return out, end, (hru_over, chan_over, False, state_end, first, count), (stop - n, n), path

    def _steps_from(self, quantities: tuple, state: "State", steps: int):
        """``steps`` steps from ``state`` (of this basin) with no overrides, as :meth:`run` makes them:
        the raw arrays (a bytearray of steps x reaches float64 values per quantity) and the state at
        their end. For callers that step a basin again and again (the BMI)."""
        arrays, end = _engine.run(self._capsule, quantities, (), (), False, state._end, -1, steps)
        if _engine.last_run_path()[0] == "num":
            self._warn_int_fields()
        return arrays, State(self, end)

    def _warn_int_fields(self) -> None:
        """A NumPathWarning for each field whose int sent a run of this basin to the Num path, once."""
        for name in _engine._take_int_fields():
            if name not in self._int_warned:
                self._int_warned.add(name)
                warnings.warn(f"{name!r} holds an int that the engine's plain-double path cannot take as the "
                              f"equal float there, so runs of this basin are made over Python's numbers (the "
                              f"same results, more slowly); give it as a float to keep the fast path",
                              NumPathWarning, stacklevel=4)

    def period(self, start: Any = None, end: Any = None) -> Dict[str, int]:
        """The ``start`` and ``steps`` of :meth:`run` (and :meth:`run_many`'s
        members through :meth:`run`) for the forcing rows from ``start``
        through ``end``, both included: times as datetimes or texts as in the
        forcing table (``"2023-06-05 13:00"``), or dates alone (a start from
        its 00:00, an end through its 23:00); None: from the first or to the
        last row. ``basin.run(**basin.period("2023-06-02", "2023-06-03"))``
        runs the 48 hours of those two days, from the prepared state. A time
        outside the forcing, or an end before the start, is a ValueError
        (:class:`quellmar.periods.PeriodError`)."""
        from .periods import period_of

        first, stop = period_of(self.timestamps, start, end)
        return {"start": first, "steps": stop - first}

    def run(self, quantities: Iterable[str] = ("outflow",), hru: Optional[Override] = None,
            chan: Optional[Override] = None, report: bool = False, state: Optional[State] = None,
            start: Optional[int] = None, steps: Optional[int] = None, totals: bool = False) -> Result:
        """Run the basin from its prepared state.

        quantities: names from :data:`QUANTITIES` to keep (default: outflow).
        hru: HRU parameter overrides, ``{field: value}`` for every HRU, or
            ``{field: {key: value}}`` for single HRUs, where a key is a reach
            id (the reach's own HRU) or else an ``hru_id``.
        chan: channel parameter overrides, ``{field: value}`` for every reach
            or ``{field: {reach_id: value}}`` for single reaches. A field that
            the reach's channel type never reads (or, for every reach, that no
            reach reads) is an error, as is an unknown field.
        Values are Python ints and floats; NumPy scalars and 0-d arrays are
        taken as their Python int or float value.
        report: print the run report on sys.stdout, as simulate does.
        state, start, steps: continue from a :class:`State` (the ``state`` of
            an earlier result, or one loaded from a file) and/or run only the
            steps ``start`` (default: the state's next step, or 0) to
            ``start + steps`` (default: to the end of the forcing). A run of N
            steps split into two with the state handed over gives the same
            bits as the single run. The result's arrays hold the steps run.
        totals: keep each quantity summed over the steps run, in step order, as the one row of its
            array (``chan_held``: its value at the end of the run), on every path the same bits.

        After the run, each HRU whose infiltration layer a step found full
        (no room left behind the wetting front) is warned of once, with a
        :class:`quellmar.LayerFullWarning` naming the HRU and the first such
        step, as :func:`quellmar.core.simulate` warns.
        """
        out, end, rerun, (begin, n), path = self._run(tuple(quantities), hru, chan, report, state, start, steps,
                                                      totals)
        times = self.timestamps if (begin, n) == (0, self.n_steps) else self.timestamps[begin:begin + n]
        return Result(self.reaches, times, out, end, self._hru_of, (self, rerun), path)

    def channel_held(self, state: Optional[State] = None, chan: Optional[Override] = None):
        """What every reach's channel holds in ``state`` (default: the prepared state a run starts
        from), m3, one value per reach (a float64 array in :attr:`reaches` order), with the channel
        overrides ``chan`` as :meth:`run` takes them. A step changes it by the reach's inflow less
        its outflow before the diversion, plus the water its scheme made (``scheme_error``), to
        rounding: the linear reservoir's and the observed release's storage account; for the
        Muskingum methods K [X I + (1 - X) O] + 0.5 h (I - O) with the last step's inflow I and
        outflow O and the K and X it routed with (a kinematic-storage reach below its threshold flow
        holds nothing); for the kinematic wave [dx sum(A[1..ndx]) + dts (q(A[0]) - q(A[ndx]))]
        x 0.028317 x 3600 / dts with the node areas A (ft2), the sub-reach length dx (ft), the
        sub-step dts (s) and q(A) = alpha A^m; for the lags each inflow of the history times what of
        it is still to come out, min(1, max(0, chan_lag - age)) with age 0 for the newest."""
        np = _numpy()
        end = None
        if state is not None:
            if not isinstance(state, State) or state._basin is not self:
                raise ValueError("the state belongs to another prepared basin")
            end = state._end
        held = _engine.channel_held(self._capsule, end, self._chan_overrides(chan))
        return np.array(held, dtype=np.float64) * 3600.0

    def run_many(self, members: Optional[Sequence[Mapping[str, Override]]] = None, *,
                 hru: Optional[Mapping[str, Any]] = None, chan: Optional[Mapping[str, Any]] = None,
                 quantities: Iterable[str] = ("outflow",), reaches=None,
                 reduce: Iterable[str] = (), series: bool = True, threads: int = 1) -> Ensemble:
        """Run many parameter sets (members) and keep only what is asked for.

        Members are given either as ``members``, a list of ``{"hru": ...,
        "chan": ...}`` override dicts (as :meth:`run` takes them), or as
        ``hru``/``chan`` overrides whose values are arrays with one value per
        member (``chan={"res_k": {"R8": ks}}``; a plain number is the same for
        every member). Each member's series equal, bit for bit, those of
        :meth:`run` with the same overrides.

        quantities: the quantities to keep; reaches: the reach ids whose
        columns are kept (default: all; a single id keeps a 1-d column);
        series: keep the full series (members x steps x reaches);
        reduce: per-member reductions of each kept quantity over the steps,
        from :data:`REDUCTIONS`: ``peak`` (largest value), ``peak_time``
        (step index of the first largest value), ``volume`` (sum x 3600 s,
        so m3 for a flow in m3/s), ``mean``. With ``series=False`` only the
        reductions are kept: memory grows with members x quantities, not
        with steps.
        threads: members are spread over this many threads.

        Each member whose run finds an infiltration layer full warns of it
        as :meth:`run` does (a LayerFullWarning per HRU and member).

        A member whose overrides are refused or whose run fails raises what
        :meth:`run` raises for it (the first such member, in member order),
        with the attribute ``member``: its index in the list of members.
        """
        return self._many_execute(self._many_prepare(members, hru, chan, quantities, reaches, reduce, series),
                                  threads)

    def _many_prepare(self, members, hru, chan, quantities, reaches, reduce, series) -> tuple:
        """What :meth:`run_many` checks and makes in Python before the members run: a member's
        overrides, refused here, raise as :meth:`run_many` says. The engine's part is
        :meth:`_many_execute`, which holds no interpreter lock while the members run, so that the
        next batch can be prepared meanwhile."""
        quantities = tuple(quantities)
        reduce = tuple(reduce)
        for r in reduce:
            if r not in REDUCTIONS:
                raise ValueError(f"unknown reduction {r!r}; choose from {', '.join(REDUCTIONS)}")
        unknown = [q for q in quantities if q not in QUANTITIES + ENGINE_QUANTITIES]
        if unknown:
            raise ValueError(f"unknown quantity {unknown[0]!r}")
        sets = _member_overrides(members, hru, chan)
        prepared = self._members_prepared(sets)
        one = reaches is not None and not isinstance(reaches, (list, tuple))
        picked = [reaches] if one else (list(self.reaches) if reaches is None else list(reaches))
        for r in picked:
            if r not in self.reaches:
                raise ValueError(f"unknown reach {r!r}")
        cols = [self.reaches.index(r) for r in picked]
        return quantities, reduce, series, prepared, one, picked, cols

    def _many_execute(self, made: tuple, threads: int) -> Ensemble:
        np = _numpy()
        quantities, reduce, series, prepared, one, picked, cols = made
        n = len(prepared)
        # The members run in C++: on the plain-double path with the interpreter
        # lock released, spread over `threads` threads, each kept straight into
        # its place in the result arrays; a member the plain path cannot make
        # is a single run over Python numbers, which raises what run raises.
        # peak and peak_time are NumPy's max and argmax along the steps;
        # volume and mean use NumPy's pairwise float64 sum, in its order.
        raw = _engine.run_many(self._capsule, quantities, prepared, cols, reduce, series, max(int(threads), 1))
        path = _engine.last_run_path()
        if path[0] == "num":
            self._warn_int_fields()
        arrays: Dict[Any, Any] = {}
        for q in quantities:
            if series:
                arrays[q] = np.frombuffer(raw[q], dtype=np.float64).reshape(n, self.n_steps, len(cols))
            for r in reduce:
                arrays[q, r] = np.frombuffer(raw[q, r], dtype=np.int64 if r == "peak_time" else np.float64
                                             ).reshape(n, len(cols))
        if one:
            arrays = {key: a[..., 0] for key, a in arrays.items()}
        return Ensemble(picked[0] if one else picked, self.timestamps, arrays, path if n else None)


def impossible_value(field: str, value, table: Optional[str] = None) -> Optional[str]:
    """Why ``value`` cannot be the parameter ``field`` of ``table`` ("hru" or "chan"; by default the
    table that has the field) set from outside the tables (an override, a bound of a parameter
    space), or None: the reasons of :mod:`quellmar.fields`, which the parameter table, the state files
    and the BMI give for the same value."""
    if table is None:
        table = "hru" if fields.field("hru", field) is not None else "chan"
    return fields.override_problem(table, field, _number(value))


def _refuse(field: str, why: Optional[str]) -> None:
    if why is not None:
        raise ValueError(f"override of {field!r}: {why}")


def _doubt(field: str, why: Optional[str]) -> None:
    """Warn of an implausible override (Python shows each warning once per place and text)."""
    if why is not None:
        warnings.warn(f"override of {field!r}: {why}", fields.ValueWarning, stacklevel=4)


def _member_overrides(members, hru, chan) -> List[Dict[str, Any]]:
    """The overrides of each member, from a list of dicts or from per-member arrays."""
    if members is not None:
        if hru is not None or chan is not None:
            raise ValueError("give the members either as a list of override dicts or as hru/chan arrays, not both")
        out = []
        for k, m in enumerate(members):
            if not isinstance(m, Mapping):
                raise _member_error(k, f"a member is a dict of overrides ({{'hru': ..., 'chan': ...}}), not "
                                       f"{type(m).__name__}")
            unknown = [key for key in m if key not in MEMBER_KEYS]
            if unknown:
                raise _member_error(k, f"unknown key {unknown[0]!r}{_did_you_mean(unknown[0], MEMBER_KEYS)}; a "
                                       "member holds 'hru' and 'chan' overrides")
            out.append(dict(m))
        return out
    sizes = set()

    def scan(values):
        for value in (values or {}).values():
            for v in (value.values() if isinstance(value, Mapping) else [value]):
                if getattr(v, "ndim", 0) >= 1 or isinstance(v, (list, tuple)):
                    sizes.add(len(v))

    scan(hru)
    scan(chan)
    if len(sizes) > 1:
        raise ValueError(f"the per-member arrays differ in length: {sorted(sizes)}")
    if not sizes:
        raise ValueError("no members: give per-member arrays in hru/chan, or a list of override dicts")
    n = sizes.pop()

    def pick(values, k):
        out = {}
        for field, value in (values or {}).items():
            if isinstance(value, Mapping):
                out[field] = {key: (v[k] if getattr(v, "ndim", 0) >= 1 or isinstance(v, (list, tuple)) else v)
                              for key, v in value.items()}
            else:
                out[field] = value[k] if getattr(value, "ndim", 0) >= 1 or isinstance(value, (list, tuple)) else value
        return out

    return [{"hru": pick(hru, k), "chan": pick(chan, k)} for k in range(n)]


def _unpickle_basin(inputs) -> "Basin":
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the set-up's warnings were shown where the basin was made
        return prepare(*copy.deepcopy(inputs))


def prepare(g, chan_db, topo_order, precip, timestamps=None, tmax_by_step=None, tmin_by_step=None,
            pet_method="epan", source_by_idx=None, resobs_by_idx=None, fenhong_by_idx=None, chan_type=9,
            route_on_by_step=None) -> Basin:
    """Prepare a basin from the arguments of :func:`quellmar.core.simulate`.

    The records and series are copied: runs never change the caller's
    objects, and later changes to them do not reach the prepared basin.
    """
    if timestamps is None:
        raise TypeError("prepare needs timestamps: the time of every forcing step (a list of datetimes, "
                        "the first item that quellmar.dataio.load_precip returns)")
    args = (g, chan_db, topo_order, precip, timestamps, tmax_by_step, tmin_by_step, pet_method, source_by_idx,
            resobs_by_idx, fenhong_by_idx, chan_type, route_on_by_step)
    return _prepare(args, keep_inputs=True)


def _prepare(args: tuple, keep_inputs: bool) -> Basin:
    """prepare() on the thirteen arguments; with ``keep_inputs`` a copy of them
    is kept, so that the basin can be pickled (a one-off run, such as the
    command's, goes without: its inputs are not changed while it runs)."""
    inputs = None
    if keep_inputs:
        try:
            inputs = copy.deepcopy(args)
        except Exception:  # noqa: BLE001 - an object that cannot be copied: the basin just cannot be pickled
            inputs = None
    capsule, info = _engine.prepare(*(args if inputs is None else inputs))
    return Basin(capsule, info, list(args[4]), inputs)


def from_files(params_path, data_path=None, pet_method: Optional[str] = None) -> Basin:
    """Prepare a basin from a parameter table and a forcing table (by default
    the file data-test.csv beside the parameter table), read as the model
    facade reads them. The evapotranspiration method is ``pet_method``, else
    the table's ``[global] pet_method``, else epan; a method whose monthly
    columns the table lacks is refused naming the file."""
    from .dataio import check_pet_method, default_data_path, load_params, load_precip, table_pet_method

    if data_path is None:
        data_path = default_data_path(params_path)
    g, _hrus_by_id, chan_db, topo_order = load_params(params_path)
    if pet_method is None:
        pet_method = table_pet_method(g) or "epan"
    check_pet_method(g, pet_method, params_path)
    (timestamps, precip, tmax, tmin, route_on, source, resobs, fenhong) = load_precip(data_path, g)
    return prepare(g, chan_db, topo_order, precip, timestamps, tmax_by_step=tmax, tmin_by_step=tmin,
                   pet_method=pet_method, source_by_idx=source, resobs_by_idx=resobs, fenhong_by_idx=fenhong,
                   route_on_by_step=route_on)
