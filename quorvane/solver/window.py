"""The window of a solve: the guide's box, layers and invariant axes, walls or PML, margins and the walls' error.

A shape longer than LAYER_WAVELENGTHS wavelengths along an axis is a layer
along it (a slab, a substrate): it neither widens the window nor moves its
centre, and a window may cut it. A cross-section made only of layers
invariant along an axis is solved as the layered problem, one cell across.
Walls bound a guided mode at the cost of the shift of its evanescent tail
(the walls' error, part of every estimate); a PML is used where the mode
leaks into a medium at the window's edge, in a bend, or when asked.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
import numpy as np
import shapely

from .. import metals as _metals
from ..core import solve_on_grid
from ..errors import InputError
from ..geometry import LAYER_WAVELENGTHS, CrossSection, Shape, guide_bounds
from ..grid import Grid, graded_nodes
from ..raster import kept_regions, rasterize
from .slab import highest_guided_index

__all__ = ["LAYER_WAVELENGTHS", "guide_box", "wall_scale"]

Box = tuple[float, float, float, float]




def guide_box(cs: CrossSection, wavelength: float) -> tuple[float, float, float, float]:
    """Bounding box of the guiding shapes, (x_min, x_max, y_min, y_max) in µm (see geometry.guide_bounds)."""
    return guide_bounds(np.array([s.bounds for s in cs.shapes]), wavelength)


# No axis of a grid gets more cells than this: beyond it even a one-dimensional
# strip of cells is out of reach, and the memory check refuses the product anyway.
MAX_AXIS_CELLS = 200_000


@dataclass(frozen=True)
class _Axis:
    """How one axis of the window is laid out for one family."""

    lo: float
    hi: float
    plane: str | None = None  # None, "E" (electric wall) or "M" (magnetic wall)
    plane_at: str | None = None  # "lower" or "upper"
    pml_lower: bool = False
    pml_upper: bool = False

    @property
    def pmc(self) -> bool:
        return self.plane == "M" and self.plane_at == "lower"


# Largest cladding margin solve() chooses around the shapes, in wavelengths.
MAX_MARGIN_WAVELENGTHS = 3.0


# Shift of neff by walls at distance d from the shapes, WALL_ERROR_SCALE * exp(-2 gamma d),
# gamma = k0 sqrt(neff^2 - n_clad^2): fitted on the silicon strip's TM0 (0.24), rounded up.
WALL_ERROR_SCALE = 0.3


def wall_scale(gamma: float, k0: float, neff: float) -> float:
    """The factor of exp(-2 gamma d) in the walls' shift of neff, for a tail decaying as exp(-gamma d).

    A wall at distance d moves beta^2 by 4 gamma^2 T exp(-2 gamma d) for a
    tail holding the share T of the energy (the wall's slope of the field
    squared, integrated over the wall's distance), so neff by
    2 gamma^2 T exp(-2 gamma d) / (k0^2 neff) with T at most 1; twice that
    covers walls so near that the first order falls short (measured on
    slabs between walls that move neff by up to a tenth of its distance to
    the cladding: 1.6 times the first order at most). A slow tail (a mode
    near the cut-off of a cladding or of a layer) bends little at the wall;
    beyond that bound the strip's measured factor holds.
    """
    return min(WALL_ERROR_SCALE, 4.0 * gamma * gamma / (k0 * k0 * max(neff, 1e-12)))


def _invariant_axis(cs: CrossSection, wavelength: float) -> tuple[str, float] | None:
    """("x", x_c) when the cross-section is a stack of layers invariant along x near x_c, ("y", y_c) likewise.

    Every shape must be a layer along the axis (longer than LAYER_WAVELENGTHS
    wavelengths), and over the stretch that all of them share, at least that
    long, every material region must be its own cut through the middle
    extruded along the axis. Such a structure confines nothing along the axis:
    its modes have no field variation along it, and any lateral variation a
    window imposed would be a box harmonic of the layers, not a mode.
    """
    if not cs.shapes:
        return None
    length = LAYER_WAVELENGTHS * wavelength
    b = np.array([s.bounds for s in cs.shapes])
    for axis, (lo_i, hi_i, olo_i, ohi_i) in (("x", (0, 1, 2, 3)), ("y", (2, 3, 0, 1))):
        lo, hi = float(b[:, lo_i].max()), float(b[:, hi_i].min())
        if hi - lo < length:
            continue
        olo, ohi = float(b[:, olo_i].min()) - 1.0, float(b[:, ohi_i].max()) + 1.0
        c = 0.5 * (lo + hi)
        if axis == "x":
            box, line = shapely.box(lo, olo, hi, ohi), shapely.LineString([(c, olo), (c, ohi)])
        else:
            box, line = shapely.box(olo, lo, ohi, hi), shapely.LineString([(olo, c), (ohi, c)])
        ok = True
        for _, g in kept_regions(cs):
            part = g.intersection(box)
            if part.is_empty:
                continue
            cut = part.intersection(line)
            spans = []
            for seg in shapely.get_parts(cut):
                if seg.geom_type != "LineString" or seg.length <= 0:
                    continue
                q = np.asarray(seg.coords)[:, 1 if axis == "x" else 0]
                spans.append((float(q.min()), float(q.max())))
            boxes = [shapely.box(lo, a, hi, z) if axis == "x" else shapely.box(a, lo, z, hi) for a, z in spans]
            extruded = shapely.union_all(boxes) if boxes else shapely.Polygon()
            if part.symmetric_difference(extruded).area > 1e-9 * box.area:
                ok = False
                break
        if ok:
            return axis, c
    return None


def _layer_index(cs: CrossSection, wavelength: float, axis: str, at: float, span: tuple[float, float],
                 step: float, cache: dict | None = None) -> float | None:
    """Highest effective index of a mode guided by the layers that cross the line x = ``at`` (axis "x").

    (axis "y": the line y = ``at``.) Far from the guide a layer that runs
    through the window's wall (a rib's slab) is a slab of its own: it guides
    its own modes, with no variation along it, on one cell across. A mode of
    the structure whose index lies below the highest of them is not confined
    along the axis (it leaks sideways into the layer, or, between walls, is a
    harmonic of the layer's mode across the window), and the evanescent tail
    of a guided one decays along the layer as k0 sqrt(neff^2 - n_layer^2).
    None when no layer crosses the line or the stack guides nothing above the
    media at its ends. ``cache``: results by layer stack (the same stack on
    both sides of a guide is solved once).
    """
    lo, hi = span
    if axis == "x":
        line = shapely.LineString([(at, lo), (at, hi)])
    else:
        line = shapely.LineString([(lo, at), (hi, at)])
    crossing = [s for s in cs.shapes if s.geometry().intersects(line)]
    if not crossing:
        return None
    edges = sorted({e for s in crossing for e in (s.bounds[2:] if axis == "x" else s.bounds[:2]) if lo < e < hi})
    ends = ((at, lo + 1e-9 * (hi - lo)), (at, hi - 1e-9 * (hi - lo))) if axis == "x" else \
        ((lo + 1e-9 * (hi - lo), at), (hi - 1e-9 * (hi - lo), at))
    n_ends = max(_index_at(cs, crossing, wavelength, p) for p in ends)
    n_top = max(s.material.max_index(wavelength) for s in crossing)
    if not n_top > n_ends:
        return None
    # The stack along the line: its faces and the material between each pair of them.
    cuts = [lo] + edges + [hi]
    mids = [0.5 * (a + b) for a, b in zip(cuts, cuts[1:])]
    stack = (axis, lo, hi, step, tuple(edges),
             tuple(_material_at(cs, crossing, (at, m) if axis == "x" else (m, at)) for m in mids))
    try:
        hash(stack)
    except TypeError:  # a material that cannot be a key: solve every line
        cache = None
    if cache is not None and stack in cache:
        return cache[stack]
    found_index = _exact_stack_index(cuts, stack[5], wavelength)
    if found_index is False:
        found_index = _stack_index(cs, wavelength, axis, at, (lo, hi), step, edges, n_top, n_ends)
    if cache is not None:
        cache[stack] = found_index
    return found_index


def _material_at(cs: CrossSection, shapes: Sequence[Shape], point: tuple[float, float]) -> object:
    """The material at ``point`` of the background and ``shapes`` (the last shape covering it)."""
    q = shapely.Point(point)
    found: object = cs.background
    for s in shapes:
        if s.geometry().covers(q):
            found = s.material
    return found


def _isotropic(material: object, wavelength: float) -> tuple[float, float] | None:
    """(eps, mu) of a medium that is isotropic, lossless and positive at ``wavelength``, else None."""
    out = []
    for t in (material.epsilon(wavelength), material.permeability(wavelength)):  # type: ignore[attr-defined]
        v = complex(t[0, 0])
        if not (v.real > 0.0 and abs(v.imag) <= 1e-12 * v.real
                and np.allclose(t, v * np.eye(3), rtol=0.0, atol=1e-12 * v.real)):
            return None
        out.append(v.real)
    return out[0], out[1]


def _exact_stack_index(cuts: Sequence[float], materials: Sequence[object], wavelength: float) -> float | None | bool:
    """The stack's highest guided index from its dispersion relation (solver.slab), or False where that cannot say.

    Taken for isotropic lossless media with one guiding layer; anything else
    (anisotropy, loss, metals, several guiding layers) goes to the grid's
    one-dimensional solve.
    """
    media = [_isotropic(m, wavelength) for m in materials]
    if any(m is None for m in media):
        return False
    layers = [(b - a, e, mu) for (a, b), (e, mu) in zip(zip(cuts, cuts[1:]), media)]  # type: ignore[misc]
    try:
        return highest_guided_index(layers, wavelength)
    except ValueError:
        return False


def _stack_index(cs: CrossSection, wavelength: float, axis: str, at: float, span: tuple[float, float], step: float,
                 edges: list[float], n_top: float, n_ends: float) -> float | None:
    """The highest guided index of the one-dimensional stack along the line, on grids (see _layer_index).

    For the stacks the dispersion relation does not take (anisotropic, lossy
    or metal layers, several guiding layers).
    """
    lo, hi = span
    # Uniform steps h and h/2 with lines on the layers' faces, extrapolated (on
    # a rib's 90 nm slab at h = 20 and 10 nm still 1.6e-4 below the exact index).
    found = []
    for h in (step, step / 2):
        nodes = graded_nodes(lo, hi, fine=h, coarse=h, lines=edges + [lo, hi], max_cells=MAX_AXIS_CELLS)
        cell = np.array([at - 0.5 * h, at + 0.5 * h])
        grid = Grid(cell, nodes) if axis == "x" else Grid(nodes, cell)
        raster = rasterize(cs, grid, wavelength, averaging=True)
        try:
            res = solve_on_grid(grid, raster.eps, raster.mu, wavelength=wavelength, num_modes=2,
                                neff_guess=n_top, tensorial=not raster.diagonal)
        except (ValueError, RuntimeError):
            # (a stack the one-dimensional solve cannot take, e.g. a metal layer
            # whose index bound sits at the guess: no lateral index, as before)
            return None
        guided = [n.real for n in res.neff if n.real > n_ends and abs(n.imag) < 1e-6 * n.real]
        if not guided:
            return None
        found.append(max(guided))
    return found[1] + (found[1] - found[0]) / 3.0


def _index_at(cs: CrossSection, shapes: Sequence[Shape], wavelength: float, point: tuple[float, float]) -> float:
    """The index at ``point`` of the background and ``shapes`` (the last shape covering a point is its material)."""
    q = shapely.Point(point)
    n = cs.background.index(wavelength).real
    for s in shapes:
        if s.geometry().covers(q):
            n = s.material.max_index(wavelength)
    return n


def _check_window_cuts(cs: CrossSection, window: tuple[float, float, float, float], wavelength: float) -> None:
    """Refuse a window whose edge runs through a shape that is not a layer of it.

    A shape cut by the window's edges is a layer when it spans the whole
    window along x (or y) and is longer than LAYER_WAVELENGTHS wavelengths
    that way (a slab to the edges, a substrate below): the walls or the PML
    then bound a medium that goes on beyond them, as intended. Any other cut
    shape (half a strip, or a strip wider than the window) is a different
    waveguide from the one described, and its modes would be silently wrong.
    """
    x0, x1, y0, y1 = window
    length = LAYER_WAVELENGTHS * wavelength
    for i, s in enumerate(cs.shapes):
        sx0, sx1, sy0, sy1 = s.bounds
        cut = sx0 < x0 or sx1 > x1 or sy0 < y0 or sy1 > y1
        layer = ((sx0 <= x0 and sx1 >= x1 and sx1 - sx0 >= length)
                 or (sy0 <= y0 and sy1 >= y1 and sy1 - sy0 >= length))
        if cut and not layer:
            raise InputError(f"the window {window} cuts shape {i} ({type(s).__name__}, x {sx0:g} to {sx1:g}, "
                             f"y {sy0:g} to {sy1:g} µm): the solve would see a different waveguide; enlarge the "
                             f"window to hold the shape, or, if it is a layer running on beyond the window, "
                             f"make it span the window and at least {length:g} µm ({LAYER_WAVELENGTHS:g} "
                             f"wavelengths) long")


def _check_pml_fits(grid: Grid, npml: tuple[int, int], axes: tuple[_Axis, _Axis], thickness: float,
                    window) -> None:
    """Refuse a PML that takes the whole window along an axis, in the user's terms."""
    for n, cells, ax, name, (lo, hi) in ((npml[0], grid.nx, axes[0], "x", window[:2]),
                                         (npml[1], grid.ny, axes[1], "y", window[2:])):
        sides = int(ax.pml_lower) + int(ax.pml_upper)
        if n and sides * n >= cells:
            raise InputError(f"the window {tuple(float(v) for v in window)} is {hi - lo:.4g} µm along {name}, "
                             f"too narrow for a PML of pml_thickness={thickness:g} µm at its ends with room "
                             f"for the guide between; widen the window (or leave window=None), give a "
                             f"smaller pml_thickness, or use boundary='walls'")


def _layered_setup(cs: CrossSection, wavelength: float, b, planes, fine: float, window, bend: bool,
                   metal: bool = False):
    """The invariant axis (or None), the guide box and the mirror planes for it.

    Along an axis of invariance the window is one cell of the finest step
    wide and has no mirror plane. A given window counts as that cell when it
    is no wider than 1.5 finest cells along the axis (a solve repeating
    another's window, at a nearby wavelength); any wider one is solved with
    its walls. A stack with a metal (``metal``) is always solved as the
    stack, one cell wide at the window's centre, with the window's extent
    across the layers: its plasmons are TM, their normal field Ey is
    tangential to walls across the layers and vanishes there, so between
    such walls only box harmonics of a plasmon exist, never the plasmon.
    """
    found = None if bend else _invariant_axis(cs, wavelength)
    if found is None:
        return None, b, planes
    axis, c = found
    if window is not None:
        lo, hi = (window[0], window[1]) if axis == "x" else (window[2], window[3])
        if hi - lo > 1.5 * fine and not metal:
            return None, b, planes
        c = 0.5 * (lo + hi)
        fine = hi - lo if hi - lo <= 1.5 * fine else fine
    half = 0.5 * fine
    if axis == "x":
        return "x", (c - half, c + half, b[2], b[3]), (None, planes[1])
    return "y", (b[0], b[1], c - half, c + half), (planes[0], None)


def _keep_uniform(win, b, uniform: str | None):
    """``win`` with its extent along the invariant axis (if any) that of the one-cell guide box."""
    if uniform == "x":
        return (b[0], b[1], win[2], win[3])
    if uniform == "y":
        return (win[0], win[1], b[2], b[3])
    return win


def _lateral_indices(cs: CrossSection, wavelength: float, b, uniform: str | None,
                     step: float) -> tuple[float | None, float | None]:
    """The highest layer-mode index beyond the guide along x and along y (see _layer_index)."""
    off, reach = 0.5 * wavelength, MAX_MARGIN_WAVELENGTHS * wavelength
    out: list[float | None] = []
    cache: dict = {}
    for axis, lines, span in (("x", (b[0] - off, b[1] + off), (b[2] - reach, b[3] + reach)),
                              ("y", (b[2] - off, b[3] + off), (b[0] - reach, b[1] + reach))):
        if uniform == axis:
            out.append(None)
            continue
        found = [n for at in lines if (n := _layer_index(cs, wavelength, axis, at, span, step, cache)) is not None]
        out.append(max(found) if found else None)
    return out[0], out[1]


def _edge_index(cs: CrossSection, win, wavelength) -> tuple[float, float]:
    """The highest real index on the window's x walls and on its y walls.

    A mode whose index does not exceed it can leak through that wall. A shape
    that spans the whole window along an axis is a layer along it: the field
    it carries towards those walls is guided, not radiated, and it does not count.
    """
    x0, x1, y0, y1 = win
    walls = (shapely.MultiLineString([[(x0, y0), (x0, y1)], [(x1, y0), (x1, y1)]]),
             shapely.MultiLineString([[(x0, y0), (x1, y0)], [(x0, y1), (x1, y1)]]))
    n_bg = cs.background.index(wavelength).real
    out = []
    for axis, wall in enumerate(walls):
        n = n_bg
        for s in cs.shapes:
            sx0, sx1, sy0, sy1 = s.bounds
            spans = (sx0 <= x0 and sx1 >= x1) if axis == 0 else (sy0 <= y0 and sy1 >= y1)
            if not spans and s.geometry().intersects(wall):
                n = max(n, s.material.index(wavelength).real)
        out.append(n)
    return out[0], out[1]


@dataclass
class _DielectricWalls:
    """The walls' shift of neff, WALL_ERROR_SCALE-like factor times exp(-2 gamma d) per walled axis.

    Along each axis with walls and a guide inside the window, each mode moves
    by about wall_scale exp(-2 gamma d) with its own decay (the cladding's, or
    slower as its pre-solve fields show); a medium reaching the wall (``edge``)
    slows the tail, and along a layer the tail has its exact decay.
    """

    k0: float
    n_clad: float
    box: Box
    window: Box
    pml: tuple[bool, bool]
    n_lat: tuple[float | None, float | None]
    edge: tuple[float, float]

    def error(self, neff_re: float, decay: tuple[float, float]) -> float:
        k0, b, win = self.k0, self.box, self.window
        g_clad = k0 * math.sqrt(max(neff_re ** 2 - self.n_clad ** 2, 1e-12))
        err = 0.0
        for with_pml, g, lo, hi, wlo, whi, nl, ne in (
                (self.pml[0], decay[0], b[0], b[1], win[0], win[1], self.n_lat[0], self.edge[0]),
                (self.pml[1], decay[1], b[2], b[3], win[2], win[3], self.n_lat[1], self.edge[1])):
            g = min(g, g_clad)
            if ne > self.n_clad:  # a medium reaching this wall: the tail in it decays more slowly
                g = min(g, k0 * math.sqrt(max(neff_re ** 2 - ne ** 2, 1e-12)))
            if nl is not None:  # the tail along a layer: its exact decay
                g = k0 * math.sqrt(max(neff_re ** 2 - nl ** 2, 1e-12))
            if not with_pml and wlo < lo and hi < whi:
                err += wall_scale(g, k0, neff_re) * math.exp(-2 * g * min(lo - wlo, whi - hi))
        return err


@dataclass
class _MetalWalls:
    """The walls' error of a structure with metals, per mode: wall_scale exp(-2 gamma d) per wall.

    A wall inside metal costs nothing (the window ends many skin depths into
    it); a wall in a dielectric at a distance d from the guide's box (clipped
    to the window, since the window may cut a metal half-space) costs the usual
    evanescent tail, with the mode's own decay or the cladding's, whichever is slower.
    In a layer stack the cladding's decay is the mode's (a fit to the coarse
    pre-solve's tail of a lossy plasmon can be far off).
    """

    k0: float
    n_clad: float
    open_sides: list[tuple[int, float]]  # (axis, distance from the guide) of each wall in a dielectric
    layered: bool = False

    @classmethod
    def build(cls, cs: CrossSection, wavelength: float, win: Box, box: Box, pml: tuple[bool, bool],
              n_clad: float, layered: bool = False) -> _MetalWalls:
        region = _metals._metal_region(cs, wavelength, win)
        x0, x1, y0, y1 = win
        bx0, bx1, by0, by1 = max(box[0], x0), min(box[1], x1), max(box[2], y0), min(box[3], y1)
        sides = []
        if not pml[0]:
            sides += [(0, shapely.LineString([(x0, y0), (x0, y1)]), bx0 - x0),
                      (0, shapely.LineString([(x1, y0), (x1, y1)]), x1 - bx1)]
        if not pml[1]:
            sides += [(1, shapely.LineString([(x0, y0), (x1, y0)]), by0 - y0),
                      (1, shapely.LineString([(x0, y1), (x1, y1)]), y1 - by1)]
        open_sides = [(axis, d) for axis, line, d in sides
                      if d > 0 and (region.is_empty or line.difference(region).length > 1e-9 * line.length)]
        return cls(2 * math.pi / wavelength, n_clad, open_sides, layered)

    def error(self, neff_re: float, decay: tuple[float, float]) -> float:
        k0 = self.k0
        g_clad = k0 * math.sqrt(max(neff_re ** 2 - self.n_clad ** 2, 1e-12))
        out = 0.0
        for axis, d in self.open_sides:
            g = g_clad if self.layered else min(decay[axis], g_clad)
            # The tail in the dielectric shifts neff as in any guide (see wall_scale).
            # The metal's share of the normalisation, the integral of |H|^2 / eps, is
            # negative: a flat plasmon's tail holds 1 / (1 - (ed/em)^2) of it, within
            # the factor two of wall_scale away from the resonance em = -ed.
            out += wall_scale(g, k0, neff_re) * math.exp(-2 * g * d)
        return out
