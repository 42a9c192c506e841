"""Metals and surface plasmons: true error against the estimate, Re and Im, and time, per class.

Every row is the call a user makes, ``qv.solve(cs, 1.55, num_modes=k)`` at
the default ``tol`` (1e-3) and at ``tol=1e-4``, against the exact roots of the
closed-form dispersion relations of tests/python/plasmons.py:

* flat plasmons: gold (eps = -95.9 + 11.0i) under silica, a Drude metal
  (plasma wavelength 0.2 µm, damping 1 %) under air, strongly absorbing
  metals (eps = -11.9 + 36.5i and -5 + 20i) under silica;
* thin gold films in silica (20 and 50 nm): the long- and short-range plasmons;
* a 0.8 µm silica slab clad in gold: TM0 (the gap plasmon), TM1, TE0;
* gold nanowires (radius 50 and 100 nm) in silica: the radially symmetric plasmon
  (a curved metal surface on the rectangular grid);
* a hybrid plasmonic guide (0.25 x 0.2 µm Si strip 50 nm over a gold film),
  which has no closed form: against a solve at tol=1e-5 with max_levels=5.

"bounded" says whether the estimate covers the larger of |dRe| and |dIm|.
Writes bench/out/metals.md (or --out).

Run:  OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 python bench/bench_metals.py [--out FILE]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

import quorvane as qv  # noqa: E402

from plasmons import drude, film_plasmons, flat_plasmon, metal_clad_slab, wire_plasmon  # noqa: E402

WL = 1.55
EPS_AU = -95.9 + 11.0j
EPS_SIO2 = 1.444 ** 2
GOLD = qv.Material.from_permittivity(EPS_AU, name="Au")
SILICA = qv.Material.from_index(1.444, name="SiO2")
AIR = qv.Material.from_index(1.0, name="air")
DRUDE = qv.Material.from_permittivity(lambda wl: drude(wl, 0.2, 0.01), name="Drude")
LOSSY = qv.Material.from_permittivity(-11.9 + 36.5j, name="lossy")
VERY_LOSSY = qv.Material.from_permittivity(-5 + 20j, name="very lossy")


def half_space(metal, cladding):
    return qv.CrossSection(cladding, [qv.Rectangle((0, -5), (40, 10), metal)])


def cases():
    lr20, sr20 = film_plasmons(EPS_AU, EPS_SIO2, 0.02, WL)
    lr50, sr50 = film_plasmons(EPS_AU, EPS_SIO2, 0.05, WL)
    slab = [metal_clad_slab(EPS_AU, EPS_SIO2, 0.8, WL, p, o) for p, o in (("TM", 0), ("TM", 1), ("TE", 0))]
    film = lambda t: qv.CrossSection(SILICA, [qv.Rectangle((0, 0), (40, t), GOLD)])  # noqa: E731
    return [
        ("flat: gold / silica", half_space(GOLD, SILICA), ["SPP"], [flat_plasmon(EPS_AU, EPS_SIO2)]),
        ("flat: Drude / air", half_space(DRUDE, AIR), ["SPP"], [flat_plasmon(drude(WL, 0.2, 0.01), 1.0)]),
        ("flat: lossy metal / silica", half_space(LOSSY, SILICA), ["SPP"], [flat_plasmon(-11.9 + 36.5j, EPS_SIO2)]),
        ("flat: very lossy metal / silica", half_space(VERY_LOSSY, SILICA), ["SPP"],
         [flat_plasmon(-5 + 20j, EPS_SIO2)]),
        ("gold film 20 nm", film(0.02), ["SR", "LR"], [sr20, lr20]),
        ("gold film 50 nm", film(0.05), ["SR", "LR"], [sr50, lr50]),
        ("silica 0.8 µm clad in gold", qv.CrossSection(GOLD, [qv.Rectangle((0, 0), (40, 0.8), SILICA)]),
         ["TM0", "TM1", "TE0"], slab),
        ("gold wire r = 50 nm in silica", qv.CrossSection(SILICA, [qv.Circle((0, 0), 0.05, GOLD)]), ["TM0"],
         [wire_plasmon(EPS_AU, EPS_SIO2, 0.05, WL, 1.69 + 0.025j)]),
        ("gold wire r = 100 nm in silica", qv.CrossSection(SILICA, [qv.Circle((0, 0), 0.1, GOLD)]), ["TM0"],
         [wire_plasmon(EPS_AU, EPS_SIO2, 0.1, WL, 1.566 + 0.011j)]),
    ]


def hybrid():
    return qv.CrossSection(SILICA, [qv.Rectangle((0, -0.1), (40, 0.1), GOLD),
                                    qv.Rectangle((0, 0.15), (0.25, 0.2), qv.Material.from_index(3.48))])


def row(name, label, mode, exact, seconds, tol):
    d = mode.neff - exact
    worst = max(abs(d.real), abs(d.imag))
    ok = "yes" if worst <= mode.neff_error else "**no**"
    return (f"| {name} | {label} | {tol:g} | {exact.real:.6f}{exact.imag:+.2e}j | {d.real:+.1e} | {d.imag:+.1e} | "
            f"{mode.neff_error:.1e} | {ok} | {seconds:.2f} |")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "out", "metals.md"))
    args = ap.parse_args()
    lines = ["# Metals and surface plasmons (bench/bench_metals.py)", "",
             "qv.solve(cs, 1.55, num_modes=k, tol=...) against exact closed-form roots; time of the whole call, "
             "single-threaded. bounded: the estimate covers max(|dRe|, |dIm|).", "",
             "| structure | mode | tol | exact neff | dRe | dIm | estimate | bounded | s |",
             "|---|---|---|---|---|---|---|---|---|"]
    qv.solve(half_space(GOLD, SILICA), WL, num_modes=1)  # warm-up (imports, first factorisation)
    for name, cs, labels, exact in cases():
        for tol in (1e-3, 1e-4):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", qv.AccuracyWarning)
                t = time.perf_counter()
                modes = qv.solve(cs, WL, num_modes=len(exact), tol=tol)
                seconds = time.perf_counter() - t
            for label, ref, mode in zip(labels, exact, modes):
                line = row(name, label, mode, ref, seconds, tol)
                lines.append(line[:-2] + " (AccuracyWarning) |" if caught else line)
            if len(modes) < len(exact):
                lines.append(f"| {name} | missing | {tol:g} | {len(exact) - len(modes)} mode(s) not found | | | | **no** | |")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qv.AccuracyWarning)
        ref = qv.solve(hybrid(), WL, num_modes=1, tol=1e-5, max_levels=5)[0]
        for tol in (1e-3, 1e-4):
            t = time.perf_counter()
            mode = qv.solve(hybrid(), WL, num_modes=1, tol=tol)[0]
            lines.append(row("hybrid Si strip over gold (vs tol=1e-5 solve)", "TM-like", mode, ref.neff,
                             time.perf_counter() - t, tol))
    lines += ["", f"Hybrid reference: {ref.neff.real:.7f}{ref.neff.imag:+.3e}j, its own estimate {ref.neff_error:.1e}."]
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
