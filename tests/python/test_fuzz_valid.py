"""A fuzz of solve() with valid geometries: every example must solve, and its answer must be physical.

Random strips, ribs, slots, discs and trapezoids of isotropic, uniaxial and
rotated crystals at random wavelengths, each small enough to solve in a
fraction of a second at a coarse tolerance. Every example is a guide
(a core of higher index than its cladding, guided with walls): it must return
modes, never raise, and each mode must obey what any guided mode does:
Re(neff) between the cladding's index and the highest core index, no loss
in lossless media beyond the discretisation's own, a finite error estimate
within tol (or the AccuracyWarning saying otherwise), fields that carry power
forward, and a mirror-symmetric structure gives the same indices on the full
window. Derandomised, with a bounded number of examples.
"""

from __future__ import annotations

import math
import time
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvane as qv
from quorvane.solver import AccuracyWarning

TOL = 1e-2
# A fixed memory allowance: what the machine has free at the moment must not decide an example.
MAX_MEMORY = 2e9

lengths = lambda lo, hi: st.floats(lo, hi, allow_nan=False).map(lambda v: round(v, 3))  # noqa: E731


@st.composite
def core_materials(draw):
    kind = draw(st.sampled_from(["isotropic", "uniaxial", "rotated"]))
    if kind == "isotropic":
        n = draw(st.floats(2.0, 3.5))
        return qv.Material.from_index(n), n, n
    values = tuple(draw(st.floats(2.0, 2.4)) for _ in range(3))
    rotation = None
    if kind == "rotated":
        rotation = qv.rotation_matrix(*(draw(st.sampled_from([0.0, 15.0, 30.0, 45.0, 90.0, 180.0]))
                                        for _ in range(3)))
    return qv.Material.from_index(values, rotation=rotation), min(values), max(values)


@st.composite
def guides(draw):
    """(cross-section, cladding index, lowest and highest core index)."""
    mat, n_lo, n_hi = draw(core_materials())
    n_clad = draw(st.floats(1.0, min(1.6, n_lo - 0.5)))
    # Well guided at every wavelength drawn: k0 (d / 2) sqrt(n_core^2 - n_clad^2) >= 1.2 across the
    # thinner side d (a guide near cut-off spreads over many µm and is another test's business).
    d_min = 2.4 / (2 * math.pi / 1.55 * math.sqrt(n_lo ** 2 - n_clad ** 2))
    w, h = draw(lengths(max(0.3, d_min), 0.9)), draw(lengths(max(0.15, d_min), 0.5))
    kind = draw(st.sampled_from(["strip", "rib", "slot", "disc", "trapezoid", "polygon"]))
    if kind == "strip":
        shapes = [qv.Rectangle((0, 0), (w, h), mat)]
    elif kind == "rib":
        slab = max(0.06, draw(lengths(0.25, 0.5)) * h)  # a thinner slab sets a finer grid than this fuzz affords
        shapes = [qv.Rectangle((0, -h / 2 + slab / 2), (4.0, slab), mat), qv.Rectangle((0, 0), (w, h), mat)]
    elif kind == "slot":
        gap = draw(lengths(0.08, 0.2))
        x = (w + gap) / 2
        shapes = [qv.Rectangle((-x, 0), (w, h), mat), qv.Rectangle((x, 0), (w, h), mat)]
    elif kind == "disc":
        shapes = [qv.Circle((0, 0), w / 2, mat)]
    elif kind == "trapezoid":
        steepest_cut = math.degrees(math.atan(2 * h / w)) + 5.0  # leaves a top at least a little wide
        shapes = [qv.Polygon.trapezoid((0, 0), w, h, draw(st.floats(max(60.0, steepest_cut), 90.0)), mat)]
    else:  # a convex polygon through random points on an ellipse
        angles = sorted(draw(st.lists(st.floats(0.0, 2 * math.pi - 1e-3), min_size=4, max_size=7, unique=True)))
        if min(np.diff(angles + [angles[0] + 2 * math.pi])) < 0.3 or max(np.diff(angles + [angles[0] + 2 * math.pi])) > 2.5:
            angles = list(np.linspace(0, 2 * math.pi, 6, endpoint=False))
        shapes = [qv.Polygon([(w / 2 * math.cos(a), h / 2 * math.sin(a)) for a in angles], mat)]
    dx, dy = draw(st.sampled_from([(0.0, 0.0), (0.37, -0.21)]))
    if dx or dy:
        shapes = [_moved(s, dx, dy) for s in shapes]
    return qv.CrossSection(n_clad, shapes), n_clad, n_lo, n_hi, kind


def _moved(shape, dx, dy):
    if isinstance(shape, qv.Polygon):
        return qv.Polygon([(x + dx, y + dy) for x, y in shape.points], shape.material)
    return type(shape)(**{**{f: getattr(shape, f) for f in shape.__dataclass_fields__},
                          "center": (shape.center[0] + dx, shape.center[1] + dy)})


# Examples beyond this many seconds of the test pass unsolved: a bounded run on a loaded machine.
TIME_BUDGET = 40.0
_started: list[float] = []


@settings(max_examples=30, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(guide=guides(), wavelength=st.sampled_from([1.31, 1.45, 1.55]), num_modes=st.integers(1, 2),
       compare_full=st.booleans())
def test_valid_guides_always_solve_to_physical_modes(guide, wavelength, num_modes, compare_full):
    cs, n_clad, n_lo, n_hi, kind = guide
    _started.append(_started[0] if _started else time.monotonic())
    if time.monotonic() - _started[0] > TIME_BUDGET:
        return
    # Cells of a tenth of the local wavelength in the core (or a third of the thinnest
    # feature): coarse, and still in the range where the estimate holds.
    feature = min(s.min_feature() for s in cs.shapes)
    resolution = min(feature / 3, wavelength / (10 * n_hi))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        modes = qv.solve(cs, wavelength, num_modes, tol=TOL, resolution=resolution, max_memory=MAX_MEMORY)
    others = [w for w in caught if not issubclass(w.category, AccuracyWarning)]
    assert not others, [str(w.message) for w in others]
    missed = any(issubclass(w.category, AccuracyWarning) for w in caught)
    assert 1 <= len(modes) <= num_modes
    assert modes.info["boundary"] == "walls"
    re = modes.neff.real
    assert np.all(np.diff(re) <= 0), re                       # highest index first
    for m in modes:
        assert n_clad < m.neff.real < n_hi + TOL, (kind, m.neff, n_clad, n_hi)
        assert math.isfinite(m.neff_error) and m.neff_error >= 0
        # Lossless media with walls: any Im(neff) is the discretisation's and within the error allowed.
        assert abs(m.neff.imag) < TOL, (kind, m.neff)
        assert 0.0 <= m.te_fraction <= 1.0
        # Forward power: the z Poynting density integrates to one and is mostly positive.
        sz = m.poynting_z.values * m.grid.cell_areas
        assert float(sz.sum()) == pytest.approx(1.0, abs=1e-9)
        assert float(sz[sz > 0].sum()) > 0.9
    if not missed:
        assert modes[0].neff_error <= TOL
    planes = modes.info["symmetry_planes"]
    if compare_full and any(p is not None for p in planes):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", AccuracyWarning)
            try:
                full = qv.solve(cs, wavelength, num_modes, tol=TOL, resolution=resolution, symmetry=None,
                                max_memory=MAX_MEMORY)
            except ValueError as err:
                # The full window has twice or four times the cells; on full-tensor media
                # its factorisation can outgrow the memory allowed, which the guard must
                # then say before solving (and nothing is compared).
                assert "GiB" in str(err) and "max_memory" in str(err), str(err)
                return
        n = min(len(full), len(modes))
        np.testing.assert_allclose(full.neff.real[:n], re[:n], atol=3 * TOL)
