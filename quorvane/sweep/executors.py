"""Where a sweep's points run: this process, the sweep's own worker processes, a caller's executor, Dask.

* :class:`InlineExecutor` runs each task when it is submitted (``executor="serial"``).
* :class:`WorkerPool` is the default: one worker process per core, each with
  single-threaded BLAS (:data:`SINGLE_THREAD_ENV`), that never run the
  caller's main script: forks of this process where that is safe
  (:func:`quorvane.processes.fork_is_safe`), started together before the
  pool's threads, else fresh interpreters running
  :func:`quorvane.processes.main`; a worker that dies fails only its own task
  (:class:`WorkerDied`, with the signal that ended it) and is replaced by a
  fresh interpreter (the pool's threads run by then).
* Any ``concurrent.futures.Executor``: one whose tasks cross to other processes
  by plain pickle gets them as cloudpickled bytes (:func:`pickles_plainly`,
  :func:`run_pickled`); a Dask ``Client`` runs them through its executor, with
  the factory scattered to the workers once (:func:`share_factory`).
"""

from __future__ import annotations

import atexit
import concurrent.futures as cf
import contextlib
import multiprocessing
import os
import pickle
import queue
import signal
import sys
import threading
import time
from typing import Any, Callable, Iterator

from ..processes import (SINGLE_THREAD_ENV, Worker, WorkerDied, available_cores, exit_with_parent, fork_is_safe,
                         worker_init)

__all__ = ["SINGLE_THREAD_ENV", "worker_init", "pickle_by_value", "InlineExecutor", "single_thread_environment",
           "WorkerDied", "Worker", "WorkerPool", "process_pool", "resolve_executor", "run_pickled",
           "pickles_plainly", "share_factory", "dask_workers", "death_reason", "terminate_pool", "owns_processes",
           "exit_with_parent", "reap_closed_pools"]

def pickle_by_value(obj: Any) -> bytes:
    """``obj`` pickled for another process: by value with cloudpickle (lambdas too), else by plain pickle."""
    try:
        import cloudpickle
    except ImportError:  # plain pickle: module-level factories only
        try:
            return pickle.dumps(obj)
        except Exception as exc:  # noqa: BLE001
            raise TypeError(f"the cross-section factory cannot be pickled for the workers ({exc}); define it "
                            f"at module level, or install cloudpickle for lambdas and local functions") from None
    data: bytes = cloudpickle.dumps(obj)
    return data


class InlineExecutor(cf.Executor):
    """Runs each task in this process when it is submitted (executor="serial")."""

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> cf.Future[Any]:
        fut: cf.Future[Any] = cf.Future()
        try:
            fut.set_result(fn(*args, **kwargs))
        except BaseException as exc:  # noqa: BLE001
            if isinstance(exc, KeyboardInterrupt):
                raise
            fut.set_exception(exc)
        return fut


@contextlib.contextmanager
def single_thread_environment() -> Iterator[None]:
    """Workers spawned inside this block start with single-threaded BLAS (set before numpy loads)."""
    old = {k: os.environ.get(k) for k in SINGLE_THREAD_ENV}
    os.environ.update(SINGLE_THREAD_ENV)
    try:
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class WorkerPool(cf.Executor):
    """The sweep's own process pool: a dead worker fails only its own task and is replaced.

    The workers (see :mod:`quorvane.processes`) never run the caller's main
    script, unlike multiprocessing's spawn. Where :func:`fork_is_safe` (one
    thread, single-threaded BLAS, Linux) they are forks of this process, all
    started before the pool's own threads (with ``early_tasks`` one for each
    task submitted before :meth:`start`, the rest there): a few milliseconds each
    against some 0.4 s for a fresh interpreter importing the package, which
    is most of a short parallel sweep. Otherwise, and for every replacement
    of a dead worker, fresh interpreters. One thread per worker hands it
    tasks from a common queue and waits for the answer.
    """

    def __init__(self, workers: int, early_tasks: bool = False) -> None:
        reap_closed_pools()  # (their threads end first: a fork needs this process single-threaded)
        self._max_workers = workers
        self._queue: Any = queue.SimpleQueue()
        self._lock = threading.Lock()
        self._closed = False
        self._workers: dict[int, Worker] = {}
        self._fork = fork_is_safe()
        # Tasks handed to a worker forked for them before the pool's threads run (see start).
        self._early: dict[int, cf.Future[Any]] = {}
        self._started = False
        self._threads = [threading.Thread(target=self._serve, args=(i,), name=f"quorvane-sweep-{i}", daemon=True)
                         for i in range(workers)]
        if not (early_tasks and self._fork):
            self.start()

    def start(self) -> None:
        """Fork the workers not forked yet and start the pool's threads (done at once unless
        ``early_tasks``, where the caller calls this once it has handed out its first tasks).

        With ``early_tasks`` each task submitted before this call gets a worker forked for it
        there and then: a fork takes some 5-7 ms of this process (its page tables), so the
        first round of a parallel sweep (its anchors) starts one fork after another instead
        of after every worker's, and the rest are forked while those tasks run. Every fork
        still happens before the pool's threads exist.
        """
        if self._started:
            return
        self._started = True
        if self._fork and fork_is_safe():  # (else the threads start fresh interpreters)
            for i in range(self._max_workers):
                if i not in self._workers:
                    self._workers[i] = Worker(fork=True)
        for t in self._threads:
            t.start()

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> cf.Future[Any]:
        if kwargs:
            raise TypeError("WorkerPool.submit takes positional arguments only")
        if self._closed:
            raise RuntimeError("the sweep's worker pool is closed")
        fut: cf.Future[Any] = cf.Future()
        slot = len(self._early)
        if not self._started and slot < self._max_workers and fork_is_safe():
            fut.set_running_or_notify_cancel()
            worker = self._workers[slot] = Worker(fork=True)
            try:
                worker.send(fn, args)
            except BaseException as exc:  # noqa: BLE001 - this task failed; its worker (if alive) serves the next
                fut.set_exception(exc)
                if isinstance(exc, WorkerDied):
                    self._workers.pop(slot).close(timeout=1.0)
            self._early[slot] = fut
            return fut
        self._queue.put((fut, fn, args))
        return fut

    def _serve(self, slot: int) -> None:
        early = self._early.get(slot)
        if early is not None and not early.done():
            self._answer(slot, early, None)
        while True:
            item = self._queue.get()
            if item is None:
                break
            fut, fn, args = item
            if not fut.set_running_or_notify_cancel():
                continue
            self._answer(slot, fut, (fn, args))
        with self._lock:
            worker = self._workers.pop(slot, None)
        if worker is not None:
            worker.close()

    def _answer(self, slot: int, fut: cf.Future[Any], task: tuple[Callable[..., Any], tuple[Any, ...]] | None) -> None:
        """Run ``task`` on the slot's worker (None: the one it was handed at submit) and settle ``fut``."""
        try:
            if task is None:
                result = self._workers[slot].receive()
            else:
                with self._lock:
                    if self._closed:
                        raise WorkerDied("the sweep stopped its workers")
                    worker = self._workers.get(slot)
                    if worker is not None and worker.proc.poll() is not None:
                        # Died while idle (killed from outside): no task of its own is lost,
                        # so the next one is not blamed for it.
                        worker.close(timeout=1.0)
                        worker = None
                    if worker is None:
                        worker = self._workers[slot] = Worker()
                result = worker.run(*task)
        except WorkerDied as exc:
            with self._lock:
                dead = self._workers.pop(slot, None)
            if dead is not None:
                dead.close(timeout=1.0)
            fut.set_exception(exc)
        except BaseException as exc:  # noqa: BLE001 - the task failed, the worker lives
            fut.set_exception(exc)
        else:
            fut.set_result(result)

    @property
    def pids(self) -> list[int]:
        with self._lock:
            return [w.proc.pid for w in self._workers.values()]

    def _drain(self) -> None:
        while True:
            try:
                item = self._queue.get_nowait()
            except queue.Empty:
                return
            if item is not None:
                item[0].cancel()

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        self.start()  # (the tasks handed out early are answered, and every worker is closed by its thread)
        self._closed = True
        if cancel_futures:
            self._drain()
        for _ in self._threads:
            self._queue.put(None)
        if wait:
            for t in self._threads:
                t.join()

    def close_soon(self) -> None:
        """End the workers without waiting for them: the sweep returns while they exit.

        A forked worker's exit (the kernel unmapping what it allocated) takes some 10-40 ms, and
        waiting for every worker was 40-70 ms of an 8-worker sweep of 0.8 s. The pool's threads
        close and reap their workers in the background; the next pool, and the interpreter's
        exit, wait for them (:func:`reap_closed_pools`).
        """
        self.shutdown(wait=False)
        _CLOSING.append(self)

    def terminate(self) -> None:
        """Stop now: queued tasks are cancelled, running workers killed and reaped."""
        with self._lock:
            self._closed = True
            workers = list(self._workers.values())
        self._drain()
        for w in workers:
            w.kill()
        self.shutdown(wait=True)  # (before start: the tasks handed out early fail with their killed workers)


#: Pools whose workers are still exiting (WorkerPool.close_soon).
_CLOSING: list[WorkerPool] = []


def reap_closed_pools() -> None:
    """Wait until the workers of every pool closed with :meth:`WorkerPool.close_soon` have exited."""
    while _CLOSING:
        pool = _CLOSING.pop()
        for t in pool._threads:
            t.join()


atexit.register(reap_closed_pools)


def process_pool(workers: int, early_tasks: bool = False) -> cf.Executor:
    """The package's own process pool (``early_tasks``: see :meth:`WorkerPool.start`)."""
    # Fresh interpreters rather than fork: fork after the core's threads (or a
    # parent's BLAS threads) could copy a held lock into the child.
    if sys.platform == "win32":  # no inheritable pipe descriptors: multiprocessing's spawn pool
        return cf.ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("spawn"),
                                      initializer=worker_init)
    return WorkerPool(workers, early_tasks)


def resolve_executor(executor: Any, points: int, max_workers: int | None) -> tuple[Any, bool, int]:
    """(executor, owned, workers): owned executors are shut down (and rebuilt when a worker dies) here."""
    if executor is None:
        n = max_workers or available_cores()
        n = max(1, min(n, points))
        if n == 1:
            return InlineExecutor(), True, 1
        return process_pool(n, early_tasks=True), True, n
    if isinstance(executor, str):
        if executor != "serial":
            raise ValueError(f"executor must be None, 'serial', a concurrent.futures.Executor or a "
                             f"dask.distributed.Client, got {executor!r}")
        return InlineExecutor(), True, 1
    if isinstance(executor, cf.Executor):
        given: int | None = max_workers or getattr(executor, "_max_workers", None)
        if given is None and hasattr(executor, "_client"):  # dask's ClientExecutor
            given = dask_workers(executor._client)
        return executor, False, max(1, int(given or available_cores()))
    if type(executor).__name__ == "Client" and hasattr(executor, "get_executor"):
        ex = executor.get_executor(pure=False)
        return ex, False, max(1, max_workers or dask_workers(executor))
    raise TypeError(f"executor must be a concurrent.futures.Executor or a dask.distributed.Client, "
                    f"got {type(executor).__name__}")


def run_pickled(blob: bytes) -> bytes:
    """Run a cloudpickled ``(function, args)`` and return its result cloudpickled (see :func:`pickles_plainly`)."""
    import cloudpickle

    fn, args = pickle.loads(blob)  # our own parent's bytes, never a file's
    data: bytes = cloudpickle.dumps(fn(*args))
    return data


def pickles_plainly(ex: Any) -> bool:
    """Whether tasks given to ``ex`` would cross to another process by plain pickle.

    This process's executors and the sweep's own pool need no wrapping, and
    neither does Dask, which pickles with cloudpickle itself; any other
    executor (a ProcessPoolExecutor, an MPI pool) gets cloudpickled bytes.
    """
    if isinstance(ex, (InlineExecutor, cf.ThreadPoolExecutor, WorkerPool)):
        return False
    if type(ex).__name__ == "ClientExecutor" and hasattr(ex, "_client"):
        return False
    try:
        import cloudpickle  # noqa: F401
    except ImportError:  # pragma: no cover - a dependency
        return False
    return True


def share_factory(ex: Any, factory_bytes: bytes) -> Any:
    """The factory as each task refers to it: on a Dask cluster sent to every worker once, else the bytes.

    A factory may hold much data (a layout, a measured table); inside every
    task it would travel with each point through the scheduler. Scattered, a
    task carries a key to it, and Dask hands the worker the bytes.
    """
    client = getattr(ex, "_client", None) if type(ex).__name__ == "ClientExecutor" else None
    if client is None:
        return factory_bytes
    try:
        return client.scatter(factory_bytes, broadcast=True, hash=False)
    except Exception:  # noqa: BLE001 - a client that cannot scatter still runs the tasks
        return factory_bytes


def dask_workers(client: Any) -> int:
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:  # noqa: BLE001
        return os.cpu_count() or 1


def death_reason(processes: dict[int, Any], exc: BaseException) -> str:
    """Why a worker process died, from the exit codes of the pool's processes."""
    codes = []
    deadline = time.monotonic() + 1.0
    for p in processes.values():
        # The pool's own thread reaps its processes as it breaks: wait for the codes to settle.
        code = p.exitcode
        while code is None and time.monotonic() < deadline:
            with contextlib.suppress(Exception):
                p.join(0.05)
            code = p.exitcode
        if code is not None and code != 0:
            if code < 0:
                with contextlib.suppress(ValueError):
                    codes.append(f"killed by {signal.Signals(-code).name}")
                    continue
            codes.append(f"exit code {code}")
    # The pool terminates the surviving workers itself: their SIGTERM is not the cause.
    cause = [c for c in codes if c != "killed by SIGTERM"] or codes
    what = "; ".join(sorted(set(cause))) if cause else type(exc).__name__
    hint = " (out of memory?)" if "SIGKILL" in what else ""
    return f"worker process died: {what}{hint}"


def terminate_pool(pool: Any) -> None:
    """Stop an owned process pool now: terminate its workers, drop the queued tasks."""
    if isinstance(pool, WorkerPool):
        pool.terminate()
        return
    procs = list((getattr(pool, "_processes", None) or {}).values())
    for p in procs:
        with contextlib.suppress(Exception):
            p.terminate()
    with contextlib.suppress(Exception):
        pool.shutdown(wait=False, cancel_futures=True)
    deadline = time.monotonic() + 3.0
    for p in procs:
        with contextlib.suppress(Exception):
            p.join(max(0.0, deadline - time.monotonic()))
            if p.is_alive():
                p.kill()


def owns_processes(ex: Any) -> bool:
    """Whether ``ex`` is a process pool whose workers the sweep may terminate and must shut down."""
    return isinstance(ex, (cf.ProcessPoolExecutor, WorkerPool))
