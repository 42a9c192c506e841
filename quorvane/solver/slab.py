"""The guided modes of a one-dimensional stack of isotropic layers, exactly: the transfer matrix.

A layer that runs through the window's wall (a rib's slab) guides modes of
its own, whose highest index decides whether a mode of the structure leaks
sideways and how fast its tail decays along the layer. For a stack of
isotropic, lossless layers between two semi-infinite media the index follows
from the dispersion relation itself, with no grid: across a layer of
thickness d the field psi (E along the layers for TE, H for TM) and its
weighted derivative u = psi' / w (w = mu for TE, eps for TM) are carried by

    [psi, u](d) = [[c, w s / q], [-q s / w, c]] [psi, u](0),   c = cos qd, s = sin qd,
    q = k0 sqrt(eps mu - n^2)

(cosh and sinh where the layer is evanescent). A guided mode decays into both
end media: starting from the lower one's decaying wave, the mismatch
f(n) = u + (gamma_N / w_N) psi at the upper face vanishes. f is continuous in n
above the end media's indices and changes sign at each mode.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

__all__ = ["Layer", "highest_guided_index"]

#: One medium of the stack: (thickness in µm, eps, mu), real and positive; the first and last are the end media
#: (their thickness is not used).
Layer = tuple[float, float, float]


def _mismatch(layers: Sequence[Layer], k0: float, n: float, te: bool) -> float:
    """f(n) of the module docstring: zero at a guided mode of polarisation TE (``te``) or TM."""
    _, e0, m0 = layers[0]
    _, en, mn = layers[-1]
    w0, wn = (m0, mn) if te else (e0, en)
    psi, u = 1.0, k0 * math.sqrt(n * n - e0 * m0) / w0
    for d, e, m in layers[1:-1]:
        w = m if te else e
        p = e * m - n * n
        if p > 0.0:
            q = k0 * math.sqrt(p)
            c, s = math.cos(q * d), math.sin(q * d)
            psi, u = c * psi + w * s / q * u, -q * s / w * psi + c * u
        elif p < 0.0:
            g = k0 * math.sqrt(-p)
            # Scaled by e^-gd: the sign of f is all that matters, and thick cladding cannot overflow.
            e2 = math.exp(-2.0 * g * d)
            c, s = 0.5 * (1.0 + e2), 0.5 * (1.0 - e2)
            psi, u = c * psi + w * s / g * u, g * s / w * psi + c * u
        else:
            psi, u = psi + w * d * u, u
        scale = max(abs(psi), abs(u))
        if scale > 0.0:
            psi, u = psi / scale, u / scale
    return u + k0 * math.sqrt(n * n - en * mn) / wn * psi


def _highest_root(layers: Sequence[Layer], k0: float, n_top: float, n_floor: float, te: bool) -> float | None:
    """The highest n in (n_floor, n_top) where f changes sign, or None."""
    # Uniform steps in s = sqrt(n_top^2 - n^2): the phase k0 d sqrt(eps mu - n^2) of every layer then
    # moves by at most k0 d ds, so steps of 0.25 rad in the thickest layer step over no mode.
    thickest = max(d for d, _, _ in layers[1:-1])
    s_max = math.sqrt(n_top * n_top - n_floor * n_floor)
    steps = max(16, math.ceil(s_max * k0 * thickest / 0.25))

    def at(s: float) -> float:
        return math.sqrt(max(n_top * n_top - s * s, 0.0))

    s_lo = 1e-9 * s_max
    f_lo = _mismatch(layers, k0, at(s_lo), te)
    for i in range(1, steps + 1):
        s_hi = s_max * i / steps * (1.0 - 1e-12)
        f_hi = _mismatch(layers, k0, at(s_hi), te)
        if f_lo == 0.0:
            return at(s_lo)
        if (f_lo < 0.0) != (f_hi < 0.0):
            for _ in range(200):
                mid = 0.5 * (s_lo + s_hi)
                if mid in (s_lo, s_hi):
                    break
                f_mid = _mismatch(layers, k0, at(mid), te)
                if (f_mid < 0.0) == (f_lo < 0.0):
                    s_lo, f_lo = mid, f_mid
                else:
                    s_hi = mid
            return at(0.5 * (s_lo + s_hi))
        s_lo, f_lo = s_hi, f_hi
    return None


def highest_guided_index(layers: Sequence[Layer], wavelength: float) -> float | None:
    """The highest effective index of a mode (TE or TM) guided by ``layers``, or None if it guides none.

    ``layers``: the end media first and last, the layers between them in
    order, each ``(thickness µm, eps, mu)`` with real positive eps and mu.
    Exact for one guiding layer (a single medium whose eps mu exceeds both
    end media's, any number of lower ones around it): its modes are then
    apart by about pi in its own phase, which the scan resolves. A stack with
    several guiding layers is refused (ValueError): two of them far apart
    carry pairs of modes closer than any scan's step.
    """
    if len(layers) < 3:
        raise ValueError("a stack needs two end media and at least one layer between them")
    if any(not (d >= 0.0 and e > 0.0 and m > 0.0) for d, e, m in layers):
        raise ValueError("every layer needs a thickness >= 0 and positive eps and mu")
    floor = max(layers[0][1] * layers[0][2], layers[-1][1] * layers[-1][2])
    inner: list[Layer] = []
    for d, e, m in layers[1:-1]:
        if d <= 0.0:
            continue
        if inner and inner[-1][1:] == (e, m):  # one medium cut in two by another shape's edge
            inner[-1] = (inner[-1][0] + d, e, m)
        else:
            inner.append((d, e, m))
    guiding = [e * m for d, e, m in inner if e * m > floor]
    if not guiding:
        return None
    if len(guiding) > 1:
        raise ValueError("more than one guiding layer: the scan cannot separate their modes")
    stack = [layers[0], *inner, layers[-1]]
    k0 = 2.0 * math.pi / wavelength
    n_top, n_floor = math.sqrt(guiding[0]), math.sqrt(floor)
    found = [n for te in (True, False) if (n := _highest_root(stack, k0, n_top, n_floor, te)) is not None]
    return max(found) if found else None
