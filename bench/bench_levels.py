"""Where the time of a solve goes: every core call of the default call and of ``tol=1e-4``, per level.

On the strip (0.50 x 0.22 µm Si in SiO2, both modes) and the rib (the same on
a 90 nm slab, TE0), with the call a user makes, ``qv.solve(cs, 1.55, n)`` and
``tol=1e-4``. Each core call is named by what made it (the pre-solve, a
lateral layer's one-dimensional solve, level k of a family) with its grid,
unknowns and the seconds inside the core; what the solve spends outside the
core calls (rasterising, grids, start vectors, matching, extrapolation,
labels) is the remainder. The minimum of ``--repeats`` solves is kept.

With ``--baseline DIR`` the same runs use that tree's package (its
``.venv``), alternating with this tree's in one run, so that the table holds
before and after side by side. One thread (OMP/OpenBLAS pinned to 1; the
machine's OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE kept, as for every core
benchmark), on one core (the last this process may use, or
QUORVANE_BENCH_CORE): with more, the default call may solve families in
worker processes.

    .venv/bin/python bench/bench_levels.py [--baseline /path/to/other/tree] [--repeats 5]

Writes bench/out/levels.md.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CHILD = r"""
import json, sys, time, traceback, warnings
import quorvane as qv
from quorvane import core as C

struct, tol, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
si = qv.Rectangle((0.0, 0.11), (0.5, 0.22), 3.48)
shapes = [si] if struct == "strip" else [si, qv.Rectangle((0.0, 0.045), (40.0, 0.09), 3.48)]
cs = qv.CrossSection(1.444, shapes)
n = 2 if struct == "strip" else 1
kw = {} if tol == "default" else {"tol": float(tol)}

calls = []
original = C._core_call


def recording(grid, *args):
    stack = [f.name for f in traceback.extract_stack()]
    kind = ("pre-solve" if "presolve" in stack else "lateral layer" if "_layer_index" in stack
            else "level" if "solve_levels" in stack else "other")
    t = time.perf_counter()
    out = original(grid, *args)
    calls.append({"kind": kind, "grid": [grid.nx, grid.ny], "unknowns": 2 * grid.nx * grid.ny,
                  "seconds": time.perf_counter() - t})
    return out


C._core_call = recording
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    qv.solve(cs, 1.55, n, **kw)
    best = None
    for _ in range(repeats):
        calls.clear()
        t = time.perf_counter()
        modes = qv.solve(cs, 1.55, n, **kw)
        total = time.perf_counter() - t
        if best is None or total < best[0]:
            best = (total, list(calls), modes)
total, made, modes = best
levels = modes.info["levels"]
# name the level calls: in each level the families in order (a family may stop before the others)
names = [(k, fam) for k, lv in enumerate(levels) for fam in lv["grids"]]
it = iter(names)
for c in made:
    if c["kind"] == "level":
        shape = tuple(c["grid"])
        for k, fam in it:
            if tuple(levels[k]["grids"][fam]) == shape:
                c["kind"] = f"level {k} ({levels[k].get('refine', 2 ** k)}) {fam}"
                break
print(json.dumps({"total": total, "calls": made,
                  "modes": [[m.label, m.neff.real, m.neff_error] for m in modes]}))
"""


def _one_core() -> None:
    # One thread is one core: the default workers="auto" would hand families to worker processes, whose
    # core calls this process neither waits for alone nor records.
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {int(os.environ.get("QUORVANE_BENCH_CORE", max(os.sched_getaffinity(0))))})


def run(python: Path, struct: str, tol: str, repeats: int) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    out = subprocess.run([str(python), "-c", CHILD, struct, tol, str(repeats)], capture_output=True, text=True,
                         env=env, cwd="/", check=True, preexec_fn=_one_core)
    return json.loads(out.stdout.strip().splitlines()[-1])


def table(label: str, r: dict) -> list[str]:
    core = sum(c["seconds"] for c in r["calls"])
    lines = [f"**{label}**: {r['total'] * 1e3:.0f} ms in all, {core * 1e3:.0f} ms in {len(r['calls'])} core calls, "
             f"{(r['total'] - core) * 1e3:.0f} ms around them; "
             + ", ".join(f"{m[0]} {m[1]:.6f} ± {m[2]:.1e}" for m in r["modes"]), "",
             "| call | grid | unknowns | core ms |", "|---|---|---|---|"]
    for c in r["calls"]:
        lines.append(f"| {c['kind']} | {c['grid'][0]} x {c['grid'][1]} | {c['unknowns']} | {c['seconds'] * 1e3:.1f} |")
    return lines + [""]


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", type=Path, help="another tree (with its .venv) to run side by side")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "out" / "levels.md")
    args = parser.parse_args(argv)
    trees = [("this tree", ROOT)] + ([("baseline", args.baseline.resolve())] if args.baseline else [])
    lines = ["# Where the time of a solve goes (bench/bench_levels.py)", "",
             "One thread; the minimum of %d solves; every core call with its grid and the seconds inside the core."
             % args.repeats, ""]
    summary = ["| structure | call | " + " | ".join(f"{name} total ms | core ms | around ms" for name, _ in trees)
               + " |", "|---|---|" + "---|---|---|" * len(trees)]
    details: list[str] = []
    for struct in ("strip", "rib"):
        for tol in ("default", "1e-4"):
            results = [(name, run(tree / ".venv" / "bin" / "python", struct, tol, args.repeats)) for name, tree in trees]
            cells = []
            for name, r in results:
                core = sum(c["seconds"] for c in r["calls"])
                cells.append(f"{r['total'] * 1e3:.0f} | {core * 1e3:.0f} | {(r['total'] - core) * 1e3:.0f}")
                details += table(f"{struct}, {tol}, {name}", r)
            summary.append(f"| {struct} | {'qv.solve(cs, 1.55, n)' if tol == 'default' else 'tol=1e-4'} | "
                           + " | ".join(cells) + " |")
            print(summary[-1], flush=True)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(lines + summary + [""] + details) + "\n")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
