"""The options of a solve as one frozen, typed value, and the checks of solve()'s arguments.

Every argument of :func:`quorvane.solve` is checked here before anything is
built: of the right kind (a bool is not a number, a text is not a start), in
its range (a PML that would amplify, a Krylov space of no vectors), and named
in the error with the fix; unknown keywords are named with the closest valid
one. :class:`SolveOptions` holds every keyword of solve() except the
cross-section, the wavelength, the mode count and the start, validated
exactly as solve() validates them; a ModeSet from solve() carries the
options that repeat its numerical choices as ``info["options"]``.
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from dataclasses import dataclass, field
from types import MappingProxyType
from collections.abc import Iterator, Mapping
import numbers
from typing import Any, Literal, Sequence

import numpy as np
import shapely

from ..checks import (MAX_COORDINATE_RATIO, MAX_FIXED_LEVELS, MAX_GAP_WAVELENGTHS, MAX_NUM_MODES, MAX_PML_WAVELENGTHS,
                      METRE_WAVELENGTH, check_core_options, check_count, check_flag, check_positive, units_hint)
from ..errors import InputError
from ..geometry import CrossSection
from ..modes import Mode, ModeSet
from .window import LAYER_WAVELENGTHS

__all__ = ["SolveOptions", "SOLVE_ARGUMENTS", "validate_call"]

#: solve()'s own keywords.
SOLVE_ARGUMENTS = ("cross_section", "wavelength", "num_modes", "tol", "resolution", "window", "boundary",
                   "symmetry", "averaging", "neff_guess", "max_levels", "levels", "pml_thickness", "grading",
                   "growth", "grid_scale", "start", "bend_radius", "max_memory", "workers")

Boundary = Literal["auto", "walls", "pml"]
Symmetry = Literal["auto", "none"] | None
Window = tuple[float, float, float, float]
Workers = int | Literal["auto"]


@dataclass(frozen=True, eq=False)
class SolveOptions(Mapping[str, Any]):
    """Every keyword of :func:`quorvane.solve` but the cross-section, wavelength, mode count and start.

    Build it with :meth:`from_kwargs`, which checks each value exactly as
    solve() does (the same errors); call a solve with
    ``solve(cs, wavelength, num_modes, start=..., **options.kwargs())``. The
    attributes mean what solve()'s parameters of the same names mean;
    ``core_options`` is a read-only mapping of the core options passed on.
    It is also a read-only mapping of solve()'s keywords (``kwargs()``), so
    ``**options`` works, a file stores it as that mapping, and it equals
    the mapping read back.

    Examples
    --------
    >>> from quorvane.solver import SolveOptions
    >>> opts = SolveOptions.from_kwargs(tol=1e-4, boundary="pml", krylov_dim=12)
    >>> opts.tol, opts.boundary, dict(opts.core_options)
    (0.0001, 'pml', {'krylov_dim': 12})
    >>> opts.replace(tol=None).kwargs()["tol"] is None
    True
    """

    tol: float | None = 1e-3
    resolution: float | None = None
    window: Window | None = None
    boundary: Boundary = "auto"
    symmetry: Symmetry = "auto"
    averaging: bool = True
    neff_guess: float | None = None
    max_levels: int = 4
    # a count, the refinements, or each family's refinements as ((family, refinements), ...)
    levels: int | tuple[int, ...] | tuple[tuple[str, tuple[int, ...]], ...] | None = None
    pml_thickness: float | None = None
    grading: float = 8.0
    growth: float = 1.2
    grid_scale: float | None = None
    bend_radius: float | None = None
    max_memory: float | None = None
    workers: Workers = "auto"
    core_options: Mapping[str, Any] = field(default_factory=lambda: MappingProxyType({}))

    @classmethod
    def from_kwargs(cls, **kwargs: Any) -> SolveOptions:
        """The options from solve()'s keywords (core options among them), checked as solve() checks them.

        Raises
        ------
        TypeError
            A keyword solve() does not take (the closest valid one named), or a value of the wrong kind.
        InputError
            A value out of range (a ``ValueError``; the message names the argument and the fix).
        """
        names = {f.name for f in dataclasses.fields(cls)} - {"core_options"}
        own = {k: v for k, v in kwargs.items() if k in names}
        core = {k: v for k, v in kwargs.items() if k not in names}
        check_core_options(core, "solve()", also_valid=SOLVE_ARGUMENTS)
        merged = {f.name: f.default for f in dataclasses.fields(cls) if f.name != "core_options"}
        merged.update(own)
        checked = _check_options(merged)
        checked["window"] = _check_window(merged["window"])
        return cls(**checked, core_options=MappingProxyType(dict(core)))

    def kwargs(self) -> dict[str, Any]:
        """The keywords of :func:`quorvane.solve` these options stand for, core options included."""
        out = {f.name: getattr(self, f.name) for f in dataclasses.fields(self) if f.name != "core_options"}
        out.update(self.core_options)
        return out

    def __getitem__(self, key: str) -> Any:
        return self.kwargs()[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self.kwargs())

    def __len__(self) -> int:
        return len(self.kwargs())

    def replace(self, **changes: Any) -> SolveOptions:
        """These options with ``changes`` (solve() keywords), checked again."""
        return SolveOptions.from_kwargs(**{**self.kwargs(), **changes})

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["core_options"] = dict(self.core_options)  # a mapping proxy does not pickle
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        for k, v in state.items():
            object.__setattr__(self, k, MappingProxyType(dict(v)) if k == "core_options" else v)


def _check_options(o: dict[str, Any]) -> dict[str, Any]:
    """solve()'s scalar options checked and normalised, in the order solve() checks them."""
    out = dict(o)
    if o["tol"] is not None:
        out["tol"] = check_positive(o["tol"], "tol", "give the target accuracy of neff, e.g. 1e-4, or None")
    if o["resolution"] is not None:
        out["resolution"] = check_positive(o["resolution"], "resolution",
                                           "give the finest cell size in µm, e.g. 0.02")
    boundary, symmetry = o["boundary"], o["symmetry"]
    if not isinstance(boundary, str) or boundary not in ("auto", "walls", "pml"):
        raise InputError(f"boundary must be 'auto', 'walls' or 'pml', got {boundary!r}")
    if not (symmetry is None or (isinstance(symmetry, str) and symmetry in ("auto", "none"))):
        raise InputError(f"symmetry must be 'auto' or None, got {symmetry!r}")
    out["averaging"] = check_flag(o["averaging"], "averaging")
    out["max_levels"] = check_count(o["max_levels"], "max_levels")
    out["levels"] = _check_levels(o["levels"])
    grading = out["grading"] = check_positive(o["grading"], "grading", "give the cladding/core cell ratio, e.g. 8")
    if grading < 1:
        raise InputError(f"grading must be at least 1, got {grading}")
    growth = out["growth"] = check_positive(o["growth"], "growth",
                                            "give the ratio of neighbouring cladding cells, e.g. 1.2")
    if not 1.0 <= growth <= 3.0:
        raise InputError(f"growth must be from 1 to 3 (the ratio of neighbouring cells where the "
                         f"grid coarsens), got {growth!r}")
    for name, fix in (("neff_guess", "give an effective index just above the modes"),
                      ("pml_thickness", "give the layer thickness in µm"),
                      ("bend_radius", "give the bend radius in µm"),
                      ("grid_scale", "give a length in µm, e.g. the resolution"),
                      ("max_memory", "give the bytes one solve may use, e.g. 8e9")):
        if o[name] is not None:
            out[name] = check_positive(o[name], name, fix)
    out["workers"] = _check_workers(o.get("workers", "auto"))
    return out


def _check_workers(workers: Any) -> Workers:
    """``workers``: "auto" or a positive count of processes."""
    if isinstance(workers, str):
        if workers != "auto":
            raise InputError(f"workers must be 'auto' or a positive number of processes, got {workers!r}")
        return "auto"
    if isinstance(workers, bool) or not isinstance(workers, (int, np.integer)):
        raise TypeError(f"workers must be 'auto' or a positive number of processes, got "
                        f"{type(workers).__name__}; workers=1 solves in this process alone")
    if workers < 1:
        raise InputError(f"workers must be 'auto' or a positive number of processes, got {workers}; "
                         f"workers=1 solves in this process alone")
    return int(workers)


def _check_window(window: Any) -> Window | None:
    """``window`` as four floats (x_min, x_max, y_min, y_max) of a non-empty box, or None."""
    if window is None:
        return None
    try:
        window = tuple(float(v) for v in window)
    except (TypeError, ValueError):
        raise TypeError("window must be (x_min, x_max, y_min, y_max) in µm") from None
    if len(window) != 4 or not all(math.isfinite(v) for v in window):
        raise InputError(f"window must be four finite numbers (x_min, x_max, y_min, y_max) in µm, got {window}")
    if not (window[1] > window[0] and window[3] > window[2]):
        raise InputError(f"window {window} is empty: need x_min < x_max and y_min < y_max")
    return (window[0], window[1], window[2], window[3])


def validate_call(cross_section: Any, wavelength: Any, num_modes: Any, start: Any, options: dict[str, Any],
                  core_options: dict[str, Any]) -> tuple[CrossSection, float, int, SolveOptions]:
    """solve()'s arguments checked and normalised; a TypeError or InputError naming the first bad one.

    ``options`` are solve()'s own keywords (``tol`` ... ``max_memory``),
    ``core_options`` the rest. Returns the cross-section, the wavelength, the
    mode count and the options; warns (stacklevel of solve()'s caller) when
    the lengths look like nanometres.
    """
    cs = cross_section
    if not isinstance(cs, CrossSection):
        raise TypeError(f"cross_section must be a quorvane.CrossSection, got {type(cs).__name__}")
    check_core_options(core_options, "solve()", also_valid=SOLVE_ARGUMENTS)
    wavelength = check_positive(wavelength, "wavelength", "give the vacuum wavelength in µm, e.g. 1.55")
    if wavelength >= 100.0:
        warnings.warn(f"wavelength {wavelength:g} µm is a far-infrared wavelength: lengths are in µm, so a "
                      f"1550 nm wavelength is 1.55 (and a 500 nm width 0.5)", UserWarning, stacklevel=3)
    elif wavelength < METRE_WAVELENGTH:
        warnings.warn(f"wavelength {wavelength:g} µm is shorter than X-rays: lengths are in µm, so a 1.55e-6 m "
                      f"wavelength is 1.55 (and a 5e-7 m width 0.5); the indices come out the same, but every "
                      f"length of the result (window, steps, field coordinates) is then in metres",
                      UserWarning, stacklevel=3)
    num_modes = check_count(num_modes, "num_modes", MAX_NUM_MODES,
                            "a cross-section guides far fewer modes; solve in windows of neff_guess for more")
    checked = _check_options(options)
    if start is not None:
        if isinstance(start, (str, bytes)) or not (isinstance(start, ModeSet) or (
                isinstance(start, Sequence) and all(isinstance(m, Mode) for m in start))):
            raise TypeError(f"start must be a ModeSet or a sequence of Mode (a previous solve's modes), "
                            f"got {type(start).__name__}")
    window = checked["window"] = _check_window(options["window"])
    pml_thickness = checked["pml_thickness"]
    if pml_thickness is not None and pml_thickness > MAX_PML_WAVELENGTHS * wavelength:
        raise InputError(f"pml_thickness {pml_thickness:g} µm is more than {MAX_PML_WAVELENGTHS:g} wavelengths: a "
                         f"layer of half a wavelength to two absorbs the outgoing wave, and each further "
                         f"wavelength adds rows of cells; give pml_thickness <= {MAX_PML_WAVELENGTHS * wavelength:g} "
                         f"µm{units_hint(_min_feature(cs), wavelength)}")
    check_placement(cs, wavelength, window)
    if METRE_WAVELENGTH <= wavelength < 100.0 and cs.shapes:
        # Every feature many wavelengths and tens of µm thick: the structure is
        # solvable (a stack of thick layers), but almost always typed in nm.
        hint = units_hint(_min_feature(cs), wavelength)
        if hint:
            warnings.warn(f"every shape is many wavelengths thick{hint}", UserWarning, stacklevel=3)
    return cs, wavelength, num_modes, SolveOptions(**checked, core_options=MappingProxyType(dict(core_options)))


def _min_feature(cs: CrossSection) -> float:
    return min((sh.min_feature() for sh in cs.shapes), default=math.inf)


def check_placement(cs: CrossSection, wavelength: float, window: Window | None) -> None:
    """Refuse shapes far from the origin, guides in groups too far apart, and a window inside a shape."""
    if not cs.shapes:
        return
    feature = _min_feature(cs)
    for i, sh in enumerate(cs.shapes):
        far = max(abs(v) for v in sh.bounds)
        if feature > 0 and far > MAX_COORDINATE_RATIO * feature:
            raise InputError(f"shape {i} ({type(sh).__name__}) reaches {far:.3g} µm from the origin, "
                             f"{far / feature:.2g} times the thinnest feature ({feature:.3g} µm): the floating-point "
                             f"spacing there ({np.spacing(far):.2g} µm) spoils the grid; place the shapes near "
                             f"the origin (µm){units_hint(feature, wavelength)}")
    if window is None:
        # The guiding shapes (those shorter than a layer), grouped by the gaps between them.
        layer = LAYER_WAVELENGTHS * wavelength
        parts = [p for sh in cs.shapes for p in shapely.get_parts(sh.geometry()) if _shorter_than(p, layer)]
        gap = MAX_GAP_WAVELENGTHS * wavelength
        if len(parts) > 1:
            groups = list(shapely.get_parts(shapely.union_all([p.buffer(gap / 2) for p in parts])))
            if len(groups) > 1:
                cores = [shapely.union_all([p for p in parts if p.intersects(g)]) for g in groups]
                apart = min(a.distance(b) for k, a in enumerate(cores) for b in cores[k + 1:])
                raise InputError(f"the guiding shapes form {len(groups)} groups at least {apart:.3g} µm apart "
                                 f"(more than {MAX_GAP_WAVELENGTHS:g} wavelengths): guides that far apart do not "
                                 f"couple, and one window over them is mostly empty cladding; solve each group "
                                 f"in its own cross-section, or give a window to solve them together"
                                 f"{units_hint(feature, wavelength)}")
    else:
        box = shapely.box(window[0], window[2], window[1], window[3])
        for i, sh in enumerate(cs.shapes):
            later = cs.shapes[i + 1:]
            if sh.geometry().covers(box) and not any(o.geometry().intersection(box).area > 0 for o in later):
                raise InputError(f"the window {window} lies inside shape {i} ({type(sh).__name__}): a window "
                                 f"must hold the guide's edges and some cladding; enlarge it or leave window "
                                 f"out to have solve() choose it")


def _shorter_than(g: Any, length: float) -> bool:
    x0, y0, x1, y1 = g.bounds
    return bool((x1 - x0) < length and (y1 - y0) < length)


# The finest refinement a fixed schedule may ask for (each grid's cells are the first grid's divided by it).
MAX_REFINE = 64


def _check_refinements(levels: Any, what: str = "levels as a sequence") -> tuple[float, ...]:
    seq = list(levels)
    # (whole refinements, or 1.5 on grids with half steps: grids.half_steps)
    if not seq or len(seq) > MAX_FIXED_LEVELS or not all(
            isinstance(x, numbers.Real) and not isinstance(x, bool) and math.isfinite(float(x))
            and (float(x).is_integer() or float(x) == 1.5) for x in seq):
        raise InputError(f"{what} must hold 1 to {MAX_FIXED_LEVELS} refinements of the first grid, whole "
                         f"numbers or 1.5, e.g. (1, 2, 3) or (1, 1.5, 2), got {levels!r}")
    seq = [int(x) if float(x).is_integer() else float(x) for x in seq]
    if seq[0] != 1 or any(b <= a for a, b in zip(seq, seq[1:])) or seq[-1] > MAX_REFINE:
        raise InputError(f"{what} must start at 1 and increase, up to {MAX_REFINE} (each grid "
                         f"divides the first grid's cells by its entry), got {tuple(seq)!r}")
    return tuple(seq)


def _check_levels(levels: Any) -> int | tuple | None:
    """``levels``: None, a count of nested grids (each halving every cell), the refinements themselves, or a
    mapping of families to their refinements (what a solve whose families stopped at different grids records)."""
    if levels is None:
        return None
    if isinstance(levels, Mapping) or (isinstance(levels, tuple) and levels and isinstance(levels[0], tuple)):
        pairs = list(levels.items()) if isinstance(levels, Mapping) else list(levels)
        if not pairs or not all(isinstance(p, tuple) and len(p) == 2 and isinstance(p[0], str) for p in pairs):
            raise InputError(f"levels as a mapping must take family names to refinements, e.g. "
                             f"{{'x:E y:M': (1, 2), 'x:M y:E': (1, 2, 3)}}, got {levels!r}")
        out = tuple(sorted((name, _check_refinements(r, f"levels[{name!r}]")) for name, r in pairs))
        longest = max((r for _, r in out), key=len)
        for name, r in out:
            if longest[:len(r)] != r:
                raise InputError(f"levels: every family's refinements must begin the longest, {longest!r}; "
                                 f"{name!r} has {r!r}")
        return out
    if isinstance(levels, (list, tuple)) or (hasattr(levels, "__len__") and not isinstance(levels, (str, bytes))):
        return _check_refinements(levels)
    return check_count(levels, "levels", MAX_FIXED_LEVELS, "each level halves every cell and costs 4 to 8 times the "
                       "last; for finer grids give a smaller resolution")


def level_schedule(levels: Any) -> tuple[float, ...] | None:
    """The refinements of fixed ``levels`` (halving for a count; the longest family's), or None when tol decides."""
    if levels is None:
        return None
    if isinstance(levels, tuple):
        if levels and isinstance(levels[0], tuple):
            return max((r for _, r in levels), key=len)
        return levels
    return tuple(2 ** k for k in range(int(levels)))


def family_levels(levels: Any, family: str) -> int | None:
    """How many of the fixed levels ``family`` is solved on (None: all of them)."""
    if isinstance(levels, tuple) and levels and isinstance(levels[0], tuple):
        own = dict(levels).get(family)
        return None if own is None else len(own)
    return None
