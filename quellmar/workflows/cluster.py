"""Many runs on a Dask cluster: the one module of quellmar that imports Dask.

A :class:`ClusterRunner` connects to a running cluster (``scheduler``, an
address such as ``tcp://10.0.0.5:8786``) or starts one on this machine for
the run (``local``, or ``local:N`` for N single-threaded worker processes:
for trying a cluster out; runs on one machine are quicker on its threads, in
this process).

The prepared basin is the result of a task (:func:`_basin_of`, which
unpickles it from bytes held in the task itself): a worker that needs it
fetches it from one that holds it, and when every worker holding it is
lost, the scheduler runs that task again on another worker, so that the
run goes on and workers that join later get it too. Members go in batches,
one task per batch, each task calling :meth:`quellmar.fast.Basin.run_many`
on its batch through :func:`quellmar.workflows.runner.run_batch`, the very
code the in-process runner runs, so the results are the same bits. A batch
is sized by time: about :data:`TASK_SECONDS` of runs (from the time one
member takes here), and at least :data:`TASKS_PER_THREAD` tasks for each
thread of the workers where the members allow, so that a slow worker holds
up little of the run. Each worker thread runs one task at a time with the
interpreter lock released. Results come back as tasks finish, each put in
its members' place; no more than a few tasks per thread wait at the
scheduler at a time, so that the client never holds the overrides of every
member at once. A failed task is reported with the first failing member of
its batch and that member's parameters.

Workers need quellmar installed, the same version as here (the basin and
the batches are pickled to them); a worker without it, or all workers
lost, ends the run with one line saying so.
"""
from __future__ import annotations

import asyncio
import importlib.metadata
import logging
import math
import pickle
import time
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from .runner import MemberFailed, MemberError, describe_overrides, members_of, run_batch

__all__ = ["ClusterRunner", "ClusterError", "TASK_SECONDS", "TASKS_PER_THREAD"]

#: Seconds of runs a task takes, about: a round trip through the scheduler
#: costs some 10 ms, one percent of it.
TASK_SECONDS = 1.0

#: Tasks for each worker thread at least, where the members allow: a worker
#: slower than the others (or lost) then holds up a quarter of its share at
#: most.
TASKS_PER_THREAD = 4

#: Tasks waiting or running for each worker thread at most (one running, one
#: queued behind it); the next batch is sent as one comes back, so that the
#: overrides of the members in flight stay few whatever the ensemble's size.
IN_FLIGHT_PER_THREAD = 2

#: Seconds to wait for an existing scheduler to answer.
CONNECT_TIMEOUT = 10

#: Seconds without any worker after which a run is given up.
NO_WORKERS_S = 20.0


#: What a wait that runs out of time raises (one class from Python 3.11 on).
_TIMEOUTS = (TimeoutError, asyncio.TimeoutError)


class ClusterError(ValueError):
    """The cluster cannot run the members: no worker left, or workers without this quellmar."""


def quellmar_version() -> str:
    try:
        return importlib.metadata.version("quellmar")
    except importlib.metadata.PackageNotFoundError:  # pragma: no cover - run from a source tree
        return "unknown"


def _install_hint(version: str) -> str:
    pin = f"quellmar=={version}" if version != "unknown" else "quellmar"
    return f"install it on every worker with: pip install {pin} (and restart the workers)"


class _Packed:
    """Bytes that Dask passes on as they are (a pickled basin)."""

    def __init__(self, data: bytes) -> None:
        self.data = data


def _basin_of(packed: _Packed):
    """The prepared basin, made from its pickled bytes on the worker that runs this task."""
    return pickle.loads(packed.data)


class _Batch:
    """A batch of members as one opaque argument: Dask does not then walk
    every override dict of it looking for futures (a few ms per task)."""

    def __init__(self, members: List[Dict[str, Any]]) -> None:
        self.members = members


def _run_task(basin, batch: _Batch, quantity, reaches: List[Any], first: int, figure):
    return run_batch(basin, batch.members, quantity, reaches, first, 1, figure)


def _local_workers(text: str) -> Optional[int]:
    """N of ``local:N`` (the cores of this machine for ``local``); None for an address."""
    if text == "local":
        import os

        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    if text.startswith("local:"):
        try:
            n = int(text[6:])
        except ValueError:
            n = 0
        if n < 1:
            raise ValueError(f"--scheduler {text!r}: a local cluster is local:N with N worker processes, "
                             f"N at least 1")
        return n
    return None


class ClusterRunner:
    """Runs members on a Dask cluster, keeping a quantity at some reaches.

    scheduler: the address of a running cluster, or ``local[:N]`` for a
    cluster started on this machine for the runner (and closed with it).
    batch_size: members per task (default: sized by time, as the module
    says). progress(done, total) is called over members as tasks finish.
    """

    def __init__(self, basin, reaches: Sequence[Any], quantity="outflow", scheduler: str = "local",
                 progress=None, batch_size: Optional[int] = None) -> None:
        from dask.distributed import Client, LocalCluster

        self.reaches = list(reaches)
        self.quantity = quantity
        self.progress = progress
        self.batch_size = batch_size
        self.steps = basin.n_steps
        self.address = scheduler
        self._cluster = None
        self.client = None
        local = _local_workers(scheduler)
        if local is None:
            try:
                self.client = Client(scheduler, timeout=CONNECT_TIMEOUT)
            except (OSError, ValueError, TypeError) as exc:
                raise ValueError(f"--scheduler {scheduler!r}: no Dask scheduler answers there "
                                 f"({type(exc).__name__}: {exc})") from None
        else:
            with warnings.catch_warnings():
                # The scheduler's small HTTP server (health checks) moves to a free port when
                # its usual one is taken, and says so; no port of it is used here.
                warnings.filterwarnings("ignore", message="Port .* is already in use", category=UserWarning)
                self._cluster = LocalCluster(n_workers=local, threads_per_worker=1, processes=True,
                                             dashboard_address=None, silence_logs=logging.ERROR)
            self.client = Client(self._cluster)
        try:
            self._check_versions()
            self.member_s = self._member_seconds(basin)
            with warnings.catch_warnings():
                # The basin rides in its task, so that the scheduler can make it again.
                warnings.filterwarnings("ignore", message="Large object", category=UserWarning)
                self._basin = self.client.submit(_basin_of, _Packed(pickle.dumps(basin, protocol=5)),
                                                 pure=False, key=f"quellmar-basin-{id(self):x}-{time.time_ns()}")
        except BaseException:
            self.close()
            raise

    # -- the workers -----------------------------------------------------

    def threads(self) -> int:
        """The threads of the workers connected now (0 when there is none)."""
        info = self.client.scheduler_info()
        return sum(w.get("nthreads", 1) for w in info.get("workers", {}).values())

    def _check_versions(self) -> None:
        """A :class:`ClusterError` when a worker has no quellmar, or another version than this one."""
        mine = quellmar_version()
        found = self.client.run(importlib.metadata.version, "quellmar", on_error="return")
        wrong = {w: v for w, v in found.items() if not (isinstance(v, str) and v == mine)}
        if not wrong:
            return
        worker, v = sorted(wrong.items())[0]
        has = f"quellmar {v}" if isinstance(v, str) else "no quellmar"
        raise ClusterError(f"{len(wrong)} of {len(found)} Dask workers at {self.address} lack quellmar {mine} "
                           f"({worker} has {has}): {_install_hint(mine)}")

    @staticmethod
    def _member_seconds(basin) -> float:
        """Seconds one member takes here, from one run of the basin as it is."""
        started = time.perf_counter()
        basin.run_many(members=[{}], series=False, reduce=("peak",))
        return max(time.perf_counter() - started, 1e-6)

    def batch(self, n: int) -> int:
        """Members per task for ``n`` members."""
        if self.batch_size:
            return self.batch_size
        slots = max(self.threads(), 1)
        by_time = max(int(TASK_SECONDS / self.member_s), 1)
        spread = max(math.ceil(n / (TASKS_PER_THREAD * slots)), 1)
        return min(by_time, spread)

    # -- the runs --------------------------------------------------------

    def blocks(self, n: int, members, figure: Optional[Callable] = None,
               describe: Optional[Callable[[int], str]] = None) -> Iterator[Tuple[slice, Any]]:
        """``(slice, array)`` for each task as it finishes (in any order): the
        kept quantity of its members (members x steps x reaches), or
        ``figure`` of it."""
        import numpy as np
        from dask.distributed import wait

        take = members_of(members)
        size = self.batch(n)
        parts = [slice(a, min(a + size, n)) for a in range(0, n, size)]
        limit = max(IN_FLIGHT_PER_THREAD * max(self.threads(), 1), 2)
        waiting: Dict[Any, slice] = {}
        sent = done = members_done = 0
        alone_since: Optional[float] = None
        try:
            while done < len(parts):
                while sent < len(parts) and len(waiting) < limit:
                    part = parts[sent]
                    fut = self.client.submit(_run_task, self._basin, _Batch(take(part.start, part.stop)),
                                             self.quantity, self.reaches, part.start, figure, pure=False)
                    waiting[fut] = part
                    sent += 1
                try:
                    finished, _ = wait(list(waiting), timeout=1.0, return_when="FIRST_COMPLETED")
                except _TIMEOUTS:
                    finished = set()
                if not finished:
                    alone_since = self._still_served(alone_since, members_done, n)
                    continue
                for fut in finished:
                    part = waiting.pop(fut)
                    # A result whose worker was lost before it came is made again: wait for it as for
                    # any task, as long as a worker is left to make it.
                    while True:
                        try:
                            block = self._result(fut, take, describe)
                            break
                        except _TIMEOUTS:
                            alone_since = self._still_served(alone_since, members_done, n)
                    done += 1
                    members_done += part.stop - part.start
                    yield part, np.asarray(block)
                    if self.progress is not None:
                        self.progress(members_done, n)
        except BaseException:
            self.client.cancel(list(waiting))
            raise

    def _still_served(self, alone_since: Optional[float], members_done: int, n: int) -> Optional[float]:
        """Since when the cluster has had no worker (None: it has one now); a :class:`ClusterError`
        once it has had none for :data:`NO_WORKERS_S`."""
        if self.threads() > 0:
            return None
        now = time.monotonic()
        alone_since = alone_since or now
        if now - alone_since > NO_WORKERS_S:
            raise ClusterError(f"every worker of the Dask cluster at {self.address} was lost (none for "
                               f"{NO_WORKERS_S:g} s), after {members_done:,} of {n:,} members: start "
                               f"workers (dask worker {self.address}) and run it again")
        return alone_since

    def _result(self, fut, take, describe):
        from distributed.scheduler import KilledWorker

        try:
            return fut.result(timeout=1.0)
        except MemberFailed as failed:
            k = failed.index
            text = describe(k) if describe is not None else describe_overrides(take(k, k + 1)[0])
            raise MemberError(f"member {k + 1} ({text}) failed: {failed.error}") from None
        except ImportError as exc:
            raise ClusterError(f"a Dask worker at {self.address} cannot run quellmar {quellmar_version()} "
                               f"({type(exc).__name__}: {exc}): {_install_hint(quellmar_version())}") from None
        except KilledWorker as exc:
            raise ClusterError(f"a task ended the Dask worker that ran it, again and again ({exc}): the "
                               f"workers at {self.address} may have too little memory") from None

    def islands(self, reach, fit, space, loss, jobs):
        """:func:`quellmar.workflows.islands.evolve` of each job as a task of its own, the
        results in job order (a task whose worker is lost runs again elsewhere)."""
        from .islands import evolve

        futures = [self.client.submit(evolve, self._basin, reach, fit, space, loss, *job, threads=1, pure=False)
                   for job in jobs]
        out = []
        alone_since: Optional[float] = None
        try:
            for fut in futures:
                while True:
                    try:
                        out.append(self._result(fut, None, None))
                        break
                    except _TIMEOUTS:
                        alone_since = self._still_served(alone_since, 0, len(jobs))
        except BaseException:
            self.client.cancel(futures)
            raise
        return out

    def series(self, members: List[Dict[str, Any]], figure: Optional[Callable] = None,
               describe: Optional[Callable[[int], str]] = None):
        """The kept quantity of every member, as an array (members x steps x
        reaches), or ``figure`` of each batch's array joined along members."""
        import numpy as np

        n = len(members)
        out = None
        for part, block in self.blocks(n, members, figure, describe):
            if out is None:
                out = np.empty((n,) + block.shape[1:], dtype=block.dtype)
            out[part] = block
        if out is None:  # no members
            extra = () if isinstance(self.quantity, str) else (len(self.quantity),)
            out = np.empty((0, self.steps, len(self.reaches)) + extra)
        return out

    def close(self) -> None:
        client, cluster = self.client, self._cluster
        self.client = None
        self._cluster = None
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()
