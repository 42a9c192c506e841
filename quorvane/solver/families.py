"""The symmetry families of one grid solved side by side: this process and a persistent pool of workers.

Each mirror family is its own eigenproblem, so the families of one level
can be solved at once. The core holds the interpreter lock for a whole
call and serialises ARPACK across threads, so this takes processes: a pool
of :class:`quorvane.processes.Worker` (fresh interpreters that import the
solver once and never run the caller's main script), started once and
reused by later solves, ended at exit. This process solves one family of
each round itself; the workers solve the others.

A worker's start-up (an interpreter and the package, about half a second)
costs more than a whole default solve, and each task's round trip (the
plan, grid and start vector there, the fields back) about a millisecond
on the default grids; so a round goes to the workers only when its families are predicted
to take long enough (:data:`MIN_OFFLOAD_SECONDS`), and the pool is started
only once the rounds that would have gained from it add up to more than a
start-up costs (:data:`START_AFTER_SECONDS`): a process that solves once at
the default tolerance never starts it, one that solves large grids or
solves again does. A worker's answer is the very result this process would
compute (same function, same arguments, and this process's BLAS settings:
a multi-threaded BLAS sums in another order than a single-threaded one, so
a worker keeps this process's thread count, one thread when it runs one). A
worker that dies mid-task is replaced and its family solved here; a task
that fails is repeated here, so that its error is raised as it would be in
a serial solve.
"""

from __future__ import annotations

import atexit
import contextlib
import multiprocessing
import os
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Literal, Sequence

from ..processes import Worker, WorkerDied, available_cores, in_worker
from .memory import memory_limit

__all__ = ["FamilyCall", "available_cores", "resolve_workers", "run_families", "start_pool", "shutdown_pool",
           "pool_pids"]

#: ``workers`` of a solve: "auto" or a count of processes, this one included.
Workers = int | Literal["auto"]

#: The modules a worker imports before it is ready: the first task waits on none of them.
PRELOAD = ("quorvane.solver",)

#: A family goes to a worker only when it is predicted to take at least this long (s). A task's round trip
#: measured 0.2 ms and 70 ns per complex value carried (the start vector there, the fields back): about
#: 1 ms for a family of 5,000 cells, which the core solves in 80 ms. On the strip's default solve the later
#: calls took 0.27 s with nothing offloaded, 0.22-0.24 s offloading every family from 0 or 10 ms up, and
#: 0.28-0.29 s from 20 or 50 ms up (only the finest grid's); 0.30 s against 0.25 s at tol=1e-4.
MIN_OFFLOAD_SECONDS = 0.005

#: The pool is started once the time the rounds would have saved in parallel adds up to this (s), a third
#: of a worker's start-up: a single default solve of the strip (0.1 s of such rounds) never starts it, the
#: second starts it for the fourth, and the first solve of a large grid for its finest levels.
START_AFTER_SECONDS = 0.15

#: Core seconds per cell of a family's grid, where no earlier grid predicts the cost (measured on the strip).
SECONDS_PER_CELL = 2e-5


@dataclass
class FamilyCall:
    """One family's solve: ``fn(*args)``, and the seconds it is predicted to take."""

    fn: Callable[..., Any]
    args: tuple[Any, ...]
    predicted: float
    memory: float = 0.0  # bytes its solve needs at the peak


def resolve_workers(workers: Workers, families: int) -> int:
    """Processes to solve ``families`` families with, this one included.

    "auto": one per family, at most the cores available, and one inside a
    worker of the package's pools (a sweep's, a cell solver's) or of
    multiprocessing's (a caller's process pool): their processes already
    take the cores. An explicit count is capped by the
    families only.
    """
    if sys.platform == "win32":  # the workers' pipes are inherited descriptors
        return 1
    if workers == "auto":
        # (a process of multiprocessing's, a caller's process pool or a Dask worker, is one of many already)
        if in_worker() or multiprocessing.parent_process() is not None:
            return 1
        return max(1, min(families, available_cores()))
    return max(1, min(int(workers), families))


class _Pool:
    """The idle workers of this process, and what the rounds so far would have saved with them."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.idle: list[Worker] = []
        self.would_save = 0.0  # s
        self.startup = 0.6  # a worker's start-up (s), measured by the last one waited for
        self.pid = os.getpid()
        self.answered = 0  # families a worker solved

    def checkout(self, n: int, round_saving: float) -> list[Worker]:
        """Up to ``n`` ready workers, starting the pool when it has earned it; [] when none is ready in time."""
        with self.lock:
            self.would_save += round_saving
            for w in [w for w in self.idle if w.proc.poll() is not None]:  # died while idle
                self.idle.remove(w)
                w.close(timeout=1.0)
            if len(self.idle) < n and self.would_save >= START_AFTER_SECONDS:
                self.idle.extend(Worker(PRELOAD, single_thread=False) for _ in range(n - len(self.idle)))
            taken, self.idle = self.idle[:n], self.idle[n:]
        ready = [w for w in taken if w.poll_ready()]
        waiting = [w for w in taken if not w.ready]
        if waiting:
            # A worker still starting: wait for it only if this round gains much more than the wait.
            left = max(w.started + self.startup - time.monotonic() for w in waiting)
            if left <= 0.5 * round_saving:
                deadline = time.monotonic() + 2.0 * max(left, 0.0) + 0.05
                for w in waiting:
                    if w.poll_ready(max(0.0, deadline - time.monotonic())):
                        ready.append(w)
                        self.startup = time.monotonic() - w.started
        self.give_back([w for w in taken if w not in ready])
        return ready

    def give_back(self, workers: Sequence[Worker]) -> None:
        with self.lock:
            self.idle.extend(workers)

    def close(self) -> None:
        with self.lock:
            workers, self.idle = self.idle, []
        for w in workers:
            if w.ready:
                w.close(timeout=1.0)  # its task pipe's end ends it
            else:
                w.kill()  # still importing: nothing of it is needed


_POOL = _Pool()
#: A forked child's copy of its parent's workers: kept (never used, never collected) so that it closes nothing.
_INHERITED: list[Any] = []


def _after_fork_in_child() -> None:
    global _POOL
    _INHERITED.append(_POOL)
    _POOL = _Pool()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
atexit.register(lambda: _POOL.close())


def shutdown_pool() -> None:
    """End the pool's workers now (a later solve that gains from them starts them again)."""
    _POOL.close()
    _POOL.would_save = 0.0


def start_pool(workers: int, timeout: float = 60.0) -> list[int]:
    """Start the pool now for solves of ``workers`` processes (``workers`` - 1 workers) and wait until it is ready.

    A long session that will solve many times can pay the start-up at once;
    returns the workers' process ids. TimeoutError if they are not ready in
    ``timeout`` s.
    """
    with _POOL.lock:
        missing = max(0, int(workers) - 1 - len(_POOL.idle))
        _POOL.idle.extend(Worker(PRELOAD, single_thread=False) for _ in range(missing))
        workers_now = list(_POOL.idle)
    deadline = time.monotonic() + timeout
    for w in workers_now:
        if not w.poll_ready(max(0.0, deadline - time.monotonic())):
            raise TimeoutError(f"a worker of the families' pool was not ready in {timeout:g} s "
                               f"(exit code {w.proc.poll()})")
    return [w.proc.pid for w in workers_now]


def pool_pids() -> list[int]:
    """The process ids of the pool's idle workers."""
    with _POOL.lock:
        return [w.proc.pid for w in _POOL.idle]


def run_families(calls: Sequence[FamilyCall], workers: Workers, max_memory: float | None = None) -> list[Any]:
    """``[c.fn(*c.args) for c in calls]``, the calls spread over ``workers`` processes where that pays.

    Rounds of as many calls as processes: the workers are handed all but
    one, this process solves that one, then collects theirs. With one
    process (``workers=1``, a single family, a worker of a sweep) every call
    runs here in order, and no pool is touched. The families of a round run
    at once only if their memory together fits ``max_memory`` (default the
    memory the machine has available), each alone having been checked.
    """
    n = resolve_workers(workers, len(calls))
    if n <= 1:
        return [c.fn(*c.args) for c in calls]
    out: list[Any] = [None] * len(calls)
    limit: float | None = None
    for first in range(0, len(calls), n):
        idx = list(range(first, min(first + n, len(calls))))
        # The costliest call of the round stays here; the others may go to workers.
        idx.sort(key=lambda i: -calls[i].predicted)
        away = [i for i in idx[1:] if calls[i].predicted >= MIN_OFFLOAD_SECONDS]
        if away:
            limit = limit if limit is not None else (max_memory if max_memory is not None else memory_limit()[0])
            while away and calls[idx[0]].memory + sum(calls[i].memory for i in away) > limit:
                away.pop()  # (the cheapest first)
        saving = sum(calls[i].predicted for i in away)
        pool = _POOL if _POOL.pid == os.getpid() else None
        got = pool.checkout(len(away), saving) if (away and pool is not None) else []
        _round(calls, [i for i in idx if i not in away[:len(got)]], list(zip(away, got)), out)
    return out


def _round(calls: Sequence[FamilyCall], here: list[int], remote: list[tuple[int, Worker]], out: list[Any]) -> None:
    sent: list[tuple[int, Worker]] = []
    pending: list[Worker] = [w for _, w in remote]
    try:
        for i, w in remote:
            try:
                w.send(calls[i].fn, calls[i].args)
            except WorkerDied:
                _discard(w, pending)
                here.append(i)
                continue
            except Exception:  # noqa: BLE001 - cannot be pickled (a material of a local object): solve it here
                _POOL.give_back([w])
                pending.remove(w)
                here.append(i)
                continue
            sent.append((i, w))
        for i in here:
            out[i] = calls[i].fn(*calls[i].args)
        for i, w in sent:
            try:
                out[i] = w.receive()
            except WorkerDied:
                # Killed (out of memory, from outside): a fresh worker replaces it later; solved here now.
                _discard(w, pending)
                out[i] = calls[i].fn(*calls[i].args)
                continue
            except RuntimeError:
                # The family's solve failed there: solved here, it raises its own error (or, if the
                # worker's failure was its own, gives the answer).
                _POOL.give_back([w])
                pending.remove(w)
                out[i] = calls[i].fn(*calls[i].args)
                continue
            _POOL.answered += 1
            _POOL.give_back([w])
            pending.remove(w)
    finally:
        # Interrupted (Ctrl-C, an error of a family solved here): the tasks still running are not waited for.
        for w in pending:
            w.kill()


def _discard(w: Worker, pending: list[Worker]) -> None:
    w.kill()
    if w in pending:
        pending.remove(w)
