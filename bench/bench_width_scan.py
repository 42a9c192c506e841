"""The default call's estimate against its true error across a scan of widths.

Silicon strips (n = 3.48) in silica (1.444) of several heights, and the rib
(the strip on a 90 nm slab), 0.25 to 0.60 µm wide in steps of 10 nm, at
λ = 1.55 µm: each width solved as a user calls it, ``qv.solve(cs, 1.55, 2)``,
and against a reference ``qv.solve(cs, 1.55, 2, tol=1e-5)`` (its own window,
so the walls' share of the error counts too). Per mode: the error, the
estimate, their ratio and the grids' refinements; per structure the largest
error / estimate and how many estimates miss (beyond the reference's own
estimate, and strictly).

Two grids used to end the default call where their corners' bracket met tol;
where the smooth and the corners' terms have opposite signs that bracket
misses (7.2 times on TE0 of a 0.34 x 0.15 µm strip), which is what this scan
finds. ``--baseline DIR`` runs the same widths with that tree's package
(its ``.venv``) side by side; the references are solved once, by this tree.

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_width_scan.py \
        [--heights 0.15,0.22,0.30] [--rib] [--baseline DIR] [--step 0.01]

Writes bench/out/width_scan.md (and the references to bench/out/width_scan_ref.json).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ONE_THREAD = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}

CHILD = r"""
import json, sys, warnings
import quorvane as qv
kind, height, widths, tol = sys.argv[1], float(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
out = {}
for w in widths:
    shapes = [qv.Rectangle((0, 0), (w, height), 3.48)]
    if kind == "rib":
        shapes.append(qv.Rectangle((0, -height / 2 + 0.045), (40.0, 0.09), 3.48))
    cs = qv.CrossSection(1.444, shapes)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        modes = qv.solve(cs, 1.55, 2) if tol == "default" else qv.solve(cs, 1.55, 2, tol=float(tol))
    out[f"{w:.3f}"] = {m.label: [m.neff.real, m.neff_error, [float(r) for r in m.info.get("refines", ())]]
                       for m in modes}
print(json.dumps(out))
"""


def _run(python: Path, kind: str, height: float, widths: list[float], tol: str) -> dict:
    env = dict(os.environ, **ONE_THREAD)
    env.pop("PYTHONPATH", None)
    out = subprocess.run([str(python), "-c", CHILD, kind, str(height), json.dumps(widths), tol], capture_output=True,
                         text=True, env=env, cwd="/", check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--heights", default="0.15,0.22,0.30", help="strip heights (µm), comma-separated")
    parser.add_argument("--rib", action="store_true", help="also the 0.22 µm rib on its 90 nm slab")
    parser.add_argument("--step", type=float, default=0.01, help="width step (µm)")
    parser.add_argument("--baseline", type=Path, help="another tree (with its .venv) to run side by side")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "out" / "width_scan.md")
    args = parser.parse_args(argv)
    count = int(round((0.60 - 0.25) / args.step)) + 1
    widths = [round(0.25 + args.step * i, 6) for i in range(count)]
    cases = [("strip", float(h)) for h in args.heights.split(",")] + ([("rib", 0.22)] if args.rib else [])
    trees = {"this tree": ROOT} | ({"baseline": args.baseline.resolve()} if args.baseline else {})
    ref_file = args.out.with_name("width_scan_ref.json")
    refs = json.loads(ref_file.read_text()) if ref_file.exists() else {}
    lines = ["# The default call's estimate across a width scan (bench/bench_width_scan.py)", "",
             f"λ = 1.55 µm; widths {widths[0]:g}-{widths[-1]:g} µm in steps of {args.step:g}; `qv.solve(cs, 1.55, 2)` "
             "against `tol=1e-5` (its estimate is the reference's uncertainty). Miss: |error| > estimate; "
             "beyond ref.: |error| > estimate + the reference's uncertainty.", "",
             "| structure | tree | estimates | misses | beyond ref. | largest error / estimate (at) "
             "| largest estimate / max(error, ref. unc.) | grids |", "|---|---|---|---|---|---|---|---|"]
    rows = []
    for kind, height in cases:
        key = f"{kind} {height:.3f}"
        if key not in refs or set(refs[key]) != {f"{w:.3f}" for w in widths}:
            refs[key] = _run(ROOT / ".venv" / "bin" / "python", kind, height, widths, "1e-5")
            ref_file.parent.mkdir(exist_ok=True)
            ref_file.write_text(json.dumps(refs, indent=1) + "\n")
        for tree, path in trees.items():
            got = _run(path / ".venv" / "bin" / "python", kind, height, widths, "default")
            stats = []
            grids: dict[str, int] = {}
            for w, modes in got.items():
                for label, (neff, est, refines) in modes.items():
                    ref = refs[key][w].get(label)
                    if ref is None:
                        continue
                    err = abs(neff - ref[0])
                    stats.append((err / est, err, est, ref[1], float(w), label))
                    name = f"{label} " + "-".join(f"{r:g}" for r in refines)
                    grids[name] = grids.get(name, 0) + 1
                    rows.append(dict(structure=key, tree=tree, width=float(w), mode=label, error=neff - ref[0],
                                     estimate=est, reference_uncertainty=ref[1], refines=refines))
            worst = max(stats)
            lines.append(f"| {kind} {height:g} µm | {tree} | {len(stats)} | {sum(s[1] > s[2] for s in stats)} "
                         f"| {sum(s[1] > s[2] + s[3] for s in stats)} | {worst[0]:.2f} ({worst[5]} at {worst[4]:g} µm) "
                         f"| {max(s[2] / max(s[1], s[3]) for s in stats):.1f} "
                         f"| {', '.join(f'{k} ({v})' for k, v in sorted(grids.items()))} |")
            print(lines[-1], flush=True)
    args.out.parent.mkdir(exist_ok=True)
    args.out.write_text("\n".join(lines) + "\n")
    args.out.with_suffix(".json").write_text(json.dumps(rows, indent=1) + "\n")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    sys.exit(main())
