"""Structures off the closed strip: layer stacks across the whole window, a rib on its slab,
windows at the edges of the geometry, and structures guiding fewer modes than asked for.

Layer stacks are checked against the exact slab dispersion relations (tests/python/analytic.py),
the rib's lateral cut-off against the exact index of its slab.
"""

from __future__ import annotations

import math
import re

import pytest

import quorvane as qv
from analytic import anisotropic_slab_neff, slab_group_index, slab_neff

WL = 1.55
N_SI, N_OX = 3.48, 1.444
# A uniaxial crystal: permittivity along its optic axis and across it.
EPS_E, EPS_O = 2.21 ** 2, 2.14 ** 2
OPTIC_AXIS = {"x": (EPS_E, EPS_O, EPS_O), "y": (EPS_O, EPS_E, EPS_O), "z": (EPS_O, EPS_O, EPS_E)}
CLAD = (N_OX ** 2,) * 3


def _swap_xy(eps):
    return (eps[1], eps[0], eps[2])


# ---------------------------------------------------------------------------
# Layer stacks across the window: one-dimensional problems, TE and TM, no box harmonics

SLAB_CASES = [
    # (optic axis, stacked along, substrate index or None)
    ("x", "y", None),
    ("y", "y", None),
    ("z", "y", None),
    ("x", "x", None),   # the same slab standing upright: invariant along y
    ("z", "y", 1.6),    # on a substrate: no mirror plane, asymmetric dispersion relation
]


@pytest.mark.parametrize("tol", [1e-3, 1e-4])
@pytest.mark.parametrize("axis, stacked, n_sub", SLAB_CASES)
def test_slab_across_the_window_returns_te0_and_tm0_of_its_dispersion_relation(axis, stacked, n_sub, tol):
    # A 0.4 µm slab 100 µm wide: far wider than any window, a layer. Single-mode in
    # each polarisation, so asking for three modes must give TE0 and TM0 and say that
    # only two exist (a lateral harmonic of TE0 between walls is not a mode).
    eps = OPTIC_AXIS[axis]
    upright = stacked == "x"
    mat = qv.Material.from_permittivity(eps)
    shapes = []
    if n_sub is not None:
        shapes.append(qv.Rectangle((0.0, -50.2), (100.0, 100.0), n_sub))
    shapes.append(qv.Rectangle((0.0, 0.0), (100.0, 0.4), mat))
    if upright:
        shapes = [qv.Rectangle(s.center[::-1], s.size[::-1], s.material) for s in shapes]
    cs = qv.CrossSection(N_OX, shapes)
    with pytest.warns(qv.ModeCountWarning, match=r"guides 2 modes .* fewer than num_modes=3"):
        modes = qv.solve(cs, WL, num_modes=3, tol=tol)
    assert modes.info["guided_modes"] == 2 and len(modes) == 2
    # Closed forms are written for layers along y: an upright stack is the same with x and y swapped.
    eps_ref = _swap_xy(eps) if upright else eps
    sub = None if n_sub is None else (n_sub ** 2,) * 3
    # E along the layers (analytic "TE") is Ex when they are stacked along y, Ey when along x.
    parallel, normal = (modes["TM0"], modes["TE0"]) if upright else (modes["TE0"], modes["TM0"])
    for mode, pol in ((parallel, "TE"), (normal, "TM")):
        exact = anisotropic_slab_neff(eps_ref, CLAD, 0.4, WL, pol, eps_sub=sub)
        err = abs(mode.neff.real - exact)
        assert err <= mode.neff_error <= tol, (pol, err, mode.neff_error)
        assert abs(mode.neff.imag) < 1e-12
    assert parallel.te_fraction == pytest.approx(0.0 if upright else 1.0, abs=1e-9)


def test_slab_group_index_repeats_the_one_cell_solve():
    # n_g solves again at λ(1 ± δ) on the recorded window, one cell wide: that
    # must stay the layered problem (a narrow walled window would lose TM0).
    cs = qv.CrossSection(1.45, [qv.Rectangle((0, 0), (40.0, 0.4), 2.0)])
    modes = qv.solve(cs, WL, num_modes=2, tol=1e-5)
    assert modes.info["invariant_axis"] == "x"
    for label, pol in (("TE0", "TE"), ("TM0", "TM")):
        assert modes[label].group_index == pytest.approx(slab_group_index(2.0, 1.45, 0.4, WL, pol), abs=2e-5)
        # unbounded along the slab: no finite effective area (the one cell's width is arbitrary)
        assert modes[label].effective_area == math.inf


@pytest.mark.parametrize("n_core, d, half", [(1.6, 0.4, 1.5), (2.0, 0.3, 0.6), (1.5, 0.5, 2.0), (3.48, 0.22, 0.5)])
def test_walls_near_a_slab_are_bounded_by_their_estimate(n_core, d, half):
    # A window one cell wide keeps the layered problem; walls at ±half move
    # neff by 3e-4 to 3e-2 (from a well-confined silicon slab to a weak one
    # whose slow tail bends little at the wall), up to a fifth of its distance
    # to the cladding and far beyond the grids' error: the estimate must bound
    # that shift and stay within a small factor of it.
    h = d / 8
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (40.0, d), n_core)])
    with pytest.warns(qv.AccuracyWarning, match="walls dominate"):
        modes = qv.solve(cs, WL, num_modes=2, tol=1e-6, resolution=h, window=(-h / 2, h / 2, -half, half),
                         max_levels=5)
    assert modes.info["invariant_axis"] == "x"
    for label, pol in (("TE0", "TE"), ("TM0", "TM")):
        err = abs(modes[label].neff.real - slab_neff(n_core, N_OX, d, WL, pol))
        assert err <= modes[label].neff_error <= 6 * err, (label, err, modes[label].neff_error)


# ---------------------------------------------------------------------------
# A rib: its slab's tails are real, the slab's own harmonics are not modes

RIB_WIDTH, RIB_HEIGHT, RIB_SLAB = 0.5, 0.22, 0.09
# TE1 of the rib, converged, with its uncertainty: four nested grids (7 nm finest) on windows
# 12 and 16 µm wide agree to 1.4e-6 (2.117202, 2.117200); an outside check with finite
# elements extrapolated over meshes and windows found 2.117190 off by 1.8e-5, i.e. 2.117208.
RIB_TE1 = (2.117204, 1e-5)


def rib():
    y_slab = -RIB_HEIGHT / 2 + RIB_SLAB / 2
    return qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (RIB_WIDTH, RIB_HEIGHT), N_SI),
                                  qv.Rectangle((0, y_slab), (40.0, RIB_SLAB), N_SI)])


def test_rib_returns_te0_and_te1_with_estimates_that_bound_their_error():
    with pytest.warns(qv.ModeCountWarning, match=r"guides 2 modes \(TE0, TE1\)"):
        modes = qv.solve(rib(), WL, num_modes=3)
    assert modes.labels == ["TE0", "TE1"]
    te1 = modes["TE1"]
    # The walls' share of TE1's estimate follows its tail along the slab; it used
    # to take the fitted decay of a coarse walled pre-solve (an estimate of 0.28
    # for a true error of 2e-5, and a fourth grid level).
    ref, unc = RIB_TE1
    err = abs(te1.neff.real - ref)
    assert err <= te1.neff_error + unc and te1.neff_error < 1e-3, (err, te1.neff_error)
    # (the walls' share is what a wrong tail inflates; the rest is the size of the three grids'
    # last correction, 1.4e-4 here, which the corrected index beats by far)
    assert te1.info["walls_error"] < 10 * (err + unc), (err, te1.info["walls_error"])
    assert len(modes.info["levels"]) <= 3  # no fourth grid (three: two grids bound no mode)
    # Nothing below the slab's own TE0 index is confined sideways (TM0 of the rib
    # lies there and leaks into the slab): that index is the slab's exact one.
    n_slab = slab_neff(N_SI, N_OX, RIB_SLAB, WL, "TE")
    n_x, n_y = modes.info["layer_index"]
    assert n_x == pytest.approx(n_slab, abs=1e-5) and n_y is None
    assert all(m.neff.real > n_slab for m in modes)


@pytest.mark.slow
def test_rib_reaches_tol_1e4_with_both_modes_bounded():
    # TE1's wall error follows its index on the grids: the coarse pre-solve's
    # lies low, nearer the slab's, and its tail would seem slower (1.2e-4 > tol).
    modes = qv.solve(rib(), WL, num_modes=2, tol=1e-4)
    ref, unc = RIB_TE1
    te1 = modes["TE1"]
    assert abs(te1.neff.real - ref) <= te1.neff_error + unc and te1.neff_error <= 1e-4


# TE0 of the rib (bench/peers/reference.json: finite elements extrapolated over meshes and windows).
RIB_TE0 = (2.5713507, 6.3e-5)


@pytest.fixture
def presolve_steps(monkeypatch):
    """The feature_cells of every pre-solve a solve makes (2: the coarse step, 4: the fine one)."""
    import importlib

    solver = importlib.import_module("quorvane.solver")
    seen: list[float] = []
    original = solver.presolve

    def spy(p, start, feature_cells=4.0):
        seen.append(feature_cells)
        return original(p, start, feature_cells)

    monkeypatch.setattr(solver, "presolve", spy)
    return seen


@pytest.mark.parametrize("tol", [1e-3, 1e-4])
def test_rib_from_the_coarse_pre_solve_is_bounded(presolve_steps, tol):
    # The slab (90 nm) would take the pre-solve to cells of a quarter of it, finer than the first fine
    # grid's; two cells across it rank the candidates and size the window as well.
    te0 = qv.solve(rib(), WL, num_modes=1, tol=tol)["TE0"]
    assert presolve_steps == [2.0]
    ref, unc = RIB_TE0
    assert abs(te0.neff.real - ref) <= te0.neff_error + unc and te0.neff_error <= tol


@pytest.mark.slow
def test_a_window_the_coarse_pre_solve_made_too_narrow_is_solved_again(presolve_steps, monkeypatch):
    # TE1 lies just above the slab's own index: its tail along the slab decays as k0 sqrt(n^2 - n_slab^2),
    # which the coarse pre-solve's index overestimates. Seen at once as near its cut-off (the fine pre-solve
    # follows the coarse one), and, with that check off, by its walls' error above tol after the levels.
    import importlib

    qv.solve(rib(), WL, num_modes=2)
    assert presolve_steps == [2.0, 4.0]
    presolve_steps.clear()
    monkeypatch.setattr(importlib.import_module("quorvane.solver"), "_near_cut_off", lambda pre, bnd: False)
    modes = qv.solve(rib(), WL, num_modes=2, tol=1e-4)  # (an AccuracyWarning would fail the test)
    assert presolve_steps == [2.0, 4.0]
    ref, unc = RIB_TE1
    te1 = modes["TE1"]
    assert abs(te1.neff.real - ref) <= te1.neff_error + unc and te1.neff_error <= 1e-4


def test_rib_between_near_walls_bounds_te1_by_its_tail_along_the_slab():
    # Walls 1.75 µm beside the rib: TE1's tail runs along the slab, decaying
    # as k0 sqrt(n^2 - n_slab^2), and the walls move it by 1.5e-3. Its fitted
    # decay in the coarse walled pre-solve is nearly flat, and an estimate
    # built on that misses the shift several times over.
    with pytest.warns(qv.AccuracyWarning, match="TE1"):
        modes = qv.solve(rib(), WL, num_modes=2, window=(-2.0, 2.0, -1.0, 1.0))
    ref, unc = RIB_TE1
    err = abs(modes["TE1"].neff.real - ref)
    assert 1e-3 < err <= modes["TE1"].neff_error <= 6 * err


# ---------------------------------------------------------------------------
# Fewer guided modes than asked for: said, counted, and not refined


@pytest.mark.parametrize("width, num_modes, labels", [
    (0.3, 3, ["TE0", "TM0"]),
    (0.5, 10, ["TE0", "TM0", "TE1"]),
])
def test_asking_for_more_modes_than_exist_names_the_count_and_costs_no_more(width, num_modes, labels):
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (width, 0.22), N_SI)])
    exact = qv.solve(cs, WL, num_modes=len(labels))
    with pytest.warns(qv.ModeCountWarning, match=rf"guides {len(labels)} modes \({', '.join(labels)}\)"):
        more = qv.solve(cs, WL, num_modes=num_modes)
    assert more.labels == labels and more.info["guided_modes"] == len(labels)
    # An unguided candidate of the coarse pre-solve neither widens the window nor
    # forces more grid levels, and no estimate of a mode not returned is reported.
    assert more.info["window"] == pytest.approx(exact.info["window"], abs=1e-9)
    assert len(more.info["levels"]) == len(exact.info["levels"]) <= 3
    for a, b in zip(more, exact):
        assert a.neff == pytest.approx(b.neff, abs=1e-9) and a.neff_error <= 1e-3


def test_a_candidate_that_falls_below_the_cladding_on_a_finer_grid_stops_refining():
    # The 0.66 µm strip guides three modes; a fourth candidate of the coarse pre-solve
    # (x:E y:E, near cut-off) widens the window, lies above the cladding index on the
    # first grid and below it on the second: its family refines no further (it went on
    # to a 216 x 168 grid, 12 s against 0.6 s) and it is rejected with its reason.
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.66, 0.22), N_SI)])
    with pytest.warns(qv.ModeCountWarning, match=r"guides 3 modes \(TE0, TM0, TE1\)"):
        modes = qv.solve(cs, WL, num_modes=4)
    assert modes.labels == ["TE0", "TM0", "TE1"] and all(m.neff_error <= 1e-3 for m in modes)
    levels = modes.info["levels"]
    assert "x:E y:E" in levels[0]["grids"] and "x:E y:E" not in levels[-1]["grids"]
    assert any(r.family == "x:E y:E" and "below the background index" in r.reason for r in modes.rejected)
    three = qv.solve(cs, WL, num_modes=3)
    for a, b in zip(modes, three):
        assert abs(a.neff - b.neff) <= a.neff_error + b.neff_error


def test_no_guided_mode_raises_naming_the_highest_index_and_the_cladding():
    # A weak 0.15 µm core: its fundamental mode would need a window far beyond
    # any solve() chooses; between walls every eigenpair lies below the cladding.
    weak = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.15, 0.15), 1.6)])
    lower = qv.CrossSection(2.0, [qv.Rectangle((0, 0), (0.5, 0.22), 1.0)])
    # The advice follows the indices: a weak core of the right materials is too small, not mis-specified;
    # under a 3 µm silicon layer (a substrate drawn thin, within the window) the floor is that layer's mode.
    layer = qv.CrossSection(N_OX, [qv.Rectangle((0, 0.11), (0.5, 0.22), 3.48), qv.Rectangle((0, -2.5), (200, 3), 3.48)])
    for cs, n_clad, advice in ((weak, N_OX, "too small or too weak"), (lower, 2.0, "check the materials"),
                               (layer, 3.4713, "leak into that medium or layer")):
        with pytest.raises(qv.NoGuidedModeError) as info:
            qv.solve(cs, WL, num_modes=1)
        text = str(info.value)
        assert isinstance(info.value, ValueError) and advice in text
        highest, clad = (float(v) for v in re.search(r"highest index found, ([\d.]+),.*?index ([\d.]+)", text).groups())
        assert highest < clad and clad == pytest.approx(n_clad, abs=1e-4)


# ---------------------------------------------------------------------------
# Settings that cannot be honoured are refused in the user's terms

STRIP = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), N_SI)])


@pytest.mark.parametrize("kwargs, message", [
    # a window through the strip's middle used to return 2.93 + 0.03i for 2.45
    (dict(window=(0.0, 2.0, -1.0, 1.0)), r"window \(0.0, 2.0, -1.0, 1.0\) cuts shape 0 \(Rectangle"),
    (dict(window=(-0.2, 2.0, -1.0, 1.0)), r"cuts shape 0"),
    # a window narrower than the strip: it spans the window along x but is no layer
    (dict(window=(-0.1, 0.1, -1.0, 1.0)), r"cuts shape 0 .* at least 15.5 µm"),
    # the core's own "npml_x (12) exceeds nx (11)" before
    (dict(boundary="pml", window=(-0.3, 0.3, -0.2, 0.2)), r"0.6 µm along x, too narrow for a PML of pml_thickness"),
    (dict(boundary="pml", pml_thickness=1.0, window=(-1.0, 1.0, -1.0, 1.0)), r"too narrow for a PML"),
    # max_levels=1 silently solved three levels
    (dict(max_levels=1), r"max_levels=1 leaves no error estimate for tol=0.001"),
])
def test_settings_that_cannot_be_honoured_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        qv.solve(STRIP, WL, num_modes=1, **kwargs)


def test_max_levels_two_solves_two_levels_and_a_window_may_cut_a_layer():
    modes = qv.solve(STRIP, WL, num_modes=1, tol=1e-2, max_levels=2)
    assert len(modes.info["levels"]) == 2 and modes[0].neff_error <= 1e-2
    # A layer cut by the window's walls (the rib's slab to the edges) is what was meant.
    cut = qv.solve(rib(), WL, num_modes=1, window=(-1.5, 1.5, -1.0, 1.0), tol=None)
    assert cut.labels == ["TE0"] and cut[0].neff.real == pytest.approx(2.5714, abs=5e-3)


def test_two_grids_that_agree_by_cancellation_take_a_third():
    # TE1 of a 0.66 um strip: refinements 1 and 2 agree to 3e-4 (the other modes change by 5e-3 and 1e-2),
    # the smooth and the corners' terms cancelling between them, while both are 2.3e-4 off; their bracket
    # (1.8e-4) did not bound that. The reference: solves to 1e-5 on graded grids (1.8587455 +- 4.7e-6) and on
    # plain ones (1.8587302 +- 4.7e-6), their mean and half their spread with both estimates.
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.66, 0.22), N_SI)])
    te1 = qv.solve(cs, WL, 3)["TE1"]
    assert len(te1.info["refines"]) == 3
    assert abs(te1.neff.real - 1.8587379) <= te1.neff_error - 1.3e-5
