"""Shapes and materials to per-cell tensors on the staggered grid.

Each field component is multiplied by its material component at its own
staggered point: ε_xx at Ex, ε_yy at Ey, ε_zz at Ez, and μ_xx, μ_yy, μ_zz at
Hx, Hy, Hz. Near an interface a point sample is a first-order (and erratic)
description of the medium. Instead, every component is averaged over the
cell-sized window centred on its sample point, from the exact area that each
material covers in that window:

* along the interface the field component is continuous, so the arithmetic
  mean <ε> is exact for it;
* across the interface the flux density is continuous, so the harmonic mean
  H = <1/ε>^-1 is exact there;
* for an interface of normal n the effective tensor is
  <ε> (I - n n^T) + H n n^T, and a component ε_ii takes its diagonal entry
  <ε> (1 - N_ii) + H N_ii, with N = <n n^T> averaged over the interface
  length inside the window (a corner gets the mean of its two sides).
* at a metal surface (materials of opposite Re ε in the window) a slanted
  or curved interface takes H for every transverse component it crosses
  with any normal share: there <ε> is dominated by the metal, and mixing it
  into the component that carries the plasmon's large normal field, as the
  diagonal entry above does, turns a cell that is mostly dielectric into
  metal (on a 50 nm gold wire it puts the index off by 4e-2; H alone, 6e-4).
  Along an axis-aligned metal surface the exact <ε> and H are kept. Where
  opposite signs cancel exactly in a lossless mix, the zero moves to 1e-12
  of the largest value: the mode depends smoothly on ε and 1/ε through it.

For layered media whose interfaces lie inside the windows this reproduces the
exact effective medium; the discretisation then stays second order however
the shapes sit on the grid. Off-diagonal components, which only the
tensorial solver reads, take the arithmetic mean.

The areas come from shapely: windows that no shape boundary crosses are
classified by their centre, and only the windows along the boundaries are
intersected exactly, so the cost grows with the perimeter, not the area.
"""

from __future__ import annotations

import threading
import weakref
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import shapely

from .errors import InputError
from .geometry import CrossSection
from .grid import TENSOR_OFF_DIAGONAL, Grid

__all__ = ["Raster", "rasterize", "sample_function"]

# (row, component) pairs: which staggered point each diagonal entry sits at.
_EPS_POINTS = ("ex", "ey", "ez")
_MU_POINTS = ("hx", "hy", "hz")


@dataclass(frozen=True, eq=False)
class Raster:
    """Material tensors of every cell, ready for the core.

    ``eps`` and ``mu`` have shape (9, nx, ny): component 3 r + c is row r,
    column c of the tensor (xx, xy, xz, yx, ...). ``diagonal`` is true when
    every off-diagonal entry is exactly zero.
    """

    grid: Grid
    eps: np.ndarray
    mu: np.ndarray
    diagonal: bool


def rasterize(cross_section: CrossSection, grid: Grid, wavelength: float, *,
              averaging: bool = True) -> Raster:
    """Per-cell ε and μ of ``cross_section`` on ``grid`` at ``wavelength`` (µm).

    Parameters
    ----------
    cross_section : CrossSection
    grid : Grid
    wavelength : float
        Vacuum wavelength (µm), at which dispersive materials are evaluated.
    averaging : bool
        True (default): exact fill-fraction averaging of each component over
        its own cell window. False: the material at each sample point
        (for comparisons; first order).
    """
    mats = cross_section.materials
    eps_m = np.array([m.epsilon(wavelength) for m in mats])  # (M, 3, 3)
    mu_m = np.array([m.permeability(wavelength) for m in mats])
    try:
        key: Any = (cross_section, grid.x.tobytes(), grid.y.tobytes(), eps_m.tobytes(), mu_m.tobytes(),
                    eps_m.shape, bool(averaging))
        hit = _RASTERS.get(key)
    except TypeError:  # a cross-section that cannot be a key (an unhashable material)
        key, hit = None, None
    if hit is not None:
        with _RASTERS_LOCK:
            if key in _RASTERS:
                _RASTERS[key] = _RASTERS.pop(key)  # (the most recently used last)
        return hit if hit.grid is grid else Raster(grid, hit.eps, hit.mu, hit.diagonal)
    out = _rasterize(cross_section, grid, eps_m, mu_m, averaging)
    if key is not None:
        _keep_raster(key, out)
    return out


# The rasters of recent solves by everything they depend on: the cross-section (its
# geometry and which material is where), the grid's node lines, every material's ε and μ
# at this wavelength and the averaging. A repeated solve of one structure rasterises the
# same grids again; the arrays are read-only, so one raster serves every call.
_RASTERS: dict[Any, Raster] = {}
_RASTERS_BYTES = 32 * 2 ** 20
_RASTERS_LOCK = threading.Lock()


def _keep_raster(key: Any, r: Raster) -> None:
    """Keep ``r`` under ``key``, dropping the least recently used rasters beyond _RASTERS_BYTES in all."""
    with _RASTERS_LOCK:
        _keep_bounded(_RASTERS, key, r, _RASTERS_BYTES, _raster_bytes)


def _raster_bytes(r: Raster) -> int:
    return r.eps.nbytes + r.mu.nbytes


def _rasters_held() -> int:
    """Bytes of the kept rasters' arrays."""
    return sum(map(_raster_bytes, _RASTERS.values()))


def _keep_bounded(store: dict, key: Any, value: Any, limit: int, size_of: Callable[[Any], int]) -> None:
    """Keep ``value`` under ``key`` in ``store`` (oldest first), dropping the oldest beyond ``limit`` bytes in all.

    A value larger than the limit, or a key held already, is not kept.
    """
    size = size_of(value)
    if size > limit or key in store:
        return
    while store and sum(map(size_of, store.values())) + size > limit:
        store.pop(next(iter(store)))
    store[key] = value


def _rasterize(cross_section: CrossSection, grid: Grid, eps_m: np.ndarray, mu_m: np.ndarray,
               averaging: bool) -> Raster:
    """rasterize() of the materials' tensors ``eps_m``, ``mu_m`` (M, 3, 3) at the wavelength."""
    mats = cross_section.materials
    regions = _regions_of(cross_section)

    nx, ny = grid.shape
    eps = np.zeros((9, nx, ny), dtype=complex)
    mu = np.zeros((9, nx, ny), dtype=complex)
    for out, values, points in ((eps, eps_m, _EPS_POINTS), (mu, mu_m, _MU_POINTS)):
        uniform_tensor = np.all(values == values[0])
        present = [bool(e) for e in np.any(values.reshape(len(mats), 9), axis=0).tolist()]  # (entries some material has)
        if uniform_tensor:
            for row in range(3):
                out[3 * row:3 * row + 3] = values[0][row][:, None, None]
            continue
        fractions = _component_fractions(cross_section, regions, len(mats), grid, points, averaging)
        for row, comp in enumerate(points):
            fill, normal = fractions[row]
            for col in range(3):
                if not present[3 * row + col]:
                    continue  # (an off-diagonal entry no material has: zero, as allocated)
                v = values[:, row, col]  # (M,)
                arith = _nonzero(_weighted_sum(v, fill), v)
                if col == row and row < 2 and normal is not None and np.all(v != 0):
                    harm = 1.0 / _nonzero(_weighted_sum(1.0 / v, fill), 1.0 / v)
                    w = normal[row]
                    mix = arith * (1.0 - w) + harm * w
                    if _metal_surface(v):
                        mix = np.where(_opposite_signs(v, fill) & (w > 0), harm, mix)
                    out[3 * row + col] = mix
                else:
                    out[3 * row + col] = arith
    # An off-diagonal entry of the rasters is non-zero exactly where a material has it: the uniform
    # tensor's entry is the material's, and a mix of materials of which one has it is non-zero
    # (_nonzero lifts any cancellation off zero).
    diag = not (np.any(eps_m.reshape(len(mats), 9)[:, TENSOR_OFF_DIAGONAL])
                or np.any(mu_m.reshape(len(mats), 9)[:, TENSOR_OFF_DIAGONAL]))
    for t in (eps, mu):
        t.setflags(write=False)
    return Raster(grid, eps, mu, bool(diag))


# The regions of recently rasterised cross-sections, by identity: a solve rasterises
# one cross-section on a dozen grids, and the visible parts, their boundary segments
# and their rectangles do not depend on the grid.
_REGIONS: dict[int, tuple[Any, list[tuple[int, Any, Any]]]] = {}
_REGIONS_KEPT = 16


def kept_regions(cs: CrossSection) -> list[tuple[Any, Any]]:
    """``cs.regions()`` as the rasteriser keeps them for ``cs``: each visible material and its (prepared) geometry.

    A solve asks for the regions of one cross-section several times (its
    mirror planes, its layers, every rasterised grid); the union of the
    shapes is formed once.
    """
    mats = cs.materials
    return [(mats[i], g) for i, g, _ in _regions_of(cs)]


def _regions_of(cs: CrossSection) -> list[tuple[int, Any, Any]]:
    """(material index, prepared geometry, its axis-aligned segments or None) of every visible region."""
    hit = _REGIONS.get(id(cs))
    if hit is not None and hit[0]() is cs:
        return hit[1]
    index = {m: i for i, m in enumerate(cs.materials)}
    out = []
    for m, g in cs.regions():
        shapely.prepare(g)
        out.append((index[m], g, _axis_aligned_segments(g)))
    try:
        ref = weakref.ref(cs)
    except TypeError:
        return out
    if len(_REGIONS) >= _REGIONS_KEPT:
        _REGIONS.pop(next(iter(_REGIONS)))
    _REGIONS[id(cs)] = (ref, out)
    return out


# The fractions of recent (cross-section, grid, component) triples. They depend on the
# geometry alone, not on the wavelength: the points of a wavelength sweep solve one
# cross-section on the same pinned grids, and mix the same fractions with each
# wavelength's permittivities.
_FRACTIONS: dict[Any, tuple[np.ndarray, np.ndarray | None]] = {}
_FRACTIONS_BYTES = 48 * 2 ** 20


def _fractions(cs: CrossSection, regions: list[tuple[int, Any, Any]], count: int, grid: Grid, comp: str,
               averaging: bool) -> tuple[np.ndarray, np.ndarray | None]:
    """(fill, normal) of one field component's windows (normal None for point sampling), kept by value."""
    try:
        key: Any = (cs, grid.x.tobytes(), grid.y.tobytes(), comp, bool(averaging))
        hit = _FRACTIONS.get(key)
    except TypeError:  # a cross-section that cannot be a key (an unhashable material)
        key, hit = None, None
    if hit is not None:
        return hit
    if averaging:
        xw, yw = grid.component_cell(comp)
        fill, normal = _fill_fractions(regions, count, xw, yw)
    else:
        xs, ys = grid.component_axes(comp)
        fill, normal = _point_fill(regions, count, xs, ys), None
    if key is not None:
        for a in (fill, normal):
            if a is not None:
                a.setflags(write=False)
        _keep_bounded(_FRACTIONS, key, (fill, normal), _FRACTIONS_BYTES, _fractions_bytes)
    return fill, normal


def _component_fractions(cs: CrossSection, regions: list[tuple[int, Any, Any]], count: int, grid: Grid,
                         comps: tuple[str, ...], averaging: bool) -> list[tuple[np.ndarray, np.ndarray | None]]:
    """_fractions() of each of ``comps``; where every region is bounded by axis-aligned segments, the
    components not kept yet are formed together (_rectilinear_fractions: the same values, bit for bit)."""
    try:
        keys: list[Any] = [(cs, grid.x.tobytes(), grid.y.tobytes(), comp, bool(averaging)) for comp in comps]
        kept = [_FRACTIONS.get(key) for key in keys]
    except TypeError:  # a cross-section that cannot be a key (an unhashable material)
        keys, kept = [None] * len(comps), [None] * len(comps)
    missing = [k for k, hit in enumerate(kept) if hit is None]
    if len(missing) < 2 or not averaging or any(segments is None for _, _, segments in regions):
        return [hit if hit is not None else _fractions(cs, regions, count, grid, comp, averaging)
                for comp, hit in zip(comps, kept)]
    windows = [grid.component_cell(comps[k]) for k in missing]
    for k, (fill, normal) in zip(missing, _rectilinear_fractions(regions, count, windows)):
        kept[k] = (fill, normal)
        if keys[k] is not None:
            fill.setflags(write=False)
            normal.setflags(write=False)
            _keep_bounded(_FRACTIONS, keys[k], (fill, normal), _FRACTIONS_BYTES, _fractions_bytes)
    return [hit for hit in kept if hit is not None]


def _rectilinear_fractions(regions: list[tuple[int, Any, Any]], count: int,
                           windows: list[tuple[np.ndarray, np.ndarray]]) -> list[tuple[np.ndarray, np.ndarray]]:
    """_fill_fractions() of several components' windows at once, for regions bounded by axis-aligned segments.

    The components' windows (each ``component_cell``: the x bounds (2, nx) and
    the y bounds (2, ny), one grid) are stacked along a leading axis and every
    step of the single-component path is taken on the stack, element by
    element the same arithmetic in the same order: the products of the
    rectangles' overlaps, and the interface sums of the (component, row) or
    (component, column) pairs a segment crosses.
    """
    xlo = np.stack([w[0][0] for w in windows])  # (K, nx)
    xhi = np.stack([w[0][1] for w in windows])
    ylo = np.stack([w[1][0] for w in windows])  # (K, ny)
    yhi = np.stack([w[1][1] for w in windows])
    k, nx, ny = len(windows), xlo.shape[1], ylo.shape[1]
    area = (xhi - xlo)[:, :, None] * (yhi - ylo)[:, None, :]
    fill = np.zeros((k, count, nx, ny))
    sxx = np.zeros((k, nx, ny))
    syy = np.zeros((k, nx, ny))
    length = np.zeros((k, nx, ny))
    scale = np.maximum(xhi[:, -1] - xlo[:, 0], yhi[:, -1] - ylo[:, 0])
    eps_geo = (1e-12 * scale)[:, None]
    for m, g, segments in regions:
        xs, ys, pairs = _rectangles(g, segments)
        ox = np.clip(np.minimum(xhi[:, :, None], xs[1:]) - np.maximum(xlo[:, :, None], xs[:-1]), 0.0, None)
        oy = np.clip(np.minimum(yhi[:, :, None], ys[1:]) - np.maximum(ylo[:, :, None], ys[:-1]), 0.0, None)
        covered = np.zeros((k, nx, ny))
        for i, j in pairs:
            covered += ox[:, :, i, None] * oy[:, None, :, j]
        fill[:, m] = np.clip(covered / area, 0.0, 1.0)
        a, b = segments
        for p, q in zip(a.tolist(), b.tolist()):
            if p[0] == q[0]:  # vertical: x fixed, normal along x
                x0, lo, hi = p[0], min(p[1], q[1]), max(p[1], q[1])
                if hi <= lo:
                    continue
                kk, ii = np.nonzero((xlo < x0 - eps_geo) & (xhi > x0 + eps_geo))  # (component, row) crossed
                if not kk.size:
                    continue
                seg = np.maximum(np.minimum(yhi, hi) - np.maximum(ylo, lo), 0.0)[kk]  # (crossed, ny)
                sxx[kk, ii] += seg
                length[kk, ii] += seg
            else:  # horizontal: y fixed, normal along y
                y0, lo, hi = p[1], min(p[0], q[0]), max(p[0], q[0])
                if hi <= lo:
                    continue
                kk, jj = np.nonzero((ylo < y0 - eps_geo) & (yhi > y0 + eps_geo))  # (component, column) crossed
                if not kk.size:
                    continue
                seg = np.maximum(np.minimum(xhi, hi) - np.maximum(xlo, lo), 0.0)[kk]  # (crossed, nx)
                syy[kk, :, jj] += seg
                length[kk, :, jj] += seg
    fill[:, 0] = np.clip(1.0 - fill[:, 1:].sum(axis=1), 0.0, 1.0)
    normal = np.divide(np.stack([sxx, syy], axis=1), length[:, None], out=np.zeros((k, 2, nx, ny)),
                       where=length[:, None] > 0)
    return [(fill[c], normal[c]) for c in range(k)]


def _fractions_bytes(kept: tuple[np.ndarray, np.ndarray | None]) -> int:
    fill, normal = kept
    return fill.nbytes + (normal.nbytes if normal is not None else 0)


def _weighted_sum(v: np.ndarray, fill: np.ndarray) -> np.ndarray:
    """Σ_m v[m] fill[m]: the materials' values (M,) weighted by their fractions (M, nx, ny).

    Real and imaginary parts are summed separately over the few materials, in
    their order, by plain elementwise arithmetic: a matrix product here would
    cast the fractions to complex and go through threaded BLAS, whose start-up
    costs more than the sum itself on every call.
    """
    re = v[0].real * fill[0]
    im = v[0].imag * fill[0]
    for m in range(1, v.shape[0]):
        re += v[m].real * fill[m]
        im += v[m].imag * fill[m]
    out = np.empty(fill.shape[1:], dtype=complex)
    out.real = re
    out.imag = im
    return out


def _metal_surface(v: np.ndarray) -> bool:
    """Whether the materials' values ``v`` (of one component) have Re of both signs: some window may hold a metal
    surface (see _opposite_signs); without, no window does."""
    return bool((v.real < 0).any() and (v.real > 0).any())


def _opposite_signs(v: np.ndarray, fill: np.ndarray) -> np.ndarray:
    """Windows holding materials whose Re ε (of this component) have opposite signs: a metal surface."""
    neg, pos = v.real < 0, v.real > 0
    if not (neg.any() and pos.any()):
        return np.zeros(fill.shape[1:], dtype=bool)
    return (fill[neg].sum(axis=0) > 0) & (fill[pos].sum(axis=0) > 0)


def _nonzero(mean: np.ndarray, v: np.ndarray) -> np.ndarray:
    """``mean`` with exact zeros (opposite signs cancelling in a lossless mix) moved off zero.

    The mode depends smoothly on ε and on 1/ε through such a point (the limit
    is a cell that carries no flux, or no field); 1e-12 of the largest value
    keeps the operator finite without moving the mode.
    """
    floor = 1e-12 * float(np.abs(v).max())
    low = np.abs(mean) < floor
    return np.where(low, floor, mean) if low.any() else mean


def _point_fill(regions: list[tuple[int, Any, Any]], count: int, xs: np.ndarray, ys: np.ndarray) -> np.ndarray:
    X, Y = np.meshgrid(xs, ys, indexing="ij")
    fill = np.zeros((count,) + X.shape)
    fill[0] = 1.0
    for m, g, _ in regions:
        inside = shapely.contains_xy(g, X, Y)
        fill[:, inside] = 0.0
        fill[m, inside] = 1.0
    return fill


def _fill_fractions(regions: list[tuple[int, Any, Any]], count: int, xw: np.ndarray,
                    yw: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Material fractions (count, nx, ny) over the windows and the interface normal weights (2, nx, ny).

    ``normal[0]`` is <n_x²> and ``normal[1]`` is <n_y²> over the interface
    length inside each window (0 where no interface crosses it).
    """
    xlo, xhi = xw
    ylo, yhi = yw
    nx, ny = xlo.size, ylo.size
    area = np.outer(xhi - xlo, yhi - ylo)
    xc, yc = 0.5 * (xlo + xhi), 0.5 * (ylo + yhi)
    fill = np.zeros((count, nx, ny))
    sxx = np.zeros((nx, ny))
    syy = np.zeros((nx, ny))
    length = np.zeros((nx, ny))
    scale = max(xhi[-1] - xlo[0], yhi[-1] - ylo[0])
    eps_geo = 1e-12 * scale
    for m, g, segments in regions:
        if segments is not None:
            fill[m] = _rectilinear_fill(g, segments, xlo, xhi, ylo, yhi, area)
            _rectilinear_interface(segments, xlo, xhi, ylo, yhi, eps_geo, sxx, syy, length)
            continue
        crossed = _boundary_windows(g, xlo, xhi, ylo, yhi)
        X, Y = np.meshgrid(xc, yc, indexing="ij")
        inside = shapely.contains_xy(g, X, Y).astype(float)
        inside[crossed] = 0.0
        ix, iy = np.nonzero(crossed)
        if ix.size:
            boxes = shapely.box(xlo[ix], ylo[iy], xhi[ix], yhi[iy])
            inside[ix, iy] = shapely.area(shapely.intersection(boxes, g)) / area[ix, iy]
            # Interface inside each crossed window: the region's boundary clipped to it,
            # without the pieces that lie on the window's own edges.
            clipped = shapely.intersection(boxes, g.boundary)
            parts, owner = shapely.get_parts(clipped, return_index=True)
            coords, seg_owner = shapely.get_coordinates(parts, return_index=True)
            if coords.shape[0] > 1:
                same = seg_owner[1:] == seg_owner[:-1]
                a, b = coords[:-1][same], coords[1:][same]
                w = owner[seg_owner[:-1][same]]
                d = b - a
                seg_len = np.hypot(d[:, 0], d[:, 1])
                wx, wy = ix[w], iy[w]
                on_edge = (((np.abs(d[:, 0]) <= eps_geo)
                            & ((np.abs(a[:, 0] - xlo[wx]) <= eps_geo) | (np.abs(a[:, 0] - xhi[wx]) <= eps_geo)))
                           | ((np.abs(d[:, 1]) <= eps_geo)
                              & ((np.abs(a[:, 1] - ylo[wy]) <= eps_geo) | (np.abs(a[:, 1] - yhi[wy]) <= eps_geo))))
                keep = (seg_len > 0) & ~on_edge
                flat = (wx * ny + wy)[keep]
                L = seg_len[keep]
                # n = (d_y, -d_x) / L, so L n_x² = d_y² / L and L n_y² = d_x² / L.
                np.add.at(sxx.reshape(-1), flat, d[keep, 1] ** 2 / L)
                np.add.at(syy.reshape(-1), flat, d[keep, 0] ** 2 / L)
                np.add.at(length.reshape(-1), flat, L)
        # The regions are the visible parts of distinct materials: they never overlap.
        fill[m] = inside
    fill[0] = np.clip(1.0 - fill[1:].sum(axis=0), 0.0, 1.0)
    # (zero where no interface crosses the window)
    normal = np.divide(np.stack([sxx, syy]), length, out=np.zeros((2, nx, ny)), where=length > 0)
    return fill, normal


def _axis_aligned_segments(geom: Any) -> tuple[np.ndarray, np.ndarray] | None:
    """The boundary segments (a, b) of ``geom`` when every one runs along x or y, else None."""
    coords, ring = shapely.get_coordinates(shapely.get_rings(shapely.get_parts(geom)), return_index=True)
    if coords.shape[0] < 2:
        return None
    same = ring[1:] == ring[:-1]
    a, b = coords[:-1][same], coords[1:][same]
    if not np.all((a[:, 0] == b[:, 0]) | (a[:, 1] == b[:, 1])):
        return None
    return a, b


_RECTANGLES: dict[int, tuple[Any, tuple[np.ndarray, np.ndarray, list[tuple[int, int]]]]] = {}


def _rectangles(geom: Any, segments: tuple[np.ndarray, np.ndarray]) -> tuple[np.ndarray, np.ndarray,
                                                                           list[tuple[int, int]]]:
    """The region's coordinate lines along x and y and the (i, j) rectangles between them that it covers."""
    hit = _RECTANGLES.get(id(geom))
    if hit is not None and hit[0] is geom:
        return hit[1]
    a, b = segments
    # (sorted sets, not np.unique: that imports numpy.ma, 16 ms of a process's first solve)
    xs = np.array(sorted(set(a[:, 0].tolist()) | set(b[:, 0].tolist())))
    ys = np.array(sorted(set(a[:, 1].tolist()) | set(b[:, 1].tolist())))
    cx, cy = 0.5 * (xs[1:] + xs[:-1]), 0.5 * (ys[1:] + ys[:-1])
    X, Y = np.meshgrid(cx, cy, indexing="ij")
    inside = shapely.contains_xy(geom, X, Y)  # (A, B): each rectangle in or out
    out = (xs, ys, [(int(i), int(j)) for i, j in zip(*np.nonzero(inside))])
    if len(_RECTANGLES) >= 4 * _REGIONS_KEPT:
        _RECTANGLES.pop(next(iter(_RECTANGLES)))
    _RECTANGLES[id(geom)] = (geom, out)  # (holding the geometry keeps its id from being reused)
    return out


def _overlaps(lo: np.ndarray, hi: np.ndarray, edges: np.ndarray) -> np.ndarray:
    """Lengths (windows, bands) of each window [lo, hi] inside each band [edges[k], edges[k + 1]]."""
    return np.clip(np.minimum(hi[:, None], edges[None, 1:]) - np.maximum(lo[:, None], edges[None, :-1]), 0.0, None)


def _rectilinear_fill(geom: Any, segments: tuple[np.ndarray, np.ndarray], xlo: np.ndarray, xhi: np.ndarray,
                      ylo: np.ndarray, yhi: np.ndarray, area: np.ndarray) -> np.ndarray:
    """Exact fractions of each window inside a region bounded by axis-aligned segments only.

    The region's own coordinate lines cut the plane into rectangles that lie
    wholly inside or wholly outside it; the area of a window inside the region
    is then the sum over the inside rectangles of the products of the
    windows' overlaps with them along x and along y.
    """
    xs, ys, pairs = _rectangles(geom, segments)
    ox, oy = _overlaps(xlo, xhi, xs), _overlaps(ylo, yhi, ys)
    # (plain elementwise sums over the few rectangles: no BLAS start-up on small arrays)
    covered = np.zeros(area.shape)
    for i, j in pairs:
        covered += np.multiply.outer(ox[:, i], oy[:, j])
    return np.clip(covered / area, 0.0, 1.0)


def _rectilinear_interface(segments: tuple[np.ndarray, np.ndarray], xlo: np.ndarray, xhi: np.ndarray,
                           ylo: np.ndarray, yhi: np.ndarray, eps_geo: float, sxx: np.ndarray, syy: np.ndarray,
                           length: np.ndarray) -> None:
    """Adds each window's interface length and its <n_x²>, <n_y²> sums for axis-aligned boundary segments.

    A vertical segment (normal along x) inside a window adds its length to
    sxx, a horizontal one to syy; a segment on a window's own edge belongs to
    neither of the windows it separates (as the general path decides).
    """
    a, b = segments
    # (only the rows or columns of windows that a segment crosses change: the others would add exact zeros)
    for p, q in zip(a.tolist(), b.tolist()):
        if p[0] == q[0]:  # vertical: x fixed, normal along x
            x0, lo, hi = p[0], min(p[1], q[1]), max(p[1], q[1])
            rows = np.flatnonzero((xlo < x0 - eps_geo) & (xhi > x0 + eps_geo))
            if not rows.size or hi <= lo:
                continue
            seg = np.maximum(np.minimum(yhi, hi) - np.maximum(ylo, lo), 0.0)
            sxx[rows] += seg
            length[rows] += seg
        else:  # horizontal: y fixed, normal along y
            y0, lo, hi = p[1], min(p[0], q[0]), max(p[0], q[0])
            cols = np.flatnonzero((ylo < y0 - eps_geo) & (yhi > y0 + eps_geo))
            if not cols.size or hi <= lo:
                continue
            seg = np.maximum(np.minimum(xhi, hi) - np.maximum(xlo, lo), 0.0)[:, None]
            syy[:, cols] += seg
            length[:, cols] += seg


def _boundary_windows(geom: Any, xlo: np.ndarray, xhi: np.ndarray, ylo: np.ndarray, yhi: np.ndarray) -> np.ndarray:
    """Windows whose closed box may meet the boundary of ``geom``: a superset, from segment bounding boxes."""
    mask = np.zeros((xlo.size, ylo.size), dtype=bool)
    coords, ring = shapely.get_coordinates(shapely.get_rings(shapely.get_parts(geom)), return_index=True)
    if coords.shape[0] < 2:
        return mask
    same = ring[1:] == ring[:-1]
    a, b = coords[:-1][same], coords[1:][same]
    x0, x1 = np.minimum(a[:, 0], b[:, 0]), np.maximum(a[:, 0], b[:, 0])
    y0, y1 = np.minimum(a[:, 1], b[:, 1]), np.maximum(a[:, 1], b[:, 1])
    i0 = np.searchsorted(xhi, x0, side="left")
    i1 = np.searchsorted(xlo, x1, side="right")
    j0 = np.searchsorted(yhi, y0, side="left")
    j1 = np.searchsorted(ylo, y1, side="right")
    for p, q, r, s in zip(i0.tolist(), i1.tolist(), j0.tolist(), j1.tolist()):
        if p < q and r < s:
            mask[p:q, r:s] = True
    return mask


# ---------------------------------------------------------------------------
# Media given as a function of position


def sample_function(grid: Grid, f: Callable[[float, float], complex], *, subsamples: int = 1) -> np.ndarray:
    """Diagonal permittivity of a scalar medium ``f(x, y)`` at the staggered points of ``grid``.

    Each diagonal entry is taken where the field component it multiplies is
    sampled: ε_xx at Ex, ε_yy at Ey, ε_zz at Ez (see :mod:`quorvane.grid`).
    With ``subsamples`` = s > 1 each entry is instead averaged over a window
    the size of the cell (dx[ix] by dy[iy]) centred on its sample point, on
    an s x s set of midpoints. Across an interface the normal flux density is
    continuous, so the normal component takes the harmonic mean and the
    tangential ones the arithmetic mean: ε_xx is the arithmetic mean along y
    of harmonic means along x, ε_yy the converse, ε_zz the plain mean. For
    layered media whose interfaces lie inside the windows this keeps the
    discretisation second order. Windows at the lower edge reach past the
    window by half a cell, where ``f`` is evaluated as given.

    For shapes, :func:`rasterize` gives the exact averages; this function is
    for media known only as a function (graded profiles, hand-built tests).

    Parameters
    ----------
    grid : Grid
    f : callable
        Relative permittivity at (x, y) in µm, called with Python floats and
        returning a number (complex for lossy media).
    subsamples : int
        Points per axis in each averaging window (1: the point value).

    Returns
    -------
    numpy.ndarray
        Complex array (3, nx, ny) of ε_xx, ε_yy, ε_zz, as
        :func:`quorvane.core.solve_on_grid` takes a diagonal tensor.
    """
    s = int(subsamples)
    if s < 1:
        raise InputError(f"subsamples must be at least 1, got {subsamples}")
    offsets = (np.arange(s) + 0.5) / s - 0.5
    evaluate = np.vectorize(lambda x, y: complex(f(float(x), float(y))), otypes=[complex])
    out = np.empty((3,) + grid.shape, dtype=complex)
    for row, comp in enumerate(_EPS_POINTS):
        xs, ys = grid.component_axes(comp)
        px = xs[:, None] + offsets[None, :] * grid.dx[:, None]  # (nx, s)
        py = ys[:, None] + offsets[None, :] * grid.dy[:, None]  # (ny, s)
        v = evaluate(px[:, :, None, None], py[None, None, :, :])  # (nx, s_x, ny, s_y)
        if s == 1:
            out[row] = v[:, 0, :, 0]
        elif row == 0:  # harmonic across x, arithmetic along y
            out[row] = (1.0 / (1.0 / v).mean(axis=1)).mean(axis=2)
        elif row == 1:  # harmonic across y, arithmetic along x
            out[row] = (1.0 / (1.0 / v).mean(axis=3)).mean(axis=1)
        else:
            out[row] = v.mean(axis=(1, 3))
    return out
