"""One point of a sweep, solved in a worker, and the solves that fix a sweep's settings in the caller.

:func:`run_point` solves one point from a plain payload (the factory as
bytes, its parameters, the wavelength, the solve's options, a warm start)
and returns plain arrays: the modes' indices, errors, labels, families and
tracking signatures, a small summary of the modes for the next point's warm
start (:func:`warm_start`), and the warnings the solve raised. A failed
solve is returned as text: the sweep goes on.
"""

from __future__ import annotations

import os
import pickle
import threading
import time
import warnings
from typing import Any

import numpy as np

from ..errors import AccuracyWarning, ModeCountWarning
from ..geometry import CrossSection
from ..grid import Grid
from ..modes import Mode, ModeSet
from ..solver import default_resolution, solve
from ..solver.levels import CANCELLED_SHARE
from ..solver.spares import tracking_spares
from ..sweep_dataset import FIELD_COMPONENTS
from ..sweep_layout import Layout
from ..tracking import signature, signature_box
from .checkpoint import structure_key

__all__ = ["START_COMPONENTS", "warm_start", "start_modes", "run_point", "pin_grid", "default_field_points",
           "anchor_data", "anchor_schedule", "interior_levels", "carry_plan", "carried_value"]


def _options_of(ms: ModeSet) -> dict[str, Any]:
    """The options of the solve that gave ``ms`` (solve()'s keywords but the problem and the mode count)."""
    return dict(ms.info["options"].kwargs())


#: Field components a warm start needs: the start vector holds Ex, Ey and (tensorial media) Hx, Hy.
START_COMPONENTS = ("ex", "ey", "hx", "hy")


def warm_start(ms: ModeSet) -> dict[str, Any]:
    """What the next point of a chain needs from this one to start from it, and nothing more.

    The start vector enters only the first (coarsest) grid of the next solve;
    the finer grids start from their own coarser solution. So the fields are
    kept on a grid as coarse as that first one (every k-th node of the
    finest, k its refinement of the first), in single precision, and only Ex, Ey, Hx, Hy: about 1/50
    of the modes themselves on three levels, which keeps a task sent to a
    cluster small (three modes of a 3-level strip solve: 0.23 MB, not 11 MB;
    ``bench/bench_sweep_tasks.py``).
    """
    modes = list(ms)
    if not modes:
        return {"modes": []}
    levels = ms.info.get("levels") or [None]
    # (the refinement of the first mode's finest grid: each family stops refining when its modes meet tol)
    stride = int(modes[0].info.get("refine") or 2 ** max(len(levels) - 1, 0))
    g = modes[0].grid

    def thin(nodes: np.ndarray) -> np.ndarray:
        idx = list(range(0, nodes.size, stride))
        if idx[-1] != nodes.size - 1:
            idx.append(nodes.size - 1)
        return np.asarray(nodes)[idx]

    coarse = Grid(thin(g.x), thin(g.y))
    fields = {}
    for c in START_COMPONENTS:
        xs, ys = coarse.component_axes(c)
        fields[c] = np.stack([m.grid.sample(m.fields[c], c, xs, ys) for m in modes]).astype(np.complex64)
    return {"modes": [(complex(m.neff), m.family, dict(m.info).get("window"), float(m.wavelength)) for m in modes],
            "x": coarse.x, "y": coarse.y, "fields": fields}


def start_modes(data: dict[str, Any] | None) -> list[Mode] | None:
    """The Modes that :func:`_warm_start`'s summary stands for (no Ez, Hz: a start vector needs neither)."""
    if not data or not data.get("modes"):
        return None
    grid = Grid(np.asarray(data["x"], dtype=float), np.asarray(data["y"], dtype=float))
    out = []
    for j, (neff, family, window, lam) in enumerate(data["modes"]):
        f = {c: np.zeros(grid.shape, dtype=complex) for c in ("ez", "hz")}
        f.update({c: data["fields"][c][j].astype(complex) for c in START_COMPONENTS})
        out.append(Mode(neff=neff, neff_error=float("nan"), wavelength=lam, grid=grid, fields=f, family=family,
                        info={} if window is None else {"window": window}))
    return out



def run_point(payload: dict[str, Any]) -> dict[str, Any]:
    """Solve one point. Runs in a worker; returns plain arrays (and a summary of the modes for a warm start).

    An exception of the solve is returned as text: an exception out of this
    function means the worker itself failed.
    """
    # The warnings of a point travel back with its result: a worker's own stderr is not
    # the caller's, and the sweep reports them once per kind with the point named. The
    # warnings machinery is process-wide, so points in threads of one process take turns
    # (a solve holds the interpreter lock anyway).
    with _CAPTURE_LOCK, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = _solve_point(payload)
    seen: list[tuple[str, str, str]] = []
    for w in caught:
        key = (w.category.__module__, w.category.__qualname__, str(w.message))
        if key not in seen:
            seen.append(key)
    out["warnings"] = seen
    return out


_CAPTURE_LOCK = threading.Lock()


def _build(payload: dict[str, Any]) -> CrossSection:
    """The point's cross-section, from the factory's bytes (the parent's own, never a file's)."""
    factory = pickle.loads(payload["factory"])
    cs = factory if isinstance(factory, CrossSection) else factory(**payload["params"])
    if not isinstance(cs, CrossSection):
        raise TypeError(f"the factory returned {type(cs).__name__}, not a quorvane.CrossSection")
    return cs


def _modes_record(ms: ModeSet, payload: dict[str, Any]) -> dict[str, Any]:
    """What the sweep keeps of a point's modes: plain arrays, signatures, the next point's warm start."""
    modes = list(ms)
    box = signature_box(modes) if modes else (0.0, 1.0, 0.0, 1.0)
    sigs = [signature(m, box) for m in modes]
    out: dict[str, Any] = dict(
        neff=np.array([m.neff for m in modes], dtype=complex),
        neff_error=np.array([m.neff_error for m in modes], dtype=float),
        te_fraction=np.array([m.te_fraction for m in modes], dtype=float),
        label=[m.label for m in modes], family=[m.family for m in modes],
        sig_x=sigs[0][0] if sigs else None, sig_y=sigs[0][1] if sigs else None,
        sig=np.stack([s[2] for s in sigs]) if sigs else None,
        start=warm_start(ms),
        anchor=anchor_data(ms) if payload.get("anchor") else None,
    )
    xy = payload.get("field_points")
    if xy is not None:
        xs, ys = xy
        out["fields"] = np.stack([np.stack([m.grid.sample(m.fields[c], c, xs, ys) for c in FIELD_COMPONENTS])
                                  for m in modes]) if modes else None
    if payload.get("group_index"):
        # The modes' own n_g (the energy velocity, or re-solves where that does not apply).
        out["group_index"] = np.array([float(m.group_index) for m in ms])
    return out


def _solve_point(payload: dict[str, Any]) -> dict[str, Any]:
    t0 = time.perf_counter()
    out: dict[str, Any] = {"index": payload["index"], "pid": os.getpid(), "error": None}
    try:
        cs = _build(payload)
        lam = payload["wavelength"]
        if payload.get("structure_key"):
            out["structure"] = structure_key(cs, lam)
        start = start_modes(payload.get("start"))
        carry = payload.get("carry")
        ms = None
        with tracking_spares(payload.get("spares", 0)):
            if carry is not None:
                tried: list[ModeSet] = []
                ms = _solve_carried(cs, lam, payload["count"], start, payload["solve_kwargs"], carry,
                                    int(payload.get("spares", 0)), tried)
                out["carried"] = ms is not None
                if ms is None and tried and len(tried[0]):
                    # Solved in full after all: from the modes just found on fewer grids (their window,
                    # families and fields), with no second pre-solve.
                    start = list(tried[0])
            if ms is None:
                with warnings.catch_warnings():
                    # A point that guides fewer modes than the sweep tracks has NaN in
                    # the missing places of the dataset; no warning per point.
                    warnings.simplefilter("ignore", ModeCountWarning)
                    # One process per point: the sweep's workers already take the cores.
                    ms = solve(cs, lam, payload["count"], start=start, **{**payload["solve_kwargs"], "workers": 1})
        # A point between anchors solved in full after all is an anchor for the rest of its chain.
        out.update(_modes_record(ms, dict(payload, anchor=True) if out.get("carried") is False else payload))
    except Exception as exc:  # noqa: BLE001 - a failed point is data, the sweep goes on
        out["error"] = f"{type(exc).__name__}: {exc}"
    out["seconds"] = time.perf_counter() - t0
    return out


def anchor_data(ms: ModeSet) -> list[tuple[str, tuple[complex, ...], float, tuple[float, ...]]] | None:
    """What an anchor point passes to the points between anchors: per mode (family, the values of its
    first j levels for j = 1 ... L, its error estimate, its family's refinements), or None when the
    solve had fewer than two levels."""
    modes = list(ms)
    if not modes or any(len(m.info.get("neff_extrapolated_levels", ())) < 2 for m in modes):
        return None
    out = []
    for m in modes:
        ext = tuple(complex(v) for v in m.info["neff_extrapolated_levels"])
        refines = tuple(int(k) if float(k).is_integer() else float(k)  # (whole, or the half step 1.5)
                        for k in m.info.get("refines") or (2 ** k for k in range(len(ext))))
        out.append((m.family, ext, float(m.neff_error), refines))
    return out


def anchor_schedule(data: list[Any] | None) -> dict[str, tuple[int, ...]] | None:
    """Each family's refinements at an anchor (each family stops refining when its modes meet tol)."""
    if not data:
        return None
    out: dict[str, tuple[int, ...]] = {}
    for e in data:
        refines = tuple(e[3]) if len(e) > 3 else tuple(2 ** k for k in range(len(e[1])))
        if out.setdefault(e[0], refines) != refines:
            return None
    return out


def interior_levels(schedule: dict[str, tuple[int, ...]], levels: int | None = None) -> dict[str, tuple[int, ...]]:
    """The grids a point between anchors solves: each family's anchor grids but the last (or its first ``levels``).

    A family the anchors solved on two grids keeps both: one grid's correction
    (n_2 - n_1, some 5e-3 on the strip) changes along a sweep by more than tol,
    and its own two grids bound its error.
    """
    out = {}
    for f, r in schedule.items():
        keep = (len(r) - 1 if len(r) > 2 else len(r)) if levels is None else max(1, min(levels, len(r) - 1))
        out[f] = r[:keep]
    return out


def carry_plan(sa: dict[str, tuple[int, ...]] | None, sb: dict[str, tuple[int, ...]] | None,
               levels: int | None = None) -> dict[str, tuple[int, ...]] | None:
    """The grids of a point between anchors with schedules ``sa`` and ``sb`` (:func:`anchor_schedule`),
    or None when nothing carries (an anchor without a schedule, or a family on other grids at each).

    Equal schedules (a wavelength sweep's pinned grids): :func:`interior_levels`. A geometry sweep's
    anchors differ: a family refines on two grids at one anchor and three at the other, and a family
    guided at one anchor only has appeared (or vanished) between them. Each family then solves the
    grids of its shorter anchor schedule but the last (two at least), so that its correction is
    known at both anchors (zero at one solved on exactly those grids); a family of one anchor only
    takes that anchor's grids, and its own estimate must meet tol.
    """
    if sa is None or sb is None:
        return None
    if sa == sb:
        return interior_levels(sa, levels)
    plan: dict[str, tuple[int, ...]] = {}
    for f in sorted(set(sa) | set(sb)):
        ra, rb = sa.get(f), sb.get(f)
        if ra is None or rb is None:
            plan[f] = tuple(ra or rb or ())
            continue
        short, long_ = sorted((tuple(ra), tuple(rb)), key=len)
        if long_[:len(short)] != short:
            return None
        plan[f] = interior_levels({f: short}, levels)[f] if len(short) > 2 else short
    return plan


def _by_family(entries: list[Any]) -> dict[str, list[Any]]:
    """Entries (family first) per family, in the order given (highest index first)."""
    out: dict[str, list[Any]] = {}
    for e in entries:
        out.setdefault(e[0], []).append(e)
    return out


def carried_value(e_j: complex, t: float, a: tuple, b: tuple, j: int) -> tuple[complex, float] | None:
    """A point's index from its own j levels and the anchors' correction, with an honest estimate.

    At each anchor the correction c = E_L - E_j is the difference of the
    value of all L levels and of the first j (zero at an anchor solved on
    exactly j levels: its value is E_j, within its estimate). Between the
    anchors it is interpolated linearly in the position t (0 at anchor a, 1
    at b), and its uncertainty there is at most the change of c between the
    anchors (a correction varying monotonically stays between its end values).
    The estimate adds that to the larger of the anchors' own estimates. The
    anchors may have solved different level counts only when j >= 2 (a
    one-grid correction drifts by more than tol); at least one must have
    solved more than j.
    """
    (_, ext_a, err_a, *_), (_, ext_b, err_b, *_) = a, b
    if min(len(ext_a), len(ext_b)) < j or max(len(ext_a), len(ext_b)) <= j or \
            (len(ext_a) != len(ext_b) and j < 2):
        return None
    c_a, c_b = ext_a[-1] - ext_a[j - 1], ext_b[-1] - ext_b[j - 1]
    corr = (1.0 - t) * c_a + t * c_b
    err = max(err_a, err_b) + max(abs((c_b - c_a).real), abs((c_b - c_a).imag))
    return complex(e_j + corr), float(err)


def _spare_entries(entries: list[Any], count: int, spares: int) -> list[Any]:
    """The tracking spares among a solve's modes (or an anchor's entries), highest index first: the
    lowest ``spares`` when all ``count`` were found (solver.spares), none otherwise."""
    return list(entries[count - spares:]) if spares > 0 and len(entries) >= count else []


def _solve_carried(cs: CrossSection, lam: float, count: int, start: list[Mode] | None, skw: dict[str, Any],
                   carry: dict[str, Any], spares: int = 0, tried: list[ModeSet] | None = None) -> ModeSet | None:
    """Solve a point between two anchors on their first j grids and carry their correction across.

    Modes pair with the anchors' by family and rank (the highest index of a
    family first: new modes of a family appear below the others). A mode
    without a partner at both anchors (it appears or vanishes between them)
    keeps the value of the point's own j grids if their estimate meets
    ``tol``. Returns None (the caller then solves the point in full) when an
    anchor missed ``tol``, when such a mode's own estimate does not, or when
    a carried estimate does not (the correction changed too much between
    the anchors). ``spares``: the last of ``count`` modes are tracking spares
    (solver.spares), whose tol is not asked, here as at the anchors.
    ``tried`` receives the modes solved on fewer grids, carried or not.
    """
    plan, t = carry["levels"], float(carry["t"])
    tol = skw.get("tol", 1e-3)
    for side in (carry["a"], carry["b"]):
        spare = _spare_entries(side, count, spares)
        if any(not e[2] <= tol for e in side if not any(e is x for x in spare)):
            return None  # an anchor that missed tol has nothing accurate to carry: this point is solved in full
    a, b = _by_family(carry["a"]), _by_family(carry["b"])
    plan = _plan_within_tol(plan, a, b, tol, [*_spare_entries(carry["a"], count, spares),
                                              *_spare_entries(carry["b"], count, spares)])
    kw: dict[str, Any] = dict(skw, levels=plan, workers=1)  # (one process per point: the sweep's workers take the cores)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ModeCountWarning)
        ms = solve(cs, lam, count, start=start, **kw)
    if tried is not None:
        tried.append(ms)
    modes = list(ms)
    spare_modes = _spare_entries(modes, count, spares)
    cancelled = _cancelled(modes)
    missed: list[Mode] = []
    for fam, entries in _by_family([(m.family, m) for m in modes]).items():
        pa, pb = a.get(fam, []), b.get(fam, [])
        for rank, (_, m) in enumerate(entries):
            is_spare = any(m is x for x in spare_modes)
            ext = m.info.get("neff_extrapolated_levels", ())
            j = len(plan[fam]) if isinstance(plan, dict) and fam in plan else int(plan) if isinstance(plan, int) \
                else len(ext)
            got = carried_value(complex(ext[-1]), t, pa[rank], pb[rank], j) \
                if rank < len(pa) and rank < len(pb) and len(ext) == j else None
            if got is not None:
                if not (got[1] <= tol or is_spare):
                    return None  # the correction moved too much between the anchors: solved in full
                m.neff, m.neff_error = got
                m.info["neff_carried"] = True
            elif is_spare or (j >= 2 and not any(m is x for x in cancelled) and
                              (m.neff_error <= tol or _only_walls_miss(m, tol))):
                # A mode that one anchor lacks (it appears or vanishes between them), or whose
                # anchors solved no more grids than it, keeps its own grids' value only where
                # their own estimate meets tol, and where that estimate is one a solve by tol
                # would have trusted (fixed grids skip its rule for grids that agree by
                # cancellation), or where only the walls miss it: a solve by tol refines no
                # further there (its grids' part is within tol / 2), and warns as this does.
                if not (is_spare or m.neff_error <= tol):
                    missed.append(m)
            else:
                return None
    if missed:
        warnings.warn(f"tol={tol:g} not reached after {len(missed[0].info['neff_levels'])} nested grids: the "
                      f"estimated error is {max(m.neff_error for m in missed):.1e} ("
                      + ", ".join(f"{m.label} {m.neff_error:.1e}" for m in missed)
                      + f"); widen the window: its walls dominate "
                      f"({max(m.info['walls_error'] for m in missed):.1e})", AccuracyWarning, stacklevel=2)
    return ms


def _only_walls_miss(m: Mode, tol: float) -> bool:
    """Whether a mode misses tol by its walls' error alone, its grids' part within tol / 2 (solver.levels'
    rule for stopping: only a wider window would help)."""
    walls = float(m.info.get("walls_error", float("nan")))
    return walls >= tol and m.neff_error - walls <= 0.5 * tol


def _plan_within_tol(plan: Any, a: dict[str, list[Any]], b: dict[str, list[Any]], tol: float,
                     spares: list[Any]) -> Any:
    """``plan`` with every family whose carried estimate would miss ``tol`` on all its anchors' grids.

    A carried estimate (:func:`carried_value`) is the anchors' alone: known before the point is
    solved. Where it misses tol (an anchor's own estimate near tol, or a correction that changes
    much between them), that family solves the longer of its anchor schedules and its own
    estimate decides, instead of the whole point being solved again in full.
    """
    if not isinstance(plan, dict):
        return plan
    out = dict(plan)
    for fam, refines in plan.items():
        pa, pb = a.get(fam, []), b.get(fam, [])
        for ea, eb in zip(pa, pb):
            if any(ea is x or eb is x for x in spares):
                continue
            got = carried_value(0.0, 0.0, ea, eb, len(refines))
            if got is not None and not got[1] <= tol:
                out[fam] = max((tuple(ea[3]), tuple(eb[3])), key=len)
                break
    return out


def _cancelled(modes: list[Mode]) -> list[Mode]:
    """The modes whose first two grids agree suspiciously well against the others' (solver.levels'
    CANCELLED_SHARE): a solve by tol gives them a third grid, for their two-grid bracket may miss."""
    change = {id(m): abs(m.info["neff_levels"][1] - m.info["neff_levels"][0]) for m in modes
              if len(m.info.get("neff_levels", ())) >= 2}
    if len(change) < 2:
        return []
    top = max(change.values())
    return [m for m in modes if id(m) in change and change[id(m)] < CANCELLED_SHARE * top]


def pin_grid(factory: CrossSection, lay: Layout, count: int, skw: dict[str, Any],
             pilot_start: dict[str, Any] | None = None) -> dict[str, Any]:
    """Window and grid step for every point of a wavelength sweep, from a coarse pilot at the longest λ.

    The longest wavelength has the slowest evanescent decay, so its window
    holds every point's modes; the step is solve()'s default at the shortest
    wavelength (the finest any point would choose). ``pilot_start``, a dict,
    receives the pilot's modes as a warm start (:func:`warm_start`, key
    "start") when the pilot found all ``count`` of them: the first points of
    the sweep's chains then skip their own pre-solve.
    """
    out = dict(skw)
    lam = lay.point_wavelength
    if "resolution" not in out and factory.shapes:
        out["resolution"] = float(default_resolution(factory, float(lam.min())))
    # One mapping of the grid at every wavelength: the cladding cells too.
    out.setdefault("grid_scale", out.get("resolution"))
    if "window" not in out:
        pilot_kw = {k: v for k, v in out.items() if k not in ("resolution",)}
        pilot_kw["max_levels"] = 2
        pilot_kw["workers"] = 1  # (a coarse solve: no pool for it)
        with warnings.catch_warnings():  # the pilot only sizes the window
            warnings.simplefilter("ignore", ModeCountWarning)
            warnings.simplefilter("ignore", AccuracyWarning)
            pilot = solve(factory, float(lam.max()), count, resolution=2 * out["resolution"], **pilot_kw)
        out["window"] = tuple(float(v) for v in _options_of(pilot)["window"])
        if pilot_start is not None and len(pilot) == count:
            pilot_start["start"] = warm_start(pilot)
    return out


def default_field_points(factory: Any, lay: Layout, count: int,
                         skw: dict[str, Any]) -> tuple[np.ndarray, np.ndarray]:
    """96 x 80 points over the signature box of a coarse solve of the first point."""
    p = lay.order[0]
    cs = factory if isinstance(factory, CrossSection) else factory(**lay.point_params[p])
    kw = {k: v for k, v in skw.items() if k not in ("resolution", "tol", "max_levels")}
    kw["workers"] = 1  # (one coarse grid: no pool for it)
    with warnings.catch_warnings():  # only the guided modes' extent is wanted here
        warnings.simplefilter("ignore", ModeCountWarning)
        ms = solve(cs, float(lay.point_wavelength[p]), count, tol=None, **kw)
    box = signature_box(list(ms))
    return np.linspace(box[0], box[1], 96), np.linspace(box[2], box[3], 80)
