"""The plan of one solve, each family's graded grid at each level, and one core solve on it.

A level's grid has node lines on every edge of the shapes, cells of the
finest step near them and growing by ``growth`` into the cladding; a
refinement r divides every cell of the first grid in r (r = 1.5 on grids
with half steps: three cells for each pair), so the levels are nested and
their indices extrapolate. A core solve rasterises the media (transformed for a bend),
sets the PML, starts the eigen iteration from the previous grid's modes and
returns the family's eigenpairs.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np

from .. import metals as _metals
from ..bend.transform import bend_transform
from ..constants import H_SCALE
from ..core import solve_on_grid
from ..geometry import CrossSection
from ..grid import Grid, corner_graded, graded_nodes, sampler
from ..modes import Mode
from ..raster import rasterize
from .window import MAX_AXIS_CELLS, _Axis, _check_pml_fits

__all__ = ["default_resolution"]


def default_resolution(cs: CrossSection, wavelength: float) -> float:
    """The finest cell solve() starts from (µm): a quarter of the thinnest feature, at most λ / (16 n_max)."""
    n_max = max(m.max_index(wavelength) for m in cs.materials)
    min_feature = min(s.min_feature() for s in cs.shapes)
    return min(min_feature / 4.0, wavelength / (16.0 * n_max))


# Krylov dimension: max(_KRYLOV_DIM, 2 k + 4) for k modes. Started from the
# previous grid's (or sweep point's) modes, one or two restarts of a small space
# converge. Measured on the strip: one mode on 168 x 120 cells took 0.46 s at
# 4 and 6, 0.50 at 8, 0.61 at 12 and 0.81 at 16; a 21-point wavelength sweep
# of two modes and a spare on 200 x 160 cells took 65 s serial at this rule
# and 88 s at 8 per mode (one warm two-mode point: 2.2 s at 8, 1.95 at 16).
_KRYLOV_DIM = 6


@dataclass
class _Plan:
    cs: CrossSection
    wavelength: float
    num_modes: int
    window: tuple[float, float, float, float]
    planes: tuple[float | None, float | None]
    pml: tuple[bool, bool]  # on the x ends, on the y ends
    pml_thickness: float
    averaging: bool
    fine: float
    coarse_ratio: float
    growth: float = 1.2
    core_options: dict = field(default_factory=dict)
    bend_radius: float | None = None
    guide: tuple[float, float, float, float] | None = None  # the guide's box with a margin
    coarse_cap: float = math.inf  # largest cell anywhere (µm)
    ramp_scale: float | None = None  # length over which cells grow by `growth` - 1 of themselves
    uniform: str | None = None  # "x" or "y": the structure is invariant along it (one cell across)
    # (beta, reach in finest cells) of the grading towards the corner lines, or None (fine_grading)
    corner_grading: tuple[float, float] | None = None
    # The nested grids sample the mapping of twice the first step, twice as densely: every
    # segment between node lines then holds an even count of first-grid cells, and
    # refinement 1.5 (three cells for every two of the first grid) is nested too (half_steps).
    half_steps: bool = False
    # The grids built so far, by axes and refinement (a plan is never changed once made).
    grids: dict = field(default_factory=dict, repr=False, compare=False)

    def __getstate__(self) -> dict:
        # (a plan sent to a worker with a family's task leaves the grids it keeps behind)
        return {**self.__dict__, "grids": {}}


def plan_tensorial(plan: _Plan) -> bool:
    """Whether a material of the plan has off-diagonal ε or μ at its wavelength (kept on the plan, which never
    changes once made: asked for every family's memory and every level's call)."""
    known = plan.__dict__.get("_tensorial")
    if known is None:
        known = plan.__dict__["_tensorial"] = not all(m.is_diagonal(plan.wavelength) for m in plan.cs.materials)
    return known


def _axes_for(plan: _Plan, px: str | None, py: str | None) -> tuple[_Axis, _Axis]:
    out: list[_Axis] = []
    (x0, x1, y0, y1) = plan.window
    for (lo, hi), plane_c, kind, pml in (((x0, x1), plan.planes[0], px, plan.pml[0]),
                                         ((y0, y1), plan.planes[1], py, plan.pml[1])):
        if kind is None:
            lower = pml and not (plan.bend_radius is not None and not out)
            out.append(_Axis(lo, hi, None, None, lower, pml))
            continue
        assert plane_c is not None  # (a family has a plane only where the geometry has one)
        if kind == "M" or pml:
            # A magnetic plane is the core's mirror wall at the lower end; with a
            # layer on this axis an electric plane must sit there too (the upper
            # end always carries the layer), as the plain zero-field wall.
            out.append(_Axis(plane_c, hi, kind, "lower", False, pml))
        else:
            out.append(_Axis(lo, plane_c, kind, "upper", False, False))
    return out[0], out[1]


# Grading of the node lines towards the shapes' edge lines, where the corners sit
# (grid.corner_graded): (beta, reach in finest cells), or None. With beta = 2 the
# index converges at second order again (observed p = 1.98-2.05 on the strip,
# rib, coupler and silicon nitride strip, 1.84-1.95 on the slot, against
# 1.62-2.4 ungraded), and the h^2 extrapolation of the second and third grids
# is 3-40 x closer at equal cells; the first grid's extrapolated error may
# change sign, which the graded grids' estimate allows for (estimate.py). A
# reach of six cells rather than three halves that first error on the strip
# (5.6e-5 against 1.1e-4 at tol=1e-4), which lets three grids (1, 2, 3) meet
# 1e-4 where the plain grids need (1, 2, 4); beta = 3 leaves the first pair
# 1e-4 off (bench/bench_estimator.py --grading).
CORNER_GRADING: tuple[float, float] | None = (2.0, 6.0)
# Graded grids only where tol is at most this: at looser tolerances two plain grids
# decide (the corners' bracket), and the grading, which moves cells from the
# shapes' interiors to their corner lines, makes the first two grids' values
# further apart and the bracket larger (the strip's TE0 at the default tol would
# take a third grid).
GRADED_TOL = 3e-4


def fine_grading(corners: float | None, coarse_start: bool, tol: float | None,
                 cs: CrossSection | None = None,
                 window: tuple[float, float, float, float] | None = None) -> tuple[float, float] | None:
    """The corner grading of a solve's nested fine grids: CORNER_GRADING where it pays and is understood.

    Only right-angled interfaces of isotropic dielectrics (``corners``, the
    order of their index error) have the corner singularity the grading
    removes and the estimate that relies on it, and only where a corner lies
    inside the ``window`` (a slab clipped by the window has none: its
    straight interfaces converge at second order on the plain grids); a
    first grid coarser than the estimate trusts (``coarse_start``) keeps the
    plain grids, and so does a tol above GRADED_TOL (or none).
    """
    if corners is None or coarse_start or tol is None or tol > GRADED_TOL:
        return None
    if cs is not None and window is not None and not _corner_inside(cs, window):
        return None
    return CORNER_GRADING


def half_steps(corners: float | None, coarse_start: bool, tol: float | None,
               grading: tuple[float, float] | None) -> bool:
    """Whether a solve's nested fine grids allow refinement 1.5 (``_Plan.half_steps``).

    A solve by tol on right-angled interfaces of isotropic dielectrics takes
    three grids at least (levels._two_grid_unbounded), and the third costs
    least as the grid between the first two: refinements 1, 1.5, 2 sum to
    7.25 times the first grid's cells, 1, 2, 3 to 14. Only above GRADED_TOL:
    the graded grids' estimate relies on refinements 1, 2, 3, and so do
    tighter tolerances on plain grids (the strip at tol=1e-4 meets it on 1,
    2, 3, and took a fourth grid at 6 after 1, 1.5); without tol one grid is
    solved at ``resolution`` as given.
    """
    return corners is not None and not coarse_start and tol is not None and tol > GRADED_TOL and grading is None


def _corner_inside(cs: CrossSection, window: tuple[float, float, float, float]) -> bool:
    """Whether a vertex of a shape's outline lies strictly inside the window."""
    x0, x1, y0, y1 = window
    for s in cs.shapes:
        g = s.geometry()
        for poly in getattr(g, "geoms", [g]):
            for ring in [poly.exterior, *poly.interiors]:
                xy = np.asarray(ring.coords)
                if np.any((xy[:, 0] > x0) & (xy[:, 0] < x1) & (xy[:, 1] > y0) & (xy[:, 1] < y1)):
                    return True
    return False


def _axis_nodes(plan: _Plan, ax: _Axis, lines: Sequence[float], feats, refine: float, surfaces=()) -> np.ndarray:
    coarse = max(plan.fine, min(plan.fine * plan.coarse_ratio, plan.coarse_cap))
    if plan.half_steps and not len(surfaces):
        # The step field of twice the first step (the same ramp length, so every step is
        # exactly doubled) rounds each segment to a whole number of its own cells, which
        # refinement 2 halves: the first grid, and refinement r its 2 r-fold subdivision.
        nodes = graded_nodes(ax.lo, ax.hi, fine=2.0 * plan.fine, coarse=2.0 * coarse,
                             ramp_scale=plan.ramp_scale if plan.ramp_scale is not None else plan.fine,
                             lines=list(lines) + [ax.lo, ax.hi], features=feats,
                             growth=plan.growth, refine=_half_units(refine), max_cells=MAX_AXIS_CELLS)
    else:
        nodes = graded_nodes(ax.lo, ax.hi, fine=plan.fine, coarse=coarse, ramp_scale=plan.ramp_scale,
                             lines=list(lines) + [ax.lo, ax.hi], features=feats,
                             growth=plan.growth, refine=_whole(refine), max_cells=MAX_AXIS_CELLS, surfaces=surfaces)
    if plan.corner_grading is not None and not len(surfaces):
        beta, cells = plan.corner_grading
        nodes = corner_graded(nodes, [c for c in lines if ax.lo < c < ax.hi], cells * plan.fine, beta)
    return nodes


def _half_units(refine: float) -> int:
    """A refinement of the first grid as cells of the doubled step: 2 refine, a whole number."""
    twice = 2.0 * float(refine)
    if not (twice >= 2.0 and abs(twice - round(twice)) < 1e-9):
        raise ValueError(f"a refinement of the first grid must be a multiple of 1/2 and at least 1, got {refine!r}")
    return int(round(twice))


def _whole(refine: float) -> int:
    """A refinement of grids without half steps: a whole number."""
    if abs(float(refine) - round(float(refine))) > 1e-9 or refine < 1:
        raise ValueError(f"refinement {refine!r} is nested only on grids with half steps (a solve by tol of a "
                         f"right-angled dielectric structure on plain grids); give whole refinements")
    return int(round(float(refine)))


def _metal_grading(plan: _Plan, axis: str) -> list:
    """Skin-depth cells at the metal surfaces along ``axis`` (empty without metals)."""
    if not _metals.metals_of(plan.cs, plan.wavelength):
        return []
    scale = plan.fine / default_resolution(plan.cs, plan.wavelength)
    slope = (plan.growth - 1.0) * plan.fine / (plan.ramp_scale or plan.fine)
    return _metals.metal_surfaces(plan.cs, plan.wavelength, axis, scale, slope)


def _pml_cells(nodes: np.ndarray, thickness: float, lower: bool, upper: bool) -> int:
    """Cells of the layer: the outermost cells spanning ``thickness`` (the larger count of the two ends)."""
    n = 0
    if upper:
        n = max(n, int(np.searchsorted(-(nodes[::-1] - nodes[-1]), thickness - 1e-12)))
    if lower:
        n = max(n, int(np.searchsorted(nodes - nodes[0], thickness - 1e-12)))
    return max(n, 1) if (lower or upper) else 0


@dataclass
class _FamilySolve:
    family: str
    axes: tuple[_Axis, _Axis]
    grid: Grid
    npml: tuple[int, int]
    neff: np.ndarray
    fields: list[dict]
    residuals: list[float]
    method: str
    seconds: float
    guide: tuple[float, float, float, float] | None = None
    # What classify._classify found of each eigenpair (asked again at every step of the levels).
    classified: dict = field(default_factory=dict, init=False, repr=False, compare=False)
    # Which mode of a coarser solve each eigenpair continues (levels._match), by that solve's identity.
    matched: dict = field(default_factory=dict, init=False, repr=False, compare=False)
    # Each wanted mode's extrapolation down a chain ending here (levels._family_extrapolation), by the chain.
    extrapolated: dict = field(default_factory=dict, init=False, repr=False, compare=False)


def _grid_for(plan: _Plan, axes: tuple[_Axis, _Axis], refine: float) -> Grid:
    key = (axes[0], axes[1], float(refine))
    grid = plan.grids.get(key)
    if grid is None:
        grid = plan.grids[key] = _build_grid(plan, axes, refine)
    return grid


def _build_grid(plan: _Plan, axes: tuple[_Axis, _Axis], refine: float) -> Grid:
    ex, ey = plan.cs.edges()
    fx: list[tuple[float, float]] = []
    fy: list[tuple[float, float]] = []
    for s in plan.cs.shapes:
        bx0, bx1, by0, by1 = s.bounds
        if _metals.is_metal(s.material, plan.wavelength):
            # The field only enters a metal by a few skin depths: its surfaces are
            # features (with their own finer cells), its interior is not.
            sx, sy = s.edges()
            fx.extend((e, e) for e in (sx or (bx0, bx1)))
            fy.extend((e, e) for e in (sy or (by0, by1)))
            continue
        fx.append((bx0, bx1))
        fy.append((by0, by1))
    # Along an axis of invariance one cell: the derivatives along it vanish
    # identically (kx = 0 or ky = 0), the exact problem of a layer stack.
    if plan.uniform == "x":
        xs = np.array([axes[0].lo, axes[0].hi])
    else:
        xs = _axis_nodes(plan, axes[0], ex, _clip_features(fx, axes[0], ex), refine, _metal_grading(plan, "x"))
    if plan.uniform == "y":
        ys = np.array([axes[1].lo, axes[1].hi])
    else:
        ys = _axis_nodes(plan, axes[1], ey, _clip_features(fy, axes[1], ey), refine, _metal_grading(plan, "y"))
    return Grid(xs, ys)


def _clip_features(feats: list[tuple[float, float]], ax: _Axis, edges: Sequence[float]) -> list[tuple[float, float]]:
    """The features along an axis, a shape spanning the whole window replaced by its edges inside it.

    Shapes much larger than the window (substrates, slabs) don't make the whole
    axis fine: their edges inside the window still get node lines and a fine
    neighbourhood.
    """
    out: list[tuple[float, float]] = []
    for a, b in feats:
        if a <= ax.lo and b >= ax.hi:
            out.extend((e, e) for e in edges if ax.lo < e < ax.hi)
        else:
            out.append((a, b))
    return out


@dataclass
class _Start:
    """A start vector of the eigen iteration in both operators' unknowns.

    ``e`` is [Ex; Ey] (the diagonal operator's unknowns, 2N); ``h`` the
    tensorial operator's magnetic unknowns [Hx; Hy] on the same scale, or
    None for a start without magnetic field (a Gaussian), whose H then
    follows from E by the plane-wave relation of the guessed index.
    """

    e: np.ndarray
    h: np.ndarray | None = None

    def vector(self, tensorial: bool, neff: float, direction: str = "+") -> np.ndarray:
        if not tensorial:
            return self.e / np.linalg.norm(self.e)
        n = self.e.size // 2
        if self.h is None:
            # A forward plane wave of index n_g: Hy = n_g Ex / eta0 and Hx = -n_g Ey / eta0,
            # i.e. x_Hy = i n_g Ex and x_Hx = -i n_g Ey in the core's unknowns.
            h = np.concatenate([-1j * neff * self.e[n:], 1j * neff * self.e[:n]])
        else:
            # The core negates Hx and Hy of a backward solve after the eigen iteration.
            h = self.h if direction != "-" else -self.h
        vec = np.concatenate([self.e, h])
        return vec / np.linalg.norm(vec)


def _start_vector(grid: Grid, previous: Sequence[dict], prev_grid: Grid | None, centre) -> _Start | None:
    """A start vector: the previous modes interpolated and summed, or a Gaussian at the core."""
    ex_x, ex_y = grid.component_axes("ex")
    ey_x, ey_y = grid.component_axes("ey")
    h = None
    if previous and prev_grid is not None:
        total_x = np.zeros(grid.shape, dtype=complex)
        total_y = np.zeros(grid.shape, dtype=complex)
        total_hx = np.zeros(grid.shape, dtype=complex)
        total_hy = np.zeros(grid.shape, dtype=complex)
        # Hx sits with Ey and Hy with Ex on the staggered grid: one interpolation carries each pair.
        at_ex, at_ey = sampler(prev_grid, "ex", ex_x, ex_y), sampler(prev_grid, "ey", ey_x, ey_y)
        for f in previous:
            ax = at_ex(f["ex"])
            ay = at_ey(f["ey"])
            nrm = math.sqrt(float(np.sum(np.abs(ax) ** 2) + np.sum(np.abs(ay) ** 2)))
            if nrm > 0:
                total_x += ax / nrm
                total_y += ay / nrm
                total_hx += at_ey(f["hx"]) / nrm
                total_hy += at_ex(f["hy"]) / nrm
        vec = np.concatenate([total_x.reshape(-1), total_y.reshape(-1)])
        h = 1j / H_SCALE * np.concatenate([total_hx.reshape(-1), total_hy.reshape(-1)])
    else:
        cx, cy, wx, wy = centre
        gx = np.exp(-(((ex_x[:, None] - cx) / wx) ** 2 + ((ex_y[None, :] - cy) / wy) ** 2))
        gy = np.exp(-(((ey_x[:, None] - cx) / wx) ** 2 + ((ey_y[None, :] - cy) / wy) ** 2))
        vec = np.concatenate([gx.reshape(-1), gy.reshape(-1)]).astype(complex)
    nrm = float(np.linalg.norm(vec))
    if not (nrm > 0 and math.isfinite(nrm)):
        return None
    if h is not None and not np.all(np.isfinite(h)):
        h = None
    return _Start(vec, h)


def _fold_start(modes: Sequence[Mode], family: str, grid: Grid) -> _Start | None:
    """A start vector on a family's reduced grid from full-window modes of that family."""
    same = [m for m in modes if m.family == family]
    if not same:
        return None
    return _start_vector(grid, [m.fields for m in same], same[0].grid, None)


def _core_solve(plan: _Plan, axes: tuple[_Axis, _Axis], grid: Grid, count: int, guess: float,
                start: _Start | None, family: str, pml_on: bool,
                eigen_tolerance: float | None = None) -> _FamilySolve:
    """One family's core solve on ``grid``. ``eigen_tolerance``: the Arnoldi tolerance of a diagonal
    medium's call (a tensorial or ``arithmetic="complex"`` call keeps the core's 1e-10). A diagonal
    medium's real operator is factored by KLU below 4,000 unknowns (``real_lu="auto"``): the pre-solve's
    and the first levels' grids, where it factors 1.3-2.4x and solves 1.2-1.4x faster than UMFPACK."""
    raster = rasterize(plan.cs, grid, plan.wavelength, averaging=plan.averaging)
    if plan.bend_radius is not None:
        raster = bend_transform(raster, plan.bend_radius)
    ax, ay = axes
    npml_x = _pml_cells(grid.x, plan.pml_thickness, ax.pml_lower, ax.pml_upper) if pml_on else 0
    npml_y = _pml_cells(grid.y, plan.pml_thickness, ay.pml_lower, ay.pml_upper) if pml_on else 0
    opts: dict[str, Any] = dict(krylov_dim=max(_KRYLOV_DIM, 2 * count + 4), pml_kappa_max=1.0)
    if npml_x or npml_y:
        # The conductivity grows as (depth/thickness)^3 to sigma_max / (eta0 * step * n);
        # sigma_max proportional to the edge step keeps the physical absorber fixed
        # as the grid is refined: a round trip through the layer attenuates a
        # normally incident wave by exp(-2 a d / 4) with a = sigma_max / step.
        edge = min(grid.dx[-1], grid.dy[-1]) if (npml_x and npml_y) else (grid.dx[-1] if npml_x else grid.dy[-1])
        opts["pml_sigma_max"] = 40.0 / plan.pml_thickness * edge
    opts.update(plan.core_options)
    _check_pml_fits(grid, (npml_x, npml_y), axes, plan.pml_thickness, plan.window)
    opts["krylov_dim"] = max(opts["krylov_dim"], count)  # the core needs at least one vector per mode
    if start is not None and "initial_vector" not in plan.core_options:
        opts["initial_vector"] = start.vector(not raster.diagonal, guess, plan.core_options.get("direction", "+"))
    if raster.diagonal and plan.core_options.get("arithmetic") != "complex":
        opts["real_lu"] = "auto"
        if eigen_tolerance is not None:
            opts["eigen_tolerance"] = eigen_tolerance
    res = solve_on_grid(grid, raster.eps, raster.mu, wavelength=plan.wavelength, num_modes=count,
                        neff_guess=guess, tensorial=not raster.diagonal, pmc=(ax.pmc, ay.pmc),
                        npml=(npml_x, npml_y), dmin_pml=(ax.pml_lower, ay.pml_lower), **opts)
    fields = [res.mode_fields(m) for m in range(len(res))]
    neff, residuals, method, seconds = res.neff, list(res.residuals), res.method, res.seconds
    return _FamilySolve(family, axes, grid, (npml_x, npml_y), neff, fields, list(residuals), method, seconds,
                        plan.guide)
