"""A basin: the parameter table and the forcing table read together, and
checked against each other (every series the network refers to is in the
forcing table)."""
from __future__ import annotations

import os
from typing import Any, List, Optional, Tuple

from .forcing import Forcing, _precip_with_info
from .params import Params, _params_with_info
from .tables import TableWarning, _cell, _emit

__all__ = ["load_basin", "default_data_path", "DEFAULT_DATA_NAME"]

#: File name of the forcing table used when none is given: it is looked for in
#: the folder of the parameter table.
DEFAULT_DATA_NAME = "data-test.csv"


def default_data_path(params_path: Any) -> str:
    """The forcing table used when none is given: data-test.csv beside the parameters."""
    return os.path.join(os.path.dirname(os.path.abspath(params_path)), DEFAULT_DATA_NAME)


def load_basin(params_path: Any, data_path: Any = None, pet_method: Optional[str] = None) -> Tuple[Params, Forcing]:
    """Read both tables and check that they fit together.

    Every gauge named by an HRU's ``hru_psta``, every ``source_refs`` number
    and every ``chan_res_obs`` and ``chan_fenhong`` column number must have
    its column in the forcing table; otherwise :class:`TableError` points at
    the parameter cell that names the missing series. A forcing column that
    is read as a rain gauge but that no HRU reads gives a
    :class:`TableWarning`, as do the doubtful cells of the parameter table.
    ``data_path`` defaults to ``data-test.csv`` in the folder of the
    parameter table. When the PET method (``pet_method``, else the table's
    ``[global] pet_method``) is ``series``, every HRU's gauge must have its
    column ``pet[GAUGE]`` too.
    """
    if data_path is None:
        data_path = default_data_path(params_path)
    notes: List[TableWarning] = []
    params, (hru_lines, hru_header, chan_info) = _params_with_info(params_path, notes)
    forcing, (forcing_header, families, filled) = _precip_with_info(data_path, params[0])
    _g, hrus, chan_db, _topo = params
    precip = forcing[1]
    pet_of = families["pet"]
    gauges = [name for name in precip if not (name.startswith("pet[") and name[4:-1] in pet_of)]
    data_name = os.path.basename(os.fspath(data_path))
    series_pet = (pet_method or _g.get("pet_method")) == "series"
    for hid, rec in hrus.items():
        gauge = rec["hru_psta"]
        if gauge not in gauges:
            have = ", ".join(_cell(g, quote=False) for g in gauges) or "none"
            raise hru_header.error(
                hru_lines[hid], "hru_psta",
                f"HRU {hid} reads gauge {_cell(gauge)}, which {data_name} does not have "
                f"(its gauge columns: {have})",
            )
        if series_pet and str(gauge) not in pet_of:
            raise hru_header.error(
                hru_lines[hid], "hru_psta",
                f"HRU {hid} takes its potential evapotranspiration from the series of gauge {_cell(gauge)} "
                f"(pet_method series), and {data_name} has no column pet[{gauge}]",
            )
    checks = (
        ("source_refs", "source", "takes external inflow"),
        ("chan_res_obs", "resobs", "releases the observed outflow"),
        ("chan_fenhong", "fenhong", "diverts the flow"),
    )
    spelled = {"source": "source", "resobs": "resObs", "fenhong": "fenhong"}
    for cid, rec in chan_db.items():
        where = chan_info[cid]
        for field, family, verb in checks:
            value = rec.get(field)
            if not value:
                continue
            for k in value if isinstance(value, list) else [value]:
                if k not in families[family]:
                    raise where.header.error(
                        where.line, field,
                        f"reach {_cell(cid)} {verb} {spelled[family]}[{k}], "
                        f"which {data_name} does not have",
                    )
    # Every other column of the forcing table is a rain gauge: one that no
    # HRU reads is most likely a series of another kind (observed flows, ...).
    read = {rec["hru_psta"] for rec in hrus.values()}
    for gauge, name in pet_of.items():
        if gauge not in read:
            notes.append(forcing_header.warning(
                forcing_header.line, name,
                f"column {_cell(name)} is the PET series of gauge {_cell(gauge)}, but no HRU reads that gauge "
                "(no hru_psta names it); the column is not used",
            ))
    for name in gauges:
        if name not in read:
            notes.append(forcing_header.warning(
                forcing_header.line, name,
                f"column {_cell(name)} is read as a rain gauge, but no HRU reads it (no hru_psta names "
                "it) and it is none of the series time, tmax, tmin, route_on, source[k], resObs[k], "
                "fenhong[k]; the column is not used",
            ))
    _emit(notes + filled)
    return params, forcing
