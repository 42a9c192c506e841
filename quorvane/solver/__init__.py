"""solve(): from a cross-section to its guided modes, with the numerical choices made for you.

What a call does
----------------
1. **Checks** the input in the user's terms (wavelength, sizes, materials,
   memory) before anything is solved.
2. **Symmetry.** Mirror planes of the cross-section (x and/or y through the
   centre of its shapes, for diagonal media) are found exactly from the
   geometry. Each plane halves the window; every mode is even or odd about
   it, so the solve splits into families, each on the reduced window with an
   electric wall (E_tangential = 0) or a magnetic wall (H_tangential = 0) on
   the plane. TE-like fundamental modes (Ex dominant) live in the family
   (x: electric, y: magnetic), TM-like ones (Ey dominant) in
   (x: magnetic, y: electric). A magnetic plane sits at the grid's lower end
   (the core's mirror wall); an electric plane at its upper end, so the
   zero-field lower wall lies in the cladding where its spurious wall-line
   solutions stay below the guided indices.
3. **A coarse pre-solve** with walls finds the guided indices of every family;
   they fix the window (from the slowest evanescent decay), the guess (just
   above the highest index, never where the PML's own cluster of complex
   modes slows the Krylov iteration), the families worth solving, and the
   start vectors of the fine solves.
4. **Boundary.** Walls when the modes are guided (they cost no accuracy once
   the window holds the evanescent tail); a PML when the physics needs one:
   leakage into a medium at the window's edge whose index reaches the mode's,
   a bend, or when asked (``boundary="pml"``).
5. **Nested graded grids** with node lines on every edge, fine near the
   shapes and coarser in the cladding, and **Richardson extrapolation** in the
   step: each neff comes with an error estimate, and grids are halved until
   the estimate is below ``tol``.
6. **Filtering.** Eigenpairs living in the PML or on a wall line are not
   modes of the structure; they are dropped and listed in ``ModeSet.rejected``.
   Between walls, neither is an eigenpair at or below the background index,
   the index of a medium reaching a wall, or the index of the mode a layer
   crossing the walls guides on its own (a rib's slab: below it a mode leaks
   sideways into the slab, and the walls turn that leak into harmonics of the
   slab's mode). Candidates of the pre-solve that the first fine grid finds
   below these are not refined further.
7. **Layers.** A cross-section made only of layers invariant along an axis
   (every shape longer than LAYER_WAVELENGTHS wavelengths along it, and the
   geometry its own extrusion there) confines nothing along it: it is
   solved on one cell across that axis, where the derivatives along it
   vanish, as the exact layered problem, TE and TM together.

Where each step lives
---------------------
``options`` (the options and the checks of the arguments), ``problem`` (the
set-up from the cross-section alone), ``symmetry`` (planes, families,
unfolding), ``presolve`` (the coarse walled solve), ``boundary`` (walls or
PML, the window, the walls' error), ``window`` (the geometry of windows,
layers and walls), ``grids`` (each level's grid and one core solve),
``levels`` (the nested grids, their extrapolation and the modes of the
finest), ``classify`` (what is a mode, the floors of guidance), ``memory``
(what a grid costs, and the refusal).
"""

from __future__ import annotations

import dataclasses
import time
from typing import Any, Sequence

from ..bend.transform import check_noise_floor
from ..checks import no_mode_advice
from ..errors import AccuracyWarning, ModeCountWarning, NoGuidedModeError
from ..geometry import CrossSection
from ..modes import Mode, ModeSet
from .boundary import _Boundary, _WallErrors, bend_window, choose_boundary, fine_plan, guidance_floors
from .classify import _warn_shortfalls
from .grids import default_resolution
from .levels import _Levels, finest_modes, raise_none_guided, solve_levels
from .memory import available_memory, estimate_memory, estimate_seconds, memory_limit
from .options import Boundary, SolveOptions, Symmetry, Workers, validate_call
from .presolve import COARSE_FEATURE_CELLS, FINE_FEATURE_CELLS, _Presolve, presolve, presolve_step
from .problem import _Problem, set_up
from .spares import spares_of, tracking_spares  # noqa: F401  (tracking_spares: for the sweep)
from .window import LAYER_WAVELENGTHS

__all__ = ["solve", "SolveOptions", "LAYER_WAVELENGTHS", "default_resolution", "estimate_memory", "estimate_seconds",
           "available_memory", "memory_limit", "AccuracyWarning", "ModeCountWarning", "NoGuidedModeError"]


def solve(cross_section: CrossSection, wavelength: float, num_modes: int = 2, *,
          tol: float | None = 1e-3, resolution: float | None = None,
          window: Sequence[float] | None = None, boundary: Boundary = "auto",
          symmetry: Symmetry = "auto", averaging: bool = True, neff_guess: float | None = None,
          max_levels: int = 4, levels: int | Sequence[int] | None = None, pml_thickness: float | None = None, grading: float = 8.0, growth: float = 1.2,
          grid_scale: float | None = None,
          start: ModeSet | Sequence[Mode] | None = None, bend_radius: float | None = None,
          max_memory: float | None = None, workers: Workers = "auto", **core_options: Any) -> ModeSet:
    """Guided modes of ``cross_section`` at ``wavelength``.

    Parameters
    ----------
    cross_section : CrossSection
        Background and shapes (µm).
    wavelength : float
        Vacuum wavelength (µm).
    num_modes : int
        How many modes, highest Re(neff) first.
    tol : float or None
        Target absolute accuracy of neff. Nested grids are solved and
        extrapolated until the estimated error of every wanted mode is below
        ``tol`` (or ``max_levels`` grids were used). None: one grid at
        ``resolution``, without error estimate.
    resolution : float, optional
        Finest cell of the first grid (µm); default from the thinnest
        feature (1/4 of it) and the wavelength (λ / (16 n_max)). Much coarser
        first grids converge unevenly, and the error estimate may then miss.
    window : (x_min, x_max, y_min, y_max), optional
        The computational window (µm), PML included. Default: the shapes plus
        a margin from the modes' evanescent decay. Its edges may cut a layer
        (a shape spanning the whole window along x or y: a slab to the edges,
        a substrate); a window cutting any other shape is refused. A given
        window is solved as it is, its walls included: a stack of layers is
        then not treated as invariant along them, unless the window is at
        most 1.5 finest cells wide along that axis (as ``info["window"]`` of
        a layered solve is, for solves repeating it) or the stack holds a
        metal (its plasmons are TM: walls across the layers would admit only
        their box harmonics), which keeps the window's extent across the
        layers only.
    boundary : {"auto", "walls", "pml"}
        "auto": walls for guided modes, a PML for leaky ones.
    symmetry : {"auto", None}
        "auto": use the mirror planes of the geometry; None: the full window.
    averaging : bool
        Exact sub-cell material averaging (default) or point sampling.
    neff_guess : float, optional
        Seek modes just below this index instead of the pre-solve's choice.
    max_levels : int
        Most nested grids one call solves when ``tol`` is given. Two give
        an estimate from their difference, three or more a reliable bound;
        1 is refused (it leaves no estimate: use ``tol=None`` for one grid).
    levels : int or sequence of int, optional
        Solve exactly this many nested grids, each halving every cell of the
        last, whatever the estimate; or the grids' refinements of the first
        grid's cells themselves, e.g. ``(1, 2, 3)`` (what a solve with ``tol``
        chose, ``modes.info["levels"][k]["refine"]``: repeating another solve's
        grids, e.g. at a nearby wavelength for a derivative).
    pml_thickness : float, optional
        Layer thickness (µm), default half a wavelength.
    grading : float
        Largest cell in the cladding, as a multiple of the finest.
    growth : float
        Ratio of neighbouring cells where the grid coarsens away from the shapes.
    grid_scale : float, optional
        Distance (µm) over which a cladding cell grows by ``growth`` - 1 of the
        finest cell: cells are resolution * (1 + (growth - 1) d / grid_scale) at
        a distance d from the shapes, so grids of two resolutions are one
        mapping. Default: the larger of ``resolution`` and the default
        resolution at this wavelength (recorded in ``info["options"]``, so
        repeated solves keep the mapping).
    start : ModeSet or sequence of Mode, optional
        Modes of a nearby problem (previous sweep point) to start the
        eigen iteration from.
    bend_radius : float, optional
        Bend radius R (µm) in the x-z plane, the centre of curvature at x = -R:
        the guide is solved as a straight one of transformed media, with a
        PML on the outer side; Im(neff) is then the bend's radiation loss.
    max_memory : float, optional
        Bytes one solve may use; default the memory this machine has available.
    workers : int or "auto"
        Processes that solve the symmetry families of a grid at once, this
        one included. "auto": one per family, at most the cores this process
        may use, and only where it pays: a persistent pool of worker
        processes (each about 0.5 s to start) is started once the grids this
        process solved would have finished 0.15 s sooner with it, so a single
        default solve never starts it; later solves reuse it, and it ends at
        exit. A family goes to a worker only when its grid is predicted to
        take 5 ms or more. In a sweep's points and in the processes of a
        multiprocessing pool "auto" is 1 (their processes take the cores). ``workers=1`` solves every family in this process;
        the results are the same, bit for bit.
    **core_options
        Passed to the core as they are (``krylov_dim``, ``pml_sigma_max``,
        ``pml_kappa_max``, ``pml_order``, ``initial_vector``, ...): the expert's escape hatch.
        ``arithmetic="complex"`` keeps every core solve on the complex path (the
        default solves exactly real operators in real arithmetic; see
        :func:`quorvane.core.solve_on_grid`).

    Returns
    -------
    ModeSet
        The guided modes, highest Re(neff) first. ``info["guided_modes"]``
        counts them: below ``num_modes`` it is every mode the structure
        guides. A cross-section made only of layers invariant along x (or y),
        every shape longer than ten wavelengths there, is solved as that
        stack, on one cell across the invariant axis: its modes have no
        field variation along it (``info["invariant_axis"]``).
        ``info["options"]`` is the :class:`SolveOptions` that repeats this
        solve's numerical choices (its window, PML and grid mapping; no
        ``neff_guess``) for a solve at another wavelength or of a perturbed
        structure.

    Raises
    ------
    NoGuidedModeError
        (a ValueError) when nothing is guided; the text names the highest
        index found and the index it should exceed.

    Warns
    -----
    ModeCountWarning
        When the structure guides fewer than ``num_modes`` modes.
    AccuracyWarning
        When a returned mode's estimate misses ``tol`` (the modes are named).
    """
    t_start = time.perf_counter()
    cs, wavelength, num_modes, opts = validate_call(
        cross_section, wavelength, num_modes, start,
        dict(tol=tol, resolution=resolution, window=window, boundary=boundary, symmetry=symmetry,
             averaging=averaging, neff_guess=neff_guess, max_levels=max_levels, levels=levels,
             pml_thickness=pml_thickness, grading=grading, growth=growth, grid_scale=grid_scale,
             bend_radius=bend_radius, max_memory=max_memory, workers=workers), core_options)
    problem = set_up(cs, wavelength, num_modes, opts)
    coarse = _coarse_presolve(problem, start)
    while True:
        pre = presolve(problem, start, COARSE_FEATURE_CELLS if coarse else FINE_FEATURE_CELLS)
        # (tracking spares do not size the window: solver.spares)
        bnd = choose_boundary(problem, _without_spares(pre, problem))
        if coarse and _near_cut_off(pre, bnd):
            coarse = False
            continue
        # (the walls' first estimates see the window before a bend's; those refreshed from the grids its final one)
        walls = _WallErrors.build(problem, pre, bnd)
        bend_window(problem, pre, bnd)
        walls.follow(bnd.window)
        floors, n_floor = guidance_floors(problem, pre, bnd)
        lv = solve_levels(problem, pre, bnd, fine_plan(problem, pre, bnd), walls, floors, n_floor)
        modes, rejected = finest_modes(problem, bnd, lv, walls, floors, n_floor)
        # A window sized from the coarse pre-solve's indices whose walls then cost more than tol (their
        # design is a tenth of it), or nothing found: the pre-solve is repeated at the finer step.
        target = opts.tol if opts.tol is not None else 1e-4
        if coarse and (not modes or walls.window_error > target):
            coarse = False
            continue
        break
    if not modes:
        # (a floor above the background's index, a substrate's or a crossing layer's, is a leak, not a size)
        advice = no_mode_advice(pre.n_guide, pre.n_bg) if n_floor <= pre.n_bg else \
            "the guide's modes lie below it and leak into that medium or layer"
        raise_none_guided(lv, rejected, floors, n_floor, opts.boundary, advice)
    if opts.bend_radius is not None:
        check_noise_floor(modes, opts.bend_radius)
    out = ModeSet(modes, wavelength=wavelength, cross_section=cs, rejected=rejected,
                  info=_info(problem, pre, bnd, lv, len(modes), time.perf_counter() - t_start),
                  resolver=_solve_again)
    _warn_shortfalls(out, num_modes, opts.tol, len(lv.solves), opts.levels is not None, walls.window_error,
                     problem.uniform, lv.stopped_by, _spares(problem))
    return out


def _spares(p: _Problem) -> int:
    """The solve's tracking spares (solver.spares); none for a layer stack, whose 1-D cells cost next to nothing."""
    return 0 if p.uniform is not None else spares_of(p.num_modes)


def _without_spares(pre: _Presolve, p: _Problem) -> _Presolve:
    """``pre`` without its tracking spares (the lowest wanted modes, see solver.spares)."""
    keep = len(pre.wanted) - _spares(p) if len(pre.wanted) >= p.num_modes else len(pre.wanted)
    return pre if keep >= len(pre.wanted) else dataclasses.replace(pre, wanted=pre.wanted[:max(keep, 1)])


def _coarse_presolve(p: _Problem, start: object) -> bool:
    """Whether the pre-solve may take COARSE_FEATURE_CELLS (and be repeated at the finer step where it misled).

    Only where the solve sizes its own window from it, and only where that
    step is markedly coarser (a thin layer or gap: the rib's slab, a slot);
    elsewhere the two steps differ little and the finer one is taken at once.
    """
    if start is not None or p.options.window is not None or p.has_metal:
        return False
    return presolve_step(p, COARSE_FEATURE_CELLS) >= 1.25 * presolve_step(p, FINE_FEATURE_CELLS)


#: A wanted mode is near its cut-off when n^2 - n_floor^2 is below this share of n_guide^2 - n_floor^2: its
#: tail's decay k0 sqrt(n^2 - n_floor^2), which sizes the window, then moves by tens of percent with the
#: coarse pre-solve's error (a rib's TE1 at 2.12 over its slab's 2.106: the window came out too narrow).
NEAR_CUT_OFF = 0.1


def _near_cut_off(pre: _Presolve, bnd: Any) -> bool:
    """Whether a wanted mode of the pre-solve lies near the highest index it could leak into (see NEAR_CUT_OFF)."""
    floor = max([pre.n_bg, *bnd.edge, *(n for n in bnd.n_lat if n is not None)])
    room = pre.n_guide ** 2 - floor ** 2
    return any(n * n - floor * floor < NEAR_CUT_OFF * room for n, _, _ in pre.wanted)


def _info(p: _Problem, pre: _Presolve, bnd: _Boundary, lv: _Levels, guided: int, seconds: float) -> dict[str, Any]:
    """What a ModeSet records of its solve: the window, boundary, grids and timings, and the options to repeat it."""
    opts = p.options
    return {
        "window": bnd.window, "boundary": "pml" if bnd.use_pml else "walls",
        "pml_thickness": p.pml_thickness if bnd.use_pml else 0.0,
        "symmetry_planes": p.planes, "families": lv.fam_needed, "tol": opts.tol,
        "levels": [{"step": s, "refine": k, "grids": {n: fs.grid.shape for n, fs in level.items()},
                    "seconds": sum(fs.seconds for fs in level.values()),
                    "method": sorted({fs.method for fs in level.values()})}
                   for s, k, level in zip(lv.steps, lv.refines, lv.solves)],
        "presolve_seconds": sum(fs.seconds for fs in pre.pre.values()),
        "total_seconds": seconds,
        "averaging": opts.averaging, "core_options": dict(opts.core_options), "bend_radius": opts.bend_radius,
        # Everything needed to solve the same problem again (another wavelength, a
        # perturbed shape) with the same numerical choices:
        "options": dataclasses.replace(opts, window=bnd.window, neff_guess=None, pml_thickness=p.pml_thickness,
                                       grid_scale=p.grid_scale),
        "guided_modes": guided,
        # The highest index of a mode that a layer crossing the x (y) walls guides on
        # its own, None without one: nothing below it is confined along that axis.
        "layer_index": bnd.n_lat,
        "invariant_axis": p.uniform,
    }


def _solve_again(cross_section: CrossSection, wavelength: float, **kwargs: Any) -> ModeSet:
    """The resolver a ModeSet calls for solves at neighbouring wavelengths (its group index, its dispersion)."""
    return solve(cross_section, wavelength, **kwargs)
