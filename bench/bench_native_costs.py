"""The costs around the real eigen path, before and after, side by side in one run.

"Before" is the baseline tree's environment (``--before``, default
``--before``: the array entry point answering with lists),
"after" this tree's (.venv: the same entry point answering with numpy
arrays, ``arrays=True``, which ``solve_on_grid`` asks for). Every process runs
on one thread with the machine's OpenBLAS settings kept (both sides are the
core), PYTHONPATH unset.

1. One core call as ``solve_on_grid`` makes it, in this tree: the final
   level's call of the strip's default solve and the finest of ``tol=1e-4``,
   answered as lists (then converted by ``from_core_result``) and as arrays;
   best of ``--calls`` alternating calls in one process.
2. ``qv.solve`` on the strip as a user calls it (the default call and
   ``tol=1e-4``), each run in its own process, before and after alternating.
3. Peak memory per cell: ``qv.solve_on_grid`` of the strip on uniform grids
   (one mode, krylov_dim 6, as bench/peers/memory_quorvane.py; and 8 modes on
   one grid at the default krylov_dim, where the answer's fields weigh more
   than the factors) and
   ``qv.solve(..., tol=None, resolution=h, symmetry=None)`` (one graded grid,
   h = 8, 5, 3.5, 2.5 nm), each in its own process; the solve's own peak is the growth of the
   process's peak resident set over the call. The largest grid this machine
   can solve is where the fitted growth bytes = a cells^(1+p) (the two largest
   uniform grids) reaches the memory available now.

Writes bench/out/native_costs.md (``--out``).

    .venv/bin/python bench/bench_native_costs.py [--repeats 5] --before OTHER_TREE/.venv/bin/python
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
UNIFORM = ((100, 80), (200, 160), (400, 320), (600, 480), (800, 640))
SOLVE_STEPS = (0.008, 0.005, 0.0035, 0.0025)
MANY_MODES_SHAPE, MANY_MODES = (200, 160), 8  # many modes: the answer's fields outweigh the factors


def strip():
    import quorvane as qv

    return qv.CrossSection(1.444, [qv.Rectangle((0.0, 0.0), (0.5, 0.22), 3.48)])


# ---------------------------------------------------------------------------
# children


def calls_child(calls: int) -> dict:
    """Lists against arrays on the captured calls, in this tree."""
    import numpy as np

    import quorvane as qv
    from quorvane import _core
    from quorvane import core as direct

    captured: list[tuple] = []
    original = direct._core_call

    def recording(grid, e, m, tensorial, arithmetic, pmc, num_modes, neff_guess, direction, opts):
        captured.append((grid, e, m, tensorial, arithmetic, pmc, num_modes, neff_guess, direction, dict(opts)))
        return original(grid, e, m, tensorial, arithmetic, pmc, num_modes, neff_guess, direction, opts)

    direct._core_call = recording
    picked = {}
    try:
        for label, kw in (("default call, final level", {}), ("tol=1e-4, finest level", {"tol": 1e-4})):
            captured.clear()
            qv.solve(strip(), 1.55, num_modes=2, **kw)
            picked[label] = max(captured, key=lambda c: c[0].size)
    finally:
        direct._core_call = original

    entry = _core.solve_diagonal_sparse_real_py
    rows = {}
    for label, call in picked.items():
        grid = call[0]
        times: dict[str, list[float]] = {"lists": [], "arrays": []}
        results = {}
        for _ in range(calls):
            for form in ("lists", "arrays"):
                def patched(*a, arrays, **k):
                    return entry(*a, arrays=form == "arrays", **k)

                _core.solve_diagonal_sparse_real_py = patched
                try:
                    t = time.perf_counter()
                    out = original(*call[:9], dict(call[9]))
                    res = direct.from_core_result(grid, 1.55, out)
                    times[form].append(time.perf_counter() - t)
                finally:
                    _core.solve_diagonal_sparse_real_py = entry
                results[form] = res
        same = all(np.array_equal(results["lists"].fields[c], results["arrays"].fields[c]) for c in res.fields)
        same = same and np.array_equal(results["lists"].neff, results["arrays"].neff)
        rows[label] = {"cells": grid.size, "shape": [grid.nx, grid.ny], "method": res.method, "same": bool(same),
                       **{f: min(v) for f, v in times.items()},
                       **{f"{f}_median": float(np.median(v)) for f, v in times.items()}}
    return rows


def solve_child(tol: str) -> dict:
    import quorvane as qv

    kw = {} if tol == "default" else {"tol": float(tol)}
    t0 = time.perf_counter()
    modes = qv.solve(strip(), 1.55, num_modes=2, **kw)
    seconds = time.perf_counter() - t0
    return {"seconds": seconds, "neff": [[m.neff.real, m.neff.imag] for m in modes],
            "levels": len(modes.info["levels"])}


def memory_child(run: dict) -> dict:
    import numpy as np

    import quorvane as qv

    cs = strip()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    t0 = time.perf_counter()
    if run["kind"] == "grid":
        nx, ny = run["shape"]
        grid = qv.Grid(np.linspace(-1.5, 1.5, nx + 1), np.linspace(-1.2, 1.2, ny + 1))
        raster = qv.rasterize(cs, grid, 1.55)
        modes = run.get("modes", 1)
        res = qv.solve_on_grid(grid, raster.eps, raster.mu, wavelength=1.55, num_modes=modes, neff_guess=2.5,
                               **({"krylov_dim": 6} if modes == 1 else {}))
        cells, neff, method = grid.size, res.neff[0].real, res.method
    else:
        modes = qv.solve(cs, 1.55, 2, tol=None, resolution=run["h"], symmetry=None)
        (nx, ny), = modes.info["levels"][-1]["grids"].values()
        cells, neff = nx * ny, modes[0].neff.real
        method = ", ".join(modes.info["levels"][-1]["method"])
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return {"cells": int(cells), "shape": [int(nx), int(ny)], "neff": float(neff), "method": str(method),
            "solve_bytes": peak - base, "seconds": seconds}


# ---------------------------------------------------------------------------
# parent


def run_child(python: str, *args: str) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(ONE_THREAD)
    out = subprocess.run([python, __file__, "--child", *args], check=True, capture_output=True, text=True,
                         env=env, cwd="/").stdout
    return json.loads(out.strip().splitlines()[-1])


def available_bytes() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def largest_cells(rows: list[dict], room: int) -> tuple[float, float]:
    """Cells at which bytes = a cells^(1+p), through the two largest grids, reaches `room`; and p."""
    (c1, b1), (c2, b2) = [(r["cells"], r["solve_bytes"]) for r in rows[-2:]]
    q = math.log(b2 / b1) / math.log(c2 / c1)
    q = max(q, 1.0)
    return c2 * (room / b2) ** (1.0 / q), q - 1.0


def report(calls: dict, solves: dict, memory: dict, names: dict, repeats: int, room: int) -> str:
    lines = ["# Costs around the real eigen path, before and after (bench/bench_native_costs.py)", "",
             f"Written by `bench/bench_native_costs.py` ({time.strftime('%Y-%m-%d', time.gmtime())}, one thread, "
             f"Debian's OpenBLAS with the machine's settings). Before: `{names['before']}`; after: "
             f"`{names['after']}`.", "",
             "One core call as `solve_on_grid` makes it (this tree; best of the alternating calls; the call and "
             "`from_core_result`): the lists the entry point answers with by default against `arrays=True`:", "",
             "| call | cells | lists ms | arrays ms | saved ms | saved | same values |",
             "|---|---:|---:|---:|---:|---:|---|"]
    for label, r in calls.items():
        lines.append(f"| {label} | {r['cells']} | {1e3 * r['lists']:.1f} | {1e3 * r['arrays']:.1f} | "
                     f"{1e3 * (r['lists'] - r['arrays']):.1f} | {1 - r['arrays'] / r['lists']:.0%} | {r['same']} |")
    lines += ["", f"`qv.solve(strip, 1.55, num_modes=2)` as a user calls it, {repeats} runs a side, each in its own "
              "process, alternating:", "",
              "| call | before s (best / median) | after s (best / median) | after / before (best) | levels | "
              "max \\|Δneff\\| |", "|---|---:|---:|---:|---:|---:|"]
    for label, res in solves.items():
        b, a = res["before"], res["after"]
        bs, as_ = sorted(x["seconds"] for x in b), sorted(x["seconds"] for x in a)
        dn = max(abs(complex(*p) - complex(*q)) for p, q in zip(b[0]["neff"], a[0]["neff"]))
        lines.append(f"| {label} | {bs[0]:.3f} / {bs[len(bs) // 2]:.3f} | {as_[0]:.3f} / {as_[len(as_) // 2]:.3f} | "
                     f"{as_[0] / bs[0]:.2f} | {a[0]['levels']} | {dn:.1e} |")
    lines += ["", "Peak memory: the growth of the process's peak resident set over one call (each in its own "
              "process):", "",
              "| call | grid | cells | method | before MiB | after MiB | before kB/cell | after kB/cell |",
              "|---|---|---:|---|---:|---:|---:|---:|"]
    for key, pair in memory.items():
        b, a = pair["before"], pair["after"]
        what = (f"solve_on_grid, {key.split(', ')[1]}" if key.startswith("solve_on_grid")
                else f"qv.solve, {key.split(', ')[1]}")
        lines.append(f"| {what} | {a['shape'][0]} × {a['shape'][1]} | {a['cells']} | {a['method']} | "
                     f"{b['solve_bytes'] / 2 ** 20:.0f} | {a['solve_bytes'] / 2 ** 20:.0f} | "
                     f"{b['solve_bytes'] / b['cells'] / 1e3:.2f} | {a['solve_bytes'] / a['cells'] / 1e3:.2f} |")
    grid_rows = {side: [pair[side] for key, pair in memory.items() if key.endswith(", 1 mode")]
                 for side in ("before", "after")}
    lines += ["", f"The largest grid this machine can solve with `solve_on_grid` (memory available now: "
              f"{room / 2 ** 30:.1f} GiB; growth fitted as a cells^(1+p) through the two largest grids):", "",
              "| side | p | largest grid, cells | unknowns |", "|---|---:|---:|---:|"]
    for side, rows in grid_rows.items():
        cells, p = largest_cells(rows, room)
        lines.append(f"| {side} | {p:.2f} | {cells:.3g} | {2 * cells:.3g} |")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--calls", type=int, default=15)
    parser.add_argument("--before", help="the python of the tree to compare against (its .venv/bin/python)")
    parser.add_argument("--after", default=str(ROOT / ".venv" / "bin" / "python"))
    parser.add_argument("--max-cells", type=int, default=600_000)
    parser.add_argument("--out", default=str(ROOT / "bench" / "out" / "native_costs.md"))
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if not args.child and not args.before:
        parser.error("--before is needed: the python of another tree's environment, e.g. ../old/.venv/bin/python")
    if args.child:
        kind, *rest = args.child
        if kind == "calls":
            result = calls_child(int(rest[0]))
        elif kind == "solve":
            result = solve_child(rest[0])
        else:
            result = memory_child(json.loads(rest[0]))
        print(json.dumps(result))
        return 0
    sides = {"before": args.before, "after": args.after}
    calls = run_child(args.after, "calls", str(args.calls))
    print("calls", calls, file=sys.stderr, flush=True)
    solves = {}
    for label, tol in (("default (tol=1e-3)", "default"), ("tol=1e-4", "1e-4")):
        res: dict[str, list] = {"before": [], "after": []}
        for _ in range(args.repeats):
            for side, python in sides.items():
                res[side].append(run_child(python, "solve", tol))
        solves[label] = res
        print(label, {k: [round(x["seconds"], 3) for x in v] for k, v in res.items()}, file=sys.stderr, flush=True)
    memory = {}
    runs = [{"kind": "grid", "shape": s} for s in UNIFORM if s[0] * s[1] <= args.max_cells]
    runs += [{"kind": "grid", "shape": MANY_MODES_SHAPE, "modes": MANY_MODES}]
    runs += [{"kind": "solve", "h": h} for h in SOLVE_STEPS]
    for run in runs:
        if run["kind"] == "grid":
            count = run.get("modes", 1)
            key = f"solve_on_grid {run['shape'][0]} x {run['shape'][1]}, {count} mode" + ("s" if count > 1 else "")
        else:
            key = f"solve, h = {1e3 * run['h']:g} nm, 2 modes, no symmetry"
        memory[key] = {side: run_child(python, "memory", json.dumps(run)) for side, python in sides.items()}
        print(key, {s: round(v["solve_bytes"] / v["cells"]) for s, v in memory[key].items()}, file=sys.stderr,
              flush=True)
    text = report(calls, solves, memory, sides, args.repeats, available_bytes())
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
