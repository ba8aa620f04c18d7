"""Results as pandas and xarray objects, and NetCDF files.

A run's arrays (``fast.Result``, a model facade's step records) become a
:class:`xarray.Dataset` with dimensions ``time`` x ``reach`` (and ``member``
for an ensemble), each quantity a variable with its unit, CF-style:
``units``, ``long_name``; the time coordinate holds the forcing's time
labels (local wall times) and the dataset's ``utc_offset`` attribute gives
their offset (``none`` when the forcing times have none). A label t is the
hour from t to t + 1 h; flows are those at its end.
"""
from __future__ import annotations

import io
import os
from datetime import datetime, timedelta
from typing import Any, Dict, Mapping, Optional, Sequence

from .._engine import _quantity_table

__all__ = ["UNITS", "LONG_NAMES", "result_to_xarray", "result_to_dataframe", "ensemble_to_xarray",
           "model_to_xarray", "model_to_dataframe", "write_netcdf", "time_labels", "utc_offset_text",
           "EnsembleWriter", "read_members_band", "field_units"]

#: Unit of each reach-result quantity (CF / UDUNITS spelling), and what it is.
UNITS = {name: unit for name, unit, _ in _quantity_table()}
LONG_NAMES = {name: text for name, _, text in _quantity_table()}
ENGINE = "h5netcdf"


def _needs(name: str, extra: str = "workflows"):
    import importlib

    try:
        return importlib.import_module(name)
    except ImportError as exc:
        raise ImportError(f"this needs {name}: pip install {name} (or pip install \".[{extra}]\")") from exc


def utc_offset_text(timestamps: Sequence[datetime]) -> str:
    """The UTC offset of the time labels as the forcing table writes it (+01:00, Z), or ``none``."""
    if not timestamps or timestamps[0].tzinfo is None:
        return "none"
    off = timestamps[0].utcoffset() or timedelta(0)
    if not off:
        return "Z"
    minutes = int(off.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    return f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def time_labels(timestamps: Sequence[datetime]):
    """The time labels as numpy datetime64 wall times (the offset dropped: see the ``utc_offset`` attribute)."""
    import numpy as np

    return np.array([t.replace(tzinfo=None) for t in timestamps], dtype="datetime64[ns]")


def _attrs(timestamps, extra: Optional[Mapping[str, Any]] = None) -> Dict[str, Any]:
    attrs = {
        "Conventions": "CF-1.8",
        "source": "quellmar hourly rainfall-runoff and routing model",
        "utc_offset": utc_offset_text(timestamps),
        "time_step": "1 hour; a label t is the hour from t to t + 1 h, flows at its end",
    }
    attrs.update(extra or {})
    return attrs


def _variable_attrs(name: str) -> Dict[str, str]:
    return {"units": UNITS.get(name, "1"), "long_name": LONG_NAMES.get(name, name)}


def _coords(timestamps, reaches):
    time = ("time", time_labels(timestamps), {"long_name": "start of the hour (local wall time)"})
    reach = ("reach", [str(r) for r in reaches], {"long_name": "reach id"})
    return {"time": time, "reach": reach}


def result_to_xarray(reaches: Sequence[Any], timestamps: Sequence[datetime], arrays: Mapping[str, Any],
                     attrs: Optional[Mapping[str, Any]] = None):
    """A Dataset of one run: each quantity of ``arrays`` (steps x reaches) a variable over time x reach."""
    xr = _needs("xarray")
    data = {name: (("time", "reach"), a, _variable_attrs(name)) for name, a in arrays.items()}
    return xr.Dataset(data, coords=_coords(timestamps, reaches), attrs=_attrs(timestamps, attrs))


def result_to_dataframe(reaches: Sequence[Any], timestamps: Sequence[datetime], arrays: Mapping[str, Any]):
    """A DataFrame of one run: one row per step (index ``time``, aware when
    the forcing times are), columns (quantity, reach)."""
    pd = _needs("pandas")
    np = _needs("numpy", "fast")
    names = list(arrays)
    columns = pd.MultiIndex.from_tuples([(q, r) for q in names for r in reaches], names=["quantity", "reach"])
    values = np.concatenate([np.asarray(arrays[q]) for q in names], axis=1) if names else np.empty((len(timestamps), 0))
    return pd.DataFrame(values, index=pd.Index(list(timestamps), name="time"), columns=columns)


def ensemble_to_xarray(reaches: Sequence[Any], timestamps: Sequence[datetime], series: Mapping[str, Any],
                       parameters: Mapping[str, Any], attrs: Optional[Mapping[str, Any]] = None,
                       parameter_attrs: Optional[Mapping[str, Mapping[str, Any]]] = None):
    """A Dataset of an ensemble: each quantity of ``series`` (members x steps
    x reaches) a variable over member x time x reach; each parameter of
    ``parameters`` (one value per member) a coordinate along ``member``."""
    xr = _needs("xarray")
    np = _needs("numpy", "fast")
    n = len(next(iter(series.values()))) if series else len(next(iter(parameters.values())))
    coords = _coords(timestamps, reaches)
    coords["member"] = ("member", np.arange(n), {"long_name": "ensemble member"})
    for name, values in parameters.items():
        coords[name] = ("member", np.asarray(values, dtype=np.float64), dict((parameter_attrs or {}).get(name, {})))
    data = {name: (("member", "time", "reach"), a, _variable_attrs(name)) for name, a in series.items()}
    return xr.Dataset(data, coords=coords, attrs=_attrs(timestamps, attrs))


def _model_arrays(model, quantities: Sequence[str]):
    np = _needs("numpy", "fast")
    records = model.records
    if records is None:
        raise ValueError("the model has not run yet: call run() first")
    reaches = list(model.topo_order)
    arrays = {q: np.array([[float(rec["steps"][cid][q]) for cid in reaches] for rec in records]).reshape(
        len(records), len(reaches)) for q in quantities}
    return reaches, [rec["timestamp"] for rec in records], arrays


def model_to_xarray(model, quantities: Sequence[str] = ("outflow", "q_local", "bal")):
    """:func:`result_to_xarray` of a run model facade (``QuellmarModel``) from its step records."""
    return result_to_xarray(*_model_arrays(model, quantities))


def model_to_dataframe(model, quantities: Sequence[str] = ("outflow", "q_local", "bal")):
    """:func:`result_to_dataframe` of a run model facade from its step records."""
    return result_to_dataframe(*_model_arrays(model, quantities))


def write_netcdf(ds, path: Any, outputs=None) -> None:
    """Write a Dataset to a NetCDF-4 file, staged beside its target and put in
    place whole (with ``outputs``, a :class:`quellmar.writers.OutputSet`, when
    that set commits)."""
    from .. import writers

    _needs(ENGINE)
    # Deflate at its fastest level after the byte shuffle, which groups the
    # bytes of like significance of neighbouring floats: the pair compresses
    # series of flows by about a fifth, in about half the time deflate alone
    # takes to save a twentieth.
    encoding = {name: {"zlib": True, "complevel": 1, "shuffle": True} for name in ds.data_vars}
    if outputs is None:
        with writers.OutputSet() as own:
            write_netcdf(ds, path, own)
        return
    # HDF5 writes need a file it can also read and seek: build the file in
    # memory, then stage its bytes.
    buffer = io.BytesIO()
    ds.to_netcdf(buffer, engine=ENGINE, encoding=encoding)
    with outputs.file(os.fspath(path), binary=True) as fh:
        fh.write(buffer.getbuffer())


#: The UDUNITS spelling of the units the field table gives in words.
_FIELD_UNITS = {"": "1", "m/m": "1", "hours": "h", "minutes": "min", "mm": "mm", "mm/h": "mm h-1",
                "per day": "d-1", "1/m": "m-1", "km2": "km2", "m": "m", "m3/s": "m3 s-1", "km": "km",
                "inches per day": "in d-1", "km (m for type 4)": "km"}


def field_units(table: str, name: str) -> str:
    """The CF ``units`` of a parameter field of the table ``table`` ("hru" or "chan")."""
    from .. import fields

    f = fields.field(table, name)
    return _FIELD_UNITS.get(f.unit if f is not None else "", "1")


#: Bytes of a chunk of a streamed series (members x all steps x all reaches):
#: deflate works on a chunk whole, and a reader of a few members reads a few chunks.
CHUNK_BYTES = 2 * 2 ** 20


class EnsembleWriter:
    """Writes an ensemble's series to a NetCDF-4 file as blocks of members
    arrive, in any order, chunked along ``member``: memory holds the chunks
    not yet complete, never the whole series.

    ``skeleton``: the Dataset of everything but the series (coordinates,
    parameters, observations, attributes), written first; ``series``: name
    -> attributes of each variable over member x time x reach.
    :meth:`write` takes the arrays of a block of members (members x steps x
    reaches), :meth:`add` a further variable (the reductions, at the end);
    :meth:`close` checks that every member came.
    """

    def __init__(self, path: Any, skeleton, series: Mapping[str, Mapping[str, Any]]) -> None:
        np = _needs("numpy", "fast")
        h5netcdf = _needs(ENGINE)
        self.path = os.fspath(path)
        self.n, self.steps, self.width = (skeleton.sizes["member"], skeleton.sizes["time"],
                                          skeleton.sizes["reach"])
        encoding = {name: {"zlib": True, "complevel": 1, "shuffle": True} for name in skeleton.data_vars}
        # The skeleton is small: made in memory, then the series are added to its file. The staged
        # file is locked by its output set, so HDF5 takes no lock of its own.
        with open(self.path, "wb") as fh:
            fh.write(skeleton.to_netcdf(engine=ENGINE, encoding=encoding))
        self.file = h5netcdf.File(self.path, "a", locking=False)
        row = max(self.steps * self.width * 8, 1)
        self.chunk = max(min(self.n, CHUNK_BYTES // row), 1)
        coords = " ".join(str(c) for c in skeleton.coords if skeleton[c].dims == ("member",) and c != "member")
        self.vars = {}
        for name, attrs in series.items():
            var = self.file.create_variable(name, ("member", "time", "reach"), np.float64,
                                            chunks=(self.chunk, self.steps, self.width), compression="gzip",
                                            compression_opts=1, shuffle=True)
            var.attrs.update(dict(attrs, **({"coordinates": coords} if coords else {})))
            self.vars[name] = var
        self._open: Dict[tuple, list] = {}  # (name, chunk) -> [rows, members filled]
        self.written = 0

    def write(self, part: slice, arrays: Mapping[str, Any]) -> None:
        np = _needs("numpy", "fast")
        for name, block in arrays.items():
            block = np.asarray(block, dtype=np.float64)
            var = self.vars[name]
            a = part.start
            while a < part.stop:
                c = a // self.chunk
                c0, c1 = c * self.chunk, min((c + 1) * self.chunk, self.n)
                b = min(part.stop, c1)
                if a == c0 and b == c1:
                    var[c0:c1] = block[a - part.start:b - part.start]  # a whole chunk
                else:
                    held = self._open.get((name, c))
                    if held is None:
                        held = self._open[(name, c)] = [np.empty((c1 - c0, self.steps, self.width)), 0]
                    held[0][a - c0:b - c0] = block[a - part.start:b - part.start]
                    held[1] += b - a
                    if held[1] == c1 - c0:
                        var[c0:c1] = held[0]
                        del self._open[(name, c)]
                a = b
        self.written += part.stop - part.start

    def add(self, name: str, dims: Sequence[str], data, attrs: Mapping[str, Any]) -> None:
        var = self.file.create_variable(name, tuple(dims), data=data, compression="gzip", compression_opts=1,
                                        shuffle=True)
        var.attrs.update(dict(attrs))

    def close(self, complete: bool = True) -> None:
        """Close the file; ``complete``: check that every member was written (an error if not)."""
        file, self.file = self.file, None
        if file is None:
            return
        try:
            if complete and self.vars and (self._open or self.written != self.n):
                raise RuntimeError(f"an ensemble file was closed with {self.n - self.written} of {self.n} "
                                   f"members not written")
        finally:
            file.close()


def read_members_band(path: Any, name: str, reach: int, percentiles: Sequence[float],
                      memory: int = 32 * 2 ** 20):
    """Percentiles over the members at each step of the variable ``name``
    (member x time x reach) at column ``reach`` of a NetCDF file, read a
    slab of steps at a time (``memory`` bytes at most): an array
    (percentiles x steps)."""
    np = _needs("numpy", "fast")
    h5netcdf = _needs(ENGINE)
    with h5netcdf.File(os.fspath(path), "r", locking=False) as f:
        var = f.variables[name]
        n, steps = var.shape[0], var.shape[1]
        slab = max(min(memory // max(n * 8, 1), steps), 1)
        out = np.empty((len(percentiles), steps))
        for a in range(0, steps, slab):
            b = min(a + slab, steps)
            out[:, a:b] = np.percentile(var[:, a:b, reach], percentiles, axis=0)
    return out
