"""Sweeps against the loop a femwell user writes, at equal cores, side by side in one run.

Two sweeps of the strip (0.50 x 0.22 µm, Si 3.48 in SiO2 1.444):

    wavelength  21 points, 1.50 ... 1.60 µm, 2 modes (TE0, TM0), width 0.5 µm
    width       26 points, 0.30 ... 0.80 µm, 3 modes, 1.55 µm

Sides, each at N = 1, 4, 8 cores:

    femwell   the loop a user writes: P2 elements (femwell's highest), the
              coarsest mesh of run_peers.femwell_modes (h in the Si, graded to
              10 h, window 2.5 x 2 µm) whose TE0 and TM0 at 1.55 µm lie within
              1e-3 of bench/peers/reference.json; the wavelength sweep meshes
              once, the width sweep once per width. N processes of
              bench/peers/.venv, one thread each, OPENBLAS_CORETYPE and
              OPENBLAS_L2_SIZE unset, each taking a contiguous share of the
              points; its imports are done before the clock starts. Time: from
              the first process's start of its loop to the last one's end.
    quorvane  ``qv.sweep(cs, wavelength=..., num_modes=2, max_workers=N)`` and
              ``qv.sweep(factory, width=..., wavelength=1.55, num_modes=3,
              max_workers=N)``: the calls a user makes, the default tol (1e-3),
              the sweep's own worker processes (their start is timed: it is part
              of the call; N = 1 is the serial executor), one thread each, in a
              process that has imported quorvane, xarray and scipy.optimize
              and built one xarray Dataset (one-time costs of a process, as
              femwell's imports are done before its clock: 0.6 s for
              scipy.optimize, 0.5 s for the first Dataset, which imports
              dask.array while probing for duck arrays). This worktree's
              .venv ("after") and, with ``--baseline DIR``, that tree's .venv
              ("before"), same script, same run.

Accuracy: at a few points of each sweep the index of a fine reference solve
(``qv.solve(..., tol=2e-5, max_levels=5)``, its own estimate well below the
errors checked) gives the true error of each point's value; the table gives
the largest |true error| / estimate (below 1: every estimate bounds its error).

Timings are minima over ``--repeats`` runs (the machine is shared). With
``--cpus 7-14`` every side's process tree at N cores is pinned to the first N
CPUs of that list (the same CPUs for femwell, before and after): the
sweep's workers then run where femwell's processes ran, and a neighbour's
load falls on both sides alike.

    .venv/bin/python bench/bench_sweep_peers.py [--cores 1,4,8] [--repeats 2] [--baseline DIR]
        [--cpus 7-14] [--peers-python bench/peers/.venv/bin/python] [--out bench/out/sweep_peers.md]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import tempfile
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PEERS_PY = HERE / "peers" / ".venv" / "bin" / "python"  # made by bench/peers/setup.sh (make bench-peers)
BEFORE_PY: Path | None = None  # --baseline: another tree's .venv, run side by side
AFTER_PY = ROOT / ".venv" / "bin" / "python"
sys.path.insert(0, str(HERE / "peers"))

import run_peers as geo  # noqa: E402  (geometry, the femwell mesh family and the single-thread environment)

LAMBDAS = [1.50 + 0.005 * i for i in range(21)]
WIDTHS = [0.30 + 0.02 * i for i in range(26)]
SWEEPS = {"wavelength": dict(points=LAMBDAS, modes=2), "width": dict(points=WIDTHS, modes=3)}
FEM_H = (0.16, 0.12, 0.1, 0.08)  # candidate femwell element sizes in the Si (µm), coarsest first
WINDOW = (2.5, 2.0)
REF_TOL = 2e-5
CPUS: list[int] = []  # --cpus: the CPUs a run on N cores is pinned to (its first N), none: unpinned


def pinned(cores: int) -> Any:
    """A preexec_fn pinning a child (and all it starts) to the first ``cores`` CPUs of --cpus, or None."""
    if not CPUS:
        return None
    if cores > len(CPUS):
        raise SystemExit(f"--cpus lists {len(CPUS)} CPUs, fewer than the {cores} cores asked for")
    chosen = set(CPUS[:cores])
    return lambda: os.sched_setaffinity(0, chosen)


def cpu_list(text: str) -> list[int]:
    out: list[int] = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += list(range(int(lo), int(hi or lo) + 1))
    return out

# ---------------------------------------------------------------------------
# femwell side (runs in bench/peers/.venv)

FEM_WORKER = r'''
import json, sys, time
sys.path.insert(0, {peers!r})
from collections import OrderedDict
import numpy as np
from femwell.maxwell.waveguide import compute_modes
from femwell.mesh import mesh_from_OrderedDict
from shapely.geometry import box
from skfem import Basis, ElementTriP0
from skfem.io.meshio import from_meshio
import run_peers as geo

job = json.loads(sys.argv[1])
h, (W, H) = job["h"], job["window"]

def basis_eps(width):
    coarse = 10 * h
    shapes = OrderedDict(core=box(-width / 2, geo.SI_BOTTOM, width / 2, geo.SI_TOP),
                         clad=box(-W / 2, -H / 2, W / 2, H / 2))
    res = {{"core": {{"resolution": h, "distance": 1.0, "SizeMax": coarse}}}}
    mesh = from_meshio(mesh_from_OrderedDict(shapes, res, default_resolution_max=coarse))
    b0 = Basis(mesh, ElementTriP0())
    eps = b0.zeros()
    eps[b0.get_dofs(elements="core")] = geo.N_SI ** 2
    eps[b0.get_dofs(elements="clad")] = geo.N_SIO2 ** 2
    return b0, eps

def te(m):
    return float(m.te_fraction)

t0 = time.time()
out = []
if job["kind"] == "wavelength":
    b0, eps = basis_eps(geo.CORE_WIDTH)
    for lam in job["points"]:
        modes = compute_modes(b0, eps, wavelength=lam, num_modes=job["modes"], order=2, n_guess=2.5)
        out.append([[float(np.real(m.n_eff)), te(m)] for m in modes])
else:
    for w in job["points"]:
        b0, eps = basis_eps(w)
        modes = compute_modes(b0, eps, wavelength=1.55, num_modes=job["modes"], order=2, n_guess=2.5)
        out.append([[float(np.real(m.n_eff)), te(m)] for m in modes])
t1 = time.time()
print(json.dumps({{"t0": t0, "t1": t1, "neff": out}}))
'''


def femwell_run(kind: str, points: list[float], modes: int, h: float, cores: int) -> tuple[float, list]:
    """The femwell loop on ``cores`` processes, each a contiguous share; (wall of the loops, neff per point)."""
    shares = [points[len(points) * i // cores:len(points) * (i + 1) // cores] for i in range(cores)]
    code = FEM_WORKER.format(peers=str(HERE / "peers"))
    procs = [subprocess.Popen([str(PEERS_PY), "-c", code, json.dumps(
        {"kind": kind, "points": s, "modes": modes, "h": h, "window": WINDOW})],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=geo.single_thread_env(),
        preexec_fn=pinned(cores))
        for s in shares if s]
    res = []
    for p in procs:
        o, e = p.communicate(timeout=1800)
        if p.returncode:
            raise RuntimeError(f"femwell worker failed:\n{e[-2000:]}")
        res.append(json.loads(o.strip().splitlines()[-1]))
    wall = max(r["t1"] for r in res) - min(r["t0"] for r in res)
    return wall, [n for r in res for n in r["neff"]]


def femwell_mesh() -> tuple[float, dict]:
    """The coarsest h of FEM_H whose TE0 and TM0 at 1.55 µm are within 1e-3 of the reference."""
    ref = json.loads((HERE / "peers" / "reference.json").read_text())["structures"]["strip"]["modes"]
    for h in FEM_H:
        _, (found,) = femwell_run("wavelength", [geo.WAVELENGTH], 2, h, 1)
        te0 = max((n for n, t in found if t > 0.5), default=float("nan"))
        tm0 = max((n for n, t in found if t <= 0.5), default=float("nan"))
        err = {"TE0": abs(te0 - ref["TE0"]["neff"]), "TM0": abs(tm0 - ref["TM0"]["neff"])}
        if max(err.values()) <= 1e-3:
            return h, err
    raise RuntimeError("no femwell mesh of FEM_H reaches 1e-3")


# ---------------------------------------------------------------------------
# quorvane side (runs in a project's .venv)

QV_WORKER = r'''
import os
for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[k] = "1"
import json, sys, time, warnings
import numpy as np
import quorvane as qv
import xarray  # noqa: F401  (one-time imports before the clock, as femwell's are: xarray for the
import scipy.optimize  # noqa: F401  dataset, scipy.optimize for the tracking's assignment; the first
xarray.Dataset({"a": ("x", np.zeros(1))})  # Dataset imports dask.array, probing for duck arrays)
job = json.loads(sys.argv[1])
strip = qv.CrossSection(background=1.444, shapes=[qv.Rectangle(center=(0.0, 0.0), size=(0.5, 0.22), material=3.48)])
kw = dict(progress=False, executor="serial") if job["cores"] == 1 else dict(progress=False, max_workers=job["cores"])
warnings.simplefilter("ignore")
t = time.perf_counter()
if job["kind"] == "wavelength":
    ds = qv.sweep(strip, wavelength=job["points"], num_modes=job["modes"], **kw)
else:
    ds = qv.sweep(lambda width: strip.replace(0, size=(width, 0.22)), width=job["points"], wavelength=1.55,
                  num_modes=job["modes"], **kw)
wall = time.perf_counter() - t
neff = ds.neff.values.real.reshape(len(job["points"]), -1)
err = ds.neff_error.values.reshape(len(job["points"]), -1)
fam = ds.family.values.reshape(len(job["points"]), -1)
print(json.dumps({"wall": wall, "neff": np.where(np.isnan(neff), None, neff).tolist(),
                  "err": np.where(np.isnan(err), None, err).tolist(), "family": fam.tolist(),
                  "status": ds.status.values.reshape(-1).tolist()}))
'''

QV_REF = r'''
import os
for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[k] = "1"
import json, sys, warnings
import quorvane as qv
job = json.loads(sys.argv[1])
warnings.simplefilter("ignore")
cs = qv.CrossSection(background=1.444, shapes=[qv.Rectangle(center=(0.0, 0.0), size=(job["width"], 0.22),
                                                            material=3.48)])
ms = qv.solve(cs, job["wavelength"], job["modes"], tol=job["tol"], max_levels=5)
print(json.dumps([[m.neff.real, m.neff_error, m.family] for m in ms]))
'''


def qv_env() -> dict[str, str]:
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[k] = "1"
    return env


def _child_json(python: Path, code: str, payload: dict, what: str, cores: int | None = None) -> Any:
    """Run ``code`` in ``python`` with ``payload`` as its argument (pinned to ``cores`` CPUs of --cpus);
    the JSON of its last line."""
    proc = subprocess.run([str(python), "-c", code, json.dumps(payload)], capture_output=True, text=True,
                          env=qv_env(), timeout=3600, cwd=tempfile.gettempdir(),
                          preexec_fn=pinned(cores) if cores else None)
    if proc.returncode:
        raise RuntimeError(f"{python}: {what} failed\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def qv_run(python: Path, kind: str, points: list[float], modes: int, cores: int) -> dict:
    return _child_json(python, QV_WORKER, {"kind": kind, "points": points, "modes": modes, "cores": cores}, "sweep",
                       cores)


def reference(kind: str, index: int, modes: int) -> list:
    """Fine reference solve of one point: [[neff, estimate, family], ...]."""
    lam = LAMBDAS[index] if kind == "wavelength" else 1.55
    width = 0.5 if kind == "wavelength" else WIDTHS[index]
    return _child_json(AFTER_PY, QV_REF, {"wavelength": lam, "width": width, "modes": modes, "tol": REF_TOL},
                       "reference")


def worst_ratio(result: dict, refs: dict[int, list]) -> tuple[float, float]:
    """(max |true error| / estimate, max |true error|) over the checked points, modes paired by family and rank."""
    worst, worst_abs = 0.0, 0.0
    for i, ref in refs.items():
        got = [(n, e, f) for n, e, f in zip(result["neff"][i], result["err"][i], result["family"][i]) if n is not None]
        for fam in {f for _, _, f in got}:
            mine = sorted([g for g in got if g[2] == fam], key=lambda g: -g[0])
            theirs = sorted([r for r in ref if r[2] == fam], key=lambda r: -r[0])
            for (n, e, _), (nr, er, _) in zip(mine, theirs):
                true = abs(n - nr)
                worst_abs = max(worst_abs, true)
                worst = max(worst, true / e if e > 0 else float("inf"))
    return worst, worst_abs


def main(argv: list[str] | None = None) -> int:
    global BEFORE_PY, PEERS_PY
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cores", default="1,4,8")
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--sweeps", default="wavelength,width")
    ap.add_argument("--out", default=str(HERE / "out" / "sweep_peers.md"))
    ap.add_argument("--baseline", type=Path, help="another tree whose .venv runs as 'before' in the same run")
    ap.add_argument("--peers-python", type=Path, default=PEERS_PY, help="the python of femwell's environment")
    ap.add_argument("--cpus", default="", help="CPUs to pin to, e.g. 7-14: a run on N cores takes the first N")
    args = ap.parse_args(argv)
    PEERS_PY = args.peers_python
    CPUS[:] = cpu_list(args.cpus) if args.cpus else []
    BEFORE_PY = args.baseline / ".venv" / "bin" / "python" if args.baseline else None
    cores = [int(c) for c in args.cores.split(",")]
    h, herr = femwell_mesh()
    print(f"femwell mesh: h = {h} µm in the Si, window {WINDOW[0]} x {WINDOW[1]} µm "
          f"(TE0 {herr['TE0']:.1e}, TM0 {herr['TM0']:.1e} off the reference at 1.55 µm)", flush=True)
    lines = ["# Sweeps against the femwell loop", "",
             f"`{' '.join(['.venv/bin/python', 'bench/bench_sweep_peers.py'] + (argv or sys.argv[1:]))}`; "
             f"minimum of {args.repeats} runs each; femwell P2, h = {h} µm in the Si, window "
             f"{WINDOW[0]} x {WINDOW[1]} µm (TE0 {herr['TE0']:.1e}, TM0 {herr['TM0']:.1e} off the reference "
             f"at 1.55 µm); quorvane at its default tol (1e-3); "
             + (f"each run on N cores pinned to CPUs {CPUS[:max(cores)]} (its first N). " if CPUS else "unpinned. ")
             + f"Ratio: quorvane's wall time / femwell's. "
             f"Scaling: T(1) / T(N) / N of the same side.", "",
             "| sweep | cores | femwell (s) | before (s) | after (s) | before / femwell | after / femwell "
             "| scaling before | scaling after | max \\|err\\| / estimate after (before) |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for kind in args.sweeps.split(","):
        spec = SWEEPS[kind]
        pts, nm = spec["points"], spec["modes"]
        checked = [1, len(pts) // 2 - 1, len(pts) - 2] if kind == "wavelength" else [3, 9, 15, 21]
        refs = {i: reference(kind, i, nm) for i in checked}
        times: dict[str, dict[int, float]] = {"fem": {}, "before": {}, "after": {}}
        ratios: dict[str, tuple[float, float]] = {}
        for n in cores:
            for _ in range(args.repeats):
                fw, _ = femwell_run(kind, pts, nm, h, n)
                times["fem"][n] = min(times["fem"].get(n, 1e300), fw)
                for side, py in (("before", BEFORE_PY), ("after", AFTER_PY)):
                    if py is None:
                        continue
                    r = qv_run(py, kind, pts, nm, n)
                    times[side][n] = min(times[side].get(n, 1e300), r["wall"])
                    w = worst_ratio(r, refs)
                    old = ratios.get(side, (0.0, 0.0))
                    ratios[side] = (max(old[0], w[0]), max(old[1], w[1]))
            print(kind, n, {k: round(v.get(n, float("nan")), 3) for k, v in times.items()}, ratios, flush=True)
        for n in cores:
            for side in ("before", "after"):  # (no baseline: its columns are NaN)
                times[side].setdefault(n, float("nan"))
                ratios.setdefault(side, (float("nan"), float("nan")))
            sc = {s: times[s][1] / times[s][n] / n if 1 in times[s] else float("nan") for s in ("before", "after")}
            lines.append(f"| {kind} ({len(pts)} points, {nm} modes) | {n} | {times['fem'][n]:.2f} | "
                         f"{times['before'][n]:.2f} | {times['after'][n]:.2f} | "
                         f"{times['before'][n] / times['fem'][n]:.2f} | {times['after'][n] / times['fem'][n]:.2f} | "
                         f"{sc['before']:.2f} | {sc['after']:.2f} | "
                         f"{ratios['after'][0]:.2f} ({ratios['before'][0]:.2f}) |")
        lines.append("")
        lines.append(f"{kind}: true errors checked at points {checked} against qv.solve(tol={REF_TOL:g}, "
                     f"max_levels=5); largest |true error| after {ratios['after'][1]:.1e}, "
                     f"before {ratios['before'][1]:.1e}.")
        lines.append("")
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
