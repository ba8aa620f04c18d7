"""Batches of members run in this process: the runner every workflow uses
when no cluster is asked for (``cluster.ClusterRunner`` has the same methods
and runs its batches through :func:`run_batch` as well)."""
from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple


class MemberFailed(Exception):
    """The run of one member failed: its position in the list of members and
    the error, as ``"TypeName: message"`` (text, so that it crosses processes
    whatever the error's type)."""

    def __init__(self, index: int, error: str) -> None:
        super().__init__(index, error)
        self.index = index
        self.error = error


class MemberError(ValueError):
    """A member's run failed; the message names the member and its parameters."""


def quantities_of(quantity) -> Tuple[str, ...]:
    """A kept quantity's name, or a tuple of names, as a tuple."""
    return (quantity,) if isinstance(quantity, str) else tuple(quantity)


def run_batch(basin, members: List[Dict[str, Any]], quantity, reaches: Sequence[Any], first: int = 0,
              threads: int = 1, figure: Optional[Callable] = None):
    """Run one batch of members: the kept quantity as an array (members x
    steps x reaches; for a tuple of quantities, members x steps x reaches x
    quantities), or ``figure`` of that array when given (a per-member
    figure, such as a metric against observations). A failing member raises
    :class:`MemberFailed` with its position ``first + k``."""
    names = quantities_of(quantity)
    try:
        ens = basin.run_many(members=members, quantities=names, reaches=list(reaches), threads=threads)
    except Exception as exc:  # noqa: BLE001 - reported with the member that raised it
        k = getattr(exc, "member", None)  # set by run_many on a member's error
        if k is None:
            raise
        raise MemberFailed(first + k, f"{type(exc).__name__}: {exc}") from None
    if isinstance(quantity, str):
        block = ens[quantity]
    else:
        import numpy as np

        block = np.stack([ens[q] for q in names], axis=-1)
    return block if figure is None else figure(block)


def member_error(failed: MemberFailed, members: List[Dict[str, Any]],
                 describe: Optional[Callable[[int], str]] = None) -> MemberError:
    """The one-line error of a failed member: its number (from 1), its
    parameters and what its run raised."""
    k = failed.index
    text = describe(k) if describe is not None else describe_overrides(members[k])
    return MemberError(f"member {k + 1} ({text}) failed: {failed.error}")


def describe_overrides(member: Dict[str, Any]) -> str:
    """Overrides as ``field=value`` pairs (``field[id]=value`` for single ids)."""
    parts = []
    for group in ("hru", "chan"):
        for field, value in (member.get(group) or {}).items():
            if isinstance(value, dict):
                parts.extend(f"{field}[{key}]={v!r}" for key, v in value.items())
            else:
                parts.append(f"{field}={value!r}")
    return ", ".join(parts) or "no overrides"


class LocalRunner:
    """Runs members on one prepared basin, keeping the outflow at some reaches.

    ``series(members)``: array (members x steps x reaches) of the kept
    quantity (x quantities, for a tuple of them), members given as override dicts; with ``figure``, that
    function of the array instead. ``describe(k)`` names member k's
    parameters in the error of a failed member.
    """

    def __init__(self, basin, reaches: Sequence[Any], quantity: str = "outflow", threads: int = 1,
                 progress=None) -> None:
        self.basin = basin
        self.reaches = list(reaches)
        self.quantity = quantity
        self.threads = threads
        self.progress = progress

    def series(self, members: List[Dict[str, Any]], figure: Optional[Callable] = None,
               describe: Optional[Callable[[int], str]] = None):
        try:
            out = run_batch(self.basin, members, self.quantity, self.reaches, threads=self.threads, figure=figure)
        except MemberFailed as failed:
            raise member_error(failed, members, describe) from None
        if self.progress is not None:
            self.progress(len(members), len(members))
        return out

    def close(self) -> None:
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()
