"""Many runs on a Dask cluster: the one module of quellmar that imports Dask.

A :class:`ClusterRunner` starts a local ``dask.distributed`` cluster (one
single-threaded worker process per ``workers``) or connects to an existing
one (``scheduler``, an address such as ``tcp://10.0.0.5:8786``). The
prepared basin goes to every worker once (``Client.scatter`` with
``broadcast=True``); members go in batches, one task per batch, each task
calling :meth:`quellmar.fast.Basin.run_many` on its batch through
:func:`quellmar.workflows.runner.run_batch`, the very code the in-process
runner runs, so the results are the same bits. Results come back as tasks
finish (``as_completed``), each put in its members' place; a failed task is
reported with the first failing member of its batch and that member's
parameters.

Workers of an existing cluster need quellmar installed (the same version,
with the same NumPy), as the basin and the batches are pickled to them.
"""
from __future__ import annotations

import logging
import math
import warnings
from typing import Any, Callable, Dict, List, Optional, Sequence

from .runner import MemberFailed, member_error, run_batch

__all__ = ["ClusterRunner", "BATCH"]

#: Members per task at most: small enough to balance the workers and to
#: move the progress bar.
BATCH = 250

#: Reach-steps a task computes at least (some 30 ms of runs), where the
#: members allow it: every task costs the scheduler and the client a few
#: milliseconds, so a batch of members spread over many workers in tasks of
#: a few members each (an optimiser's generation) would take longer than in
#: one process.
TASK_REACH_STEPS = 100_000

#: Seconds to wait for an existing scheduler to answer.
CONNECT_TIMEOUT = 10


class _Batch:
    """A batch of members as one opaque argument: Dask does not then walk
    every override dict of it looking for futures (a few ms per task)."""

    def __init__(self, members: List[Dict[str, Any]]) -> None:
        self.members = members


def _run_task(basin, batch: _Batch, quantity: str, reaches: List[Any], first: int, figure):
    return run_batch(basin, batch.members, quantity, reaches, first, 1, figure)


class ClusterRunner:
    """Runs members on a Dask cluster, keeping one quantity at some reaches.

    workers: the worker processes of a local cluster started for this
    runner (and closed with it); scheduler: the address of a running
    cluster instead. batch_size: members per task (default: the members
    spread evenly over the workers' threads, in tasks of at least
    :data:`TASK_REACH_STEPS` where there are members enough, and at most
    :data:`BATCH` members).
    progress(done, total) is called over tasks as they finish.
    """

    def __init__(self, basin, reaches: Sequence[Any], quantity: str = "outflow", workers: Optional[int] = None,
                 scheduler: Optional[str] = None, progress=None, batch_size: Optional[int] = None) -> None:
        from dask.distributed import Client, LocalCluster

        self.reaches = list(reaches)
        self.quantity = quantity
        self.progress = progress
        self.batch_size = batch_size
        self.steps = basin.n_steps
        self.least = max(math.ceil(TASK_REACH_STEPS / max(basin.n_steps * len(basin.reaches), 1)), 1)
        self._cluster = None
        if scheduler is not None:
            try:
                self.client = Client(scheduler, timeout=CONNECT_TIMEOUT)
            except (OSError, ValueError, TypeError) as exc:
                raise ValueError(f"--scheduler {scheduler!r}: no Dask scheduler answers there "
                                 f"({type(exc).__name__}: {exc})") from None
        else:
            workers = int(workers or 1)
            if workers < 1:
                raise ValueError(f"--workers {workers}: a local cluster needs at least 1 worker")
            with warnings.catch_warnings():
                # The scheduler's small HTTP server (health checks) moves to a free port when
                # its usual one is taken, and says so; no port of it is used here.
                warnings.filterwarnings("ignore", message="Port .* is already in use", category=UserWarning)
                self._cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                             dashboard_address=None, silence_logs=logging.ERROR)
            self.client = Client(self._cluster)
        try:
            info = self.client.scheduler_info()
            self.slots = max(sum(w.get("nthreads", 1) for w in info["workers"].values()), 1)
            self._basin = self.client.scatter(basin, broadcast=True)
        except BaseException:
            self.close()
            raise

    def _batches(self, n: int) -> List[slice]:
        size = self.batch_size or min(max(math.ceil(n / self.slots), self.least), BATCH)
        return [slice(a, min(a + size, n)) for a in range(0, n, size)]

    def series(self, members: List[Dict[str, Any]], figure: Optional[Callable] = None,
               describe: Optional[Callable[[int], str]] = None):
        """The kept quantity of every member, as an array (members x steps x
        reaches), or ``figure`` of each batch's array joined along members."""
        import numpy as np
        from dask.distributed import as_completed

        n = len(members)
        batches = self._batches(n)
        futures = {}
        for part in batches:
            fut = self.client.submit(_run_task, self._basin, _Batch(members[part]), self.quantity, self.reaches,
                                     part.start, figure, pure=False)
            futures[fut] = part
        out = None
        done = 0
        try:
            for fut in as_completed(futures):
                part = futures[fut]
                try:
                    block = fut.result()
                except MemberFailed as failed:
                    raise member_error(failed, members, describe) from None
                block = np.asarray(block)
                if out is None:
                    out = np.empty((n,) + block.shape[1:], dtype=block.dtype)
                out[part] = block
                done += 1
                if self.progress is not None:
                    self.progress(done, len(batches))
        except BaseException:
            self.client.cancel(list(futures))
            raise
        if out is None:  # no members
            extra = () if isinstance(self.quantity, str) else (len(self.quantity),)
            out = np.empty((0, self.steps, len(self.reaches)) + extra)
        return out

    def close(self) -> None:
        client, cluster = getattr(self, "client", None), self._cluster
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
