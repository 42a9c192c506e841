"""The error estimate of qv.solve against the true error, on a table of structures.

For every structure the call a user makes, ``qv.solve(cs, 1.55, n)`` (tol
1e-3) and ``qv.solve(cs, 1.55, n, tol=1e-4)``, is timed in this process, one
thread, with the estimator of quorvane/solver/estimate.py ("after") and with the
previous estimate ("before": the corners' order withheld and no floor at
slanted interfaces: three grids at least, the change of the h^2
extrapolation as the estimate), side by side. Per mode: the true error of
Re and Im neff against the reference, the estimate (``neff_error``), their
ratio (estimate / the larger true error), whether it bounds (allowing the
reference's own uncertainty), the time and the number of nested grids.

References (``estimator_reference.json``, made by ``--reference``): each
structure on five nested grids in a window sized for tol = 1e-6, one ``qv.solve(..., levels=k, window=W)`` per k, the
finest grid's index of each; the value is the extrapolation in h^2 and the
corners' h^q of the finest three grids (the curved rod and the slanted
trapezoid: in h^2 alone), the uncertainty the larger of its change from the
previous three grids and of its change when q is lowered by 0.1
(the finest extrapolation's change, for the rod and trapezoid).

Structures (µm, Si 3.48, SiO2 1.444, Si3N4 1.996, λ = 1.55): the 0.5 x 0.22
strip; the rib (0.5 x 0.22 on a 0.09 slab, TE0 and TE1); a slot (two 0.22 x
0.22 rails, 0.1 gap); a coupler (two 0.45 x 0.22 strips, 0.2 gap); an 80°
trapezoid (0.5 base, 0.22 tall); a rod (radius 0.25); a 1.0 x 0.4 SiN strip;
the strip 0.4 µm above a silicon substrate (TE0 leaks into it: Im neff 4.3e-4,
a PML in the substrate).
The metal cases are bench/bench_metals.py (their estimate is unchanged: metals
keep the conservative path).

Run (single-threaded):

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_estimator.py [--reference] [--plain]

At tol=1e-4 the right-angled structures are solved on grids graded towards
the corner lines (grid.corner_graded, quorvane/solver/grids.py's
CORNER_GRADING and GRADED_TOL). ``--plain`` adds the same calls on the plain
grids (CORNER_GRADING = None) with the estimator as above, side by side.

The table is printed and written to bench/out/estimator.md.
"""

from __future__ import annotations

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import quorvane as qv  # noqa: E402
from quorvane.solver import estimate  # noqa: E402

HERE = Path(__file__).resolve().parent
REFERENCE = HERE / "estimator_reference.json"
WL = 1.55
N_SI, N_OX, N_SIN = 3.48, 1.444, 1.996


def structures() -> dict[str, tuple[qv.CrossSection, int, bool]]:
    """name -> (cross-section, modes, all corners right angles)."""
    rect = qv.Rectangle
    return {
        "strip": (qv.CrossSection(N_OX, [rect((0, 0), (0.5, 0.22), N_SI)]), 2, True),
        "rib": (qv.CrossSection(N_OX, [rect((0, 0), (0.5, 0.22), N_SI), rect((0, -0.065), (40.0, 0.09), N_SI)]), 2,
                True),
        "slot": (qv.CrossSection(N_OX, [rect((-0.16, 0), (0.22, 0.22), N_SI), rect((0.16, 0), (0.22, 0.22), N_SI)]),
                 2, True),
        "coupler": (qv.CrossSection(N_OX, [rect((-0.325, 0), (0.45, 0.22), N_SI),
                                           rect((0.325, 0), (0.45, 0.22), N_SI)]), 2, True),
        "trapezoid 80°": (qv.CrossSection(N_OX, [qv.Polygon.trapezoid((0, 0), 0.5, 0.22, 80, N_SI)]), 2, False),
        "rod": (qv.CrossSection(N_OX, [qv.Circle((0, 0), 0.25, N_SI)]), 2, False),
        "SiN": (qv.CrossSection(N_OX, [rect((0, 0), (1.0, 0.4), N_SIN)]), 2, True),
        "strip over Si (leaky)": (qv.CrossSection(N_OX, [rect((0, -50.11 - 0.4), (100.0, 100.0), N_SI),
                                                         rect((0, 0), (0.5, 0.22), N_SI)]), 1, True),
    }


def _quiet(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = time.perf_counter()
        out = fn()
        return out, time.perf_counter() - t, sorted({type(w.message).__name__ for w in caught})


def make_reference(names: list[str] | None = None) -> None:
    """Solve the references of ``names`` (default: every structure) into estimator_reference.json."""
    out = {"structures": {}}
    if REFERENCE.exists():
        out = json.loads(REFERENCE.read_text())
    out.update({"wavelength_um": WL, "method": " ".join(__doc__.split("References")[1].split("Structures")[0].split())})
    import quorvane.solver.grids as solver_module

    solver_module.CORNER_GRADING = None  # (the references' extrapolation in h^q is that of the plain grids)
    for name, (cs, n, manhattan) in structures().items():
        if names and name not in names:
            continue
        leaky = "leaky" in name
        # (the leaky guide's window reaches through the substrate into its PML: five grids
        # in a window for 1e-6 would need some 20 GiB)
        tol, levels = (1e-4, 4) if leaky else (1e-6, 4 if name == "rib" else 5)
        first, _, _ = _quiet(lambda: qv.solve(cs, WL, n, tol=tol, levels=1))
        win = first.info["window"]
        if name == "rib":
            # TE1 lies just above the slab's own index: its tail along the slab decays over
            # about a micrometre, beyond the margin solve() allows itself (3 wavelengths)
            win = (-8.0, 8.0, win[2], win[3])
        per_level: dict[str, list[complex]] = {}
        for k in range(1, levels + 1):
            modes, seconds, _ = _quiet(lambda: qv.solve(cs, WL, n, tol=tol, levels=k, window=win))
            for m in modes:
                per_level.setdefault(m.label, []).append(complex(m.info["neff_finest_grid"]))
            print(f"reference {name}: levels={k} {seconds:.1f} s", flush=True)
        eps_ratio = (N_SI / N_OX) ** 2 if name != "SiN" else (N_SIN / N_OX) ** 2
        q = estimate.corner_order(eps_ratio) if manhattan else None
        entry = {}
        for label, vals in per_level.items():
            if len(vals) < levels:
                continue
            best = estimate.extrapolate(vals[-3:], q)
            prev = estimate.extrapolate(vals[-4:-1], q)
            unc = abs(best.value - prev.value)
            if q is not None:
                unc = max(unc, abs(best.value - estimate.extrapolate(vals[-3:], q - 0.1).value))
            else:
                unc = max(unc, best.error)
            unc += 0.1 * tol  # the walls' share: the window is sized to move neff by a tenth of tol
            entry[label] = {"neff": [best.value.real, best.value.imag], "uncertainty": unc, "corner_order": q,
                            "per_level": [[z.real, z.imag] for z in vals], "methods": list(best.method)}
        out["structures"][name] = {"window": list(win), "tol_window": tol, "modes": entry}
        REFERENCE.write_text(json.dumps(out, indent=1) + "\n")
    print(f"wrote {REFERENCE}")


_KEEP = object()


def rows(reference: dict, before: bool, grading=_KEEP) -> list[dict]:
    import quorvane.solver.grids as solver_module

    saved, saved_grading, saved_share = (estimate.corner_order, getattr(solver_module, "CORNER_GRADING", None),
                                         estimate.UNEVEN_SHARE)
    if before:  # the previous estimate: no corners' order (three grids at least), no floor at slanted interfaces
        estimate.corner_order = lambda ratio: None  # type: ignore[assignment]
        estimate.UNEVEN_SHARE = 0.0
    if grading is not _KEEP:
        solver_module.CORNER_GRADING = grading
    try:
        out = []
        for name, (cs, n, _) in structures().items():
            ref = reference["structures"][name]["modes"]
            for tol in (None, 1e-4):
                call = (lambda: qv.solve(cs, WL, n)) if tol is None else (lambda: qv.solve(cs, WL, n, tol=tol))
                modes, seconds, caught = _quiet(call)
                for m in modes:
                    # (supermodes carry their parity: "TE0 even" is the reference's "TE0")
                    label = m.label if m.label in ref else m.label.split()[0]
                    if label not in ref:
                        continue
                    r = complex(*ref[label]["neff"])
                    err = m.neff - r
                    worst = max(abs(err.real), abs(err.imag))
                    unc = ref[label]["uncertainty"]
                    out.append(dict(structure=name, tol=1e-3 if tol is None else tol, mode=m.label,
                                    err_re=err.real, err_im=err.imag, estimate=m.neff_error, unc=unc,
                                    ratio=m.neff_error / max(worst, unc), seconds=seconds,
                                    levels="-".join(f"{r:g}" for r in m.info["refines"]),
                                    bound="yes" if worst <= m.neff_error else
                                    ("within ref. ±" if worst <= m.neff_error + unc else "NO"),
                                    warnings=caught))
        return out
    finally:
        estimate.corner_order = saved
        estimate.UNEVEN_SHARE = saved_share
        solver_module.CORNER_GRADING = saved_grading


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reference", action="store_true", help="recompute estimator_reference.json (minutes)")
    parser.add_argument("--only", action="append", help="with --reference: only this structure (repeatable)")
    parser.add_argument("--no-table", action="store_true", help="with --reference: stop after the references")
    parser.add_argument("--plain", action="store_true", help="also run on plain grids (no grading towards the corners)")
    args = parser.parse_args(argv)
    if args.reference or not REFERENCE.exists():
        make_reference(args.only)
        if args.no_table:
            return
    reference = json.loads(REFERENCE.read_text())
    qv.solve(*structures()["strip"][:2])  # warm up imports and caches outside the timings
    after, before = rows(reference, False), rows(reference, True)
    lines = ["# The error estimate against the true error (bench/bench_estimator.py)", "",
             "One thread; `qv.solve(cs, 1.55, n)` (tol 1e-3) and `tol=1e-4`, as a user calls them; after: the "
             "estimator of quorvane/solver/estimate.py, before: the conservative estimate alone, side by side in one "
             "run. Error = neff - reference (bench/estimator_reference.json); ratio = estimate / max(|Re err|, "
             "|Im err|, the reference's uncertainty); bound: the estimate bounds both parts (or does within "
             "the reference's uncertainty).", "",
             "| structure | tol | mode | Re err | Im err | estimate | ratio | bound | grids | time (s) "
             "| before: estimate | ratio | bound | grids | time (s) | time after/before |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for a, b in zip(after, before):
        assert (a["structure"], a["tol"], a["mode"]) == (b["structure"], b["tol"], b["mode"])
        lines.append(f"| {a['structure']} | {a['tol']:g} | {a['mode']} | {a['err_re']:+.1e} | {a['err_im']:+.1e} "
                     f"| {a['estimate']:.1e} | {a['ratio']:.1f} | {a['bound']} | {a['levels']} | {a['seconds']:.2f} "
                     f"| {b['estimate']:.1e} | {b['ratio']:.1f} | {b['bound']} | {b['levels']} | {b['seconds']:.2f} "
                     f"| {a['seconds'] / b['seconds']:.2f} |")
        print(lines[-1], flush=True)
    bounded = all(r["bound"] != "NO" for r in after)
    worst = max(r["ratio"] for r in after)
    lines += ["", f"After: every estimate bounds its true error: {bounded}; largest ratio {worst:.1f}; "
                  f"reference uncertainties {min(r['unc'] for r in after):.1e} to {max(r['unc'] for r in after):.1e}."]
    print(lines[-1])
    if args.plain:
        plain = rows(reference, False, None)
        lines += ["", "On the plain grids (`quorvane.solver.grids.CORNER_GRADING = None`), the estimator as above, "
                      "side by side in the same run (only the tol=1e-4 rows of right-angled structures differ):", "",
                  "| structure | tol | mode | Re err | Im err | estimate | ratio | bound | grids | time (s) "
                  "| time graded/plain |", "|---|---|---|---|---|---|---|---|---|---|---|"]
        for g, a in zip(plain, after):
            lines.append(f"| {g['structure']} | {g['tol']:g} | {g['mode']} | {g['err_re']:+.1e} | {g['err_im']:+.1e} "
                         f"| {g['estimate']:.1e} | {g['ratio']:.1f} | {g['bound']} | {g['levels']} "
                         f"| {g['seconds']:.2f} | {a['seconds'] / g['seconds']:.2f} |")
            print(lines[-1], flush=True)
        bounded = all(r["bound"] != "NO" for r in plain)
        lines += ["", f"Plain grids: every estimate bounds its true error: {bounded}; largest ratio "
                      f"{max(r['ratio'] for r in plain):.1f}."]
    out = HERE / "out" / "estimator.md"
    out.parent.mkdir(exist_ok=True)
    out.write_text("\n".join(lines) + "\n")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
