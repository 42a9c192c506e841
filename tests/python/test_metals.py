"""Metals and surface plasmons through qv.solve's default call, against closed-form dispersion relations.

The exact indices come from tests/python/plasmons.py (flat-interface, thin-film
and metal-clad-slab relations solved with mpmath). Gold at 1.55 µm is
eps = -95.9 + 11.0i; its skin depth is 25 nm.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import quorvane as qv
from quorvane.core import solve_on_grid
from quorvane.grid import Grid, graded_nodes

from plasmons import drude, film_plasmons, flat_plasmon, metal_clad_slab, wire_plasmon

WL = 1.55
EPS_AU = -95.9 + 11.0j
EPS_SIO2 = 1.444 ** 2
GOLD = qv.Material.from_permittivity(EPS_AU, name="Au")
SILICA = qv.Material.from_index(1.444, name="SiO2")
# A Drude metal (plasma wavelength 0.2 µm, damping 1 % of the plasma frequency), dispersive:
# eps(1.55 µm) = -58.7 + 4.6i.
DRUDE = qv.Material.from_permittivity(lambda wl: drude(wl, 0.2, 0.01), name="Drude")


def half_space(metal, cladding):
    return qv.CrossSection(cladding, [qv.Rectangle((0, -5), (40, 10), metal)])


def film(thickness):
    return qv.CrossSection(SILICA, [qv.Rectangle((0, 0), (40, thickness), GOLD)])


def clad_slab(thickness, gold_background=True):
    if gold_background:
        return qv.CrossSection(GOLD, [qv.Rectangle((0, 0), (40, thickness), SILICA)])
    # The same slab described as silica between two gold half-spaces.
    return qv.CrossSection(SILICA, [qv.Rectangle((0, (thickness + 10) / 2), (40, 10), GOLD),
                                    qv.Rectangle((0, -(thickness + 10) / 2), (40, 10), GOLD)])


# (name, cross-section, num_modes, exact indices highest first)
CASES = [
    ("gold under silica", half_space(GOLD, SILICA), 1, [flat_plasmon(EPS_AU, EPS_SIO2)]),
    ("Drude metal under air", half_space(DRUDE, qv.Material.from_index(1.0)), 1,
     [flat_plasmon(drude(WL, 0.2, 0.01), 1.0)]),
    # Strongly absorbing (chromium-like): the plasmon lies far off the real axis, among the box modes.
    ("lossy metal under silica", half_space(qv.Material.from_permittivity(-11.9 + 36.5j), SILICA), 1,
     [flat_plasmon(-11.9 + 36.5j, EPS_SIO2)]),
    # Im eps four times -Re eps: Im(neff) = 0.07, and the coarse pre-solve puts the plasmon below silica's index.
    ("very lossy metal under silica", half_space(qv.Material.from_permittivity(-5 + 20j), SILICA), 1,
     [flat_plasmon(-5 + 20j, EPS_SIO2)]),
    ("20 nm gold film", film(0.02), 2, film_plasmons(EPS_AU, EPS_SIO2, 0.02, WL)[::-1]),
    ("50 nm gold film", film(0.05), 2, film_plasmons(EPS_AU, EPS_SIO2, 0.05, WL)[::-1]),
    ("0.8 µm silica clad in gold", clad_slab(0.8), 3,
     [metal_clad_slab(EPS_AU, EPS_SIO2, 0.8, WL, pol, order) for pol, order in (("TM", 0), ("TM", 1), ("TE", 0))]),
]


def check_against(modes, exact, tol):
    """Each exact mode found, within tol in Re and Im, its error inside the estimate."""
    assert len(modes) == len(exact)
    for m, ref in zip(modes, exact):
        err = m.neff - ref
        assert abs(err.real) <= tol and abs(err.imag) <= tol, (m.neff, ref)
        assert max(abs(err.real), abs(err.imag)) <= m.neff_error, (m.neff, ref, m.neff_error)
        assert m.neff_error <= tol


@pytest.mark.parametrize("name, cs, num_modes, exact", CASES, ids=[c[0] for c in CASES])
def test_planar_plasmons_default_call(name, cs, num_modes, exact):
    modes = qv.solve(cs, WL, num_modes=num_modes)
    check_against(modes, exact, 1e-3)
    # A plasmon is a mode of the structure, never rejected as radiating (the dielectric's
    # box modes that a lossy plasmon's spare solves bring in are, rightly).
    assert not any("background" in r.reason and min(abs(r.neff - ref) for ref in exact) < 1e-3
                   for r in modes.rejected)
    # The metal is solved as the layer stack it is, on a grid of a few hundred cells.
    assert max(nx * ny for lv in modes.info["levels"] for nx, ny in lv["grids"].values()) < 2000


@pytest.mark.parametrize("name, cs, num_modes, exact", [CASES[0], CASES[2]], ids=[CASES[0][0], CASES[2][0]])
def test_planar_plasmons_tight_tol(name, cs, num_modes, exact):
    check_against(qv.solve(cs, WL, num_modes=num_modes, tol=1e-4), exact, 1e-4)


def test_half_space_with_pml_keeps_the_plasmon():
    # The leaky-mode set-up the user asks for with boundary="pml": the PML cluster
    # lies below the dielectric's index, the guess above the plasmon.
    exact = flat_plasmon(EPS_AU, EPS_SIO2)
    check_against(qv.solve(half_space(GOLD, SILICA), WL, num_modes=1, boundary="pml"), [exact], 1e-3)


def test_half_space_in_a_small_window_warns_and_bounds():
    # A window 1 µm above the surface cuts the plasmon's tail (it decays over 1.2 µm):
    # the mode is still found, its wall error is in the estimate, and the call says so.
    exact = flat_plasmon(EPS_AU, EPS_SIO2)
    with pytest.warns(qv.AccuracyWarning, match="walls dominate"):
        modes = qv.solve(half_space(GOLD, SILICA), WL, num_modes=1, window=(-1.0, 1.0, -1.0, 1.0))
    err = modes[0].neff - exact
    assert 1e-3 < abs(err.real) <= modes[0].neff_error
    assert modes[0].neff.real > 1.444


@pytest.mark.parametrize("gold_background, upright", [(True, False), (False, False), (True, True)],
                         ids=["gold background", "silica between gold half-spaces", "standing upright"])
def test_metal_clad_modes_below_the_core_index_are_guided(gold_background, upright):
    # With metal on every wall nothing radiates: TE0 of the clad slab lies below
    # silica's index and is a mode, not "below the background", whichever
    # material the cross-section names as its background, and whichever axis
    # the layers run along. (Two finite gold blocks have outer surfaces with
    # plasmons of their own; a window inside the gold leaves them out: 2 µm
    # wide along the layers, it is still the layered problem, since between
    # walls across the layers a plasmon would only have box harmonics.)
    cs = clad_slab(0.8, gold_background)
    window = None if gold_background else (-1.0, 1.0, -1.5, 1.5)
    if upright:
        cs = qv.CrossSection(cs.background, [qv.Rectangle(s.center[::-1], s.size[::-1], s.material)
                                             for s in cs.shapes])
    modes = qv.solve(cs, WL, num_modes=3, window=window)
    assert modes.info["invariant_axis"] == ("y" if upright else "x")
    assert min(m.neff.real for m in modes) < 1.444 - 0.2
    # TE: E along the layers, Ex when they are stacked along y, Ey when along x.
    te = max(modes, key=lambda m: (1 - m.te_fraction) if upright else m.te_fraction)
    assert abs(te.neff - metal_clad_slab(EPS_AU, EPS_SIO2, 0.8, WL, "TE", 0)) < 1e-3


# Chromium-like: Re of the metal's index, 3.64, is far above silica's and the plasmon's.
LOSSY = qv.Material.from_permittivity(-11.9 + 36.5j, name="lossy metal")


@pytest.mark.parametrize("upright", [False, True], ids=["stacked along y", "stacked along x"])
def test_a_lossy_metal_at_a_wall_takes_no_radiation(upright):
    # The window's wall runs inside the metal: that metal is no substrate the
    # plasmon could radiate into, whatever the real part of its index.
    shapes = [qv.Rectangle((0, -5), (40, 10), LOSSY)]
    window = (-1.0, 1.0, -3.0, 5.0)
    if upright:
        shapes = [qv.Rectangle((-5, 0), (10, 40), LOSSY)]
        window = (-3.0, 5.0, -1.0, 1.0)
    modes = qv.solve(qv.CrossSection(SILICA, shapes), WL, num_modes=1, window=window)
    check_against(modes, [flat_plasmon(-11.9 + 36.5j, EPS_SIO2)], 1e-3)


@pytest.mark.parametrize("cs, window, exact", [
    (half_space(GOLD, SILICA), (-1.0, 1.0, -1.0, 1.0), flat_plasmon(EPS_AU, EPS_SIO2)),
    (half_space(GOLD, SILICA), (-1.0, 1.0, -1.0, 2.0), flat_plasmon(EPS_AU, EPS_SIO2)),
    # the long-range plasmon of a 20 nm film: a slow tail (decay length 3 µm), 2e-3 above silica
    (film(0.02), (-1.0, 1.0, -4.0, 4.0), film_plasmons(EPS_AU, EPS_SIO2, 0.02, WL)[0]),
    (film(0.02), (-1.0, 1.0, -8.0, 8.0), film_plasmons(EPS_AU, EPS_SIO2, 0.02, WL)[0]),
], ids=["half-space, wall 1 µm above", "half-space, wall 2 µm above", "film, walls 4 µm off",
        "film, walls 8 µm off"])
def test_walls_near_a_plasmon_are_bounded_by_their_estimate(cs, window, exact):
    # Walls in the dielectric move a plasmon by 4e-5 to 1e-2 here: the estimate
    # must bound that shift and stay within a small factor of it (a flat factor
    # of 0.3 per wall made it 60 times the film's true error).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qv.AccuracyWarning)  # (walls this near miss tol; that is the point)
        modes = qv.solve(cs, WL, num_modes=2 if cs.shapes[0].size[1] < 1 else 1, window=window)
    mode = min(modes, key=lambda m: abs(m.neff - exact))
    err = max(abs((mode.neff - exact).real), abs((mode.neff - exact).imag))
    assert err <= mode.neff_error <= 6 * err, (err, mode.neff_error)


@pytest.mark.slow
def test_hybrid_plasmonic_guide_bounded_by_its_estimate():
    # A 0.25 x 0.2 µm silicon strip 50 nm over a gold film: laterally confined, no closed form.
    # The default call against a four-grid solve at tol=1e-4 of the same guide.
    cs = qv.CrossSection(SILICA, [qv.Rectangle((0, -0.1), (40, 0.1), GOLD),
                                  qv.Rectangle((0, 0.15), (0.25, 0.2), qv.Material.from_index(3.48))])
    mode = qv.solve(cs, WL, num_modes=1)[0]
    with warnings.catch_warnings():  # the reference may stop a little short of 1e-4; its estimate says by how much
        warnings.simplefilter("ignore", qv.AccuracyWarning)
        ref = qv.solve(cs, WL, num_modes=1, tol=1e-4)[0]
    # The hybrid plasmonic mode: TM-like, far above silica's index, lossy through the metal.
    assert mode.neff.real > 1.6 and mode.te_fraction < 0.1 and mode.neff.imag > 1e-3
    diff = mode.neff - ref.neff
    assert max(abs(diff.real), abs(diff.imag)) <= mode.neff_error + ref.neff_error
    assert mode.neff_error < 1e-3 and ref.neff_error < 3e-4


@pytest.mark.parametrize("radius, start", [(0.05, 1.69 + 0.025j), (0.1, 1.566 + 0.011j)])
def test_gold_wire_plasmon_at_a_curved_surface(radius, start):
    # The radially symmetric plasmon of a gold nanowire: a curved metal surface,
    # where the averaging must not mix the metal into the plasmon's normal field.
    exact = wire_plasmon(EPS_AU, EPS_SIO2, radius, WL, start)
    cs = qv.CrossSection(SILICA, [qv.Circle((0, 0), radius, GOLD)])
    check_against(qv.solve(cs, WL, num_modes=1), [exact], 1e-3)


def test_gold_wire_estimate_bounds_its_erratic_convergence():
    # At a curved metal surface the index converges erratically (about first
    # order): at tol=1e-4 the extrapolated change alone (5.9e-5) was below the
    # true error (7.0e-5). The estimate must still bound it, and say when tol is missed.
    exact = wire_plasmon(EPS_AU, EPS_SIO2, 0.05, WL, 1.69 + 0.025j)
    cs = qv.CrossSection(SILICA, [qv.Circle((0, 0), 0.05, GOLD)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qv.AccuracyWarning)
        mode = qv.solve(cs, WL, num_modes=1, tol=1e-4)[0]
    err = mode.neff - exact
    assert max(abs(err.real), abs(err.imag)) <= mode.neff_error < 3e-4


# ---------------------------------------------------------------------------
# Grid and averaging at a metal surface


def test_skin_depth_surfaces_grade_the_axis():
    h, delta = 0.0126, 0.025
    nodes = graded_nodes(-0.3, 4.0, fine=0.067, coarse=0.5, lines=[0.0], features=[(0.0, 0.0)], growth=1.2,
                         surfaces=[(0.0, 0.0, h, 0.5, 0.2)])
    steps = np.diff(nodes)
    i = int(np.searchsorted(nodes, 0.0))
    assert nodes[i] == 0.0
    # The surface cells are the asked-for step, coarser away from it, faster into the metal.
    assert steps[i - 1] == pytest.approx(h, rel=0.3) and steps[i] == pytest.approx(h, rel=0.3)
    assert steps[0] > 4 * h and np.all(steps[i:] < 0.5 + 1e-12)
    metal_cells = int(np.sum(nodes < -1e-12))
    assert metal_cells < 0.3 / delta  # fewer cells than skin depths in the metal
    # The same mapping refined: every cell split in two (nested grids for extrapolation).
    fine = graded_nodes(-0.3, 4.0, fine=0.067, coarse=0.5, lines=[0.0], features=[(0.0, 0.0)], growth=1.2,
                        surfaces=[(0.0, 0.0, h, 0.5, 0.2)], refine=2)
    np.testing.assert_allclose(fine[::2], nodes, atol=1e-12)
    with pytest.raises(ValueError, match="positive step"):
        graded_nodes(0, 1, fine=0.1, surfaces=[(0.5, 0.5, 0.0, 0.1, 0.1)])


def test_layered_averaging_at_a_metal_interface_is_exact_and_second_order():
    """A flat gold/silica interface anywhere inside a cell, on user-built uniform grids.

    The normal component's harmonic mean has a pole where <1/eps> = 0 (2 %
    silica in the window) and the tangential arithmetic mean a zero (98 %
    silica); both are the exact layered-medium values, and the index depends
    on 1/eps_yy and eps_xx smoothly through them: the error stays second order.
    """
    cs = half_space(GOLD, SILICA)
    exact = flat_plasmon(EPS_AU, EPS_SIO2)
    worst = {}
    for h in (0.01, 0.005):
        errs = []
        for t in np.concatenate([np.linspace(0.0, 1.0, 9), [0.0175, 0.02, 0.0225, 0.4775]]):
            g = Grid(np.array([-0.005, 0.005]), np.arange(-0.3, 6.0, h) + t * h)
            r = qv.rasterize(cs, g, WL)
            # The cell the interface crosses: harmonic mean across it, exactly.
            ym = g.y_mid
            k = int(np.argmin(np.abs(ym)))
            f = np.clip((g.y[k + 1] - 0.0) / h, 0, 1)  # silica share of that cell
            if 0 < f < 1:
                assert r.eps[4, 0, k] == pytest.approx(1 / (f / EPS_SIO2 + (1 - f) / EPS_AU), rel=1e-9)
            res = solve_on_grid(g, r.eps, r.mu, wavelength=WL, num_modes=1, neff_guess=1.5)
            errs.append(abs(res.neff[0] - exact))
        worst[h] = max(errs)
    assert worst[0.01] < 1e-3
    assert worst[0.005] < worst[0.01] / 3.0


def test_estimate_bounds_the_loss_as_well_as_the_index():
    """Nested grids whose Re(neff) has converged while Im(neff), the loss, still moves.

    The estimate of the extrapolated index must cover the change of the
    imaginary part too (it used to look at the real part only, and call such
    a mode exact).
    """
    from quorvane.solver.grids import _FamilySolve
    from quorvane.solver.levels import _extrapolate
    from quorvane.solver.window import _Axis

    g = Grid(np.linspace(0, 1, 9), np.linspace(0, 1, 9))
    xm = g.x_mid[:, None] - 0.5
    ym = g.y[:-1][None, :] - 0.5
    ex = np.exp(-(xm ** 2 + ym ** 2) / 0.05).astype(complex)
    fields = {"ex": ex, "ey": np.zeros_like(ex), "ez": np.zeros_like(ex),
              "hx": np.zeros_like(ex), "hy": ex, "hz": np.zeros_like(ex)}
    axes = (_Axis(0.0, 1.0, "M", "lower"), _Axis(0.0, 1.0, "M", "lower"))

    def level(n):
        return _FamilySolve("f", axes, g, (0, 0), np.array([n]), [fields], [0.0], "test", 0.0)

    # Im changes by the same step twice: not yet second order, the extrapolations differ by 2e-3.
    levels = [level(1.5 + 0.0100j), level(1.5 + 0.0120j), level(1.5 + 0.0140j)]
    est = _extrapolate({"f": levels}, {"f": 1})
    r_prev = 1.5 + 0.0120j + (0.0020j / 3)
    r = 1.5 + 0.0140j + (0.0020j / 3)
    assert est["neff"][("f", 0)] == pytest.approx(r, abs=1e-15)
    assert est["error"][("f", 0)] >= abs((r - r_prev).imag) > 1e-4
