"""Eigen backends against scipy.sparse.linalg.eigs on the same operators.

Builds (once) and runs bench/tools/bench_eigensolve on two complex 2-D
operators of about 1e5 unknowns:

  well   a five-point Laplacian with a lossy potential well (nx*ny unknowns)
  strip  the diagonal-medium mode operator of a silicon strip waveguide with
         PML (2*nx*ny unknowns), as a mode solve builds it

For each operator the tool writes the matrix in Matrix Market form, then
times every backend in its own process (so that its peak memory is its own):
factor time, the number and mean cost of the operator solves, fill of L+U,
UMFPACK's mean iterative refinement steps per solve, peak resident memory.
In the same run, and in a process of its own with the same environment,
scipy.sparse.linalg.eigs(A, k=4, sigma=shift, tol=1e-10, ncv=32) is timed on
the exported matrix, with its factorisation (scipy.sparse.linalg.splu of
A - shift*I, what eigs does inside) timed separately.

The native LU has no fill-reducing ordering: on the strip operator its fill
grows like N^2, so the two native backends run on a smaller strip grid
(--strip-native-grid) where they finish within a minute.

Everything runs on one thread (OPENBLAS_NUM_THREADS=1, threadpoolctl).  The
machine's OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE overrides are removed for
every measurement unless --keep-openblas-env is given.

    python3 -m venv build/venv-eig && build/venv-eig/bin/pip install numpy scipy threadpoolctl
    build/venv-eig/bin/python bench/bench_eigensolve.py

Targets: UMFPACK+ARPACK total <= scipy's eigs, and its factorisation at least
2.5 times faster than splu.  The exit status is 0 when both hold for every
operator.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def environment(keep_openblas: bool) -> dict[str, str]:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    if not keep_openblas:
        env.pop("OPENBLAS_CORETYPE", None)
        env.pop("OPENBLAS_L2_SIZE", None)
    return env


def build_tool(build_dir: Path) -> Path:
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DQUORVANE_BUILD_BENCH_TOOLS=ON", "-DQUORVANE_BUILD_TESTS=OFF", "-DQUORVANE_BUILD_EXTENSION=OFF"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "bench_eigensolve"], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "bench_eigensolve"


def key_values(text: str) -> dict[str, str]:
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def run_tool(tool: Path, env: dict[str, str], *args: str) -> dict[str, str]:
    out = subprocess.run([str(tool), *args], check=True, capture_output=True, text=True, env=env).stdout
    return key_values(out)


def scipy_child(path: str, shift: complex) -> None:
    """Runs in its own process: times splu and eigs, prints key=value lines."""
    import resource
    import time

    import numpy as np
    import scipy
    import scipy.io
    import scipy.sparse as sp
    import scipy.sparse.linalg as sla
    from threadpoolctl import threadpool_info, threadpool_limits

    a = sp.csc_matrix(scipy.io.mmread(path))
    with threadpool_limits(limits=1):
        s = (a - shift * sp.identity(a.shape[0], dtype=a.dtype, format="csc")).tocsc()
        t0 = time.perf_counter()
        lu = sla.splu(s)
        factor_s = time.perf_counter() - t0
        fill = lu.L.nnz + lu.U.nnz
        b = np.ones(a.shape[0], dtype=complex)
        t0 = time.perf_counter()
        for _ in range(5):
            lu.solve(b)
        mean_solve_ms = (time.perf_counter() - t0) / 5 * 1e3
        del lu
        t0 = time.perf_counter()
        values, vectors = sla.eigs(a, k=4, sigma=shift, tol=1e-10, ncv=32)
        total_s = time.perf_counter() - t0
        peak_rss_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        # The number of solves ARPACK asks for, from a second, untimed run that
        # hands eigs the same splu solve as its operator.
        count = [0]
        counted_lu = sla.splu(s)

        def counted_solve(x):
            count[0] += 1
            return counted_lu.solve(x)

        op = sla.LinearOperator(a.shape, matvec=counted_solve, dtype=a.dtype)
        sla.eigs(a, k=4, sigma=shift, tol=1e-10, ncv=32, OPinv=op)
        blas = ";".join(f"{i.get('internal_api')}:{i.get('architecture')}:{i.get('num_threads')}"
                        for i in threadpool_info())
    print(f"scipy={scipy.__version__}\nblas={blas}\nfactor_s={factor_s:.4f}\nfill={fill}\n"
          f"mean_solve_ms={mean_solve_ms:.4f}\ntotal_s={total_s:.4f}\nsolves={count[0]}")
    for k, i in enumerate(np.argsort(np.abs(values - shift))):
        x = vectors[:, i]
        res = np.linalg.norm(a @ x - values[i] * x) / np.linalg.norm(x)
        print(f"eigenvalue_{k}={values[i].real:.15g}{values[i].imag:+.15g}j\nresidual_{k}={res:.3e}")
    print(f"peak_rss_mib={peak_rss_mib:.1f}")


def run_scipy(path: Path, shift: complex, env: dict[str, str]) -> dict[str, str]:
    out = subprocess.run([sys.executable, __file__, "--scipy-child", str(path), repr(shift)], check=True,
                         capture_output=True, text=True, env=env).stdout
    return key_values(out)


def parse_shift(text: str) -> complex:
    return complex(text.replace("+-", "-"))


def grid(text: str) -> tuple[str, str]:
    nx, ny = text.lower().split("x")
    return nx, ny


def bench_operator(tool: Path, env: dict[str, str], name: str, full: tuple[str, str],
                   native: tuple[str, str]) -> dict[str, dict[str, str]]:
    results: dict[str, dict[str, str]] = {}
    with tempfile.TemporaryDirectory() as tmp:
        mtx = Path(tmp) / f"{name}.mtx"
        exported = run_tool(tool, env, "export", name, *full, str(mtx))
        shift = parse_shift(exported["shift"])
        results["umfpack_arpack"] = run_tool(tool, env, "umfpack_arpack", name, *full)
        results["scipy_eigs"] = run_scipy(mtx, shift, env)
    results["arpack"] = run_tool(tool, env, "arpack", name, *native)
    results["native_shift_invert"] = run_tool(tool, env, "native", name, *native)
    results["operator"] = {"n": exported["n"], "nnz": exported["nnz"], "shift": str(shift)}
    return results


def report(name: str, r: dict[str, dict[str, str]]) -> bool:
    op = r["operator"]
    print(f"\n== {name}: n = {op['n']}, nnz = {op['nnz']}, shift = {op['shift']}")
    print(f"{'backend':20} {'n':>7} {'factor s':>9} {'solves':>6} {'ms/solve':>9} {'IR/solve':>8} "
          f"{'total s':>8} {'fill L+U':>10} {'peak MiB':>9}")
    for key in ("umfpack_arpack", "arpack", "native_shift_invert", "scipy_eigs"):
        b = r[key]
        n = b.get("n", op["n"])
        solves = b["solves"]
        print(f"{key:20} {n:>7} {float(b['factor_s']):9.3f} {solves:>6} {float(b['mean_solve_ms']):9.2f} "
              f"{b.get('mean_refinement_steps', '-'):>8} {float(b['total_s']):8.3f} {b['fill']:>10} "
              f"{float(b['peak_rss_mib']):9.1f}")
    print("  (scipy: solves counted in a second, untimed run; ms/solve is one splu solve, which does no refinement)")
    print(f"  scipy {r['scipy_eigs']['scipy']}, BLAS {r['scipy_eigs']['blas']}")
    ours, sc = r["umfpack_arpack"], r["scipy_eigs"]
    for k in range(4):
        print(f"  {ours.get(f'eigenvalue_{k}', '?'):>42} res {ours.get(f'residual_{k}', '?'):>9}  |  "
              f"scipy {sc.get(f'eigenvalue_{k}', '?'):>42} res {sc.get(f'residual_{k}', '?'):>9}")
    total_ratio = float(sc["total_s"]) / float(ours["total_s"])
    factor_ratio = float(sc["factor_s"]) / float(ours["factor_s"])
    print(f"  total: UMFPACK+ARPACK {float(ours['total_s']):.3f} s, scipy {float(sc['total_s']):.3f} s "
          f"-> scipy/ours = {total_ratio:.2f} (target >= 1)")
    print(f"  factorisation: UMFPACK {float(ours['factor_s']):.3f} s, splu {float(sc['factor_s']):.3f} s "
          f"-> splu/UMFPACK = {factor_ratio:.2f} (target >= 2.5)")
    return total_ratio >= 1.0 and factor_ratio >= 2.5


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--scipy-child":
        scipy_child(sys.argv[2], complex(sys.argv[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--well-grid", default="320x312", help="NXxNY of the well operator, every backend")
    parser.add_argument("--strip-grid", default="250x200", help="NXxNY of the strip operator (2*NX*NY unknowns)")
    parser.add_argument("--strip-native-grid", default="50x40", help="strip grid of the native LU backends")
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "bench-eigensolve"))
    parser.add_argument("--keep-openblas-env", action="store_true")
    parser.add_argument("--json", default=None, help="also write every figure to this file")
    args = parser.parse_args()

    tool = build_tool(Path(args.build_dir))
    env = environment(args.keep_openblas_env)
    results = {
        "well": bench_operator(tool, env, "well", grid(args.well_grid), grid(args.well_grid)),
        "strip": bench_operator(tool, env, "strip", grid(args.strip_grid), grid(args.strip_native_grid)),
    }
    met = [report(name, r) for name, r in results.items()]
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))
    return 0 if all(met) else 1


if __name__ == "__main__":
    sys.exit(main())
