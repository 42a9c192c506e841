"""The points of a sweep handed to an executor: chains of warm starts, retries, a broken executor, Ctrl-C.

The serpentine order is cut into contiguous chains (one per worker, or, for
a sweep that carries its anchors' corrections, each anchor alone and the
points between anchors in short runs cut by the points alone); each chain
has at most one point in flight, and its next point starts from the
previous one's modes. A point whose worker died is retried once, alone (all
points in flight when a worker died run one at a time, so a second death
names its point for sure); a solve that raised is a failed point, not
retried. Finished points are checkpointed as they come.
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import math
import pickle
import uuid
import warnings
from typing import Any, Callable

import numpy as np

from ..sweep_dataset import FINISHED, Record
from ..sweep_layout import Layout
from .checkpoint import Writer
from .executors import (WorkerDied, WorkerPool, death_reason, owns_processes, pickle_by_value, pickles_plainly,
                        run_pickled, single_thread_environment, terminate_pool)
from .point import anchor_schedule, carry_plan, run_point

__all__ = ["chains_of", "anchors_of", "blocks_of", "interior_chains", "chain_tasks", "gated_chains", "Scheduler",
           "ANCHOR_SPACING", "INTERIOR_LEVELS", "BLOCK_POINTS"]


def chains_of(order: list[int], todo: list[int], workers: int) -> list[list[int]]:
    """Contiguous pieces of the serpentine ``order``, one per worker: warm starts survive inside each."""
    if not todo:
        return []
    n_chains = max(1, min(workers, len(todo)))
    return [list(c) for c in np.array_split(np.array(order, dtype=int), n_chains) if len(c)]


#: Points between two anchors (full solves) when the sweep carries their correction.
ANCHOR_SPACING = 10

#: Nested grids solved at a point between anchors: None for one fewer than the anchors'.
INTERIOR_LEVELS: int | None = None

#: Points of one chain between anchors at most. Where the sweep's chains are cut decides each point's
#: warm start (its neighbour, or the anchor before it), and a warm start decides the window and the
#: start vectors, so the values: the cuts depend on the points alone, never on the worker count or on
#: timing, and a sweep gives the same values, bit for bit, serially and on any number of workers. Short
#: chains keep the workers busy where the points differ much in cost (the strip's width sweep: 0.06 s a
#: point at one width, 0.3 s where a mode near its cut-off widens the window); each chain still starts
#: warm from the anchor before it. That width sweep on 8 workers: 0.93-1.04 s in chains of two against
#: 0.97-1.11 s in chains of three (four runs each, interleaved), serially 3.11 s against 3.10 s.
BLOCK_POINTS = 2


def anchors_of(todo: list[int], spacing: int = ANCHOR_SPACING) -> list[int]:
    """The anchor points of the pending points ``todo`` (in serpentine order): both ends and about
    every ``spacing``-th point, spread evenly.

    They depend on the points alone, not on the workers: the carried corrections, and so the values,
    come out the same on any number of them.
    """
    n = len(todo)
    if n < 3:
        return list(todo)
    gaps = max(math.ceil((n - 1) / max(spacing, 1)), 1)
    pos = sorted({int(round(x)) for x in np.linspace(0, n - 1, gaps + 1)})
    return [todo[i] for i in pos]


def blocks_of(inner: list[int], gap: dict[int, tuple[int, int]], size: int = BLOCK_POINTS) -> list[list[int]]:
    """The points between anchors cut into chains: each gap between two anchors into runs of at most
    ``size`` neighbours, of near-equal lengths (the points alone decide the cuts: see BLOCK_POINTS)."""
    out: list[list[int]] = []
    k = 0
    while k < len(inner):
        run = [inner[k]]
        while k + len(run) < len(inner) and gap[inner[k + len(run)]] == gap[inner[k]]:
            run.append(inner[k + len(run)])
        k += len(run)
        pieces = math.ceil(len(run) / max(size, 1))
        out += [list(c) for c in np.array_split(np.array(run, dtype=int), pieces)]
    return out


def _inner_points(todo: list[int], anchors: list[int]) -> tuple[list[int], dict[int, tuple[int, int]]]:
    """The pending points between anchors, in order, and the two anchors about each."""
    inner: list[int] = []
    gap: dict[int, tuple[int, int]] = {}
    is_anchor = set(anchors)
    for a, b in zip(anchors, anchors[1:]):
        for p in todo[todo.index(a) + 1:todo.index(b)]:
            if p not in is_anchor:
                inner.append(p)
                gap[p] = (a, b)
    return inner, gap


def chain_tasks(chain: list[int], gap: dict[int, tuple[int, int]], pos: dict[int, int], data: dict[int, Any],
                starts: dict[int, Any], seconds: dict[int, float] | None = None,
                levels: int | None = None) -> tuple[dict[int, Any], Any, float]:
    """A chain between anchors, once its anchors are solved: each point's correction to carry (extra
    task fields), the chain's warm start (the anchor before it) and its predicted cost (from the
    anchors' solve times ``seconds``, interpolated along the order; the point count without them).

    A point whose anchors left nothing to carry (failed, one grid, another level count) is solved
    in full.
    """
    levels = INTERIOR_LEVELS if levels is None else levels
    extra: dict[int, Any] = {}
    cost = 0.0
    for p in chain:
        a, b = gap[p]
        t = (pos[p] - pos[a]) / (pos[b] - pos[a])
        da, db = data.get(a), data.get(b)
        plan = carry_plan(anchor_schedule(da), anchor_schedule(db), levels)
        if plan is not None:
            extra[p] = {"carry": {"levels": plan, "t": t, "a": da, "b": db, "span": (pos[a], pos[p], pos[b])}}
        ta, tb = (seconds or {}).get(a, math.nan), (seconds or {}).get(b, math.nan)
        cost += (1.0 - t) * ta + t * tb if ta > 0 and tb > 0 else ta if ta > 0 else tb if tb > 0 else 1.0
    return extra, starts.get(gap[chain[0]][0]), cost


def interior_chains(order: list[int], todo: list[int], anchors: list[int], data: dict[int, Any],
                    starts: dict[int, Any], levels: int | None = None,
                    seconds: dict[int, float] | None = None) -> tuple[list[list[int]], list[Any], dict[int, Any]]:
    """The points between anchors as contiguous chains (:func:`blocks_of`), each started warm from
    the anchor before it, and each point's correction to carry: (chains, first starts, extra task
    fields).

    The dearest chains first, by the solve times ``seconds`` of the anchors about each chain (the
    order of the points otherwise): the order they are handed out in, which changes no value. See
    :func:`chain_tasks`.
    """
    pos = {p: i for i, p in enumerate(order)}
    inner, gap = _inner_points(todo, anchors)
    chains = blocks_of(inner, gap)
    planned = [(c, *chain_tasks(c, gap, pos, data, starts, seconds, levels)) for c in chains]
    if seconds:
        planned.sort(key=lambda x: -x[3])
    extra = {p: e for _, ex, _, _ in planned for p, e in ex.items()}
    return [c for c, *_ in planned], [st for _, _, st, _ in planned], extra


def gated_chains(order: list[int], todo: list[int], anchors: list[int], levels: int | None = None,
                 block: int = BLOCK_POINTS) -> tuple[list[tuple[list[int], set[int]]], Callable[..., Any]]:
    """The chains between anchors (:func:`blocks_of`, at most ``block`` points each), each with the
    anchors it waits for, and how to open one (:func:`chain_tasks` with the anchors' results): a
    chain goes out as soon as the anchors about its points are solved, not when the last anchor is
    (a width sweep's dear wide end keeps the cheap narrow end waiting otherwise)."""
    pos = {p: i for i, p in enumerate(order)}
    inner, gap = _inner_points(todo, anchors)
    chains = blocks_of(inner, gap, block)

    def open_chain(chain: list[int], data: dict[int, Any], starts: dict[int, Any],
                   seconds: dict[int, float]) -> tuple[dict[int, Any], Any, float]:
        return chain_tasks(chain, gap, pos, data, starts, seconds, levels)

    return [(c, {x for p in c for x in gap[p]}) for c in chains], open_chain


def _indices_by_family(pairs: list[tuple[str, float]]) -> dict[str, list[float]]:
    """(family, index) pairs as each family's indices, highest first (its modes by rank)."""
    out: dict[str, list[float]] = {}
    for fam, n in pairs:
        out.setdefault(fam, []).append(n)
    return {f: sorted(ns, reverse=True) for f, ns in out.items()}


class Scheduler:
    """The state of a running sweep: what each chain does next, what is in flight, what finished.

    ``status``, ``reason`` and ``records`` are the sweep's own lists, updated
    in place; ``point_warnings`` collects each finished point's warnings.
    """

    def __init__(self, ex: Any, owned: bool, lay: Layout, chains: list[list[int]], base: dict[str, Any],
                 count: int, records: dict[int, Record], status: list[str], reason: list[str], writer: Writer,
                 bar: Any, extra: dict[int, dict[str, Any]] | None = None,
                 starts: list[Any] | None = None,
                 gated: tuple[list[tuple[list[int], set[int]]], Callable[..., Any]] | None = None) -> None:
        self.ex, self.owned, self.lay, self.chains, self.base, self.count = ex, owned, lay, chains, base, count
        self._positions = {q: i for i, q in enumerate(lay.order)}  # each point's place in the order
        self.records, self.status, self.reason, self.writer, self.bar = records, status, reason, writer, bar
        n = len(lay.point_params)
        self.attempts = [0] * n
        self.cursor = [0] * len(chains)  # position in each chain
        # warm start of each chain's next point (the first: a given one, e.g. the nearest anchor's)
        self.prev: list[Any] = list(starts) if starts is not None else [None] * len(chains)
        self.extra = extra or {}  # more of a point's task (an anchor's flag, the correction it carries)
        self.anchors: dict[int, Any] = {}  # what the anchor points pass to the points between them
        self.kept_starts: dict[int, Any] = {}  # the anchors' warm starts, for the chains between them
        self.busy = [False] * len(chains)
        self.inflight: dict[cf.Future[Any], tuple[int, int]] = {}
        self.suspects: list[tuple[int, int]] = []  # (point, chain) in flight when a worker died: retried alone
        self.known: dict[int, Any] = {}  # worker processes seen, for the exit code of one that died
        self.point_warnings: dict[int, list[tuple[str, str, str]]] = {}
        self.submit_broken = False
        self.interrupted = False
        # Chains waiting for their anchors (see gated_chains), and how to open one.
        self.gated: list[tuple[list[int], set[int]]] = list(gated[0]) if gated is not None else []
        self.open_chain: Callable[..., tuple[dict[int, Any], Any, float]] | None = \
            gated[1] if gated is not None else None
        # An executor that pickles its tasks with plain pickle (a process pool of the caller's)
        # gets them as cloudpickled bytes, and sends the results back the same way: points
        # whose parameters or materials are lambdas travel as they do to the sweep's own workers.
        self.by_value = pickles_plainly(ex)
        self.closing: WorkerPool | None = None  # the sweep's own pool, once done (close_pool)

    # -- one point

    def _payload(self, p: int, start: Any) -> dict[str, Any]:
        return dict(self.base, index=p, params=self.lay.point_params[p],
                    wavelength=float(self.lay.point_wavelength[p]), start=start, nonce=uuid.uuid4().hex,
                    **self.extra.get(p, {}))

    def _unwrap(self, r: Any) -> Any:
        return pickle.loads(r) if self.by_value else r

    def _submit(self, p: int, c: int, start: Any) -> None:
        if self.submit_broken:
            return
        fut: cf.Future[Any]
        try:
            if self.by_value:
                try:
                    blob = pickle_by_value((run_point, (self._payload(p, start),)))
                except Exception as exc:  # noqa: BLE001 - this point cannot travel: it fails, the sweep goes on
                    fut = cf.Future()
                    fut.set_exception(TypeError(f"the point cannot be sent to the executor's processes: {exc}"))
                else:
                    fut = self.ex.submit(run_pickled, blob)
            else:
                fut = self.ex.submit(run_point, self._payload(p, start))
        except cf.BrokenExecutor:
            # A process pool of the caller's breaks as soon as one of its workers dies,
            # before the sweep has seen that task's result.
            self.submit_broken = True
            return
        self.inflight[fut] = (p, c)
        self.busy[c] = True

    def _next_point(self, c: int) -> int | None:
        chain = self.chains[c]
        while self.cursor[c] < len(chain):
            p = chain[self.cursor[c]]
            if self.status[p] in FINISHED:
                self.cursor[c] += 1
                self.prev[c] = None  # no fields of checkpointed points: the next solve starts cold
                continue
            return p
        return None

    def _start_for(self, p: int, start: Any) -> Any:
        """The warm start of point ``p`` from the previous point's modes ``start``, or None (a cold solve).

        A warm solve keeps the previous families and counts, so a mode appearing above cut-off
        further on is found only by a cold solve: an incomplete set (fewer guided modes than
        asked) starts a point only between two anchors that guide the same modes, family by
        family, as the start (no mode appears or vanishes between them). Such a start carries no
        window: the point sizes its own from the start's indices, as a cold solve does from its
        pre-solve's (a geometry's window follows the modes' decay, which the anchors' estimates
        cannot speak for). So the start must be the point's neighbour in the order, and each of
        its indices must lie between the anchors', rising towards the point: a window sized for
        lower indices than the point's holds its modes' tails (sized for higher ones, from a
        neighbour on the other side, it would be too narrow; from an anchor several points back,
        a mode near its cut-off there widened it several times over).
        """
        carry = self.extra.get(p, {}).get("carry")
        if carry is not None and carry["span"][1] - carry["span"][0] == 1:
            # (a chain passing an anchor: the anchor, not the chain's previous point, is the neighbour)
            start = self.kept_starts.get(self.lay.order[carry["span"][0]]) or start
        if start is None or len(start["modes"]) == self.count:
            return start
        src = start.get("point")
        if carry is None or src is None or abs(self._position(p) - self._position(src)) != 1:
            return None
        mine = _indices_by_family([(fam, n.real) for n, fam, _, _ in start["modes"]])
        at_a = _indices_by_family([(e[0], complex(e[1][-1]).real) for e in carry["a"]])
        at_b = _indices_by_family([(e[0], complex(e[1][-1]).real) for e in carry["b"]])
        if set(mine) != set(at_a) or set(mine) != set(at_b):
            return None
        rising = (at_a[f][r] <= n <= at_b[f][r] for f, ns in mine.items() for r, n in enumerate(ns))
        if any(len(ns) != len(at_a[f]) or len(ns) != len(at_b[f]) for f, ns in mine.items()) or not all(rising):
            return None
        return dict(start, modes=[(n, fam, None, lam) for n, fam, _, lam in start["modes"]])

    def _position(self, p: int) -> int:
        return self._positions[p]

    def _save(self, force: bool = False) -> None:
        self.writer.save(self.records, self.status, self.reason, force)

    def _finish(self, p: int, c: int, r: dict[str, Any]) -> None:
        if r.get("error"):
            self.status[p], self.reason[p] = "failed", r["error"]
            self.prev[c] = None
        else:
            caught = r.get("warnings") or []
            self.point_warnings[p] = caught
            missed = [msg for mod, name, msg in caught if name == "AccuracyWarning"]
            self.status[p], self.reason[p] = ("inaccurate", "; ".join(missed)) if missed else ("done", "")
            start = r.pop("start", None)
            if start is not None:
                start["point"] = p  # (where it was solved: see _start_for)
            anchor = r.pop("anchor", None)
            if anchor is not None:
                self.anchors[p] = anchor
                self.kept_starts[p] = start if start is not None and start["modes"] else None
                self._reanchor(p, c, anchor)
            # (an incomplete set is a warm start only where both anchors agree: see _start_for)
            self.prev[c] = start if start is not None and start["modes"] else None
            self.records[p] = r
        self.cursor[c] += 1
        self.bar.update(1)
        self._save()

    def _reanchor(self, p: int, c: int, anchor: Any) -> None:
        """A point between anchors that was solved in full after all (its modes did not pair with
        both anchors') is the left anchor of the points after it in its chain, up to the same right one."""
        here = self.extra.get(p, {}).get("carry")
        if here is None:
            return
        _, at, right = here["span"]
        for q in self.chains[c][self.cursor[c] + 1:]:
            carry = self.extra.get(q, {}).get("carry")
            if carry is None or carry["span"][2] != right or carry["b"] is not here["b"]:
                break
            if anchor_schedule(anchor) != anchor_schedule(carry["b"]):
                break  # other grids: the points keep their own anchors
            pos = carry["span"][1]
            carry.update(a=anchor, t=(pos - at) / (right - at), span=(at, pos, right))

    def _failed(self, p: int, c: int, exc: Exception) -> None:
        """The worker, not the solve, failed on point ``p``: retry it (alone after a death), or give up."""
        self.attempts[p] += 1
        if isinstance(exc, cf.BrokenExecutor):
            why = death_reason(self.known, exc)
        elif isinstance(exc, WorkerDied):
            why = str(exc)
        else:
            why = f"worker failed: {type(exc).__name__}: {exc}"
        self.prev[c] = None
        if self.attempts[p] >= 2:
            self.status[p], self.reason[p] = "failed", f"{why}; retried once"
            self.cursor[c] += 1
            self.bar.update(1)
            self._save()
        elif isinstance(exc, (cf.BrokenExecutor, WorkerDied)):
            self.suspects.append((p, c))
            self.reason[p] = why
        # else: resubmitted by the next round, cold

    # -- the loop

    def _open_gates(self) -> None:
        """Chains whose anchors are all finished join the round, the dearest first."""
        # (a failed anchor opens them too: its points are then solved in full)
        ready = [g for g in self.gated if all(self.status[a] in FINISHED or self.status[a] == "failed"
                                              for a in g[1])]
        if not ready:
            return
        self.gated = [g for g in self.gated if g not in ready]
        seconds = {a: float(self.records[a].get("seconds", math.nan)) for g in ready for a in g[1]
                   if a in self.records}
        assert self.open_chain is not None
        opened: list[tuple[list[int], dict[int, Any], Any, float]] = [
            (chain, *self.open_chain(chain, self.anchors, self.kept_starts, seconds)) for chain, _ in ready]
        opened.sort(key=lambda x: -x[3])
        for chain, extra, start, _ in opened:
            self.extra.update(extra)
            self.chains.append(chain)
            self.cursor.append(0)
            self.prev.append(start)
            self.busy.append(False)

    def _submit_round(self) -> None:
        if self.gated:
            self._open_gates()
        if self.suspects:
            # After a worker died, the points that were in flight run one at a time,
            # so a second death names its point for sure.
            if not self.inflight:
                p, c = self.suspects.pop(0)
                self._submit(p, c, None)
            return
        for c in range(len(self.chains)):
            if self.busy[c]:
                continue
            nxt = self._next_point(c)
            if nxt is not None:
                self._submit(nxt, c, self._start_for(nxt, self.prev[c]))

    def _collect(self, done: set[cf.Future[Any]]) -> bool:
        """Take the finished futures' results; True when the executor broke as a whole."""
        broken = False
        for fut in done:
            p, c = self.inflight.pop(fut)
            self.busy[c] = False
            try:
                r = self._unwrap(fut.result())
            except Exception as exc:  # noqa: BLE001 - the worker, not the solve, failed
                self._failed(p, c, exc)
                broken = broken or isinstance(exc, cf.BrokenExecutor)
                continue
            self._finish(p, c, r)
        return broken

    def _broke(self) -> None:
        """Only an executor the caller gave can break as a whole (the sweep's own pool loses just
        the dead worker's task); it cannot be rebuilt from here. Keep what is finished, leave the
        rest pending for a resume, and say so."""
        for fut, (p, c) in list(self.inflight.items()):
            with contextlib.suppress(Exception):
                self._finish(p, c, self._unwrap(fut.result(timeout=0)))
                continue
            self.reason[p] = "not solved: the executor broke"
        self.inflight.clear()
        for p, _ in self.suspects:
            self.reason[p] = "not solved: the executor broke (a worker process died)"
        warnings.warn(f"the executor broke (a worker process died); the sweep stops with "
                      f"{sum(s in FINISHED for s in self.status)} of {len(self.status)} points solved. Run it "
                      f"again with a checkpoint to resume, or pass executor=None for a pool "
                      f"the sweep owns (it replaces dead workers)", RuntimeWarning, stacklevel=5)

    def _loop(self) -> None:
        while True:
            self._submit_round()
            self.known.update(getattr(self.ex, "_processes", None) or {})
            if self.submit_broken:
                done: set[cf.Future[Any]] = set()
                broken = True
            else:
                if not self.inflight:
                    break
                if isinstance(self.ex, WorkerPool):
                    self.ex.start()  # (its first round went out, one fork after another: the rest fork now)
                done, _ = cf.wait(list(self.inflight), timeout=0.25, return_when=cf.FIRST_COMPLETED)
                broken = False
            broken = self._collect(done) or broken
            if broken:
                self._broke()
                break
        if self.writer.dirty:
            self._save(force=True)  # the final state, whatever writes were spaced out

    def _stop(self) -> None:
        """Ctrl-C: stop the workers now and keep what is finished."""
        self.interrupted = True
        if self.owned and owns_processes(self.ex):
            terminate_pool(self.ex)
        else:
            for fut in self.inflight:
                fut.cancel()
            with contextlib.suppress(Exception):
                self.ex.shutdown(wait=False, cancel_futures=True)
        self._save(force=True)

    def run(self, release: Callable[[], None], final: bool = True) -> None:
        """Solve every pending point; ``release`` frees what the sweep shared with the executor.

        ``final=False`` keeps the executor, the shared factory and the progress
        bar for another round of chains (unless interrupted).
        """
        try:
            with (single_thread_environment() if self.owned else contextlib.nullcontext()):
                self._loop()
        except KeyboardInterrupt:
            self._stop()
        finally:
            if final or self.interrupted:
                self.bar.close()
                release()
                if self.owned and not self.interrupted and owns_processes(self.ex):
                    if isinstance(self.ex, WorkerPool):
                        # Closed once the sweep has built its dataset (close_pool): eight workers
                        # exiting at once (the kernel unmapping what each allocated) slowed the
                        # dataset's 22 ms to 32-37 ms on the same cores.
                        self.closing = self.ex
                    else:
                        self.ex.shutdown(wait=True)

    def close_pool(self) -> None:
        """End the sweep's own pool without waiting for its workers (WorkerPool.close_soon)."""
        pool, self.closing = self.closing, None
        if pool is not None:
            pool.close_soon()
