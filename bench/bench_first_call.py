"""The first ``qv.solve`` of a fresh process, core call by core call, before and after.

A user's script solves once: its first solve meets every pattern for the first
time (UMFPACK's symbolic analyses), memory that no call has touched yet (page
faults of the LU's blocks, the heap's growth) and code that has not run yet.
This benchmark runs ``qv.solve(cs, 1.55, n)`` (the strip, 0.50 x 0.22 µm Si in
SiO2, both modes; the rib, the same on a 90 nm slab, TE0) as the first solve
of fresh processes of two trees, alternating, pinned to one core (so
``workers="auto"`` resolves to this process) with one BLAS thread and the
machine's OpenBLAS settings (both sides are the core). The stage clock
(bench/tools/stage_clock.h, preloaded) times UMFPACK's and ARPACK's entry
points inside each core call; ``getrusage`` counts its minor page faults.

Reported per tree: the solve's minimum over the processes and its median, and
for each core call of the first solve (in call order) the minimum over the
processes of its wall time, symbolic analysis, numeric factorisation,
triangular solves, ARPACK's own time, operator applications and page faults.
A second solve of the same structure in the same process is timed too (its
patterns met before, its memory reused), as a whole and call by call: the
difference is what is paid once.

    .venv/bin/python bench/bench_first_call.py --baseline /path/to/other/tree [--core 5] [--processes 7]

Writes bench/out/first_call.md.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
ONE_THREAD = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}

CHILD = r"""
import ctypes, json, resource, sys, time
import quorvane as qv
import quorvane.core as C

class Clock(ctypes.Structure):
    _fields_ = ([(n, ctypes.c_double) for n in ("first_symbolic_start", "last_numeric_end", "last_eupd_end",
                                                "symbolic_s", "numeric_s", "solve_s", "refinement_steps",
                                                "naupd_s", "neupd_s")]
                + [(n, ctypes.c_int64) for n in ("solves", "naupd_calls", "arpack_iterations", "arpack_op_count")]
                + [(n, ctypes.c_double) for n in ("lu_entries", "lu_flops", "strategy_used")])

lib = ctypes.CDLL(None)
lib.quorvane_stage_clock.restype = ctypes.POINTER(Clock)
real = C._core.solve_diagonal_sparse_real_py
calls = []

class Timed:
    def __getattr__(self, name):
        return getattr(C._untimed, name)

    def solve_diagonal_sparse_real_py(self, *a, **kw):
        lib.quorvane_stage_clock_reset()
        f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t = time.perf_counter()
        out = real(*a, **kw)
        t = time.perf_counter() - t
        f1 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        c = lib.quorvane_stage_clock().contents
        calls.append(dict(grid=f"{a[0]}x{a[1]}", modes=a[10], wall=t, symbolic=c.symbolic_s, numeric=c.numeric_s,
                          solves=c.solve_s, arpack=c.naupd_s + c.neupd_s, ops=c.arpack_op_count, faults=f1 - f0))
        return out

C._untimed = C._core
C._core = Timed()
si = qv.Rectangle((0.0, 0.11), (0.5, 0.22), 3.48)
name = sys.argv[1]
shapes = [si] if name == "strip" else [si, qv.Rectangle((0.0, 0.045), (40.0, 0.09), 3.48)]
cs, n = qv.CrossSection(1.444, shapes), (2 if name == "strip" else 1)
out = {}
for label in ("first", "second"):
    calls.clear()
    t = time.perf_counter()
    modes = qv.solve(cs, 1.55, n)
    out[label] = dict(solve=time.perf_counter() - t, calls=list(calls), neff=[m.neff.real for m in modes])
print(json.dumps(out))
"""


def build_clock(build_dir: Path) -> Path:
    from bench_native import build_clock as build

    return build(build_dir)


def run(python: Path, clock: Path, name: str, core: int) -> dict:
    env = dict(os.environ, **ONE_THREAD, LD_PRELOAD=str(clock))
    env.pop("PYTHONPATH", None)
    out = subprocess.run(["taskset", "-c", str(core), str(python), "-c", CHILD, name], capture_output=True,
                         text=True, env=env, cwd="/", check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def best_calls(rs: list[dict], which: str) -> list[dict]:
    """Per core call of the ``which`` solve ("first" or "second"), each figure's minimum over the processes."""
    ncalls = min(len(r[which]["calls"]) for r in rs)
    best = []
    for i in range(ncalls):
        cs = [r[which]["calls"][i] for r in rs]
        best.append({k: (min(c[k] for c in cs) if k not in ("grid", "modes") else cs[0][k]) for k in cs[0]})
    return best


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", type=Path, required=True, help="the tree before (with its .venv)")
    parser.add_argument("--core", type=int, default=5, help="the one core every process is pinned to")
    parser.add_argument("--processes", type=int, default=7, help="fresh processes per tree and structure")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "out" / "first_call.md")
    args = parser.parse_args(argv)
    clock = build_clock(ROOT / "build" / "stage-clock")
    trees = {"before": args.baseline.resolve(), "after": ROOT}
    lines = ["# The first qv.solve of a fresh process (bench/bench_first_call.py)", "",
             f"One core (taskset -c {args.core}), one thread; {args.processes} fresh processes per tree and "
             "structure, the trees alternating. ms; per call the minimum over the processes.", ""]
    for name in ("strip", "rib"):
        runs: dict[str, list[dict]] = {"before": [], "after": []}
        for _ in range(args.processes):
            for side, tree in trees.items():
                runs[side].append(run(tree / ".venv" / "bin" / "python", clock, name, args.core))
        lines += [f"## {name}, qv.solve(cs, 1.55, {2 if name == 'strip' else 1})", "",
                  "| tree | first solve min | median | core calls (sum of minima) | second solve min | "
                  "its core calls | neff |", "|---|---|---|---|---|---|---|"]
        per_call: dict[str, list[dict]] = {}
        again: dict[str, list[dict]] = {}
        for side, rs in runs.items():
            first = [r["first"]["solve"] for r in rs]
            second = [r["second"]["solve"] for r in rs]
            per_call[side], again[side] = best_calls(rs, "first"), best_calls(rs, "second")
            lines.append(f"| {side} | {1e3 * min(first):.1f} | {1e3 * statistics.median(first):.1f} | "
                         f"{1e3 * sum(c['wall'] for c in per_call[side]):.1f} | {1e3 * min(second):.1f} | "
                         f"{1e3 * sum(c['wall'] for c in again[side]):.1f} | "
                         + ", ".join(f"{x:.7f}" for x in rs[0]["first"]["neff"]) + " |")
        lines += ["", "Core calls of the first solve, before \\| after (wall, second solve: the same call with its "
                  "pattern met and its memory reused):", "",
                  "| call | grid | modes | wall | wall, second solve | symbolic | numeric | solves | ARPACK | "
                  "operator applications | page faults |", "|---|---|---|---|---|---|---|---|---|---|---|"]
        for i, (b, a) in enumerate(zip(per_call["before"], per_call["after"])):
            pair = lambda k: f"{1e3 * b[k]:.2f} \\| {1e3 * a[k]:.2f}"  # noqa: E731
            b2, a2 = (again[side][i] if i < len(again[side]) else None for side in ("before", "after"))
            later = (f"{1e3 * b2['wall']:.2f} \\| {1e3 * a2['wall']:.2f}" if b2 is not None and a2 is not None
                     and b2["grid"] == b["grid"] and a2["grid"] == a["grid"] else "-")
            lines.append(f"| {i} | {a['grid']} | {a['modes']} | {pair('wall')} | {later} | {pair('symbolic')} | "
                         f"{pair('numeric')} | {pair('solves')} | {pair('arpack')} | {b['ops']} \\| {a['ops']} | "
                         f"{b['faults']} \\| {a['faults']} |")
        lines.append("")
        print("\n".join(lines[-(len(per_call['after']) + 12):]), flush=True)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(lines) + "\n")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
