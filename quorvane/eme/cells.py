"""Cells: the device's one grid, the modes of every cell on it, and the cutting of varying sections.

Why one grid and walls
----------------------
Every cell is solved on the same grid, so the overlaps at a junction are
the core's own quadrature of staggered samples (no interpolation between
grids), and two solves of one cross-section give the same modes: a straight
guide cut into cells passes its modes with S21 = exp(iβL) to the eigen
solver's rounding. The window ends in electric walls: the spectrum of a
lossless guide in walls is discrete and real (β² real), so the leading modes
of every cell, guided ones first and then the box's radiation modes in
descending β² (the evanescent ones last, β imaginary), are a basis that
converges as it grows, and power conservation and reciprocity can be checked
exactly. The walls reflect what a device radiates; put them far enough
(``margin``) that the radiation does not come back into the guides within
the device. Every cell gets the same ``num_modes``.

Cutting a varying section
-------------------------
A taper is cut where its modes change, not into a fixed number of cells. It
is sampled at positions that start as ``min_cells`` + 1 equal steps (both
ends included); samples are added between two neighbours while

* one of the modes followed (the guided ones of the lower half of the set,
  clear of cut-off) keeps less than 1 - ``cell_tol`` of its power in its
  closest partner in the neighbour, or
* the staircase's own error in the power two modes exchange,
  η (1 / (4 sin²(x/2)) - 1 / x²) with η their coupling at the junction and
  x = |Δβ| Δz their phase slip over the cell (:func:`staircase_error`),
  exceeds ``cell_tol``.

The second rule is what keeps a long taper's staircase from adding up: the
junctions scatter with phases ∫ Δβ dz, and their sum approximates the smooth
taper's coupling integral only while the cells are short against the beat
length; with cells near one beat length long every junction scatters in phase
and a long taper radiates as much as a short one. New samples of one round
are solved together, each warm-started from the modes of the nearest sample
already solved, and every sample stays a cell.
"""

from __future__ import annotations

import math
import os
import pickle
from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np

from ..core import solve_on_grid
from ..errors import InputError
from ..geometry import CrossSection
from ..grid import Grid, graded_nodes
from ..overlaps import cross_power, cross_power_matrix
from ..raster import rasterize
from ..processes import available_cores
from ..sweep.executors import process_pool

__all__ = ["CellModes", "CellSolver", "device_grid", "cut_taper", "power_overlaps"]

#: A shape at least this many wavelengths long along an axis is a layer along it (the solver's rule).
LAYER_WAVELENGTHS = 10.0

#: Two modes of neighbouring cells couple, for the beat-phase rule, when the power one gives the
#: other exceeds this share of ``cell_tol``: a weaker coupling, even if every junction of a long
#: staircase added it in phase, stays below the tolerance for the cell counts the rule allows.
COUPLING_SHARE = 1e-2

#: The gain a staircase's in-phase junctions may give a pair's exchanged power past the first
#: resonance (N² for N junctions): (1000 cells)².
RESONANT_GAIN = 1e6

#: Grids of fewer cells are solved in this process: a worker's start-up costs more than their solve.
PARALLEL_MIN_CELLS = 1000


@dataclass(eq=False)
class CellModes:
    """The modes of one cross-section on the device grid, normalised to ∫ (E × H)·z dA = 1.

    ``fields[c]`` is (count, nx, ny) for c in "ex" ... "hz"; modes are in
    descending Re(neff²) (guided first, evanescent last, Im neff ≥ 0).
    """

    cross_section: CrossSection
    grid: Grid
    wavelength: float
    neff: np.ndarray
    fields: dict = field(repr=False)
    seconds: float = 0.0
    _modeset: Any = field(default=None, repr=False)

    @property
    def count(self) -> int:
        return int(self.neff.size)

    @property
    def beta(self) -> np.ndarray:
        """Propagation constants 2π neff / λ (1/µm), Im β ≥ 0."""
        return 2.0 * math.pi / self.wavelength * self.neff

    def truncated(self, count: int) -> "CellModes":
        """The first ``count`` modes."""
        return CellModes(self.cross_section, self.grid, self.wavelength, self.neff[:count],
                         {c: v[:count] for c, v in self.fields.items()}, self.seconds)

    @property
    def modes(self):
        """The modes as a :class:`~quorvane.ModeSet` (labels TE0, TM0, ..., plots, overlaps)."""
        if self._modeset is None:
            from ..modes import Mode, ModeSet

            ms = [Mode(complex(n), float("nan"), self.wavelength, self.grid,
                       {c: self.fields[c][m] for c in self.fields})
                  for m, n in enumerate(self.neff)]
            # ModeSet labels by polarisation in descending Re(neff); keep the cell's own order.
            self._modeset = ModeSet(ms, wavelength=self.wavelength, cross_section=self.cross_section,
                                    info={"eme_cell": True})
        return self._modeset

    @property
    def labels(self) -> list[str]:
        return [m.label for m in self.modes]

    def guided(self, n_clad: float) -> np.ndarray:
        """Indices of the modes above the cladding index (at least the first)."""
        g = np.nonzero(self.neff.real > n_clad + 1e-9)[0]
        return g if g.size else np.array([0])


def power_overlaps(a: CellModes, b: CellModes) -> np.ndarray:
    """η[m, n] = |⟨E_m^a, H_n^b⟩ ⟨E_n^b, H_m^a⟩|: the power mode m of a gives mode n of b across a butt joint.

    The unconjugated analogue of :func:`quorvane.overlap` for modes of unit
    Lorentz norm (equal to it for lossless modes, whose fields are real up to
    one phase); a single product |⟨E_m^a, H_n^b⟩|² is not a power and may
    exceed 1 between two different guides.
    """
    from .interfaces import lorentz_matrix

    return np.abs(lorentz_matrix(a, b) * lorentz_matrix(b, a).T)


# -- the grid ----------------------------------------------------------------------------------


def _axis_features(cs: CrossSection, axis: int, wavelength: float):
    """Intervals of the shapes shorter than a layer along ``axis`` and the edges of all shapes along it."""
    feats: list[Any] = []
    edges: list[float] = []
    thin: list[Any] = []
    for s in cs.shapes:
        b = s.bounds
        lo, hi = (b[0], b[1]) if axis == 0 else (b[2], b[3])
        olo, ohi = (b[2], b[3]) if axis == 0 else (b[0], b[1])
        if hi - lo < LAYER_WAVELENGTHS * wavelength:
            feats.append((lo, hi))
            thin.append(hi - lo)
        if ohi - olo < LAYER_WAVELENGTHS * wavelength or hi - lo < LAYER_WAVELENGTHS * wavelength:
            thin.append(min(hi - lo, ohi - olo))
        ex, ey = s.edges()
        edges.extend(ex if axis == 0 else ey)
    return feats, edges, thin


def device_grid(sections: Sequence[CrossSection], samples: Sequence[CrossSection], wavelength: float, *,
                resolution: float | None, window: Sequence[float] | None, margin: float | None,
                grading: float = 4.0) -> Grid:
    """One grid for every cell of a device.

    Fine (``resolution``) over the union of all shapes, coarsening by 20 % a
    cell to ``grading`` times that outside, with node lines on the edges of
    the uniform sections' shapes (``sections``); ``samples`` (cross-sections
    along the tapers) widen the fine region. An axis along which every
    shape is a layer (longer than ten wavelengths) gets one cell: the fields
    do not vary along it (a slab, the two-dimensional problem).
    """
    every = list(sections) + list(samples)
    n_max = max(m.max_index(wavelength) for cs in every for m in cs.materials)
    shapes = [s for cs in every for s in cs.shapes]
    if not shapes:
        raise InputError("eme: no cross-section of the device has a shape; a uniform medium needs a guide "
                         "beside it to give the grid (add the guide's cross-section)")
    axes = []
    thin_all = []
    for axis in (0, 1):
        feats, edges, thin = [], [], []
        for cs in every:
            f, e, t = _axis_features(cs, axis, wavelength)
            feats += f
            thin += t
        for cs in sections:
            edges += _axis_features(cs, axis, wavelength)[1]
        thin_all += thin
        axes.append((feats, edges))
    fine = resolution
    if fine is None:
        thinnest = min([t for t in thin_all if t > 0], default=wavelength)
        fine = min(thinnest / 4.0, wavelength / (16.0 * n_max))
    fine = float(fine)
    if not (math.isfinite(fine) and fine > 0):
        raise InputError(f"eme: resolution must be a positive step in µm, got {resolution!r}")
    pad = wavelength if margin is None else float(margin)
    if not (math.isfinite(pad) and pad >= 0):
        raise InputError(f"eme: margin must be a length >= 0 in µm, got {margin!r}")
    nodes = []
    for axis, (feats, edges) in enumerate(axes):
        if not feats:
            if window is not None:
                lo, hi = float(window[2 * axis]), float(window[2 * axis + 1])
            else:
                lo, hi = -0.5, 0.5
            nodes.append(np.array([lo, hi]))
            continue
        flo, fhi = min(a for a, _ in feats), max(b for _, b in feats)
        if window is not None:
            lo, hi = float(window[2 * axis]), float(window[2 * axis + 1])
            if not lo < hi:
                raise InputError(f"eme: window {tuple(window)} is empty along {'xy'[axis]}; give "
                                 f"(x_min, x_max, y_min, y_max) in µm")
        else:
            lo, hi = flo - pad, fhi + pad
        lines: list[float] = []
        for e in sorted(set(float(v) for v in edges)):
            if lo < e < hi and all(abs(e - q) > 0.5 * fine for q in lines):
                lines.append(e)
        nodes.append(graded_nodes(lo, hi, fine=fine, coarse=grading * fine, lines=lines,
                                  features=[(max(flo, lo), min(fhi, hi))], growth=1.2))
    if len(nodes[0]) == 2 and len(nodes[1]) == 2:
        raise InputError("eme: every shape is a layer along both axes; give a guide narrower than ten "
                         "wavelengths along one of them")
    return Grid(nodes[0], nodes[1])


# -- one cell's solve ---------------------------------------------------------------------------


def _unmix(fields: dict, grid: Grid) -> dict:
    """The eigenvectors of the operator, recovered from the core's orthogonalised modes.

    The core makes its modes orthogonal under the symmetrised overlap with
    plain cell areas, by Gram-Schmidt in mode order: mode i comes back as
    its eigenvector plus multiples of modes 0 ... i-1. The eigenvectors
    themselves are orthogonal under ⟨a, b⟩ with each sample's own area
    (:func:`~quorvane.eme.interfaces.weights`), in which that Gram matrix is
    symmetric, G = T D Tᵀ with T the unit lower-triangular mixing; its LDLᵀ
    factors give T, and T⁻¹ applied to the modes undoes the mixing (1e-3 of
    a lower mode in a higher one on graded grids, enough to make a
    straight guide's cells scatter into each other).
    """
    from .interfaces import weights

    wx, wy = weights(grid)
    n = fields["ex"].shape[0]
    if n < 2:
        return fields
    gram = cross_power_matrix(fields, fields, (wx, wy), conjugate=False)
    low = np.eye(n, dtype=complex)
    d = np.zeros(n, dtype=complex)
    scale = np.abs(np.diag(gram)).max()
    for j in range(n):
        d[j] = gram[j, j] - np.sum(low[j, :j] ** 2 * d[:j])
        if abs(d[j]) < 1e-10 * scale:
            d[j] = 0.0  # a mode of no Lorentz norm (not met for walls): left as it is
            continue
        for i in range(j + 1, n):
            low[i, j] = (gram[i, j] - np.sum(low[i, :j] * low[j, :j] * d[:j])) / d[j]
    inv = np.linalg.solve(low, np.eye(n, dtype=complex))
    return {c: (inv @ v.reshape(n, -1)).reshape(v.shape) for c, v in fields.items()}


def _lorentz_normalised(neff: np.ndarray, fields: dict, grid: Grid) -> tuple[np.ndarray, dict]:
    """Forward eigenmodes (Im neff ≥ 0), ∫ (E × H)·z dA = 1, in descending Re(neff²)."""
    from .interfaces import weights

    neff = np.array(neff, dtype=complex)
    f = _unmix({c: np.array(v, dtype=complex) for c, v in fields.items()}, grid)
    wx, wy = weights(grid)
    for m in range(neff.size):
        if neff[m].imag < -1e-12 * max(abs(neff[m]), 1.0):
            # The decaying (or lossy) wave along +z is the z-mirror of this one: β → -β, H_t and E_z flip.
            neff[m] = -neff[m]
            for c in ("hx", "hy", "ez"):
                f[c][m] = -f[c][m]
        p = cross_power({c: f[c][m] for c in ("ex", "ey")}, {c: f[c][m] for c in ("hx", "hy")}, (wx, wy),
                        conjugate=False)
        sc = 1.0 / np.sqrt(p)
        # The norm fixes the phase up to a sign: the largest electric entry gets a positive real part.
        # Magnitudes rounded to 1e-6 of the peak, so that a mirror pair of equal peaks picks the first
        # entry in every solve, whatever the last digits.
        e = np.concatenate([f[c][m].reshape(-1) for c in ("ex", "ey", "ez")])
        mag = np.abs(e)
        big = e[np.argmax(np.round(mag / max(mag.max(), 1e-300), 6))]
        if (big * sc).real < 0:
            sc = -sc
        for c in f:
            f[c][m] = f[c][m] * sc
    order = np.argsort(-(neff ** 2).real, kind="stable")
    return neff[order], {c: v[order] for c, v in f.items()}


def _solve_task(task: dict) -> tuple:
    """One cell: rasterise, solve on the device grid, normalise (runs in a worker process)."""
    grid = Grid(task["x"], task["y"])
    cs = task["cross_section"]
    if isinstance(cs, bytes):
        cs = pickle.loads(cs)
    if cs is not None:
        r = rasterize(cs, grid, task["wavelength"])
        eps, mu = r.eps, r.mu
    else:
        eps, mu = task["eps"], task["mu"]
    res = solve_on_grid(grid, eps, mu, wavelength=task["wavelength"], num_modes=task["num_modes"],
                        neff_guess=task["neff_guess"], initial_vector=task.get("start"))
    neff, fields = _lorentz_normalised(res.neff, res.fields, grid)
    return neff, fields, res.seconds


class CellSolver:
    """Solves cross-sections on the device grid, each once, in parallel where that pays."""

    def __init__(self, grid: Grid, wavelength: float, num_modes: int, *, executor: Any = None,
                 max_workers: int | None = None) -> None:
        self.grid = grid
        self.wavelength = wavelength
        self.num_modes = num_modes
        self.executor = executor
        self.max_workers = max_workers
        self._pool: Any = None
        self._cache: list[tuple[CrossSection, CellModes]] = []
        self.solves = 0
        self.seconds = 0.0  # core time summed over all cells

    # -- cache

    def lookup(self, cs: CrossSection) -> CellModes | None:
        for k, v in self._cache:
            if k is cs or k == cs:
                return v
        return None

    @property
    def cells(self) -> list[CellModes]:
        return [v for _, v in self._cache]

    # -- solving

    def _task(self, cs: CrossSection, near: CellModes | None) -> dict:
        # Just above the highest index: every β² lies below it (a uniform medium's plane wave at
        # n_max exactly would make the shifted operator singular).
        guess = 1.001 * max(m.max_index(self.wavelength) for m in cs.materials)
        task: dict = {"x": self.grid.x, "y": self.grid.y, "wavelength": self.wavelength,
                      "num_modes": self.num_modes, "neff_guess": float(guess)}
        try:
            task["cross_section"] = pickle.dumps(cs)
        except Exception:  # noqa: BLE001 - materials of local functions: send the rasterised media instead
            r = rasterize(cs, self.grid, self.wavelength)
            task.update(cross_section=None, eps=r.eps, mu=r.mu)
        if near is not None:
            # The sum of the neighbour's modes: a start inside the span the iteration seeks.
            v = np.concatenate([near.fields["ex"].sum(axis=0).reshape(-1), near.fields["ey"].sum(axis=0).reshape(-1)])
            nv = np.linalg.norm(v)
            if nv > 0 and np.all(np.isfinite(v)):
                task["start"] = v / nv
        return task

    def solve(self, css: Sequence[CrossSection], near: Sequence[CellModes | None] | None = None) -> list[CellModes]:
        """The modes of every cross-section (cached ones are not solved again)."""
        near = list(near) if near is not None else [None] * len(css)
        todo: list[int] = []
        seen: list[CrossSection] = []
        for i, cs in enumerate(css):
            if self.lookup(cs) is None and not any(cs is s or cs == s for s in seen):
                todo.append(i)
                seen.append(cs)
        tasks = [self._task(css[i], near[i]) for i in todo]
        results = self._run(tasks)
        for i, (neff, fields, secs) in zip(todo, results):
            self._cache.append((css[i], CellModes(css[i], self.grid, self.wavelength, neff, fields, secs)))
            self.solves += 1
            self.seconds += secs
        out = []
        for cs in css:
            cm = self.lookup(cs)
            assert cm is not None
            out.append(cm)
        return out

    def _run(self, tasks: list[dict]) -> list:
        ex = self.executor
        if not tasks:
            return []
        serial = (ex == "serial" or self.max_workers == 1 or len(tasks) < 2
                  or (ex is None and self.grid.size < PARALLEL_MIN_CELLS))
        if serial:
            return [_solve_task(t) for t in tasks]
        if ex is None:
            if self._pool is None:
                # The sweep's own workers: fresh single-threaded interpreters that never run the
                # caller's main script, and die with the parent.
                self._pool = process_pool(self.max_workers or available_cores())
            ex = self._pool
        if not hasattr(ex, "submit"):
            raise InputError(f"eme: executor must be None, 'serial', a concurrent.futures.Executor or a "
                             f"dask.distributed.Client, got {type(ex).__name__}")
        futures = [ex.submit(_solve_task, t) for t in tasks]
        return [f.result() for f in futures]

    def close(self) -> None:
        if self._pool is not None:
            self._pool.shutdown()
            self._pool = None


# -- cutting a taper ----------------------------------------------------------------------------


def _tracked(cm: CellModes, n_clad: float) -> np.ndarray:
    """The modes the cutting follows: the lower half of the set, guided and clear of cut-off.

    A mode within a tenth of the core-cladding index gap of the cladding
    spreads into the cladding and changes fast as it nears cut-off (where a
    new mode of the wider end appears); following it would halve cells
    without end, though it carries power only if the device puts some there.
    The upper half of the set is left out for the same reason at the other
    end: its partner in the next cell may lie beyond the modes solved.
    """
    n_top = float(cm.neff[0].real)
    floor = n_clad + 0.1 * max(n_top - n_clad, 0.0)
    g = np.nonzero(cm.neff.real > floor)[0]
    g = g[g < max(1, cm.count // 2)]
    return g if g.size else np.array([0])


def staircase_error(eta: np.ndarray, phase: np.ndarray) -> np.ndarray:
    """Error in the power two modes exchange over a staircase, from one junction's η and the cell phase x.

    A smooth taper couples modes m and n with amplitude ∫ κ e^{iΔβ z} dz; the
    staircase replaces the integral by the sum over its junctions, κ Δz per
    junction with phase steps x = Δβ Δz. Summed, the geometric series gives
    the integral's value times x / (2 sin(x/2)), and with κ/Δβ = sqrt(η)/x
    the power error is η (1 / (4 sin²(x/2)) - 1 / x²): about η / 12 for short
    cells, without bound as a cell nears one beat length (x → 2π), where
    every junction scatters in phase.
    """
    x = np.asarray(phase, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        factor = 1.0 / (4.0 * np.sin(0.5 * x) ** 2) - 1.0 / x ** 2
    factor = np.where(x < 1e-6, 1.0 / 12.0, factor)
    eta = np.asarray(eta, dtype=float)
    # Past the first resonance the junctions may add in phase: N of them give N² η. The bound
    # RESONANT_GAIN stands for any N a taper reaches, so that a pair coupled too weakly to matter
    # even then (modes of opposite symmetry, coupled by rounding) does not halve cells for ever.
    past = x > 1.9 * math.pi
    return eta * np.where(past, RESONANT_GAIN, np.where(past, 0.0, factor))


def _pair_needs(a: CellModes, b: CellModes, span: float, n_clad: float, cell_tol: float) -> int:
    """Into how many pieces the stretch between samples a and b (``span`` µm) must be cut: 1 when none.

    Both measures fall as the square of the spacing (the change of a mode's
    power overlap, and η of the staircase error), so the stretch is cut into
    about sqrt(measure / cell_tol) pieces at once (at most 8 per round), which
    keeps the rounds, and the waits between parallel batches, few.
    """
    p = power_overlaps(a, b)
    ga, gb = _tracked(a, n_clad), _tracked(b, n_clad)
    # Each followed mode's power kept in its closest partner among all the other cell's modes, both ways
    # (a mode that crosses the threshold between the cells finds its partner below it). Between two
    # different guides η may exceed 1 a little (E × H is no positive product): the change is |1 - η|.
    change = max(float(np.abs(1.0 - p[ga, :].max(axis=1)).max()), float(np.abs(1.0 - p[:, gb].max(axis=0)).max()))
    # The followed modes against every propagating mode of the other cell they feed.
    other = np.nonzero(np.abs(b.neff.imag) < 1e-9 * np.abs(b.neff))[0]
    sub = p[np.ix_(ga, other)]
    partner = np.argmax(p[ga, :], axis=1)
    dbeta = np.abs(a.beta[ga].real[:, None] - b.beta[other].real[None, :])
    phase = dbeta * span
    err = staircase_error(sub, phase)
    err[other[None, :] == partner[:, None]] = 0.0
    past = phase > 1.9 * math.pi
    # Past the resonance the error does not fall as the spacing squared: cut until the cells are
    # back below it (x / 1.5π pieces), then the squared rule takes over.
    k_res = int(np.ceil(phase[past & (err > cell_tol)].max() / (1.5 * math.pi))) if np.any(past & (err > cell_tol)) else 1
    worst = max(change, float(err[~past].max()) if np.any(~past) else 0.0)
    k = int(math.ceil(math.sqrt(worst / cell_tol))) if worst > cell_tol else 1
    k = max(k, k_res)
    return 1 if k <= 1 else int(min(8, k))


def cut_taper(taper: Any, solver: CellSolver, *, n_clad: float, cell_tol: float,
              min_cells: int, max_cells: int) -> tuple[list[tuple[float, float, CellModes]], bool]:
    """The cells (s0, s1, modes) of a taper, s the normalised length, and whether ``max_cells`` stopped it.

    The taper is sampled at positions s_i from 0 to 1 (its two ends
    included); cell i is the stretch closer to s_i than to any other sample,
    uniform with the cross-section at s_i, so its end cells are the taper's
    own end cross-sections over half a spacing. Samples are added between
    two neighbours whose modes differ too much (see the module docstring),
    evenly, as many as the measure asks for; every earlier sample stays a
    cell, so no solve is wasted.
    """
    samples = list(np.linspace(0.0, 1.0, min_cells + 1))
    solved: dict[float, CellModes] = {}
    capped = False
    new = list(samples)
    while True:
        if new:
            near = []
            known = sorted(solved)
            for s in new:
                near.append(solved[min(known, key=lambda q: abs(q - s))] if known else None)
            for s, cm in zip(new, solver.solve([taper.cross_section_at(s) for s in new], near)):
                solved[s] = cm
        add: list[float] = []
        for s0, s1 in zip(samples[:-1], samples[1:]):
            k = _pair_needs(solved[s0], solved[s1], taper.length * (s1 - s0), n_clad, cell_tol)
            add.extend(s0 + (s1 - s0) * q / k for q in range(1, k))
        if not add:
            break
        if len(samples) + len(add) > max_cells:
            capped = True
            break
        samples = sorted(samples + add)
        new = add
    edges = [0.0] + [0.5 * (a + b) for a, b in zip(samples[:-1], samples[1:])] + [1.0]
    return [(edges[i], edges[i + 1], solved[s]) for i, s in enumerate(samples)], capped
