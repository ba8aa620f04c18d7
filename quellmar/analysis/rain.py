"""The basin rain of a run: the area-weighted precipitation over the HRUs
that the routed reaches carry, mm per step."""
from __future__ import annotations

from typing import Any, Dict, List, Mapping, Sequence


def reaches_with_own_hru(chan_db: Mapping[Any, Any], topo_order: Sequence[Any]) -> List[Any]:
    """The reaches of ``topo_order`` that carry an HRU no earlier reach carries
    (an HRU shared by two reaches counts once in the basin)."""
    seen = set()
    reaches = []
    for cid in topo_order:
        hru = chan_db[cid]["hru"]
        if id(hru) not in seen:
            seen.add(id(hru))
            reaches.append(cid)
    return reaches


def basin_rain(precip: Mapping[Any, Sequence[float]], areas: Dict[Any, float], chan_db: Mapping[Any, Any],
               topo_order: Sequence[Any], steps: int) -> List[float]:
    """Area-weighted precipitation of the basin per step, mm.

    ``precip`` holds each reach's precipitation series (mm per step, at
    least ``steps`` long) and ``areas`` its HRU area (km2), by reach id. Per
    step, the volumes precip x area are summed over the reaches in
    ``topo_order`` (each HRU once) and divided by the summed area; a basin
    of no area has no rain.
    """
    volume = [0.0] * steps
    total = 0.0
    for cid in reaches_with_own_hru(chan_db, topo_order):
        area = areas[cid]
        volume = [v + p * area for v, p in zip(volume, precip[cid][:steps])]
        total += area
    if total > 0:
        return [v / total for v in volume]
    return [0.0] * steps
