"""Guided modes of a silicon strip waveguide at 1.55 µm.

A 0.5 µm wide, 0.22 µm thick silicon strip (n = 3.48) sits in silica
(n = 1.444) on every side. The cross-section window is surrounded by a
perfectly matched layer (PML) on all four sides, and the two guided modes,
TE0 (Ex-dominant, ñ near 2.4) and TM0 (Ey-dominant, ñ near 1.8), are solved
for. The program prints a table of the modes and draws the electric-field
intensity of each into a PNG file (when matplotlib is installed).

Units, as the solver expects them:
  * every length is in micrometres: the cell steps, the window, the strip, the wavelength;
  * derivative_scale = 1/k0 with k0 = 2 pi / wavelength in µm^-1, so the
    eigenvalues are effective-index quantities (quorvane.structures does this);
  * omega = 2 pi c / wavelength in rad/s (c = 299792458 m/s, wavelength in m),
    which the PML needs for its conductivity term sigma / (omega eps0).

Run:  python examples/strip_waveguide.py [--nx 100 --ny 80] [--output strip_modes.png]
"""

from __future__ import annotations

import argparse
import sys
import time

from quorvane import structures

WAVELENGTH = 1.55  # µm
N_SILICON = 3.48
N_SILICA = 1.444
STRIP_WIDTH = 0.5  # µm
STRIP_HEIGHT = 0.22  # µm

# The eigen solver returns the modes nearest the guess, measured as
# |ñ² - guess²| (the diagonal solver's eigenvalue is -ñ²). Besides the guided
# modes, the PML carries its own dense cluster of strongly damped complex
# modes, for this window around ñ ≈ 1.86 + 0.83i. Seen from a guess at the
# core index 3.48, that cluster (|ñ² - 3.48²| ≈ 9.9) is nearly as close as
# TM0 (≈ 8.8): the Arnoldi iteration has to pull TM0 out of a crowd of almost
# equidistant eigenvalues, which is slower (about 1.4 times here) and
# fragile, since another grid or a stronger layer moves the cluster and can
# put it ahead of TM0. A guess just above the highest expected ñ, 2.5, has
# TE0 and TM0 at 0.12 and 3.0 with the cluster well behind (≈ 4.7).
NEFF_GUESS = 2.5
NUM_MODES = 2

# The PML's conductivity grows as (depth / thickness)^3 up to
# sigma_max / (eta0 * step * n_side); at a fixed physical thickness, sigma_max
# is scaled with the step so the layer is the same absorber at every
# resolution (sigma_max = 2.0 at the default 25 nm step).
PML_THICKNESS = 0.25  # µm
PML_SIGMA_PER_UM = 80.0


def pml_cells(step: float) -> int:
    """Number of PML cells that make up PML_THICKNESS at this step."""
    return max(1, round(PML_THICKNESS / step))


def strip_permittivity(width: float, height: float):
    """eps(x, y) of the strip centred in a width x height window."""
    x_c, y_c = width / 2.0, height / 2.0

    def eps(x: float, y: float) -> float:
        inside = abs(x - x_c) < STRIP_WIDTH / 2.0 and abs(y - y_c) < STRIP_HEIGHT / 2.0
        return (N_SILICON if inside else N_SILICA) ** 2

    return eps


def solve(nx: int = 100, ny: int = 80, width: float = 2.5, height: float = 2.0,
          neff_guess: float = NEFF_GUESS) -> structures.ModeSet:
    """Solve the strip's two guided modes on an nx x ny grid over the window (PML inside it)."""
    grid = structures.Grid.uniform(width, height, nx, ny)
    # Each permittivity component is averaged over its own cell around its
    # staggered sample point, so the strip edges need not fall on grid lines.
    eps = structures.diagonal_tensor_from_function(grid, strip_permittivity(width, height), subsamples=4)
    step_x, step_y = width / nx, height / ny
    npml_x, npml_y = pml_cells(step_x), pml_cells(step_y)
    # The conductivity is referred to the edge step of each axis; one value
    # serves both axes, taken from the finer step.
    sigma_max = PML_SIGMA_PER_UM * min(step_x, step_y)
    return structures.solve_modes(grid, eps, wavelength=WAVELENGTH, num_modes=NUM_MODES,
                                  neff_guess=neff_guess, npml=(npml_x, npml_y),
                                  pml_sigma_max=sigma_max)


def mode_table(modes: structures.ModeSet) -> str:
    """The printed table: one line per mode."""
    header = f"{'mode':<6}{'Re(neff)':>10}{'Im(neff)':>12}{'loss dB/cm':>12}{'TE frac':>9}{'TM frac':>9}"
    lines = [header, "-" * len(header)]
    for m, neff in enumerate(modes.neff):
        te = modes.te_fraction(m)
        name = ("TE" if te >= 0.5 else "TM") + str(sum(1 for k in range(m) if (modes.te_fraction(k) >= 0.5) == (te >= 0.5)))
        lines.append(f"{name:<6}{neff.real:>10.5f}{neff.imag:>12.2e}{modes.loss_db_per_cm(m):>12.3f}"
                     f"{te:>9.3f}{1.0 - te:>9.3f}")
    return "\n".join(lines)


def plot_modes(modes: structures.ModeSet, path: str, width: float, height: float) -> bool:
    """Write |E|² of every mode side by side to ``path``; False when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Rectangle
        import numpy as np
    except ImportError:
        return False
    count = len(modes)
    pml_x = modes.grid.dlf_x[0] * pml_cells(modes.grid.dlf_x[0])
    pml_y = modes.grid.dlf_y[0] * pml_cells(modes.grid.dlf_y[0])
    fig, axes = plt.subplots(1, count, figsize=(4.2 * count, 3.6), squeeze=False)
    for m, ax in enumerate(axes[0]):
        intensity = sum(np.abs(modes.array(c, m)) ** 2 for c in ("ex", "ey", "ez"))
        # Rows of the array run along x; imshow wants y as the row index.
        image = ax.imshow(intensity.T, origin="lower", extent=(0.0, width, 0.0, height),
                          cmap="inferno", aspect="equal")
        ax.add_patch(Rectangle(((width - STRIP_WIDTH) / 2, (height - STRIP_HEIGHT) / 2),
                               STRIP_WIDTH, STRIP_HEIGHT, fill=False, edgecolor="white", linewidth=0.8))
        # Inner edge of the PML.
        ax.add_patch(Rectangle((pml_x, pml_y), width - 2 * pml_x, height - 2 * pml_y, fill=False,
                               edgecolor="0.7", linestyle="--", linewidth=0.8))
        te = modes.te_fraction(m)
        ax.set_title(f"{'TE' if te >= 0.5 else 'TM'}-like, neff = {modes.neff[m].real:.4f}")
        ax.set_xlabel("x (µm)")
        ax.set_ylabel("y (µm)")
        fig.colorbar(image, ax=ax, shrink=0.8, label="|E|² (a.u.)")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


def main(argv: list[str] | None = None) -> structures.ModeSet:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nx", type=int, default=100, help="cells along x (default 100)")
    parser.add_argument("--ny", type=int, default=80, help="cells along y (default 80)")
    parser.add_argument("--width", type=float, default=2.5, help="window width in µm, PML included (default 2.5)")
    parser.add_argument("--height", type=float, default=2.0, help="window height in µm, PML included (default 2.0)")
    parser.add_argument("--guess", type=float, default=NEFF_GUESS, help="effective-index guess (default 2.5)")
    parser.add_argument("--output", default="strip_modes.png", help="PNG file for the field plot")
    parser.add_argument("--no-plot", action="store_true", help="skip the figure")
    args = parser.parse_args(argv)

    start = time.perf_counter()
    modes = solve(args.nx, args.ny, args.width, args.height, args.guess)
    total = time.perf_counter() - start

    step_x, step_y = args.width / args.nx, args.height / args.ny
    print(f"Silicon strip {STRIP_WIDTH} x {STRIP_HEIGHT} µm in silica, wavelength {WAVELENGTH} µm")
    print(f"grid {args.nx} x {args.ny} cells of {1e3 * step_x:.1f} x {1e3 * step_y:.1f} nm, "
          f"window {args.width} x {args.height} µm with a {PML_THICKNESS} µm PML on all sides")
    print()
    print(mode_table(modes))
    print()
    print(f"method {modes.method}, operator {modes.matrix_size} x {modes.matrix_size} "
          f"with {modes.matrix_nnz} entries, solve {modes.solve_seconds:.2f} s ({total:.2f} s with set-up)")
    # Silicon and silica are taken as lossless, so any loss printed is the
    # truncation error of the window and its PML, chiefly on TM0, whose
    # evanescent tail reaches far into the cladding.
    print("Both modes are lossless: a nonzero loss is the truncation error of the window and PML (its sign")
    print("means nothing). A larger window shrinks it: --width 3.5 --nx 140 --height 3.5 --ny 140 gives")
    print("about 0.004 dB/cm for TM0.")
    if not args.no_plot:
        if plot_modes(modes, args.output, args.width, args.height):
            print(f"field intensity written to {args.output}")
        else:
            print("matplotlib is not installed: no figure (pip install 'quorvane[plot]')")
    return modes


if __name__ == "__main__":
    main(sys.argv[1:])
