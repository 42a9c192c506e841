"""True error against the estimate, and time, of qv.solve on structures off the closed strip.

Rows, each at the default call (tol=1e-3) and at tol=1e-4:

1. A 0.4 µm uniaxial slab (n_e = 2.21, n_o = 2.14) 40 µm wide in silica, its
   optic axis along x, y and z, and one along z on a substrate of index 1.6:
   TE0 and TM0 against the exact anisotropic slab dispersion relations
   (tests/python/analytic.py). The slab is a layer across the window:
   solve() sees a stack invariant along x and solves it on one cell across.
2. The rib (0.5 µm wide, 0.22 µm Si on a 0.09 µm slab in silica): TE0 against
   the finite-element reference of bench/peers/reference.json, TE1 against
   its converged value (tests/python/test_structures.py: four nested grids
   on windows 12 and 16 µm wide).
3. Asking for more modes than exist: the 0.3 µm strip (two guided modes)
   with num_modes=3 against num_modes=2, and the 0.5 µm strip (three) with
   num_modes=10 against 3; the same call a user makes, side by side.

Run (single-threaded, about 2 minutes):

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_structures.py

The table is printed and written to bench/out/structures.md.
"""

from __future__ import annotations

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import json  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import quorvane as qv  # noqa: E402

from analytic import anisotropic_slab_neff  # noqa: E402

WL = 1.55
N_SI, N_OX = 3.48, 1.444
EPS_E, EPS_O = 2.21 ** 2, 2.14 ** 2
OPTIC_AXIS = {"x": (EPS_E, EPS_O, EPS_O), "y": (EPS_O, EPS_E, EPS_O), "z": (EPS_O, EPS_O, EPS_E)}
TOLS = (1e-3, 1e-4)
RIB_TE1 = 2.117204  # ± 1e-5, see tests/python/test_structures.py


def timed(fn):
    """(result, seconds, warnings) of one call."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = time.perf_counter()
        out = fn()
        seconds = time.perf_counter() - t
    return out, seconds, [type(w.message).__name__ for w in caught]


def slab_rows() -> list[dict]:
    rows = []
    cases = [(axis, None) for axis in ("x", "y", "z")] + [("z", 1.6)]
    for axis, n_sub in cases:
        eps = OPTIC_AXIS[axis]
        shapes = [qv.Rectangle((0.0, -50.2), (100.0, 100.0), n_sub)] if n_sub else []
        shapes.append(qv.Rectangle((0.0, 0.0), (40.0, 0.4), qv.Material.from_permittivity(eps)))
        cs = qv.CrossSection(N_OX, shapes)
        sub = None if n_sub is None else (n_sub ** 2,) * 3
        name = f"slab, optic axis {axis}" + (f", substrate {n_sub:g}" if n_sub else "")
        for tol in TOLS:
            modes, seconds, caught = timed(lambda: qv.solve(cs, WL, num_modes=2, tol=tol))
            for label, pol in (("TE0", "TE"), ("TM0", "TM")):
                exact = anisotropic_slab_neff(eps, ((N_OX ** 2,) * 3), 0.4, WL, pol, eps_sub=sub)
                m = modes[label] if label in modes.labels else None
                rows.append(dict(structure=name, tol=tol, mode=label, labels=" ".join(modes.labels), unc=0.0,
                                 error=None if m is None else m.neff.real - exact,
                                 estimate=None if m is None else m.neff_error, seconds=seconds,
                                 levels=len(modes.info["levels"]), warnings=caught))
    return rows


def rib_rows() -> list[dict]:
    te0 = json.loads((HERE / "peers" / "reference.json").read_text())["structures"]["rib"]["modes"]["TE0"]
    y_slab = -0.11 + 0.045
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), N_SI), qv.Rectangle((0, y_slab), (40.0, 0.09), N_SI)])
    rows = []
    for tol in TOLS:
        modes, seconds, caught = timed(lambda: qv.solve(cs, WL, num_modes=2, tol=tol))
        for label, exact, unc in (("TE0", te0["neff"], te0["uncertainty"]), ("TE1", RIB_TE1, 1e-5)):
            m = modes[label]
            rows.append(dict(structure="rib 0.5 x 0.22 on 0.09 slab", tol=tol, mode=label, unc=unc,
                             labels=" ".join(modes.labels), error=m.neff.real - exact, estimate=m.neff_error,
                             seconds=seconds, levels=len(modes.info["levels"]), warnings=caught))
    return rows


def count_rows() -> list[dict]:
    rows = []
    for width, guided, asked in ((0.3, 2, 3), (0.5, 3, 10)):
        cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (width, 0.22), N_SI)])
        base, t_base, _ = timed(lambda: qv.solve(cs, WL, num_modes=guided))
        more, t_more, caught = timed(lambda: qv.solve(cs, WL, num_modes=asked))
        rows.append(dict(width=width, guided=guided, asked=asked, returned=" ".join(more.labels),
                         seconds_exact=t_base, seconds_more=t_more, ratio=t_more / t_base,
                         same_window=all(abs(a - b) < 1e-9 for a, b in zip(more.info["window"], base.info["window"])),
                         warnings=caught))
    return rows


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def main() -> None:
    lines = ["# Structures off the closed strip: true error against the estimate (bench/bench_structures.py)", "",
             "One thread; `qv.solve(cs, 1.55, num_modes=2, tol=tol)`; error = Re(neff) - reference "
             "(exact slab dispersion relations; the rib's TE0 from bench/peers/reference.json, TE1 "
             "converged, ± 1e-5). bound: the estimate bounds the error (or does within the reference's "
             "uncertainty, ± 6.3e-5 for the rib's TE0).", "",
             "| structure | tol | mode | modes returned | error | estimate | bound | levels | time (s) | warnings |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in slab_rows() + rib_rows():
        bound = "-" if r["error"] is None else ("yes" if abs(r["error"]) <= r["estimate"] else
                                               "within ref. ±" if abs(r["error"]) <= r["estimate"] + r["unc"] else "NO")
        lines.append(f"| {r['structure']} | {r['tol']:g} | {r['mode']} | {r['labels']} | {fmt(r['error'], '+.1e')} "
                     f"| {fmt(r['estimate'], '.1e')} | {bound} | {r['levels']} | {r['seconds']:.2f} "
                     f"| {', '.join(r['warnings']) or '-'} |")
        print(lines[-1], flush=True)
    lines += ["", "More modes asked for than the strip guides (default tol), side by side:", "",
              "| strip width | guided | num_modes | returned | time, num_modes=guided (s) | time, more (s) "
              "| ratio | same window | warnings |", "|---|---|---|---|---|---|---|---|---|"]
    for r in count_rows():
        lines.append(f"| {r['width']:g} µm | {r['guided']} | {r['asked']} | {r['returned']} | {r['seconds_exact']:.2f} "
                     f"| {r['seconds_more']:.2f} | {r['ratio']:.2f} | {r['same_window']} | {', '.join(r['warnings'])} |")
        print(lines[-1], flush=True)
    out = HERE / "out" / "structures.md"
    out.parent.mkdir(exist_ok=True)
    out.write_text("\n".join(lines) + "\n")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
