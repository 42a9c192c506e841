"""The expert layer: one core solve on a grid you built, with tensors you give.

:func:`quorvane.solve` makes every numerical choice for you. This module is
the layer below it for those who want to make them: a :class:`~quorvane.grid.Grid`,
per-cell ε and μ as numpy arrays, the guess, the walls and the layer, and
every parameter of the core. It hands the arrays to the core (as arrays to
the diagonal entry point, as lists of (re, im) tuples to the others) and the
core's 9-tuple back as arrays; it adds no numerics. A diagonal medium whose
eigen operator is real (walls, no PML, real ε and μ) is solved in real
arithmetic; see ``arithmetic`` of :func:`solve_on_grid`.

Units: lengths in µm; ``derivative_scale = 1/k0`` with k0 = 2π/λ, so the
eigenvalues are effective indices, and ``omega = 2πc/λ`` in rad/s for the PML.

Tensors: an array of shape (9, nx, ny) (components xx, xy, xz, yx, ..., zz),
(3, nx, ny) (the diagonal), (nx, ny) (isotropic) or a scalar.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np

from . import _core
from .constants import SPEED_OF_LIGHT
from .checks import check_core_options, check_count, check_flag, check_positive
from .errors import InputError
from .grid import COMPONENTS, TENSOR_DIAGONAL, TENSOR_OFF_DIAGONAL, Grid

__all__ = ["CoreResult", "solve_on_grid", "tensor_array", "wavenumber", "angular_frequency", "Arithmetic",
           "Direction"]

#: The eigen path of a diagonal solve (see :func:`solve_on_grid`).
Arithmetic = Literal["auto", "real", "complex"]
#: The LU of an exactly real operator (see :func:`solve_on_grid`).
RealLu = Literal["umfpack", "klu", "auto"]
#: Propagation direction of the modes: "+" forward (exp(+i β z)), "-" backward.
Direction = Literal["+", "-"]


def wavenumber(wavelength: float) -> float:
    """Free-space wavenumber k0 = 2π / λ in µm⁻¹ (λ in µm)."""
    return 2.0 * math.pi / wavelength


def angular_frequency(wavelength: float) -> float:
    """ω = 2πc / λ in rad/s (λ in µm)."""
    return 2.0 * math.pi * SPEED_OF_LIGHT / (wavelength * 1e-6)


def tensor_array(value: Any, shape: tuple[int, int]) -> np.ndarray:
    """A (9, nx, ny) complex tensor array from a scalar, (nx, ny), (3, nx, ny) or (9, nx, ny) input.

    Parameters
    ----------
    value : complex or array_like
        A scalar or (nx, ny) array (isotropic), (3, nx, ny) (the diagonal),
        (9, nx, ny) (every component, xx, xy, ..., zz) or a (3, 3) tensor for
        every cell.
    shape : (int, int)
        The grid's (nx, ny).

    Returns
    -------
    numpy.ndarray
        Complex, shape (9, nx, ny); entry 3 r + c is row r, column c.
    """
    nx, ny = shape
    a = np.asarray(value, dtype=complex)
    out = np.zeros((9, nx, ny), dtype=complex)
    if a.ndim == 0 or a.shape == (nx, ny):
        out[TENSOR_DIAGONAL] = a
    elif a.shape == (3, nx, ny):
        out[TENSOR_DIAGONAL] = a
    elif a.shape == (9, nx, ny):
        out[:] = a
    elif a.shape == (3, 3):
        out[:] = a.reshape(9)[:, None, None]
    else:
        raise InputError(f"tensor of shape {a.shape} does not fit the grid {nx} x {ny}: give a scalar, "
                         f"({nx}, {ny}), (3, {nx}, {ny}), (9, {nx}, {ny}) or (3, 3)")
    return out


def _core_tensor_array(value: Any, shape: tuple[int, int]) -> np.ndarray:
    """tensor_array() for a core call, which only reads it: a complex (9, nx, ny) array (a raster's) as it is.

    A raster's tensors are already in the core's form; copying them into a
    new array would touch twice their memory on every call for the same values.
    """
    if isinstance(value, np.ndarray) and value.dtype == np.complex128 and value.shape == (9, *shape):
        return value
    return tensor_array(value, shape)


def core_tensor(t: np.ndarray) -> list:
    """Nine lists of (re, im) tuples in grid order k = ix * ny + iy, the core's form of a tensor."""
    n = t.shape[1] * t.shape[2]
    zero = None
    out = []
    for c in range(9):
        comp = t[c].reshape(-1)
        if not comp.any():
            if zero is None:
                zero = [(0.0, 0.0)] * n
            out.append(zero)
        else:
            out.append(list(zip(comp.real.tolist(), comp.imag.tolist())))
    return out


def _is_diagonal(t: np.ndarray) -> bool:
    return not np.any(t[TENSOR_OFF_DIAGONAL])


@dataclass(eq=False)
class CoreResult:
    """The core's answer as arrays.

    ``fields[c]`` is an array (num_modes, nx, ny) for c in "ex" ... "hz".
    """

    grid: Grid
    wavelength: float
    neff: np.ndarray
    fields: dict = field(repr=False)
    residuals: np.ndarray = field(repr=False)
    mode_powers: np.ndarray = field(repr=False)
    self_overlaps: np.ndarray = field(repr=False)
    max_cross_overlap: float
    method: str
    matrix_size: int
    matrix_nnz: int
    seconds: float

    def __len__(self) -> int:
        return len(self.neff)

    def mode_fields(self, m: int) -> dict:
        """The six components of mode m as (nx, ny) arrays."""
        return {c: self.fields[c][m] for c in COMPONENTS}


def solve_on_grid(grid: Grid, eps: Any, mu: Any = 1.0, *, wavelength: float, num_modes: int,
                  neff_guess: float, tensorial: bool | None = None, direction: Direction = "+",
                  pmc: tuple[bool, bool] = (False, False), npml: tuple[int, int] = (0, 0),
                  dmin_pml: tuple[bool, bool] = (True, True), initial_vector: Any = None,
                  arithmetic: Arithmetic = "auto", eigen_tolerance: float | None = None,
                  real_lu: RealLu | None = None, **core_options: Any) -> CoreResult:
    """One core solve of ``num_modes`` modes near ``neff_guess`` on ``grid``.

    Parameters
    ----------
    grid : Grid
    eps, mu : array-like
        Relative permittivity and permeability per cell (see the module docstring).
    wavelength : float
        Vacuum wavelength (µm).
    num_modes : int
    neff_guess : float
        Modes nearest this effective index are returned.
    tensorial : bool, optional
        Use the fully anisotropic solver; default: when a tensor has off-diagonal entries.
    direction : {"+", "-"}
    pmc : (bool, bool)
        Mirror (magnetic) wall at the lower x / y end instead of the zero-field wall.
    npml : (int, int)
        PML cells along x and y.
    dmin_pml : (bool, bool)
        Whether the lower end of each axis carries the layer too.
    initial_vector : array-like, optional
        Start vector of the eigen iteration: complex values, or (re, im) pairs,
        of the operator's length.
    arithmetic : {"auto", "real", "complex"}
        The eigen path of a diagonal medium. "auto": real arithmetic (a real LU
        without iterative refinement and the real Arnoldi iteration) whenever
        the eigen operator is exactly real -- walls, no PML, real ε and μ --
        and otherwise a complex LU without iterative refinement; either falls
        back to the complex path when a mode's residual exceeds
        1e-8·max(1, |λ|). "real": real arithmetic, and an InputError when the
        operator is not real. "complex": the complex path with refinement,
        bit for bit the core's list entry point. A tensorial solve is always
        on the complex path ("real" is refused there).
    eigen_tolerance : float, optional
        The Arnoldi iteration's convergence tolerance, in (0, 1), of a diagonal
        solve on the real or the unrefined complex path; default 1e-10, every
        solve's. A looser one (1e-8) saves operator applications where only the
        indices' ranking and the fields' decay matter. The residual a mode may
        have before the solve falls back to the complex path grows with it
        (1e-8·max(1, eigen_tolerance/1e-10)·max(1, |λ|)); that fallback keeps
        1e-10. An InputError with ``arithmetic="complex"`` or a tensorial
        medium, whose path has no such option.
    real_lu : {"umfpack", "klu", "auto"}, optional
        The LU of an exactly real operator: UMFPACK's (the default, label
        "umfpack_arpack_real"), KLU's (label "klu_arpack_real"; 1.3–2.4× faster
        factorisations and 1.2–1.4× faster solves on up to a few thousand
        unknowns, slower from about 5,000), or "auto", KLU below 4,000 unknowns
        and UMFPACK from there on. Both without refinement, with the same
        fallback. An InputError with ``arithmetic="complex"`` or a tensorial
        medium.
    **core_options
        Any other core parameter (pml_sigma_max, pml_kappa_min, pml_kappa_max,
        pml_order, krylov_dim, derivative_scale, omega), passed as given.
    """
    _check_grid_arguments(grid, wavelength, num_modes, neff_guess, direction, pmc, npml, dmin_pml, core_options)
    if eigen_tolerance is not None:
        eigen_tolerance = _check_eigen_tolerance(eigen_tolerance)
    if real_lu is not None and real_lu not in ("umfpack", "klu", "auto"):
        raise InputError(f"real_lu must be 'umfpack', 'klu' or 'auto', not {real_lu!r}; "
                         "leave it out for UMFPACK's LU")
    e = _core_tensor_array(eps, grid.shape)
    m = _core_tensor_array(mu, grid.shape)
    if tensorial is None:
        tensorial = not (_is_diagonal(e) and _is_diagonal(m))
    opts: dict[str, Any] = dict(derivative_scale=1.0 / wavenumber(wavelength),
                                omega=angular_frequency(wavelength), npml_x=int(npml[0]), npml_y=int(npml[1]),
                                dmin_pml_x=bool(dmin_pml[0]), dmin_pml_y=bool(dmin_pml[1]))
    opts.update(core_options)
    if initial_vector is not None:
        v = np.asarray(initial_vector)
        if v.ndim == 2 and v.shape[1] == 2 and not np.iscomplexobj(v):
            v = v[:, 0] + 1j * v[:, 1]  # the core's own form, a sequence of (re, im) pairs
        opts["initial_vector"] = np.asarray(v, dtype=complex).reshape(-1)
    if eigen_tolerance is not None:
        opts["eigen_tolerance"] = eigen_tolerance
    if real_lu is not None:
        opts["real_lu"] = real_lu
    t = time.perf_counter()
    out = _core_call(grid, e, m, bool(tensorial), arithmetic, (bool(pmc[0]), bool(pmc[1])), int(num_modes),
                     float(neff_guess), direction, opts)
    seconds = time.perf_counter() - t
    return from_core_result(grid, wavelength, out, seconds)


_ARITHMETIC: dict[str, Literal["unrefined", "refuse"]] = {"auto": "unrefined", "real": "refuse"}


def _core_call(grid: Grid, e: np.ndarray, m: np.ndarray, tensorial: bool, arithmetic: Arithmetic,
               pmc: tuple[bool, bool], num_modes: int, neff_guess: float, direction: Direction, opts: dict) -> tuple:
    """The core's 9-tuple from the entry point ``arithmetic`` picks.

    A diagonal solve goes to the array entry point, which solves an exactly
    real operator in real arithmetic and any other with a complex LU without
    refinement, and answers with numpy arrays; "complex" (and every tensorial
    solve) takes the list entry points themselves, which answer with lists.
    """
    if arithmetic not in ("auto", "real", "complex"):
        raise InputError(f"arithmetic must be 'auto', 'real' or 'complex', not {arithmetic!r}")
    if tensorial and arithmetic == "real":
        raise InputError("arithmetic='real' needs a diagonal medium: the tensorial operator is complex; "
                         "use arithmetic='auto'")
    start = opts.pop("initial_vector", None)
    for name, what in (("eigen_tolerance", "the complex path converges to 1e-10"),
                       ("real_lu", "the complex path factors with UMFPACK")):
        if (tensorial or arithmetic == "complex") and name in opts:
            raise InputError(f"{name} applies to a diagonal medium's real or unrefined path only: "
                             + ("this medium is tensorial" if tensorial else "arithmetic='complex' was asked")
                             + f"; leave {name} out ({what})" + ("" if tensorial else " or use arithmetic='auto'"))
    if tensorial or arithmetic == "complex":
        if start is not None:
            start = np.asarray(start, dtype=complex).reshape(-1)
            opts["initial_vector"] = list(zip(start.real.tolist(), start.imag.tolist()))
        solver = _core.solve_tensorial_sparse_py if tensorial else _core.solve_diagonal_sparse_py
        steps = grid.core_steps()
        return solver(grid.nx, grid.ny, steps["dlf_x"], steps["dlf_y"], steps["dlb_x"], steps["dlb_y"],
                      pmc[0], pmc[1], core_tensor(e), core_tensor(m), num_modes, neff_guess, direction, **opts)
    if start is not None:
        opts["initial_vector"] = np.ascontiguousarray(start, dtype=complex).reshape(-1)
    dx, dy, dual_dx, dual_dy = (np.ascontiguousarray(d, dtype=float)
                                for d in (grid.dx, grid.dy, grid.dual_dx, grid.dual_dy))
    return _core.solve_diagonal_sparse_real_py(
        grid.nx, grid.ny, dx, dy, dual_dx, dual_dy, pmc[0], pmc[1], np.ascontiguousarray(e, dtype=complex),
        np.ascontiguousarray(m, dtype=complex), num_modes, neff_guess, direction,
        complex_path=_ARITHMETIC[arithmetic], arrays=True, **opts)


def _check_eigen_tolerance(value: Any) -> float:
    """``eigen_tolerance`` as a float strictly between 0 and 1, or a TypeError/InputError naming the fix."""
    import numbers

    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"eigen_tolerance must be a real number, got {type(value).__name__}; "
                        "give e.g. 1e-8, or leave it out for the default 1e-10")
    v = float(value)
    if not (0.0 < v < 1.0):  # NaN fails too
        raise InputError(f"eigen_tolerance must be between 0 and 1 (exclusive), got {value!r}: it is the "
                         "Arnoldi iteration's relative convergence tolerance; give e.g. 1e-8, or leave it out "
                         "for the default 1e-10")
    return v


# The core parameters solve_on_grid() passes on as given; it sets the others from its arguments.
GRID_CORE_OPTIONS = ("derivative_scale", "omega", "pml_sigma_max", "pml_kappa_min", "pml_kappa_max", "pml_order",
                     "krylov_dim")
_GRID_ARGUMENTS = ("grid", "eps", "mu", "wavelength", "num_modes", "neff_guess", "tensorial", "direction", "pmc",
                   "npml", "dmin_pml", "initial_vector", "eigen_tolerance", "real_lu")


def _check_grid_arguments(grid: Any, wavelength: Any, num_modes: Any, neff_guess: Any, direction: Any, pmc: Any,
                          npml: Any, dmin_pml: Any, core_options: dict[str, Any]) -> None:
    """solve_on_grid()'s arguments in range before they reach the core (which would accept a gain PML)."""
    import numbers

    if not isinstance(grid, Grid):
        raise TypeError(f"grid must be a quorvane.Grid, got {type(grid).__name__}")
    check_core_options(core_options, "solve_on_grid()", allowed=GRID_CORE_OPTIONS, also_valid=_GRID_ARGUMENTS)
    check_positive(wavelength, "wavelength", "give the vacuum wavelength in µm, e.g. 1.55")
    check_count(num_modes, "num_modes", min(2 * grid.size, 10_000), "ask for fewer modes than unknowns")
    if isinstance(neff_guess, bool) or not isinstance(neff_guess, numbers.Real) or not math.isfinite(neff_guess):
        raise TypeError(f"neff_guess must be a finite real number (an effective index near the modes), "
                        f"got {neff_guess!r}")
    check_core_options({"direction": direction}, "solve_on_grid()", allowed=("direction",))
    for name, pair, kind in (("pmc", pmc, "flag"), ("npml", npml, "count"), ("dmin_pml", dmin_pml, "flag")):
        try:
            a, b = pair
        except (TypeError, ValueError):
            raise TypeError(f"{name} must be a pair (x, y), got {pair!r}") from None
        for axis, value, n in (("x", a, grid.nx), ("y", b, grid.ny)):
            if kind == "flag":
                check_flag(value, f"{name} ({axis})")
            elif isinstance(value, bool) or not isinstance(value, numbers.Integral) or not 0 <= int(value) <= n:
                raise InputError(f"npml ({axis}) must be a whole number of cells from 0 to {n} "
                                 f"(the grid has {n} along {axis}), got {value!r}")


def from_core_result(grid: Grid, wavelength: float, out: tuple, seconds: float = 0.0) -> CoreResult:
    """Arrays from the core's 9-tuple, in its list form or the array entry point's ``arrays=True`` form."""
    neff_raw, fields_raw, residuals, powers, self_overlaps, max_cross, method, size, nnz = out
    if isinstance(fields_raw, np.ndarray):
        return _from_core_arrays(grid, wavelength, out, seconds)
    count = len(neff_raw)
    fields = {}
    for c, comp in enumerate(COMPONENTS):
        if count:
            arr = np.array(fields_raw[c], dtype=float).reshape(count, grid.nx, grid.ny, 2)
            fields[comp] = arr[..., 0] + 1j * arr[..., 1]
        else:
            fields[comp] = np.zeros((0, grid.nx, grid.ny), dtype=complex)
    pair = lambda seq: np.array([complex(a, b) for a, b in seq], dtype=complex)  # noqa: E731
    return CoreResult(grid=grid, wavelength=wavelength, neff=pair(neff_raw), fields=fields,
                      residuals=np.array(residuals, dtype=float), mode_powers=np.array(powers, dtype=float),
                      self_overlaps=pair(self_overlaps), max_cross_overlap=float(max_cross), method=method,
                      matrix_size=int(size), matrix_nnz=int(nnz), seconds=seconds)


def _from_core_arrays(grid: Grid, wavelength: float, out: tuple, seconds: float) -> CoreResult:
    """The CoreResult of an ``arrays=True`` tuple: the very values the list form gives.

    The fields are formed as the list form forms them, re + 1j * im, so that
    even the signs of their zeros are the same (the sum turns a -0.0 part into
    +0.0 where the list form does).
    """
    neff, block, residuals, powers, self_overlaps, max_cross, method, size, nnz = out
    count = len(neff)
    if block.shape != (len(COMPONENTS), count, grid.nx, grid.ny):
        raise RuntimeError(f"the core returned fields of shape {block.shape} for {count} modes on a "
                           f"{grid.nx} x {grid.ny} grid")
    if count:
        block = block.real + 1j * block.imag
    fields = {comp: block[c] for c, comp in enumerate(COMPONENTS)}
    return CoreResult(grid=grid, wavelength=wavelength, neff=neff, fields=fields, residuals=residuals,
                      mode_powers=powers, self_overlaps=self_overlaps, max_cross_overlap=float(max_cross),
                      method=method, matrix_size=int(size), matrix_nnz=int(nnz), seconds=seconds)
