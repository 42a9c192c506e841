"""Guided modes of a silicon strip waveguide at 1.55 µm, in a few lines of quorvane.

A 0.50 µm wide, 0.22 µm thick silicon strip (n = 3.48) sits in silica
(n = 1.444). ``quorvane.solve`` chooses the grid, the window, the boundary
and the guess, solves the mirror-symmetry families of the strip on nested
graded grids and extrapolates, so every effective index comes with an error
estimate. The program prints the modes next to the converged reference
values and draws the electric-field intensity of each mode.

Run:  python examples/strip_waveguide.py [--tol 1e-3] [--library] [--output strip_modes.png]
"""

from __future__ import annotations

import argparse
import sys
import time

import quorvane as qv

WAVELENGTH = 1.55  # µm
WIDTH, HEIGHT = 0.50, 0.22  # µm

# Converged indices of this strip in unbounded silica (constant indices): an
# extrapolation of second-order finite elements over nested meshes in windows
# of 4 to 8 µm, uncertain by 1.4e-5 (TE0) and 3.7e-5 (TM0); bench/peers.
REFERENCE = {"TE0": 2.449641, "TM0": 1.772635}


def strip(library: bool = False) -> qv.CrossSection:
    """The strip, with constant indices or with the library's dispersive Si and SiO2."""
    core, clad = (qv.material("Si"), qv.material("SiO2")) if library else (3.48, 1.444)
    return qv.CrossSection(background=clad,
                           shapes=[qv.Rectangle(center=(0.0, 0.0), size=(WIDTH, HEIGHT), material=core)])


def plot_modes(modes: qv.ModeSet, path: str) -> bool:
    """Write |E|² of every mode side by side to ``path``; False when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig = modes.plot(quantity="E2")
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


def main(argv: list[str] | None = None) -> qv.ModeSet:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tol", type=float, default=1e-3, help="target accuracy of neff (default 1e-3)")
    parser.add_argument("--library", action="store_true",
                        help="dispersive Si and SiO2 from the built-in library instead of 3.48 and 1.444")
    parser.add_argument("--output", default="strip_modes.png", help="PNG file for the field plot")
    parser.add_argument("--no-plot", action="store_true", help="skip the figure")
    args = parser.parse_args(argv)

    cs = strip(args.library)
    start = time.perf_counter()
    modes = qv.solve(cs, wavelength=WAVELENGTH, num_modes=2, tol=args.tol)
    elapsed = time.perf_counter() - start

    print(f"Silicon strip {WIDTH} x {HEIGHT} µm in silica, wavelength {WAVELENGTH} µm, tol {args.tol:g}")
    print()
    # The group index is the energy velocity of these fields (c W / P), extrapolated
    # over the two finest grids like neff: no further solve.
    print(modes.table(group_index=True))
    print()
    if not args.library:
        for m in modes:
            if m.label in REFERENCE:
                print(f"{m.label}: neff {m.neff.real:.6f}, reference {REFERENCE[m.label]:.6f}, "
                      f"error {m.neff.real - REFERENCE[m.label]:+.1e} (estimate ±{m.neff_error:.1e})")
    info = modes.info
    # Each family refines until its own modes meet tol: the grids each mode was extrapolated from.
    steps = {m.label: [lv["step"] for lv in info["levels"] if m.family in lv["grids"]] for m in modes}
    grids = "; ".join(f"{label} {', '.join(f'{h * 1e3:.1f}' for h in hs)} nm" for label, hs in steps.items())
    x0, x1, y0, y1 = info["window"]
    print(f"window {x1 - x0:.2f} x {y1 - y0:.2f} µm with {info['boundary']}, "
          f"{len(info['families'])} symmetry families, nested grids: {grids}; solved in {elapsed:.2f} s")
    if not args.no_plot:
        if plot_modes(modes, args.output):
            print(f"field intensity written to {args.output}")
        else:
            print("matplotlib is not installed: no figure (pip install 'quorvane[plot]')")
    return modes


if __name__ == "__main__":
    main(sys.argv[1:])
