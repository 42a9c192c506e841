"""The small costs around a solve: group index, first field access, import.

On the 0.50 x 0.22 µm silicon strip at λ = 1.55 µm (constant indices 3.48 /
1.444 as in the demo, and the library's dispersive Si / SiO2), each with the
call a user makes:

* ``qv.solve(strip, 1.55, 2)`` (tol 1e-3, the default) and ``tol=1e-4``;
* ``modes.group_index``: the energy velocity of the computed fields,
  extrapolated over the finest two grids (no solve);
* ``[m.group_index_by_resolve() for m in modes]``: the two warm-started
  solves at λ(1 ± δ) that ``group_index`` ran before, kept as a method;
* the first ``modes[0].E`` in a fresh interpreter after a solve (xarray's
  import, which the package defers to that point), and ``import quorvane``.

One thread on one core (OMP/OpenBLAS/MKL pinned to 1 and the process to
one core, here and in the child interpreters); times are the minimum over ``--repeats`` runs, the
re-solves are timed once per case (each needs a fresh ModeSet).

    .venv/bin/python bench/bench_costs.py            # writes bench/out/costs.md
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

for _v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"
# One thread is one core (the child interpreters inherit it): the default workers="auto" would otherwise hand
# families to worker processes once a process has solved enough.
if hasattr(os, "sched_setaffinity"):
    os.sched_setaffinity(0, {int(os.environ.get("QUORVANE_BENCH_CORE", max(os.sched_getaffinity(0))))})

HERE = Path(__file__).resolve().parent

FIRST_E = r"""
import time, quorvane as qv
cs = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])
modes = qv.solve(cs, 1.55, 2)
t = time.perf_counter(); modes[0].E["x"]; t1 = time.perf_counter(); modes[1].E["x"]; t2 = time.perf_counter()
print(t1 - t, t2 - t1)
"""

IMPORT = r"""
import time; t = time.perf_counter(); import quorvane; print(time.perf_counter() - t)
"""


def strip(library: bool):
    import quorvane as qv

    if library:
        return qv.CrossSection(background=qv.material("SiO2"),
                               shapes=[qv.Rectangle(center=(0, 0), size=(0.5, 0.22), material=qv.material("Si"))])
    return qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])


def _child(code: str, repeats: int) -> list[list[float]]:
    out = []
    for _ in range(repeats):
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env=dict(os.environ))
        out.append([float(v) for v in r.stdout.split()])
    return out


def case(library: bool, tol: float, repeats: int) -> dict:
    import quorvane as qv

    cs = strip(library)
    t_solve, t_ng, last = [], [], None
    for _ in range(repeats):
        t = time.perf_counter()
        modes = qv.solve(cs, 1.55, 2, tol=tol)
        t1 = time.perf_counter()
        ng = modes.group_index
        t2 = time.perf_counter()
        t_solve.append(t1 - t)
        t_ng.append(t2 - t1)
        last = (modes, ng)
    modes, ng = last
    fresh = qv.solve(cs, 1.55, 2, tol=tol)
    t = time.perf_counter()
    ng_r = [m.group_index_by_resolve() for m in fresh]
    t_r = time.perf_counter() - t
    return {"case": f"{'Si/SiO2 library' if library else '3.48 / 1.444'}, tol {tol:g}",
            "solve": min(t_solve), "ng": min(t_ng), "resolve": t_r,
            "labels": modes.labels, "ng_energy": list(ng), "ng_resolve": ng_r}


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(HERE / "out" / "costs.md"))
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args(argv)

    rows = [case(lib, tol, args.repeats) for lib, tol in ((False, 1e-3), (True, 1e-3), (False, 1e-4), (True, 1e-4))]
    first_e = _child(FIRST_E, args.repeats)
    imports = _child(IMPORT, args.repeats)

    lines = ["# The small costs: group index, first field access, import (bench/bench_costs.py)", "",
             "One thread, the strip of the demo. `group_index` is the energy velocity of the fields "
             "(extrapolated over the finest two grids); `by_resolve` the two warm-started solves at "
             "λ(1 ± δ) it replaced as the default. Ratios are to the solve measured in the same run.", "",
             "| case | solve s | group_index s | ratio | by_resolve s | ratio | max abs n_g difference |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        diff = max(abs(a - b) for a, b in zip(r["ng_energy"], r["ng_resolve"]))
        lines.append(f"| {r['case']} | {r['solve']:.3f} | {r['ng']:.3f} | {r['ng'] / r['solve']:.2f} | "
                     f"{r['resolve']:.3f} | {r['resolve'] / r['solve']:.2f} | {diff:.1e} |")
    lines += ["", "n_g per mode (energy / re-solves):", ""]
    for r in rows:
        vals = ", ".join(f"{lab} {a:.6f} / {b:.6f}" for lab, a, b in zip(r["labels"], r["ng_energy"], r["ng_resolve"]))
        lines.append(f"* {r['case']}: {vals}")
    fe = min(v[0] for v in first_e)
    fe2 = min(v[1] for v in first_e)
    imp = min(v[0] for v in imports)
    lines += ["", "| fresh interpreter | s (min of %d) |" % args.repeats, "|---|---|",
              f"| `import quorvane` | {imp:.3f} |",
              f"| first `modes[0].E[\"x\"]` after a solve (imports xarray) | {fe:.3f} |",
              f"| the next mode's `.E[\"x\"]` | {fe2:.4f} |", ""]
    text = "\n".join(lines)
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text + "\n")
    print(text)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
