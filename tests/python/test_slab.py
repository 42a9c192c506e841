"""The exact index of a layer's own modes (solver.slab), against the slab's closed-form dispersion relations."""

from __future__ import annotations

import importlib
import math

import numpy as np
import pytest

import quorvane as qv
from quorvane.solver.slab import highest_guided_index

window = importlib.import_module("quorvane.solver.window")

WL = 1.55
K0 = 2.0 * math.pi / WL


def _bisect(f, lo: float, hi: float) -> float:
    flo = f(lo)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if (f(mid) < 0) == (flo < 0):
            lo, flo = mid, f(mid)
        else:
            hi = mid
    return 0.5 * (lo + hi)


def _symmetric_fundamental(n1: float, n2: float, d: float, mu1: float, te: bool) -> float:
    """TE0 / TM0 of a symmetric slab: tan(k d / 2) = (w1 / w2) g / k, w = mu (TE) or eps (TM)."""
    w1, w2 = (mu1, 1.0) if te else (n1 * n1 / mu1, n2 * n2)

    def f(n):
        k = K0 * math.sqrt(n1 * n1 - n * n)
        g = K0 * math.sqrt(n * n - n2 * n2)
        return math.tan(0.5 * k * d) - (w1 / w2) * g / k

    lo = math.sqrt(max(n2 * n2, n1 * n1 - (math.pi / (K0 * d)) ** 2)) + 1e-12
    return _bisect(f, lo, n1 - 1e-12)


@pytest.mark.parametrize("n1, n2, d, mu1", [
    (3.48, 1.444, 0.22, 1.0),   # silicon slab: TE0 on top
    (3.48, 1.444, 0.09, 1.0),   # a rib's thin slab
    (2.0, 1.444, 2.0, 1.0),     # thick nitride: TE0 just below the core index
    (1.6, 1.0, 0.3, 2.5),       # high-mu core: TM0 above TE0
    (2.0, 1.0, 0.4, 0.3),       # low-mu core: TE0 far above TM0
])
def test_symmetric_slab_matches_closed_form(n1, n2, d, mu1):
    eps1 = n1 * n1 / mu1
    te, tm = (_symmetric_fundamental(n1, n2, d, mu1, pol) for pol in (True, False))
    got = highest_guided_index([(0.0, n2 * n2, 1.0), (d, eps1, mu1), (0.0, n2 * n2, 1.0)], WL)
    assert got == pytest.approx(max(te, tm), abs=1e-12)


def test_asymmetric_stack_with_buffer_layers():
    # Air | 0.3 µm SiN | 0.1 µm SiO2 | SiO2 substrate: the thin buffer is the substrate's own medium, so
    # the stack is the asymmetric slab n_c=1, n_f=2, n_s=1.444, whose TE0 solves
    # k d = atan(g_s / k) + atan(g_c / k).
    nc, nf, ns, d = 1.0, 2.0, 1.444, 0.3

    def f(n):
        k = K0 * math.sqrt(nf * nf - n * n)
        return k * d - math.atan(K0 * math.sqrt(n * n - ns * ns) / k) - math.atan(K0 * math.sqrt(n * n - nc * nc) / k)

    expected = _bisect(f, ns + 1e-9, nf - 1e-9)
    layers = [(0.0, nc * nc, 1.0), (d, nf * nf, 1.0), (0.1, ns * ns, 1.0), (0.0, ns * ns, 1.0)]
    assert highest_guided_index(layers, WL) == pytest.approx(expected, abs=1e-12)
    # the same medium cut in two (another shape's edge inside the film) is one layer
    cut = [(0.0, nc * nc, 1.0), (0.1, nf * nf, 1.0), (0.2, nf * nf, 1.0), (0.1, ns * ns, 1.0), (0.0, ns * ns, 1.0)]
    assert highest_guided_index(cut, WL) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("layers, expected", [
    ([(0.0, 2.0, 1.0), (0.2, 1.5, 1.0), (0.0, 2.0, 1.0)], None),      # a low-index film guides nothing
    ([(0.0, 1.0, 1.0), (0.2, 4.0, 1.0), (0.0, 12.0, 1.0)], None),     # the film is below the substrate
    ([(0.0, 1.0, 1.0), (0.2, 4.0, 1.0), (0.5, 1.0, 1.0), (0.2, 4.0, 1.0), (0.0, 1.0, 1.0)], ValueError),
    ([(0.0, 1.0, 1.0), (0.2, -20.0, 1.0), (0.0, 1.0, 1.0)], ValueError),  # a metal: not this method's
])
def test_stacks_it_answers_none_or_refuses(layers, expected):
    if expected is ValueError:
        with pytest.raises(ValueError):
            highest_guided_index(layers, WL)
    else:
        assert highest_guided_index(layers, WL) is expected


def test_lateral_layer_index_exact_and_grid_fallback():
    """The rib's slab through the window's wall: the exact index, and the grid's solve where media are anisotropic."""
    slab = qv.CrossSection(1.444, [qv.Rectangle((0.0, 0.045), (40.0, 0.09), 3.48)])
    exact = window._layer_index(slab, WL, "x", 5.0, (-3.0, 3.0), 0.01, {})
    te0 = _symmetric_fundamental(3.48, 1.444, 0.09, 1.0, True)
    assert exact == pytest.approx(te0, abs=1e-12)
    # A uniaxial film (ordinary index 3.48 along x and z, 3.0 along y) goes to the grid's one-dimensional
    # solve: TE0 (E along x) sees 3.48 alone, so it lands within the grid's error of the isotropic TE0.
    uni = qv.CrossSection(1.444, [qv.Rectangle((0.0, 0.045), (40.0, 0.09),
                                               qv.Material.from_index(np.array([3.48, 3.0, 3.48])))])
    grid_index = window._layer_index(uni, WL, "x", 5.0, (-3.0, 3.0), 0.01, {})
    assert grid_index != te0 and grid_index == pytest.approx(te0, abs=5e-4)
