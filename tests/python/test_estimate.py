"""The extrapolation across nested grids and its error estimate (quorvane/solver/estimate.py)."""

import math

import numpy as np

import pytest

import quorvane as qv
from quorvane.solver import estimate

N_SI, N_OX = 3.48, 1.444
WL = 1.55


def right_angle_exponent(e1, e2):
    # For a right-angled wedge the two parities reduce to cos(nu pi / 2) = |e1 - e2| / (2 (e1 + e2)).
    return 2.0 / math.pi * math.acos(abs(e1 - e2) / (2.0 * (e1 + e2)))


@pytest.mark.parametrize("e1, e2", [(N_SI ** 2, N_OX ** 2), (N_OX ** 2, N_SI ** 2), (1.996 ** 2, N_OX ** 2),
                                    (4.0, 1.0), (1e9, 1.0), (2.0, 2.0)])
def test_corner_exponent_of_a_right_angle_is_the_closed_form(e1, e2):
    nu = estimate.corner_exponent(e1, e2)
    assert nu == pytest.approx(right_angle_exponent(e1, e2), abs=1e-9)
    # the 270-degree complement (the medium around the corner) has the same singularity
    assert estimate.corner_exponent(e2, e1, 1.5 * math.pi) == pytest.approx(nu, abs=1e-9)


def test_corner_exponent_of_a_conducting_wedge_and_of_a_thin_one():
    # infinite contrast: the perfect conductor's pi / (2 pi - alpha) for the field outside it
    for alpha in (0.5 * math.pi, 0.25 * math.pi):
        assert estimate.corner_exponent(1e12, 1.0, alpha) == pytest.approx(math.pi / (2 * math.pi - alpha), abs=1e-5)
    # the order q = 2 nu of a silicon corner in silica, slower than the scheme's h^2
    assert estimate.corner_order((N_SI / N_OX) ** 2) == pytest.approx(1.5405, abs=1e-3)
    with pytest.raises(ValueError, match="permittivit"):
        estimate.corner_exponent(-1.0, 2.0)


Q = estimate.corner_order((N_SI / N_OX) ** 2)


def sequence(n_star, a, b, q, levels, c=0.0, r=3.0, h0=0.03):
    return [n_star + a * h ** 2 + b * h ** q + c * h ** r for h in (h0 / 2 ** k for k in range(levels))]


@pytest.mark.parametrize("a, b, c, q_true", [
    (-5.0, 0.1, 0.0, Q),     # the strip's TE0: opposite signs, smooth term dominant
    (10.0, 0.2, 0.0, Q),     # TM0: one sign
    (0.0, 0.5, 0.0, Q),      # the corners alone (a slot)
    (3.0, 0.3, -40.0, Q),    # a higher-order remainder on top
    (3.0, 0.3, 0.0, 1.25),   # a remainder slower than the corners' order (the first grids)
    (3.0, 0.3, 0.0, 2.5),    # ... and faster
])
def test_three_grids_bound_the_error_and_remove_the_corner_term(a, b, c, q_true):
    n_star = 2.4
    for levels in (3, 4):
        vals = sequence(n_star, a, b, q_true, levels, c)
        ext = estimate.extrapolate(vals, Q)
        assert ext.method[0] == "corner"
        assert abs(ext.value - n_star) <= ext.error
        # sharper than the conservative estimate, the change of the h^2 extrapolation
        conservative = estimate.extrapolate(vals, None)
        assert conservative.method[0] == "conservative" and abs(conservative.value - n_star) <= conservative.error
        assert ext.error < 0.6 * conservative.error
    # exactly the model: the corner extrapolation is exact
    exact = estimate.extrapolate(sequence(n_star, a, b, Q, 3), Q) if (c == 0 and q_true == Q) else None
    if exact is not None:
        assert exact.value.real == pytest.approx(n_star, abs=1e-12)


@pytest.mark.parametrize("a, b", [(10.0, 0.2), (0.0, 0.5), (5.0, 0.0), (-3.0, -0.1)])
def test_two_grids_bound_the_error_when_smooth_and_corner_terms_share_a_sign(a, b):
    vals = sequence(1.8, a, b, Q, 2)
    ext = estimate.extrapolate(vals, Q)
    assert ext.method[0] == "bracket"
    assert abs(ext.value - 1.8) <= ext.error * (1 + 1e-12)
    assert ext.error < abs(vals[1] - vals[0]) / 3  # sharper than |n1 - n0| / 3
    assert estimate.min_levels(Q, 4) == 2 and estimate.min_levels(None, 4) == 3 and estimate.min_levels(None, 2) == 2


def test_erratic_sequences_and_unknown_corners_keep_the_conservative_estimate():
    # the last two changes of opposite sign (a curved interface's first grids)
    vals = [2.8035, 2.80426, 2.80427, 2.804266]
    ext = estimate.extrapolate(vals, Q)
    r = [v + (v - u) / 3 for u, v in zip(vals, vals[1:])]
    assert ext.method[0] == "conservative"
    assert ext.value.real == pytest.approx(r[-1], abs=1e-15) and ext.error == pytest.approx(abs(r[-1] - r[-2]))
    # two grids without the corners' order: |n1 - n0| / 3; with a first-order sequence at least |n1 - n0|
    two = estimate.extrapolate([1.5, 1.49], None)
    assert two.error == pytest.approx(0.01 / 3) and two.value.real == pytest.approx(1.49 - 0.01 / 3)
    assert estimate.extrapolate([1.5, 1.49], Q, first_order=True).error == pytest.approx(0.01)
    # an order outside what h^2 and h^q produce (changes shrinking 16-fold)
    assert estimate.extrapolate([1.0, 1.016, 1.017], Q).method[0] == "conservative"
    with pytest.raises(ValueError, match="two nested grids"):
        estimate.extrapolate([1.0], Q)


def test_the_loss_is_judged_on_its_own():
    # Re converged to rounding, Im still moving at first order: the estimate covers Im,
    # and an erratic Im falls back alone
    re = 1.6
    im = [2.5e-3, 2.2e-3, 2.0e-3]
    ext = estimate.extrapolate([complex(re, v) for v in im], Q)
    assert ext.method == ("corner", "conservative")
    r = [v + (v - u) / 3 for u, v in zip(im, im[1:])]
    assert ext.error == pytest.approx(abs(r[-1] - r[-2]))
    assert ext.value.imag == pytest.approx(r[-1])


def test_weights_reproduce_the_extrapolated_value():
    vals = sequence(2.0, 4.0, 0.3, Q, 3)
    ext = estimate.extrapolate(vals, Q)
    w = ext.weights(Q)
    assert sum(w) == pytest.approx(1.0, abs=1e-14)
    assert sum(wi * v for wi, v in zip(w, vals)) == pytest.approx(ext.value.real, abs=1e-14)
    two = estimate.extrapolate(vals[:2], None)
    assert sum(wi * v for wi, v in zip(two.weights(None), vals[:2])) == pytest.approx(two.value.real, abs=1e-14)


# The strip's modes from five nested grids in a window sized for 1e-6, extrapolated in
# h^2 and the corners' h^q (bench/estimator_reference.json; uncertainty below 1e-6).
STRIP_REFERENCE = {"TE0": 2.449647, "TM0": 1.772638}


def test_tol_1e_4_stops_at_three_grids_on_the_plain_strip_within_its_estimate(monkeypatch):
    import quorvane.solver.grids as solver

    monkeypatch.setattr(solver, "CORNER_GRADING", None)  # the plain grids and the corners' h^q step
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), N_SI)])
    modes = qv.solve(cs, WL, 2, tol=1e-4)
    assert len(modes.info["levels"]) == 3  # four before the corners' order was used
    for m in modes:
        err = abs(m.neff.real - STRIP_REFERENCE[m.label])
        assert err + 1e-6 <= m.neff_error < 1e-4
        assert m.neff_error < 10 * (err + 1e-6)  # and not wildly pessimistic


def test_tol_1e_4_takes_refinements_1_2_3_on_the_corner_graded_strip_within_its_estimate():
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), N_SI)])
    modes = qv.solve(cs, WL, 2, tol=1e-4)
    errs = {}
    for m in modes:
        assert m.info["refines"] == (1, 2, 3)  # the plain grids need (1, 2, 4)
        errs[m.label] = abs(m.neff.real - STRIP_REFERENCE[m.label])
        assert errs[m.label] + 1e-6 <= m.neff_error < 1e-4
    # The estimate of each mode is set by the first pair's error, the same for both: the worst
    # mode's true error stays within a few times of the largest estimate.
    assert max(m.neff_error for m in modes) < 10 * (max(errs.values()) + 1e-6)
    # the finest grid is graded: the cells at the core's corner lines are far finer than
    # the first grid's step over three
    grid = modes[0].grid
    fine = grids_module().default_resolution(cs, WL)
    for nodes, line in ((grid.x, 0.25), (grid.y, 0.11)):
        at = int(np.argmin(np.abs(nodes - line)))
        assert nodes[at] == pytest.approx(line, abs=1e-12)
        assert nodes[at + 1] - nodes[at] < 0.25 * fine / 3


def grids_module():
    import quorvane.solver.grids as solver

    return solver


# ---------------------------------------------------------------------------
# Grading towards the corner lines (grid.corner_graded)


def test_corner_grading_keeps_lines_and_nesting_and_shrinks_the_corner_cell_as_h_to_the_beta():
    from quorvane.grid import corner_graded

    coarse = np.linspace(0.0, 1.0, 21)  # a corner line at 0.4
    fine = np.linspace(0.0, 1.0, 41)
    gc, gf = corner_graded(coarse, [0.4], 0.15), corner_graded(fine, [0.4], 0.15)
    assert np.all(np.diff(gc) > 0) and np.all(np.diff(gf) > 0)
    assert gc[8] == 0.4 and gc[0] == 0.0 and gc[-1] == 1.0
    assert np.array_equal(gf[::2], gc)  # nested grids stay nested
    far = np.abs(coarse - 0.4) >= 0.15
    assert np.array_equal(gc[far], coarse[far])  # nothing moves outside the zone
    # the cell at the corner line: 0.05 -> 0.15 g(1/3) on the coarse grid, g(t) -> 3 t^2: about
    # four times smaller on the fine one
    assert gc[9] - gc[8] == pytest.approx(0.15 * (3 / 9 - 3 / 27 + 1 / 81))
    assert 3.0 < (gc[9] - gc[8]) / (gf[17] - gf[16]) < 4.0
    with pytest.raises(ValueError, match="beta"):
        corner_graded(coarse, [0.4], 0.15, beta=0.5)


def test_corner_grading_restores_second_order_on_the_strip(monkeypatch):
    import quorvane.solver.grids as solver

    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), N_SI)])
    seq = {}
    for grading in (None, (2.0, 3.0)):
        monkeypatch.setattr(solver, "CORNER_GRADING", grading)
        first = qv.solve(cs, WL, 1, tol=1e-4, levels=1)
        win = first.info["window"]
        seq[grading] = [qv.solve(cs, WL, 1, tol=1e-4, levels=k, window=win)[0].info["neff_finest_grid"].real
                        for k in (2, 3, 4)]
    order = {g: math.log2(abs((v[1] - v[0]) / (v[2] - v[1]))) for g, v in seq.items()}
    assert order[(2.0, 3.0)] == pytest.approx(2.0, abs=0.1)
    # the h^2 extrapolation of the two finest grids: the corner remainder (about 1e-5 on the
    # plain grids) is gone to the reference's uncertainty
    r = {g: v[2] + (v[2] - v[1]) / 3 for g, v in seq.items()}
    assert abs(r[None] - STRIP_REFERENCE["TE0"]) > 5e-6
    assert abs(r[(2.0, 3.0)] - STRIP_REFERENCE["TE0"]) < 2e-6


@pytest.mark.parametrize("shape, order", [
    (qv.Rectangle((0, 0), (0.5, 0.22), N_SI), Q),
    (qv.Polygon([(0, 0), (0.5, 0), (0.5, 0.1), (0.3, 0.1), (0.3, 0.22), (0, 0.22)], N_SI), Q),  # an L: still corners only
    (qv.Rectangle((0, 0), (0.5, 0.22), 1.996), estimate.corner_order((1.996 / N_OX) ** 2)),
    (qv.Polygon.trapezoid((0, 0), 0.5, 0.22, 80, N_SI), None),  # slanted sidewalls
    (qv.Circle((0, 0), 0.25, N_SI), None),  # curved
    (qv.Rectangle((0, 0), (0.5, 0.22), qv.Material.from_permittivity((12.1, 11.0, 12.1))), None),  # anisotropic
], ids=["strip", "L-shape", "SiN", "trapezoid", "rod", "uniaxial"])
def test_only_right_angled_isotropic_dielectrics_get_the_corner_order(shape, order):
    from quorvane.solver.problem import _corner_order

    got = _corner_order(qv.CrossSection(N_OX, [shape]), WL, None, False)
    assert got == (None if order is None else pytest.approx(order, abs=1e-9))
    if order is not None:  # nor in a bend
        assert _corner_order(qv.CrossSection(N_OX, [shape]), WL, None, True) is None


def test_slanted_interfaces_floor_the_estimate_where_two_extrapolations_agree_by_chance():
    # TE0 of the 80-degree trapezoid on its first three nested grids (bench/bench_estimator.py):
    # the two h^2 extrapolations agree to 2.2e-5, the last one is 6.6e-5 off its converged 2.380695
    vals = [2.37270807, 2.37876391, 2.38026136]
    truth = 2.380695
    plain = estimate.extrapolate(vals, None)
    assert plain.error < abs(plain.value.real - truth)  # the bare conservative estimate misses
    floored = estimate.extrapolate(vals, None, uneven=True)
    assert floored.value == plain.value and abs(floored.value.real - truth) <= floored.error
    assert floored.error == pytest.approx(estimate.UNEVEN_SHARE * (vals[2] - vals[1]) / 3)


def test_a_coarse_first_grid_takes_a_fourth_before_the_estimate_is_trusted():
    # resolution=0.055 is twice the strip's default first step: the h^2 extrapolations of the
    # first two pairs of grids are 1.1e-4 and 1.8e-4 off (TM0) and agree to 7e-5; three grids
    # reported 6.9e-5 at tol=3e-4 for a true error of 2.2e-4
    assert estimate.min_levels(Q, 4, coarse_start=True) == 4 and estimate.min_levels(None, 3, True) == 3
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), N_SI)])
    modes = qv.solve(cs, WL, 2, tol=3e-4, resolution=0.055)
    assert len(modes.info["levels"]) == 4
    for m in modes:
        assert abs(m.neff.real - STRIP_REFERENCE[m.label]) + 1e-6 <= m.neff_error


@pytest.mark.parametrize("refines", [(1, 2, 3), (1, 2, 3, 4), (1, 2, 4, 6), (1, 3, 4)])
@pytest.mark.parametrize("a, b", [(10.0, 0.2), (-5.0, 0.1), (0.0, 0.5)])
def test_refinements_that_do_not_double_extrapolate_exactly_and_bound(refines, a, b):
    # n* + A h^2 + B h^q sampled at the first step divided by each refinement: the h^2 and
    # h^q steps for the steps' own ratios remove both terms, and the weights give the value.
    n_star, h0 = 2.4, 0.03
    vals = [n_star + a * (h0 / s) ** 2 + b * (h0 / s) ** Q for s in refines]
    ext = estimate.extrapolate(vals, Q, refines=refines)
    assert ext.method[0] == "corner"
    assert ext.value.real == pytest.approx(n_star, abs=1e-12)
    w = ext.weights(Q)
    assert sum(wi * v for wi, v in zip(w, vals[-3:])) == pytest.approx(ext.value.real, abs=1e-13)
    # one grid less: the estimate still bounds the error of what it returns
    fewer = estimate.extrapolate(vals[:-1], Q, refines=refines[:-1])
    assert abs(fewer.value.real - n_star) <= fewer.error * (1 + 1e-9)
    # with a tail beyond the model (h^3), the estimate still covers the remaining error
    tail = [v + 3.0 * (h0 / s) ** 3 for v, s in zip(vals, refines)]
    ext3 = estimate.extrapolate(tail, Q, refines=refines)
    assert abs(ext3.value.real - n_star) <= ext3.error


def test_halving_refinements_reproduce_the_default_bit_for_bit():
    vals = sequence(2.4, 10.0, 0.2, Q, 4)
    for k in (2, 3, 4):
        plain, given = estimate.extrapolate(vals[:k], Q), estimate.extrapolate(vals[:k], Q, refines=(1, 2, 4, 8)[:k])
        assert (plain.value, plain.error, plain.method) == (given.value, given.error, given.method)
        assert plain.weights(Q) == given.weights(Q)


@pytest.mark.parametrize("refines, match", [((1, 2), "2 refinements"), ((2, 1, 4), "increasing"),
                                            ((0, 1, 2), "positive")])
def test_refinements_that_do_not_fit_the_values_are_refused(refines, match):
    with pytest.raises(ValueError, match=match):
        estimate.extrapolate([1.5, 1.49, 1.488], Q, refines=refines)


def _values_of(refines, n_star, terms):
    """n* + sum of c h^p (h = 1 / refine) on each grid: ``terms`` is [(c, p), ...]."""
    return [n_star + sum(c * (1.0 / r) ** p for c, p in terms) for r in refines]


@pytest.mark.parametrize("refines", [(1, 2, 3), (1, 2, 4), (1, 2, 3, 4)])
@pytest.mark.parametrize("terms", [
    [(-5e-3, 2), (1e-3, 3), (-1e-3, 4)],  # the first pair's remainder and the next of opposite signs
    [(-5e-3, 2), (1e-3, 3)],  # one third-order remainder
    [(-5e-3, 2), (-2e-3, 3), (3e-3, 4)],
    [(8e-3, 2), (2e-4, 3.08), (-5e-4, 4)],  # the corners' h^(2 nu beta) of silicon at beta = 2
], ids=["sign change", "h^3", "sign change, large", "corner term"])
def test_graded_grids_estimate_bounds_a_remainder_of_either_sign(refines, terms):
    vals = _values_of(refines, 2.0, terms)
    ext = estimate.extrapolate(vals, Q, refines=refines, graded=True)
    assert ext.method == ("graded", "graded")
    assert abs(ext.value.real - 2.0) <= ext.error
    assert sum(w * v for w, v in zip(ext.weights(Q), vals[-2:])) == pytest.approx(ext.value.real, abs=1e-14)


def test_the_corner_step_misses_a_sign_change_that_the_graded_estimate_bounds():
    # The fault the graded grids' estimate exists for: the corners' h^q step of the plain
    # grids extrapolates the first pair's error further and lands outside its estimate.
    vals = _values_of((1, 2, 3), 2.0, [(-5e-3, 2), (1e-3, 3), (-1e-3, 4)])
    plain = estimate.extrapolate(vals, Q, refines=(1, 2, 3))
    assert plain.method[0] == "corner" and abs(plain.value.real - 2.0) > plain.error
    graded = estimate.extrapolate(vals, Q, refines=(1, 2, 3), graded=True)
    assert abs(graded.value.real - 2.0) <= graded.error < 1.1e-4


@pytest.mark.parametrize("off, error", [
    ([8e-5, -6e-6, -5e-6], 1e-6 + 0.5 * 8.6e-5),  # a sign change, then lingering near an extremum
    ([2e-5, 1.2e-5, 6e-6], 6e-6 + 8e-6),  # one direction but slowly
    ([4e-5, 1e-5, 2e-6], 8e-6),  # steady: the last change bounds the tail
])
def test_graded_estimate_with_four_grids_allows_for_unsteady_changes(off, error):
    # the h^2 extrapolations of the three pairs off by ``off``; the last change alone
    # would miss the first two cases
    refines, n_star = (1, 2, 3, 4), 2.0
    vals = [2.0 - 5e-3]
    for k in range(1, 4):
        a = (refines[k] / refines[k - 1]) ** 2
        vals.append(((n_star + off[k - 1]) * (a - 1) + vals[-1]) / a)
    ext = estimate.extrapolate(vals, Q, refines=refines, graded=True)
    assert ext.value.real - n_star == pytest.approx(off[-1], abs=1e-12)
    assert ext.error == pytest.approx(max(error, estimate.GRADED_SHARE * abs(vals[-1] - vals[-2])), abs=1e-12)
    assert abs(off[-1]) <= ext.error


def test_graded_estimate_bounds_a_remainder_that_falls_slowly_at_first():
    # The strip's TM0 at 1.6 µm in a wavelength sweep's pinned window, refinements 1, 2, 3:
    # the two h^2 extrapolations agree to 2.5e-6, both some 9e-6 above the index that
    # refinements up to 8 converge to in that window (1.715823-1.7158245)
    vals = [1.7251107, 1.7181538, 1.7168642]
    ext = estimate.extrapolate(vals, Q, refines=(1, 2, 3), graded=True)
    r = [vals[1] + (vals[1] - vals[0]) / 3, vals[2] + (vals[2] - vals[1]) / 1.25]
    assert abs(r[1] - r[0]) < 3e-6  # what the change alone would report
    assert abs(ext.value.real - 1.7158237) + 1.5e-6 <= ext.error <= 5e-5


@pytest.mark.parametrize("corners, coarse, tol, graded", [
    (Q, False, 1e-4, True), (Q, False, 3e-4, True),
    (Q, False, 1e-3, False),  # the default: two plain grids decide
    (Q, False, None, False), (Q, True, 1e-4, False), (None, False, 1e-4, False),
])
def test_which_solves_grade_their_grids_towards_the_corners(corners, coarse, tol, graded):
    solver = grids_module()
    assert (solver.fine_grading(corners, coarse, tol) is not None) == graded


@pytest.mark.parametrize("window, graded", [
    ((-1.0, 1.0, -1.0, 1.0), True),  # the strip's four corners inside
    ((-1.0, 1.0, -0.05, 0.05), False),  # a slice of it: a slab clipped by the window, no corner inside
    ((0.0, 1.0, -1.0, 1.0), True),  # the right-hand corners (a mirror plane through the others' centre)
])
def test_only_windows_with_a_corner_inside_are_graded(window, graded):
    solver = grids_module()
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), N_SI)])
    assert (solver.fine_grading(Q, False, 1e-4, cs, window) is not None) == graded


def test_the_default_call_keeps_the_plain_grids_and_the_pre_solve_is_never_graded(monkeypatch):
    # the strip's default call is the same grids whether grading is available or not
    solver = grids_module()
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), N_SI)])
    with_grading = qv.solve(cs, WL, 2, workers=1)
    monkeypatch.setattr(solver, "CORNER_GRADING", None)
    plain = qv.solve(cs, WL, 2, workers=1)
    for a, b in zip(with_grading, plain):
        assert a.info["refines"] == b.info["refines"]
        assert a.neff == b.neff and a.neff_error == b.neff_error


# ---------------------------------------------------------------------------
# Two grids cannot tell the smooth term's sign from the corners'


@pytest.mark.parametrize("refines", [(1, 2, 3), (1, 2, 4), (1, 1.5, 2)])
@pytest.mark.parametrize("a", [-1.0, -2.0, -3.0, -3.5, -4.0, -5.0])
def test_opposite_smooth_and_corner_terms_escape_two_grids_but_not_three(refines, a):
    # n* + A h^2 + B h^q with B = 2.7 (per unit first step, the strip's TE0 at 0.32 um) and A of the
    # opposite sign: the first change shrinks as A grows towards -2 B (1 - r^-q) / (1 - r^-2)
    # (-4.7 for r = 2) while the error of the h^2 extrapolation stays B r^-q (r^2 - r^q) / (r^2 - 1)
    # (0.125 B for r = 2); past it the change flips sign.
    n_star, b, r = 2.0, 2.7, refines[1]
    vals = [n_star + (a * h ** 2 + b * h ** Q) * 1e-3 for h in (1.0 / s for s in refines)]
    two = estimate.extrapolate(vals[:2], Q, refines=refines[:2])
    err_two = abs(two.value.real - n_star)
    assert err_two == pytest.approx(b * 1e-3 * r ** -Q * (r * r - r ** Q) / (r * r - 1), rel=1e-6)
    if -2 * b * (1 - r ** -Q) / (1 - r ** -2) < a:  # the change shrinks: the bracket misses
        assert two.error < err_two
    # three grids bound it, by the corners' step or (an extremum between the grids) the h^2
    # extrapolation's change, which on 1, 1.5, 2 is 0.68 of the corners' remainder and is scaled
    three = estimate.extrapolate(vals, Q, refines=refines)
    assert abs(three.value.real - n_star) <= three.error * (1 + 1e-9)


# TE0 of a 0.34 x 0.15 um silicon strip in silica: six nested grids (refinements up to 24) in a
# window sized for tol = 3e-6 give 1.7193954 (its estimate 1.1e-6).
THIN_STRIP_TE0 = 1.7193954


def test_default_call_bounds_a_mode_whose_first_two_grids_cancel():
    # Its first two grids changed by +3.0e-4 (TM0's by -1.3e-3, not ten times as much) and their
    # extrapolation was 4.1e-4 off, against a bracket of 2e-5 (and the walls' 1.8e-4); a third
    # grid bounds it.
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.34, 0.15), N_SI)])
    (te0,) = qv.solve(cs, WL, 1)
    assert te0.label == "TE0" and len(te0.info["refines"]) >= 3
    err = abs(te0.neff.real - THIN_STRIP_TE0)
    assert err + 2e-6 <= te0.neff_error < 1e-3
    # max_levels=2 still ends on two grids when asked to
    assert len(qv.solve(cs, WL, 1, max_levels=2)[0].info["refines"]) == 2


def test_half_step_grids_are_nested_with_every_line_on_a_node(monkeypatch):
    # A solve by tol on a right-angled dielectric structure takes refinement 1.5 as its second
    # grid: the grids of refinements 1, 1.5, 2 and 3 all sample one mapping, so each coarser
    # grid's nodes lie on the finer ones' (1 and 1.5 on 3, 1 on 2) and every edge of the strip
    # is a node line of each.
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), N_SI)])
    modes = qv.solve(cs, WL, 2)
    assert [m.info["refines"] for m in modes] == [(1, 1.5, 2), (1, 1.5, 2)]
    assert modes.resolve_kwargs()["levels"] == (1, 1.5, 2)
    from quorvane.solver import levels

    plans = []
    build = levels._grid_for

    def spy(plan, axes, refine):
        plans.append((plan, axes))
        return build(plan, axes, refine)

    monkeypatch.setattr(levels, "_grid_for", spy)
    qv.solve(cs, WL, 1)
    plan, axes = plans[0]
    assert plan.half_steps
    g = {r: grids_module()._grid_for(plan, axes, r) for r in (1, 1.5, 2, 3)}
    for coarse, fine in ((1, 3), (1.5, 3), (1, 2)):
        for a, b in ((g[coarse].x, g[fine].x), (g[coarse].y, g[fine].y)):
            assert len(b) - 1 == round((len(a) - 1) * fine / coarse)
            assert np.all(np.min(np.abs(a[:, None] - b[None, :]), axis=1) < 1e-12)
    for r, grid in g.items():
        for nodes, half in ((grid.x, 0.25), (grid.y, 0.11)):
            line = half if nodes[-1] > half else -half  # (the family's half of the window)
            assert nodes[0] < line < nodes[-1] and np.min(np.abs(nodes - line)) < 1e-12
    with pytest.raises(ValueError, match="multiple of 1/2"):
        grids_module()._grid_for(plan, axes, 1.25)


def test_the_fallback_on_refinements_1_1_5_2_keeps_a_margin_over_the_corners_share():
    # TE0 of the 0.34 x 0.15 um strip at the default call: its two changes have opposite signs,
    # so the corners' step is not trusted, and the change of the two h^2 extrapolations scaled
    # to the corners' share of the last, 1 / (t - 1), gave 2.66e-4 for an error of 2.89e-4.
    vals = [1.7196003515240474, 1.7197479279369596, 1.719720062360091]
    ext = estimate.extrapolate(vals, Q, refines=(1, 1.5, 2), corner_floor=True)
    assert ext.method[0] == "conservative"
    err = abs(ext.value.real - THIN_STRIP_TE0)
    assert err + 2e-6 <= ext.error < 2 * err
