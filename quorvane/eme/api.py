"""eme(): a device's scattering matrix from the modes of its cells."""

from __future__ import annotations

import math
import time
import warnings
from typing import Any, Sequence

import numpy as np

from ..errors import CellCountWarning, InputError
from ..processes import available_cores
from ..sweep.executors import process_pool
from .cells import CellSolver, cut_taper, device_grid
from .devices import Periodic, Taper, Uniform, normalise_device
from .result import Cell, EMEResult, Repeat

__all__ = ["eme", "eme_spectrum", "CellCountWarning"]


def _samples(sec: Any) -> list:
    if isinstance(sec, Taper):
        return [sec.cross_section_at(s) for s in (0.0, 0.25, 0.5, 0.75, 1.0)]
    if isinstance(sec, Periodic):
        return [c for s in sec.sections for c in _samples(s)]
    return [sec.cross_section]


def _uniform_cs(sec: Any) -> list:
    if isinstance(sec, Uniform):
        return [sec.cross_section]
    if isinstance(sec, Taper):
        return [sec.cross_section_at(0.0), sec.cross_section_at(1.0)]
    return [c for s in sec.sections for c in _uniform_cs(s)]


def eme(device: Sequence[Any], wavelength: float, num_modes: int = 8, *, resolution: float | None = None,
        window: Sequence[float] | None = None, margin: float | None = None, cell_tol: float = 1e-3,
        min_cells: int = 4, max_cells: int = 400, executor: Any = None,
        max_workers: int | None = None) -> EMEResult:
    """The S-matrix of a device that varies along z, by eigenmode expansion.

    Every cell's modes are solved on one grid with electric walls (see
    :mod:`quorvane.eme.cells` for why), matched at every junction with the
    Lorentz reciprocity overlaps in both directions
    (:mod:`quorvane.eme.interfaces`), propagated by their complex β, and the
    cells' scattering matrices are joined by the Redheffer star product
    (:mod:`quorvane.eme.smatrix`); a periodic section by repeated squaring.

    Conventions: exp(-iωt), forward modes exp(+iβz) with Im β ≥ 0; the
    backward mode of a forward one (E_t, H_t) is (E_t, -H_t). Modes are
    normalised to ∫ (E × H)·z dA = 1 (unconjugated), so that S is symmetric
    (reciprocity) and, for lossless guided modes, |S|² is the share of power.
    The left port is at z = 0, the right one at the device's length.

    Parameters
    ----------
    device : sequence
        Sections left to right: ``(cross_section, length)`` pairs,
        :class:`~quorvane.eme.Taper` and :class:`~quorvane.eme.Periodic`.
        Lengths in µm.
    wavelength : float
        Vacuum wavelength (µm).
    num_modes : int
        Modes per cell: the guided ones and then the leading radiation
        modes of the box. Check the convergence with
        :meth:`EMEResult.convergence`.
    resolution : float, optional
        Finest cell of the grid (µm); default the smaller of a quarter of the
        thinnest feature and λ / (16 n_max).
    window : (x_min, x_max, y_min, y_max), optional
        The window (µm), walls at its edges; default the shapes of every
        section plus ``margin``.
    margin : float, optional
        Cladding beyond the shapes up to the walls (µm), default one wavelength.
    cell_tol : float
        Largest share of a followed mode's power that may change between
        neighbouring cells of a taper, and largest error the staircase may
        make in the power two modes exchange (see :mod:`quorvane.eme.cells`).
    min_cells, max_cells : int
        Cells a taper starts from and may grow to.
    executor : None, "serial", concurrent.futures.Executor or dask.distributed.Client
        Where cell solves run. None: worker processes of this machine (one
        per core, or ``max_workers``) for grids of 4000 cells or more, in this
        process below that.
    max_workers : int, optional
        Worker processes of the default executor.

    Returns
    -------
    EMEResult

    Examples
    --------
    >>> import quorvane as qv
    >>> slab = lambda w: qv.CrossSection(1.444, [qv.Rectangle((0, 0), (w, 100.0), 3.48)])  # 2-D: a slab
    >>> res = qv.eme([(slab(0.4), 1.0), (slab(0.8), 1.0)], wavelength=1.55, num_modes=20, resolution=0.02)
    >>> 0.9 < res.transmission("TE0", "TE0") < 1.0
    True
    """
    t0 = time.perf_counter()
    try:
        wavelength = float(wavelength)
    except (TypeError, ValueError):
        raise InputError(f"eme: wavelength must be a vacuum wavelength in µm, got {wavelength!r}") from None
    if not (math.isfinite(wavelength) and wavelength > 0):
        raise InputError(f"eme: wavelength must be a positive vacuum wavelength in µm, got {wavelength!r}")
    if isinstance(num_modes, bool) or not isinstance(num_modes, int) or num_modes < 1:
        raise InputError(f"eme: num_modes must be a whole number >= 1 (modes per cell), got {num_modes!r}")
    for name, v in (("cell_tol", cell_tol),):
        if not (isinstance(v, (int, float)) and math.isfinite(v) and v > 0):
            raise InputError(f"eme: {name} must be a positive number, got {v!r}")
    for name, v in (("min_cells", min_cells), ("max_cells", max_cells)):
        if isinstance(v, bool) or not isinstance(v, int) or v < 1:
            raise InputError(f"eme: {name} must be a whole number >= 1, got {v!r}")
    if max_cells < min_cells:
        raise InputError(f"eme: max_cells ({max_cells}) is below min_cells ({min_cells})")
    if window is not None and len(window) != 4:
        raise InputError(f"eme: window must be (x_min, x_max, y_min, y_max) in µm, got {window!r}")
    sections = normalise_device(device)
    samples = [c for s in sections for c in _samples(s)]
    uniforms = [c for s in sections for c in _uniform_cs(s)]
    grid = device_grid(uniforms, samples, wavelength, resolution=resolution, window=window, margin=margin)
    if num_modes > 2 * grid.size - 3:
        raise InputError(f"eme: num_modes={num_modes} exceeds what the grid of {grid.nx} x {grid.ny} cells "
                         f"holds ({2 * grid.size - 3}); ask for fewer modes or a finer resolution")
    n_clad = max(c.background.index(wavelength).real for c in samples)
    solver = CellSolver(grid, wavelength, num_modes, executor=executor, max_workers=max_workers)
    capped: list[int] = []
    try:
        solver.solve(uniforms)  # every uniform cross-section in one parallel batch

        def build(secs: Sequence[Any], index: int) -> list:
            out: list = []
            for sec in secs:
                if isinstance(sec, Uniform):
                    out.append(Cell(solver.solve([sec.cross_section])[0], sec.length, index, None))
                elif isinstance(sec, Taper):
                    cells, cap = cut_taper(sec, solver, n_clad=n_clad, cell_tol=float(cell_tol),
                                           min_cells=min_cells, max_cells=max_cells)
                    if cap:
                        capped.append(index)
                    out.extend(Cell(cm, sec.length * (s1 - s0), index, s1 - s0) for s0, s1, cm in cells)
                else:
                    out.append(Repeat(build(sec.sections, index), sec.periods, index))
            return out

        elements = []
        for i, sec in enumerate(sections):
            elements.extend(build([sec], i))
    finally:
        solver.close()
    if capped:
        warnings.warn(f"eme: the taper(s) at section {capped} reached max_cells={max_cells} before their cells "
                      f"met cell_tol={cell_tol:g}; raise max_cells",
                      CellCountWarning, stacklevel=2)
    info = {"grid_shape": grid.shape, "cell_solves": solver.solves, "solve_seconds": solver.seconds,
            "seconds": time.perf_counter() - t0, "num_modes": num_modes, "n_clad": n_clad,
            "cell_tol": cell_tol}
    return EMEResult(elements, sections, grid, wavelength, info)


def _spectrum_point(blob: bytes):
    """One wavelength of eme_spectrum (runs in a worker): the S-matrix as a DataArray."""
    import cloudpickle

    device, wavelength, num_modes, kwargs = cloudpickle.loads(blob)
    return eme(device, wavelength, num_modes, executor="serial", **kwargs).S


def eme_spectrum(device: Sequence[Any], wavelengths: Sequence[float], num_modes: int = 8, *,
                 executor: Any = None, max_workers: int | None = None, **kwargs: Any):
    """S over wavelengths: one :func:`eme` per wavelength, the wavelengths solved in parallel.

    Each wavelength's cells are solved in one worker, one after the other
    (so the workers never wait on each other); the device travels to the
    workers by value (lambdas of tapers included).

    Parameters
    ----------
    device, num_modes, **kwargs
        As for :func:`eme` (``executor`` there is this function's).
    wavelengths : sequence of float
        Vacuum wavelengths (µm).
    executor : None, "serial", concurrent.futures.Executor or dask.distributed.Client
        None: worker processes of this machine (one per core or ``max_workers``).

    Returns
    -------
    xarray.DataArray
        S[wavelength, out_port, out_mode, in_port, in_mode]; the labels and
        indices of the ports' modes are coordinates over the wavelength too.
    """
    import cloudpickle
    import xarray as xr

    wls = [float(w) for w in np.atleast_1d(np.asarray(wavelengths, dtype=float))]
    if not wls or not all(math.isfinite(w) and w > 0 for w in wls):
        raise InputError(f"eme_spectrum: wavelengths must be positive vacuum wavelengths in µm, got {wavelengths!r}")
    if "executor" in kwargs or "max_workers" in kwargs:
        raise InputError("eme_spectrum: give executor and max_workers once, to eme_spectrum")
    normalise_device(device)  # bad devices fail here, before any worker starts
    blobs = [cloudpickle.dumps((device, w, num_modes, kwargs)) for w in wls]
    own = None
    if executor == "serial" or len(wls) == 1 or max_workers == 1:
        arrays = [_spectrum_point(b) for b in blobs]
    else:
        ex = executor
        if ex is None:
            import os

            own = ex = process_pool(min(len(wls), max_workers or available_cores()))
        if not hasattr(ex, "submit"):
            raise InputError(f"eme_spectrum: executor must be None, 'serial', a concurrent.futures.Executor or a "
                             f"dask.distributed.Client, got {type(ex).__name__}")
        try:
            arrays = [f.result() for f in [ex.submit(_spectrum_point, b) for b in blobs]]
        finally:
            if own is not None:
                own.shutdown()
    wl = xr.DataArray(np.array(wls), dims="wavelength", attrs={"units": "um"})
    return xr.concat([a.drop_attrs() if hasattr(a, "drop_attrs") else a for a in arrays], dim=wl,
                     coords="different", compat="equals", join="outer")
