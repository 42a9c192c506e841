"""The boundary and window of the fine grids, from the pre-solve's modes, and the walls' error of each mode.

Walls when the modes are guided (they cost no accuracy once the window holds
the evanescent tail); a PML when the physics needs one: leakage into a medium
at the window's edge whose index reaches the mode's, a bend, or when asked.
The margin follows the slowest decay of a wanted mode; the walls' remaining
shift of each mode's index is part of its error estimate.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

from .. import metals as _metals
from ..bend.transform import bend_window_x, wall_height
from ..errors import InputError
from .classify import _field_decay, _floors
from .grids import _Plan, fine_grading, half_steps
from .presolve import _Presolve
from .problem import _Problem
from .window import (MAX_MARGIN_WAVELENGTHS, WALL_ERROR_SCALE, Box, _DielectricWalls, _edge_index, _keep_uniform,
                     _lateral_indices, _MetalWalls, wall_scale)

__all__: list[str] = []


@dataclass
class _Boundary:
    """The fine grids' window and its boundary, and the indices that decided them."""

    window: Box
    pml: tuple[bool, bool]
    edge: tuple[float, float]  # the highest index at the pre-solve window's x walls and y walls
    n_lat: tuple[float | None, float | None]  # the layer-mode index beyond the guide along x, y
    n_low: float  # the lowest wanted index that sizes the window
    n_top: float  # the highest wanted index
    margin_x: float = 0.0  # the chosen x margin (µm) of a window solve() sized

    @property
    def use_pml(self) -> bool:
        return self.pml[0] or self.pml[1]


def choose_boundary(p: _Problem, pre: _Presolve) -> _Boundary:
    """Walls or PML along each axis, and the window, from the decay of the least confined wanted mode."""
    cs, wavelength, b, opts = p.cs, p.wavelength, p.box, p.options
    n_bg, wanted = pre.n_bg, pre.wanted
    # Layers running through the walls (a rib's slab) guide modes of their own;
    # below the highest of them nothing is confined along that axis.
    n_lat = _lateral_indices(cs, wavelength, b, p.uniform, max(pre.pre_fine / 2, p.fine))
    floor0 = -math.inf if opts.boundary == "pml" else max([n_bg, *(n for n in n_lat if n is not None)])
    # Candidates the coarse grid put below the background (or a layer's own
    # mode) do not size the window.
    n_low = min([w[0] for w in wanted if w[0] > floor0] or [max(w[0] for w in wanted)])
    n_top = max(w[0] for w in wanted)
    edge = _wall_indices(p, pre)
    out = _Boundary(pre.window or b, _pml_axes(p, edge, n_bg, n_low), edge, n_lat, n_low, n_top)
    gamma_x, gamma_y = _slowest_decay(p, pre, out, floor0)
    if pre.window is None:
        lo_x = _margin(p, gamma_x, n_low, pre)
        lo_y = _margin(p, gamma_y, n_low, pre)
        out.margin_x = lo_x
        out.window = _keep_uniform(_sized_window(p, pre, out, (lo_x, lo_x, lo_y, lo_y)), b, p.uniform)
    else:
        out.window = _keep_uniform(pre.window, b, p.uniform)
    return out


def _wall_indices(p: _Problem, pre: _Presolve) -> tuple[float, float]:
    """The highest index at the pre-solve window's x walls and y walls (with metals: of the media radiation enters)."""
    cs, wavelength = p.cs, p.wavelength
    if p.has_metal:
        ex, ey = (_metals.radiation_index(cs, pre.pre_window, wavelength, (a,)) if a != p.uniform else 0.0
                  for a in ("x", "y"))
        return ex, ey
    return _edge_index(cs, pre.pre_window, wavelength)


def _pml_axes(p: _Problem, edge: tuple[float, float], n_bg: float, n_low: float) -> tuple[bool, bool]:
    """Whether a PML bounds the x ends and the y ends: asked for, a bend's outer side, or a leak through a wall.

    Leakage needs a medium of higher index than the background at a wall,
    reaching the lowest wanted index; an axis of invariance has no ends.
    """
    boundary = p.options.boundary
    leaky_x = edge[0] > n_bg and edge[0] >= n_low - 1e-6
    leaky_y = edge[1] > n_bg and edge[1] >= n_low - 1e-6
    pml_x = boundary == "pml" or (boundary == "auto" and leaky_x) or p.options.bend_radius is not None
    pml_y = boundary == "pml" or (boundary == "auto" and leaky_y)
    return pml_x and p.uniform != "x", pml_y and p.uniform != "y"


def _slowest_decay(p: _Problem, pre: _Presolve, bnd: _Boundary, floor0: float) -> tuple[float, float]:
    """Decay (1/µm) of the least confined wanted mode along x and y.

    In the cladding at most k0 sqrt(n^2 - n_clad^2), and slower where the tail
    runs in a layer (a rib's slab), as the pre-solve's own fields show.
    """
    k0, n_low, n_bg, n_lat = p.k0, bnd.n_low, pre.n_bg, bnd.n_lat
    (edge_x, edge_y), (pml_x, pml_y) = bnd.edge, bnd.pml
    gamma_clad = k0 * math.sqrt(max(n_low ** 2 - n_bg ** 2, 1e-12))
    gamma_x, gamma_y = gamma_clad, gamma_clad
    for _, name, m in pre.wanted if pre.pre else ():
        if pre.pre[name].neff[m].real <= floor0:
            continue  # (not guided, or not yet known to be: the fine grids decide)
        gx_m, gy_m = _field_decay(pre.pre[name], m, p.box)
        gamma_x, gamma_y = min(gamma_x, gx_m), min(gamma_y, gy_m)
    # Along a layer the tail decays as k0 sqrt(n^2 - n_layer^2) exactly; a
    # coarse walled pre-solve flattens that slow tail, so its fit is not used.
    if n_lat[0] is not None:
        gamma_x = min(gamma_clad, k0 * math.sqrt(max(n_low ** 2 - n_lat[0] ** 2, 1e-12)))
    if n_lat[1] is not None:
        gamma_y = min(gamma_clad, k0 * math.sqrt(max(n_low ** 2 - n_lat[1] ** 2, 1e-12)))
    # A medium of higher index than the background at a wall (a substrate below
    # the guide) holds a tail that decays no faster than k0 sqrt(n^2 - n_medium^2).
    if edge_x > n_bg and not pml_x:
        gamma_x = min(gamma_x, k0 * math.sqrt(max(n_low ** 2 - edge_x ** 2, 1e-12)))
    if edge_y > n_bg and not pml_y:
        gamma_y = min(gamma_y, k0 * math.sqrt(max(n_low ** 2 - edge_y ** 2, 1e-12)))
    return gamma_x, gamma_y


#: The margin's cap in units of the guide's own decay length 1 / (k0 sqrt(n_guide^2 - n_bg^2)), the fastest
#: any of its guided modes decays at: a mode whose tail decays at sqrt(b) times that rate (b its normalised
#: index, (neff^2 - n_bg^2) / (n_guide^2 - n_bg^2)) is held to a tenth of tol down to b of about 0.05 (tol 1e-3)
#: or 0.1 (1e-4). For high-contrast guides the wavelength cap is the larger one (silicon in silica: 0.9 µm
#: against 4.65 µm at 1.55 µm); a weakly guiding one (a fibre, Delta n = 0.006: decay length 1.8 µm) needs
#: margins of several wavelengths far from its cut-off, which the graded cladding cells make cheap (the
#: fundamental mode of a 4.1 µm fibre needs 7.1 µm: five more 0.5 µm cells on each side).
MARGIN_DECAY_LENGTHS = 12.0


def _margin(p: _Problem, gamma: float, n_low: float, pre: _Presolve) -> float:
    """The cladding margin (µm) that keeps the walls' shift of a tail decaying as exp(-gamma d) a tenth of the target.

    The walls move neff by about WALL_ERROR_SCALE * exp(-2 gamma d) at a distance d
    from the shapes (measured on the strip's TM0). A mode near cut-off decays so
    slowly that the margin would grow without bound; past the larger of
    MAX_MARGIN_WAVELENGTHS and MARGIN_DECAY_LENGTHS of the guide's own decay
    length the walls' error is reported instead.
    """
    target = p.options.tol if p.options.tol is not None else 1e-4
    # (the walls' error of a structure with metals keeps the measured factor: see _MetalWalls)
    scale = WALL_ERROR_SCALE if p.has_metal else wall_scale(gamma, p.k0, n_low)
    m = math.log(max(10 * scale / target, 10.0)) / (2 * max(gamma, 1e-6)) + 0.5 * pre.pre_fine
    # (a 1-D problem affords a wide margin: its cells cost next to nothing)
    cap = MAX_MARGIN_WAVELENGTHS * p.wavelength * (4.0 if p.layered else 1.0)
    if not p.has_metal and pre.n_guide > pre.n_bg:
        cap = max(cap, MARGIN_DECAY_LENGTHS / (p.k0 * math.sqrt(float(pre.n_guide) ** 2 - float(pre.n_bg) ** 2)))
    return min(max(m, 0.25 * p.wavelength), cap)


def _sized_window(p: _Problem, pre: _Presolve, bnd: _Boundary, margins: tuple[float, float, float, float]) -> Box:
    """The box about the guide with ``margins`` (lower x, upper x, lower y, upper y), PML outside them."""
    b, wavelength = p.box, p.wavelength
    lo_x, hi_x, lo_y, hi_y = margins
    pml_x, pml_y = bnd.pml
    # A leaky wall must see the medium the mode leaks into: the window reaches
    # a little way into a detached high-index layer, and its PML lies inside it.
    for s_ in pre.detached:
        sx0, sx1, sy0, sy1 = s_.bounds
        reach = 0.25 * wavelength
        if pml_y and sy1 <= b[2]:
            lo_y = max(lo_y, b[2] - sy1 + reach)
        if pml_y and sy0 >= b[3]:
            hi_y = max(hi_y, sy0 - b[3] + reach)
        if pml_x and sx1 <= b[0]:
            lo_x = max(lo_x, b[0] - sx1 + reach)
        if pml_x and sx0 >= b[1]:
            hi_x = max(hi_x, sx0 - b[1] + reach)
    px, py = (p.pml_thickness if pml_x else 0.0), (p.pml_thickness if pml_y else 0.0)
    win = (b[0] - lo_x - px, b[1] + hi_x + px, b[2] - lo_y - py, b[3] + hi_y + py)
    if p.has_metal:
        win = _metals.metal_window(p.cs, win, wavelength, (px, py))
    return win


def bend_window(p: _Problem, pre: _Presolve, bnd: _Boundary) -> None:
    """A bend's window: the PML beyond the caustic on the outer side, tall walls; refused past the centre."""
    radius = p.options.bend_radius
    if radius is None:
        return
    b, win = p.box, bnd.window
    if pre.window is None:
        # Inner side: the evanescent margin; outer side: the PML beyond the caustic of
        # the straight guide's highest wanted index (bend.transform explains the choices).
        win = (*bend_window_x((b[0], b[1]), bnd.n_top, pre.n_bg, radius, p.wavelength, bnd.margin_x,
                              p.pml_thickness), win[2], win[3])
        if not bnd.pml[1]:  # y walls: tall enough not to lower the index the radiation sees
            half = max(0.5 * wall_height(bnd.n_top, pre.n_bg, p.wavelength), 0.5 * (win[3] - win[2]))
            win = (win[0], win[1], 0.5 * (b[2] + b[3]) - half, 0.5 * (b[2] + b[3]) + half)
    if win[0] <= -radius:
        raise InputError(f"the window reaches x = {win[0]:.4g} µm, at or beyond the bend's centre of "
                         f"curvature x = -bend_radius = {-radius:g} µm; give a larger bend_radius "
                         f"or a window with x_min > {-radius:g}")
    bnd.window = win


@dataclass
class _WallErrors:
    """The walls' error of every wanted mode, per family in the order of its index, and each mode's decay."""

    model: _DielectricWalls | _MetalWalls
    errors: dict[str, list[float]] = field(default_factory=dict)
    decays: dict[str, list[tuple[float, float]]] = field(default_factory=dict)

    @classmethod
    def build(cls, p: _Problem, pre: _Presolve, bnd: _Boundary) -> _WallErrors:
        win, pml = bnd.window, bnd.pml
        model: _DielectricWalls | _MetalWalls
        if p.has_metal:  # a wall inside the metal costs nothing
            model = _MetalWalls.build(p.cs, p.wavelength, win, p.box,
                                      (pml[0] or p.layered == "x", pml[1] or p.layered == "y"), pre.n_bg,
                                      p.layered is not None)
        else:
            model = _DielectricWalls(p.k0, pre.n_bg, p.box, win, pml, bnd.n_lat, _edge_index(p.cs, win, p.wavelength))
        out = cls(model)
        for neff_re, name, m in pre.wanted:
            decay = _field_decay(pre.pre[name], m, p.box) if pre.pre else (math.inf, math.inf)
            out.errors.setdefault(name, []).append(model.error(neff_re, decay))
            out.decays.setdefault(name, []).append(decay)
        return out

    def follow(self, window: Box) -> None:
        """Measure the dielectric walls' distances in ``window`` (a bend's final one) from now on.

        (The metal walls keep the open sides found in the window they were built in.)
        """
        if isinstance(self.model, _DielectricWalls):
            self.model.window = window

    @property
    def window_error(self) -> float:
        return max((e for v in self.errors.values() for e in v), default=0.0)

    def keep(self, name: str, count: int) -> None:
        """Keep the first ``count`` modes of family ``name`` (the others are not guided)."""
        self.errors[name] = self.errors[name][:count]
        self.decays[name] = self.decays[name][:count]

    def of(self, name: str, taken: int) -> float:
        """The walls' error of the family's ``taken``-th mode (its last known one beyond)."""
        return self.errors[name][min(taken, len(self.errors[name]) - 1)]

    def refresh(self, est: dict) -> None:
        """The errors again from the grids' indices of the extrapolated modes in ``est``.

        The coarse pre-solve's index of a mode near a cut-off (of the cladding
        or of a layer) lies low, and the decay from it too slow: once the
        grids give the index, the wall error follows from it.
        """
        seen: dict[str, int] = {}
        for name, m in est["keys"]:
            i = seen.get(name, 0)
            seen[name] = i + 1
            if (name, m) in est["neff"] and i < len(self.errors[name]):
                self.errors[name][i] = self.model.error(est["neff"][(name, m)].real, self.decays[name][i])


def fine_plan(p: _Problem, pre: _Presolve, bnd: _Boundary) -> _Plan:
    """The settings of the nested fine grids."""
    opts, wavelength = p.options, p.wavelength
    (edge_x, edge_y), (pml_x, pml_y) = bnd.edge, bnd.pml
    grading = fine_grading(p.corners, p.coarse_start, opts.tol, p.cs, bnd.window)
    return _Plan(p.cs, wavelength, p.num_modes, bnd.window, p.planes, bnd.pml, p.pml_thickness,
                 opts.averaging, p.fine, opts.grading, opts.growth, dict(opts.core_options), opts.bend_radius,
                 pre.guide,
                 # With a layer the outgoing wave must be resolved where it travels (ten
                 # cells per local wavelength) and the layer needs cells to grade in.
                 min(wavelength / (10.0 * max(edge_x if pml_x else 0.0, edge_y if pml_y else 0.0, 1.0)),
                     p.pml_thickness / 8.0) if bnd.use_pml else math.inf,
                 # Cladding cells scale with the resolution: grids of two resolutions
                 # are one mapping, and a single grid converges at second order.
                 ramp_scale=p.grid_scale, uniform=p.uniform, corner_grading=grading,
                 half_steps=half_steps(p.corners, p.coarse_start, opts.tol, grading))


def guidance_floors(p: _Problem, pre: _Presolve, bnd: _Boundary) -> tuple[list[tuple[float, str]], float]:
    """The floors of guidance in the final window (see classify._floors) and the highest of them."""
    edge_floor = _edge_index(p.cs, bnd.window, p.wavelength)
    if p.has_metal:
        # A metal at a wall takes no radiation (a lossy one's Re n may well exceed the
        # dielectric's): only the non-metal media there count, and of those, as
        # without metals, not a layer running along the wall (its field is guided).
        ex, ey = (min(e, _metals.radiation_index(p.cs, bnd.window, p.wavelength, (a,)))
                  for e, a in zip(edge_floor, ("x", "y")))
        edge_floor = (ex, ey)
    floors = _floors(pre.n_bg, edge_floor, bnd.n_lat, bnd.pml, p.uniform)
    n_floor = -math.inf if p.options.boundary == "pml" else max(f[0] for f in floors)
    return floors, n_floor
