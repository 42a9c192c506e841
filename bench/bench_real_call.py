"""Where the time of a real-path core call goes, and what a user's solve gains, before and after.

1. The core calls of four solves a user makes (the strip, 0.50 x 0.22 µm Si in
   SiO2, both modes, and the rib, the same on a 90 nm slab, TE0; each with the
   default call and ``tol=1e-4``) are recorded in this tree and written in the
   input form of ``bench/tools/bench_real_stages``. That tool runs each call's
   native sequence along the real path ``--repeats`` times in one process and
   reports the first call (a pattern not analysed yet, memory not yet reused)
   and the minimum over the calls (a pattern met before) stage by stage (each call with the
   eigen tolerance and the real LU it was made with, where the tree's core has them):
   before the factorisation (tensors, difference and material operators, the
   eigen operator, A - sigma I), UMFPACK's symbolic analysis and numeric
   factorisation, the solves, ARPACK, and the fields after it. The tool is
   built from this tree and from the baseline's sources (``--baseline``), and
   the two binaries run one after the other on each call, on one core.
2. ``qv.solve`` itself, as a user calls it: the first solve of a fresh process
   and the minimum of the later ones, each tree's ``.venv`` in its own
   processes, alternating, pinned to one core with ``taskset`` (so
   ``workers="auto"`` resolves to one process).

One thread everywhere; the machine's OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE
are kept (both sides are the core).

    .venv/bin/python bench/bench_real_call.py --baseline /path/to/other/tree [--core 9] [--repeats 20]

Writes bench/out/real_call.md.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ONE_THREAD = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
SOLVES = (("strip", "default"), ("strip", "1e-4"), ("rib", "default"), ("rib", "1e-4"))

STRUCTURES = r"""
import quorvane as qv
def structure(name):
    si = qv.Rectangle((0.0, 0.11), (0.5, 0.22), 3.48)
    shapes = [si] if name == "strip" else [si, qv.Rectangle((0.0, 0.045), (40.0, 0.09), 3.48)]
    return qv.CrossSection(1.444, shapes), (2 if name == "strip" else 1)
"""

# Records the real-path calls of the four solves and writes them as the tool's inputs.
CAPTURE = STRUCTURES + r"""
import json, sys, traceback
from pathlib import Path
import numpy as np
import quorvane.core as C

out = Path(sys.argv[1])
real_entry = C._core.solve_diagonal_sparse_real_py
seen, cases = set(), []

class Recording:
    def __getattr__(self, name):
        return getattr(C._core, name)

    def solve_diagonal_sparse_real_py(self, *a, **kw):
        stack = [f.name for f in traceback.extract_stack()]
        kind = ("pre-solve" if "presolve" in stack else "lateral layer" if "_layer_index" in stack
                else "level" if "solve_levels" in stack else "other")
        key = (LABEL, kind, a[0], a[1], a[6], a[7], a[10])
        if key not in seen:
            seen.add(key)
            d = out / f"{len(cases):02d}"
            d.mkdir(parents=True)
            for name, v in zip(("dlf_x", "dlf_y", "dlb_x", "dlb_y"), a[2:6]):
                np.asarray(v, float).tofile(d / f"{name}.f64")
            np.asarray(a[8], complex).reshape(9, -1).tofile(d / "eps.c128")
            np.asarray(a[9], complex).reshape(9, -1).tofile(d / "mu.c128")
            if kw.get("initial_vector") is not None:
                np.asarray(kw["initial_vector"], complex).tofile(d / "start.c128")
            s = dict(nx=a[0], ny=a[1], pmc_x=int(a[6]), pmc_y=int(a[7]), num_modes=a[10],
                     neff_guess=repr(float(a[11])), direction=a[12], derivative_scale=repr(kw["derivative_scale"]),
                     npml_x=kw.get("npml_x", 0), npml_y=kw.get("npml_y", 0),
                     pml_sigma_max=kw.get("pml_sigma_max", 2.0), pml_kappa_min=kw.get("pml_kappa_min", 1.0),
                     pml_kappa_max=kw.get("pml_kappa_max", 3.0), pml_order=kw.get("pml_order", 3),
                     dmin_pml_x=int(kw.get("dmin_pml_x", True)), dmin_pml_y=int(kw.get("dmin_pml_y", True)),
                     omega=repr(kw.get("omega")), krylov_dim=kw.get("krylov_dim", 32),
                     eigen_tolerance=repr(kw.get("eigen_tolerance", 1e-10)), real_lu=kw.get("real_lu", "umfpack"))
            (d / "scalars.txt").write_text("".join(f"{k} {v}\n" for k, v in s.items()))
            cases.append({"dir": str(d), "solve": LABEL, "kind": kind, "grid": [a[0], a[1]],
                          "walls": [bool(a[6]), bool(a[7])], "modes": a[10]})
        return real_entry(*a, **kw)

C._core = Recording()
for name, tol in SOLVES:
    LABEL = f"{name}, {tol}"
    cs, n = structure(name)
    qv.solve(cs, 1.55, n, workers=1, **({} if tol == "default" else {"tol": float(tol)}))
print(json.dumps(cases))
"""

# One tree's qv.solve: the first call of this process, then the later ones.
SOLVE = STRUCTURES + r"""
import json, sys, time, warnings
name, tol, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
cs, n = structure(name)
kw = {} if tol == "default" else {"tol": float(tol)}
times = []
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for _ in range(repeats + 1):
        t = time.perf_counter()
        modes = qv.solve(cs, 1.55, n, **kw)
        times.append(time.perf_counter() - t)
print(json.dumps({"first": times[0], "later": min(times[1:]), "neff": [m.neff.real for m in modes]}))
"""


def build_tool(source_root: Path, build_dir: Path) -> Path:
    """bench_real_stages built against the core sources of source_root."""
    cmake = shutil.which("cmake") or str(Path(sys.executable).parent / "cmake")
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    subprocess.run([cmake, "-S", str(source_root), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUORVANE_BUILD_BENCH_TOOLS=ON", "-DQUORVANE_BUILD_TESTS=OFF", "-DQUORVANE_BUILD_EXTENSION=OFF"],
                   check=True, stdout=subprocess.DEVNULL, env=env)
    subprocess.run([cmake, "--build", str(build_dir), "--target", "bench_real_stages", "-j", "4"], check=True,
                   stdout=subprocess.DEVNULL, env=env)
    return build_dir / "bench_real_stages"


def baseline_sources(baseline: Path, scratch: Path) -> Path:
    """The baseline's core with this tree's stage tool beside it (the baseline may predate the tool)."""
    copy = scratch / "baseline-src"
    for part in ("CMakeLists.txt", "src", "bench/tools"):
        src, dst = baseline / part, copy / part
        dst.parent.mkdir(parents=True, exist_ok=True)
        (shutil.copytree if src.is_dir() else shutil.copy2)(src, dst)
    for tool in ("bench_real_stages.cpp", "call_inputs.h"):
        shutil.copy2(ROOT / "bench/tools" / tool, copy / "bench/tools" / tool)
    return copy


def stages(tool: Path, case: str, repeats: int, core: int) -> dict:
    env = dict(os.environ, **ONE_THREAD)
    out = subprocess.run(["taskset", "-c", str(core), str(tool), case, str(repeats)], capture_output=True, text=True,
                         env=env, check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def solve_run(python: Path, name: str, tol: str, repeats: int, core: int) -> dict:
    env = dict(os.environ, **ONE_THREAD)
    env.pop("PYTHONPATH", None)
    out = subprocess.run(["taskset", "-c", str(core), str(python), "-c", SOLVE, name, tol, str(repeats)],
                         capture_output=True, text=True, env=env, cwd="/", check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def ms(d: dict, key: str) -> float:
    return float(d[key])


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", type=Path, required=True, help="the tree before (with its .venv)")
    parser.add_argument("--core", type=int, default=9, help="the one core every run is pinned to")
    parser.add_argument("--repeats", type=int, default=20, help="calls per core-call case")
    parser.add_argument("--processes", type=int, default=3, help="fresh processes per tree and solve")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "out" / "real_call.md")
    parser.add_argument("--cases", type=Path, help="keep the captured calls in this (new) folder, one per "
                        "subfolder, for bench_real_stages and bench_symbolic")
    args = parser.parse_args(argv)
    baseline = args.baseline.resolve()

    with tempfile.TemporaryDirectory(prefix="quorvane-real-call-") as tmp:
        scratch = Path(tmp)
        env = dict(os.environ, **ONE_THREAD)
        env.pop("PYTHONPATH", None)
        case_dir = args.cases.resolve() if args.cases else scratch / "cases"
        capture = subprocess.run([str(ROOT / ".venv/bin/python"), "-c", f"SOLVES = {SOLVES!r}\n" + CAPTURE,
                                  str(case_dir)], capture_output=True, text=True, env=env, cwd="/",
                                 check=True)
        cases = json.loads(capture.stdout.strip().splitlines()[-1])
        after_tool = build_tool(ROOT, ROOT / "build" / "bench-tools-real")
        before_tool = build_tool(baseline_sources(baseline, scratch), scratch / "baseline-build")

        lines = ["# The cost of a real-path core call (bench/bench_real_call.py)", "",
                 f"One core (taskset -c {args.core}), one thread. Each core call of the four solves, run "
                 f"{args.repeats} times in one process by bench_real_stages: the first call, then the minimum "
                 "over the calls (its pattern met before), before | after. Stages (minimum over the calls, ms): "
                 "before the factorisation, symbolic analysis, numeric factorisation, solves (count), after "
                 "ARPACK (fields, orthogonalisation).", "",
                 "| solve | call | grid | unknowns | first call ms | later calls ms | before factor | symbolic | "
                 "numeric | solves | fields | LU entries |", "|---|---|---|---|---|---|---|---|---|---|---|---|"]
        sums: dict[str, list[float]] = {}
        for case in cases:
            b = stages(before_tool, case["dir"], args.repeats, args.core)
            a = stages(after_tool, case["dir"], args.repeats, args.core)
            for key in (f"neff_{m}" for m in range(case["modes"])):
                if key in a and key in b and a[key] != b[key]:
                    print(f"  {case['solve']} {case['kind']} {case['grid']}: {key} {b[key]} -> {a[key]}")
            pair = lambda key: f"{ms(b, key):.2f} \\| {ms(a, key):.2f}"  # noqa: E731
            walls = "".join("M" if w else "W" for w in case["walls"])
            lines.append(
                f"| {case['solve']} | {case['kind']} ({walls}) | {case['grid'][0]} x {case['grid'][1]} | "
                f"{a['unknowns']} | {pair('first_total_ms')} | {pair('min_total_ms')} | "
                f"{pair('min_before_factor_ms')} | {pair('min_symbolic_ms')} | {pair('min_numeric_ms')} | "
                f"{pair('min_solves_ms')} ({a['min_solve_count']}) | {pair('min_after_arpack_ms')} | "
                f"{a['lu_entries']} |")
            print(lines[-1], flush=True)
            s = sums.setdefault(case["solve"], [0.0, 0.0, 0.0, 0.0])
            for i, key in enumerate(("first_total_ms", "min_total_ms")):
                s[2 * i] += ms(b, key)
                s[2 * i + 1] += ms(a, key)
        lines += ["", "Sums over each solve's distinct core calls (ms): first calls before | after, later calls "
                  "before | after.", "", "| solve | first calls | later calls |", "|---|---|---|"]
        for solve, s in sums.items():
            lines.append(f"| {solve} | {s[0]:.1f} \\| {s[1]:.1f} ({s[0] / s[1]:.2f}x) | "
                         f"{s[2]:.1f} \\| {s[3]:.1f} ({s[2] / s[3]:.2f}x) |")
            print(lines[-1], flush=True)

    lines += ["", f"## qv.solve as a user calls it, one core (taskset -c {args.core})", "",
              f"The first solve of a fresh process and the minimum of 4 later ones in it; best of "
              f"{args.processes} processes per tree, the trees alternating.", "",
              "| solve | first solve ms, before \\| after | later solves ms, before \\| after | neff after |",
              "|---|---|---|---|"]
    for name, tol in SOLVES:
        best = {"before": [1e9, 1e9], "after": [1e9, 1e9]}
        neff = None
        for _ in range(args.processes):
            for side, tree in (("before", baseline), ("after", ROOT)):
                r = solve_run(tree / ".venv" / "bin" / "python", name, tol, 4, args.core)
                best[side] = [min(best[side][0], r["first"]), min(best[side][1], r["later"])]
                if side == "after":
                    neff = r["neff"]
        b, a = best["before"], best["after"]
        lines.append(f"| {name}, {'qv.solve(cs, 1.55, n)' if tol == 'default' else 'tol=1e-4'} | "
                     f"{1e3 * b[0]:.0f} \\| {1e3 * a[0]:.0f} ({b[0] / a[0]:.2f}x) | "
                     f"{1e3 * b[1]:.0f} \\| {1e3 * a[1]:.0f} ({b[1] / a[1]:.2f}x) | "
                     + ", ".join(f"{x:.6f}" for x in neff) + " |")
        print(lines[-1], flush=True)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(lines) + "\n")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
