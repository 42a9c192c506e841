"""Trust at the edges: full-tensor media through solve(), and every bad input refused in the user's terms.

Full-tensor media are checked against the diagonal media they equal (a
crystal turned by 90° about z, a crystal turned about its own optic axis)
and against the closed form of a slab whose tensor couples y and z; the
mirror planes against the tensor entries a mirror flips. Bad input is a
table of calls and the error each must raise, quickly, naming the argument.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import quorvane as qv
from analytic import anisotropic_slab_neff
from quorvane.solver import _mirror_planes

WL = 1.55
N_OX = 1.444
N_E, N_O = 2.21, 2.14  # a uniaxial crystal, extraordinary and ordinary index


# One coarse grid in a fixed window: the same cells for every solve it is given to.
ONE_GRID = dict(tol=None, resolution=0.03, window=(-1.3, 1.3, -1.1, 1.1))


def crystal_strip(material, size=(0.9, 0.5)):
    return qv.CrossSection(N_OX, [qv.Rectangle((0.0, 0.0), size, material)])


# ---------------------------------------------------------------------------
# Full-tensor media


def test_crystal_turned_90_degrees_about_z_is_the_diagonal_medium_with_swapped_values():
    # R diag(ne, no, no)^2 R^T with R a quarter turn is diag(no, ne, no)^2, up to
    # off-diagonal rounding that sends the solve through the tensorial operator.
    turned = qv.Material.from_index((N_E, N_O, N_O), rotation=qv.rotation_matrix(90))
    assert not turned.is_diagonal(WL)
    swapped = qv.Material.from_index((N_O, N_E, N_O))
    a = qv.solve(crystal_strip(turned), WL, 2)
    b = qv.solve(crystal_strip(swapped), WL, 2)
    # Same grids (the rounding keeps both mirror planes), two operators: equal to solver precision.
    assert a.info["symmetry_planes"] == b.info["symmetry_planes"] == (0.0, 0.0)
    np.testing.assert_allclose(a.neff, b.neff, atol=1e-7)
    assert [m.family for m in a] == [m.family for m in b]


@pytest.mark.parametrize("principal, rotation", [
    ((N_E, N_O, N_O), qv.rotation_matrix(0, 0, 35)),   # optic axis x, turned about x
    ((N_O, N_E, N_O), qv.rotation_matrix(0, 50, 0)),   # optic axis y, turned about y (tensor: xz rounding)
], ids=["about x", "about y"])
def test_crystal_turned_about_its_own_optic_axis_is_unchanged(principal, rotation):
    turned = qv.Material.from_index(principal, rotation=rotation)
    plain = qv.Material.from_index(principal)
    a = qv.solve(crystal_strip(turned), WL, 2, symmetry=None, **ONE_GRID)
    b = qv.solve(crystal_strip(plain), WL, 2, symmetry=None, **ONE_GRID)
    # One grid, two operators: equal to solver precision.
    np.testing.assert_allclose(a.neff, b.neff, atol=1e-10)


def test_tilted_slab_te_mode_matches_the_closed_form_through_the_tensorial_operator():
    # A slab layered along y whose crystal is turned by 40° about x: eps couples y
    # and z (eps_yz = (eps_zz - eps_yy) sin cos), so the tensorial operator is used,
    # but the TE mode (Ex only) sees eps_xx alone. The yz coupling flips sign under
    # y -> -y: only the x mirror plane remains.
    eps_principal = (4.4, 3.6, 5.0)
    mat = qv.Material.from_permittivity(eps_principal, rotation=qv.rotation_matrix(0, 0, 40))
    eps = mat.epsilon(WL)
    assert abs(eps[1, 2]) > 0.3
    slab = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (100.0, 0.3), mat)])
    modes = qv.solve(slab, WL, num_modes=1, window=(-1.0, 1.0, -3.0, 3.0), tol=1e-4)
    assert modes.info["symmetry_planes"] == (0.0, None)
    te = anisotropic_slab_neff((eps[0, 0].real,) * 3, (N_OX ** 2,) * 3, 0.3, WL, "TE")
    te_mode = max((m for m in modes if m.family.startswith("x:E")), key=lambda m: m.neff.real)
    assert abs(te_mode.neff - te) < 1e-5
    assert abs(te_mode.neff.real - te) <= te_mode.neff_error
    assert te_mode.te_fraction > 0.999


ROTATIONS = [
    # (rotation, (x plane kept, y plane kept)); principal values (ne, no, no') all distinct
    ("none", np.eye(3), (True, True)),
    ("about z by 30°: couples x and y", qv.rotation_matrix(30), (False, False)),
    ("about z by 180°", qv.rotation_matrix(180), (True, True)),
    ("about y by 30°: tilt in the x-z plane", qv.rotation_matrix(0, 30), (False, True)),
    ("about x by 30°: tilt in the y-z plane", qv.rotation_matrix(0, 0, 30), (True, False)),
    ("about x by 180°", qv.rotation_matrix(0, 0, 180), (True, True)),
]


@pytest.mark.parametrize("rotation, kept", [r[1:] for r in ROTATIONS], ids=[r[0] for r in ROTATIONS])
def test_mirror_planes_follow_the_entries_a_mirror_flips(rotation, kept):
    mat = qv.Material.from_index((N_E, N_O, 2.0), rotation=rotation)
    planes = _mirror_planes(crystal_strip(mat), WL)
    assert tuple(p is not None for p in planes) == kept
    # Also in the permeability.
    mu_mat = qv.Material.from_index(N_E, mu=np.asarray(rotation) @ np.diag([1.0, 1.2, 1.4]) @ np.asarray(rotation).T)
    assert tuple(p is not None for p in _mirror_planes(crystal_strip(mu_mat), WL)) == kept


def test_x_z_tilted_crystal_mirror_family_solve_reproduces_the_full_window():
    mat = qv.Material.from_index((N_E, N_O, N_O), rotation=qv.rotation_matrix(0, 30))
    cs = crystal_strip(mat)
    auto = qv.solve(cs, WL, 2, **ONE_GRID)
    full = qv.solve(cs, WL, 2, symmetry=None, **ONE_GRID)
    assert auto.info["symmetry_planes"] == (None, 0.0)
    # The full window has no node line on y = 0: the grids differ by a fraction of a cell.
    np.testing.assert_allclose(auto.neff.real, full.neff.real, atol=2e-4)
    assert [m.family for m in auto] == ["x:- y:M", "x:- y:E"]
    np.testing.assert_allclose([m.te_fraction for m in auto], [m.te_fraction for m in full], atol=1e-3)
