"""Bent waveguides through transformed media: the exact bent slab, the transformation, the results of a bend."""

from __future__ import annotations

import math

import numpy as np
import pytest

import quorvane as qv
from quorvane import bend
from quorvane.raster import rasterize
from quorvane.bend.transform import bend_transform

from analytic import bent_slab_neff

WL = 1.55
SI_SLAB = (3.48, 1.444, 0.22)  # n_core, n_clad, thickness (µm)


def _richardson(n_coarse: complex, n_fine: complex) -> complex:
    return n_fine + (n_fine - n_coarse) / 3.0


@pytest.mark.parametrize("pol, radius", [
    ("TE", 1.5),  # Im 3.9e-7
    ("TE", 3.0),  # Im 9.6e-14
    ("TM", 2.0),  # Im 1.6e-3
    ("TM", 5.0),  # Im 2.4e-7
    ("TM", 8.0),  # Im 3.2e-11
])
def test_bent_slab_matches_the_exact_roots(pol, radius):
    # One-cell y grid: the core's y differences vanish and the solve is the 2-D
    # bent slab. Two uniform grids (slab edges on nodes) and Richardson in h^2.
    exact = bent_slab_neff(*SI_SLAB, WL, radius, pol)
    coarse, fine = (bend.solve_bent_slab(*SI_SLAB, WL, radius, h, pol)[0] for h in (0.005, 0.0025))
    n = _richardson(coarse, fine)
    assert abs(n.real - exact.real) < 1e-5
    assert n.imag == pytest.approx(exact.imag, rel=1e-2)


def test_bend_transform_is_the_full_tensor_transformation():
    # eps' = J eps J^T / det J with J = diag(1, 1, 1/a) for a full (rotated) tensor,
    # each row's a taken at that row's own staggered x.
    rot = qv.rotation_matrix(angle_z=20.0, angle_y=30.0)
    eps = rot @ np.diag([4.0, 5.0, 6.0]) @ rot.T
    cs = qv.CrossSection(background=qv.Material.from_permittivity(eps),
                         shapes=[qv.Rectangle(center=(0, 0), size=(0.2, 0.2), material=2.0)])
    grid = qv.Grid(np.linspace(0.3, 0.9, 4), np.linspace(0.3, 0.6, 3))  # outside the shape: the tensor alone
    r = rasterize(cs, grid, WL)
    radius = 1.7
    t = bend_transform(r, radius)
    for tensor, new, comps in ((r.eps, t.eps, ("ex", "ey", "ez")), (r.mu, t.mu, ("hx", "hy", "hz"))):
        for row, comp in enumerate(comps):
            a = 1.0 + grid.component_axes(comp)[0][:, None] / radius
            jac = np.stack([np.ones_like(a), np.ones_like(a), 1.0 / a])  # J diagonal, det J = 1/a
            for col in range(3):
                expected = jac[row] * tensor[3 * row + col] * jac[col] * a
                np.testing.assert_allclose(new[3 * row + col], expected, rtol=1e-14, atol=1e-14)


def _strip():
    return qv.CrossSection(background=1.444, shapes=[qv.Rectangle(center=(0, 0), size=(0.5, 0.22), material=3.48)])


@pytest.mark.parametrize("window, radius, text", [
    ((-1.0, 3.0, -1.0, 1.0), 1.0, "centre of curvature"),  # window reaches x = -R
    ((-2.0, 3.0, -1.0, 1.0), 1.0, "centre of curvature"),  # and beyond it
    (None, 0.2, "centre of curvature"),  # the guide itself reaches x = -R
])
def test_a_bend_that_reaches_its_centre_is_refused(window, radius, text):
    with pytest.raises(ValueError, match=text):
        qv.solve(_strip(), WL, num_modes=1, bend_radius=radius, window=window, tol=None)


@pytest.mark.parametrize("label", ["", "X1", "TEx", "TE-1", "odd"])
def test_solve_bend_refuses_a_label_that_names_no_mode(label):
    with pytest.raises(qv.InputError, match="mode must be a label like 'TE0', 'TM1' or 'TE1 odd'"):
        bend.solve_bend(_strip(), WL, 5.0, label)


def test_solve_bend_takes_a_supermode_label():
    # Two strips in a gentle bend: the even supermode is followed from the straight pair (a label with a
    # parity); its radiation loss is far below what the grid resolves, which the bend says.
    pair = qv.CrossSection(1.444, [qv.Rectangle((-0.35, 0), (0.5, 0.22), 3.48),
                                   qv.Rectangle((0.35, 0), (0.5, 0.22), 3.48)])
    with pytest.warns(qv.BendNoiseFloorWarning):
        res = bend.solve_bend(pair, WL, 50.0, "TE0 even", resolution=0.04, tol=None)
    assert res.straight.label == "TE0 even"
    assert res.mode.info["overlap_with_straight"] > 0.5  # (the bend localises the supermode on one strip)


@pytest.fixture(scope="module")
def strip_bend_1um():
    return bend.solve_bend(_strip(), WL, 1.0, "TE0", tol=1e-4)


@pytest.mark.slow
def test_strip_bend_loss_and_index(strip_bend_1um):
    # The 0.50 x 0.22 µm Si strip at R = 1 µm: 0.0648 dB/90°, neff 2.48807
    # (bench/bench_bend.py converges both under refinement).
    r = strip_bend_1um
    assert r.mode.label == "TE0" and r.mode.te_fraction > 0.9
    assert r.neff.real == pytest.approx(2.48807, abs=1e-4)
    assert r.loss_db_per_90deg == pytest.approx(0.0648, rel=0.03)
    assert r.nu == pytest.approx(2 * math.pi / WL * r.neff * 1.0)
    assert r.loss_db_per_cm == pytest.approx(r.loss_db_per_90deg / (math.pi / 2 * 1e-4), rel=1e-9)


@pytest.mark.slow
def test_strip_bend_shifts_outward_and_the_offset_junction_is_better(strip_bend_1um):
    r = strip_bend_1um
    assert 0.02 < r.field_shift < 0.1  # µm, outward
    j = r.junction
    assert 0 < j.loss_db_at_offset < j.loss_db < 1.0
    # The best offset moves the straight guide outward, by about the field shift.
    assert 0.5 * r.field_shift < j.offset < 1.5 * r.field_shift
    assert bend.overlap(r.straight, r.straight) == pytest.approx(1.0, abs=1e-12)


def test_loss_below_the_noise_floor_warns():
    # At R = 10 µm the strip's radiation (Im ~ 1e-30) is far below round-off.
    with pytest.warns(qv.BendNoiseFloorWarning, match="noise floor"):
        modes = qv.solve(_strip(), WL, num_modes=1, bend_radius=10.0, tol=None)
    assert modes[0].neff.imag <= modes[0].info["bend_noise_floor"]


def test_a_wide_bend_stops_its_window_where_the_tail_has_died():
    # At R = 1 mm the caustic of the silicon strip lies 690 µm out: a window to it took a 6448 x 37
    # first grid and a 12894 x 74 second one that exhausted this machine's memory. The tail has
    # decayed by 30 nepers 4 µm out, beyond which no loss is measurable: the window ends there, the
    # index is the straight guide's (the bend's shift ~ (w / R)^2 is far below the grids' error) and
    # the loss reads at the noise floor.
    from quorvane.bend.transform import barrier_end, caustic

    straight = qv.solve(_strip(), WL, num_modes=1)[0]
    with pytest.warns(qv.BendNoiseFloorWarning, match="noise floor"):
        wide = qv.solve(_strip(), WL, num_modes=1, bend_radius=1000.0)
    x_max = wide.info["window"][1]
    assert x_max < 12.0 < caustic(straight.neff.real, 1.444, 1000.0)
    assert barrier_end(0.25, straight.neff.real, 1.444, 1000.0, WL) < x_max
    assert abs(wide[0].neff.real - straight.neff.real) <= wide[0].neff_error + straight.neff_error
    # below the radii whose tail reaches the caustic within 30 nepers nothing changes
    assert barrier_end(0.25, straight.neff.real, 1.444, 5.0, WL) == math.inf
