"""The real-arithmetic eigen path and the array entry point of the core.

``solve_diagonal_sparse_real_py`` takes numpy arrays and solves an exactly
real eigen operator (walls, no PML, real ε and μ) with a real LU without
iterative refinement and the real Arnoldi iteration. Every case here is
solved on both paths and compared: effective indices to 1e-10, fields up to
sign (or, for a degenerate pair, the span they share), unit powers; a slab
against its closed form; and the error paths against the list entry point's
texts.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import quorvane as qv
from analytic import slab_neff
from quorvane import _core
from quorvane.core import angular_frequency, core_tensor, from_core_result, solve_on_grid, tensor_array, wavenumber
from quorvane.grid import Grid

WL = 1.55
N_SI, N_OX = 3.48, 1.444


def _centres(g: Grid) -> tuple[np.ndarray, np.ndarray]:
    return 0.5 * (g.x[1:] + g.x[:-1]), 0.5 * (g.y[1:] + g.y[:-1])


def _box(g: Grid, half_x: float, half_y: float, inside, outside) -> np.ndarray:
    """(3, nx, ny) diagonal tensor: ``inside`` in the centred box, ``outside`` elsewhere."""
    xc, yc = _centres(g)
    mask = (np.abs(xc)[:, None] < half_x) & (np.abs(yc)[None, :] < half_y)
    inside, outside = np.broadcast_to(inside, 3), np.broadcast_to(outside, 3)
    return np.stack([np.where(mask, inside[c], outside[c]) for c in range(3)]).astype(complex)


def _graded(lo: float, hi: float, n: int) -> np.ndarray:
    """Nodes denser at the centre: a non-uniform grid makes the operator non-symmetric."""
    t = np.linspace(-1.0, 1.0, n + 1)
    return lo + (hi - lo) * 0.5 * (1.0 + 0.55 * t + 0.45 * t ** 3)


def _strip_grid() -> Grid:
    return Grid(_graded(-1.5, 1.5, 60), _graded(-1.2, 1.2, 48))


def _square_grid() -> Grid:
    nodes = np.linspace(-1.2, 1.2, 49)
    return Grid(nodes, nodes)


# name, grid, eps, num_modes, guess, pmc
CASES = {
    "strip": (_strip_grid, lambda g: _box(g, 0.25, 0.11, N_SI ** 2, N_OX ** 2), 2, 2.6, (False, False)),
    "strip, guess between TE0 and TM0": (_strip_grid, lambda g: _box(g, 0.25, 0.11, N_SI ** 2, N_OX ** 2), 2, 2.1,
                                         (False, False)),
    "strip on mirror walls": (_strip_grid, lambda g: _box(g, 0.25, 0.11, N_SI ** 2, N_OX ** 2), 1, 2.6,
                              (True, True)),
    "anisotropic diagonal core": (_strip_grid, lambda g: _box(g, 0.4, 0.2, (4.9, 4.6, 5.2), (2.1, 2.3, 2.2)), 3,
                                  2.2, (False, False)),
    # The staggered grid splits the pair of a square core by 6.5e-4 here.
    "square core, near-degenerate pair": (_square_grid, lambda g: _box(g, 0.2, 0.2, N_SI ** 2, N_OX ** 2), 2, 2.6,
                                          (False, False)),
    # 3.1e4 unknowns: the real LU in the grid's nested-dissection order.
    "strip, large grid": (lambda: Grid(_graded(-1.5, 1.5, 128), _graded(-1.2, 1.2, 121)),
                          lambda g: _box(g, 0.25, 0.11, N_SI ** 2, N_OX ** 2), 2, 2.6, (False, False)),
    # A lossless metal strip (eps = -10): besides the dielectric modes, a
    # complex-conjugate pair n +- ik of complex modes, which carry no power.
    "metal strip, conjugate pair": (lambda: Grid(np.linspace(-1.0, 1.0, 41), np.linspace(-0.75, 0.75, 31)),
                                    lambda g: _box(g, 0.3, 0.05, -10.0, 2.25), 4, 3.0, (False, False)),
}


def _both(name: str):
    make_grid, make_eps, modes, guess, pmc = CASES[name]
    g = make_grid()
    eps = make_eps(g)
    kw = dict(wavelength=WL, num_modes=modes, neff_guess=guess, pmc=pmc)
    return g, solve_on_grid(g, eps, arithmetic="real", **kw), solve_on_grid(g, eps, arithmetic="complex", **kw)


def _sign_distance(a: dict, b: dict, m: int, comps: tuple[str, ...]) -> float:
    """max |a - s b| over ``comps`` of mode m, s = +-1, relative to b's largest entry there.

    One scale for the three electric (or magnetic) components: a component
    that symmetry makes zero carries only rounding, of either phase.
    """
    scale = max(np.abs(b[c][m]).max() for c in comps)
    return min(max(np.abs(a[c][m] - s * b[c][m]).max() for c in comps) for s in (1, -1)) / scale


@pytest.mark.parametrize("name", [n for n in CASES if "conjugate" not in n])
def test_real_path_matches_the_complex_path(name):
    g, real, ref = _both(name)
    assert real.method == "umfpack_arpack_real" and ref.method == "umfpack_arpack"
    assert (real.matrix_size, real.matrix_nnz) == (ref.matrix_size, ref.matrix_nnz)
    assert len(real.neff) == len(ref.neff) == CASES[name][2]
    np.testing.assert_allclose(real.neff, ref.neff, rtol=0, atol=1e-10)
    assert np.all(real.neff.imag == 0.0)  # a real eigenvalue gives a real index exactly
    np.testing.assert_allclose(real.mode_powers, 1.0, atol=1e-12)
    assert real.max_cross_overlap < 1e-10
    assert np.all(real.residuals < 10 * np.maximum(ref.residuals, 1e-13))
    for m in range(len(real)):
        for comps in (("ex", "ey", "ez"), ("hx", "hy", "hz")):
            assert _sign_distance(real.fields, ref.fields, m, comps) < 1e-8, (m, comps)


def test_a_degenerate_pair_meets_its_closed_form():
    # A square guide of one medium between walls: TE10 and TE01 are exactly
    # degenerate, with the discrete transverse wavenumber (2/h) sin(pi h / 2a)
    # of the uniform grid. (The grid's wall lines carry more fields of the same
    # index, so the eigenspace is larger than the pair: the fields returned are
    # any of its vectors, and only their residuals are compared.)
    g = _square_grid()
    a, h = 2.4, 0.05
    exact = math.sqrt(N_SI ** 2 - ((2 / h) * math.sin(math.pi * h / (2 * a)) / wavenumber(WL)) ** 2)
    kw = dict(wavelength=WL, num_modes=2, neff_guess=3.462)
    real = solve_on_grid(g, N_SI ** 2, arithmetic="real", **kw)
    ref = solve_on_grid(g, N_SI ** 2, arithmetic="complex", **kw)
    np.testing.assert_allclose(real.neff, exact, rtol=0, atol=1e-12)
    np.testing.assert_allclose(ref.neff, exact, rtol=0, atol=1e-12)
    assert np.all(real.residuals < 1e-10)


def test_a_conjugate_pair_of_a_lossless_metal_strip_comes_out_whole():
    g, real, ref = _both("metal strip, conjugate pair")
    assert real.method == "umfpack_arpack_real"
    np.testing.assert_allclose(real.neff, ref.neff, rtol=0, atol=1e-10)
    pair = real.neff[np.abs(real.neff.imag) > 1e-3]
    assert len(pair) == 2 and pair[0] == pytest.approx(np.conj(pair[1]), abs=1e-12)
    assert np.all(real.residuals < 1e-9)


def test_slab_between_mirror_and_wall_meets_its_closed_form():
    # A 0.3 µm silicon slab across a 20 µm window: the fundamental TE mode has
    # almost no x variation, and the index lies within the grid's error of the slab's.
    g = Grid(np.linspace(0.0, 20.0, 41), np.linspace(-2.0, 2.0, 401))
    _, yc = _centres(g)
    eps = np.repeat(np.where(np.abs(yc) < 0.15, N_SI ** 2, N_OX ** 2)[None, :], 40, axis=0)
    kw = dict(wavelength=WL, num_modes=1, neff_guess=3.1, pmc=(True, False))
    real = solve_on_grid(g, eps, arithmetic="real", **kw)
    ref = solve_on_grid(g, eps, arithmetic="complex", **kw)
    assert real.neff[0] == pytest.approx(ref.neff[0], abs=1e-10)
    assert real.neff[0].real == pytest.approx(slab_neff(N_SI, N_OX, 0.3, WL, "TE"), abs=1e-3)


# ---------------------------------------------------------------------------
# The entry point itself


def test_signature_is_the_list_entry_points_and_one_keyword():
    import inspect

    old = str(inspect.signature(_core.solve_diagonal_sparse_py))
    new = str(inspect.signature(_core.solve_diagonal_sparse_real_py))
    assert new == old[:-1] + ", *, complex_path='refuse', arrays=False, eigen_tolerance=1e-10, real_lu='umfpack')"


def _arrays(g: Grid, eps, mu=1.0):
    e = tensor_array(eps, g.shape)
    m = tensor_array(mu, g.shape)
    steps = [np.ascontiguousarray(v, dtype=float) for v in (g.dx, g.dy, g.dual_dx, g.dual_dy)]
    return e, m, steps


def _kwargs():
    return dict(derivative_scale=1.0 / wavenumber(WL), omega=angular_frequency(WL))


@pytest.fixture(scope="module")
def small():
    g = Grid(np.linspace(-1.0, 1.0, 21), np.linspace(-0.8, 0.8, 17))
    return g, _box(g, 0.3, 0.15, N_SI ** 2, N_OX ** 2)


def _call_both(g, eps, changes: dict, array_changes: dict | None = None):
    """The outcome (9-tuple, or exception type and text) of both entry points on the same arguments."""
    e, m, steps = _arrays(g, eps)
    s = g.core_steps()
    base = dict(nx=g.nx, ny=g.ny, pmc_x=False, pmc_y=False, num_modes=2, neff_guess=2.4, direction="+", **_kwargs())
    base.update(changes)
    old_args = dict(base, dlf_x=s["dlf_x"], dlf_y=s["dlf_y"], dlb_x=s["dlb_x"], dlb_y=s["dlb_y"],
                    eps_tensor=core_tensor(e), mu_tensor=core_tensor(m))
    new_args = dict(base, dlf_x=steps[0], dlf_y=steps[1], dlb_x=steps[2], dlb_y=steps[3], eps_tensor=e, mu_tensor=m,
                    complex_path="refined")
    for key, value in (array_changes or {}).items():
        old_args[key], new_args[key] = value

    def outcome(f, args):
        try:
            return f(**args)
        except (ValueError, TypeError, OverflowError) as error:
            return type(error).__name__, str(error)

    return outcome(_core.solve_diagonal_sparse_py, old_args), outcome(_core.solve_diagonal_sparse_real_py, new_args)


@pytest.mark.parametrize("changes", [
    dict(npml_x=3, npml_y=2),                          # a PML: complex operator
    dict(npml_x=2, direction="-", krylov_dim=12),
], ids=["pml", "pml backward"])
def test_a_complex_operator_takes_the_list_entry_points_chain_bit_for_bit(small, changes):
    old, new = _call_both(*small, changes)
    assert new == old and old[6] == "umfpack_arpack"
    lossy = small[1] + 1e-3j
    old, new = _call_both(small[0], lossy, {})
    assert new == old


def test_a_complex_operator_is_refused_by_default_and_solved_without_refinement_on_request(small):
    g, eps = small
    e, m, steps = _arrays(g, eps)
    args = (g.nx, g.ny, *steps, False, False, e, m, 2, 2.4, "+")
    with pytest.raises(ValueError, match=r"eigen operator is not real .* complex_path='refined' or 'unrefined'"):
        _core.solve_diagonal_sparse_real_py(*args, npml_x=3, **_kwargs())
    unrefined = _core.solve_diagonal_sparse_real_py(*args, npml_x=3, complex_path="unrefined", **_kwargs())
    refined = _core.solve_diagonal_sparse_real_py(*args, npml_x=3, complex_path="refined", **_kwargs())
    assert unrefined[6] == "umfpack_arpack_unrefined"
    np.testing.assert_allclose([complex(*z) for z in unrefined[0]], [complex(*z) for z in refined[0]], atol=1e-10)
    assert max(unrefined[2]) < 10 * max(max(refined[2]), 1e-13)
    with pytest.raises(ValueError, match="argument 'complex_path': must be 'refuse', 'refined' or 'unrefined'"):
        _core.solve_diagonal_sparse_real_py(*args, complex_path="maybe", **_kwargs())
    with pytest.raises(TypeError):  # keyword-only
        _core.solve_diagonal_sparse_real_py(*args, None, 0, 0, 2.0, 1.0, 3.0, 3, True, True, None, 32, None,
                                            "refined")


def test_the_eigen_tolerance_reaches_the_core_and_its_default_is_every_solves(small):
    """Six modes into the cladding's cluster with a small Krylov space: the tolerance decides where the
    iteration stops. The default is 1e-10 bit for bit; 1e-8 stops earlier, on the real path still, with
    residuals within the bound that grew with it and the same indices to far below the grids' error."""
    g, eps = small
    kw = dict(wavelength=WL, num_modes=6, neff_guess=1.5, krylov_dim=14)
    default = solve_on_grid(g, eps, **kw)
    given = solve_on_grid(g, eps, eigen_tolerance=1e-10, **kw)
    assert np.array_equal(default.neff, given.neff) and np.array_equal(default.residuals, given.residuals)
    loose = solve_on_grid(g, eps, eigen_tolerance=1e-8, **kw)
    assert loose.method == default.method == "umfpack_arpack_real"
    np.testing.assert_allclose(loose.neff, default.neff, atol=1e-8)
    bound = 100 * 1e-8 * np.maximum(1.0, np.abs(loose.neff) ** 2)
    assert np.all(loose.residuals <= bound)
    assert loose.residuals.max() > 100 * default.residuals.max()  # it stopped earlier: the keyword arrived


@pytest.mark.parametrize("value, error, text", [
    (0.0, qv.InputError, "between 0 and 1"),
    (-1e-8, qv.InputError, "between 0 and 1"),
    (1.0, qv.InputError, "between 0 and 1"),
    (float("nan"), qv.InputError, "between 0 and 1"),
    (float("inf"), qv.InputError, "between 0 and 1"),
    ("1e-8", TypeError, "real number"),
], ids=["zero", "negative", "one", "nan", "inf", "text"])
def test_an_eigen_tolerance_outside_0_1_is_refused_with_its_fix(small, value, error, text):
    g, eps = small
    with pytest.raises(error, match=f"eigen_tolerance.*{text}.*1e-10"):
        solve_on_grid(g, eps, wavelength=WL, num_modes=1, neff_guess=2.4, eigen_tolerance=value)
    # The core's own check, for a caller of the entry point.
    e, m, steps = _arrays(g, eps)
    core_error, core_text = (ValueError, "'eigen_tolerance'.*between 0 and 1.*1e-10") if error is qv.InputError \
        else (error, "'eigen_tolerance'.*real number")
    with pytest.raises(core_error, match=core_text):
        _core.solve_diagonal_sparse_real_py(g.nx, g.ny, *steps, False, False, e, m, 1, 2.4, "+",
                                            eigen_tolerance=value, **_kwargs())


def test_an_eigen_tolerance_on_a_path_without_one_is_refused(small):
    g, eps = small
    kw = dict(wavelength=WL, num_modes=1, neff_guess=2.4, eigen_tolerance=1e-8)
    with pytest.raises(qv.InputError, match="arithmetic='complex' was asked.*leave eigen_tolerance out"):
        solve_on_grid(g, eps, arithmetic="complex", **kw)
    rotated = np.zeros((9,) + g.shape, dtype=complex)  # entry 3 r + c is row r, column c
    for c in range(3):
        rotated[4 * c] = eps[c]
    rotated[1] = rotated[3] = 0.1
    with pytest.raises(qv.InputError, match="this medium is tensorial.*leave eigen_tolerance out"):
        solve_on_grid(g, rotated, **kw)


@pytest.mark.parametrize("name", ["strip", "anisotropic diagonal core", "square core, near-degenerate pair"])
def test_klus_lu_gives_umfpacks_modes(name):
    make_grid, make_eps, modes, guess, pmc = CASES[name]
    g = make_grid()
    eps = make_eps(g)
    kw = dict(wavelength=WL, num_modes=modes, neff_guess=guess, pmc=pmc)
    umf = solve_on_grid(g, eps, **kw)
    klu = solve_on_grid(g, eps, real_lu="klu", **kw)
    assert (umf.method, klu.method) == ("umfpack_arpack_real", "klu_arpack_real")
    np.testing.assert_allclose(klu.neff, umf.neff, rtol=0, atol=1e-10)
    assert klu.residuals.max() < 10 * max(umf.residuals.max(), 1e-13)
    # "auto" takes KLU below 4,000 unknowns only (this grid has 2 nx ny of them).
    auto = solve_on_grid(g, eps, real_lu="auto", **kw)
    assert auto.method == ("klu_arpack_real" if 2 * g.nx * g.ny < 4000 else "umfpack_arpack_real")


def test_real_lu_is_refused_outside_its_values_and_paths(small):
    g, eps = small
    kw = dict(wavelength=WL, num_modes=1, neff_guess=2.4)
    with pytest.raises(qv.InputError, match="real_lu must be 'umfpack', 'klu' or 'auto', not 'superlu'"):
        solve_on_grid(g, eps, real_lu="superlu", **kw)
    with pytest.raises(qv.InputError, match="arithmetic='complex' was asked; leave real_lu out"):
        solve_on_grid(g, eps, real_lu="klu", arithmetic="complex", **kw)
    e, m, steps = _arrays(g, eps)
    with pytest.raises(ValueError, match="argument 'real_lu': must be 'umfpack', 'klu' or 'auto', not 'superlu'"):
        _core.solve_diagonal_sparse_real_py(g.nx, g.ny, *steps, False, False, e, m, 1, 2.4, "+", real_lu="superlu",
                                            **_kwargs())


@pytest.mark.parametrize("changes, array_changes", [
    (dict(num_modes=0), None),
    (dict(npml_x=2, omega=None), None),
    (dict(nx=19), None),                               # steps longer than the grid: cell-area count
    (dict(), dict(dlf_x=([0.0] * 20, np.zeros(20)))),  # a zero step
    (dict(), dict(initial_vector=([(1.0, 0.0)] * 5, np.ones(5, complex)))),
    (dict(), dict(initial_vector=([(0.0, 0.0)] * 640, np.zeros(640, complex)))),
    (dict(neff_guess=math.inf), None),
], ids=["no modes", "pml without omega", "cell areas", "zero step", "start length", "zero start", "infinite guess"])
def test_value_errors_are_those_of_the_list_entry_point(small, changes, array_changes):
    old, new = _call_both(*small, changes, array_changes)
    assert old[0] == "ValueError" and new == old


def test_tensor_shapes_give_the_tensor_texts(small):
    g, eps = small
    e, m, steps = _arrays(g, eps)
    args = (g.nx, g.ny, *steps, False, False)
    tail = (2, 2.4, "+")
    with pytest.raises(ValueError, match="^tensor must contain 9 flattened components$"):
        _core.solve_diagonal_sparse_real_py(*args, e[:8], m, *tail, **_kwargs())
    with pytest.raises(ValueError, match="^tensor component length does not match grid shape$"):
        _core.solve_diagonal_sparse_real_py(*args, e, np.ascontiguousarray(m[:, :-1]), *tail, **_kwargs())
    # (9, nx*ny) is the same tensor as (9, nx, ny).
    flat = _core.solve_diagonal_sparse_real_py(*args, e.reshape(9, -1), m.reshape(9, -1), *tail, **_kwargs())
    assert flat == _core.solve_diagonal_sparse_real_py(*args, e, m, *tail, **_kwargs())


@pytest.mark.parametrize("position, value, message", [
    (2, [0.1] * 20, r"argument 'dlf_x': must be a one-dimensional float64 array, not 'list'"),
    (2, np.full(20, 0.1, dtype=np.float32), r"argument 'dlf_x': .* format 'f' .*dtype=float"),
    (3, np.full((16, 2), 0.1)[:, 0], r"argument 'dlf_y': .* not C-contiguous .*ascontiguousarray"),
    (5, np.full((2, 8), 0.1), r"argument 'dlb_y': must be a one-dimensional float64 array, not 2-dimensional"),
    (8, "eps", r"argument 'eps_tensor': must be a complex128 array of shape \(9, nx, ny\)"),
    (8, np.ones((9, 20, 16)), r"argument 'eps_tensor': .* format 'd' .*dtype=complex"),
    (9, np.ones(9 * 320, complex), r"argument 'mu_tensor': .*not 1-dimensional"),
    (6, 1, r"argument 'pmc_x'"),
], ids=["list", "float32", "strided", "2-D steps", "str tensor", "real tensor", "1-D tensor", "int flag"])
def test_malformed_arrays_are_type_errors_naming_the_argument(small, position, value, message):
    g, eps = small
    e, m, steps = _arrays(g, eps)
    args = [g.nx, g.ny, *steps, False, False, e, m, 2, 2.4, "+"]
    args[position] = value
    with pytest.raises(TypeError, match=message):
        _core.solve_diagonal_sparse_real_py(*args, **_kwargs())


def test_start_vector_array_is_used(small):
    g, eps = small
    e, m, steps = _arrays(g, eps)
    args = (g.nx, g.ny, *steps, False, False, e, m, 1, 2.4, "+")
    first = _core.solve_diagonal_sparse_real_py(*args, **_kwargs())
    start = np.concatenate([np.array(first[1][0][0]) @ [1, 1j], np.array(first[1][1][0]) @ [1, 1j]]) * 1j
    again = _core.solve_diagonal_sparse_real_py(*args, initial_vector=np.ascontiguousarray(start), **_kwargs())
    assert again[0][0][0] == pytest.approx(first[0][0][0], abs=1e-12)
    with pytest.raises(TypeError, match="argument 'initial_vector'"):
        _core.solve_diagonal_sparse_real_py(*args, initial_vector=start.real.copy(), **_kwargs())


# ---------------------------------------------------------------------------
# The layer above


def test_solve_on_grid_picks_the_path_and_checks_its_argument(small):
    g, eps = small
    kw = dict(wavelength=WL, num_modes=1, neff_guess=2.4)
    assert solve_on_grid(g, eps, **kw).method == "umfpack_arpack_real"
    auto = solve_on_grid(g, eps, npml=(2, 2), **kw)
    old = solve_on_grid(g, eps, npml=(2, 2), arithmetic="complex", **kw)
    assert (auto.method, old.method) == ("umfpack_arpack_unrefined", "umfpack_arpack")
    assert auto.neff[0] == pytest.approx(old.neff[0], abs=1e-10)
    assert auto.residuals[0] < 10 * max(old.residuals[0], 1e-13)
    with pytest.raises(ValueError, match="eigen operator is not real"):
        solve_on_grid(g, eps, npml=(2, 2), arithmetic="real", **kw)
    with pytest.raises(ValueError, match="arithmetic must be 'auto', 'real' or 'complex', not 'fast'"):
        solve_on_grid(g, eps, arithmetic="fast", **kw)
    aniso = np.zeros((9, *g.shape), complex)
    aniso[[0, 4, 8]] = eps
    aniso[1] = aniso[3] = 0.1
    with pytest.raises(ValueError, match="arithmetic='real' needs a diagonal medium"):
        solve_on_grid(g, aniso, arithmetic="real", **kw)


def test_qv_solve_on_the_strip_is_the_same_on_both_paths():
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0.0, 0.0), (0.5, 0.22), N_SI)])
    real = qv.solve(cs, WL, num_modes=2)
    ref = qv.solve(cs, WL, num_modes=2, arithmetic="complex")
    assert [m.label for m in real] == [m.label for m in ref] == ["TE0", "TM0"]
    for a, b in zip(real, ref):
        assert a.neff == pytest.approx(b.neff, abs=1e-10)


def test_qv_solve_of_a_leaky_guide_is_the_same_without_refinement():
    # A guide of index 2 on a 0.6 µm buffer over silicon leaks into the
    # substrate: the solve puts a PML there, and the operator is complex.
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, -50.8), (100.0, 100.0), N_SI),
                                qv.Rectangle((0, 0), (2.0, 0.4), 2.0)])
    fast = qv.solve(cs, WL, num_modes=1, tol=None, resolution=0.05)
    ref = qv.solve(cs, WL, num_modes=1, tol=None, resolution=0.05, arithmetic="complex")
    assert fast.info["boundary"] == "pml" and fast[0].neff.imag > 0
    assert [lv["method"] for lv in fast.info["levels"]] == [["umfpack_arpack_unrefined"]]
    assert [lv["method"] for lv in ref.info["levels"]] == [["umfpack_arpack"]]
    assert fast[0].neff == pytest.approx(ref[0].neff, abs=1e-10)


def test_arrays_are_released_on_every_path(small):
    # A buffer the core failed to release would hold a reference to its array.
    import sys

    g, eps = small
    e, m, steps = _arrays(g, eps)
    start = np.ones(2 * g.nx * g.ny, complex)
    args = (g.nx, g.ny, *steps, False, False, e, m, 1, 2.4, "+")
    calls = [
        dict(),                                          # success
        dict(initial_vector=start.real.copy()),          # TypeError after every array was read
        dict(npml_x=2),                                  # refused after the solve was set up
        dict(initial_vector=start[:7].copy()),           # ValueError from the eigen solve
        dict(arrays=True),                               # success, answered with arrays
    ]
    probes = (*steps, e, m, start)
    for kwargs in calls:
        for _ in range(2):
            try:
                _core.solve_diagonal_sparse_real_py(*args, **kwargs, **_kwargs())
            except (TypeError, ValueError):
                pass
        before = [sys.getrefcount(p) for p in probes]
        for _ in range(3):
            try:
                _core.solve_diagonal_sparse_real_py(*args, **kwargs, **_kwargs())
            except (TypeError, ValueError):
                pass
        assert [sys.getrefcount(p) for p in probes] == before, kwargs
    e.resize(e.shape, refcheck=False)  # no buffer export is left on the arrays
    for s in steps:
        s.resize(s.shape, refcheck=False)


# ---------------------------------------------------------------------------
# The array form of the answer


def _bits(a: np.ndarray) -> bytes:
    return np.ascontiguousarray(a).view(np.uint8).tobytes()


@pytest.mark.parametrize("changes", [
    dict(),                                                 # real arithmetic
    dict(num_modes=3, direction="-", pmc_y=True),
    dict(npml_x=3, npml_y=2, complex_path="refined"),       # the complex chain
    dict(npml_x=3, complex_path="unrefined"),
], ids=["real", "real backward mirror", "pml refined", "pml unrefined"])
def test_array_answer_is_the_list_answer_bit_for_bit(small, changes):
    g, eps = small
    e, m, steps = _arrays(g, eps)
    base = dict(nx=g.nx, ny=g.ny, dlf_x=steps[0], dlf_y=steps[1], dlb_x=steps[2], dlb_y=steps[3], pmc_x=False,
                pmc_y=False, eps_tensor=e, mu_tensor=m, num_modes=2, neff_guess=2.4, direction="+", **_kwargs())
    base.update(changes)
    lists = _core.solve_diagonal_sparse_real_py(**base)
    arrays = _core.solve_diagonal_sparse_real_py(**base, arrays=True)
    k = len(lists[0])
    neff, block, residuals, powers, overlaps = arrays[:5]
    assert (neff.dtype, block.dtype, residuals.dtype, powers.dtype, overlaps.dtype) == (
        np.complex128, np.complex128, np.float64, np.float64, np.complex128)
    assert block.shape == (6, k, g.nx, g.ny) and block.flags.c_contiguous
    # The doubles themselves, signs of zeros included.
    assert _bits(neff) == _bits(np.array([complex(*z) for z in lists[0]]))
    assert _bits(overlaps) == _bits(np.array([complex(*z) for z in lists[4]]))
    assert _bits(residuals) == _bits(np.array(lists[2])) and _bits(powers) == _bits(np.array(lists[3]))
    pairs = np.array(lists[1], dtype=float).reshape(6, k, g.nx, g.ny, 2)
    assert _bits(block.view(float).reshape(pairs.shape)) == _bits(pairs)
    assert arrays[5:] == lists[5:]
    # CoreResult is the same from either form.
    a = from_core_result(g, WL, arrays)
    b = from_core_result(g, WL, lists)
    for name in ("neff", "residuals", "mode_powers", "self_overlaps"):
        x, y = getattr(a, name), getattr(b, name)
        assert (x.dtype, x.shape, _bits(x)) == (y.dtype, y.shape, _bits(y)), name
    for c in a.fields:
        x, y = a.fields[c], b.fields[c]
        assert (x.dtype, x.shape, _bits(x)) == (y.dtype, y.shape, _bits(y)), c
    assert (a.max_cross_overlap, a.method, a.matrix_size, a.matrix_nnz) == (
        b.max_cross_overlap, b.method, b.matrix_size, b.matrix_nnz)


def test_arrays_flag_is_checked_and_errors_are_unchanged(small):
    g, eps = small
    e, m, steps = _arrays(g, eps)
    args = (g.nx, g.ny, *steps, False, False, e, m, 2, 2.4, "+")
    for value in ("yes", 1):
        with pytest.raises(TypeError, match="argument 'arrays'"):
            _core.solve_diagonal_sparse_real_py(*args, arrays=value, **_kwargs())
    with pytest.raises(ValueError, match="eigen operator is not real"):
        _core.solve_diagonal_sparse_real_py(*args, npml_x=3, arrays=True, **_kwargs())
    with pytest.raises(ValueError) as lists_error:
        _core.solve_diagonal_sparse_real_py(g.nx, g.ny, *steps, False, False, e, m, 0, 2.4, "+", **_kwargs())
    with pytest.raises(ValueError) as arrays_error:
        _core.solve_diagonal_sparse_real_py(g.nx, g.ny, *steps, False, False, e, m, 0, 2.4, "+", arrays=True,
                                            **_kwargs())
    assert str(arrays_error.value) == str(lists_error.value)


def test_solve_on_grid_result_is_the_same_through_the_array_answer(small, monkeypatch):
    # solve_on_grid asks the array entry point for arrays; with that keyword
    # forced off it gets the lists, and every field of the result must agree.
    g, eps = small
    kw = dict(wavelength=WL, num_modes=2, neff_guess=2.4)
    fast = solve_on_grid(g, eps, **kw)
    real_entry = _core.solve_diagonal_sparse_real_py
    monkeypatch.setattr(_core, "solve_diagonal_sparse_real_py", lambda *a, arrays, **k: real_entry(*a, **k))
    slow = solve_on_grid(g, eps, **kw)
    assert isinstance(slow.neff, np.ndarray)
    for name in ("neff", "residuals", "mode_powers", "self_overlaps"):
        assert _bits(getattr(fast, name)) == _bits(getattr(slow, name)), name
    for c in fast.fields:
        assert fast.fields[c].shape == (2, g.nx, g.ny) and _bits(fast.fields[c]) == _bits(slow.fields[c]), c


# Calls of the real path on one small grid: (wavelength, pmc_x, pmc_y, cells along y).
# The first three share a pattern (only the wavelength differs); the walls
# and a row more of cells change it.
_PATTERN_CALLS = ((1.55, False, False, 16), (1.31, False, False, 16), (1.55, True, False, 16),
                  (1.55, False, True, 16), (1.55, False, False, 17), (1.70, False, False, 16))


def _pattern_answer(call: tuple) -> bytes:
    """The bits of the real path's answer to one of _PATTERN_CALLS."""
    wl, pmc_x, pmc_y, ny = call
    g = Grid(np.linspace(-1.0, 1.0, 21), np.linspace(-0.8, 0.8, ny + 1))
    e, m, steps = _arrays(g, _box(g, 0.3, 0.15, N_SI ** 2, N_OX ** 2))
    out = _core.solve_diagonal_sparse_real_py(g.nx, g.ny, *steps, pmc_x, pmc_y, e, m, 2, 2.4, "+", arrays=True,
                                              derivative_scale=1.0 / wavenumber(wl), omega=angular_frequency(wl))
    return b"".join(_bits(np.asarray(a)) for a in out[:5]) + repr(out[5:]).encode()


def test_a_pattern_met_again_solves_as_in_a_fresh_process():
    # The real LU keeps the symbolic analyses of the patterns it has met; a
    # later call of a known pattern (another wavelength, the same grid and
    # walls) must give the answer a process that never saw another pattern
    # gives, whatever came in between.
    import subprocess
    import sys
    from pathlib import Path

    here = Path(__file__).resolve().parent
    # Each child's calls are of different patterns, so each meets its own afresh.
    child = ("import sys; sys.path.insert(0, sys.argv[1]); from test_native import _PATTERN_CALLS, _pattern_answer; "
             "print(' '.join(_pattern_answer(_PATTERN_CALLS[int(k)]).hex() for k in sys.argv[2:]))")
    fresh = {}
    for ks in ((1, 3, 4), (5,)):
        run = subprocess.run([sys.executable, "-c", child, str(here), *map(str, ks)], capture_output=True,
                             timeout=120, check=True)
        fresh.update(zip(ks, map(bytes.fromhex, run.stdout.decode().split())))
    # Here 1 and 5 follow 0, of their pattern, with other patterns between.
    here_answers = {k: _pattern_answer(_PATTERN_CALLS[k]) for k in (0, 2, 3, 4, 1, 5)}
    assert all(here_answers[k] == fresh[k] for k in fresh)
    assert len({here_answers[k] for k in (0, 1, 5)}) == 3  # the wavelength does reach the answer
