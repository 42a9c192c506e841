"""Mode objects: the quantities people quote, against closed forms, on real solves.

Slabs are wide rectangles reaching beyond a narrow window: along x the walls
cut an invariant guide, and the TE slab mode (E along x, normal to those
walls) is the fundamental mode of the window.
"""

from __future__ import annotations

import math

import mpmath
import numpy as np
import pytest
import shapely

import quorvane as qv
from quorvane.constants import ETA0, SPEED_OF_LIGHT
from quorvane.overlaps import field_overlap, gaussian_beam, lorentz_overlap, overlap

from analytic import fiber_lp01_effective_area, fiber_lp01_u, slab_group_index, slab_neff

WL = 1.55
SLAB_WINDOW = (-0.3, 0.3, -2.0, 2.0)


def slab(n_core, n_clad, d, n_sub=None, vertical=False):
    """A slab of thickness d (µm) layered along y (along x when ``vertical``), invariant along the other axis."""
    shapes = []
    if n_sub is not None:
        shapes.append(qv.Rectangle(center=(0.0, -d / 2 - 50.0), size=(100.0, 100.0),
                                   material=qv.Material.from_index(n_sub)))
    shapes.append(qv.Rectangle(center=(0.0, 0.0), size=(100.0, d), material=qv.Material.from_index(n_core)))
    if vertical:
        shapes = [qv.Rectangle(center=s.center[::-1], size=s.size[::-1], material=s.material) for s in shapes]
    return qv.CrossSection(background=qv.Material.from_index(n_clad), shapes=shapes)


def solve_slab(cs, vertical=False, **kw):
    x0, x1, y0, y1 = SLAB_WINDOW
    window = (y0, y1, x0, x1) if vertical else SLAB_WINDOW
    kw.setdefault("num_modes", 1)
    return qv.solve(cs, WL, window=window, **kw)


@pytest.fixture(scope="module")
def strip():
    cs = qv.CrossSection(background=qv.Material.from_index(1.444),
                         shapes=[qv.Rectangle(center=(0, 0), size=(0.5, 0.22), material=qv.Material.from_index(3.48))])
    return qv.solve(cs, WL, 2, tol=None, resolution=0.03)


@pytest.fixture(scope="module")
def te_slab():
    return solve_slab(slab(2.0, 1.45, 0.4), tol=1e-5, resolution=0.04)


# ---------------------------------------------------------------------------
# Group index and dispersion


@pytest.mark.parametrize("n_core, n_clad, d, n_sub", [
    (2.0, 1.45, 0.4, None),
    (3.48, 1.444, 0.22, None),
    (2.0, 1.45, 0.5, 1.6),   # asymmetric: no mirror plane along y
])
def test_group_index_of_a_slab_matches_the_closed_form(n_core, n_clad, d, n_sub):
    modes = solve_slab(slab(n_core, n_clad, d, n_sub), tol=1e-5, resolution=0.04)
    te = modes[0]
    exact = slab_group_index(n_core, n_clad, d, WL, "TE", 0, n_sub)
    assert te.neff.real == pytest.approx(slab_neff(n_core, n_clad, d, WL, "TE", 0, n_sub), abs=2e-5)
    # n_g - n = -λ dn/dλ is 0.2 ... 1.4 here: the derivative itself is checked to ~1e-5
    assert te.group_index == pytest.approx(exact, abs=2e-5)


def test_group_index_is_the_energy_velocity_of_the_discrete_mode():
    # For a lossless guide dβ/dk0 = c W / P (the variational identity); the
    # discrete operator obeys it too, so on one grid the warm-started solves at
    # λ(1 ± δ) and the energy integral of the fields at λ agree far below the
    # discretisation error. Library Si and SiO2: their dispersion enters both,
    # through the materials at λ(1 ± δ) and through d(ωε)/dω in the energy.
    cs = qv.CrossSection(background=qv.material("SiO2"),
                         shapes=[qv.Rectangle(center=(0, 0), size=(0.5, 0.22), material=qv.material("Si"))])
    modes = qv.solve(cs, WL, 2, tol=None, resolution=0.03)
    for m in modes:
        assert m.group_index_by_resolve() == pytest.approx(m.energy_group_index, abs=2e-6)
        density = m.energy_density().values
        assert float(np.sum(density * m.grid.cell_areas)) == pytest.approx(m.energy_group_index, rel=1e-2)
    # the material term is not small: constant indices of the same values give another n_g
    plain = qv.CrossSection(background=qv.Material.from_index(qv.material("SiO2").index(WL).real),
                            shapes=[qv.Rectangle(center=(0, 0), size=(0.5, 0.22),
                                                 material=qv.Material.from_index(qv.material("Si").index(WL).real))])
    te_plain = qv.solve(plain, WL, 2, tol=None, resolution=0.03)[0]
    assert te_plain.neff.real == pytest.approx(modes[0].neff.real, abs=1e-9)
    assert modes[0].group_index - te_plain.group_index > 0.1


def test_dispersion_of_a_slab_matches_the_closed_form(te_slab):
    # D = -(λ/c) d²n/dλ² = (1/c) dn_g/dλ: the derivative of the closed-form group index
    h = 1e-4
    dng = (slab_group_index(2.0, 1.45, 0.4, WL + h) - slab_group_index(2.0, 1.45, 0.4, WL - h)) / (2 * h)  # 1/µm
    exact = dng * 1e6 / SPEED_OF_LIGHT / 1e-6  # s/m² -> ps/(nm km)
    assert te_slab[0].dispersion == pytest.approx(exact, rel=2e-3)


def test_group_index_matches_modes_by_their_fields_not_their_place(strip):
    # A ModeSet holding only TM0 must find TM0, not TE0, at the neighbouring wavelengths.
    alone = strip[1:]
    assert alone.labels == ["TM0"]
    ng_alone = alone[0].group_index_by_resolve()
    for m in strip:
        m._spectral.clear()
    both = [m.group_index_by_resolve() for m in strip]
    assert both[1] == pytest.approx(ng_alone, abs=1e-9)
    assert both[0] > both[1]  # TE0 of this strip is the slower one


# ---------------------------------------------------------------------------
# Losses


def lossy_te_slab_neff(n_core: complex, n_clad: float, d: float, wavelength: float) -> complex:
    """Even TE mode of a symmetric slab with a complex core index: u tan(k0 u d/2) = w, solved in the complex plane."""
    k0 = 2 * math.pi / wavelength
    e1, e2 = mpmath.mpc(n_core) ** 2, mpmath.mpf(n_clad) ** 2

    def f(n):
        u, w = mpmath.sqrt(e1 - n * n), mpmath.sqrt(n * n - e2)
        return u * mpmath.sin(k0 * u * d / 2) - w * mpmath.cos(k0 * u * d / 2)

    return complex(mpmath.findroot(f, mpmath.mpc(slab_neff(n_core.real, n_clad, d, wavelength))))


def test_loss_in_db_of_a_lossy_slab():
    n_core = 2.0 + 2e-4j
    modes = solve_slab(slab(n_core, 1.45, 0.4), tol=1e-5, resolution=0.04)
    exact = lossy_te_slab_neff(n_core, 1.45, 0.4, WL)
    te = modes[0]
    assert te.neff.imag == pytest.approx(exact.imag, rel=1e-3)
    # power decays as exp(-α z), α = 2 k0 Im(neff) = 4π Im(neff)/λ; 10 log10(e) dB per neper
    alpha_per_cm = 4 * math.pi * exact.imag / (WL * 1e-4)
    assert te.loss_db_per_cm == pytest.approx(10 * math.log10(math.e) * alpha_per_cm, rel=1e-3)
    assert te.loss_db_per_m == pytest.approx(100 * te.loss_db_per_cm, rel=1e-12)


# ---------------------------------------------------------------------------
# Polarisation, areas, confinement


@pytest.mark.parametrize("vertical, te_fraction, label", [(False, 1.0, "TE0"), (True, 0.0, "TM0")])
def test_te_fraction_of_a_slab(vertical, te_fraction, label):
    # The slab's TE mode has E along the invariant axis only: along x for a
    # horizontal slab (TE fraction 1), along y for the same slab stood upright.
    modes = solve_slab(slab(2.0, 1.45, 0.4, vertical=vertical), vertical=vertical, tol=None, resolution=0.04)
    assert modes[0].te_fraction == pytest.approx(te_fraction, abs=1e-9)
    assert modes[0].tm_fraction == pytest.approx(1 - te_fraction, abs=1e-9)
    assert modes[0].label == label


def test_te_fraction_and_labels_swap_when_the_strip_stands_up(strip):
    cs = strip.cross_section
    upright = cs.replace(0, size=(0.22, 0.5))
    turned = qv.solve(upright, WL, 2, tol=None, resolution=0.03)
    assert strip.labels == ["TE0", "TM0"] and turned.labels == ["TM0", "TE0"]
    assert 0.9 < strip["TE0"].te_fraction < 0.99  # a strip's TE0 is not pure: Ey at the corners
    assert turned["TM0"].te_fraction == pytest.approx(strip["TE0"].tm_fraction, abs=2e-3)
    assert turned["TM0"].neff.real == pytest.approx(strip["TE0"].neff.real, abs=2e-3)


def test_effective_area_of_a_weakly_guiding_fibre():
    n1, n2, a = 1.4504, 1.4447, 4.1
    cs = qv.CrossSection(background=qv.Material.from_index(n2),
                         shapes=[qv.Circle(center=(0, 0), radius=a, material=qv.Material.from_index(n1))])
    lp01 = qv.solve(cs, WL, 1, tol=None, resolution=0.4, window=(-16, 16, -16, 16))[0]
    # the scalar LP01 closed form; the vector mode differs by O(Δ) = 0.4 %
    assert lp01.effective_area == pytest.approx(fiber_lp01_effective_area(n1, n2, a, WL), rel=3e-3)

    # and its coupling to a Gaussian beam, exactly: the LP01 field J0/K0 against
    # the beam on a fine polar quadrature, offset along x
    U, W = fiber_lp01_u(n1, n2, a, WL)
    from scipy import special

    def lp01_field(r):
        return np.where(r < a, special.j0(U * r / a) / special.j0(U), special.k0(W * r / a) / special.k0(W))

    r = np.linspace(0, 30, 3001)[1:] - 0.005
    phi = np.linspace(0, 2 * np.pi, 721)[:-1]
    R, P = np.meshgrid(r, phi, indexing="ij")
    dA = (r[1] - r[0]) * (phi[1] - phi[0]) * R
    psi = lp01_field(R)
    for waist, offset in ((4.6, 0.0), (4.6, 2.0), (3.0, 0.0)):
        g = np.exp(-((R * np.cos(P) - offset) ** 2 + (R * np.sin(P)) ** 2) / waist ** 2)
        exact = np.sum(psi * g * dA) ** 2 / (np.sum(psi ** 2 * dA) * np.sum(g ** 2 * dA))
        beam = gaussian_beam(waist, center=(offset, 0.0), index=n2,
                             polarization="x" if lp01.te_fraction > 0.5 else "y")
        assert overlap(lp01, beam) == pytest.approx(exact, abs=3e-3)
        assert field_overlap(lp01, beam) == pytest.approx(exact, abs=3e-3)


def te_slab_confinement(n1, n2, d, wavelength):
    """Share of the power of a symmetric slab's TE0 inside the core (S_z ∝ |Ex|² for TE)."""
    k0 = 2 * math.pi / wavelength
    n = slab_neff(n1, n2, d, wavelength)
    u, w = k0 * math.sqrt(n1 ** 2 - n ** 2), k0 * math.sqrt(n ** 2 - n2 ** 2)
    core = d / 2 + math.sin(u * d) / (2 * u)           # ∫ cos²(u y) over |y| < d/2
    clad = math.cos(u * d / 2) ** 2 / w                 # both exponential tails
    return core / (core + clad)


def test_confinement_of_a_slab_and_of_regions(te_slab, strip):
    te = te_slab[0]
    core = te_slab.cross_section.shapes[0]
    assert te.confinement(core) == pytest.approx(te_slab_confinement(2.0, 1.45, 0.4, WL), abs=2e-4)
    # a shape, its material and "all shapes" are one region here
    m = strip[0]
    cs = strip.cross_section
    assert m.confinement(cs.shapes[0]) == pytest.approx(m.confinement(cs.shapes[0].material), abs=1e-12)
    assert m.confinement(cs.shapes[0]) == pytest.approx(m.confinement(), abs=1e-12)
    assert m.confinement(cs.shapes[0]) + m.confinement(cs.background) == pytest.approx(1.0, abs=1e-12)
    # the strip is symmetric: a half plane through its centre holds half the power, whatever the cells
    assert m.confinement(shapely.box(0.0, -5, 5, 5)) == pytest.approx(0.5, abs=1e-12)
    assert m.confinement(shapely.box(0.013, -5, 5, 5)) < 0.5


# ---------------------------------------------------------------------------
# Fields on coordinates


def test_fields_at_the_cell_centres(te_slab):
    te = te_slab[0]
    g = te.grid
    ex = te.E["x"]
    assert ex.dims == ("x", "y") and np.array_equal(ex["x"], g.x_mid) and np.array_equal(ex["y"], g.y_mid)
    assert set(te.E) == {"x", "y", "z"} and te.H["y"].shape == g.shape
    # the staggered Ex sits on the y nodes; at the centres it is their mean,
    # the slab profile sampled at y_mid to second order
    from analytic import slab_fields

    exact = slab_fields(g.y_mid, 2.0, 1.45, 0.4, WL)
    profile = ex.isel(x=g.nx // 2).values.real
    profile = profile / np.max(np.abs(profile))
    assert np.max(np.abs(profile - exact)) < 2e-3
    raw = te.staggered("ex")
    assert np.array_equal(raw["y"], g.y[:-1]) and np.array_equal(raw.values, te.fields["ex"])
    # TE slab: H_y = n_eff E_x / η0 at every point (E and H in SI proportions)
    inside = np.abs(te.fields["ex"]) > 1e-3 * np.abs(te.fields["ex"]).max()
    ratio = te.fields["hy"][inside] / te.fields["ex"][inside]
    assert np.allclose(ratio, te.info["neff_finest_grid"].real / ETA0, rtol=1e-9)


def test_derived_fields_are_normalised(strip):
    for m in strip:
        assert float(np.sum(m.poynting_z.values * m.grid.cell_areas)) == pytest.approx(1.0, rel=1e-12)
        e2 = m.intensity
        assert np.allclose(e2.values, m.E.norm2().values)
        assert e2.values.min() >= 0
        # unit power on the full window, whatever the mirror planes of the solve
        f, a = m.fields, m.grid.cell_areas
        assert np.sum(a * (f["ex"] * np.conj(f["hy"]) - f["ey"] * np.conj(f["hx"]))).real == pytest.approx(1.0)


# ---------------------------------------------------------------------------
# Overlaps


def test_overlaps_within_one_solve(strip):
    te, tm = strip
    assert overlap(te, te) == pytest.approx(1.0, abs=1e-12)
    assert te.overlap(tm) == pytest.approx(0.0, abs=1e-12)
    assert lorentz_overlap(te, te) == pytest.approx(1.0, abs=1e-12)
    assert abs(te.lorentz_overlap(tm)) < 1e-12


def beam_mode(grid, waist, center=(0.0, 0.0)):
    """A Mode whose staggered samples are those of a Gaussian beam (H = n z × E / η0)."""
    beam = gaussian_beam(waist, center=center, index=1.5)
    fields = {c: beam.fields_at(*grid.component_axes(c), WL)[c] for c in ("ex", "ey", "ez", "hx", "hy", "hz")}
    return qv.Mode(neff=1.5, neff_error=float("nan"), wavelength=WL, grid=grid, fields=fields)


def test_overlap_interpolates_between_grids():
    # one smooth field on a graded and on a uniform grid: the interpolation
    # error alone, against the closed form exp(-d²/w²) of two offset beams
    graded = qv.Grid(qv.graded_nodes(-6, 6, fine=0.05, coarse=0.25, features=[(-1, 1)], growth=1.2),
                     qv.graded_nodes(-5, 5, fine=0.05, coarse=0.25, features=[(-0.5, 0.5)], growth=1.2))
    uniform = qv.Grid.uniform((-7, 5), (-6, 6), 97, 83)
    a = beam_mode(graded, 1.2)
    assert overlap(a, beam_mode(uniform, 1.2)) == pytest.approx(1.0, abs=2e-3)
    for d in (0.5, 1.5):
        b = beam_mode(uniform, 1.2, center=(d, 0.0))
        assert overlap(a, b) == pytest.approx(math.exp(-d * d / 1.2 ** 2), abs=2e-3)
        assert overlap(b, a) == pytest.approx(overlap(a, b), abs=2e-3)
        assert overlap(a, gaussian_beam(1.2, center=(d, 0.0))) == pytest.approx(math.exp(-d * d / 1.2 ** 2), abs=1e-3)


def test_overlaps_across_solves(strip):
    # the same strip without the mirror planes: another grid, another discretisation
    other = qv.solve(strip.cross_section, WL, 2, tol=None, resolution=0.02, symmetry=None)
    assert other[0].grid.shape != strip[0].grid.shape
    for a, b in ((strip[0], other[0]), (other[0], strip[0]), (strip[1], other[1])):
        # below 1 by the two coarse discretisations and the smeared jump of the
        # normal E at the silicon walls (linear interpolation across it, O(h));
        # the E x H* form is no Cauchy-Schwarz product of one field, so across
        # grids it may pass 1 by the interpolation error
        assert 0.97 < overlap(a, b) <= 1.0 + 1e-4
        assert abs(lorentz_overlap(a, b)) == pytest.approx(1.0, abs=3e-2)
    assert overlap(strip[0], other[1]) < 1e-6 and overlap(other[1], strip[0]) < 1e-6
    assert overlap(strip[0], other[0]) == pytest.approx(overlap(other[0], strip[0]), abs=3e-3)


def test_gaussian_beam_is_a_normalised_paraxial_beam():
    beam = gaussian_beam(2.0, center=(0.5, -0.3), index=1.5, distance=30.0, wavelength=WL)
    x = np.linspace(-40, 40, 801)
    f = beam.fields_at(x, x, WL)
    dA = (x[1] - x[0]) ** 2
    # power conserved along z and H = n z × E / η0
    assert np.sum(f["ex"] * np.conj(f["hy"]) * dA).real == pytest.approx(beam.power(), rel=1e-6)
    zr = math.pi * 2.0 ** 2 * 1.5 / WL
    w = 2.0 * math.sqrt(1 + (30.0 / zr) ** 2)
    row = np.abs(f["ex"][:, np.argmin(np.abs(x + 0.3))])
    half = np.interp(0.5 + w, x, row) / row.max()
    assert half == pytest.approx(math.exp(-1), rel=1e-3)
    ybeam = gaussian_beam(2.0, polarization="y").fields_at(x[:3], x[:3], WL)
    assert not ybeam["ex"].any() and np.allclose(ybeam["hx"], -ybeam["ey"] / ETA0)


# ---------------------------------------------------------------------------
# Table, repr, files, plots


def test_repr_is_short_and_print_shows_a_table_without_solving(strip, monkeypatch):
    import quorvane.solver

    assert len(repr(strip)) < 120 and len(repr(strip[0])) < 120
    monkeypatch.setattr(quorvane.solver, "solve", lambda *a, **k: pytest.fail("printing must not solve"))
    for m in strip:
        m._spectral.clear()
    text = str(strip)
    head = text.splitlines()[0]
    assert "n_g" in head and "A_eff" in head
    assert f"{strip[0].effective_area:.4f}" in text
    monkeypatch.undo()
    full = strip.table(group_index=True)
    assert f"{strip[0].group_index:.4f}" in full and f"{strip[1].group_index:.4f}" in str(strip)


@pytest.mark.parametrize("core, kw, im_shown, db_shown", [
    # a loss at the arithmetic's round-off (Im n = 1e-14): Im(neff) ~ 1e-14, below
    # NEFF_ROUNDOFF of |neff|, is kept and shown as 0 (as the complex path's rounding
    # of a lossless guide would be; the real path returns an exact 0)
    (3.48 + 1e-14j, dict(tol=None, resolution=0.04, symmetry=None), "0.00e+00", "0"),
    # an absorbing core: Im(neff) 1.07e-6 is far below the error estimate of
    # Re(neff) (2e-4) and still a resolved loss of 0.376 dB/cm
    (3.48 + 1e-6j, dict(resolution=0.04), "1.07e-06", "0.376"),
])
def test_table_shows_rounding_as_zero_and_keeps_small_losses(core, kw, im_shown, db_shown):
    cs = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.5, 0.22), qv.Material.from_index(core))])
    modes = qv.solve(cs, WL, 1, **kw)
    te = modes[0]
    assert te.neff.imag != 0.0  # the computed value is kept; only its display changes
    row = next(line for line in str(modes).splitlines() if line.startswith("TE0")).split()
    assert row[3:5] == [im_shown, db_shown]
    assert f"{float(im_shown):+.2e}j" in repr(te)


def test_selection_by_label_and_position(strip):
    assert strip["TM0"] is strip[1] and [m.label for m in strip] == strip.labels
    assert strip.neff.dtype == complex and strip.neff[0] == strip[0].neff
    with pytest.raises(KeyError, match="TE0"):
        strip["TE5"]


def test_netcdf_round_trip_loses_nothing(strip, tmp_path, monkeypatch):
    strip.group_index  # noqa: B018 - stored with the modes
    path = tmp_path / "strip.nc"
    strip.to_netcdf(path)
    back = qv.load(path)
    assert back.wavelength == strip.wavelength and back.labels == strip.labels
    assert back.cross_section == strip.cross_section
    assert {k: v for k, v in back.info.items() if k != "file"} == strip.info
    assert back.info["file"]["quorvane_version"] == qv.__version__
    assert back.info["file"]["cross_section"] == repr(strip.cross_section)
    assert [(r.neff, r.reason) for r in back.rejected] == [(r.neff, r.reason) for r in strip.rejected]
    import quorvane.solver

    monkeypatch.setattr(quorvane.solver, "solve", lambda *a, **k: pytest.fail("the file holds n_g"))
    for a, b in zip(strip, back):
        assert b.neff == a.neff and (b.neff_error == a.neff_error or math.isnan(a.neff_error))
        assert b.grid == a.grid and b.family == a.family and b.info == a.info
        assert all(np.array_equal(b.fields[c], a.fields[c]) for c in a.fields)
        assert b.group_index == a.group_index and b.effective_area == a.effective_area


def test_netcdf_stores_a_function_material_as_its_value_at_the_wavelength(tmp_path):
    cs = slab(2.0, 1.45, 0.4)
    cs = cs.replace(0, material=qv.Material.from_index(lambda lam: 2.0, name="two"))
    modes = solve_slab(cs, tol=None, resolution=0.04)
    modes.to_netcdf(tmp_path / "s.nc")
    back = qv.load(tmp_path / "s.nc")
    assert back.info["file"]["sampled_materials"] == ["two"]
    assert back[0].neff == modes[0].neff
    two = back.cross_section.shapes[0].material
    assert two.name == "two" and two.epsilon(WL)[0, 0] == 4.0
    # Elsewhere the function is unknown: a solve there (n_g needs λ ± δλ) says why.
    with pytest.raises(ValueError, match="only at"):
        back[0].group_index


def test_plots(strip):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = strip.plot()
    shown = [ax for ax in fig.axes if ax.get_visible() and ax.get_label() != "<colorbar>"]
    assert [ax.get_title().split()[0] for ax in shown] == strip.labels
    mesh = shown[0].collections[0]
    assert np.allclose(np.asarray(mesh.get_array()).reshape(strip[0].grid.ny, strip[0].grid.nx),
                       strip[0].intensity.values.T)
    assert len(shown[0].lines) >= 1  # the strip's outline
    plt.close(fig)
    ax = strip[1].plot("ey", arrows=True)
    assert any(type(c).__name__ == "Quiver" for c in ax.collections)
    plt.close(ax.figure)
    with pytest.raises(ValueError, match="quantity"):
        strip[0].plot("bogus")
    leaky = qv.solve(strip.cross_section, WL, 1, tol=None, resolution=0.03, boundary="pml")
    ax = leaky[0].plot("Sz")
    assert sum(line.get_linestyle() == "--" for line in ax.lines) == 4  # the layer's inner edge all round
    plt.close(ax.figure)
