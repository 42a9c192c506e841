"""The nested grids: how many, when to stop, matching a mode across them, Richardson extrapolation.

Each level divides every cell of the first grid by its refinement (1, 2, 4,
... halving, or 1, 1.5, 2, 3, ... where the estimate plans). With three or more levels the
change of the extrapolated index from the previous pair of grids bounds its
error; the walls' error adds to it. A mode is followed from grid to grid by
the overlap of its transverse electric field.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np

from .. import metals as _metals
from ..errors import GridTooLargeError, InputError, NoGuidedModeError
from ..grid import Grid
from ..modes import Mode, RejectedMode
from ..tracking import MATCH_THRESHOLD, field_overlaps_on
from . import estimate as _estimate
from .boundary import _Boundary, _WallErrors
from .classify import _classify, _floor_name, _not_guided_reason
from .families import SECONDS_PER_CELL, FamilyCall, run_families
from .options import family_levels, level_schedule
from .grids import (_axes_for, _core_solve, _corner_inside, _FamilySolve, _fold_start, _grid_for, _Plan, _Start,
                    _start_vector, plan_tensorial)
from .memory import _check_memory, estimate_memory
from .spares import spares_of
from .presolve import _Presolve
from .problem import _Problem
from .symmetry import _family_name, _unfold

__all__: list[str] = []


def _levels_for(max_levels: int, tol: float | None) -> int:
    """How many nested grids the loop may solve: ``max_levels`` as given, one without ``tol``."""
    if tol is None:
        return 1
    if max_levels < 2:
        raise InputError(f"max_levels={max_levels} leaves no error estimate for tol={tol:g}: the estimate "
                         f"compares nested grids; give max_levels >= 2 (3 or more for a reliable bound), "
                         f"or tol=None to solve one grid")
    return max_levels


def _tol_met(discretisation: float, walls: float, tol: float) -> bool:
    """Whether refining further is pointless: the estimate meets tol, or only a wider window would help."""
    return discretisation + walls <= tol or (walls >= tol and discretisation <= 0.5 * tol)


def _coarse_partner(chain: list[_FamilySolve], m: int,
                    weights: tuple[float, ...] | None = None) -> _Unfolded | list | None:
    """Mode m of a family's finest grid on its next coarser grid, unfolded (as (fields, grid)) when read, or None.

    ``chain``: the family's solves on its nested grids, the coarsest first.
    Kept with the mode so that quantities of the fields (the group index from
    the energy velocity) can be extrapolated across the same pair of grids as neff.
    When neff combined three grids (``weights`` of three values, the coarsest
    first: the corners' extrapolation), or two grids whose steps do not halve,
    the list [(weight, fields, grid), ...] of the coarser grids and, last,
    (weight of the finest, None, None).
    """
    if len(chain) < 2:
        return None
    j = _match(chain[-2], chain[-1], m)
    if j is None:
        return None
    if weights is not None and len(weights) == 2 and weights != (-1.0 / 3, 4.0 / 3):
        # two grids whose steps do not halve: their own weights
        return [_Unfolded(chain[-2], j, weights[0]), (weights[1], None, None)]
    if weights is None or len(weights) != 3 or len(chain) < 3:
        return _Unfolded(chain[-2], j)
    k = _match(chain[-3], chain[-2], j)
    if k is None:
        return _Unfolded(chain[-2], j)
    return [_Unfolded(chain[-3], k, weights[0]), _Unfolded(chain[-2], j, weights[1]), (weights[2], None, None)]


class _Unfolded:
    """Mode j of a family's solve, unfolded onto the full window when first iterated: (fields, grid), or
    (weight, fields, grid) with a weight.

    Only the group index reads the coarser grids' modes, so a solve leaves them
    folded (and holds only that mode's reduced fields, not the whole solve).
    """

    __slots__ = ("_layout", "_fields", "_weight", "_unfolded")

    def __init__(self, fs: _FamilySolve, j: int, weight: float | None = None) -> None:
        self._layout = _Layout(fs.grid, fs.axes)
        self._fields = fs.fields[j]
        self._weight = weight
        self._unfolded: tuple[dict, Grid] | None = None

    def __iter__(self):  # noqa: ANN204 - an iterator of the two or three parts
        if self._unfolded is None:
            self._unfolded = _unfold(self._layout, self._fields)  # type: ignore[arg-type]
        return iter(self._unfolded if self._weight is None else (self._weight, *self._unfolded))


@dataclass(frozen=True)
class _Layout:
    """What unfolding reads of a family's solve: its grid and its axes' planes."""

    grid: Grid
    axes: tuple


def _match(prev: _FamilySolve, cur: _FamilySolve, m: int) -> int | None:
    """Index in ``prev`` of the mode whose fields overlap most with mode m of ``cur`` (at least MATCH_THRESHOLD).

    Kept on ``cur`` (asked again by every estimate and by the coarse partner), by the identity of ``prev``.
    """
    hit = cur.matched.get((id(prev), m))
    if hit is not None and hit[0] is prev:
        return hit[1]
    best, best_v = None, MATCH_THRESHOLD
    js = [j for j in range(len(prev.neff)) if _classify(prev, j)[0] is None]
    for j, v in zip(js, field_overlaps_on(cur.grid, cur.fields[m], prev.grid, [prev.fields[j] for j in js])):
        if v > best_v:
            best, best_v = j, v
    cur.matched[(id(prev), m)] = (prev, best)
    return best


def _extrapolate(chains: dict[str, list[_FamilySolve]], per_family: dict[str, int],
                 floor: float = -math.inf, first_order: bool = False, order: float | None = None,
                 uneven: bool = False, refines: dict[str, list[float]] | None = None, graded: bool = False,
                 corner_floor: bool = False) -> dict:
    """Richardson extrapolation of each wanted mode across its family's nested grids.

    ``chains``: each family's solves on its nested grids, the coarsest first
    (a family whose modes met tol stops refining before the others).

    Each mode is followed down the levels by its fields (``_match``) and its
    values go to ``estimate.extrapolate``: Richardson in h^2 and, with the
    corner order ``order`` of a structure whose interfaces lie on node lines
    (see ``problem._corner_order``), in the corners' h^q as well, the estimate
    the size of the last correction; without it the conservative estimate
    (the change of the h^2 extrapolation from the previous pair of grids, or
    |n_f - n_c| / 3 from two grids).

    ``first_order``: the index converges erratically, at about first order
    (a curved or slanted metal surface, where the diagonal averaging leaves a
    first-order remainder that the huge permittivity contrast makes visible);
    the estimate is then at least the last change of the finest grid,
    |n_f - n_c|, which bounds the error of n_f for a first-order sequence.
    ``uneven``: slanted or curved dielectric interfaces (see estimate.UNEVEN_SHARE).
    ``refines``: each family's refinements of the first grid's mapping (default: halving).
    ``graded``: the grids are graded towards the corner lines (estimate.extrapolate).
    ``corner_floor``: a corner lies inside the window (estimate.CORNER_SHARE).
    """
    neff: dict = {}
    error: dict = {}
    errors: list[float] = []
    keys: list = []
    weights: dict = {}
    prefixes: dict = {}
    for name, levels in chains.items():
        own = None if refines is None else tuple(refines[name])
        for key, ext, weight, prefix in _family_extrapolation(name, levels, per_family[name], floor, first_order,
                                                              order, uneven, own, graded, corner_floor):
            keys.append(key)
            if ext is None:
                errors.append(float("inf"))
                continue
            neff[key] = ext.value
            error[key] = ext.error
            errors.append(ext.error)
            weights[key] = weight
            prefixes[key] = prefix
    return {"neff": neff, "error": error, "errors": errors, "keys": keys, "weights": weights, "chains": prefixes}


def _family_extrapolation(name: str, levels: list[_FamilySolve], count: int, floor: float, first_order: bool,
                          order: float | None, uneven: bool, own: tuple[float, ...] | None, graded: bool,
                          corner_floor: bool) -> list[tuple]:
    """One family's part of _extrapolate: (key, Extrapolation or None, weights, prefix values) of each wanted mode.

    Kept on the family's finest solve by the identity of its chain and every
    other argument: a family's last estimate before it stops refining is
    asked again for the solve's modes.
    """
    fs = levels[-1]
    coarser = levels[:-1]  # (kept for the identity check: fs itself would make a reference cycle)
    key = (tuple(id(lv) for lv in coarser), count, floor, first_order, order, uneven, own, graded, corner_floor)
    hit = fs.extrapolated.get(key)
    if hit is not None and len(hit[0]) == len(coarser) and all(a is b for a, b in zip(hit[0], coarser)):
        return hit[1]
    out: list[tuple] = []
    taken = 0
    for m in range(len(fs.neff)):
        if _classify(fs, m)[0] is not None or fs.neff[m].real <= floor:
            continue
        if taken >= count:
            break
        taken += 1
        chain: list[complex] = [complex(fs.neff[m])]
        j: int | None = m
        for li in range(len(levels) - 1, 0, -1):
            assert j is not None
            j = _match(levels[li - 1], levels[li], j)
            if j is None:
                break
            chain.append(complex(levels[li - 1].neff[j]))
        if len(chain) < 2:
            out.append(((name, m), None, None, None))
            continue
        refs = None if own is None else list(own[len(levels) - len(chain):])
        ext = _estimate.extrapolate(chain[::-1], order, first_order, uneven, refs, graded, corner_floor)
        out.append(((name, m), ext, ext.weights(order),
                    _prefix_values(chain[::-1], order, first_order, uneven, refs, graded)))
    fs.extrapolated[key] = (list(coarser), out)
    return out


def _prefix_values(values: list[complex], order: float | None, first_order: bool,
                   uneven: bool, refines: list[float] | None = None, graded: bool = False) -> dict[str, tuple]:
    """A mode's index on each level (the coarsest first) and what the first j levels give, j = 1 ... L.

    The value of one level is its own index; of two or more, their
    extrapolation. A sweep repeating these grids at a nearby point with fewer
    levels carries the difference of the full and the shorter value across.
    """
    ext = [values[0]] + [_estimate.extrapolate(values[:j], order, first_order, uneven,
                                               None if refines is None else refines[:j], graded).value
                         for j in range(2, len(values) + 1)]
    return {"levels": tuple(complex(v) for v in values), "extrapolated": tuple(complex(v) for v in ext)}


@dataclass
class _Levels:
    """The nested fine grids solved, and what the first of them decided."""

    kinds: dict[str, tuple[str | None, str | None]]  # each family's planes
    fam_needed: list[str]  # the families holding a wanted mode
    per_family: dict[str, int]  # wanted modes per family
    solves: list[dict[str, _FamilySolve]] = field(default_factory=list)
    steps: list[float] = field(default_factory=list)  # the finest cell of each level (µm)
    dropped: list[RejectedMode] = field(default_factory=list)  # candidates the first fine grid finds not guided
    n_below: float = -math.inf  # the highest index rejected as not guided
    stopped_by: str | None = None  # why the levels stopped before the estimate met tol, if not their count
    refines: list[float] = field(default_factory=list)  # each level's refinement of the first grid's mapping
    # (grids', walls') estimate of each mode of the families still refining
    estimates: list[tuple[float, float]] = field(default_factory=list)
    active: list[str] = field(default_factory=list)  # the families still refining (their modes miss tol)
    graded: bool = False  # the fine grids are graded towards the corner lines (grids.fine_grading)
    half_steps: bool = False  # refinement 1.5 is nested (grids.half_steps)
    corner_floor: bool = False  # a corner lies inside the window (estimate.CORNER_SHARE)
    # Each family's ranks (among its wanted modes) that are tracking spares (solver.spares).
    spare_ranks: dict[str, set[int]] = field(default_factory=dict)

    def chain(self, name: str) -> list[_FamilySolve]:
        """The family's solves on its nested grids, the coarsest first."""
        return [level[name] for level in self.solves if name in level]

    def chains(self, names: list[str] | None = None) -> dict[str, list[_FamilySolve]]:
        return {n: self.chain(n) for n in (self.fam_needed if names is None else names)}

    def family_refines(self, names: list[str] | None = None) -> dict[str, list[float]]:
        """Each family's refinements (those of the levels it was solved on)."""
        return {n: [k for k, level in zip(self.refines, self.solves) if n in level]
                for n in (self.fam_needed if names is None else names)}


# Refinements of the first grid's mapping the nested grids may take: every one an
# integer subdivision of the first grid's cells, so that its interfaces stay on node
# lines of every grid, or 1.5 on grids with half steps (grids.half_steps: three cells
# for every pair of the first grid's, whose segments all hold even counts).
_REFINE_STEPS: tuple[float, ...] = (1, 1.5, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64)
# After two grids the corners' bracket is the worst case of a pure corner term; on
# every structure of bench/bench_estimator.py the three-grid estimate came out 6 to 77
# times below it (the rib's TE0 the least), 1.2-1.3 times above that of the grids
# refined 1, 2, 4. A third grid at refinement 3 (14 units of the first grid's cells
# against 21) is taken when the bracket is within this multiple of what tol leaves.
_BRACKET_TO_THREE_GRIDS = 5.0
# Test hook: a fixed sequence of refinements for every solve (None: the rule below).
REFINE_SCHEDULE: tuple[int, ...] | None = None


def _next_refine(p: _Problem, lv: _Levels, level: int) -> float:
    """The refinement of the next nested grid: halving, or a smaller step where the estimate says it will do.

    The estimate is sharp enough to plan with only where the corners' order is
    known (right-angled interfaces of isotropic dielectrics); elsewhere, and
    from a coarse start, every grid halves the last. With the corners' order,
    the next grid is the smallest refinement of ``_REFINE_STEPS`` predicted to
    meet tol: on grids with half steps the second grid is refinement 1.5 (two
    grids end no solve, and it is the cheapest); after two grids, the next
    refinement above the last (2 after 1.5, 3 after 2) if the bracket is within
    ``_BRACKET_TO_THREE_GRIDS`` of tol, else twice the last; after three or more, the smallest whose
    corner remainder (the last estimate scaled as h^q) falls within 0.7 tol;
    never more than doubling. On grids graded towards the corners the third
    grid is always refinement 3 and the remainder scales as
    h^GRADED_ORDER.
    """
    if REFINE_SCHEDULE is not None:
        return REFINE_SCHEDULE[level]
    if level == 1 and lv.half_steps:
        return 1.5  # (the cheapest second grid: a third one follows, _two_grid_unbounded)
    if level < 2 or p.corners is None or p.coarse_start or p.slanted_metal or p.options.tol is None:
        return 2 ** level if not lv.refines else 2 * lv.refines[-1]
    last = lv.refines[-1]
    tol = p.options.tol
    if not lv.estimates:
        return 2 * last
    room = [tol - w if w < tol else 0.5 * tol for _, w in lv.estimates]
    worst = max(e / r if r > 0 else math.inf for (e, _), r in zip(lv.estimates, room))
    candidates = [s for s in _REFINE_STEPS if last < s <= 2 * last and (lv.half_steps or s == int(s))]
    if len(lv.refines) == 2:
        # On graded grids the bracket says little about the third grid: its estimate is the
        # change of the h^2 extrapolation, set by the first pair's error (estimate.py).
        return candidates[0] if worst <= _BRACKET_TO_THREE_GRIDS or lv.graded else 2 * last
    order = _estimate.GRADED_ORDER if lv.graded else p.corners
    for s in candidates:
        if worst * (last / s) ** order <= 0.7:
            return s
    return 2 * last


def solve_levels(p: _Problem, pre: _Presolve, bnd: _Boundary, plan: _Plan, walls: _WallErrors,
                 floors: list[tuple[float, str]], n_floor: float) -> _Levels:
    """Solve the nested grids until every wanted mode's estimate meets tol (or a fixed count of them)."""
    opts = p.options
    fam_needed = sorted({w[1] for w in pre.wanted}, key=pre.fam_names.index)
    lv = _Levels({_family_name(px, py): (px, py) for px, py in pre.fam_kinds}, fam_needed,
                 {name: sum(1 for w in pre.wanted if w[1] == name) for name in fam_needed})
    fixed = level_schedule(opts.levels)
    max_lv = len(fixed) if fixed is not None else _levels_for(opts.max_levels, opts.tol)
    # The grids before the finest decide guidance by the floor too, except with a
    # metal: the first grids put a lossy plasmon below the dielectric's index (Re
    # neff rises by 0.02 from the first grid to the third for eps = -5 + 20i), and
    # it is told from the dielectric's box modes by its field at the surface
    # (_classify), the floor judging only the finest grid's index.
    n_screen = -math.inf if p.has_metal else n_floor
    lv.active = list(lv.fam_needed)
    lv.graded = plan.corner_grading is not None
    lv.half_steps = plan.half_steps
    lv.spare_ranks = _spare_ranks(pre.wanted, p.num_modes) if p.uniform is None else {}
    lv.corner_floor = p.corners is not None and _corner_inside(plan.cs, plan.window)
    if fixed is not None:  # the finest of the fixed levels must fit before any is solved
        _check_memory(plan, [lv.kinds[n] for n in lv.fam_needed], opts.max_memory, refine=fixed[-1],
                      setting=f"ask for fewer than levels={opts.levels!r} (each halves every cell)"
                      if isinstance(opts.levels, int) else f"ask for a smaller last refinement than {fixed[-1]}")
    for level in range(max_lv):
        refine = fixed[level] if fixed is not None else _next_refine(p, lv, level)
        try:
            _check_memory(plan, [lv.kinds[n] for n in lv.active], opts.max_memory, refine=refine)
        except GridTooLargeError as exc:
            # Two grids give a value and its estimate: a finer grid that would not fit ends the
            # refinement with that answer (the shortfall warning says so); a first grid that does
            # not fit leaves nothing to return.
            if opts.levels is not None or level < 2:
                raise
            lv.stopped_by = str(exc).split(";")[0]
            break
        if fixed is not None:  # (a recorded solve whose families stopped at different grids)
            lv.active = [n for n in lv.active if (family_levels(opts.levels, n) or max_lv) > level]
        calls = [_family_call(p, pre, bnd, plan, lv, name, refine, n_screen) for name in lv.active]
        this = dict(zip(lv.active, run_families(calls, opts.workers, opts.max_memory)))
        lv.solves.append(this)
        lv.steps.append(p.fine / refine)
        lv.refines.append(refine)
        if level == 0 and opts.levels is None:
            _screen_first_level(lv, this, walls, floors, n_screen)
            lv.active = [n for n in lv.active if n in lv.fam_needed]
            if not any(lv.per_family.values()):
                break
        if p.layered:
            _plasmon_walls(lv, this, pre, walls)
        if _converged(p, lv, walls, n_floor, max_lv):
            break
    return lv


#: Two grids bound a mode's error only when the smooth (h^2) and the corners' (h^q) terms share a sign. Where they
#: have opposite signs the two grids can agree while both are off: TE1 of a 0.66 um strip changed by 3.0e-4 from
#: refinement 1 to 2 (its neighbours' modes by 5e-3 and 1.1e-2) and was 2.3e-4 off against a bracket of 1.8e-4.
#: A change below this share of the largest among a record's modes marks the clearest cancellations (a sweep's
#: carried points, sweep.point); it does not catch every miss (_two_grid_unbounded), so a solve by tol never
#: ends on two grids.
CANCELLED_SHARE = 0.1


def _two_grid_unbounded(est: dict, max_lv: int) -> set:
    """The modes whose two-grid estimate may not bound their error: all of them, unless only two grids are allowed.

    Two nested grids give one change, n_1 - n_0 = -(3/4) A h^2 - (1 - 2^-q) B h^q,
    while the error of their h^2 extrapolation is B h^q (4 - 2^q) / (3 2^q) whatever
    A is: the corners' bracket bounds it only when the smooth and the corners' terms
    share a sign. With opposite signs the change shrinks while the error does not,
    and nothing in two values tells the two cases apart: TE0 of a 0.15 um tall
    silicon strip 0.34 um wide changed by 3.0e-4 between its first two grids (TM0's
    by 1.3e-3, not ten times as much) and was 4.1e-4 off against a bracket
    of 5.7e-5. A third grid separates the two terms (the corners' extrapolation of
    estimate.py, whose fallback, the change of the h^2 extrapolation, bounds either
    sign on grids refined 1, 2, 3 or 1, 2, 4). The smaller share of the solve's
    largest change (CANCELLED_SHARE) is kept only to name the suspects of a
    two-grid record (a sweep's carried points).
    """
    if max_lv <= 2:
        return set()  # (max_levels=2: the bracket is all the user asked for)
    return set(est["chains"])


def _spare_ranks(wanted: Sequence[tuple[float, str, int]], num_modes: int) -> dict[str, set[int]]:
    """The tracking spares among the wanted modes (the lowest, solver.spares) as ranks within their families."""
    count = spares_of(num_modes)
    if not count or len(wanted) < num_modes:
        return {}
    out: dict[str, set[int]] = {}
    for k, (_, name, _) in enumerate(wanted):
        if k >= len(wanted) - count:
            out.setdefault(name, set()).add(sum(1 for w in wanted[:k] if w[1] == name))
    return out


def _converged(p: _Problem, lv: _Levels, walls: _WallErrors, n_floor: float, max_lv: int) -> bool:
    """Whether every wanted mode's estimate (the grids' and the walls') meets tol after the levels so far.

    Each family is its own sequence of nested grids: a family whose modes all
    meet tol stops refining (leaves ``lv.active``) while the others go on.
    Two grids give an estimate only where the corners' order is known (the
    estimate's two-grid bracket), which plans the third grid but ends the
    refinement only when max_levels=2 asks for no more (_two_grid_unbounded);
    curved interfaces converge unevenly at first: decide from three there.
    Fixed levels never stop early.
    """
    tol = p.options.tol
    if tol is None or p.options.levels is not None or \
            len(lv.solves) < _estimate.min_levels(p.corners, max_lv, p.coarse_start):
        return False
    est = _extrapolate(lv.chains(lv.active), lv.per_family, n_floor, first_order=p.slanted_metal,
                       order=p.corners, uneven=p.uneven, refines=lv.family_refines(lv.active), graded=lv.graded,
                       corner_floor=lv.corner_floor)
    walls.refresh(est)
    lv.estimates = []
    still = []
    cancelled = _two_grid_unbounded(est, max_lv) if len(lv.solves) == 2 else set()
    for name in lv.active:
        keys = [k for k in est["keys"] if k[0] == name]
        own = [e for (n, _), e in zip(est["keys"], est["errors"]) if n == name]
        wall = walls.errors[name]
        # A mode whose extrapolated index lies below the floor by more than its estimate is
        # not guided (a candidate near cut-off that the coarse grids put above it): refining
        # it further only confirms that.
        below = [not p.has_metal and k in est["neff"] and est["neff"][k].real + e < n_floor
                 for k, e in zip(keys, own)]
        # (a wanted mode that fell to or below the floor on this grid is not guided either)
        finest = lv.chain(name)[-1]
        fallen = 0 if p.has_metal else sum(1 for m in range(len(finest.neff)) if _classify(finest, m)[0] is None
                                           and finest.neff[m].real <= n_floor)
        complete = len(own) == len(wall) or (len(own) < len(wall) <= len(own) + fallen)
        spare = [i in lv.spare_ranks.get(name, ()) for i in range(len(own))]
        # (two grids plan the third but cannot bound a mode: _two_grid_unbounded)
        unbounded = [k in cancelled for k in keys]
        if not complete or any(u and not (out or sp) for u, out, sp in zip(unbounded, below, spare)) or \
                not all(_tol_met(e, w, tol) or out or sp for e, w, out, sp in zip(own, wall, below, spare)):
            still.append(name)
            lv.estimates.extend(pair for pair, out in zip(zip(own, wall), below) if not out)
    lv.active = still
    return not still


def _guided(fs: _FamilySolve, m: int, n_screen: float) -> bool:
    return _classify(fs, m)[0] is None and fs.neff[m].real > n_screen


def _family_call(p: _Problem, pre: _Presolve, bnd: _Boundary, plan: _Plan, lv: _Levels, name: str, refine: float,
                 n_screen: float) -> FamilyCall:
    """One family on the grid of one level, started from the previous grid's modes (or the start's).

    The call (``_solve_family``'s arguments), its predicted seconds (the
    previous grid's, or the pre-solve's, time of this family grown with its
    cells, else per cell) and its memory.
    """
    px, py = lv.kinds[name]
    axes = _axes_for(plan, px, py)
    grid = _grid_for(plan, axes, refine)
    sv = _family_start(pre, lv, name, grid)
    guess = _family_guess(p, pre, bnd, lv, name)
    # Exactly the wanted count: a spare mode far from the guess converges
    # slowly (it sits among the cladding's box modes) and triples the cost.
    # Should a PML or wall solution take a place, ask again with spares.
    # A leaky mode sits among the PML's discretised radiation continuum,
    # so with a layer the spares grow until the wanted modes are found.
    # (a lossy plasmon of a 1-D layer stack may sit behind dozens of box modes; they cost little)
    spares = (0, 2, 6, 14, 30, 62) if p.layered else (0, 2, 6, 14) if (bnd.use_pml or p.has_metal) else (0, 2)
    cells = grid.shape[0] * grid.shape[1]
    before = lv.solves[-1][name] if lv.solves else pre.pre.get(name)
    if before is not None and before.seconds > 0:
        # (the factorisation's fill grows a little faster than the cells)
        predicted = before.seconds * (cells / (before.grid.shape[0] * before.grid.shape[1])) ** 1.1
    else:
        predicted = SECONDS_PER_CELL * cells
    tensorial = plan_tensorial(plan)
    return FamilyCall(_solve_family, (plan, axes, grid, lv.per_family[name], spares, guess, sv, name, bnd.use_pml,
                                      n_screen), predicted, estimate_memory(grid.size, tensorial))


def _solve_family(plan: _Plan, axes: tuple, grid: Grid, count: int, spares: tuple[int, ...], guess: float,
                  sv: _Start | None, name: str, use_pml: bool, n_screen: float) -> _FamilySolve:
    """The family's core solve with ``count`` modes, again with more spares until ``count`` are guided."""
    for spare in spares:
        fs = _core_solve(plan, axes, grid, count + spare, guess, sv, name, use_pml)
        if sum(_guided(fs, m, n_screen) for m in range(len(fs.neff))) >= count:
            break
    return fs


def _family_start(pre: _Presolve, lv: _Levels, name: str, grid: Grid) -> _Start | None:
    """The start vector: the previous grid's guided modes (and a spare), or the warm start's modes."""
    if lv.solves or not pre.start_modes:
        prev = lv.solves[-1][name] if lv.solves else pre.pre[name]
        keep = [m for m in range(len(prev.neff)) if _classify(prev, m)[0] is None][:lv.per_family[name] + 1]
        return _start_vector(grid, [prev.fields[m] for m in keep], prev.grid, pre.gauss)
    return _fold_start(pre.start_modes, name, grid)


def _family_guess(p: _Problem, pre: _Presolve, bnd: _Boundary, lv: _Levels, name: str) -> float:
    """Guess just above the family's highest guided index (the previous grid's, else the pre-solve's).

    The nearest eigenvalues are then the guided modes, with the PML's complex
    cluster far behind.
    """
    opts = p.options
    fam_top = max((w[0] for w in pre.wanted if w[1] == name), default=bnd.n_top)
    if lv.solves:
        last = lv.solves[-1][name]
        fam_top = max([last.neff[m].real for m in range(len(last.neff)) if _classify(last, m)[0] is None]
                      or [fam_top])
    spread = max(bnd.n_top - pre.n_bg, 1e-3)
    guess = opts.neff_guess if opts.neff_guess is not None else fam_top + 0.05 * spread
    if p.has_metal and opts.neff_guess is None and fam_top <= pre.n_bg:
        # The coarse grid put a weakly bound plasmon below the dielectric's
        # index; seek it where the flat-interface relation puts it.
        guess = max(guess, 1.02 * _metals.plasmon_guess(p.cs, p.wavelength))
    return guess


def _screen_first_level(lv: _Levels, this: dict[str, _FamilySolve], walls: _WallErrors,
                        floors: list[tuple[float, str]], n_screen: float) -> None:
    """The first fine grid decides which candidates of the coarse pre-solve are guided; the others are not refined."""
    for name in list(lv.fam_needed):
        fs0 = this[name]
        found = sum(_guided(fs0, m, n_screen) for m in range(len(fs0.neff)))
        for m in range(len(fs0.neff)):
            if _classify(fs0, m)[0] is None and fs0.neff[m].real <= n_screen:
                lv.dropped.append(RejectedMode(complex(fs0.neff[m]), _not_guided_reason(
                    fs0.neff[m].real, floors) + " (on the first fine grid; not refined)", name))
                lv.n_below = max(lv.n_below, fs0.neff[m].real)
        if found < lv.per_family[name]:
            lv.per_family[name] = found
            walls.keep(name, found)
        if lv.per_family[name] == 0 and len(lv.fam_needed) > 1:
            lv.fam_needed.remove(name)
            del this[name]


def _plasmon_walls(lv: _Levels, this: dict[str, _FamilySolve], pre: _Presolve, walls: _WallErrors) -> None:
    """A metal layer stack: a mode the pre-solve put at or below the cladding takes its walls' error from this grid.

    The pre-solve can put a lossy plasmon at or below the cladding's index,
    where its tail seems endless and the walls' error meaningless.
    """
    for name in [n for n in lv.fam_needed if n in this]:
        fs_ = this[name]
        ok = [fs_.neff[m].real for m in range(len(fs_.neff)) if _classify(fs_, m)[0] is None]
        below = [w[0] <= pre.n_bg for w in pre.wanted if w[1] == name]
        if len(ok) >= len(walls.errors[name]):
            walls.errors[name] = [walls.model.error(n, (math.inf, math.inf)) if low else e
                                  for n, e, low in zip(ok, walls.errors[name], below)]


def finest_modes(p: _Problem, bnd: _Boundary, lv: _Levels, walls: _WallErrors, floors: list[tuple[float, str]],
                 n_floor: float) -> tuple[list[Mode], list[RejectedMode]]:
    """The modes of the finest level, neff extrapolated with its error, and the eigenpairs rejected and why."""
    chains = lv.chains()
    refines_of = lv.family_refines()
    rejected: list[RejectedMode] = list(lv.dropped) if len(lv.solves) > 1 else []
    ext = (_extrapolate(chains, lv.per_family, n_floor, first_order=p.slanted_metal, order=p.corners,
                        uneven=p.uneven, refines=lv.family_refines(), graded=lv.graded,
                        corner_floor=lv.corner_floor)
           if len(lv.solves) >= 2 else None)
    if ext is not None:
        walls.refresh(ext)
    modes: list[Mode] = []
    for name in lv.fam_needed:
        fs = chains[name][-1]
        taken = 0
        for m in range(len(fs.neff)):
            why, pml_fraction = _classify(fs, m)
            if fs.neff[m].real <= n_floor and (why is None or why.startswith("mode of a layer")):
                why = _not_guided_reason(fs.neff[m].real, floors)
                lv.n_below = max(lv.n_below, fs.neff[m].real)
            if why is not None:
                rejected.append(RejectedMode(complex(fs.neff[m]), why, name))
                continue
            if taken >= lv.per_family[name]:
                continue
            if ext is not None and (name, m) in ext["neff"] and not p.has_metal and \
                    ext["neff"][(name, m)].real + ext["error"][(name, m)] < n_floor:
                # extrapolated below the floor by more than its estimate: not guided
                lv.n_below = max(lv.n_below, ext["neff"][(name, m)].real)
                rejected.append(RejectedMode(complex(ext["neff"][(name, m)]),
                                             _not_guided_reason(ext["neff"][(name, m)].real, floors), name))
                continue
            if ext is not None and (name, m) in ext["neff"]:
                neff, err = ext["neff"][(name, m)], ext["error"][(name, m)] + walls.of(name, taken)
            else:
                neff, err = complex(fs.neff[m]), float("nan")
            fields, grid = _unfold(fs, fs.fields[m])
            per_level = ext["chains"].get((name, m)) if ext is not None else None
            modes.append(Mode(neff=complex(neff), neff_error=float(err), wavelength=p.wavelength, grid=grid,
                              fields=fields, family=name, pml_fraction=pml_fraction,
                              residual=float(fs.residuals[m]),
                              info={"neff_finest_grid": complex(fs.neff[m]), "window": bnd.window,
                                    "pml_cells": fs.npml, "refine": refines_of[name][-1],
                                    "refines": tuple(refines_of[name]),
                                    # (index on each level and of its first j levels; one level: its own)
                                    "neff_levels": per_level["levels"] if per_level else (complex(fs.neff[m]),),
                                    "neff_extrapolated_levels": per_level["extrapolated"] if per_level
                                    else (complex(fs.neff[m]),)}))
            if ext is not None and (name, m) in ext["neff"]:
                modes[-1].info["walls_error"] = float(walls.of(name, taken))  # (the walls' part of neff_error)
            # (the group index extrapolates with it, with the same weights as neff)
            vars(modes[-1])["_coarse"] = _coarse_partner(chains[name], m,
                                                         ext["weights"].get((name, m)) if ext else None)
            taken += 1
    modes.sort(key=lambda m: -m.neff.real)
    return modes[:p.num_modes], rejected


def raise_none_guided(lv: _Levels, rejected: list[RejectedMode], floors: list[tuple[float, str]], n_floor: float,
                      boundary: str, advice: str) -> None:
    """NoGuidedModeError naming the highest index rejected and the floor it missed, or every rejection's reason."""
    if lv.n_below > -math.inf:
        what = f"the highest index found, {lv.n_below:.6f}, is not above the {_floor_name(n_floor, floors)}"
    else:
        what = "every eigenpair was rejected (" + "; ".join(sorted({r.reason for r in rejected})) + ")"
    raise NoGuidedModeError(
        f"no guided mode found: {what}; {advice}" + ("" if boundary == "pml" else ", or pass boundary='pml' to "
                                                     "see leaky modes"))
