"""The symmetry families solved side by side: the same answer bit for bit, no pool where none is wanted, no hang."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvane as qv
from quorvane import processes
from quorvane.solver import families
from quorvane.sweep import point as sweep_point

STRIP = qv.CrossSection(background=1.444, shapes=[qv.Rectangle(center=(0.0, 0.0), size=(0.5, 0.22), material=3.48)])
FAST = dict(tol=1e-2, max_levels=2)


@pytest.fixture
def eager_pool(monkeypatch):
    """Every round with two families goes to the pool (a worker already started), whatever its cost."""
    monkeypatch.setattr(families, "MIN_OFFLOAD_SECONDS", 0.0)
    monkeypatch.setattr(families, "START_AFTER_SECONDS", 0.0)
    families.shutdown_pool()  # (the solves of other tests may have started one of more workers)
    families.start_pool(2)
    yield
    families.shutdown_pool()


@pytest.fixture
def no_workers(monkeypatch):
    """Any attempt to start a worker fails the test, with the thresholds that would start one at once."""
    monkeypatch.setattr(families, "MIN_OFFLOAD_SECONDS", 0.0)
    monkeypatch.setattr(families, "START_AFTER_SECONDS", 0.0)

    def refuse(*args, **kwargs):
        raise AssertionError("a worker process was started")

    monkeypatch.setattr(families, "Worker", refuse)
    families.shutdown_pool()


def _same(a: qv.ModeSet, b: qv.ModeSet) -> None:
    assert len(a) == len(b) == 2
    for ma, mb in zip(a, b):
        assert ma.family == mb.family and ma.neff == mb.neff and ma.neff_error == mb.neff_error
        assert ma.residual == mb.residual
        for c in ma.fields:
            np.testing.assert_array_equal(ma.fields[c], mb.fields[c])


def test_families_in_the_pool_give_the_serial_answer_bit_for_bit_and_survive_a_killed_worker(eager_pool):
    serial = qv.solve(STRIP, 1.55, 2, workers=1, **FAST)
    assert len(serial.info["families"]) == 2 and len(serial.info["levels"]) == 2
    answered = families._POOL.answered
    _same(serial, qv.solve(STRIP, 1.55, 2, workers=2, **FAST))
    assert families._POOL.answered - answered == 2  # one family of each of the two grids went to the worker
    # Killed while idle (from outside): the next solve replaces it and still gives the same answer.
    (pid,) = families.pool_pids()
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while families._POOL.idle[0].proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    _same(serial, qv.solve(STRIP, 1.55, 2, **FAST))  # "auto": two families, two processes
    assert families.pool_pids() and families.pool_pids() != [pid]


def test_a_worker_killed_mid_task_or_failing_is_answered_here_without_a_hang(monkeypatch):
    monkeypatch.setattr(families, "START_AFTER_SECONDS", 0.0)
    families.shutdown_pool()
    families.start_pool(3)

    def task(value: int, action: str) -> int:  # (local: cloudpickle sends it by value)
        if os.environ.get(processes.IN_WORKER_VARIABLE) == "1":
            if action == "die":
                os.kill(os.getpid(), signal.SIGKILL)
            if action == "fail":
                raise ValueError("only in the worker")
        return value * 10

    try:
        pids = families.pool_pids()
        calls = [families.FamilyCall(task, (i, a), 1.0) for i, a in enumerate(("ok", "die", "fail"))]
        t0 = time.monotonic()
        assert families.run_families(calls, 3) == [0, 10, 20]
        assert time.monotonic() - t0 < 30
        alive = families.pool_pids()
        assert len(alive) == 1 and alive[0] in pids  # the failing worker lives on, the killed one is gone
        # An error of the family's own solve is raised as the serial solve raises it.
        def broken(_: int) -> int:
            raise ZeroDivisionError("in every process")
        with pytest.raises(ZeroDivisionError, match="in every process"):
            families.run_families([families.FamilyCall(broken, (0,), 1.0)] * 2, 2)
    finally:
        families.shutdown_pool()
    assert families.pool_pids() == []


@pytest.mark.parametrize("memory, max_memory, offloaded", [(1e9, 3e9, 1), (2e9, 3e9, 0)])
def test_families_run_at_once_only_if_their_memory_fits_together(monkeypatch, memory, max_memory, offloaded):
    monkeypatch.setattr(families, "START_AFTER_SECONDS", 0.0)
    families.shutdown_pool()
    families.start_pool(2)
    try:
        before = families._POOL.answered
        calls = [families.FamilyCall(divmod, (7, k), 1.0, memory) for k in (2, 3)]
        assert families.run_families(calls, 2, max_memory) == [(3, 1), (2, 1)]
        assert families._POOL.answered - before == offloaded
    finally:
        families.shutdown_pool()


def test_no_pool_for_one_process_a_single_family_or_a_sweep_point(no_workers, monkeypatch):
    qv.solve(STRIP, 1.55, 2, workers=1, **FAST)
    qv.solve(STRIP, 1.55, 1, workers=4, symmetry=None, **FAST)  # one family: nothing to share
    # A sweep's point solves in one process, whatever the caller's solve keywords say.
    payload = {"index": 0, "factory": STRIP, "wavelength": 1.55, "count": 2, "params": {},
               "solve_kwargs": dict(FAST, workers=4)}
    monkeypatch.setattr(sweep_point, "_build", lambda p: STRIP)
    out = sweep_point._solve_point(payload)
    assert out["error"] is None, out["error"]
    # In a process of a caller's multiprocessing pool, and inside a worker of the package's pools (a
    # sweep's), "auto" is one process.
    with monkeypatch.context() as m:
        m.setattr(families.multiprocessing, "parent_process", lambda: object())
        assert families.resolve_workers("auto", 4) == 1
    monkeypatch.setenv(processes.IN_WORKER_VARIABLE, "1")
    assert families.resolve_workers("auto", 4) == 1
    qv.solve(STRIP, 1.55, 2, **FAST)
    assert families.pool_pids() == []


@pytest.mark.parametrize("cores, families_, workers, expected", [
    (8, 2, "auto", 2), (8, 4, "auto", 4), (3, 4, "auto", 3), (1, 2, "auto", 1), (8, 2, 4, 2), (8, 4, 1, 1),
])
def test_auto_takes_a_process_per_family_up_to_the_cores_available(monkeypatch, cores, families_, workers, expected):
    monkeypatch.delenv(processes.IN_WORKER_VARIABLE, raising=False)
    monkeypatch.setattr(families, "available_cores", lambda: cores)
    assert families.resolve_workers(workers, families_) == expected


@pytest.mark.parametrize("workers, error, match", [
    (0, ValueError, "workers must be 'auto' or a positive number"), (-2, ValueError, "workers=1 solves"),
    ("many", ValueError, "got 'many'"), (True, TypeError, "got bool"), (2.0, TypeError, "got float"),
])
def test_workers_is_checked_with_the_fix_named(workers, error, match):
    with pytest.raises(error, match=match):
        qv.solve(STRIP, 1.55, 2, workers=workers)
    with pytest.raises(error, match=match):
        qv.SolveOptions.from_kwargs(workers=workers)


EXIT_SCRIPT = textwrap.dedent("""
    # no main guard: the workers must not run this again
    import numpy as np
    import quorvane as qv
    from quorvane.solver import families
    families.MIN_OFFLOAD_SECONDS = 0.0
    print(*families.start_pool(3), flush=True)
    cs = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])
    kw = dict(boundary="pml")
    a, b = (qv.solve(cs, 1.55, 2, workers=w, **kw) for w in (1, 3))
    same = all(ma.neff == mb.neff and all(np.array_equal(ma.fields[c], mb.fields[c]) for c in ma.fields)
               for ma, mb in zip(a, b))
    print(families._POOL.answered, same, flush=True)
""")


def test_a_script_without_a_main_guard_exits_promptly_and_takes_its_workers_with_it(tmp_path):
    # With a multi-threaded BLAS (which sums in another order than one thread) the workers keep the
    # script's threads: the PML's complex solves differ in the last bits otherwise.
    script = tmp_path / "once.py"
    script.write_text(EXIT_SCRIPT)
    env = {k: v for k, v in os.environ.items() if k not in (processes.IN_WORKER_VARIABLE, "OMP_NUM_THREADS")}
    env["OPENBLAS_NUM_THREADS"] = "4"
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.split("\n")
    pids = [int(p) for p in lines[0].split()]
    assert len(pids) == 2 and len(lines) == 3  # the script ran once
    answered, same = lines[1].split()
    assert int(answered) >= 2 and same == "True"  # its families went out, and came back the same bit for bit
    deadline = time.monotonic() + 10
    while any(_alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(_alive(p) for p in pids)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True
