"""Rectilinear grids of the cross-section: nodes, steps and staggered positions.

All lengths are in micrometres.

A grid is given by its node lines ``x`` (nx + 1 values) and ``y`` (ny + 1
values); cell (ix, iy) spans [x[ix], x[ix+1]] x [y[iy], y[iy+1]] and has the
flat index k = ix * ny + iy (x slow, y fast), the order of every per-cell
vector the core reads or returns.

The six field components of a cell are sampled at different points (the
staggered, or Yee, arrangement), with x_{i+1/2} the midpoint of cell i:

==========  ====================  =======================
component   x position            y position
==========  ====================  =======================
Ex, Hy      x_{i+1/2} (midpoint)  y_j (lower node)
Ey, Hx      x_i (lower node)      y_{j+1/2} (midpoint)
Ez          x_i                   y_j
Hz          x_{i+1/2}             y_{j+1/2}
==========  ====================  =======================

The forward difference of a cell uses its width (the primal step); the
backward difference uses the distance between the midpoints of the cell and
the one below it (the dual step), with the first cell's own width at the lower
end (the mirror image of cell 0 about the lower wall is cell 0 itself).

Graded grids
------------
:func:`graded_nodes` places node lines on every given edge and sizes the cells
from a step field that is ``fine`` on the feature intervals and grows linearly
with the distance from them (a geometric growth from cell to cell) up to
``coarse``. The nodes are equal steps of the
mapping xi(x) = integral of dx / step(x), so the same mapping sampled with
``refine`` = 2 halves every cell: the grids of one mapping are nested, which
is what makes Richardson extrapolation across them reliable.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from functools import cached_property, lru_cache
from typing import Callable, Iterable, Literal, Sequence

import numpy as np

from .errors import InputError

__all__ = ["Grid", "graded_nodes", "corner_graded", "bilinear", "to_centres", "at_midpoint", "COMPONENTS", "MID_X", "MID_Y",
           "TENSOR_DIAGONAL", "TENSOR_OFF_DIAGONAL"]

#: The six field components, in the order of the core's output.
COMPONENTS: tuple[str, ...] = ("ex", "ey", "ez", "hx", "hy", "hz")

#: Components that sit at the cell midpoint along x (the others sit at the lower node line).
MID_X: frozenset[str] = frozenset(("ex", "hy", "hz"))
#: Components that sit at the cell midpoint along y.
MID_Y: frozenset[str] = frozenset(("ey", "hx", "hz"))

#: Rows of the diagonal entries xx, yy, zz in a (9, nx, ny) tensor array (entry 3 r + c is row r, column c).
TENSOR_DIAGONAL: np.ndarray = np.array([0, 4, 8])
#: Rows of the six off-diagonal entries in a (9, nx, ny) tensor array.
TENSOR_OFF_DIAGONAL: np.ndarray = np.array([1, 2, 3, 5, 6, 7])
for _rows in (TENSOR_DIAGONAL, TENSOR_OFF_DIAGONAL):
    _rows.setflags(write=False)
del _rows


def at_midpoint(component: str, axis: Literal["x", "y"]) -> bool:
    """Whether ``component`` ("ex" ... "hz") is sampled at the cell midpoint along ``axis`` (else at the lower node)."""
    return component in (MID_X if axis == "x" else MID_Y)


def to_centres(values: np.ndarray, component: str) -> np.ndarray:
    """A staggered ``component`` array (nx, ny) at the cell centres, zero on the upper (electric) wall.

    A component on a node line along an axis takes the mean of its two
    neighbours there; on a graded grid that is exact linear interpolation,
    since the centre lies midway between two nodes. The node beyond the last
    stored one is the upper wall, where every node-sampled component is zero.

    Parameters
    ----------
    values : ndarray
        (nx, ny) samples of ``component`` at its staggered points.
    component : str
        "ex" ... "hz".

    Returns
    -------
    numpy.ndarray
        (nx, ny) values at the cell centres (x_{i+1/2}, y_{j+1/2}).
    """
    out = np.asarray(values)
    if component not in MID_X:
        nxt = np.concatenate([out[1:], np.zeros_like(out[:1])], axis=0)
        out = 0.5 * (out + nxt)
    if component not in MID_Y:
        nxt = np.concatenate([out[:, 1:], np.zeros_like(out[:, :1])], axis=1)
        out = 0.5 * (out + nxt)
    return out



@dataclass(frozen=True, eq=False)
class Grid:
    """Node lines of a rectilinear grid along x and y, in µm.

    Parameters
    ----------
    x, y : sequence of float
        Strictly increasing node coordinates, at least two each (µm).

    Examples
    --------
    >>> g = Grid.uniform((0.0, 1.0), (0.0, 0.5), 4, 2)
    >>> g.nx, g.ny, float(g.dx[0])
    (4, 2, 0.25)
    """

    x: np.ndarray = field(repr=False)
    y: np.ndarray = field(repr=False)

    def __post_init__(self) -> None:
        for name in ("x", "y"):
            nodes = np.array(getattr(self, name), dtype=float).reshape(-1)
            if nodes.size < 2:
                raise InputError(f"grid {name} nodes: need at least two node lines, got {nodes.size}")
            if not np.all(np.isfinite(nodes)):
                raise InputError(f"grid {name} nodes must be finite")
            if np.any(np.diff(nodes) <= 0):
                raise InputError(f"grid {name} nodes must be strictly increasing")
            nodes.setflags(write=False)
            object.__setattr__(self, name, nodes)

    # -- construction ------------------------------------------------------

    @classmethod
    def uniform(cls, x_range: tuple[float, float], y_range: tuple[float, float],
                nx: int, ny: int) -> "Grid":
        """An nx x ny grid of equal cells over x_range x y_range (µm)."""
        if int(nx) < 1 or int(ny) < 1:
            raise InputError(f"a grid needs at least one cell per axis, got nx={nx}, ny={ny}")
        return cls(np.linspace(x_range[0], x_range[1], int(nx) + 1),
                   np.linspace(y_range[0], y_range[1], int(ny) + 1))

    # -- sizes ---------------------------------------------------------------

    @property
    def nx(self) -> int:
        return self.x.size - 1

    @property
    def ny(self) -> int:
        return self.y.size - 1

    @property
    def shape(self) -> tuple[int, int]:
        return (self.nx, self.ny)

    @property
    def size(self) -> int:
        """Number of cells, nx * ny."""
        return self.nx * self.ny

    @property
    def bounds(self) -> tuple[float, float, float, float]:
        """(x_min, x_max, y_min, y_max) of the window, µm."""
        return (float(self.x[0]), float(self.x[-1]), float(self.y[0]), float(self.y[-1]))

    # -- steps ---------------------------------------------------------------

    @cached_property
    def dx(self) -> np.ndarray:
        """Cell widths along x (primal steps), nx values."""
        return np.diff(self.x)

    @cached_property
    def dy(self) -> np.ndarray:
        return np.diff(self.y)

    @cached_property
    def dual_dx(self) -> np.ndarray:
        """Distances between neighbouring cell midpoints along x (dual steps), nx values."""
        return _dual(self.dx)

    @cached_property
    def dual_dy(self) -> np.ndarray:
        return _dual(self.dy)

    @cached_property
    def x_mid(self) -> np.ndarray:
        return 0.5 * (self.x[:-1] + self.x[1:])

    @cached_property
    def y_mid(self) -> np.ndarray:
        return 0.5 * (self.y[:-1] + self.y[1:])

    @cached_property
    def cell_areas(self) -> np.ndarray:
        """Cell areas as an (nx, ny) array, µm² (the weight of the power integral)."""
        return np.outer(self.dx, self.dy)

    @property
    def min_step(self) -> float:
        return float(min(self.dx.min(), self.dy.min()))

    # -- staggered positions -------------------------------------------------

    def component_axes(self, component: str) -> tuple[np.ndarray, np.ndarray]:
        """The x and y coordinates (µm) at which ``component`` ("ex" ... "hz") is sampled."""
        component = component.lower()
        if component not in COMPONENTS:
            raise InputError(f"component must be one of {', '.join(COMPONENTS)}, got {component!r}")
        xs = self.x_mid if component in MID_X else self.x[:-1]
        ys = self.y_mid if component in MID_Y else self.y[:-1]
        return xs, ys

    def component_cell(self, component: str) -> tuple[np.ndarray, np.ndarray]:
        """Bounds of the cell-sized window centred on each sample point of ``component``.

        Returns (x_lo, x_hi) arrays along x and (y_lo, y_hi) along y, each
        stacked as shape (2, n). A component at a midpoint owns the cell
        itself; one at a node owns the span between the two neighbouring
        midpoints (clipped at the window edge, where the mirror image of the
        first cell is the cell itself).
        """
        component = component.lower()
        return (_window(self.x, component in MID_X), _window(self.y, component in MID_Y))

    def component_weights(self, component: str) -> np.ndarray:
        """Quadrature weight of every sample of ``component``: the area of its own cell window, (nx, ny).

        A component on a node line owns the span between the two neighbouring
        midpoints (the dual cell), one at a midpoint the primal cell. On a
        graded grid these differ, and only with them do the discrete fields'
        integrals (power, energy, Lorentz products) match the discrete
        operator's own identities.
        """
        (x0, x1), (y0, y1) = self.component_cell(component)
        return np.outer(x1 - x0, y1 - y0)

    # -- core arguments ------------------------------------------------------

    def core_steps(self) -> dict:
        """The step lists of the core call: dlf_x, dlf_y (primal) and dlb_x, dlb_y (dual)."""
        return {"dlf_x": self.dx.tolist(), "dlf_y": self.dy.tolist(),
                "dlb_x": self.dual_dx.tolist(), "dlb_y": self.dual_dy.tolist()}

    def sample(self, values: np.ndarray, component: str, xs: np.ndarray, ys: np.ndarray) -> np.ndarray:
        """A staggered ``component`` array of this grid interpolated onto the points xs x ys (zero outside).

        Parameters
        ----------
        values : ndarray
            The (nx, ny) samples of ``component`` on this grid.
        component : str
            "ex" ... "hz".
        xs, ys : array_like
            Target coordinates along x and y (µm).

        Returns
        -------
        numpy.ndarray
            (len(xs), len(ys)), bilinear between the component's own sample points.
        """
        gx, gy = self.component_axes(component)
        return bilinear(gx, gy, values, xs, ys)

    def __repr__(self) -> str:
        x0, x1, y0, y1 = self.bounds
        return (f"Grid({self.nx} x {self.ny} cells, x {x0:.4g}..{x1:.4g} µm, y {y0:.4g}..{y1:.4g} µm, "
                f"steps {self.min_step * 1e3:.3g}..{max(self.dx.max(), self.dy.max()) * 1e3:.3g} nm)")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Grid):
            return NotImplemented
        return np.array_equal(self.x, other.x) and np.array_equal(self.y, other.y)

    def __hash__(self) -> int:
        return hash((self.x.tobytes(), self.y.tobytes()))

    def __reduce__(self) -> tuple[type[Grid], tuple[np.ndarray, np.ndarray]]:
        return (Grid, (np.array(self.x), np.array(self.y)))


def bilinear(gx: np.ndarray, gy: np.ndarray, values: np.ndarray, xs: np.ndarray, ys: np.ndarray) -> np.ndarray:
    """``values`` on the tensor grid gx x gy, bilinearly interpolated onto xs x ys; zero outside it.

    Used to carry fields between grids (start vectors, overlaps, tracking);
    a one-point axis is a plane on which the values are constant.

    Parameters
    ----------
    gx, gy : ndarray
        Increasing sample coordinates of ``values`` along x and y.
    values : ndarray
        (len(gx), len(gy)) samples.
    xs, ys : array_like
        Target coordinates.

    Returns
    -------
    numpy.ndarray
        (len(xs), len(ys)).
    """
    xs, ys = np.asarray(xs, dtype=float), np.asarray(ys, dtype=float)
    return _interpolate(values, _axis_weights(gx, xs), _axis_weights(gy, ys))


#: (lower index, upper index, weight of the lower, weight of the upper, inside) of each target point along one axis.
_AxisWeights = tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]


def _axis_weights(g: np.ndarray, s: np.ndarray) -> _AxisWeights:
    """The linear interpolation from the samples ``g`` to the points ``s`` along one axis (see bilinear)."""
    if g.size == 1:
        i = np.zeros(s.size, int)
        t = np.zeros(s.size)
        return i, i, 1 - t, t, np.abs(s - g[0]) < 1e-12
    # (the indices clipped by minimum and maximum: np.clip of an integer array first builds its dtype's limits)
    i = np.minimum(np.maximum(np.searchsorted(g, s) - 1, 0), g.size - 2)
    t = np.clip((s - g[i]) / (g[i + 1] - g[i]), 0.0, 1.0)
    return i, np.minimum(i + 1, g.size - 1), 1 - t, t, (s >= g[0] - 1e-12) & (s <= g[-1] + 1e-12)


def _interpolate(values: np.ndarray, wx: _AxisWeights, wy: _AxisWeights,
                 inside: np.ndarray | None = None) -> np.ndarray:
    """``values`` carried by the axes' weights (bilinear): the same weights serve every array of one layout."""
    ix, jx, sx, tx, inx = wx
    iy, jy, sy, ty, iny = wy
    # Separable: along x onto the target columns first (rows of the source), then along y.
    along_x = sx[:, None] * values[ix] + tx[:, None] * values[jx]
    out = along_x[:, iy] * sy[None, :] + along_x[:, jy] * ty[None, :]
    return out * (inside if inside is not None else inx[:, None] & iny[None, :])


def sampler(grid: "Grid", component: str, xs: np.ndarray, ys: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
    """``lambda values: grid.sample(values, component, xs, ys)``, its interpolation weights computed once.

    For carrying many fields of one layout between the same two grids (the
    modes of a start vector, the candidates of a match): the result is
    :meth:`Grid.sample`'s, bit for bit.
    """
    gx, gy = grid.component_axes(component)
    wx = _axis_weights(gx, np.asarray(xs, dtype=float))
    wy = _axis_weights(gy, np.asarray(ys, dtype=float))
    inside = wx[4][:, None] & wy[4][None, :]
    return lambda values: _interpolate(values, wx, wy, inside)


def _dual(widths: np.ndarray) -> np.ndarray:
    out = np.empty_like(widths)
    out[0] = widths[0]
    out[1:] = 0.5 * (widths[:-1] + widths[1:])
    return out


def _window(nodes: np.ndarray, at_mid: bool) -> np.ndarray:
    if at_mid:
        return np.stack([nodes[:-1], nodes[1:]])
    mid = 0.5 * (nodes[:-1] + nodes[1:])
    lo = np.concatenate([[nodes[0]], mid[:-1]])
    return np.stack([lo, mid])


# ---------------------------------------------------------------------------
# Graded axes


def graded_nodes(lo: float, hi: float, *, fine: float, coarse: float | None = None,
                 lines: Iterable[float] = (), features: Sequence[tuple[float, float]] = (),
                 growth: float = 1.25, refine: int = 1, max_cells: int | None = None,
                 ramp_scale: float | None = None,
                 surfaces: Sequence[tuple[float, float, float, float, float]] = ()) -> np.ndarray:
    """Node lines on [lo, hi] with a line on every edge and steps graded from fine to coarse.

    Parameters
    ----------
    lo, hi : float
        The window along this axis (µm).
    fine : float
        Step on the feature intervals and at every edge line (µm).
    coarse : float, optional
        Largest step (µm); default ``fine`` (a uniform grid with lines on the edges).
    lines : iterable of float
        Coordinates that must be node lines (material edges), µm. Those outside
        (lo, hi) are ignored.
    features : sequence of (a, b)
        Intervals kept at the fine step (the extent of the shapes), µm.
    growth : float
        Ratio of neighbouring steps away from the features: the step grows
        linearly with the distance d from them, fine + (growth - 1) d, so
        that each cell is about ``growth`` times its inner neighbour.
    refine : int
        Sample the same mapping ``refine`` times more densely: refine = 2 splits
        every cell of refine = 1 in two.
    max_cells : int, optional
        Refuse (InputError) an axis of more cells, before any node is made.
    ramp_scale : float, optional
        With it the step grows as fine (1 + (growth - 1) d / ramp_scale):
        halving ``fine`` then halves every cell, the cladding's too, and grids
        of different ``fine`` are one mapping at different densities.
        Default ``fine`` (each cell about ``growth`` times its inner neighbour).
    surfaces : sequence of (lo, hi, step, slope_below, slope_above)
        Intervals (a point when lo == hi) that need cells finer than ``fine``,
        each with its own ramp: the step is ``step`` on [lo, hi] and grows by
        ``slope_below`` (µm of step per µm) below lo and by ``slope_above``
        above hi, until it meets the step of the rest of the axis. A metal
        surface is one: the field falls off over the skin depth on the metal's
        side, and a steep slope there lets the cells grow once it has decayed.

    Returns
    -------
    numpy.ndarray
        Strictly increasing nodes from lo to hi.
    """
    lo, hi, fine = float(lo), float(hi), float(fine)
    coarse = fine if coarse is None else max(float(coarse), fine)
    growth = float(growth)
    ramp = fine if ramp_scale is None else float(ramp_scale)
    lines, features = tuple(float(v) for v in lines), tuple((float(a), float(b)) for a, b in features)
    surfaces = _checked_surfaces(surfaces)
    key = (lo, hi, fine, coarse, growth, ramp, lines, features, int(refine), max_cells, surfaces)
    hit = _NODES.get(key)
    if hit is None:
        hit = _graded_nodes(lo, hi, fine, coarse, growth, ramp, lines, features, int(refine), max_cells, surfaces)
        hit.setflags(write=False)
        while len(_NODES) >= _NODES_KEPT:
            try:
                _NODES.pop(next(iter(_NODES)))
            except (KeyError, RuntimeError, StopIteration):  # (another thread's eviction came first)
                break
        _NODES[key] = hit
    return hit.copy()


# The node sets of recent graded axes, by every argument that shapes them. A solve
# builds the same axis for the families that share a mirror wall (the pre-solve's
# four families have two distinct axes along x and two along y), and a repeated
# solve or a sweep point on pinned grids builds the same axes again.
_NODES: dict[tuple, np.ndarray] = {}
_NODES_KEPT = 256


def _graded_nodes(lo: float, hi: float, fine: float, coarse: float, growth: float, ramp: float,
                  lines: tuple[float, ...], features: tuple[tuple[float, float], ...], refine: int,
                  max_cells: int | None, surfaces: tuple[tuple[float, float, float, float, float], ...]) -> np.ndarray:
    """graded_nodes() of the normalised arguments (a new array)."""
    if not growth >= 1.0:
        raise InputError(f"growth must be at least 1, got {growth}")
    if not hi > lo:
        raise InputError(f"graded axis needs hi > lo, got {lo}..{hi}")
    too_many = (f"the grid along this axis would need more than {max_cells} cells "
                f"({lo:g}..{hi:g} µm at {fine:g} µm); coarsen the resolution or shrink the window")
    if max_cells is not None and (hi - lo) / coarse > max_cells:
        raise InputError(too_many)
    breaks = _edge_breaks(lo, hi, lines)
    feats = [(max(lo, float(a)), min(hi, float(b))) for a, b in features if b > lo and a < hi]
    step = _StepField(fine, coarse, growth, ramp, tuple(feats), surfaces)
    segments = []
    total = 0
    for a, b, (s, xi) in zip(breaks[:-1], breaks[1:], step.mappings(breaks)):
        cells = max(1, math.ceil(xi[-1] - 1e-9)) * int(refine)
        total += cells
        if max_cells is not None and total > max_cells:
            raise InputError(too_many)
        segments.append((b, s, xi, cells))
    out = [np.array([lo])]
    for b, s, xi, cells in segments:
        targets = np.linspace(0.0, xi[-1], cells + 1)[1:]
        nodes = np.interp(targets, xi, s)
        nodes[-1] = b
        out.append(nodes)
    return np.concatenate(out)


def _edge_breaks(lo: float, hi: float, lines: Iterable[float]) -> list[float]:
    """lo, the edge lines strictly inside (lo, hi), and hi; lines closer than 1e-9 of the span merge into one."""
    tol = 1e-9 * max(hi - lo, 1.0)
    pts = sorted({float(v) for v in lines if lo + tol < v < hi - tol})
    breaks = [lo]
    for v in pts:
        if v - breaks[-1] > tol:
            breaks.append(v)
    if hi - breaks[-1] <= tol:
        breaks.pop()
    breaks.append(hi)
    return breaks


def _checked_surfaces(surfaces: Sequence[tuple[float, float, float, float, float]]
                      ) -> tuple[tuple[float, float, float, float, float], ...]:
    out = []
    for z in surfaces:
        z_lo, z_hi, h, s_lo, s_hi = (float(v) for v in z)
        if not (h > 0 and math.isfinite(h) and s_lo >= 0 and s_hi >= 0 and math.isfinite(z_lo)
                and math.isfinite(z_hi) and z_hi >= z_lo):
            raise InputError(f"surface ({z_lo}, {z_hi}, {h}, {s_lo}, {s_hi}): need finite lo <= hi, a positive "
                             f"step and non-negative slopes")
        out.append((z_lo, z_hi, h, s_lo, s_hi))
    return tuple(out)


#: Samples of each interval's mapping (more where surfaces need cells finer than ``fine``).
_MAPPING_SAMPLES = 513


@dataclass(frozen=True)
class _StepField:
    """The local cell size of a graded axis: fine on the features, growing linearly away from them, capped at
    coarse; each surface's own step and ramps cap it further."""

    fine: float
    coarse: float
    growth: float
    ramp: float
    features: tuple[tuple[float, float], ...]
    surfaces: tuple[tuple[float, float, float, float, float], ...]

    def __call__(self, x: np.ndarray) -> np.ndarray:
        if not self.features or self.coarse == self.fine:
            out = np.full_like(x, self.fine)
        else:
            d = np.full_like(x, np.inf)
            for a, b in self.features:
                d = np.minimum(d, np.maximum(0.0, np.maximum(a - x, x - b)))
            out = np.minimum(self.coarse, self.fine * (1.0 + (self.growth - 1.0) * d / self.ramp))
        for z_lo, z_hi, h, s_lo, s_hi in self.surfaces:
            out = np.minimum(out, h + np.where(x < z_lo, s_lo * (z_lo - x), np.where(x > z_hi, s_hi * (x - z_hi), 0.0)))
        return out

    def mappings(self, breaks: Sequence[float]) -> list[tuple[np.ndarray, np.ndarray]]:
        """:meth:`mapping` of every interval between consecutive ``breaks``, the same values.

        Without surfaces every interval has the same number of samples: they
        are evaluated as the rows of one array (row by row the same
        arithmetic, the cumulative sum along each row).
        """
        if self.surfaces or len(breaks) < 3:
            return [self.mapping(a, b) for a, b in zip(breaks[:-1], breaks[1:])]
        s = np.linspace(np.asarray(breaks[:-1], dtype=float), np.asarray(breaks[1:], dtype=float),
                        _MAPPING_SAMPLES, axis=1)
        inv = 1.0 / self(s)
        steps = 0.5 * (inv[:, 1:] + inv[:, :-1]) * np.diff(s, axis=1)
        xi = np.concatenate([np.zeros((s.shape[0], 1)), np.cumsum(steps, axis=1)], axis=1)
        return list(zip(s, xi))

    def mapping(self, a: float, b: float) -> tuple[np.ndarray, np.ndarray]:
        """Samples s of [a, b] and xi(s) = ∫ dx / step from a, by the trapezoid rule on the dense sample.

        A few samples per cell where surfaces make the cells finer than ``fine``.
        """
        samples = _MAPPING_SAMPLES
        if self.surfaces:
            probe = np.array([a, b] + [min(max(z[0], a), b) for z in self.surfaces])
            samples = min(max(samples, math.ceil(8.0 * (b - a) / float(self(probe).min())) + 1), 400_001)
        s = np.linspace(a, b, samples)
        inv = 1.0 / self(s)
        xi = np.concatenate([[0.0], np.cumsum(0.5 * (inv[1:] + inv[:-1]) * np.diff(s))])
        return s, xi


@lru_cache(maxsize=16)
def _grading_coefficients(beta: float) -> np.ndarray:
    """(a, b', c') of corner_graded's g(t) = a t^b + b' t^(b+1) + c' t^(b+2): g(1) = 1, g'(1) = 1, g''(1) = 0."""
    coef = np.linalg.solve(np.array([[1.0, 1.0, 1.0], [beta, beta + 1, beta + 2],
                                     [beta * (beta - 1), (beta + 1) * beta, (beta + 2) * (beta + 1)]]),
                           np.array([1.0, 1.0, 0.0]))
    coef.setflags(write=False)
    return coef


def corner_graded(nodes: np.ndarray, corners: Iterable[float], zone: float, beta: float = 2.0) -> np.ndarray:
    """``nodes`` moved towards the corner lines ``corners`` as |x - c|^beta within ``zone`` of each.

    Near a right-angled corner of two dielectrics the field grows as
    r^(nu - 1) and the index error of the cells around it falls only as
    h^(2 nu) (1.54 for silicon in silica). On a mapping whose step shrinks
    as |x - c|^(1 - 1/beta) towards the corner line that share falls as
    h^(2 nu beta): beta = 2 makes it faster than the scheme's h^2. Each node at
    u = |x - c| < d (d the zone, at most 0.45 of the distance to the next
    corner line or end) goes to c ± d g(u / d), g(t) = 3 t^2 - 3 t^3 + t^4 for
    beta = 2 (generally a t^b + b' t^(b+1) + c' t^(b+2)): g(1) = 1, g'(1) = 1,
    g''(1) = 0, so the steps join the ungraded ones smoothly. The cell count
    is unchanged, the lines stay where they are, and nested node sets stay
    nested (the map is applied to each node on its own).

    Parameters
    ----------
    nodes : numpy.ndarray
        Increasing node coordinates (µm), the corner lines among them.
    corners : iterable of float
        Coordinates of the corner lines strictly inside (nodes[0], nodes[-1]).
    zone : float
        Reach of the grading on each side of a corner line (µm).
    beta : float
        Grading exponent, >= 1 (1: no grading).

    Returns
    -------
    numpy.ndarray
        The moved nodes, strictly increasing.
    """
    if not (beta >= 1.0 and math.isfinite(beta)):
        raise InputError(f"corner_graded: beta must be a finite number >= 1, got {beta!r}")
    if not (zone > 0 and math.isfinite(zone)):
        raise InputError(f"corner_graded: zone must be a positive length (µm), got {zone!r}")
    x = np.asarray(nodes, dtype=float)
    lo, hi = float(x[0]), float(x[-1])
    pts = sorted(float(c) for c in corners if lo < c < hi)
    coef = _grading_coefficients(float(beta))
    out = x.copy()
    bounds = [lo, *pts, hi]
    for i, c in enumerate(pts):
        for side, neighbour in ((-1.0, bounds[i]), (1.0, bounds[i + 2])):
            d = min(zone, 0.45 * abs(neighbour - c))
            u = (x - c) * side
            sel = (u > 0) & (u < d)
            t = u[sel] / d
            out[sel] = c + side * d * (coef[0] * t ** beta + coef[1] * t ** (beta + 1) + coef[2] * t ** (beta + 2))
    return out
