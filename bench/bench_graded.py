"""The corner-graded grids at tol <= 3e-4 against the plain grids: the calls a user makes, on one core.

On the strip (0.50 x 0.22 µm Si in SiO2, TE0 and TM0) and the rib (the same on
a 90 nm slab spanning the window, TE0), ``qv.solve(cs, 1.55, n)`` and
``qv.solve(cs, 1.55, n, tol=1e-4)``, each in fresh processes of this tree and
of a baseline tree (its own ``.venv``), alternating, the whole process tree
pinned to one core (``taskset -c CORE``: ``workers="auto"`` then resolves to
one process). Per process: the first call (imports done before the clock)
and the minimum of ``--repeats`` later calls. Reported: the minimum over
``--processes`` processes of each, the refinements of each mode, its true
error against bench/estimator_reference.json (five nested plain grids in a
window for 1e-6) and its estimate. Without ``--baseline`` the same tree is run with the grading off
(``CORNER_GRADING = None``) as the "plain" side.

    .venv/bin/python bench/bench_graded.py [--baseline DIR] [--core 13] [--processes 3] [--repeats 5]

Writes bench/out/graded.md.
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
import quorvane.solver.grids as G

struct, tol, repeats, plain = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "plain"
if plain and hasattr(G, "CORNER_GRADING"):
    G.CORNER_GRADING = None
si = qv.Rectangle((0.0, 0.11), (0.5, 0.22), 3.48)
shapes = [si] if struct == "strip" else [si, qv.Rectangle((0.0, 0.045), (40.0, 0.09), 3.48)]
cs = qv.CrossSection(1.444, shapes)
n = 2 if struct == "strip" else 1
kw = {} if tol == "default" else {"tol": float(tol)}
times = []
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for _ in range(repeats + 1):
        t = time.perf_counter()
        modes = qv.solve(cs, 1.55, n, **kw)
        times.append(time.perf_counter() - t)
print(json.dumps({"first": times[0], "later": min(times[1:]),
                  "modes": [[m.label, m.neff.real, m.neff_error, list(m.info["refines"])] for m in modes]}))
"""


def run(python: Path, core: int, struct: str, tol: str, repeats: int, plain: bool) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    out = subprocess.run(["taskset", "-c", str(core), str(python), "-c", CHILD, struct, tol, str(repeats),
                          "plain" if plain else "graded"], capture_output=True, text=True, env=env, cwd="/",
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", type=Path, help="another tree (with its .venv) as the plain side")
    parser.add_argument("--core", type=int, default=13)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "out" / "graded.md")
    args = parser.parse_args(argv)
    ref = json.loads((ROOT / "bench" / "estimator_reference.json").read_text())["structures"]
    sides = [("this tree", ROOT / ".venv" / "bin" / "python", False),
             ("baseline" if args.baseline else "plain grids",
              (args.baseline.resolve() if args.baseline else ROOT) / ".venv" / "bin" / "python", not args.baseline)]
    lines = ["# Corner-graded grids against the plain ones, the calls a user makes (bench/bench_graded.py)", "",
             f"One core (taskset -c {args.core}); first call of a fresh process and the minimum of {args.repeats} "
             f"later calls, each the minimum over {args.processes} processes, the two sides alternating; "
             "error against bench/estimator_reference.json (its own uncertainty 5e-7 to 3.3e-6).", "",
             "| structure | call | side | first call (ms) | later calls (ms) | mode: refinements, error, estimate |",
             "|---|---|---|---|---|---|"]
    ratios = []
    for struct in ("strip", "rib"):
        for tol in ("default", "1e-4"):
            best: dict[str, dict] = {}
            for _ in range(args.processes):
                for name, python, plain in sides:
                    r = run(python, args.core, struct, tol, args.repeats, plain)
                    b = best.setdefault(name, r)
                    b["first"], b["later"] = min(b["first"], r["first"]), min(b["later"], r["later"])
            for name, _, _ in sides:
                r = best[name]
                modes = "; ".join(f"{lab} {'-'.join(map(str, rf))} {n - ref[struct]['modes'][lab]['neff'][0]:+.1e} ± {e:.1e}"
                                  for lab, n, e, rf in r["modes"])
                call = "qv.solve(cs, 1.55, n)" if tol == "default" else "tol=1e-4"
                lines.append(f"| {struct} | {call} | {name} | {r['first'] * 1e3:.0f} | {r['later'] * 1e3:.0f} "
                             f"| {modes} |")
                print(lines[-1], flush=True)
            a, b = best[sides[0][0]], best[sides[1][0]]
            ratios.append(f"{struct}, {tol}: first {a['first'] / b['first']:.2f}, later {a['later'] / b['later']:.2f}")
    lines += ["", "This tree / the other side: " + "; ".join(ratios) + "."]
    print(lines[-1])
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(lines) + "\n")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
