"""Peers' side of the time-to-accuracy benchmark: femwell (FEM) and EMpy (FD).

Each run solves one structure at one resolution in its own single-threaded
subprocess of the benchmark environment ``bench/peers/.venv`` (made by
``bench/peers/setup.sh``), twice; the minimum of the two solve times and of
the two whole-script times is kept. Results go to ``results_peers.json``, one
JSON object a line and a mode:

    solver, structure, setting, series (the settings that differ only in
    resolution), mode ("TE0"/"TM0"), neff (real part),
    neff_imag, error_estimate (None: neither peer reports one), solve_s,
    script_s, mesh_s (femwell's gmsh meshing), and a few descriptive extras
    (window_um, unknowns, te_fraction).

``solve_s`` is the peer's own mode solve: femwell's ``compute_modes``
(assembly, shift-invert Arnoldi, field normalisation) or EMpy's
``VFDModeSolver(...).solve`` (matrix build, eigensolve, field rebuild).
``script_s`` is the wall time of the whole subprocess, interpreter start,
imports and meshing included.

Structures (lengths in µm, wavelength 1.55 µm, Si 3.48, SiO2 1.444):

    strip  a 0.50 x 0.22 Si strip in SiO2 on every side
    rib    a 0.5 µm wide rib of 0.22 µm total Si thickness on a 0.09 µm
           Si slab that spans the window, SiO2 above and below

Geometry: the Si layer runs from y = -0.11 to 0.11, the rib (or strip) from
x = -0.25 to 0.25, the slab from y = -0.11 to -0.02; windows are centred on
the origin. Both peers close the window: femwell with its natural boundary
condition, EMpy with H = 0 just outside it, so a window's own truncation error
is part of each result (the reference is for unbounded cladding).

Run (from the repository root):  bench/peers/.venv/bin/python bench/peers/run_peers.py
    [--only femwell|empy] [--quick] [--repeats 2] [--output FILE]
"""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_OUTPUT = HERE / "results_peers.json"

WAVELENGTH = 1.55  # µm
N_SI = 3.48
N_SIO2 = 1.444
CORE_WIDTH = 0.5  # µm
SI_TOP, SI_BOTTOM = 0.11, -0.11  # µm, the strip / rib Si layer
SLAB_TOP = -0.02  # µm, 0.09 µm slab of the rib
NEFF_GUESS = {"strip": 2.5, "rib": 2.7}
# The strip has TE0 and TM0; the rib guides TE0 only (its TM0 lies below the
# slab's TE index and leaks sideways into the slab).
NUM_MODES = {"strip": 2, "rib": 1}


def single_thread_env() -> dict[str, str]:
    """The environment of a peer's subprocess: one thread, the machine's OpenBLAS overrides removed.

    OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE pin an old kernel choice on this
    machine; the peers run on the OpenBLAS of their own numpy/scipy wheels,
    which pick their kernel themselves.
    """
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                 "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS"):
        env[name] = "1"
    return env


def one_core() -> int:
    """The core every benchmark subprocess is pinned to: QUORVANE_BENCH_CORE, else the last one this process may use.

    One thread is one core: quorvane's default call may hand symmetry
    families to worker processes (``workers="auto"``), which BLAS thread
    variables do not hold back; pinned to one core, ``workers="auto"``
    resolves to this process alone, the call a user makes on one core.
    Both sides of the comparison run on the same core.
    """
    if "QUORVANE_BENCH_CORE" in os.environ:
        return int(os.environ["QUORVANE_BENCH_CORE"])
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else [0]
    return cores[-1]


def pin_to_one_core() -> None:
    """preexec_fn of a benchmark subprocess: run it (and every process it starts) on :func:`one_core` only."""
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {one_core()})


# ---------------------------------------------------------------------------
# femwell


def femwell_modes(structure: str, h: float, window: tuple[float, float], order: int = 2,
                  grading: float = 10.0, distance: float = 1.0) -> dict:
    """Solve with femwell on a mesh graded away from the Si.

    Parameters
    ----------
    structure : "strip" or "rib".
    h : element size in the Si core (µm). The rib's slab gets 2 h at its
        faces; both sizes grow linearly to ``grading * h`` at ``distance`` µm
        from the Si, and the rest of the window is meshed at ``grading * h``,
        so the whole mesh scales with ``h`` (what Richardson extrapolation in
        ``h`` needs).
    window : width and height of the computational window (µm), centred on
        the core.
    order : 1 or 2, femwell's Nédélec x Lagrange element order.
    """
    from collections import OrderedDict

    from femwell.maxwell.waveguide import compute_modes
    from femwell.mesh import mesh_from_OrderedDict
    from shapely.geometry import box
    from skfem import Basis, ElementTriP0
    from skfem.io.meshio import from_meshio

    width, height = window
    coarse = grading * h
    shapes = OrderedDict(core=box(-CORE_WIDTH / 2, SI_BOTTOM, CORE_WIDTH / 2, SI_TOP))
    resolutions = {"core": {"resolution": h, "distance": distance, "SizeMax": coarse}}
    if structure == "rib":
        shapes["slab"] = box(-width / 2, SI_BOTTOM, width / 2, SLAB_TOP)
        resolutions["slab"] = {"resolution": 2 * h, "distance": distance, "SizeMax": coarse}
    elif structure != "strip":
        raise ValueError(f"unknown structure {structure!r}")
    shapes["clad"] = box(-width / 2, -height / 2, width / 2, height / 2)

    t_mesh = time.perf_counter()
    mesh = from_meshio(mesh_from_OrderedDict(shapes, resolutions, default_resolution_max=coarse))
    t_mesh = time.perf_counter() - t_mesh

    basis0 = Basis(mesh, ElementTriP0())
    epsilon = basis0.zeros()
    for label, index in (("core", N_SI), ("slab", N_SI), ("clad", N_SIO2)):
        if label in shapes:
            epsilon[basis0.get_dofs(elements=label)] = index**2

    start = time.perf_counter()
    modes = compute_modes(basis0, epsilon, wavelength=WAVELENGTH, num_modes=NUM_MODES[structure],
                          order=order, n_guess=NEFF_GUESS[structure])
    solve_s = time.perf_counter() - start
    found = [(complex(m.n_eff), float(m.te_fraction)) for m in modes]
    return {"found": found, "solve_s": solve_s, "mesh_s": t_mesh,
            "unknowns": int(modes[0].basis.N), "elements": int(mesh.nelements)}


# ---------------------------------------------------------------------------
# EMpy


def _aligned_axis(lo: float, hi: float, step: float, edges: tuple[float, ...]) -> "object":
    """Uniform nodes of spacing ``step`` from about lo to about hi, with every edge on a node.

    All edges must be multiples of ``step`` apart; the window is widened to
    the next node outward.
    """
    import numpy as np

    anchor = edges[0]
    for e in edges:
        k = (e - anchor) / step
        if abs(k - round(k)) > 1e-6:
            raise ValueError(f"step {step} does not put edge {e} on a node")
    n_lo = math.ceil((anchor - lo) / step - 1e-9)
    n_hi = math.ceil((hi - anchor) / step - 1e-9)
    return anchor + step * np.arange(-n_lo, n_hi + 1)


def empy_modes(structure: str, steps: tuple[float, float], window: tuple[float, float]) -> dict:
    """Solve with EMpy's vector FD solver on a uniform grid with the Si edges on grid lines.

    EMpy samples the permittivity at cell centres, so with every material edge
    on a grid line each cell is one material and no averaging is involved.

    Parameters
    ----------
    structure : "strip" or "rib".
    steps : x and y grid steps (µm); CORE_WIDTH / dx and the Si layer's
        thicknesses / dy must be whole numbers.
    window : width and height of the window (µm), rounded out to whole cells.
    """
    import numpy as np
    from EMpy.modesolvers.FD import VFDModeSolver

    dx, dy = steps
    width, height = window
    x = _aligned_axis(-width / 2, width / 2, dx, (-CORE_WIDTH / 2, CORE_WIDTH / 2))
    y_edges = (SI_BOTTOM, SI_TOP) if structure == "strip" else (SI_BOTTOM, SLAB_TOP, SI_TOP)
    y = _aligned_axis(-height / 2, height / 2, dy, y_edges)

    def epsfunc(xc, yc):
        X, Y = np.meshgrid(xc, yc, indexing="ij")
        si = (np.abs(X) < CORE_WIDTH / 2) & (Y > SI_BOTTOM) & (Y < SI_TOP)
        if structure == "rib":
            si |= (Y > SI_BOTTOM) & (Y < SLAB_TOP)
        return np.where(si, N_SI**2, N_SIO2**2)

    start = time.perf_counter()
    solver = VFDModeSolver(WAVELENGTH, x, y, epsfunc, "0000").solve(
        NUM_MODES[structure], tol=1e-10, guess=NEFF_GUESS[structure])
    solve_s = time.perf_counter() - start
    found = [(complex(m.neff), float(np.real(m.TEfrac()))) for m in solver.modes]
    return {"found": found, "solve_s": solve_s, "unknowns": 2 * (len(x) - 1) * (len(y) - 1),
            "window_actual_um": [float(x[-1] - x[0]), float(y[-1] - y[0])]}


# ---------------------------------------------------------------------------
# The run plan


def classify(found: list[tuple[complex, float]]) -> dict[str, tuple[complex, float]]:
    """TE0 = the highest-index mode with TE fraction > 0.5, TM0 the highest with < 0.5."""
    out: dict[str, tuple[complex, float]] = {}
    for neff, te in sorted(found, key=lambda f: -f[0].real):
        name = "TE0" if te > 0.5 else "TM0"
        out.setdefault(name, (neff, te))
    return out


def plan(quick: bool) -> list[dict]:
    """Every (solver, structure, setting) of the benchmark."""
    runs = []
    windows = [(2.5, 2.0), (3.5, 3.0)]
    # From meshes coarser than any within 1e-3 (the strip's TM0 is 1.2e-3 off at h = 0.12, the rib 1.2e-3 at
    # 0.16) down to the finest within 1e-4, with steps between so that the coarsest mesh within either
    # accuracy is not a coarse sampling's accident.
    fem_h = [0.16, 0.12, 0.1, 0.08, 0.05, 0.035, 0.025, 0.021, 0.018, 0.015, 0.0125] if not quick else [0.05]
    for structure in ("strip", "rib"):
        for window in windows:
            for h in fem_h:
                runs.append({"solver": "femwell-P2", "structure": structure, "window": window,
                             "h": h, "setting": f"P2 h={h:g} window={window[0]:g}x{window[1]:g}",
                             "series": f"P2 window={window[0]:g}x{window[1]:g}"})
    # EMpy: x steps are CORE_WIDTH / n; y steps put the Si edges on nodes
    # (0.22 / n for the strip, 0.01 / k for the rib's 0.09 / 0.13 layers).
    strip_steps = [(0.5 / 10, 0.22 / 4), (0.5 / 16, 0.22 / 6), (0.5 / 25, 0.22 / 11),
                   (0.5 / 40, 0.22 / 16), (0.5 / 50, 0.22 / 22), (0.5 / 80, 0.22 / 32)]
    rib_steps = [(0.5 / 25, 0.01), (0.5 / 50, 0.01), (0.5 / 50, 0.005), (0.5 / 80, 0.005)]
    if quick:
        strip_steps, rib_steps = strip_steps[2:3], rib_steps[:1]
    for structure, steps_list in (("strip", strip_steps), ("rib", rib_steps)):
        for window in windows:
            for steps in steps_list:
                runs.append({"solver": "EMpy-FD", "structure": structure, "window": window,
                             "steps": steps,
                             "setting": f"FD dx={1e3 * steps[0]:.2f}nm dy={1e3 * steps[1]:.2f}nm "
                                        f"window={window[0]:g}x{window[1]:g}",
                             "series": f"FD window={window[0]:g}x{window[1]:g}"})
    return runs


def worker(run: dict) -> dict:
    """Solve one run in this process (called in the subprocess)."""
    if run["solver"].startswith("femwell"):
        return femwell_modes(run["structure"], run["h"], tuple(run["window"]), order=run.get("order", 2))
    return empy_modes(run["structure"], tuple(run["steps"]), tuple(run["window"]))


def run_in_subprocess(run: dict, python: str, timeout: float = 900.0) -> dict:
    """One run in a fresh single-threaded interpreter on one core; adds script_s, the subprocess's wall time."""
    start = time.perf_counter()
    proc = subprocess.run([python, str(Path(__file__).resolve()), "--worker", json.dumps(run)],
                          env=single_thread_env(), capture_output=True, text=True, timeout=timeout,
                          preexec_fn=pin_to_one_core)
    script_s = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{run['setting']}: worker failed\n{proc.stderr[-2000:]}")
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    result["found"] = [(complex(*n), te) for n, te in result["found"]]
    result["script_s"] = script_s
    return result


def records(run: dict, results: list[dict]) -> list[dict]:
    """JSON-lines records of one run (minimum time over its repeats)."""
    modes = classify(results[0]["found"])
    out = []
    for name in ("TE0", "TM0"):
        if name not in modes:
            continue
        neff, te = modes[name]
        out.append({
            "solver": run["solver"], "structure": run["structure"], "setting": run["setting"],
            "series": run["series"], "mode": name, "neff": neff.real, "neff_imag": neff.imag, "error_estimate": None,
            "solve_s": min(r["solve_s"] for r in results),
            "script_s": min(r["script_s"] for r in results),
            **({"mesh_s": min(r["mesh_s"] for r in results)} if "mesh_s" in results[0] else {}),
            "te_fraction": te, "window_um": list(run["window"]),
            "unknowns": results[0]["unknowns"], "repeats": len(results),
        })
    return out


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--only", choices=("femwell", "empy"))
    parser.add_argument("--structure", choices=("strip", "rib"))
    parser.add_argument("--quick", action="store_true", help="one resolution per solver and window")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT)
    args = parser.parse_args(argv)

    if args.worker:
        result = worker(json.loads(args.worker))
        result["found"] = [((n.real, n.imag), te) for n, te in result["found"]]
        print(json.dumps(result))
        return

    runs = plan(args.quick)
    if args.only:
        runs = [r for r in runs if r["solver"].lower().startswith(args.only)]
    if args.structure:
        runs = [r for r in runs if r["structure"] == args.structure]
    with open(args.output, "w") as out:
        for run in runs:
            results = [run_in_subprocess(run, sys.executable) for _ in range(args.repeats)]
            for rec in records(run, results):
                out.write(json.dumps(rec) + "\n")
                out.flush()
                print(f"{rec['solver']:11s} {rec['structure']:5s} {rec['setting']:45s} {rec['mode']} "
                      f"neff {rec['neff']:.6f}{rec['neff_imag']:+.1e}j  solve {rec['solve_s']:7.2f} s  "
                      f"script {rec['script_s']:7.2f} s  N={rec['unknowns']}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
