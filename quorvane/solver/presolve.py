"""The coarse pre-solve with walls: the guided candidates of every family, or a warm start's modes instead.

The pre-solve's indices fix the window (from the slowest evanescent decay),
the guess (just above the highest index, never where the PML's own cluster
of complex modes slows the Krylov iteration), the families worth solving and
the start vectors of the fine solves. A warm start (a sweep's previous point)
gives all of these from its modes, with no pre-solve.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Sequence

import shapely

from .. import metals as _metals
from ..checks import no_mode_advice
from ..errors import NoGuidedModeError
from ..geometry import Shape
from ..modes import Mode
from .classify import _classify
from .grids import _core_solve, _FamilySolve, _grid_for, _Plan, _start_vector, _axes_for
from .memory import _check_memory
from .problem import _Problem
from .symmetry import _families, _family_name
from .window import LAYER_WAVELENGTHS, Box, _keep_uniform

__all__: list[str] = []

#: A start: a ModeSet or a sequence of its modes (both iterate to Modes).
ModeSetLike = Sequence[Mode]

#: A wanted mode: (Re neff, family, index in that family's pre-solve or start).
Wanted = tuple[float, str, int]


@dataclass
class _Presolve:
    """The guided candidates of the pre-solve (or the start), and the set-up they were found in."""

    wanted: list[Wanted]
    pre: dict[str, _FamilySolve]  # empty for a warm start
    start_modes: list[Mode]  # the warm start's modes (empty after a pre-solve)
    window: Box | None  # the given window, or a warm start's
    pre_window: Box
    pre_fine: float
    n_bg: float  # the index the radiation sees (with metals: of the non-metal media at the walls)
    n_guide: float
    guide: Box  # the guide's box with a quarter-wavelength margin
    gauss: tuple[float, float, float, float]  # centre and widths of a Gaussian start
    detached: list[Shape] = field(default_factory=list)  # high-index layers apart from the guide
    fam_kinds: list[tuple[str | None, str | None]] = field(default_factory=list)
    fam_names: list[str] = field(default_factory=list)


#: The pre-solve's cells are at most the thinnest feature over this (and lambda / (8 n_max)). It only ranks the
#: candidates and measures their decay, for which exact fill fractions of a feature two cells thick suffice;
#: where its indices were too far off for the window (a mode near a layer's cut-off, whose tail along the
#: layer decays as k0 sqrt(n^2 - n_layer^2)), the solve finds its walls' error above tol and repeats with
#: FINE_FEATURE_CELLS (solver.solve). A rib's 90 nm slab took the pre-solve to a grid finer than the first
#: fine grid's: 2 x 16 ms of its 85 ms default solve.
COARSE_FEATURE_CELLS = 2.0
FINE_FEATURE_CELLS = 4.0

#: The pre-solve's Arnoldi tolerance (the fine levels keep the core's 1e-10). Its pairs only rank the
#: candidates, classify them and give their decay and start vectors, so their indices need not be good to
#: 1e-12; most of its operator applications go to the pairs in the cladding's dense cluster of box modes,
#: whose convergence the tolerance sets (12 % fewer applications on the strip). 1e-8 finds the same pairs as
#: 1e-10 (to 6e-9 in the index) on the families of a strip, rib, slot, coupler, trapezoid, SiN strip and a
#: strip over a substrate; on a rod one box mode of one family's cluster is replaced by another (as at
#: 1e-9), the guided candidates and the final indices unchanged; 1e-7 and looser skip more of the cluster.
PRESOLVE_EIGEN_TOLERANCE = 1e-8


def presolve(p: _Problem, start: ModeSetLike | None, feature_cells: float = FINE_FEATURE_CELLS) -> _Presolve:
    """The wanted modes of ``p`` from a coarse walled solve of every family, or from the start's modes.

    ``feature_cells``: cells across the thinnest feature (at most; see COARSE_FEATURE_CELLS).
    """
    cs, wavelength, b, opts = p.cs, p.wavelength, p.box, p.options
    centre = (0.5 * (b[0] + b[1]), 0.5 * (b[2] + b[3]))
    core_extent = (b[1] - b[0], b[3] - b[2])
    window = opts.window
    pre_window, n_bg = _pre_window(p)
    fam_kinds = _families(p.planes)
    pre_fine = presolve_step(p, feature_cells)
    if p.has_metal:
        # A plasmon lies little above the dielectric's index: a coarser pre-solve can
        # put it below, and then neither the window nor the wall error would follow its tail.
        pre_fine = p.fine
    guide = (b[0] - 0.25 * wavelength, b[1] + 0.25 * wavelength, b[2] - 0.25 * wavelength, b[3] + 0.25 * wavelength)
    n_guide, detached = _guide_index(p, n_bg)
    # High-index layers apart from the guide (a substrate under a buffer) carry
    # their own crowd of modes above the guide's, among which the guided one is
    # hard to pick: the pre-solve sees the guide without them, and the final
    # solve, with them and a PML, starts from its modes.
    pre_cs = dataclasses.replace(cs, shapes=tuple(s for s in cs.shapes if s not in detached)) if detached else cs
    gauss = (centre[0], centre[1], max(core_extent[0], 0.2), max(core_extent[1], 0.2))
    fam_names = [_family_name(px, py) for px, py in fam_kinds]
    out = _Presolve([], {}, list(start) if start is not None else [], window, pre_window, pre_fine, n_bg, n_guide,
                    guide, gauss, detached, fam_kinds, fam_names)
    if out.start_modes and all(isinstance(m, Mode) for m in out.start_modes) \
            and all(m.family in fam_names for m in out.start_modes):
        # Warm start (a sweep's previous point): its modes give the families, the
        # guesses and the start vectors; no pre-solve.
        out.wanted = sorted(((m.neff.real, m.family, i) for i, m in enumerate(out.start_modes)),
                            reverse=True)[:p.num_modes]
        if window is None and "window" in out.start_modes[0].info:
            out.window = out.start_modes[0].info["window"]
    else:
        out.start_modes = []
        pre_plan = _Plan(pre_cs, wavelength, p.num_modes, pre_window, p.planes, (False, False), p.pml_thickness,
                         opts.averaging, pre_fine, opts.grading, opts.growth,
                         {k: v for k, v in opts.core_options.items() if k in ("krylov_dim", "arithmetic")},
                         guide=guide, uniform=p.uniform)
        _check_memory(pre_plan, fam_kinds, opts.max_memory, refine=1)
        count, spares = _presolve_count(p)
        out.pre = _solve_ordered(pre_plan, fam_kinds, count, _guess(p, n_guide), gauss, opts.boundary, n_bg, n_guide,
                                 spares > 0)
        again = _hiding_families(out.pre, p.num_modes, opts.boundary, n_bg, n_guide) if spares else []
        if again:
            out.pre.update(_solve_families(pre_plan, [k for k, n in zip(fam_kinds, fam_names) if n in again],
                                           count + spares, _guess(p, n_guide), gauss))
        out.wanted = _candidates(out.pre, opts.boundary, n_bg, n_guide)[:p.num_modes]
    if not out.wanted:
        _raise_nothing_found(out.pre, n_bg, n_guide, opts.boundary)
    return out


def presolve_step(p: _Problem, feature_cells: float) -> float:
    """The pre-solve's finest cell: ``feature_cells`` across the thinnest feature, at most lambda / (8 n_max)."""
    return max(p.fine, min(p.min_feature / feature_cells, p.wavelength / (8.0 * p.n_max)))


def _pre_window(p: _Problem) -> tuple[Box, float]:
    """The pre-solve's window (the given one, or 1.2 wavelengths about the guide) and the index radiation sees."""
    cs, wavelength, b, window = p.cs, p.wavelength, p.box, p.options.window
    if window is None:
        margin0 = 1.2 * wavelength
        pre_window = (b[0] - margin0, b[1] + margin0, b[2] - margin0, b[3] + margin0)
        pre_window = _keep_uniform(pre_window, b, p.uniform)
    else:
        pre_window = _keep_uniform(window, b, p.uniform)
    n_bg = p.n_background
    if p.has_metal:
        if window is None:
            pre_window = _keep_uniform(_metals.metal_window(cs, pre_window, wavelength), b, p.uniform)
        # Radiation goes only into a non-metal medium at the window's edge.
        n_bg = _metals.radiation_index(cs, pre_window, wavelength, p.walled_axes)
    return pre_window, n_bg


def _guide_index(p: _Problem, n_bg: float) -> tuple[float, list[Shape]]:
    """The guide's own highest index (the pre-solve seeks modes just below it), and the detached high-index layers.

    A substrate or slab of higher index carries a crowd of layer modes above it.
    """
    cs, wavelength, b = p.cs, p.wavelength, p.box
    layer_len = LAYER_WAVELENGTHS * wavelength
    guides = [s for s in cs.shapes
              if (s.bounds[1] - s.bounds[0]) < layer_len and (s.bounds[3] - s.bounds[2]) < layer_len]
    layers_above = [s for s in cs.shapes if s not in guides and s.material.max_index(wavelength) > n_bg]
    n_guide = max((s.material.max_index(wavelength) for s in guides), default=p.n_max)
    if p.has_metal:
        # A surface plasmon lies above the dielectric's index: seek it from above.
        n_guide = max(n_guide, 1.02 * _metals.plasmon_guess(cs, wavelength))
    gb = shapely.box(b[0], b[2], b[1], b[3])
    return n_guide, [s for s in layers_above if s.geometry().distance(gb) > 0]


def _guess(p: _Problem, n_guide: float) -> float:
    return p.options.neff_guess if p.options.neff_guess is not None else n_guide


#: Spare modes per family beyond num_modes, asked only where a family's first answer may hide a wanted mode (below).
#: Each spare sits in the cladding's cluster of box modes, where the Krylov iteration converges slowly: on the
#: strip two spares in every family cost 6 of the pre-solve's 16 ms.
PRESOLVE_SPARES = 2


def _presolve_count(p: _Problem) -> tuple[int, int]:
    """Modes per family of the pre-solve, and the spares to ask again with where that answer may hide a mode.

    A family's num_modes highest modes hold every one of its modes among the
    num_modes highest of all, unless solutions the classification rejects (box
    modes, a wall-line solution of the zero-field wall, a layer's own mode)
    took places: then its next modes lie below its lowest answer, and the
    family is solved again with PRESOLVE_SPARES more where that answer lies
    above the num_modes-th candidate of all families (``_hiding_families``).
    A metal's plasmon, a PML's leaky modes and a guess of the user's keep the
    spares from the start: their wanted modes need not be a family's highest.
    """
    count = p.num_modes
    if p.has_metal:
        # A lossy plasmon sits off the real axis, as far from a real guess as the
        # dielectric's continuum of box modes: look at more of them.
        return count + PRESOLVE_SPARES + 6, 0
    if p.options.boundary == "pml" or p.options.neff_guess is not None:
        return count + PRESOLVE_SPARES, 0
    return count, PRESOLVE_SPARES


def _hiding_families(pre: dict[str, _FamilySolve], num_modes: int, boundary: str, n_bg: float,
                     n_guide: float) -> list[str]:
    """The families whose answer may hide one of the num_modes highest candidates below its lowest index.

    A family hides nothing when all it returned are candidates (its next
    modes lie below as many of its own), nor when its lowest answer lies at
    or below the num_modes-th candidate of all (or the candidates' cut, with
    fewer candidates than that).
    """
    found = _candidates(pre, boundary, n_bg, n_guide)
    bar = found[num_modes - 1][0] if len(found) >= num_modes else _candidate_cut(n_bg, n_guide)
    return [name for name, fs in pre.items()
            if len(fs.neff) and any(_classify(fs, m)[0] is not None for m in range(len(fs.neff)))
            and min(z.real for z in fs.neff) > bar]


#: The families of two mirror planes that hold a structure's fundamental modes: the quasi-TE mode (Ex even
#: about both planes: electric wall on x, magnetic on y) and the quasi-TM mode (Ey even about both).
PRIMARY_FAMILIES: tuple[tuple[str | None, str | None], ...] = (("E", "M"), ("M", "E"))
#: A secondary family's pre-solve guess lies this share of (n_guide - n_bg) above the primaries' highest candidate.
SECONDARY_GUESS_MARGIN = 0.05


def _solve_ordered(plan: _Plan, fam_kinds: list[tuple[str | None, str | None]], count: int, guess: float,
                   gauss: tuple[float, float, float, float], boundary: str, n_bg: float, n_guide: float,
                   lower_guess: bool) -> dict[str, _FamilySolve]:
    """Every family's pre-solve; with two mirror planes the primary families first, the others nearer their modes.

    The shift-invert iteration converges on the eigenvalues nearest the
    guess, at a rate set by how much nearer they are than the rest. Just
    below the guide's index the wanted modes of a family lie about as far
    from it as the cladding's dense cluster of box modes, and most
    applications go to telling them apart. The structure's fundamental modes
    are nodeless, so they are the primary families' (PRIMARY_FAMILIES); a
    mode of the other two lies below the highest of them. Those two are
    solved with the guess a little above that highest candidate (and above
    the background index): a third fewer applications in them on the strip
    (172 against 255), the primaries' calls unchanged. They are solved again at ``guess`` should
    any of their eigenvalues come out above the lowered guess (a family
    whose modes reach that high may hold more above it than it returned).
    ``lower_guess`` False (metals, a PML, a user's guess) keeps ``guess`` for all.
    """
    primary = [k for k in fam_kinds if k in PRIMARY_FAMILIES]
    if not lower_guess or len(fam_kinds) != 4 or len(primary) != 2:
        return _solve_families(plan, fam_kinds, count, guess, gauss)
    out = _solve_families(plan, primary, count, guess, gauss)
    found = _candidates(out, boundary, n_bg, n_guide)
    # (never below the background index: the cladding's cluster of box modes and the wall-line solutions lie there)
    lowered = max(found[0][0], n_bg) + SECONDARY_GUESS_MARGIN * (n_guide - n_bg) if found else guess
    if lowered < guess:
        for kind in fam_kinds:
            if kind in primary:
                continue
            fs = _solve_families(plan, [kind], count, lowered, gauss)
            if any(z.real > lowered for z in next(iter(fs.values())).neff):
                fs = _solve_families(plan, [kind], count, guess, gauss)
            out.update(fs)
    else:
        out.update(_solve_families(plan, [k for k in fam_kinds if k not in primary], count, guess, gauss))
    # (in the families' own order, as a single pass returns them)
    return {_family_name(px, py): out[_family_name(px, py)] for px, py in fam_kinds}


def _solve_families(plan: _Plan, fam_kinds: list[tuple[str | None, str | None]], count: int, guess: float,
                    gauss: tuple[float, float, float, float]) -> dict[str, _FamilySolve]:
    out = {}
    for px, py in fam_kinds:
        name = _family_name(px, py)
        axes = _axes_for(plan, px, py)
        grid = _grid_for(plan, axes, 1)
        sv = _start_vector(grid, [], None, gauss)
        out[name] = _core_solve(plan, axes, grid, count, guess, sv, name, False,
                                eigen_tolerance=PRESOLVE_EIGEN_TOLERANCE)
    return out


def _candidates(pre: dict[str, _FamilySolve], boundary: str, n_bg: float, n_guide: float) -> list[Wanted]:
    """The pre-solve's eigenpairs that may be guided, highest index first."""
    candidates = []
    for name, fs in pre.items():
        for m in range(len(fs.neff)):
            why, _ = _classify(fs, m)
            # The coarse grid may put a mode near cut-off a little below the
            # cladding index; the fine grids decide.
            if why is None and (boundary == "pml" or fs.neff[m].real > _candidate_cut(n_bg, n_guide)):
                candidates.append((fs.neff[m].real, name, m))
    candidates.sort(reverse=True)
    return candidates


def _candidate_cut(n_bg: float, n_guide: float) -> float:
    """The lowest index a walled pre-solve's candidate may have (the coarse grid may put one near cut-off a little
    below the cladding index)."""
    return n_bg - 0.1 * (n_guide - n_bg)


def _raise_nothing_found(pre: dict[str, _FamilySolve], n_bg: float, n_guide: float, boundary: str) -> None:
    found = [fs.neff[m].real for fs in pre.values() for m in range(len(fs.neff)) if _classify(fs, m)[0] is None]
    highest = f"the highest index found, {max(found):.6f}, lies" if found else "every solution lies"
    raise NoGuidedModeError(f"no guided mode found: {highest} below the background index {n_bg:.6f}; "
                            f"{no_mode_advice(n_guide, n_bg)}"
                            + (", or pass boundary='pml' to see leaky modes" if boundary != "pml" else
                               "; with boundary='pml' no leaky mode was found near the guide either"))
