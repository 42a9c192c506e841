"""quorvane's side of the time-to-accuracy benchmark, on the high-level ``quorvane.solve``.

The same structures as ``run_peers.py`` (strip and rib; the geometry constants
are imported from there). The rib's slab is a Rectangle 40 µm wide, longer
than ten wavelengths, so ``solve`` treats it as a layer: it spans the window
and neither sizes nor centres it (exactly the peers' slab spanning their
window; the reference was computed in 4 to 8 µm wide windows).

Series (each setting one call; a series differs only in its accuracy knob):

    user             qv.solve(cs, 1.55, n) and qv.solve(cs, 1.55, n, tol=1e-4):
                     the calls a user makes, which time_to_accuracy.py
                     reports against the peers at 1e-3 and 1e-4.

    tol              qv.solve(cs, 1.55, n, tol=t): the default path (mirror
                     symmetry, walls, nested graded grids, Richardson),
                     t = 3e-3 ... 3e-5; neff_error goes into error_estimate.
    tol first=55nm   the same with resolution=0.055 (the first grid twice as
                     coarse as the default): what a coarser start buys.
    tol nosym        the default path with symmetry=None: what symmetry buys.
    single           tol=None, resolution=h: one graded grid, no extrapolation.
    single nested    tol=None, resolution=h, growth scaled with h so that the
                     single grid is the default path's mapping subdivided
                     (its step field is h (1 + 0.2 d / 27.5 nm), as the
                     nested grids of the tol series).

Every setting runs in its own single-threaded subprocess of the project's
``.venv``, pinned to one core as the peers' (``run_peers.one_core``: the
default call's families then stay in this process), (OMP/OPENBLAS/MKL_NUM_THREADS=1; OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE kept as the machine sets them, for the core's serial
OpenBLAS), ``--repeats`` times (default 2); the minimum times are kept.
``solve_s`` is the wall time of the ``qv.solve`` call (pre-solve, grids,
rasterisation, every core solve, extrapolation); ``script_s`` the whole
subprocess from interpreter start to the printed result, ``import quorvane``
included. Output: ``results_quorvane.json``, JSON lines in the format of
``run_peers.py``, read by ``time_to_accuracy.py``.

Run (from the repository root):  .venv/bin/python bench/peers/run_quorvane.py [--quick] [--structure strip|rib]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import run_peers as geo  # noqa: E402  (geometry constants only; nothing of the peers is imported)

SLAB_LENGTH = 40.0  # µm, > 10 wavelengths: a layer for solve()
# About the default path's first finest step on the strip (λ / (16 n_Si); the rib's is 0.09 / 4) and
# the growth of its mapping: a single grid at step h with growth 1 + 0.2 h / BASE_STEP is that
# mapping subdivided BASE_STEP / h times.
BASE_STEP = min(0.22 / 8.0, geo.WAVELENGTH / (16.0 * geo.N_SI))
BASE_GROWTH = 1.2

TOLS = (3e-3, 1e-3, 3e-4, 1e-4, 3e-5)
SINGLE_STEPS = (0.02, 0.01, 0.005, 0.0035)
NESTED_REFINE = (2, 4, 8)


def cross_section(structure: str):
    """The strip or the rib as a quorvane CrossSection, centred as in run_peers.py."""
    import quorvane as qv

    si_height = geo.SI_TOP - geo.SI_BOTTOM
    shapes = [qv.Rectangle(center=(0.0, 0.5 * (geo.SI_TOP + geo.SI_BOTTOM)), size=(geo.CORE_WIDTH, si_height),
                           material=geo.N_SI)]
    if structure == "rib":
        shapes.append(qv.Rectangle(center=(0.0, 0.5 * (geo.SLAB_TOP + geo.SI_BOTTOM)),
                                   size=(SLAB_LENGTH, geo.SLAB_TOP - geo.SI_BOTTOM), material=geo.N_SI))
    elif structure != "strip":
        raise ValueError(f"unknown structure {structure!r}")
    return qv.CrossSection(background=geo.N_SIO2, shapes=shapes)


def solve_one(run: dict) -> dict:
    """One qv.solve of ``run`` in this process: the modes, the solve time and what the grids were."""
    import quorvane as qv

    cs = cross_section(run["structure"])
    start = time.perf_counter()
    modes = qv.solve(cs, geo.WAVELENGTH, geo.NUM_MODES[run["structure"]], **run["kwargs"])
    solve_s = time.perf_counter() - start
    levels = modes.info["levels"]
    cells = sum(nx * ny for nx, ny in levels[-1]["grids"].values())
    return {
        "found": [{"label": m.label, "neff": [m.neff.real, m.neff.imag], "error": m.neff_error,
                   "te": float(m.te_fraction), "family": m.family} for m in modes],
        "solve_s": solve_s, "cells_finest": cells, "unknowns": 2 * cells,
        "grids": [{"step_nm": 1e3 * lv["step"], "grids": {k: list(v) for k, v in lv["grids"].items()}}
                  for lv in levels],
        "window": list(modes.info["window"]), "boundary": modes.info["boundary"],
    }


def plan(quick: bool, structures: tuple[str, ...]) -> list[dict]:
    runs = []

    def add(structure, series, setting, **kwargs):
        runs.append({"solver": "quorvane", "structure": structure, "series": series,
                     "setting": f"{series} {setting}", "kwargs": kwargs})

    for structure in structures:
        # The calls a user makes: the default (tol=1e-3) and tol=1e-4, reported as such
        # by time_to_accuracy.py (not the best setting per accuracy).
        add(structure, "user", "default")
        add(structure, "user", "tol=1e-4", tol=1e-4)
        tols = (1e-3,) if quick else TOLS
        for t in tols:
            add(structure, "tol", f"{t:g}", tol=t)
        if quick:
            continue
        for t in (3e-3, 1e-3, 3e-4, 1e-4):
            add(structure, "tol first=55nm", f"{t:g}", tol=t, resolution=0.055)
        for t in (1e-3, 1e-4):
            add(structure, "tol nosym", f"{t:g}", tol=t, symmetry=None)
        for h in SINGLE_STEPS:
            add(structure, "single", f"h={1e3 * h:g}nm", tol=None, resolution=h)
        for r in NESTED_REFINE:
            h = BASE_STEP / r
            add(structure, "single nested", f"h={1e3 * h:.2f}nm", tol=None, resolution=h,
                growth=1.0 + (BASE_GROWTH - 1.0) / r)
    return runs


def single_thread_env() -> dict[str, str]:
    """One thread; the machine's OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE kept for the core's OpenBLAS."""
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                 "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS"):
        env[name] = "1"
    return env


def run_in_subprocess(run: dict, timeout: float = 900.0) -> dict:
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--worker", json.dumps(run)],
                          env=single_thread_env(), capture_output=True, text=True, timeout=timeout,
                          preexec_fn=geo.pin_to_one_core)
    script_s = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{run['setting']}: worker failed\n{proc.stderr[-2000:]}")
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    result["script_s"] = script_s
    return result


def records(run: dict, results: list[dict]) -> list[dict]:
    """JSON-lines records of one setting, one per TE0 / TM0 (minimum times over the repeats)."""
    out = []
    first = results[0]
    for name in ("TE0", "TM0"):
        found = [f for f in first["found"] if f["label"] == name]
        if not found:
            continue
        f = found[0]
        err = f["error"]
        out.append({
            "solver": run["solver"], "structure": run["structure"], "setting": run["setting"],
            "series": run["series"], "mode": name, "neff": f["neff"][0], "neff_imag": f["neff"][1],
            "error_estimate": None if err != err else err,  # NaN (one grid): no estimate
            "solve_s": min(r["solve_s"] for r in results), "script_s": min(r["script_s"] for r in results),
            "te_fraction": f["te"], "family": f["family"], "kwargs": run["kwargs"],
            "window_um": first["window"], "boundary": first["boundary"], "grids": first["grids"],
            "unknowns": first["unknowns"], "cells_finest": first["cells_finest"], "repeats": len(results),
        })
    return out


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="only tol=1e-3 on each structure")
    parser.add_argument("--structure", choices=("strip", "rib"))
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--output", type=Path, default=HERE / "results_quorvane.json")
    args = parser.parse_args(argv)
    if args.worker:
        print(json.dumps(solve_one(json.loads(args.worker))))
        return

    structures = (args.structure,) if args.structure else ("strip", "rib")
    with open(args.output, "w") as out:
        for run in plan(args.quick, structures):
            results = [run_in_subprocess(run) for _ in range(args.repeats)]
            for rec in records(run, results):
                out.write(json.dumps(rec) + "\n")
                out.flush()
                est = rec["error_estimate"]
                print(f"quorvane {rec['structure']:5s} {rec['setting']:28s} {rec['mode']} neff {rec['neff']:.6f} "
                      f"est {'   -   ' if est is None else f'{est:.1e}'}  solve {rec['solve_s']:6.2f} s  "
                      f"script {rec['script_s']:6.2f} s  cells {rec['cells_finest']}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
