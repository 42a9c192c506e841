"""Does solve()'s memory estimate bound the peak of the call a user makes?

Each case runs qv.solve in its own single-threaded subprocess and records the
process's peak resident set (``resource.getrusage(RUSAGE_SELF).ru_maxrss``)
before the call (after the imports and the cross-section) and after it; the
difference is the call's own peak. Beside it stands what solve() estimated
for the largest grid it solved, ``quorvane.solver.estimate_memory`` (the
number the memory guard compares with the memory available).

Cases, one grid each (``tol=None``, a fixed window and resolution) so the
cell count is known, plus default calls with nested grids:

    diagonal   the 0.50 x 0.22 µm Si strip in silica (diagonal operator, 2N)
    tensorial  a 0.9 x 0.5 µm uniaxial crystal turned 30° about z (4N)

Run (from the repository root):  .venv/bin/python bench/memory_estimate.py [--max-cells N]
Prints one JSON line per case and a markdown table; writes bench/results_memory_estimate.json.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
WINDOW = (-1.5, 1.5, -1.2, 1.2)
DIAGONAL_STEPS = (0.06, 0.03, 0.015, 0.008, 0.005, 0.0035, 0.0025)
TENSORIAL_STEPS = (0.06, 0.03, 0.015, 0.01, 0.0088, 0.008)  # 0.008: 33k cells, past the jump in fill


def _peak() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kB on Linux


def worker(run: dict) -> dict:
    import quorvane as qv
    from quorvane.solver import estimate_memory

    if run["kind"] == "diagonal":
        cs = qv.CrossSection(1.444, [qv.Rectangle((0.0, 0.0), (0.5, 0.22), 3.48)])
        wl, n = 1.55, 2
    else:
        crystal = qv.Material.from_index((2.21, 2.14, 2.14), rotation=qv.rotation_matrix(30))
        cs = qv.CrossSection(1.444, [qv.Rectangle((0.0, 0.0), (0.9, 0.5), crystal)])
        wl, n = 1.55, 2
    kwargs = dict(tol=None, resolution=run["h"], window=WINDOW) if run.get("h") else dict(tol=run["tol"])
    base = _peak()
    t = time.perf_counter()
    modes = qv.solve(cs, wl, n, symmetry=run.get("symmetry", "auto"), **kwargs)
    seconds = time.perf_counter() - t
    peak = _peak()
    grids = [shape for level in modes.info["levels"] for shape in level["grids"].values()]
    cells = max(nx * ny for nx, ny in grids)
    tensorial = run["kind"] == "tensorial"
    return {"cells": cells, "grids": grids, "solve_bytes": peak - base, "baseline_bytes": base,
            "estimate_bytes": estimate_memory(cells, tensorial=tensorial), "seconds": seconds,
            "neff": [float(v.real) for v in modes.neff]}


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--max-cells", type=int, default=400_000)
    parser.add_argument("--output", type=Path, default=HERE / "results_memory_estimate.json")
    parser.add_argument("--table", action="store_true", help="print the table of an earlier run's --output")
    args = parser.parse_args(argv)
    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return
    if args.table:
        table([json.loads(line) for line in args.output.read_text().splitlines()])
        return
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    cells = lambda h: (WINDOW[1] - WINDOW[0]) * (WINDOW[3] - WINDOW[2]) / h ** 2  # noqa: E731 (upper bound)
    runs = [{"kind": "diagonal", "h": h, "symmetry": None} for h in DIAGONAL_STEPS if cells(h) / 4 <= args.max_cells]
    runs += [{"kind": "diagonal", "h": 0.01, "symmetry": "auto"}]
    runs += [{"kind": "tensorial", "h": h} for h in TENSORIAL_STEPS if cells(h) / 4 <= args.max_cells / 8]
    runs += [{"kind": "diagonal", "tol": 1e-3}, {"kind": "diagonal", "tol": 1e-4}, {"kind": "tensorial", "tol": 1e-3}]
    rows = []
    with open(args.output, "w") as out:
        for run in runs:
            proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(run)], env=env,
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                print(f"{run}: failed\n{proc.stderr[-2000:]}", flush=True)
                continue
            rec = dict(run, **json.loads(proc.stdout.strip().splitlines()[-1]))
            out.write(json.dumps(rec) + "\n")
            out.flush()
            rows.append(rec)
            print(json.dumps(rec), flush=True)
    table(rows)


def table(rows: list[dict]) -> None:
    print()
    print("| case | largest grid cells | peak of the call MiB | estimate MiB | estimate / peak | s |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        what = (f"{r['kind']} h={1e3 * r['h']:g} nm, symmetry={r.get('symmetry', 'auto')}" if r.get("h")
                else f"{r['kind']} tol={r['tol']:g} (default call)")
        print(f"| {what} | {r['cells']} | {r['solve_bytes'] / 2**20:.1f} | {r['estimate_bytes'] / 2**20:.1f} | "
              f"{r['estimate_bytes'] / max(r['solve_bytes'], 1):.2f} | {r['seconds']:.1f} |")


if __name__ == "__main__":
    main(sys.argv[1:])
