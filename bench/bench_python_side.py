"""The Python around the core calls of a solve: a fresh process's first solve, and later ones.

On the strip (0.50 x 0.22 µm Si in SiO2, both modes) and the rib (the same on
a 90 nm slab, TE0), with the calls a user makes, ``qv.solve(cs, 1.55, n)`` and
``tol=1e-4``. Each run is a fresh interpreter that imports quorvane, times
its first solve, then ``--later`` more solves of the same structure; the
seconds inside the core calls (``quorvane.core._core_call``) are counted
apart, and the rest of each solve is "around" them: rasterising, grids,
start vectors, classification, matching, extrapolation, unfolding, labels.

With ``--baseline DIR`` every process of this tree is followed by one of that
tree's (its ``.venv``), so that both see the same machine. Figures are the
minimum over ``--processes`` processes (each column on its own: total, core
and around), the later calls' the minimum over all their solves. The indices
of both trees are compared bit for bit.

One thread (OMP/OpenBLAS/MKL at 1; OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE kept,
as for every core benchmark), one core (QUORVANE_BENCH_CORE, else the last
this process may use).

    .venv/bin/python bench/bench_python_side.py [--baseline /path/to/other/tree] [--processes 7] [--later 7]

Writes bench/out/python_side.md.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CHILD = r"""
import json, sys, time, warnings
import quorvane as qv
from quorvane import core as C

struct, tol, later = sys.argv[1], sys.argv[2], int(sys.argv[3])
si = qv.Rectangle((0.0, 0.11), (0.5, 0.22), 3.48)
shapes = [si] if struct == "strip" else [si, qv.Rectangle((0.0, 0.045), (40.0, 0.09), 3.48)]
cs = qv.CrossSection(1.444, shapes)
n = 2 if struct == "strip" else 1
kw = {} if tol == "default" else {"tol": float(tol)}
inside = [0.0]
original = C._core_call


def timed(*args):
    t = time.perf_counter()
    try:
        return original(*args)
    finally:
        inside[0] += time.perf_counter() - t


C._core_call = timed
runs = []
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for _ in range(1 + later):
        inside[0] = 0.0
        t = time.perf_counter()
        modes = qv.solve(cs, 1.55, n, **kw)
        runs.append((time.perf_counter() - t, inside[0]))
print(json.dumps({"runs": runs, "neff": [[m.label, m.neff.real.hex(), float(m.neff_error).hex()] for m in modes]}))
"""


def _one_core() -> None:
    # One thread is one core: with more, the default workers="auto" may hand families to worker processes.
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {int(os.environ.get("QUORVANE_BENCH_CORE", max(os.sched_getaffinity(0))))})


def run(python: Path, struct: str, tol: str, later: int) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    out = subprocess.run([str(python), "-c", CHILD, struct, tol, str(later)], capture_output=True, text=True,
                         env=env, cwd="/", check=True, preexec_fn=_one_core)
    return json.loads(out.stdout.strip().splitlines()[-1])


def summary(results: list[dict]) -> dict:
    """Minima (ms) of the first solves' total, core and around, and of the later solves'."""
    first = [r["runs"][0] for r in results]
    later = [run for r in results for run in r["runs"][1:]]
    out = {"first": [min(t for t, _ in first), min(c for _, c in first), min(t - c for t, c in first)]}
    if later:
        out["later"] = [min(t for t, _ in later), min(c for _, c in later), min(t - c for t, c in later)]
    return {k: [1e3 * v for v in vals] for k, vals in out.items()}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", type=Path, help="another tree (with its .venv) to run side by side")
    parser.add_argument("--processes", type=int, default=7)
    parser.add_argument("--later", type=int, default=7, help="solves after the first in each process")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "out" / "python_side.md")
    args = parser.parse_args(argv)
    trees = [("this tree", ROOT)] + ([("baseline", args.baseline.resolve())] if args.baseline else [])
    head = " | ".join(f"{name}: total | core | around" for name, _ in trees)
    lines = ["# The Python around the core calls (bench/bench_python_side.py)", "",
             f"One thread, one core; the minimum over {args.processes} fresh processes (each column on its own), "
             f"the later calls' over {args.later} solves in each; ms.", "",
             f"| structure | call | solve | {head} |", "|---|---|---|" + "---|" * (3 * len(trees))]
    same = []
    for struct in ("strip", "rib"):
        for tol in ("default", "1e-4"):
            results: dict[str, list[dict]] = {name: [] for name, _ in trees}
            for _ in range(args.processes):
                for name, tree in trees:
                    results[name].append(run(tree / ".venv" / "bin" / "python", struct, tol, args.later))
            sums = {name: summary(r) for name, r in results.items()}
            call = "qv.solve(cs, 1.55, n)" if tol == "default" else "tol=1e-4"
            for which in ("first", "later"):
                cells = " | ".join("{:.1f} | {:.1f} | {:.1f}".format(*sums[name][which]) for name, _ in trees)
                lines.append(f"| {struct} | {call} | {which} | {cells} |")
                print(lines[-1], flush=True)
            neffs = {name: r[0]["neff"] for name, r in results.items()}
            same.append(f"- {struct}, {call}: " + ("indices bit for bit the same in both trees"
                                                     if len({json.dumps(v) for v in neffs.values()}) == 1
                                                     else f"indices differ: {neffs}"))
    if len(trees) > 1:
        lines += [""] + same
        print("\n".join(same))
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(lines) + "\n")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
