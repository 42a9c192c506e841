"""The high-level layers: cross-sections in, modes out, right at the default settings.

Physics is checked against closed forms (slabs, an anisotropic slab, the
step-index rod) and the converged strip; the averaging against exact
effective media; symmetry against the full window; every user error against
its text; and a fuzz of the public API against crashes and unreadable errors.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
import shapely
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvane as qv
from analytic import anisotropic_slab_neff, fiber_neff, slab_neff

WL = 1.55
N_SI, N_OX = 3.48, 1.444
# Converged strip indices in unbounded silica, with their uncertainty (bench/peers/reference.json).
STRIP_REFERENCE = {"TE0": (2.449641, 1.4e-5), "TM0": (1.772635, 3.7e-5)}


def strip(width=0.5, height=0.22, center=(0.0, 0.0)):
    return qv.CrossSection(N_OX, [qv.Rectangle(center, (width, height), N_SI)])


# ---------------------------------------------------------------------------
# Physics


def test_default_call_on_the_strip_is_within_1e3_and_its_estimate_bounds_the_error():
    modes = qv.solve(strip(), WL, num_modes=2)
    assert modes.labels == ["TE0", "TM0"]
    for m in modes:
        ref, unc = STRIP_REFERENCE[m.label]
        err = abs(m.neff.real - ref)
        assert err < 1e-3
        assert err <= m.neff_error + unc, (m.label, err, m.neff_error)
    # Guided with walls: no loss at all, and nothing filtered out as a PML mode.
    assert modes.info["boundary"] == "walls"
    assert np.all(np.abs(modes.neff.imag) < 1e-12)


@pytest.mark.parametrize("eps_core", [(4.0, 4.0, 4.0), (4.4, 3.6, 4.4)], ids=["isotropic", "uniaxial"])
def test_slab_modes_match_the_dispersion_relation(eps_core):
    # A slab layered along y spanning a 2 um wide window. With the mirror plane
    # x = 0 (and a medium isotropic in the slab's plane, eps_xx = eps_zz, so
    # the index depends only on the in-plane wavevector's length) the electric-wall family holds the TE slab mode exactly (Ex uniform
    # in x); the magnetic-wall family holds the TM one with one quarter wave
    # across the half-window, kx = pi / (2 L), so neff^2 = n_TM^2 - (kx / k0)^2.
    half = 1.0
    slab = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (100.0, 0.3), qv.Material.from_permittivity(eps_core))])
    modes = qv.solve(slab, WL, num_modes=4, window=(-half, half, -5.0, 5.0), tol=1e-5)
    eps_clad = (N_OX ** 2,) * 3
    te = anisotropic_slab_neff(eps_core, eps_clad, 0.3, WL, "TE")
    tm = math.sqrt(anisotropic_slab_neff(eps_core, eps_clad, 0.3, WL, "TM") ** 2 - (WL / (4 * half)) ** 2)
    te_mode = max((m for m in modes if m.family == "x:E y:M"), key=lambda m: m.neff.real)
    tm_mode = max((m for m in modes if m.family == "x:M y:E"), key=lambda m: m.neff.real)
    for mode, exact in ((te_mode, te), (tm_mode, tm)):
        assert abs(mode.neff.real - exact) < 2e-5
        assert abs(mode.neff.real - exact) <= mode.neff_error
    assert te_mode.te_fraction > 0.999 and tm_mode.te_fraction < 0.01


@pytest.mark.parametrize("n_core, n_clad, radius", [
    (N_SI, N_OX, 0.25),  # a silicon rod
    # a weakly guiding fibre (V = 2.26): its tail decays over 2.6 µm, and a window capped at three
    # wavelengths of margin left the walls' error at 1.5e-3 (an AccuracyWarning, tol missed)
    (1.4504, 1.444, 4.1),
])
def test_round_rods_and_fibres_match_the_exact_hybrid_mode(n_core, n_clad, radius):
    rod = qv.CrossSection(n_clad, [qv.Circle((0, 0), radius, n_core)])
    exact = fiber_neff(n_core, n_clad, radius, WL, "HE11")
    modes = qv.solve(rod, WL, num_modes=2)
    # Both polarisations of HE11, degenerate by symmetry.
    for m in modes:
        assert abs(m.neff.real - exact) < 1e-4
        assert abs(m.neff.real - exact) <= m.neff_error
    assert abs(modes[0].neff - modes[1].neff) < 1e-9


def test_mirror_families_reproduce_the_full_window():
    # Same uniform grid either way (a node on each mirror plane): the mirror
    # walls are exact for the even and odd modes, so the indices agree to
    # the eigen solver's tolerance.
    kw = dict(window=(-1.0, 1.0, -0.8, 0.8), tol=None, resolution=0.04, grading=1.0)
    half = qv.solve(strip(0.48, 0.24), WL, num_modes=3, **kw)
    full = qv.solve(strip(0.48, 0.24), WL, num_modes=3, symmetry=None, **kw)
    assert full.info["families"] == ["full"] and len(half.info["families"]) >= 2
    assert np.allclose(half.neff, full.neff, atol=1e-9, rtol=0)
    # Unfolded fields are the full window's, up to the sign of the mode.
    for a, b in zip(half, full):
        assert np.allclose(a.grid.x, b.grid.x, atol=1e-12) and np.allclose(a.grid.y, b.grid.y, atol=1e-12)
        ov = abs(np.vdot(a.fields["ex"], b.fields["ex"]) + np.vdot(a.fields["ey"], b.fields["ey"]))
        norm = math.sqrt((np.vdot(a.fields["ex"], a.fields["ex"]) + np.vdot(a.fields["ey"], a.fields["ey"])).real
                         * (np.vdot(b.fields["ex"], b.fields["ex"]) + np.vdot(b.fields["ey"], b.fields["ey"])).real)
        assert ov / norm > 1 - 1e-8


def test_averaging_makes_the_index_smooth_in_the_strip_position():
    # One fixed uniform grid of 40 nm cells, the strip shifted over two cells:
    # with exact averaging both indices move several times less than with
    # point sampling, whose fill jumps whenever an edge crosses a sample point.
    grid = qv.Grid.uniform((-1.0, 1.0), (-0.8, 0.8), 50, 40)
    spread = {}
    for averaging in (True, False):
        values = []
        for s in np.linspace(0.0, 0.08, 6):
            r = qv.rasterize(strip(center=(s, 0.37 * s)), grid, WL, averaging=averaging)
            res = qv.solve_on_grid(grid, r.eps, r.mu, wavelength=WL, num_modes=2, neff_guess=2.6)
            values.append(np.sort(res.neff.real)[::-1])
        spread[averaging] = np.ptp(values, axis=0)
    assert np.all(spread[True] * 4 < spread[False]), spread


def test_single_graded_grids_converge_at_second_order():
    # The cladding cells scale with the resolution, so halving it halves every
    # cell and the error falls about four times (TM0 slower: its corner fields).
    ref = np.array([STRIP_REFERENCE["TE0"][0], STRIP_REFERENCE["TM0"][0]])
    errors = [qv.solve(strip(), WL, 2, tol=None, resolution=h, window=(-1.6, 1.6, -1.5, 1.5)).neff.real - ref
              for h in (0.04, 0.02, 0.01)]
    order = np.log2(np.abs(errors[0] / errors[1])), np.log2(np.abs(errors[1] / errors[2]))
    assert np.all(np.array(order) > 1.6), order


def test_an_unreachable_tolerance_warns_with_the_estimate():
    with pytest.warns(qv.AccuracyWarning, match=r"tol=1e-07 not reached after 3 nested grids"):
        modes = qv.solve(strip(), WL, 1, tol=1e-7, max_levels=3)
    assert modes[0].neff_error > 1e-7


def test_leaky_substrate_gets_a_pml_and_a_loss_falling_with_the_buffer():
    # A guide of index 2 over a silicon substrate below an oxide buffer: the
    # mode leaks into the substrate, so the solve uses a PML inside the
    # substrate, and the loss falls as exp(-2 gamma t) with the buffer t,
    # gamma = k0 sqrt(neff^2 - n_ox^2) (the tunnelling through the buffer).
    losses = []
    for buffer in (0.6, 1.0):
        cs = qv.CrossSection(1.444, [qv.Rectangle((0, -50.2 - buffer), (100.0, 100.0), 3.48),
                                     qv.Rectangle((0, 0), (2.0, 0.4), 2.0)])
        modes = qv.solve(cs, WL, num_modes=1, tol=None, resolution=0.05)
        assert modes.info["boundary"] == "pml"
        assert modes.info["window"][2] < -0.2 - buffer  # the window reaches into the substrate
        losses.append(modes[0].neff)
    gamma = 2 * math.pi / WL * math.sqrt(losses[1].real ** 2 - 1.444 ** 2)
    ratio = losses[0].imag / losses[1].imag
    assert losses[1].imag > 0
    assert ratio == pytest.approx(math.exp(2 * gamma * 0.4), rel=0.3)


@pytest.mark.parametrize("thickness", [10.0, 3.0 * WL])
def test_a_substrate_of_finite_thickness_is_cut_by_the_window_as_a_thick_one(thickness):
    # Substrates are often drawn a few µm thick. Thinner than a layer's length (10 wavelengths)
    # across itself, such a one used to count as part of the guide: the window held all of it,
    # its own slab modes lay above the strip's, and no guided mode was found. It is the guide's
    # surroundings, like a 100 µm one: the window cuts both alike, and the leak is the same.
    def soi(t):
        return qv.CrossSection(1.444, [qv.Rectangle((0, -1.0 - t / 2), (60.0, t), 3.48),
                                       qv.Rectangle((0, 0.11), (0.5, 0.22), 3.48)])

    kw = dict(tol=None, resolution=0.04)
    thin, thick = qv.solve(soi(thickness), WL, 1, **kw), qv.solve(soi(100.0), WL, 1, **kw)
    assert thin.info["window"] == thick.info["window"] and thin.info["boundary"] == "pml"
    assert thin[0].label == "TE0" and thin[0].neff == thick[0].neff and thin[0].neff.imag > 0


# ---------------------------------------------------------------------------
# Averaging


def _window_fill(grid, comp, geom):
    (xlo, xhi), (ylo, yhi) = grid.component_cell(comp)
    X0, Y0 = np.meshgrid(xlo, ylo, indexing="ij")
    X1, Y1 = np.meshgrid(xhi, yhi, indexing="ij")
    boxes = shapely.box(X0, Y0, X1, Y1)
    return shapely.area(shapely.intersection(boxes, geom)) / shapely.area(boxes)


@pytest.mark.parametrize("angle", [0.0, 30.0, 90.0])
def test_averaging_is_the_exact_effective_medium_of_layers(angle):
    # A half-space of eps 9 under a straight interface through the window at
    # `angle`: every window it crosses is a two-layer medium, whose exact
    # effective tensor is <eps> (I - n n^T) + <1/eps>^-1 n n^T.
    e1, e2 = 9.0, 2.0
    t = math.radians(angle)
    n = np.array([-math.sin(t), math.cos(t)])  # interface normal
    big = 50.0
    d = np.array([math.cos(t), math.sin(t)])
    p0 = np.array([0.013, 0.007])
    half = shapely.Polygon([p0 - big * d, p0 + big * d, p0 + big * d - big * n, p0 - big * d - big * n])
    cs = qv.CrossSection(math.sqrt(e2), [qv.Region(half, math.sqrt(e1))])
    grid = qv.Grid.uniform((-0.2, 0.2), (-0.2, 0.2), 10, 10)
    r = qv.rasterize(cs, grid, WL)
    for c, comp, nn in ((0, "ex", n[0] ** 2), (4, "ey", n[1] ** 2), (8, "ez", 0.0)):
        f = _window_fill(grid, comp, half)
        arith = f * e1 + (1 - f) * e2
        harm = 1.0 / (f / e1 + (1 - f) / e2)
        crossed = (f > 1e-9) & (f < 1 - 1e-9)
        expected = np.where(crossed, arith * (1 - nn) + harm * nn, arith)
        assert np.allclose(r.eps[c].real, expected, rtol=1e-10, atol=1e-12), comp


def test_fill_fractions_conserve_every_shapes_area():
    cs = qv.CrossSection(1.0, [qv.Circle((0.01, -0.02), 0.31, 2.0),
                               qv.Polygon.trapezoid((0.0, 0.0), 0.5, 0.22, 80, 3.0)])
    grid = qv.Grid.uniform((-0.6, 0.6), (-0.5, 0.5), 47, 39)
    r = qv.rasterize(cs, grid, WL)
    (xlo, xhi), (ylo, yhi) = grid.component_cell("ez")
    area = np.outer(xhi - xlo, yhi - ylo)
    regions = dict((m.name, g) for m, g in cs.regions())
    expected = (4.0 - 1.0) * regions["n=2"].area + (9.0 - 1.0) * regions["n=3"].area
    assert float(np.sum((r.eps[8].real - 1.0) * area)) == pytest.approx(expected, rel=1e-12)


RECTILINEAR = {
    "strip": [qv.Rectangle((0.0, 0.0), (0.5, 0.22), 3.48)],
    "rib on a slab (one T-shaped region)": [qv.Rectangle((0.0, 0.0), (0.5, 0.22), 3.48),
                                            qv.Rectangle((0.0, -0.065), (3.0, 0.09), 3.48)],
    "slot, two materials": [qv.Rectangle((-0.16, 0.0), (0.22, 0.22), 3.48),
                            qv.Rectangle((0.16, 0.0), (0.22, 0.22), 2.0), qv.Rectangle((0.0, 0.2), (0.3, 0.1), 1.6)],
    "frame with a hole": [qv.Region(shapely.box(-0.3, -0.2, 0.3, 0.2).difference(shapely.box(-0.1, -0.05, 0.12, 0.07)),
                                    2.5)],
}


@pytest.mark.parametrize("name", list(RECTILINEAR))
def test_rectilinear_regions_rasterise_as_the_general_clipping_does(name, monkeypatch):
    # Regions bounded by axis-aligned edges take a separable path (overlaps along x times
    # overlaps along y); it must give the general polygon clipping's tensors, on grids whose
    # lines fall on some edges and miss others.
    import quorvane.raster as raster

    cs = qv.CrossSection(1.444, RECTILINEAR[name])
    rng = np.random.default_rng(7)
    xs = np.unique(np.concatenate([np.linspace(-0.8, 0.8, 33), rng.uniform(-0.8, 0.8, 15), [-0.25, 0.25, -0.05, 0.27]]))
    ys = np.unique(np.concatenate([np.linspace(-0.6, 0.6, 27), rng.uniform(-0.6, 0.6, 9), [-0.11, 0.11, -0.02]]))
    grid = qv.Grid(xs, ys)
    fast = qv.rasterize(cs, grid, WL)
    monkeypatch.setattr(raster, "_axis_aligned_segments", lambda geom: None)
    # (the cross-section's regions, fractions and rasters are kept between calls)
    monkeypatch.setattr(raster, "_REGIONS", {})
    monkeypatch.setattr(raster, "_FRACTIONS", {})
    monkeypatch.setattr(raster, "_RASTERS", {})
    general = qv.rasterize(cs, grid, WL)
    assert np.max(np.abs(fast.eps - general.eps)) < 1e-13
    assert np.array_equal(fast.eps != 1.444 ** 2, general.eps != 1.444 ** 2)


@pytest.mark.parametrize("name", list(RECTILINEAR) + ["magnetic strip on a slab"])
def test_rectilinear_components_formed_together_are_the_single_components_bit_for_bit(name, monkeypatch):
    # The components of a rectilinear cross-section are formed together (their windows stacked);
    # every tensor entry must be the one the component-by-component path gives, to the last bit,
    # on a grid whose lines fall on some edges and miss others (and for mu where it varies).
    import quorvane.raster as raster

    shapes = RECTILINEAR.get(name) or [
        qv.Rectangle((0.0, 0.0), (0.5, 0.22), qv.Material.from_permittivity(12.0, "magnetic", mu=1.3)),
        qv.Rectangle((0.0, -0.065), (3.0, 0.09), 3.48)]
    cs = qv.CrossSection(1.444, shapes)
    rng = np.random.default_rng(11)
    xs = np.unique(np.concatenate([np.linspace(-0.8, 0.8, 29), rng.uniform(-0.8, 0.8, 13), [-0.25, 0.25, -0.05]]))
    ys = np.unique(np.concatenate([np.linspace(-0.6, 0.6, 23), rng.uniform(-0.6, 0.6, 7), [-0.11, 0.11, -0.02]]))
    grid = qv.Grid(xs, ys)
    together = qv.rasterize(cs, grid, WL)

    def single(cs_, regions, count, grid_, comps, averaging):
        return [raster._fractions(cs_, regions, count, grid_, c, averaging) for c in comps]

    monkeypatch.setattr(raster, "_component_fractions", single)
    monkeypatch.setattr(raster, "_FRACTIONS", {})
    monkeypatch.setattr(raster, "_RASTERS", {})
    alone = qv.rasterize(cs, grid, WL)
    assert together.eps.tobytes() == alone.eps.tobytes()
    assert together.mu.tobytes() == alone.mu.tobytes()


@pytest.mark.parametrize("name", list(RECTILINEAR) + ["two ribs on a slab"])
def test_rectilinear_regions_tell_a_plane_between_guides_as_the_general_clipping_does(name, monkeypatch):
    # The supermode parity asks whether a mirror line crosses less material than lines
    # through the guides; rectangles give each line's crossing length without clipping.
    import quorvane.modes as modes_module
    import quorvane.raster as raster

    shapes = RECTILINEAR.get(name) or [qv.Rectangle((-0.6, 0.11), (0.5, 0.22), 3.48),
                                       qv.Rectangle((0.6, 0.11), (0.5, 0.22), 3.48),
                                       qv.Rectangle((0.0, 0.045), (40.0, 0.09), 3.48)]
    cs = qv.CrossSection(1.444, shapes)
    planes = [(axis, c) for axis in ("x", "y") for c in (0.0, 0.03, -0.16)]
    fast = [bool(modes_module._plane_between_guides(cs, axis, c, WL)) for axis, c in planes]
    monkeypatch.setattr(raster, "_axis_aligned_segments", lambda geom: None)
    monkeypatch.setattr(raster, "_REGIONS", {})  # (the regions and their segments are kept between calls)
    assert fast == [bool(modes_module._plane_between_guides(cs, axis, c, WL)) for axis, c in planes]
    if name == "two ribs on a slab":
        assert fast[0]  # x = 0 lies between the ribs


# ---------------------------------------------------------------------------
# Errors in the user's language


def _nan_index():
    return qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), qv.Material.from_index(float("nan")))])


ERRORS = [
    ("wavelength zero", lambda: qv.solve(strip(), 0.0), ValueError, r"wavelength must be positive"),
    ("wavelength negative", lambda: qv.solve(strip(), -1.55), ValueError, r"wavelength must be positive"),
    ("wavelength nan", lambda: qv.solve(strip(), float("nan")), ValueError, r"wavelength must be positive"),
    ("wavelength text", lambda: qv.solve(strip(), "1.55"), TypeError, r"wavelength must be a real number"),
    ("negative width", lambda: qv.Rectangle((0, 0), (-0.5, 0.22), N_SI), ValueError,
     r"Rectangle width \(size\[0\]\) must be positive"),
    ("zero radius", lambda: qv.Circle((0, 0), 0.0, N_SI), ValueError, r"Circle radius must be positive"),
    ("nan index", lambda: qv.Rectangle((0, 0), (0.5, 0.22), float("nan")), ValueError, r"index nan is not finite"),
    ("nan material", lambda: qv.solve(_nan_index(), WL), ValueError, r"permittivity of n=nan is not finite"),
    ("zero permittivity", lambda: qv.solve(qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), 0.0)]), WL),
     ValueError, r"permittivity of n=0 has a zero diagonal entry"),
    ("shape outside window", lambda: qv.solve(strip(center=(5, 0)), WL, window=(-1, 1, -1, 1)), ValueError,
     r"shape 0 \(Rectangle\) lies outside the window"),
    ("resolution too coarse", lambda: qv.solve(strip(), WL, resolution=0.3), ValueError,
     r"resolution 0.3 µm is coarser than the thinnest feature \(0.22 µm\)"),
    ("too much memory", lambda: qv.solve(strip(), WL, max_memory=1e6), ValueError,
     r"needs about .* GiB, more than the .* GiB available"),
    ("no modes", lambda: qv.solve(strip(), WL, num_modes=0), ValueError, r"num_modes must be at least 1"),
    ("bad boundary", lambda: qv.solve(strip(), WL, boundary="open"), ValueError, r"boundary must be"),
    ("no shapes", lambda: qv.solve(qv.CrossSection(N_OX, []), WL), ValueError, r"cross_section has no shapes"),
    ("not a cross-section", lambda: qv.solve("strip", WL), TypeError, r"cross_section must be a quorvane"),
    ("raw shapely", lambda: qv.CrossSection(N_OX, [shapely.box(0, 0, 1, 1)]), TypeError,
     r"wrap a shapely geometry as quorvane.Region"),
    ("unknown material", lambda: qv.Rectangle((0, 0), (0.5, 0.22), "unobtainium"), ValueError, r"unobtainium"),
    ("window past the bend centre", lambda: qv.solve(strip(), WL, bend_radius=0.5, window=(-1, 2, -1, 1)),
     ValueError, r"at or beyond the bend's centre of curvature"),
    ("no guided mode", lambda: qv.solve(qv.CrossSection(2.0, [qv.Rectangle((0, 0), (0.5, 0.22), 1.0)]), WL),
     ValueError, r"no guided mode found"),
]


@pytest.mark.parametrize("call, exc, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_user_errors_name_the_argument_and_the_fix(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


# ---------------------------------------------------------------------------
# Fuzz: only readable ValueError/TypeError, never a crash or a core message

_READABLE = ("wavelength", "num_modes", "Rectangle", "Circle", "Polygon", "trapezoid", "material", "index",
             "permittivity", "resolution", "window", "no guided mode", "GiB", "tol", "cross_section",
             "background", "size", "center", "radius")

numbers = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=32),
                    st.floats(min_value=0.05, max_value=2.0), st.integers(-3, 3))
indices = st.one_of(numbers, st.complex_numbers(max_magnitude=5, allow_infinity=False),
                    st.sampled_from(["Si", "SiO2", "Si3N4", "air", "nope"]))


@st.composite
def shapes(draw):
    kind = draw(st.sampled_from(["rect", "circle", "trapezoid"]))
    c = (draw(numbers), draw(numbers))
    if kind == "rect":
        return qv.Rectangle(c, (draw(numbers), draw(numbers)), draw(indices))
    if kind == "circle":
        return qv.Circle(c, draw(numbers), draw(indices))
    return qv.Polygon.trapezoid(c, draw(numbers), draw(numbers), draw(st.floats(1, 179)), draw(indices))


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow], derandomize=True)
@given(data=st.data())
@pytest.mark.filterwarnings("ignore:wavelength .* is a far-infrared wavelength:UserWarning")
def test_fuzz_public_api_raises_only_readable_errors(data):
    try:
        shape_list = data.draw(st.lists(shapes(), min_size=0, max_size=3))
        cs = qv.CrossSection(data.draw(indices), shape_list)
        modes = qv.solve(cs, data.draw(st.one_of(numbers, st.sampled_from([1.31, 1.55]))),
                         num_modes=data.draw(st.integers(-1, 3)), tol=None, max_memory=3e8)
    except (ValueError, TypeError) as exc:
        text = str(exc)
        assert any(word in text for word in _READABLE), text
        return
    assert len(modes) >= 1
    assert all(np.isfinite(m.neff) for m in modes)


def test_kept_fractions_mix_each_wavelengths_permittivity():
    # The fill fractions of a grid are kept between calls; the permittivities are each
    # call's own: a dispersive core on the same grid at two wavelengths rasterises as
    # afresh, and an equal cross-section built anew finds the kept fractions.
    import quorvane.raster as raster

    def cs():
        return qv.CrossSection(qv.material("SiO2"), [qv.Rectangle((0.0, 0.0), (0.5, 0.22), qv.material("Si"))])

    grid = qv.Grid(np.linspace(-0.6, 0.6, 31), np.linspace(-0.4, 0.4, 23))
    first = {}
    for wl in (1.45, 1.55):
        raster._FRACTIONS.clear()
        raster._REGIONS.clear()
        first[wl] = qv.rasterize(cs(), grid, wl).eps
    raster._RASTERS.clear()  # (whole rasters are kept too: here the fractions alone)
    for wl in (1.55, 1.45):  # (the second finds the first's fractions)
        np.testing.assert_array_equal(qv.rasterize(cs(), grid, wl).eps, first[wl])
    assert not np.allclose(first[1.45], first[1.55])
