"""Extrapolation and error estimate of an index across nested grids.

The nested grids of a solve sample one mapping at steps h, h/2, h/4, ...
(every cell halved). On them the staggered scheme with exact sub-cell
averaging converges as

    n(h) = n* + A h^2 + B h^q + ...,

where A h^2 is the smooth field's second-order error and B h^q the share of
the field singularity at the right-angled corners of the shapes. Near a
corner the transverse field grows as r^(nu - 1), with nu the smallest
exponent of the quasi-static wedge problem (below), and the index error of
the cells around it falls as h^(2 nu): q = 2 nu = 1.54 for a silicon corner
in silica, 1.80 for silicon nitride, 4/3 in the limit of a perfect
conductor. Measured on nested grids down to 1.7 nm cells (strip, rib, slot,
coupler, silicon nitride strip) the remainder after removing h^2 falls at
the predicted q on the finest grids (1.50-1.58 for silicon, 1.72-1.82 for
silicon nitride), at 1.2-1.3 on the first ones.

Three or more grids: Richardson with p = 2 on each pair of grids gives
R_k = n* + B' h_k^q; a second Richardson step with q on the last two R
removes the corner term as well. The estimate is the size of that last
correction, |R_L - R_(L-1)| / (2^q - 1): it bounds the error of the
corrected value as long as the remainder of the R sequence falls at least
as h^q_min, q_min = log2(1 + (2^q - 1) / 2) (0.97 for silicon, 1.16 for
silicon nitride), which the averaging guarantees (first order at worst).
Two grids cannot separate A from B: with both of one sign the error of R_1
lies between 0 (no corner term) and (4 - 2^q) / (3 (2^q - 1)) |n_1 - n_0|
(no smooth term, the corner alone), 0.19 |n_1 - n_0| for silicon. With
opposite signs the change shrinks while the error of R_1, B h^q (4 - 2^q) /
(3 2^q), does not, and nothing in two values shows it (TE0 of a 0.34 x
0.15 um silicon strip: 4.1e-4 off against a bracket of 5.7e-5): the bracket
plans the next grid, and a solve by tol ends on three grids at the least
(solver.levels._two_grid_unbounded) unless max_levels=2 allows no more.
On grids refined 1, 2, 3 (or 1, 2, 4) the corner term's ratio t between the
two h^2 extrapolations exceeds 2 (2.2 and 2.9 for silicon), so even the
conservative fallback below, their change, bounds an error of either sign
of A; on 1, 1.5, 2 (t = 1.68, the default call's grids) the change is scaled
to keep the margin FALLBACK_MARGIN over the corners' share.

Where these assumptions fail the estimate falls back to the conservative
one (at slanted or curved interfaces no less than UNEVEN_SHARE of the finest
grid's own estimate): curved or slanted interfaces (the diagonal averaging leaves a
first-order remainder there, and the index converges unevenly), media that
are not isotropic, metals, or a sequence whose observed order is erratic
(the last two changes of opposite sign, or an order outside the range that
the h^2 and h^q terms can produce). Each part (Re and Im) is judged on its
own; the estimate is the larger of the two.

Grids graded towards the corner lines (grid.corner_graded, beta = 2) put
the corners' share at h^(2 nu beta), beyond the scheme's h^2: the index
converges at second order again, and the h^2 Richardson of each pair leaves
a remainder of about third order. On the first grid the grading is barely
resolved (a few nodes in each corner's zone), so the first pair's
extrapolation is not yet asymptotic and its error may have either sign,
smaller or larger than the next pair's. With three or more graded grids the
estimate is therefore the change of the h^2 extrapolation, |R_L - R_(L-1)|:
it bounds the error of R_L when the two errors have opposite signs (n*
lies between them) and when they share a sign and the remainder at least
halves from one pair to the next (a third-order one falls 3.4 times from
refinement 2 to 3). With four or more grids, the changes of one sign that
at least halve are a steady remainder, whose tail the last change bounds;
changes of opposite signs mean the remainder changed sign between the
earlier pairs (it does not grow from one pair to the next, as above), so
half the previous change is added: past a sign change the remainder can
linger near an extremum, where two pairs agree by chance; changes of one
sign that shrink slowly add the whole previous change. A remainder that
falls slowly at first (as h^2, with a small coefficient) escapes all of
these: the estimate is at least GRADED_SHARE of the finest grid's change
|n_L - n_(L-1)|. Two graded
grids bound R_1 as the corner bracket does, with the remainder's order 3 in
place of q (GRADED_ORDER).
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from typing import Sequence

__all__ = ["corner_exponent", "corner_order", "Extrapolation", "extrapolate", "min_levels", "weights",
           "SMOOTH_ORDER", "ORDER_RANGE", "UNEVEN_SHARE", "COARSE_START", "GRADED_ORDER",
           "GRADED_SHARE", "CORNER_SHARE", "FALLBACK_MARGIN"]

# Order of the scheme for smooth fields (exact averaging, staggered differences).
SMOOTH_ORDER = 2.0
# Observed orders of the finest three grids, log2(|n1 - n0| / |n2 - n1|), that the
# mixture of the h^2 and h^q terms produces (down to q when the corners dominate,
# above 2 when the two terms have opposite signs and the corner one fades): an
# order outside this range means the sequence is not yet asymptotic.
ORDER_RANGE = (1.2, 3.5)
# Order of what the h^2 Richardson of a pair of corner-graded grids leaves: the
# corners' h^(2 nu beta) (3.1 for silicon at beta = 2) and the grading's own
# third-order terms.
GRADED_ORDER = 3.0
# ... but not every mode's remainder is that fast from the first grids on: on the
# strip's TM0 in a sweep's pinned window (refinements 1, 2, 3, 4, 6) the h^2
# extrapolations were 1.2e-5, 9.4e-6, 5.1e-6 and 2.6e-6 off, falling as h^1.7-2.1,
# so the change of the last two (2.5e-6) missed the second's error by 3.8 times;
# that error was 0.7 % of the finest grid's change |n_L - n_(L-1)|. The estimate
# on graded grids is at least this share of it (4 times that case).
GRADED_SHARE = 0.03
# The last correction of the corners' extrapolation can vanish by chance too: on
# 0.72 and 0.8 µm wide strips TE0's two h^2 extrapolations (refinements 1-2 and
# 2-3) agreed so closely that the correction came out at 0.6 % and 0.3 % of the
# finest grid's change, while the true error was 0.56 % of it (6.2e-6 against an
# estimate of 5.0e-6 at one point of a width sweep, checked against solves to
# 1e-6 on plain and graded grids). The corner estimate is at least this share of
# |n_L - n_(L-1)|, five times that case: at the default tol it stays far below
# tol (6e-5 for a change of 2e-3), so no solve takes another grid for it.
CORNER_SHARE = 0.03


@functools.lru_cache(maxsize=256)
def corner_exponent(eps_in: float, eps_out: float, angle: float = 0.5 * math.pi) -> float:
    """Smallest singular exponent nu of the field at a dielectric wedge (field ~ r^(nu - 1)).

    A wedge of opening ``angle`` (radians) of permittivity ``eps_in`` in a
    medium ``eps_out``: the quasi-static potential r^nu f(theta) is
    continuous with continuous eps d f / d theta across both faces. With the
    wedge on |theta| < angle / 2, a = nu angle / 2 and b = nu (pi - angle / 2),
    the potentials even about the bisector satisfy
    eps_in sin a cos b + eps_out cos a sin b = 0, the odd ones
    eps_in cos a sin b + eps_out sin a cos b = 0. Returns the smallest root in
    (0, 1]; 1 (no singularity) for equal media or a straight interface.

    Parameters
    ----------
    eps_in, eps_out : float
        Positive permittivities of the wedge and its surroundings.
    angle : float
        Opening angle of the wedge in (0, 2 pi), radians.

    Returns
    -------
    float
        nu in (0, 1]: 2/3 for a right angle of infinite contrast, 0.770 for
        silicon (3.48) in silica (1.444). Kept per argument (a sweep's every
        point asks the same).
    """
    if not (eps_in > 0 and eps_out > 0 and math.isfinite(eps_in) and math.isfinite(eps_out)):
        raise ValueError(f"corner_exponent needs positive finite permittivities, got {eps_in!r} and {eps_out!r}")
    if not 0.0 < angle < 2.0 * math.pi:
        raise ValueError(f"corner_exponent: the wedge angle must lie in (0, 2 pi) radians, got {angle!r}")

    def even(v: float) -> float:
        a, b = 0.5 * v * angle, v * (math.pi - 0.5 * angle)
        return eps_in * math.sin(a) * math.cos(b) + eps_out * math.cos(a) * math.sin(b)

    def odd(v: float) -> float:
        a, b = 0.5 * v * angle, v * (math.pi - 0.5 * angle)
        return eps_in * math.cos(a) * math.sin(b) + eps_out * math.sin(a) * math.cos(b)

    best = 1.0
    samples = 400
    for f in (even, odd):
        prev_v, prev_f = 1e-9, f(1e-9)
        for i in range(1, samples + 1):
            v = i / samples
            fv = f(v)
            if prev_f == 0.0 or prev_f * fv < 0.0:
                lo, hi = prev_v, v
                for _ in range(60):  # bisection to machine precision
                    mid = 0.5 * (lo + hi)
                    if f(lo) * f(mid) <= 0.0:
                        hi = mid
                    else:
                        lo = mid
                # A root at 1 - 0 is the regular solution of equal media, not a singularity.
                if 0.5 * (lo + hi) < 1.0 - 1e-9:
                    best = min(best, 0.5 * (lo + hi))
                break
            prev_v, prev_f = v, fv
    return best


def corner_order(eps_ratio: float) -> float:
    """q = 2 nu: the order at which a right-angled corner's share of the index error falls.

    ``eps_ratio`` is the largest permittivity ratio across a corner (>= 1);
    the order falls with the contrast, so the largest ratio of the structure
    gives the slowest corner and the safe order.
    """
    if not (eps_ratio >= 1.0 and math.isfinite(eps_ratio)):
        raise ValueError(f"corner_order needs a finite permittivity ratio >= 1, got {eps_ratio!r}")
    return 2.0 * corner_exponent(eps_ratio, 1.0)


# A first grid coarser than this multiple of the default resolution (a quarter of
# the thinnest feature, or lambda / (16 n_max)) is not yet asymptotic: on the strip
# at twice the default step the h^2 extrapolations of the first two pairs of grids
# lie 1.1e-4 and 1.8e-4 off and agree to 7e-5, so three grids cannot bound it.
COARSE_START = 1.5


def min_levels(order: float | None, max_levels: int, coarse_start: bool = False) -> int:
    """Fewest nested grids whose estimate may end the refinement.

    Two when the corner order is known (the two-grid bracket of the module
    docstring, which plans the third grid; a solve by tol stops there only
    when max_levels=2), three otherwise (curved interfaces converge unevenly at
    first), four after a first grid coarser than ``COARSE_START`` times the
    default resolution (``coarse_start``: the fourth grid lets the estimate
    check that the extrapolations converge steadily); never more than
    ``max_levels``.
    """
    if coarse_start:
        return min(4, max_levels)
    return min(2 if order is not None else 3, max_levels)


@dataclass(frozen=True)
class Extrapolation:
    """The extrapolated index, its estimated error and how it was obtained.

    ``value``: the index; ``error``: the larger of the estimated errors of
    its real and imaginary parts; ``method`` per part (Re, Im): "corner"
    (Richardson in h^2 and h^q), "bracket" (two grids, the corner bound),
    "conservative" (Richardson in h^2, the change of the extrapolation as
    the estimate), "graded" (Richardson in h^2 on corner-graded grids, the
    change of the extrapolation as the estimate; see the module docstring),
    "first order" (a metal's erratic first-order sequence).
    """

    value: complex
    error: float
    method: tuple[str, str]
    refines: tuple[float, ...] | None = None  # the grids' refinements (None: each step halved)

    def weights(self, order: float | None) -> tuple[float, ...]:
        """The real part's value as weights of the per-grid values, the coarsest first.

        The same combination extrapolates any quantity of the fields that
        converges like the index (the group index from the energy velocity).
        """
        return weights(self.method[0], order, self.refines)


# The margin of the fallback estimate (the change of the h^2 extrapolation) over the
# corners' share of the last extrapolation on right-angled structures, that of
# refinements 1, 2, 3 (t - 1 = 1.22 for silicon). Without it, on refinements 1, 1.5, 2
# the fallback equals that share, and a width scan's 0.34 x 0.15 um strip (its two
# changes of opposite signs, so that the corners' step is not trusted) was 1.09 times
# its estimate; with it, 0.90.
FALLBACK_MARGIN = 1.2


# At a slanted or curved interface the diagonal averaging leaves a first-order
# remainder whose size changes unevenly from grid to grid as the interface cuts
# the cells differently: the h^2 extrapolations of two pairs of grids can then
# agree by chance (an 80-degree trapezoid: 2.2e-5 apart, 6.6e-5 off). The
# estimate there is at least this share of the finest grid's own estimated error
# |n_f - n_c| / 3 (the trapezoid needs 0.13).
UNEVEN_SHARE = 0.25


def _steps(refines: Sequence[float] | None, count: int) -> list[float]:
    """The grids' steps relative to the first (h_k / h_0 = 1 / s_k): halving by default."""
    if refines is None:
        return [2.0 ** -k for k in range(count)]
    if len(refines) != count:
        raise ValueError(f"extrapolate: {count} values but {len(refines)} refinements")
    s = [float(x) for x in refines]
    if not all(b > a > 0 for a, b in zip(s, s[1:])) or s[0] <= 0:
        raise ValueError(f"extrapolate: the refinements must be positive and increasing, got {list(refines)!r}")
    return [s[0] / x for x in s]


def _corner_share(r: float, q: float) -> float:
    """c(r): R - n* = B h^q c(r) for the h^2 Richardson of a pair of grids of ratio r on n* + B h^q."""
    return (r * r - r ** q) / (r * r - 1.0)


def _corner_ratio(h: Sequence[float], q: float) -> float:
    """t = (R_(L-1) - n*) / (R_L - n*) of the corner term after the h^2 step, on the last three grids."""
    r1, r2 = h[-3] / h[-2], h[-2] / h[-1]
    if r1 == r2:
        return r2 ** q  # one ratio throughout: c(r) cancels
    return (h[-2] ** q * _corner_share(r1, q)) / (h[-1] ** q * _corner_share(r2, q))


def _part(values: Sequence[float], order: float | None, first_order: bool,
          uneven: bool = False, h: Sequence[float] | None = None, graded: bool = False,
          corner_floor: bool = False) -> tuple[float, float, str]:
    """(value, error, method) of one part of the index from its values on the nested grids (steps ``h``)."""
    p = SMOOTH_ORDER
    v = list(values)
    h = list(h) if h is not None else _steps(None, len(v))
    d = v[-1] - v[-2]
    a = [(h[k - 1] / h[k]) ** p for k in range(1, len(v))]  # r^2 of each pair
    r = [v[k] + (v[k] - v[k - 1]) / (a[k - 1] - 1) for k in range(1, len(v))]
    ratio = h[-2] / h[-1]
    if graded and order is not None and not first_order:
        return _graded_part(v, r, ratio)
    if len(v) == 2:
        if order is not None and not first_order:
            # The corner term alone (no smooth one): |R - n*| = |d| (r^2 - r^q) / ((r^2 - 1)(r^q - 1)).
            return r[-1], abs(d) * (ratio ** 2 - ratio ** order) / ((ratio ** 2 - 1) * (ratio ** order - 1)), "bracket"
        value, err, how = r[-1], abs(d) / (a[-1] - 1), "conservative"
    else:
        value, err, how = r[-1], abs(r[-1] - r[-2]), "conservative"
        if order is not None and not first_order:
            # The corners' term of the last extrapolation is 1 / (t - 1) of their change:
            # the change bounds it with a margin of t - 1 (1.22 on refinements 1, 2, 3, 1.91
            # where the steps halve), but not on 1, 1.5, 2 (t = 1.68), where the change is
            # scaled to keep the margin FALLBACK_MARGIN.
            err *= max(1.0, FALLBACK_MARGIN / (_corner_ratio(h, order) - 1.0))
        if order is not None and not first_order and _asymptotic(v, r, order, h):
            corr = (r[-1] - r[-2]) / (_corner_ratio(h, order) - 1)
            return r[-1] + corr, max(abs(corr), CORNER_SHARE * abs(d)) if corner_floor else abs(corr), "corner"
    if uneven and not first_order:
        err = max(err, UNEVEN_SHARE * abs(d) / (a[-1] - 1))
    if first_order:
        err, how = max(err, abs(d)), "first order"
    return value, err, how


def _graded_part(v: Sequence[float], r: Sequence[float], ratio: float) -> tuple[float, float, str]:
    """(value, error, method) on corner-graded grids: the last h^2 extrapolation and its change (module docstring)."""
    if len(v) == 2:
        # the remainder B h^s alone (s = GRADED_ORDER), of the sign of the smooth term
        s = GRADED_ORDER
        return r[-1], abs(v[-1] - v[-2]) * (ratio ** s - ratio ** 2) / ((ratio ** 2 - 1) * (ratio ** s - 1)), "bracket"
    err = abs(r[-1] - r[-2])
    if len(r) >= 3:
        d1, d2 = r[-2] - r[-3], r[-1] - r[-2]
        if d1 * d2 <= 0:
            # The extrapolations turned back: (the remainder not growing) its sign changed
            # between the earlier two pairs, so the middle one is off by at most half their
            # change, and past the sign change the remainder may linger near an extremum
            # (h^3 and h^4 terms of opposite signs), where the last two pairs agree by chance.
            err += 0.5 * abs(d1)
        elif abs(d2) > 0.5 * abs(d1):
            # one direction but slowly: not yet a steady remainder
            err += abs(d1)
    return r[-1], max(err, GRADED_SHARE * abs(v[-1] - v[-2])), "graded"


def _observed_order(d1: float, d2: float, h: Sequence[float]) -> float:
    """The order p of C h^p whose changes over the last three grids have the ratio d1 / d2 (log2 of it when halving)."""
    target = abs(d1) / abs(d2)

    def ratio(p: float) -> float:
        return (h[-3] ** p - h[-2] ** p) / (h[-2] ** p - h[-1] ** p)

    lo, hi = 1e-3, 12.0
    if target <= ratio(lo):
        return lo
    if target >= ratio(hi):
        return hi
    for _ in range(80):  # the ratio grows with p: bisection
        mid = 0.5 * (lo + hi)
        if ratio(mid) < target:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def _asymptotic(v: Sequence[float], r: Sequence[float], order: float, h: Sequence[float] | None = None) -> bool:
    """Whether the finest grids follow n* + A h^2 + B h^q closely enough to extrapolate in q."""
    h = list(h) if h is not None else _steps(None, len(v))
    d1, d2 = v[-2] - v[-3], v[-1] - v[-2]
    scale = max(abs(x) for x in v) or 1.0
    if abs(d1) <= 1e-13 * scale and abs(d2) <= 1e-13 * scale:
        return True  # converged to rounding: nothing left to extrapolate
    if d1 * d2 <= 0.0:
        return False
    observed = _observed_order(d1, d2, h)
    if not ORDER_RANGE[0] <= observed <= ORDER_RANGE[1]:
        return False
    if len(r) >= 3:
        # The remainder of the h^2 extrapolation must fall steadily (one sign) and fast
        # enough for the last correction to bound it: with t the corner term's ratio
        # between the last two extrapolations, the remainders' ratio must reach (t + 1) / 2
        # (log2(1 + (2^q - 1) / 2) as an order when every step halves).
        e1, e2 = r[-2] - r[-3], r[-1] - r[-2]
        if abs(e2) > 1e-13 * scale:
            t = _corner_ratio(h, order)
            if e1 * e2 <= 0.0 or abs(e1) / abs(e2) < 0.5 * (t + 1.0):
                return False
    return True


def weights(method: str, order: float | None, refines: Sequence[float] | None = None) -> tuple[float, ...]:
    """Weights of the last grids' values (the coarsest first) that give the extrapolation of ``method``.

    "corner": R_k = (a_k v_k - v_(k-1)) / (a_k - 1) with a_k the square of the
    k-th pair's step ratio, then R_L + (R_L - R_(L-1)) / (t - 1), t the corner
    term's ratio between them (2^q when every step halves); every other method
    is the h^2 Richardson of the finest two grids. ``refines``: the grids'
    refinements (default: each step halved). The weights sum to one.
    """
    n = 3 if method == "corner" else 2
    if refines is not None and len(refines) < n:
        raise ValueError(f"weights: {method!r} needs {n} grids, got {len(refines)}")
    h = _steps(None if refines is None else list(refines)[-n:], n)
    a_last = (h[-2] / h[-1]) ** 2
    if method != "corner":
        return (-1.0 / (a_last - 1), a_last / (a_last - 1)) if a_last != 4.0 else (-1.0 / 3, 4.0 / 3)
    if order is None:
        raise ValueError("weights: the corner extrapolation needs the corner order")
    a_prev = (h[-3] / h[-2]) ** 2
    if a_prev == a_last == 4.0:
        c = 1.0 / (2 ** order - 1)
        return (c / 3, -(1 + 5 * c) / 3, 4 * (1 + c) / 3)
    t = _corner_ratio(h, order)
    return ((1 / (t - 1)) / (a_prev - 1),
            -(t / (t - 1)) / (a_last - 1) - (1 / (t - 1)) * a_prev / (a_prev - 1),
            (t / (t - 1)) * a_last / (a_last - 1))


def extrapolate(values: Sequence[complex], order: float | None = None, first_order: bool = False,
                uneven: bool = False, refines: Sequence[float] | None = None,
                graded: bool = False, corner_floor: bool = False) -> Extrapolation:
    """The index extrapolated from its values on nested grids (coarsest first, each step halved unless ``refines``).

    Parameters
    ----------
    values : sequence of complex
        The index on two or more nested grids, the coarsest first.
    order : float, optional
        The corner order q (:func:`corner_order`) when the structure's
        interfaces all lie on node lines and its media are isotropic
        dielectrics; None for the conservative estimate.
    first_order : bool
        The sequence converges erratically, at about first order (a curved
        or slanted metal surface): the estimate is at least the finest
        grid's last change.
    uneven : bool
        The structure has slanted or curved dielectric interfaces: the
        conservative estimate is at least ``UNEVEN_SHARE`` of the finest
        grid's own estimated error.
    refines : sequence of float, optional
        The grids' refinements of one mapping, increasing (grid k samples it
        at the first grid's step / refines[k]); default 1, 2, 4, ...
    graded : bool
        The grids are graded towards the corner lines (grid.corner_graded):
        with ``order`` known, the estimate of graded grids (module docstring)
        in place of the corners' h^q step.
    corner_floor : bool
        A corner lies inside the window: the corners' estimate is at least
        CORNER_SHARE of the finest grid's change (a slab clipped by the
        window has right-angled media but no corner, and converges as h^2).

    Returns
    -------
    Extrapolation
    """
    vals = [complex(z) for z in values]
    if len(vals) < 2:
        raise ValueError(f"extrapolate needs the index on at least two nested grids, got {len(vals)}")
    if not all(math.isfinite(z.real) and math.isfinite(z.imag) for z in vals):
        return Extrapolation(vals[-1], math.inf, ("conservative", "conservative"))
    h = _steps(refines, len(vals))
    re = _part([z.real for z in vals], order, first_order, uneven, h, graded, corner_floor)
    im = _part([z.imag for z in vals], order, first_order, uneven, h, graded, corner_floor)
    return Extrapolation(complex(re[0], im[0]), max(re[1], im[1]), (re[2], im[2]),
                         None if refines is None else tuple(float(x) for x in refines))
