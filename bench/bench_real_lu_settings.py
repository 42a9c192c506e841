"""UMFPACK's ordering and strategy on the real-arithmetic eigen path, on captured operators.

The real path factors S = A - sigma I of the diagonal-medium eigen operator
(sigma = -neff_guess^2) with UMFPACK's real routines and solves with it
without refinement. This script asks what UMFPACK's controls do to that
factorisation on the operators ``qv.solve`` really builds:

1. Captures the core calls of ``qv.solve`` (default call; the strip also with
   ``tol=1e-4``) on three structures whose operators are real: the silicon
   strip, the rib on its slab, and a PML-free diagonal-anisotropic ridge
   (principal indices 2.21, 2.21, 2.14 on silica). The last call of each
   size of at least 2000 unknowns is kept; the strip's largest is also
   refined 2 x 2 and 4 x 4 (4.5e4 and 1.8e5 unknowns).
2. Exports each call's eigen operator with the stage tool
   (bench/tools/bench_mode_solve) and, in a fresh one-thread process per
   operator, factors S with every setting below through Debian's libumfpack
   itself (ctypes, the library the core links): symbolic, numeric and the
   mean of 7 solves (the warm-started shift-invert iteration applies the
   operator about 7 times), the nonzeros of L + U, UMFPACK's peak memory,
   and the backward error of a solve, max|S x - b| / (|S| |x| + |b|)_max.
   Each setting is timed best of ``--repeats``, the settings taking turns
   within each repeat.
3. For every setting, the shift-invert eigenvalues (scipy's ARPACK driving
   that setting's solves, the real mode-3 iteration the core uses), against
   those with the AMD setting.

Settings: the real path's before (automatic strategy, AMD, row-sum scaling,
singletons on), the symmetric and unsymmetric strategies, METIS, CHOLMOD,
BEST, no singleton filter, and a geometric nested-dissection permutation of
the staggered grid given to UMFPACK (ordering GIVEN, symmetric strategy),
which is the real path's setting now from 30,000 unknowns on
(src/eigensolve/grid_ordering.cpp; the permutation here is the same one,
computed in Python).
Writes bench/out/real_lu_settings.md (``--out``).

    .venv/bin/python bench/bench_real_lu_settings.py [--repeats 3] [--quick]
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}

# umfpack.h (SuiteSparse 5.x): control and info indices, values.
PRL, STRATEGY, ORDERING, SINGLETONS, SCALE, IRSTEP = 0, 5, 10, 11, 16, 7
STRATEGY_AUTO, STRATEGY_UNSYMMETRIC, STRATEGY_SYMMETRIC = 0, 1, 3
ORDERING_CHOLMOD, ORDERING_AMD, ORDERING_GIVEN, ORDERING_METIS, ORDERING_BEST = 0, 1, 2, 3, 4
SCALE_SUM = 1
INFO_SIZE_OF_UNIT, INFO_STRATEGY_USED, INFO_ORDERING_USED = 3, 18, 19
INFO_PEAK_MEMORY, INFO_LNZ, INFO_UNZ, INFO_FLOPS = 41, 43, 44, 42
INFO_DEFRAG, INFO_REALLOC = 60, 61
STRATEGY_NAMES = {1: "unsym", 3: "sym"}
ORDERING_NAMES = {0: "cholmod", 1: "amd", 2: "given", 3: "metis", 4: "best", 5: "none"}

SETTINGS = {
    "auto, AMD (before)": {},
    "symmetric, AMD": {STRATEGY: STRATEGY_SYMMETRIC},
    "unsymmetric, COLAMD": {STRATEGY: STRATEGY_UNSYMMETRIC},
    "auto, METIS": {ORDERING: ORDERING_METIS},
    "symmetric, METIS": {STRATEGY: STRATEGY_SYMMETRIC, ORDERING: ORDERING_METIS},
    "auto, CHOLMOD": {ORDERING: ORDERING_CHOLMOD},
    "auto, BEST": {ORDERING: ORDERING_BEST},
    "no singleton filter": {SINGLETONS: 0},
    "symmetric, nested dissection": {STRATEGY: STRATEGY_SYMMETRIC, ORDERING: ORDERING_GIVEN, "nd": True},
}
SOLVES = 7


# ---------------------------------------------------------------------------
# structures and capture


def structures(quick: bool) -> list[tuple[str, object, list[float | None]]]:
    import quorvane as qv

    n_si, n_ox = 3.48, 1.444
    strip = qv.CrossSection(n_ox, [qv.Rectangle((0.0, 0.0), (0.5, 0.22), n_si)])
    rib = qv.CrossSection(n_ox, [qv.Rectangle((0, 0), (0.5, 0.22), n_si),
                                 qv.Rectangle((0, -0.11 + 0.045), (40.0, 0.09), n_si)])
    crystal = qv.Material.from_index((2.21, 2.21, 2.14), name="uniaxial")
    ridge = qv.CrossSection(n_ox, [qv.Rectangle((0.0, 0.0), (1.2, 0.6), crystal)])
    out = [("strip", strip, [None] if quick else [None, 1e-4]), ("rib", rib, [None]),
           ("anisotropic ridge", ridge, [None])]
    return out[:1] if quick else out


def capture(directory: Path, name: str, cs, tols: list) -> list[dict]:
    """The diagonal, PML-free core calls of qv.solve(cs) as stage-tool inputs."""
    import quorvane as qv
    from quorvane import core as direct
    from run import write_tool_inputs

    calls: list[dict] = []
    original = direct._core_call

    def recording(grid, e, m, tensorial, arithmetic, pmc, num_modes, neff_guess, direction, opts):
        if not tensorial and opts.get("npml_x", 0) + opts.get("npml_y", 0) == 0 and 2 * grid.size >= 2000:
            calls.append(save(directory / f"{name.split()[0]}{len(calls):02d}", grid.x, grid.y, e, m, pmc,
                              num_modes, neff_guess, direction, opts, write_tool_inputs))
        return original(grid, e, m, tensorial, arithmetic, pmc, num_modes, neff_guess, direction, opts)

    direct._core_call = recording
    try:
        for tol in tols:
            qv.solve(cs, 1.55, num_modes=2, **({} if tol is None else {"tol": tol}))
    finally:
        direct._core_call = original
    by_rows = {c["rows"]: c for c in calls}  # the last call of a size: warm-started, final level
    return [dict(by_rows[r], structure=name) for r in sorted(by_rows)]


def save(path: Path, x, y, e, m, pmc, num_modes, neff_guess, direction, opts, write_tool_inputs) -> dict:
    from quorvane.core import core_tensor
    from quorvane.grid import Grid

    path.mkdir(parents=True, exist_ok=True)
    g = Grid(np.asarray(x), np.asarray(y))
    s = g.core_steps()
    args = (g.nx, g.ny, s["dlf_x"], s["dlf_y"], s["dlb_x"], s["dlb_y"], pmc[0], pmc[1], core_tensor(e),
            core_tensor(m), num_modes, neff_guess, direction)
    kw = dict(pml_sigma_max=2.0, pml_kappa_min=1.0, pml_kappa_max=3.0, pml_order=3, krylov_dim=32)
    kw.update({k: v for k, v in opts.items() if k != "initial_vector"})
    write_tool_inputs(path, args, kw)
    np.savez(path / "call.npz", x=x, y=y, e=e, m=m, pmc=np.array(pmc), num_modes=num_modes,
             neff_guess=neff_guess, direction=direction,
             opts=json.dumps({k: v for k, v in opts.items() if k != "initial_vector"}))
    return {"dir": str(path), "nx": g.nx, "ny": g.ny, "rows": 2 * g.nx * g.ny, "neff_guess": neff_guess,
            "num_modes": num_modes}


def refined(call: dict, directory: Path, label: str = "strip, refined 2 x 2") -> dict:
    """The call's grid with every cell split 2 x 2 (same media)."""
    from run import write_tool_inputs

    d = np.load(Path(call["dir"]) / "call.npz")
    mid = lambda v: np.sort(np.concatenate([v, 0.5 * (v[1:] + v[:-1])]))  # noqa: E731
    e = np.repeat(np.repeat(d["e"], 2, axis=1), 2, axis=2)
    m = np.repeat(np.repeat(d["m"], 2, axis=1), 2, axis=2)
    folder = directory / label.replace(" ", "_").replace(",", "")
    out = save(folder, mid(d["x"]), mid(d["y"]), e, m, tuple(bool(v) for v in d["pmc"]),
               int(d["num_modes"]), float(d["neff_guess"]), str(d["direction"]),
               json.loads(str(d["opts"])), write_tool_inputs)
    return dict(out, structure=label)


def export(tool: Path, call: dict) -> Path:
    matrix = Path(call["dir"]) / "operator.mtx"
    subprocess.run([str(tool), call["dir"], "diagonal", str(matrix), str(Path(call["dir"]) / "start.c128")],
                   check=True, capture_output=True, env=dict(os.environ, **ONE_THREAD))
    return matrix


# ---------------------------------------------------------------------------
# child: every setting on one operator


class Umfpack:
    """The handful of libumfpack's real ("di") routines the core calls."""

    def __init__(self) -> None:
        lib = ctypes.CDLL("libumfpack.so.5")
        p, d, i = ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)
        pp = ctypes.POINTER(ctypes.c_void_p)
        lib.umfpack_di_defaults.argtypes = [d]
        lib.umfpack_di_symbolic.argtypes = [ctypes.c_int, ctypes.c_int, i, i, d, pp, d, d]
        lib.umfpack_di_qsymbolic.argtypes = [ctypes.c_int, ctypes.c_int, i, i, d, i, pp, d, d]
        lib.umfpack_di_numeric.argtypes = [i, i, d, p, pp, d, d]
        lib.umfpack_di_solve.argtypes = [ctypes.c_int, i, i, d, d, d, p, d, d]
        lib.umfpack_di_free_symbolic.argtypes = [pp]
        lib.umfpack_di_free_numeric.argtypes = [pp]
        self.lib = lib

    @staticmethod
    def ptr(a: np.ndarray, kind):
        return a.ctypes.data_as(ctypes.POINTER(kind))

    def factor(self, s, control: np.ndarray, qinit: np.ndarray | None) -> tuple:
        """(numeric handle, info, symbolic seconds, numeric seconds)."""
        info = np.zeros(90)
        n = s.shape[0]
        ap, ai, ax = s.indptr, s.indices, s.data
        sym = ctypes.c_void_p()
        num = ctypes.c_void_p()
        I, D = ctypes.c_int, ctypes.c_double
        t0 = time.perf_counter()
        if qinit is None:
            st = self.lib.umfpack_di_symbolic(n, n, self.ptr(ap, I), self.ptr(ai, I), self.ptr(ax, D),
                                              ctypes.byref(sym), self.ptr(control, D), self.ptr(info, D))
        else:
            st = self.lib.umfpack_di_qsymbolic(n, n, self.ptr(ap, I), self.ptr(ai, I), self.ptr(ax, D),
                                               self.ptr(qinit, I), ctypes.byref(sym), self.ptr(control, D),
                                               self.ptr(info, D))
        t1 = time.perf_counter()
        if st != 0:
            raise RuntimeError(f"symbolic status {st}")
        st = self.lib.umfpack_di_numeric(self.ptr(ap, I), self.ptr(ai, I), self.ptr(ax, D), sym, ctypes.byref(num),
                                         self.ptr(control, D), self.ptr(info, D))
        t2 = time.perf_counter()
        self.lib.umfpack_di_free_symbolic(ctypes.byref(sym))
        if st != 0:
            self.lib.umfpack_di_free_numeric(ctypes.byref(num))
            raise RuntimeError(f"numeric status {st}")
        return num, info, t1 - t0, t2 - t1

    def solve(self, s, num, control: np.ndarray, b: np.ndarray) -> np.ndarray:
        x = np.empty_like(b)
        info = np.zeros(90)
        I, D = ctypes.c_int, ctypes.c_double
        st = self.lib.umfpack_di_solve(0, self.ptr(s.indptr, I), self.ptr(s.indices, I), self.ptr(s.data, D),
                                       self.ptr(x, D), self.ptr(b, D), num, self.ptr(control, D), self.ptr(info, D))
        if st != 0:
            raise RuntimeError(f"solve status {st}")
        return x

    def free(self, num) -> None:
        self.lib.umfpack_di_free_numeric(ctypes.byref(num))


def nested_dissection(nx: int, ny: int, rows: int, leaf: int = 4) -> np.ndarray:
    """A geometric nested-dissection order of the operator's unknowns (the components of a cell
    together; cell k = ix * ny + iy, component c at c * nx * ny + k). The staggered stencil couples a
    cell to its four neighbours and to the two diagonal ones (+1, -1) and (-1, +1) only, so one line of
    cells separates the two halves of a box: the box is halved across its longer side, each half
    ordered recursively, the separating line last; boxes of at most ``leaf`` cells (or narrower than 3) in
    natural order. The same order as grid_nested_dissection in src/eigensolve/grid_ordering.cpp."""
    cells = nx * ny
    comps = rows // cells
    order: list[np.ndarray] = []

    def cells_of(x0: int, x1: int, y0: int, y1: int) -> np.ndarray:
        ix, iy = np.meshgrid(np.arange(x0, x1), np.arange(y0, y1), indexing="ij")
        return (ix * ny + iy).ravel()

    def box(x0: int, x1: int, y0: int, y1: int) -> None:
        w, h = x1 - x0, y1 - y0
        if w <= 0 or h <= 0:
            return
        if w * h <= leaf or max(w, h) < 3:
            order.append(cells_of(x0, x1, y0, y1))
            return
        if w >= h:
            mid = x0 + w // 2
            box(x0, mid, y0, y1)
            box(mid + 1, x1, y0, y1)
            order.append(cells_of(mid, mid + 1, y0, y1))
        else:
            mid = y0 + h // 2
            box(x0, x1, y0, mid)
            box(x0, x1, mid + 1, y1)
            order.append(cells_of(x0, x1, mid, mid + 1))

    box(0, nx, 0, ny)
    cell_order = np.concatenate(order)
    assert np.array_equal(np.sort(cell_order), np.arange(cells))
    return np.concatenate([cell_order[:, None] + c * cells for c in range(comps)], axis=1).ravel().astype(np.intc)


def settings_child(matrix: str, nx: int, ny: int, neff_guess: float, num_modes: int, repeats: int,
                   only: list[str] | None = None) -> dict:
    import scipy.io
    import scipy.sparse as sp
    import scipy.sparse.linalg as sla

    a = scipy.io.mmread(matrix).tocsc()
    if np.any(a.data.imag != 0):
        raise RuntimeError("the operator is not real")
    a = sp.csc_matrix(a.real)
    n = a.shape[0]
    sigma = -neff_guess ** 2
    s = (a - sigma * sp.identity(n, format="csc")).tocsc()
    s.eliminate_zeros()
    s.sort_indices()
    s.indptr = s.indptr.astype(np.intc)
    s.indices = s.indices.astype(np.intc)
    abs_s = abs(s)
    umf = Umfpack()
    rng = np.random.default_rng(1)
    rhs = [rng.standard_normal(n) for _ in range(SOLVES)]
    qinit_nd = nested_dissection(nx, ny, n)
    chosen = {}
    for label, setting in SETTINGS.items():
        if only and label not in only and not label.startswith("auto, AMD"):
            continue
        control = np.zeros(20)
        umf.lib.umfpack_di_defaults(umf.ptr(control, ctypes.c_double))
        control[STRATEGY] = STRATEGY_AUTO
        control[ORDERING] = ORDERING_AMD
        control[SCALE] = SCALE_SUM
        control[PRL] = 0
        control[IRSTEP] = 0
        for k, v in setting.items():
            if k != "nd":
                control[k] = v
        chosen[label] = (control, qinit_nd if setting.get("nd") else None)

    def timed(control: np.ndarray, qinit: np.ndarray | None) -> dict:
        num, info, t_sym, t_num = umf.factor(s, control, qinit)
        t0 = time.perf_counter()
        xs = [umf.solve(s, num, control, b) for b in rhs]
        t_solve = (time.perf_counter() - t0) / SOLVES
        umf.free(num)
        backward = max(float(np.max(np.abs(s @ x - b) / (abs_s @ np.abs(x) + np.abs(b)))) for x, b in zip(xs, rhs))
        return {"symbolic_s": t_sym, "numeric_s": t_num, "solve_s": t_solve, "backward": backward,
                "lu_nnz": info[INFO_LNZ] + info[INFO_UNZ] - n, "flops": info[INFO_FLOPS],
                "peak_mib": info[INFO_PEAK_MEMORY] * info[INFO_SIZE_OF_UNIT] / 2 ** 20,
                "reallocs": int(info[INFO_REALLOC]), "defrags": int(info[INFO_DEFRAG]),
                "strategy": STRATEGY_NAMES.get(int(info[INFO_STRATEGY_USED]), str(info[INFO_STRATEGY_USED])),
                "ordering": ORDERING_NAMES.get(int(info[INFO_ORDERING_USED]), str(info[INFO_ORDERING_USED]))}

    total = lambda r: r["symbolic_s"] + r["numeric_s"] + SOLVES * r["solve_s"]  # noqa: E731
    out: dict[str, dict] = {}
    # Every repeat runs every setting once, in turn, so that the load of a
    # shared machine drifts over all settings alike; the best repeat counts.
    for _ in range(repeats):
        for label, (control, qinit) in chosen.items():
            if "error" in out.get(label, {}):
                continue
            try:
                rec = timed(control, qinit)
            except RuntimeError as err:
                out[label] = {"error": str(err)}
                continue
            if label not in out or total(rec) < total(out[label]):
                out[label] = rec
    reference = None
    for label, (control, qinit) in chosen.items():
        best = out[label]
        if "error" in best:
            continue
        # The eigenvalues of the shift-invert iteration with this setting's solves.
        num, _info, _a, _b = umf.factor(s, control, qinit)
        op = sla.LinearOperator((n, n), matvec=lambda v: umf.solve(s, num, control, np.ascontiguousarray(
            v.real, dtype=float)) + (0 if not np.iscomplexobj(v) else 1j * umf.solve(
                s, num, control, np.ascontiguousarray(v.imag, dtype=float))), dtype=float)
        v0 = np.ones(n) / np.sqrt(n)
        vals = sla.eigs(a, k=num_modes, sigma=sigma, OPinv=op, v0=v0, ncv=32, tol=1e-10, return_eigenvectors=False)
        umf.free(num)
        vals = np.sort_complex(np.sqrt(-vals.astype(complex)))
        if reference is None:
            reference = vals
        best["neff"] = [[float(z.real), float(z.imag)] for z in vals]
        best["max_dneff"] = float(np.max(np.abs(vals - reference)))
    return {"rows": n, "nnz": int(s.nnz), "settings": out}


# ---------------------------------------------------------------------------
# parent


def report(results: list[dict], repeats: int) -> str:
    lines = ["# UMFPACK's controls on the real eigen path (bench/bench_real_lu_settings.py)", "",
             f"Written by `bench/bench_real_lu_settings.py` ({time.strftime('%Y-%m-%d', time.gmtime())}, one "
             f"thread, Debian's SuiteSparse {umfpack_version()}, best of {repeats} per setting). "
             "S = A - sigma I of captured eigen operators of `qv.solve` (walls, no PML, lossless: real), factored "
             "by libumfpack's real routines with refinement off; solve = one triangular solve pair (mean of "
             f"{SOLVES}); total = symbolic + numeric + {SOLVES} solves (one warm-started shift-invert call); "
             "L+U = off-diagonal-free count of the factors' nonzeros; peak = UMFPACK's own peak memory; "
             "backward = max_i |S x - b|_i / (|S||x| + |b|)_i over the solves; Δneff = largest difference "
             "of the shift-invert effective indices from the AMD setting's.", ""]
    for res in results:
        c = res["call"]
        lines += [f"## {c['structure']}: {res['rows']} unknowns ({c['nx']} x {c['ny']} cells), "
                  f"nnz(S) = {res['nnz']}", "",
                  "| setting | used | symbolic ms | numeric ms | solve ms | total ms | vs AMD | L+U | peak MiB "
                  "| backward | max \\|Δneff\\| |", "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        base = res["settings"]["auto, AMD (before)"]
        tot = lambda r: r["symbolic_s"] + r["numeric_s"] + SOLVES * r["solve_s"]  # noqa: E731
        for label, r in res["settings"].items():
            if "error" in r:
                lines.append(f"| {label} | failed: {r['error']} | | | | | | | | | |")
                continue
            lines.append(f"| {label} | {r['strategy']}, {r['ordering']} | {1e3 * r['symbolic_s']:.1f} | "
                         f"{1e3 * r['numeric_s']:.1f} | {1e3 * r['solve_s']:.2f} | {1e3 * tot(r):.1f} | "
                         f"{tot(base) / tot(r):.2f}× | {r['lu_nnz']:.3g} | {r['peak_mib']:.1f} | "
                         f"{r['backward']:.1e} | {r['max_dneff']:.1e} |")
        lines.append("")
    return "\n".join(lines)


def umfpack_version() -> str:
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libumfpack5"], capture_output=True,
                             text=True).stdout
        return out or "unknown"
    except OSError:
        return "unknown"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="the strip's default call only, no refined grid")
    parser.add_argument("--out", default=str(ROOT / "bench" / "out" / "real_lu_settings.md"))
    parser.add_argument("--only", help="settings to time beside the AMD one, labels separated by ';'")
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if args.child:
        m, nx, ny, guess, modes, rep = args.child
        only = args.only.split(";") if args.only else None
        print(json.dumps(settings_child(m, int(nx), int(ny), float(guess), int(modes), int(rep), only)))
        return 0
    from run import build

    tool, _clock = build(ROOT / "build" / "bench-tools")
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        calls = []
        for name, cs, tols in structures(args.quick):
            got = capture(Path(tmp), name, cs, tols)
            calls += got
            if name == "strip" and not args.quick:
                calls.append(refined(got[-1], Path(tmp)))
                calls.append(refined(calls[-1], Path(tmp), "strip, refined 4 x 4"))
        for c in calls:
            matrix = export(tool, c)
            only = ["--only", args.only] if args.only else []
            out = subprocess.run([sys.executable, __file__, *only, "--child", str(matrix), str(c["nx"]), str(c["ny"]),
                                  repr(c["neff_guess"]), str(c["num_modes"]), str(args.repeats)], check=True,
                                 capture_output=True, text=True, env=dict(os.environ, **ONE_THREAD)).stdout
            res = json.loads(out.strip().splitlines()[-1])
            res["call"] = c
            results.append(res)
            print(c["structure"], res["rows"], {k: round(1e3 * (v.get("symbolic_s", 0) + v.get("numeric_s", 0) +
                                                                 SOLVES * v.get("solve_s", 0)), 1)
                                                for k, v in res["settings"].items()}, file=sys.stderr, flush=True)
    text = report(results, args.repeats)
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
