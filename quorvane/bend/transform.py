"""A bend as a straight guide of transformed media, and the window, PML and noise floor its solve needs.

Coordinates
-----------
A guide bent with radius R in the x-z plane is described in the coordinates
(x, y, z) with x radial (outward positive, the centre of curvature at
x = -R), y along the bend axis and z the arc length at radius R; the metric
factor is a = r / R = 1 + x / R. Note that R is measured to the cross-section's
x = 0, so place the guide's centre there when R should be the radius of the
guide's axis. In these coordinates the bend is *exactly* a straight guide of
transformed media (no conformal approximation):

    eps' = J eps J^T / det J,    mu' = J mu J^T / det J,    J = diag(1, 1, 1/a),

i.e. eps'_xx, eps'_xy, eps'_yx, eps'_yy scale by a, eps'_zz by 1/a, and the
entries coupling z to x or y are unchanged (:func:`bend_transform`, each
component's a at its own staggered x). The effective index is referred to
radius R: the field varies as exp(i nu theta) with the angular propagation
constant nu = k0 neff R, and Im(neff) is the radiation loss of the bend.

Anisotropic media
-----------------
The formula holds for any tensor, but the tensor it transforms is the one in
the local frame (r-hat, y-hat, theta-hat), which turns with the guide. The
problem is invariant along the bend only if that local tensor is the same at
every angle: isotropic media, uniaxial media whose axis is y (the bend axis),
or any tensor whose x-z block is isotropic. A crystal whose axes are fixed in
the laboratory with an axis in the bend plane (x-cut lithium niobate, for
instance) has a local tensor that rotates with theta: it is no longer a mode
problem, and a solve with that tensor gives the modes of a fictitious
material whose axes rotate with the guide (the full transformation of a
rotated tensor, J R(theta) eps R(theta)^T J^T / det J, depends on z).

Numerical set-up (what :func:`quorvane.solve` does with ``bend_radius``)
-------------------------------------------------------------------------
* **Window.** Outside the bend the transformed cladding index n_clad * a grows
  with x and reaches the mode's index at the caustic
  x_c = R (neff / n_clad - 1); beyond it the field radiates. The PML must
  start at or beyond the caustic: inside it, it would absorb the evanescent
  tail and invent loss. At the caustic the radiation travels along z (its
  radial wavenumber k0 sqrt(n_clad^2 a^2 - neff^2) vanishes) and no PML
  absorbs it, so the layer starts a gap of half a cladding wavelength further
  out. The inner side needs no layer: there n_clad * a falls and the field
  decays faster than in the straight guide. Walls in y make the outer
  cladding a parallel-plate guide of lower index: the window is at least
  :func:`wall_height` tall.
* **PML.** The core's stretching is s = 1 + i sigma_max p / (Delta k0 n_side)
  with p = (d / thickness)^3 and Delta the edge cell, so a wave of radial
  wavenumber k_x loses exp(-k_x sigma_max T / (4 Delta k0 n)) in amplitude on
  one pass. ``solve`` takes sigma_max = 40 Delta / T, ten nepers at normal
  incidence whatever the grid and the thickness; on the exact bent slab this
  is the best of 5, 10 and 20 nepers (bench/bench_bend.py). The thickness
  sets how gently the absorption grows and hence the reflection: 2 µm gives
  the loss to about 1 %, 4 µm (3.7 cladding wavelengths, the default) to about
  1e-3 (bench). kappa stays 1.
* **Guess and modes.** The bend raises neff above the straight guide's; the
  guess stays just above the straight pre-solve's highest index, far from the
  PML's complex cluster, and :func:`solve_bend` asks for extra modes and picks
  the wanted one by polarisation and by its overlap with the straight mode
  (confinement), never by index alone: radiation modes of the outer cladding
  can have higher Re(neff).
* **Noise floor.** Round-off in the shift-invert solve limits Im(neff) to about
  NOISE_FLOOR_SCALE * eps_machine / (k0 h)^2 / neff for the finest cell h
  (measured on the bent slab: 1e-15 at 10 nm, 2e-14 at 2.5 nm, 1e-17...1e-11
  over the grids used in practice); a loss below that is noise, and ``solve``
  warns.
"""

from __future__ import annotations

import math
import warnings
from typing import Iterable

import numpy as np

from ..constants import DB_PER_NEPER
from ..errors import BendNoiseFloorWarning, InputError
from ..modes import Mode
from ..raster import Raster

__all__ = ["bend_transform", "caustic", "default_pml_thickness", "bend_window_x", "wall_height", "noise_floor",
           "check_noise_floor", "angular_propagation_constant", "bend_loss_db_per_90deg", "barrier_end"]


#: PML thickness in cladding wavelengths λ / n_clad (3.7: 4 µm at 1.55 µm in silica).
PML_CLAD_WAVELENGTHS = 3.7


#: Gap between the caustic and the PML, in cladding wavelengths.
PML_GAP_CLAD_WAVELENGTHS = 0.5


#: Share of the distance from the guide's inner edge to the centre of curvature the window may cover.
INNER_REACH = 0.8


#: Im(neff) noise of the solve, as a multiple of eps_machine / (k0 h)^2 / neff (measured 0.002 ... 0.03).
NOISE_FLOOR_SCALE = 0.1


def bend_transform(raster: Raster, radius: float) -> Raster:
    """The media of a guide bent with ``radius`` (µm) in the x-z plane, as a straight guide's.

    With x radial (outward), the centre of curvature at x = -R and z the arc
    length at radius R, the metric factor is a = 1 + x / R and the bent guide
    is exactly a straight one with eps' = eps diag(a, a, 1/a) and
    mu' = mu diag(a, a, 1/a). Each component takes a at its own staggered x.
    """
    g = raster.grid
    eps, mu = np.array(raster.eps), np.array(raster.mu)
    # eps' = L eps L^T / det L with L = diag(1, 1, 1/a): the transverse block scales
    # by a, eps_zz by 1/a, and the entries coupling z to x or y are unchanged.
    for t, comps in ((eps, ("ex", "ey", "ez")), (mu, ("hx", "hy", "hz"))):
        for row, comp in enumerate(comps):
            xs, _ = g.component_axes(comp)
            a = (1.0 + xs / radius)[:, None]
            for col in range(3):
                if row < 2 and col < 2:
                    t[3 * row + col] *= a
                elif row == 2 and col == 2:
                    t[8] /= a
    return Raster(g, eps, mu, raster.diagonal)


def caustic(neff: float, n_clad: float, radius: float) -> float:
    """Radial position x_c = R (neff / n_clad - 1) (µm) beyond which a bend mode radiates."""
    return radius * (float(np.real(neff)) / n_clad - 1.0)


def default_pml_thickness(wavelength: float, n_clad: float) -> float:
    """PML thickness (µm) of a bend: PML_CLAD_WAVELENGTHS cladding wavelengths."""
    return PML_CLAD_WAVELENGTHS * wavelength / n_clad


def bend_window_x(box_x: tuple[float, float], neff: float, n_clad: float, radius: float, wavelength: float,
                  margin: float, pml_thickness: float) -> tuple[float, float]:
    """The x extent (x_min, x_max) in µm of a bend's window, PML included.

    Parameters
    ----------
    box_x : (float, float)
        x extent of the guiding shapes (µm).
    neff : float
        The straight guide's highest wanted index (its caustic is a lower
        bound of the bend's: the bend raises neff).
    n_clad : float
        Index of the outer cladding.
    radius : float
        Bend radius (µm), the centre of curvature at x = -radius.
    wavelength : float
        Vacuum wavelength (µm).
    margin : float
        Distance (µm) from the shapes the evanescent field needs (the straight guide's).
    pml_thickness : float
        Thickness of the outer layer (µm).
    """
    x0, x1 = box_x
    if x0 <= -radius:
        raise InputError(f"the guide reaches x = {x0:.4g} µm, at or beyond the centre of curvature "
                         f"x = -bend_radius = {-radius:g} µm: a bend of radius {radius:g} µm cannot hold it; "
                         f"give a larger bend_radius (measured to the cross-section's x = 0)")
    inner = max(x0 - margin, x0 - INNER_REACH * (x0 + radius))
    outer = caustic(neff, n_clad, radius) + PML_GAP_CLAD_WAVELENGTHS * wavelength / n_clad
    start = max(x1 + margin, min(outer, barrier_end(x1, neff, n_clad, radius, wavelength)))
    return inner, start + pml_thickness


#: Tunnelling attenuation (nepers of field amplitude, from the guide's outer edge) beyond which the
#: window need not reach the caustic: the radiation's share is then exp(-2 x 30) = 9e-27 of the guided
#: power per unit of Im(neff)'s scale, far below the solve's noise floor (1e-17 at the least), so the
#: loss is not measurable on any grid, and a window to the caustic (700 µm out for the silicon strip at
#: R = 1 mm) only costs cells. The PML then lies on the evanescent tail, where it absorbs
#: exp(-60) of it: the index is unchanged and the loss reads at the floor, as check_noise_floor says.
BARRIER_NEPERS = 30.0


def barrier_end(x1: float, neff: float, n_clad: float, radius: float, wavelength: float) -> float:
    """Where the evanescent tail outside a bend has decayed by BARRIER_NEPERS from ``x1`` (math.inf: not before the caustic).

    Between the guide and the caustic the tail decays at the local rate
    gamma(x) = k0 sqrt(neff^2 - n_clad^2 a^2), a = 1 + x / R. With
    u = n_clad a / neff the attenuation from x1 is
    T = k0 neff^2 R / n_clad [F(u) - F(u1)], F(u) = (u sqrt(1 - u^2) + asin u) / 2,
    which reaches k0 neff^2 R / n_clad [pi / 4 - F(u1)] at the caustic (u = 1).
    The straight guide's neff bounds the bend's from below, and with it
    the attenuation: the true tail has decayed at least as much.
    """
    neff = float(np.real(neff))
    k0 = 2.0 * math.pi / wavelength
    u1 = n_clad * (1.0 + x1 / radius) / neff
    if not 0.0 <= u1 < 1.0:
        return math.inf

    def f(u: float) -> float:
        return 0.5 * (u * math.sqrt(max(1.0 - u * u, 0.0)) + math.asin(min(u, 1.0)))

    scale = k0 * neff * neff * radius / n_clad
    goal = f(u1) + BARRIER_NEPERS / scale
    if goal >= 0.25 * math.pi:
        return math.inf
    lo, hi = u1, 1.0  # f rises monotonically on [u1, 1]
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if f(mid) < goal else (lo, mid)
    return radius * (hi * neff / n_clad - 1.0)


#: Largest drop of the cladding index available to the radiation that the y walls may cause,
#: as a share of neff - n_clad.
WALL_INDEX_SHARE = 0.005


def wall_height(neff: float, n_clad: float, wavelength: float) -> float:
    """Smallest window height (µm) between y walls for a bend.

    Walls above and below turn the outer cladding into a parallel-plate guide
    whose index n_clad - (λ / 2H)^2 / (2 n_clad) is what the radiation sees:
    it moves the caustic out and lowers the loss (the strip at R = 1 µm loses
    38 % of its loss with walls 1.3 µm apart). The height keeps that drop
    below WALL_INDEX_SHARE of neff - n_clad.
    """
    drop = WALL_INDEX_SHARE * max(float(np.real(neff)) - n_clad, 1e-3)
    return wavelength / (2.0 * math.sqrt(2.0 * n_clad * drop))


def angular_propagation_constant(neff: complex, wavelength: float, radius: float) -> complex:
    """nu = k0 neff R: the field of the bend varies as exp(i nu theta)."""
    return 2.0 * math.pi / wavelength * complex(neff) * radius


def bend_loss_db_per_90deg(neff: complex | float, wavelength: float, radius: float) -> float:
    """Power loss over a quarter turn (dB): 10 log10(e) 2 Im(nu) pi/2."""
    nu = angular_propagation_constant(complex(neff), wavelength, radius)
    return DB_PER_NEPER * 2.0 * nu.imag * math.pi / 2.0


def noise_floor(mode: Mode) -> float:
    """Round-off level of Im(neff) for ``mode``'s finest cell (see the module docstring)."""
    k0 = 2.0 * math.pi / mode.wavelength
    h = mode.grid.min_step
    return NOISE_FLOOR_SCALE * float(np.finfo(float).eps) / (k0 * h) ** 2 / max(abs(mode.neff.real), 1e-300)


def check_noise_floor(modes: Iterable[Mode], radius: float) -> None:
    """Warn (BendNoiseFloorWarning) for every mode whose Im(neff) is at or below its noise floor."""
    for m in modes:
        floor = noise_floor(m)
        m.info["bend_noise_floor"] = floor
        if m.neff.imag <= floor:
            name = m.label or ("TE-like mode" if m.te_fraction >= 0.5 else "TM-like mode")
            warnings.warn(f"{name} (neff {m.neff.real:.5f}) at bend radius {radius:g} µm: Im(neff) = {m.neff.imag:.2e} is at "
                          f"the solve's noise floor (~{floor:.0e}); the bend loss is below what this grid "
                          f"resolves (less than {bend_loss_db_per_90deg(1j * floor, m.wavelength, radius):.1e} "
                          f"dB/90°), not measured", BendNoiseFloorWarning, stacklevel=3)
