"""Thin helpers to describe a cross-section and call the mode solvers.

The core takes plain sequences: per-axis step lists, material tensors as nine
lists of (re, im) tuples in grid order k = ix * ny + iy, and returns a 9-tuple.
This module builds those inputs from a few natural descriptions (a grid, a
function of position, a principal-axis tensor rotated about z) and wraps the
result in a small record. It adds no numerics of its own to the solve and
catches no error: a ValueError or TypeError of the core reaches the caller as
it was raised.

Units: lengths (steps, coordinates, the wavelength) are in micrometres. The
solve passes ``derivative_scale = 1 / k0`` with k0 = 2 pi / wavelength, so the
eigenvalues are effective-index quantities, and ``omega = 2 pi c / wavelength``
in rad/s for the PML.

Staggered positions. Cell (ix, iy) carries six field samples at different
points (x_i is the lower node of the cell, x_{i+1/2} its midpoint):

    Ex, Hy at (x_{i+1/2}, y_i)        Ey, Hx at (x_i, y_{j+1/2})
    Ez     at (x_i, y_j)              Hz     at (x_{i+1/2}, y_{j+1/2})

With zero-field walls (``pmc`` false) Ey and Ez vanish on the lines x = x_0
and x = x_nx, Ex and Ez on y = y_0 and y = y_ny. A mirror wall (``pmc`` true)
at the lower end instead makes the tangential electric field even about it.
Each permittivity component is used at the position of its own electric
component, which is where :func:`diagonal_tensor_from_function` samples it.

numpy is optional: without it every field is a list of Python complex.
"""

from __future__ import annotations

import math
import numbers
import time
from dataclasses import dataclass
from typing import Callable, Sequence

from . import _core

try:  # numpy only adds array views of the fields
    import numpy as _np
except ImportError:  # pragma: no cover - exercised on machines without numpy
    _np = None

#: Speed of light in vacuum, m/s.
SPEED_OF_LIGHT = 299792458.0

COMPONENTS = ("ex", "ey", "ez", "hx", "hy", "hz")
_TENSOR_NAMES = ("xx", "xy", "xz", "yx", "yy", "yz", "zx", "zy", "zz")


# ---------------------------------------------------------------------------
# Grid


@dataclass(frozen=True)
class Grid:
    """A rectilinear grid given by its node coordinates along x and y (µm).

    ``x_nodes`` has nx + 1 values: cell ix spans [x_nodes[ix], x_nodes[ix+1]].
    The primal (forward-difference) step of cell ix is the cell width; the
    dual (backward-difference) step is the distance between the midpoints of
    cells ix - 1 and ix, with the first cell's own width at ix = 0 (the mirror
    image of cell 0 is cell 0).
    """

    x_nodes: tuple[float, ...]
    y_nodes: tuple[float, ...]

    def __post_init__(self) -> None:
        object.__setattr__(self, "x_nodes", tuple(float(v) for v in self.x_nodes))
        object.__setattr__(self, "y_nodes", tuple(float(v) for v in self.y_nodes))
        for name, nodes in (("x_nodes", self.x_nodes), ("y_nodes", self.y_nodes)):
            if len(nodes) < 2:
                raise ValueError(f"{name} needs at least two nodes")
            if any(b <= a for a, b in zip(nodes, nodes[1:])):
                raise ValueError(f"{name} must be strictly increasing")

    @classmethod
    def uniform(cls, width: float, height: float, nx: int, ny: int,
                x0: float = 0.0, y0: float = 0.0) -> "Grid":
        """An nx x ny grid of equal cells covering [x0, x0+width] x [y0, y0+height]."""
        return cls(_uniform_nodes(x0, width, nx), _uniform_nodes(y0, height, ny))

    @property
    def nx(self) -> int:
        return len(self.x_nodes) - 1

    @property
    def ny(self) -> int:
        return len(self.y_nodes) - 1

    @property
    def size(self) -> int:
        return self.nx * self.ny

    def index(self, ix: int, iy: int) -> int:
        """Flat grid index of cell (ix, iy): x is the slow index."""
        return ix * self.ny + iy

    @property
    def dlf_x(self) -> list[float]:
        return _primal_steps(self.x_nodes)

    @property
    def dlf_y(self) -> list[float]:
        return _primal_steps(self.y_nodes)

    @property
    def dlb_x(self) -> list[float]:
        return _dual_steps(self.x_nodes)

    @property
    def dlb_y(self) -> list[float]:
        return _dual_steps(self.y_nodes)

    @property
    def x_mid(self) -> list[float]:
        return _midpoints(self.x_nodes)

    @property
    def y_mid(self) -> list[float]:
        return _midpoints(self.y_nodes)

    def cell_areas(self) -> list[float]:
        """Area of every cell in grid order (the weight of the power integral)."""
        return [a * b for a in self.dlf_x for b in self.dlf_y]

    def component_points(self, component: str) -> tuple[list[float], list[float]]:
        """x and y coordinates at which ``component`` (e.g. "ex") is sampled."""
        if component not in COMPONENTS:
            raise ValueError(f"unknown field component {component!r}")
        at_mid_x = component in ("ex", "hy", "hz")
        at_mid_y = component in ("ey", "hx", "hz")
        xs = self.x_mid if at_mid_x else list(self.x_nodes[:-1])
        ys = self.y_mid if at_mid_y else list(self.y_nodes[:-1])
        return xs, ys


def _uniform_nodes(start: float, length: float, count: int) -> tuple[float, ...]:
    if count < 1:
        raise ValueError("a grid axis needs at least one cell")
    step = length / count
    return tuple(start + i * step for i in range(count + 1))


def _primal_steps(nodes: Sequence[float]) -> list[float]:
    return [b - a for a, b in zip(nodes, nodes[1:])]


def _dual_steps(nodes: Sequence[float]) -> list[float]:
    widths = _primal_steps(nodes)
    return [widths[0]] + [0.5 * (a + b) for a, b in zip(widths, widths[1:])]


def _midpoints(nodes: Sequence[float]) -> list[float]:
    return [0.5 * (a + b) for a, b in zip(nodes, nodes[1:])]


# ---------------------------------------------------------------------------
# Material tensors

Tensor = list  # nine lists of (re, im) tuples, components xx, xy, ..., zz


def _pair(value: complex) -> tuple[float, float]:
    value = complex(value)
    return (value.real, value.imag)


def _per_cell(values, count: int) -> list[complex]:
    """A scalar broadcast to ``count`` cells, or a per-cell sequence checked for length."""
    if isinstance(values, numbers.Number):
        return [complex(values)] * count
    flat = [complex(v) for v in _flatten(values)]
    if len(flat) != count:
        raise ValueError(f"expected {count} per-cell values, got {len(flat)}")
    return flat


def _flatten(values):
    # Accepts a flat sequence in grid order or nested rows [ix][iy] (numpy arrays of shape (nx, ny) too).
    if _np is not None and isinstance(values, _np.ndarray):
        return values.reshape(-1).tolist()
    out = []
    for v in values:
        if isinstance(v, numbers.Number):
            out.append(v)
        else:
            out.extend(v)
    return out


def full_tensor(components: Sequence, count: int) -> Tensor:
    """Nine per-cell components (each a scalar or a sequence) in the order xx, xy, ..., zz."""
    if len(components) != 9:
        raise ValueError("a tensor has nine components xx, xy, xz, yx, yy, yz, zx, zy, zz")
    return [[_pair(v) for v in _per_cell(c, count)] for c in components]


def diagonal_tensor(xx, yy, zz, count: int) -> Tensor:
    """A diagonal tensor; each of xx, yy, zz is a scalar or a per-cell sequence."""
    return full_tensor([xx, 0, 0, 0, yy, 0, 0, 0, zz], count)


def isotropic_tensor(value, count: int) -> Tensor:
    """value times the identity in every cell (value a scalar or per-cell sequence)."""
    return diagonal_tensor(value, value, value, count)


def rotated_tensor(principal: Sequence, angle: float, count: int) -> Tensor:
    """The tensor diag(a, b, c) of a crystal whose principal axes are turned about z by ``angle`` (radians).

    R diag(a, b, c) R^T with R the rotation by ``angle`` in the xy plane: the
    first principal axis points along (cos angle, sin angle). ``principal``
    holds a, b, c, each a scalar or a per-cell sequence.
    """
    a, b, c = (_per_cell(p, count) for p in principal)
    co, si = math.cos(angle), math.sin(angle)
    xx = [co * co * ak + si * si * bk for ak, bk in zip(a, b)]
    yy = [si * si * ak + co * co * bk for ak, bk in zip(a, b)]
    xy = [co * si * (ak - bk) for ak, bk in zip(a, b)]
    return full_tensor([xx, xy, 0, xy, yy, 0, 0, 0, c], count)


def diagonal_tensor_from_function(grid: Grid, eps: Callable[[float, float], complex],
                                  subsamples: int = 1) -> Tensor:
    """A diagonal tensor from a scalar material function eps(x, y), x and y in µm.

    Each component is taken at the position of the electric component it
    multiplies (xx at Ex, yy at Ey, zz at Ez). With ``subsamples`` = s > 1 it
    is averaged over the cell-sized window around that position on an s x s
    set of midpoints: the component normal to an interface should see the
    harmonic mean across it and the tangential ones the arithmetic mean, so xx
    is the arithmetic mean along y of harmonic means along x, yy the converse
    and zz the plain mean. For layered media whose interfaces lie between
    samples this keeps the discretisation error second order.
    """
    if subsamples < 1:
        raise ValueError("subsamples must be at least 1")
    dx, dy = grid.dlf_x, grid.dlf_y
    offsets = [((j + 0.5) / subsamples - 0.5) for j in range(subsamples)]
    out = []
    for comp, harmonic_axis in (("ex", "x"), ("ey", "y"), ("ez", None)):
        xs, ys = grid.component_points(comp)
        values = []
        for ix, x in enumerate(xs):
            for iy, y in enumerate(ys):
                rows = [[complex(eps(x + ox * dx[ix], y + oy * dy[iy])) for oy in offsets] for ox in offsets]
                values.append(_window_mean(rows, harmonic_axis))
        out.append(values)
    n = grid.size
    return full_tensor([out[0], 0, 0, 0, out[1], 0, 0, 0, out[2]], n)


def _window_mean(rows: list[list[complex]], harmonic_axis: str | None) -> complex:
    # rows[a][b]: a runs along x, b along y.
    s = len(rows)
    if s == 1:
        return rows[0][0]
    if harmonic_axis is None:
        return sum(sum(r) for r in rows) / (s * s)
    if harmonic_axis == "x":
        lines = [[rows[a][b] for a in range(s)] for b in range(s)]
    else:
        lines = rows
    return sum(s / sum(1.0 / v for v in line) for line in lines) / s


# ---------------------------------------------------------------------------
# Solving


def wavenumber(wavelength: float) -> float:
    """Free-space wavenumber k0 = 2 pi / wavelength in µm^-1 (wavelength in µm)."""
    return 2.0 * math.pi / wavelength


def angular_frequency(wavelength: float) -> float:
    """omega = 2 pi c / wavelength in rad/s, wavelength in µm."""
    return 2.0 * math.pi * SPEED_OF_LIGHT / (wavelength * 1e-6)


@dataclass
class ModeSet:
    """The modes of one solve. Per-mode lists share one order: Re(neff) descending.

    ``fields[c][m]`` is component c ("ex" ... "hz") of mode m as a list of
    complex in grid order (k = ix * ny + iy); :meth:`array` gives it as an
    (nx, ny) numpy array.
    """

    grid: Grid
    wavelength: float
    neff: list[complex]
    fields: dict[str, list[list[complex]]]
    residuals: list[float]
    mode_powers: list[float]
    self_overlaps: list[complex]
    max_cross_overlap: float
    method: str
    matrix_size: int
    matrix_nnz: int
    solve_seconds: float = 0.0

    def __len__(self) -> int:
        return len(self.neff)

    def field(self, component: str, mode: int) -> list[complex]:
        return self.fields[component][mode]

    def array(self, component: str, mode: int):
        """Component of a mode as an (nx, ny) complex numpy array (needs numpy)."""
        if _np is None:
            raise RuntimeError("numpy is needed for array views of the fields")
        return _np.asarray(self.fields[component][mode], dtype=complex).reshape(self.grid.nx, self.grid.ny)

    def te_fraction(self, mode: int) -> float:
        """Share of the transverse electric energy carried by Ex, area-weighted: |Ex|^2 / (|Ex|^2 + |Ey|^2)."""
        areas = self.grid.cell_areas()
        ex = sum(a * abs(v) ** 2 for a, v in zip(areas, self.fields["ex"][mode]))
        ey = sum(a * abs(v) ** 2 for a, v in zip(areas, self.fields["ey"][mode]))
        total = ex + ey
        return ex / total if total > 0 else float("nan")

    def loss_db_per_cm(self, mode: int) -> float:
        """Modal power loss from Im(neff): alpha = 4 pi Im(neff) / wavelength, in dB/cm."""
        alpha_per_um = 4.0 * math.pi * self.neff[mode].imag / self.wavelength
        return 10.0 * math.log10(math.e) * alpha_per_um * 1e4


def solve_modes(grid: Grid, eps: Tensor, mu: Tensor | None = None, *, wavelength: float,
                num_modes: int, neff_guess: float, tensorial: bool = False, direction: str = "+",
                pmc: tuple[bool, bool] = (False, False), npml: tuple[int, int] = (0, 0),
                dmin_pml: tuple[bool, bool] = (True, True), pml_sigma_max: float = 2.0,
                pml_kappa_min: float = 1.0, pml_kappa_max: float = 3.0, pml_order: int = 3,
                krylov_dim: int = 32, initial_vector=None) -> ModeSet:
    """Solve for ``num_modes`` modes near ``neff_guess`` and wrap the result.

    ``eps`` and ``mu`` are tensors as built above (``mu`` defaults to vacuum).
    ``tensorial`` selects the fully anisotropic solver; otherwise only the
    diagonal components are used. Errors of the core propagate unchanged.
    """
    if mu is None:
        mu = isotropic_tensor(1.0, grid.size)
    solver = _core.solve_tensorial_sparse_py if tensorial else _core.solve_diagonal_sparse_py
    start = time.perf_counter()
    out = solver(grid.nx, grid.ny, grid.dlf_x, grid.dlf_y, grid.dlb_x, grid.dlb_y, pmc[0], pmc[1],
                 eps, mu, num_modes, neff_guess, direction,
                 derivative_scale=1.0 / wavenumber(wavelength), npml_x=npml[0], npml_y=npml[1],
                 pml_sigma_max=pml_sigma_max, pml_kappa_min=pml_kappa_min, pml_kappa_max=pml_kappa_max,
                 pml_order=pml_order, dmin_pml_x=dmin_pml[0], dmin_pml_y=dmin_pml[1],
                 omega=angular_frequency(wavelength), krylov_dim=krylov_dim,
                 initial_vector=initial_vector)
    elapsed = time.perf_counter() - start
    return from_core_result(grid, wavelength, out, elapsed)


def from_core_result(grid: Grid, wavelength: float, out: tuple, solve_seconds: float = 0.0) -> ModeSet:
    """Wrap the 9-tuple of a core solve in a :class:`ModeSet`."""
    neff, fields, residuals, powers, self_overlaps, max_cross, method, size, nnz = out
    return ModeSet(
        grid=grid,
        wavelength=wavelength,
        neff=[complex(*z) for z in neff],
        fields={name: [[complex(*z) for z in vec] for vec in per_mode]
                for name, per_mode in zip(COMPONENTS, fields)},
        residuals=list(residuals),
        mode_powers=list(powers),
        self_overlaps=[complex(*z) for z in self_overlaps],
        max_cross_overlap=max_cross,
        method=method,
        matrix_size=size,
        matrix_nnz=nnz,
        solve_seconds=solve_seconds,
    )
