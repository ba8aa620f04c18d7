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
           "model_to_xarray", "model_to_dataframe", "write_netcdf", "time_labels", "utc_offset_text"]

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
