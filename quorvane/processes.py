"""Worker processes of the package's own pools: fresh interpreters that never run the caller's main script.

A :class:`Worker` is ``python -c BOOTSTRAP TASK_FD RESULT_FD [MODULE ...]``,
the parent's ``sys.path`` handed over before anything is imported (so
``quorvane`` and importable factories resolve to the very files the parent
uses; the current directory, which Python would put first, may hold a
source tree). It imports the modules named, says it is ready, and then
answers each cloudpickled ``(function, args)`` task with a cloudpickled
``("ok", result)`` or ``("error", text)``; the end of its task pipe ends it,
and so does the end of the process that started it. Both ends are our own
processes: nothing read here comes from a file.

Fresh interpreters by default: fork after the core's threads (or a
parent's BLAS threads) could copy a held lock into the child; and unlike
multiprocessing's spawn they never import the caller's ``__main__``, so a
script without a main guard, or a notebook, is safe. Each worker runs
single-threaded BLAS (:data:`SINGLE_THREAD_ENV`), one process per core, unless
the parent asks it to keep its own settings.

A fresh interpreter costs about 0.4 s before its first task (the
interpreter, numpy, the package), which is most of a parallel wavelength
sweep's wall time. Where fork is safe (:func:`fork_is_safe`: Linux, this
process has a single thread, so no lock can be held by a thread that the
child would lack, and its BLAS is told to run one thread, so the child
computes what a fresh single-threaded worker would, to the last bit), a
pool may start its workers with ``Worker(fork=True)`` instead: a few
milliseconds each. The child never returns into the caller's code: it
serves tasks and ends with ``os._exit`` (no atexit handlers, no flushing
of the parent's buffers, no destructors of the parent's objects), starts
its own session, and points every descriptor it inherited, but its two
pipes and the standard streams, at /dev/null: a sibling's or a pool's pipe
held open by it would keep that worker from seeing the end of its task
pipe, and a parent's file must not be written twice. The numbers stay taken,
so an inherited object that closes its descriptor later closes only
/dev/null. ``QUORVANE_WORKER_START=spawn`` turns fork off.

The sweep's pool (:mod:`quorvane.sweep.executors`) and the solve's pool of
symmetry families (:mod:`quorvane.solver.families`) both run these workers.
"""

from __future__ import annotations

import contextlib
import gc
import importlib
import json
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
from multiprocessing.connection import Connection
from typing import Any, Callable, Sequence

__all__ = ["SINGLE_THREAD_ENV", "IN_WORKER_VARIABLE", "THREADS_VARIABLE", "START_VARIABLE", "in_worker",
           "worker_init", "exit_with_parent", "fork_is_safe", "available_cores",
           "WorkerDied", "Worker", "main", "serve"]

#: The single-threaded BLAS of every worker: one process per core, one thread per process.
SINGLE_THREAD_ENV = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}

#: Set in every worker of the package's pools: its solves use no pool of their own (the cores are taken).
IN_WORKER_VARIABLE = "QUORVANE_WORKER_PROCESS"

#: ``python -c BOOTSTRAP TASK_FD RESULT_FD [MODULE ...]``, with the parent's sys.path as JSON in PATH_VARIABLE.
PATH_VARIABLE = "QUORVANE_SWEEP_SYS_PATH"
BOOTSTRAP = ("import json, os, sys; sys.path[:] = json.loads(os.environ.pop('QUORVANE_SWEEP_SYS_PATH')); "
             "from quorvane.processes import main; sys.exit(main(sys.argv))")

#: The first message of a worker: its imports are done.
READY = b"ready"


def in_worker() -> bool:
    """Whether this process is a worker of one of the package's pools (or of a sweep's executor)."""
    return os.environ.get(IN_WORKER_VARIABLE) == "1"


#: Set by a parent whose workers keep its BLAS threads (see :class:`Worker`).
THREADS_VARIABLE = "QUORVANE_WORKER_THREADS"


def worker_init(single_thread: bool = True) -> None:
    """Worker processes: single-threaded BLAS (unless told to keep the parent's), no pools of their own, Ctrl-C
    is the parent's business, and they die with the parent."""
    if single_thread:
        os.environ.update(SINGLE_THREAD_ENV)
    os.environ[IN_WORKER_VARIABLE] = "1"
    with contextlib.suppress(ValueError):  # not the main thread (some executors)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    exit_with_parent()


def exit_with_parent() -> None:
    """End this worker as soon as the process that started it is gone.

    A worker that a pool spawned while the caller was being interrupted is
    not among those it terminates; its siblings hold the task queue's pipe
    open, so it would wait on it for ever, holding the parent's stdout too.
    """
    parent = os.getppid()

    def watch() -> None:
        while True:
            time.sleep(0.5)
            if os.getppid() != parent:
                os._exit(0)

    threading.Thread(target=watch, name="quorvane-parent-watch", daemon=True).start()


def available_cores() -> int:
    """The cores this process may run on (its affinity where the system tells it, else the machine's)."""
    if hasattr(os, "sched_getaffinity"):
        with contextlib.suppress(OSError):
            return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


#: ``spawn`` keeps every worker a fresh interpreter, even where fork would be safe.
START_VARIABLE = "QUORVANE_WORKER_START"


def _threads() -> int:
    """The threads of this process as the kernel counts them (a BLAS pool's too), 0 where it cannot tell."""
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return 0


def fork_is_safe() -> bool:
    """Whether a worker may be this process forked: Linux, one thread, single-threaded BLAS, not turned off.

    One thread: no other thread can hold a lock (the allocator's, the
    interpreter's, a BLAS pool's) at the fork, which the child would then
    wait on for ever. Single-threaded BLAS, as a fresh worker has it
    (:data:`SINGLE_THREAD_ENV`): a pool that starts its threads lazily
    (OpenMP) would otherwise run several in each child, summing in another
    order. A pool that starts them with the library (OpenBLAS) is seen by
    the thread count.
    """
    if not sys.platform.startswith("linux") or not hasattr(os, "fork"):
        return False
    if os.environ.get(START_VARIABLE, "").strip().lower() == "spawn":
        return False
    if any(os.environ.get(k, "1") != "1" for k in SINGLE_THREAD_ENV) or \
            not any(os.environ.get(k) == "1" for k in SINGLE_THREAD_ENV):
        return False
    return _threads() == 1 and threading.active_count() == 1


class _ForkedProcess:
    """A forked worker's process, with the part of ``subprocess.Popen``'s interface the pools use."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.returncode: int | None = None

    def poll(self) -> int | None:
        if self.returncode is None:
            try:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:  # reaped elsewhere
                self.returncode = 0
                return self.returncode
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout: float | None = None) -> int:
        deadline = None if timeout is None else time.monotonic() + timeout
        delay = 0.0005
        while self.poll() is None:
            if deadline is not None and time.monotonic() >= deadline:
                raise subprocess.TimeoutExpired(f"worker {self.pid}", timeout or 0.0)
            time.sleep(delay)
            delay = min(2 * delay, 0.05)
        assert self.returncode is not None
        return self.returncode

    def kill(self) -> None:
        if self.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)


def _forked_child(task_r: int, res_w: int, single_thread: bool) -> None:
    """The child of ``Worker(fork=True)``: serve tasks, then end without returning into the parent's code."""
    code = 1
    try:
        os.setsid()  # its own session, as a spawned worker's: a terminal's Ctrl-C reaches the parent only
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        # What the parent's objects hold stays held and is never collected here; the cyclic
        # collector would otherwise also touch (and copy) every inherited page.
        gc.freeze()
        null = os.open(os.devnull, os.O_RDWR)
        keep = {1, 2, task_r, res_w, null}
        os.dup2(null, 0)
        for fd in os.listdir("/proc/self/fd"):
            if int(fd) not in keep:
                with contextlib.suppress(OSError):  # (the listing's own descriptor is gone already)
                    os.dup2(null, int(fd))
        os.close(null)
        os.environ.pop(PATH_VARIABLE, None)
        code = serve(task_r, res_w, (), single_thread)
    except BaseException:  # noqa: BLE001 - nothing of the parent's may run here
        code = 1
    finally:
        os._exit(code)


class WorkerDied(Exception):
    """The worker process running a task ended before it answered (killed, out of memory, crashed)."""


class Worker:
    """One worker process and its two pipes; ``preload`` names the modules it imports before it is ready.

    ``single_thread``: the worker runs single-threaded BLAS (a sweep's, one
    process per core); False keeps this process's BLAS settings, so that
    the worker's arithmetic is this process's to the last bit (a
    multi-threaded BLAS sums in another order).
    """

    def __init__(self, preload: Sequence[str] = (), single_thread: bool = True, fork: bool = False) -> None:
        task_r, task_w = os.pipe()
        res_r, res_w = os.pipe()
        self.proc: subprocess.Popen[bytes] | _ForkedProcess
        self.forked = bool(fork)
        if self.forked:
            self._fork(task_r, task_w, res_r, res_w, single_thread)
            return
        env = dict(os.environ, **(SINGLE_THREAD_ENV if single_thread else {THREADS_VARIABLE: "keep"}))
        env[IN_WORKER_VARIABLE] = "1"
        env[PATH_VARIABLE] = json.dumps([p for p in sys.path if isinstance(p, str)])
        try:
            # Its own session: a Ctrl-C at the terminal reaches the parent, which stops the workers.
            self.proc = subprocess.Popen([sys.executable, "-c", BOOTSTRAP, str(task_r), str(res_w), *preload],
                                         pass_fds=(task_r, res_w), env=env, stdin=subprocess.DEVNULL,
                                         start_new_session=True, close_fds=True)
        finally:
            os.close(task_r)
            os.close(res_w)
        self.tasks = Connection(task_w, readable=False)
        self.results = Connection(res_r, writable=False)
        self.ready = False
        self.started = time.monotonic()

    def _fork(self, task_r: int, task_w: int, res_r: int, res_w: int, single_thread: bool) -> None:
        """This process forked (the caller has checked :func:`fork_is_safe`): the modules are loaded already."""
        for stream in (sys.stdout, sys.stderr):  # what is buffered is printed once, by the parent
            with contextlib.suppress(Exception):
                stream.flush()
        pid = os.fork()
        if pid == 0:
            os.close(task_w)
            os.close(res_r)
            _forked_child(task_r, res_w, single_thread)
        os.close(task_r)
        os.close(res_w)
        self.proc = _ForkedProcess(pid)
        self.tasks = Connection(task_w, readable=False)
        self.results = Connection(res_r, writable=False)
        self.ready = False
        self.started = time.monotonic()

    def poll_ready(self, timeout: float = 0.0) -> bool:
        """Whether the worker has done its imports (waiting up to ``timeout`` s); False once it has died."""
        if not self.ready:
            try:
                if not self.results.poll(timeout):
                    return False
                self.ready = self.results.recv_bytes() == READY
            except (EOFError, OSError):
                return False
        return self.ready

    def send(self, fn: Callable[..., Any], args: tuple[Any, ...]) -> None:
        """Hand the worker a task (pickled here: an unpicklable task fails in the parent, the worker untouched)."""
        import cloudpickle

        data = cloudpickle.dumps((fn, args))
        try:
            if not self.ready:
                self.ready = self.results.recv_bytes() == READY
            self.tasks.send_bytes(data)
        except (EOFError, OSError) as exc:
            raise WorkerDied(self.death_reason()) from exc

    def receive(self) -> Any:
        """The answer to the task sent; RuntimeError with the task's error text, WorkerDied if the worker died."""
        try:
            kind, value = pickle.loads(self.results.recv_bytes())
        except (EOFError, OSError) as exc:
            raise WorkerDied(self.death_reason()) from exc
        if kind != "ok":
            raise RuntimeError(value)
        return value

    def run(self, fn: Callable[..., Any], args: tuple[Any, ...]) -> Any:
        self.send(fn, args)
        return self.receive()

    def death_reason(self) -> str:
        code: int | None
        try:
            code = self.proc.wait(timeout=5.0)
        except Exception:  # noqa: BLE001 - still alive with its pipe closed: stop it
            self.kill()
            code = self.proc.returncode
        if code is not None and code < 0:
            with contextlib.suppress(ValueError):
                name = signal.Signals(-code).name
                return f"worker process died: killed by {name}" + (" (out of memory?)" if name == "SIGKILL" else "")
        return f"worker process died: exit code {code}"

    def close(self, timeout: float = 5.0) -> None:
        """End the worker: close its task pipe (it exits), kill it if it does not, and reap it."""
        with contextlib.suppress(Exception):
            self.tasks.close()
        try:
            self.proc.wait(timeout=timeout)
        except Exception:  # noqa: BLE001
            self.kill()
        with contextlib.suppress(Exception):
            self.results.close()

    def kill(self) -> None:
        with contextlib.suppress(Exception):
            self.proc.kill()
        with contextlib.suppress(Exception):
            self.proc.wait(timeout=5.0)


def main(argv: list[str]) -> int:
    """The worker's loop (see the module's text): ``argv`` is [program, TASK_FD, RESULT_FD, MODULE ...]."""
    return serve(int(argv[1]), int(argv[2]), argv[3:], os.environ.pop(THREADS_VARIABLE, None) != "keep")


def serve(task_fd: int, result_fd: int, preload: Sequence[str], single_thread: bool) -> int:
    """Answer the tasks read from ``task_fd`` on ``result_fd`` until the task pipe ends (returns the exit code)."""
    import cloudpickle

    # Ctrl-C is the parent's business: it terminates the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    tasks = Connection(task_fd, writable=False)
    results = Connection(result_fd, readable=False)

    worker_init(single_thread=single_thread)
    for name in preload:
        importlib.import_module(name)  # the modules the tasks will use, before the first task waits on them
    try:
        results.send_bytes(READY)
    except (BrokenPipeError, OSError):
        return 0
    while True:
        try:
            msg = tasks.recv_bytes()
        except (EOFError, OSError):
            return 0
        try:
            fn, args = pickle.loads(msg)
            out: tuple[str, object] = ("ok", fn(*args))
        except BaseException as exc:  # noqa: BLE001 - reported to the parent, the worker goes on
            out = ("error", f"{type(exc).__name__}: {exc}")
        try:
            # By value where needed: the modes' cross-section may hold a material
            # defined by a lambda of the factory.
            data = cloudpickle.dumps(out)
        except Exception as exc:  # noqa: BLE001
            data = pickle.dumps(("error", f"the result could not be sent back: {type(exc).__name__}: {exc}"))
        try:
            results.send_bytes(data)
        except (BrokenPipeError, OSError):
            return 0
