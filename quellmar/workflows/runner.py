"""Batches of members run in this process: the runner every workflow uses
when no cluster is asked for (``cluster.ClusterRunner`` has the same methods
and runs its batches through :func:`run_batch` as well).

An optimiser's generation is one call of the engine on all the threads
(:meth:`LocalRunner.series`). Many members go block by block
(:meth:`LocalRunner.blocks`): on more than one thread the engine runs one
block in a thread of its own, without the interpreter lock, while this
thread makes the overrides of the next and the caller writes the one before
(:func:`run_pipelined`). Blocks and threads change no member's numbers."""
from __future__ import annotations

import contextlib
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple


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
    with _member_of_error(first):
        ens = basin.run_many(members=members, quantities=names, reaches=list(reaches), threads=threads)
    return _kept(ens, quantity, figure)


@contextlib.contextmanager
def _member_of_error(first: int):
    """A member's error (``member`` set by run_many) as :class:`MemberFailed` at ``first + member``."""
    try:
        yield
    except Exception as exc:  # noqa: BLE001 - reported with the member that raised it
        k = getattr(exc, "member", None)  # set by run_many on a member's error
        if k is None:
            raise
        raise MemberFailed(first + k, f"{type(exc).__name__}: {exc}") from None


def _kept(ens, quantity, figure):
    names = quantities_of(quantity)
    if isinstance(quantity, str):
        block = ens[quantity]
    elif len(names) == 1:
        block = ens[names[0]][..., None]  # a view: no copy of the block
    else:
        import numpy as np

        block = np.stack([ens[q] for q in names], axis=-1)
    return block if figure is None else figure(block)


def run_pipelined(basin, parts: Iterator[slice], take, quantity, reaches: Sequence[Any], threads: int,
                  figure: Optional[Callable] = None) -> Iterator[Tuple[slice, Any]]:
    """``(slice, array)`` of each part of the members in turn, as :func:`run_batch` makes them,
    with the Python work overlapping the engine's: while the members of one part run on
    ``threads`` engine threads (in a thread of their own, without the interpreter lock), this
    thread checks and makes the overrides of the next part, and the caller handles the part
    before. One part runs at a time, so the engine never has more than ``threads`` threads.
    A failing member raises :class:`MemberFailed`; where a part's overrides are refused, the
    part running before it is finished first, so that the first failing member in member order is
    the one named."""
    from concurrent.futures import ThreadPoolExecutor

    names = quantities_of(quantity)
    reaches = list(reaches)

    def prepare(part):
        with _member_of_error(part.start):
            return basin._many_prepare(take(part.start, part.stop), None, None, names, reaches, (), True)

    def execute(part, made):
        with _member_of_error(part.start):
            return basin._many_execute(made, threads)

    running = None  # (part, future)
    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="quellmar-members") as pool:
        try:
            for part in parts:
                try:
                    made = prepare(part)
                except MemberFailed:
                    if running is not None:
                        running[1].result()  # an earlier member's error comes first
                    raise
                if running is not None:
                    done_part, ens = running[0], running[1].result()
                    running = (part, pool.submit(execute, part, made))
                    yield done_part, _kept(ens, quantity, figure)
                else:
                    running = (part, pool.submit(execute, part, made))
            if running is not None:
                done_part, ens = running[0], running[1].result()
                running = None
                yield done_part, _kept(ens, quantity, figure)
        finally:
            if running is not None:
                # Stopped early (an error, Ctrl-C, a caller that stops reading): the running part
                # ends before its basin and buffers may go.
                running[1].cancel()
                try:
                    running[1].result()
                except BaseException:  # noqa: BLE001 - the error that stopped the run is the one raised
                    pass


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


#: Seconds of runs a block of members takes, about, once the first block
#: has shown what a member costs: long enough that the block's start and the
#: passing of the interpreter lock between the engine's thread and this one
#: (up to its 5 ms switch interval) cost little beside it, short enough to
#: move the progress bar and to keep a block's series small.
BLOCK_SECONDS = 1.0
#: Bytes a block's kept series take at most (members x steps x reaches x
#: quantities x 8): the memory a streamed ensemble needs does not grow with
#: its members.
BLOCK_BYTES = 16 * 2 ** 20


def members_of(members) -> Callable[[int, int], List[Dict[str, Any]]]:
    """``take(a, b)``: the override dicts of members ``a`` to ``b - 1``, from a
    list of them or from such a function (which makes them only when asked,
    so that a million members never exist as dicts at once)."""
    if callable(members):
        return members
    return lambda a, b: members[a:b]


def block_sizes(n: int, first: int, per_member_s: Optional[float], series_bytes: int,
                seconds: Optional[float] = None, limit: Optional[int] = None) -> int:
    """Members in a block after the first: about ``seconds`` of runs
    (default :data:`BLOCK_SECONDS`) at ``per_member_s`` seconds a member (on
    all the threads), within ``limit`` bytes of kept series (default
    :data:`BLOCK_BYTES`; ``series_bytes`` a member)."""
    seconds = BLOCK_SECONDS if seconds is None else seconds
    limit = BLOCK_BYTES if limit is None else limit
    by_bytes = max(limit // max(series_bytes, 1), 1)
    if per_member_s is None or per_member_s <= 0:
        by_time = first
    else:
        by_time = int(seconds / per_member_s)
    return max(min(by_time, by_bytes, n), 1)


class LocalRunner:
    """Runs members on one prepared basin in this process, on ``threads``
    engine threads (the interpreter lock released), keeping the kept
    quantity at some reaches.

    ``series(members)``: array (members x steps x reaches) of the kept
    quantity (x quantities, for a tuple of them), members given as override
    dicts; with ``figure``, that function of the array instead.
    ``blocks(n, members)`` yields ``(slice, array)`` block by block in member
    order, so that a caller can write each block away as it comes and keep
    nothing whole. ``describe(k)`` names member k's parameters in the error
    of a failed member. The blocks are cut from the members only: each
    member's numbers are the same at every thread count and block size.
    """

    def __init__(self, basin, reaches: Sequence[Any], quantity="outflow", threads: int = 1,
                 progress=None) -> None:
        self.basin = basin
        self.reaches = list(reaches)
        self.quantity = quantity
        self.threads = max(int(threads or 1), 1)
        self.progress = progress
        self.steps = basin.n_steps

    def _member_bytes(self) -> int:
        return self.steps * len(self.reaches) * len(quantities_of(self.quantity)) * 8

    def blocks(self, n: int, members, figure: Optional[Callable] = None,
               describe: Optional[Callable[[int], str]] = None) -> Iterator[Tuple[slice, Any]]:
        take = members_of(members)
        try:
            if self.threads == 1:
                # One core: one thing at a time, the overrides of a block and then its runs.
                for part in self._parts(n):
                    yield part, run_batch(self.basin, take(part.start, part.stop), self.quantity, self.reaches,
                                          first=part.start, threads=1, figure=figure)
                    if self.progress is not None:
                        self.progress(part.stop, n)
                return
            for part, out in run_pipelined(self.basin, self._parts(n, lag=1), take, self.quantity, self.reaches,
                                           self.threads, figure):
                yield part, out
                if self.progress is not None:
                    self.progress(part.stop, n)
        except MemberFailed as failed:
            raise _failed_member(failed, take, describe) from None

    def _parts(self, n: int, lag: int = 0) -> Iterator[slice]:
        """The blocks of members: a first one of a few members per thread, which shows what a
        member costs, then blocks of about :data:`BLOCK_SECONDS` of runs (within
        :data:`BLOCK_BYTES`). The time between two asks for a block is the run of the block
        ``lag`` blocks before the last one asked for: 0 when each block runs before the next is
        asked for, 1 when the next block's overrides are made while a block runs."""
        import time

        member_bytes = self._member_bytes()
        size = min(n, 2 * self.threads, max(BLOCK_BYTES // max(member_bytes, 1), 1))
        sizes: List[int] = []
        a = 0
        last = time.perf_counter()
        while a < n:
            b = min(a + size, n)
            sizes.append(b - a)
            yield slice(a, b)
            now = time.perf_counter()
            if len(sizes) > lag:
                size = block_sizes(n, size, (now - last) / sizes[-1 - lag], member_bytes)
            last = now
            a = b

    def series(self, members: List[Dict[str, Any]], figure: Optional[Callable] = None,
               describe: Optional[Callable[[int], str]] = None):
        """Every member's kept quantity in one array (or ``figure`` of it), as
        an optimiser's generation is run: in one call of the engine on all
        the threads. (A generation takes milliseconds: cut into parts whose
        overrides are made while the part before runs, it loses more to the
        interpreter lock passing between the two threads, up to its switch
        interval of 5 ms each way, than it gains.)"""
        try:
            out = run_batch(self.basin, members, self.quantity, self.reaches, threads=self.threads, figure=figure)
        except MemberFailed as failed:
            raise member_error(failed, members, describe) from None
        if self.progress is not None:
            self.progress(len(members), len(members))
        return out

    def islands(self, reach, fit, space, loss, jobs):
        """:func:`quellmar.workflows.islands.evolve` of each job, one after the other, each on all
        the threads."""
        from .islands import evolve

        return [evolve(self.basin, reach, fit, space, loss, *job, threads=self.threads) for job in jobs]

    def close(self) -> None:
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _failed_member(failed: MemberFailed, take, describe) -> MemberError:
    """The error of a failed member whose overrides are made block by block (``take(a, b)``)."""
    k = failed.index
    text = describe(k) if describe is not None else describe_overrides(take(k, k + 1)[0])
    return MemberError(f"member {k + 1} ({text}) failed: {failed.error}")
