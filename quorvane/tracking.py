"""Mode matching between solves: which mode of one set is which mode of another.

Two solves of nearby problems (neighbouring sweep points, nested grids, the
sides of a junction) return their modes in an order that says nothing about
identity: branches cross, and a mode may be missing from one side. Modes are
matched here by their transverse electric fields:

* A mode's **signature** is Ex and Ey sampled on a regular grid of
  ``SIGNATURE_POINTS`` over a box around the guided power of the modes being
  compared (:func:`signature_box`), in single precision. The signatures of
  modes on different grids are then comparable point by point.
* Two signatures **overlap** by |<E_a, E_b>| / (|E_a| |E_b|), the second
  interpolated onto the first's points when their boxes differ.
* The **assignment** maximises the total overlap (a linear assignment,
  the Hungarian method), only between modes of one mirror
  family, so that crossings of modes of different symmetry stay straight; a
  pair below ``MATCH_THRESHOLD`` is no match.

:func:`match_modes` does all three for two lists of modes; :func:`track`
follows tracks through a sequence of point results (the sweep's tracking).
Between the nested grids of one solve, where the finer grid resolves
everything the coarser one does, :func:`field_overlap_on` compares the
coarser mode sampled at the finer grid's own staggered points instead (no
box and no single precision: the solver's level matching).
"""

from __future__ import annotations

import math
from typing import Iterable, Mapping, Protocol, Sequence

import numpy as np

from .grid import Grid, bilinear, sampler

__all__ = ["MATCH_THRESHOLD", "SIGNATURE_POINTS", "signature_box", "signature", "signature_overlap", "assign",
           "match_modes", "track", "field_overlap_on"]

#: Smallest normalised field overlap |<E_a, E_b>| / (|E_a| |E_b|) that continues a track.
MATCH_THRESHOLD = 0.5

#: Regular samples per axis of a mode's tracking signature (Ex, Ey around the guide).
SIGNATURE_POINTS = (48, 40)

# A signature: the sample abscissae xs (nx,), ordinates ys (ny,), and Ex, Ey there, (2, nx, ny) complex64.
Signature = tuple[np.ndarray, np.ndarray, np.ndarray]


class _Fields(Protocol):
    """What matching needs of a mode: its grid, staggered fields and mirror family (read only)."""

    @property
    def grid(self) -> Grid: ...

    @property
    def fields(self) -> Mapping[str, np.ndarray]: ...

    @property
    def family(self) -> str: ...


def signature_box(modes: Sequence[_Fields]) -> tuple[float, float, float, float]:
    """A box around the guided power of all ``modes``: centroid ± 4 rms widths, inside the window.

    Returns
    -------
    (x0, x1, y0, y1)
        In µm; the first mode's window when no mode carries transverse E.
    """
    lo_x, hi_x, lo_y, hi_y = math.inf, -math.inf, math.inf, -math.inf
    for m in modes:
        for c in ("ex", "ey"):
            ax_x, ax_y = (np.asarray(a) for a in m.grid.component_axes(c))
            ww = np.abs(m.fields[c]) ** 2
            tot = float(ww.sum())
            if not tot > 0:
                continue
            px, py = ww.sum(axis=1) / tot, ww.sum(axis=0) / tot
            cx, cy = float(px @ ax_x), float(py @ ax_y)
            sx = math.sqrt(max(float(px @ (ax_x - cx) ** 2), 0.0))
            sy = math.sqrt(max(float(py @ (ax_y - cy) ** 2), 0.0))
            lo_x, hi_x = min(lo_x, cx - 4 * sx), max(hi_x, cx + 4 * sx)
            lo_y, hi_y = min(lo_y, cy - 4 * sy), max(hi_y, cy + 4 * sy)
    b = modes[0].grid.bounds
    if not math.isfinite(lo_x):
        return (float(b[0]), float(b[1]), float(b[2]), float(b[3]))
    return (max(lo_x, b[0]), min(hi_x, b[1]), max(lo_y, b[2]), min(hi_y, b[3]))


def signature(mode: _Fields, box: Sequence[float]) -> Signature:
    """Ex and Ey of ``mode`` sampled on a regular grid over ``box``: (xs, ys, (2, nx, ny) complex64)."""
    xs = np.linspace(box[0], box[1], SIGNATURE_POINTS[0])
    ys = np.linspace(box[2], box[3], SIGNATURE_POINTS[1])
    e = np.stack([mode.grid.sample(mode.fields[c], c, xs, ys) for c in ("ex", "ey")]).astype(np.complex64)
    return xs, ys, e


def field_overlap_on(grid: Grid, fields: Mapping[str, np.ndarray], other_grid: Grid,
                     other_fields: Mapping[str, np.ndarray]) -> float:
    """|<E_a, E_b>| / (|E_a| |E_b|) of Ex, Ey on ``grid``'s staggered points, ``other_fields`` sampled there."""
    ex_x, ex_y = grid.component_axes("ex")
    ey_x, ey_y = grid.component_axes("ey")
    a = np.concatenate([fields["ex"].reshape(-1), fields["ey"].reshape(-1)])
    bx = other_grid.sample(other_fields["ex"], "ex", ex_x, ex_y)
    by = other_grid.sample(other_fields["ey"], "ey", ey_x, ey_y)
    b = np.concatenate([bx.reshape(-1), by.reshape(-1)])
    return float(abs(np.vdot(b, a)) / (np.linalg.norm(b) * np.linalg.norm(a) + 1e-300))


def field_overlaps_on(grid: Grid, fields: Mapping[str, np.ndarray], other_grid: Grid,
                      others: Sequence[Mapping[str, np.ndarray]]) -> list[float]:
    """:func:`field_overlap_on` of ``fields`` with each of ``others`` (all on ``other_grid``), the same values.

    The interpolation weights and the norm of ``fields`` are computed once.
    """
    ex_x, ex_y = grid.component_axes("ex")
    ey_x, ey_y = grid.component_axes("ey")
    at_ex, at_ey = sampler(other_grid, "ex", ex_x, ex_y), sampler(other_grid, "ey", ey_x, ey_y)
    a = np.concatenate([fields["ex"].reshape(-1), fields["ey"].reshape(-1)])
    na = np.linalg.norm(a)
    out = []
    for f in others:
        b = np.concatenate([at_ex(f["ex"]).reshape(-1), at_ey(f["ey"]).reshape(-1)])
        out.append(float(abs(np.vdot(b, a)) / (np.linalg.norm(b) * na + 1e-300)))
    return out


def signature_overlap(a: Signature, b: Signature) -> float:
    """|<E_a, E_b>| / (|E_a| |E_b|) of two signatures, b interpolated onto a's points."""
    xa, ya, ea = a
    xb, yb, eb = b
    if xa.shape == xb.shape and ya.shape == yb.shape and np.allclose(xa, xb) and np.allclose(ya, yb):
        ebi = eb.astype(complex)
    else:
        ebi = np.stack([bilinear(xb, yb, eb[c].astype(complex), xa, ya) for c in range(2)])
    ea = ea.astype(complex)
    den = math.sqrt(float(np.vdot(ea, ea).real) * float(np.vdot(ebi, ebi).real))
    return abs(complex(np.vdot(ea, ebi))) / den if den > 0 else 0.0


def assign(o: np.ndarray) -> list[tuple[int, int]]:
    """Rows and columns of the largest total overlap ``o`` (a linear assignment), pairs below the threshold dropped."""
    return [(i, j) for i, j in _max_assignment(np.asarray(o, dtype=float)) if o[i, j] >= MATCH_THRESHOLD]


def _max_assignment(o: np.ndarray) -> list[tuple[int, int]]:
    """The pairs (row, column) of largest total ``o``, min(rows, columns) of them: the Hungarian method.

    Shortest augmenting paths with row and column potentials, O(n^2 m) for
    n <= m; the inner loop over columns is one numpy step. Written here rather
    than taken from scipy.optimize, whose import (0.4 s) a sweep's first point
    would otherwise pay.
    """
    r, c = o.shape
    if min(r, c) == 0:
        return []
    if r > c:
        return [(i, j) for j, i in _max_assignment(o.T)]
    cost = -o
    inf = math.inf
    u = np.zeros(r + 1)
    v = np.zeros(c + 1)
    owner = np.zeros(c + 1, dtype=int)  # owner[j]: the row (1-based) assigned to column j, 0 for none
    way = np.zeros(c + 1, dtype=int)
    for i in range(1, r + 1):
        owner[0] = i
        j0 = 0
        minv = np.full(c + 1, inf)
        used = np.zeros(c + 1, dtype=bool)
        while True:
            used[j0] = True
            i0 = owner[j0]
            free = ~used[1:]
            reduced = cost[i0 - 1] - u[i0] - v[1:]
            better = free & (reduced < minv[1:])
            minv[1:][better] = reduced[better]
            way[1:][better] = j0
            j1 = int(np.argmin(np.where(free, minv[1:], inf))) + 1
            delta = minv[j1]
            u[owner[used]] += delta
            v[used] -= delta
            minv[1:][free] -= delta
            j0 = j1
            if owner[j0] == 0:
                break
        while j0:
            j1 = way[j0]
            owner[j0] = owner[j1]
            j0 = j1
    return sorted((int(owner[j]) - 1, j - 1) for j in range(1, c + 1) if owner[j])


def match_modes(reference: Sequence[_Fields], candidates: Sequence[_Fields]) -> list[int | None]:
    """For each mode of ``reference``, the index of the same mode in ``candidates``, or None.

    The modes are compared by their signatures over the box of the reference
    modes, only within one mirror family, and assigned by :func:`assign`.
    """
    if not reference:
        return []
    box = signature_box(reference)
    sa = [signature(m, box) for m in reference]
    sb = [signature(m, box) for m in candidates]
    o = np.zeros((len(reference), len(candidates)))
    for i, m in enumerate(reference):
        for j, n in enumerate(candidates):
            if m.family == n.family:
                o[i, j] = signature_overlap(sa[i], sb[j])
    out: list[int | None] = [None] * len(reference)
    if o.size:
        for i, j in assign(o):
            out[i] = int(j)
    return out


def track(points: Iterable[tuple[int, np.ndarray, Sequence[str], Sequence[Signature]]],
          slots: int) -> dict[int, list[int]]:
    """Follow ``slots`` tracks through a sequence of solved points.

    Parameters
    ----------
    points : iterable of (key, neff, families, signatures)
        In the order of the walk (neighbours after each other): each point's
        complex indices, mirror families and signatures of its modes.
    slots : int
        Tracks to fill.

    Returns
    -------
    dict
        For each point's key, the index of its mode on each track (-1: none).
        A point's modes are assigned to the tracks' last modes by overlap; a
        track without a partner is empty there and keeps its last mode; an
        unmatched mode, highest index first, starts a track on a slot never
        used before.
    """
    last_sig: list[Signature | None] = [None] * slots
    last_family: list[str | None] = [None] * slots
    used = [False] * slots
    out: dict[int, list[int]] = {}
    for key, neff, families, sigs in points:
        k = len(neff)
        assigned = [-1] * slots
        taken = [False] * k
        live = [t for t in range(slots) if last_sig[t] is not None]
        if live and k:
            o = np.zeros((len(live), k))
            for a, t in enumerate(live):
                last = last_sig[t]
                for j in range(k):
                    if last is not None and last_family[t] == families[j]:
                        o[a, j] = signature_overlap(last, sigs[j])
            for a, j in assign(o):
                assigned[live[a]] = int(j)
                taken[j] = True
        for j in sorted(range(k), key=lambda j: -neff[j].real):
            if taken[j]:
                continue
            free = [t for t in range(slots) if not used[t] and assigned[t] < 0]
            if free:
                assigned[free[0]] = j
                taken[j] = True
                used[free[0]] = True
        for t, j in enumerate(assigned):
            if j >= 0:
                last_sig[t], last_family[t], used[t] = sigs[j], families[j], True
        out[key] = assigned
    return out
