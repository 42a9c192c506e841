"""Where a parallel sweep waits: the timeline of the strip's wavelength and width sweeps on N workers.

The same two sweeps as bench_sweep_peers.py (the strip's 21-point wavelength
sweep, 2 modes, and its 26-point width sweep, 3 modes; ``qv.sweep`` as a user
calls it, default tol), each in a fresh process pinned to the first N CPUs
of ``--cpus`` (one thread per process, xarray and scipy.optimize imported
before the clock as in bench_sweep_peers.py). The scheduler's submissions and
results are recorded (the sweep itself is not changed), and the wall time is
cut into:

    before the first task   the pilot solve (a wavelength sweep's), the set-up,
                            the first worker's fork
    anchor phase            first task out -> last anchor back
    points between anchors  last anchor back -> last point back
    after the last point    the tracking, the dataset, closing the pool

with the workers' idle time in each phase (N x the phase's length less the
time tasks were out on workers in it), the sum of the points' own solve times
against the serial sweep's (what running side by side costs each solve: cache,
memory bandwidth, a forked process's first solves), and the longest chain of
tasks that waited on one another (an anchor, then the chain after it).

    .venv/bin/python bench/bench_sweep_waits.py [--workers 1,4,8] [--repeats 3] [--cpus 6-13]
        [--baseline DIR] [--out bench/out/sweep_waits.md]

``--baseline DIR`` runs that tree's .venv too ("before"), interleaved with this one's.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

CHILD = r'''
import os
for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[k] = "1"
import importlib, json, sys, time, warnings
import numpy as np
import quorvane as qv
import xarray  # noqa: F401  (one-time imports before the clock, as in bench_sweep_peers.py)
import scipy.optimize  # noqa: F401
xarray.Dataset({"a": ("x", np.zeros(1))})
sch = importlib.import_module("quorvane.sweep.schedule")
job = json.loads(sys.argv[1])
events = []
t0 = [0.0]
submit, finish = sch.Scheduler._submit, sch.Scheduler._finish


def on_submit(self, p, c, start):
    events.append(("out", int(p), time.perf_counter() - t0[0], "anchor" in self.extra.get(p, {}), c))
    return submit(self, p, c, start)


def on_finish(self, p, c, r):
    events.append(("back", int(p), time.perf_counter() - t0[0], float(r.get("seconds", 0.0)), c))
    return finish(self, p, c, r)


sch.Scheduler._submit, sch.Scheduler._finish = on_submit, on_finish
strip = qv.CrossSection(background=1.444, shapes=[qv.Rectangle(center=(0.0, 0.0), size=(0.5, 0.22), material=3.48)])
kw = dict(progress=False, executor="serial") if job["workers"] == 1 else dict(progress=False,
                                                                            max_workers=job["workers"])
warnings.simplefilter("ignore")
t0[0] = time.perf_counter()
if job["kind"] == "wavelength":
    ds = qv.sweep(strip, wavelength=[1.50 + 0.005 * i for i in range(21)], num_modes=2, **kw)
else:
    ds = qv.sweep(lambda width: strip.replace(0, size=(width, 0.22)), width=[0.30 + 0.02 * i for i in range(26)],
                  wavelength=1.55, num_modes=3, **kw)
wall = time.perf_counter() - t0[0]
print(json.dumps({"wall": wall, "events": events}))
'''


def cpu_list(text: str) -> list[int]:
    out: list[int] = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += list(range(int(lo), int(hi or lo) + 1))
    return out


def run(kind: str, workers: int, cpus: list[int], tree: Path = ROOT) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    chosen = set(cpus[:workers]) if cpus else None
    proc = subprocess.run([str(tree / ".venv" / "bin" / "python"), "-c", CHILD,
                           json.dumps({"kind": kind, "workers": workers})], capture_output=True, text=True,
                          env=env, timeout=600, cwd=tempfile.gettempdir(),
                          preexec_fn=(lambda: os.sched_setaffinity(0, chosen)) if chosen else None)
    if proc.returncode:
        raise RuntimeError(proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def _busy(spans: list[tuple[float, float]], lo: float, hi: float) -> float:
    return sum(max(0.0, min(b, hi) - max(a, lo)) for a, b in spans)


def analyse(res: dict, workers: int) -> dict:
    out_at: dict[int, float] = {}
    spans, solve, anchors_back = [], 0.0, []
    chain_of: dict[int, int] = {}
    prev_in_chain: dict[int, int] = {}
    last_back_in_chain: dict[int, int] = {}
    path: dict[int, float] = {}  # each point's longest chain of waits, up to its return
    for kind, p, t, x, c in res["events"]:
        if kind == "out":
            out_at[p] = t
            chain_of[p] = c
            if c in last_back_in_chain:
                prev_in_chain[p] = last_back_in_chain[c]
            if x:
                anchors_back.append(p)
        else:
            spans.append((t - x, t))  # (the solve itself, as the worker timed it: a queued task is not busy)
            solve += x
            last_back_in_chain[c] = p
    back = {p: t for kind, p, t, _, _ in res["events"] if kind == "back"}
    anchor_set = set(anchors_back)
    first = min(out_at.values())
    anchor_end = max(back[a] for a in anchor_set) if anchor_set else first
    last = max(back.values())
    wall = res["wall"]
    # The longest run of tasks each waiting on the one before (an anchor, then its chain).
    for p in sorted(back, key=back.get):
        path[p] = back[p] - out_at[p] + max(path.get(prev_in_chain.get(p, -1), 0.0),
                                           max((path[a] for a in anchor_set if back[a] <= out_at[p]
                                                and p not in anchor_set), default=0.0))
    return {
        "wall": wall, "first": first, "anchors": anchor_end - first, "between": last - anchor_end,
        "after": wall - last,
        "idle_anchors": workers * (anchor_end - first) - _busy(spans, first, anchor_end),
        "idle_between": workers * (last - anchor_end) - _busy(spans, anchor_end, last),
        "solve": solve, "n_anchors": len(anchor_set), "path": max(path.values()),
    }


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workers", default="1,4,8")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--sweeps", default="wavelength,width")
    ap.add_argument("--cpus", default="", help="CPUs to pin to, e.g. 6-13: a run on N workers takes the first N")
    ap.add_argument("--out", default=str(HERE / "out" / "sweep_waits.md"))
    ap.add_argument("--baseline", type=Path, help="another tree whose .venv runs as 'before', interleaved")
    args = ap.parse_args(argv)
    trees = {"after": ROOT} if args.baseline is None else {"before": args.baseline, "after": ROOT}
    cpus = cpu_list(args.cpus) if args.cpus else []
    counts = [int(w) for w in args.workers.split(",")]
    lines = ["# Where a parallel sweep waits", "",
             f"`{' '.join(['.venv/bin/python', 'bench/bench_sweep_waits.py'] + (argv or sys.argv[1:]))}`; the run of "
             f"least wall time of {args.repeats}, each in a fresh process"
             + (f" pinned to the first N CPUs of {cpus}" if cpus else "") + ". Seconds; idle: worker-seconds "
             "with no task out in that phase; solve: the points' own solve times summed (x: against the "
             "serial sweep's); path: the longest run of tasks each waiting on the one before.", "",
             "| sweep | tree | workers | wall | before the first task | anchor phase (idle) | between anchors (idle) "
             "| after the last point | anchors | solve (x serial) | path |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for kind in args.sweeps.split(","):
        serial_solve: dict[str, float] = {}
        for w in counts:
            runs: dict[str, list[dict]] = {side: [] for side in trees}
            for _ in range(args.repeats):  # (interleaved: a neighbour's load falls on both trees alike)
                for side, tree in trees.items():
                    runs[side].append(analyse(run(kind, w, cpus, tree), w))
            for side in trees:
                best = min(runs[side], key=lambda a: a["wall"])
                serial_solve.setdefault(side, best["solve"])
                print(kind, side, w, {k: round(v, 3) for k, v in best.items()}, flush=True)
                lines.append(f"| {kind} | {side} | {w} | {best['wall']:.3f} | {best['first']:.3f} | "
                             f"{best['anchors']:.3f} ({best['idle_anchors']:.2f}) | {best['between']:.3f} "
                             f"({best['idle_between']:.2f}) | {best['after']:.3f} | {best['n_anchors']} | "
                             f"{best['solve']:.2f} ({best['solve'] / serial_solve[side]:.2f}) | {best['path']:.3f} |")
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
