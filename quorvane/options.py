"""Checks of solve()'s arguments and of the options that reach the core, in the user's terms.

Every argument of :func:`quorvane.solve` and every core option it passes on is
checked here before anything is built: of the right kind (a bool is not a
number, a text is not a start), in its range (a PML that would amplify, a
Krylov space of no vectors), and named in the error with the fix. Unknown
keywords are named with the closest valid one. The same checks guard
:func:`quorvane.solve_on_grid`, the layer that hands options to the core.
"""

from __future__ import annotations

import difflib
import math
import numbers
import warnings
from types import SimpleNamespace
from typing import Any, Iterable, Sequence

import numpy as np

__all__ = ["check_positive", "check_count", "check_core_options", "unknown_keyword_error",
           "SOLVE_ARGUMENTS", "SOLVE_CORE_OPTIONS", "MAX_NUM_MODES", "units_hint"]

#: solve()'s own keywords.
SOLVE_ARGUMENTS = ("cross_section", "wavelength", "num_modes", "tol", "resolution", "window", "boundary",
                   "symmetry", "averaging", "neff_guess", "max_levels", "levels", "pml_thickness", "grading",
                   "growth", "grid_scale", "start", "bend_radius", "max_memory")

#: Core parameters solve() passes on when given (the expert's escape hatch).
SOLVE_CORE_OPTIONS = ("krylov_dim", "pml_sigma_max", "pml_kappa_min", "pml_kappa_max", "pml_order",
                      "initial_vector", "direction", "derivative_scale", "omega", "arithmetic")

#: Core parameters solve() always sets itself, from the grid, the families and the layer.
_SET_BY_SOLVE = ("nx", "ny", "dlf_x", "dlf_y", "dlb_x", "dlb_y", "pmc_x", "pmc_y", "eps_tensor", "mu_tensor",
                 "npml_x", "npml_y", "dmin_pml_x", "dmin_pml_y", "npml", "pmc", "dmin_pml", "tensorial",
                 "eps", "mu", "grid")

#: Most modes one call returns. Each costs a Krylov vector pair and a refinement of
#: every grid; far fewer modes are ever guided by one cross-section.
MAX_NUM_MODES = 100

#: Largest Krylov dimension accepted: the basis holds this many vectors of the operator's length.
MAX_KRYLOV_DIM = 1000

#: Most nested grids a fixed ``levels`` asks for: the fifth has cells of 1/16 the resolution.
MAX_FIXED_LEVELS = 5

#: Thickest PML accepted, in wavelengths.
MAX_PML_WAVELENGTHS = 10.0

#: Guiding shapes further apart than this many wavelengths do not couple: one
#: window over both is mostly empty cladding.
MAX_GAP_WAVELENGTHS = 10.0

#: Largest ratio of a coordinate to the thinnest feature: beyond it the
#: floating-point spacing of the coordinates is no longer far below the cells.
MAX_COORDINATE_RATIO = 1e8

#: Largest PML grading exponent: beyond it the profile is a step at the outer wall.
MAX_PML_ORDER = 16


def check_positive(value: Any, name: str, fix: str) -> float:
    """``value`` as a positive finite float, or a TypeError/ValueError naming ``name`` and the fix."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}; {fix}")
    try:
        v = float(value)
    except OverflowError:
        v = math.inf
    if not (math.isfinite(v) and v > 0):
        raise ValueError(f"{name} must be positive and finite, got {value!r}; {fix}")
    return v


def check_count(value: Any, name: str, most: int | None = None, fix: str = "") -> int:
    """``value`` as an int in [1, most], or a TypeError/ValueError naming ``name``."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a positive integer, got {type(value).__name__}")
    if int(value) < 1:
        raise ValueError(f"{name} must be at least 1, got {value!r}")
    if most is not None and int(value) > most:
        raise ValueError(f"{name} must be at most {most}, got {value!r}" + (f"; {fix}" if fix else ""))
    return int(value)


def check_flag(value: Any, name: str) -> bool:
    """``value`` as a bool; anything but True or False (a text such as "no" included) is a TypeError."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def _real(value: Any, name: str, lo: float, hi: float = math.inf, *, lo_open: bool = False,
          why: str = "") -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    v = float(value)
    ok = math.isfinite(v) and (v > lo if lo_open else v >= lo) and v <= hi
    if not ok:
        rng = f"{'>' if lo_open else '>='} {lo:g}" + (f" and <= {hi:g}" if math.isfinite(hi) else "")
        raise ValueError(f"{name} must be finite and {rng}, got {value!r}" + (f": {why}" if why else ""))
    return v


def unknown_keyword_error(name: str, valid: Iterable[str], where: str) -> TypeError:
    """A TypeError naming the unknown keyword ``name`` and the closest valid ones."""
    valid = list(valid)
    # A valid name that starts the bad one, or that the bad one starts (num_mode, tolerance),
    # else the closest by difflib's ratio.
    close = [v for v in valid if name.startswith(v) or v.startswith(name)]
    close = sorted(close, key=lambda v: -difflib.SequenceMatcher(None, name, v).ratio())
    close = close or difflib.get_close_matches(name, valid, n=1, cutoff=0.6)
    hint = f"; did you mean {close[0]!r}?" if close else f"; valid keywords are {', '.join(valid)}"
    return TypeError(f"{where} got an unexpected keyword argument {name!r}{hint}")


def check_core_options(options: dict, where: str, allowed: Iterable[str] = SOLVE_CORE_OPTIONS,
                       also_valid: Iterable[str] = ()) -> None:
    """Refuse unknown keywords and out-of-range values of the core options in ``options``.

    ``allowed`` are the core options the caller passes on; ``also_valid`` its
    own keywords, offered as suggestions for a misspelt one.
    """
    allowed = tuple(allowed)
    for key in options:
        if key in allowed:
            continue
        if key in _SET_BY_SOLVE and where.startswith("solve"):
            raise TypeError(f"{where}: {key!r} is set by solve() from its grid and boundary; "
                            f"to give it yourself, build the grid and call quorvane.solve_on_grid")
        raise unknown_keyword_error(key, tuple(also_valid) + allowed, where)
    for key, value in options.items():
        if key == "krylov_dim":
            check_count(value, "krylov_dim", MAX_KRYLOV_DIM,
                        "the eigen iteration keeps this many vectors; 6 to 64 is the useful range")
        elif key == "pml_sigma_max":
            _real(value, "pml_sigma_max", 0.0, why="a negative conductivity amplifies instead of absorbing")
        elif key in ("pml_kappa_min", "pml_kappa_max"):
            _real(value, key, 1.0, 1e6, why="the layer's coordinate stretching is 1 (none) or more")
        elif key == "pml_order":
            if isinstance(value, bool) or not isinstance(value, numbers.Integral) or \
                    not 0 <= int(value) <= MAX_PML_ORDER:
                raise (TypeError if not isinstance(value, numbers.Integral) or isinstance(value, bool)
                       else ValueError)(f"pml_order must be an integer from 0 to {MAX_PML_ORDER} (the "
                                        f"exponent of the layer's grading, usually 2 to 4), got {value!r}")
        elif key == "arithmetic":
            if value not in ("auto", "real", "complex"):
                raise ValueError(f"arithmetic must be 'auto', 'real' or 'complex' (the eigen path of a diagonal "
                                 f"medium), got {value!r}")
        elif key == "direction":
            if value not in ("+", "-"):
                raise ValueError(f"direction must be '+' (forward) or '-' (backward), got {value!r}")
        elif key == "derivative_scale":
            if value is not None:  # 0 removes the transverse derivatives (plane waves along z)
                _real(value, key, 0.0, why="the derivatives are scaled by 1/k0 = wavelength / 2 pi")
        elif key == "omega":
            if value is not None:
                check_positive(value, key, "leave it out: it is derived from the wavelength")
    if "pml_kappa_min" in options and "pml_kappa_max" in options and \
            float(options["pml_kappa_max"]) < float(options["pml_kappa_min"]):
        raise ValueError(f"pml_kappa_max ({options['pml_kappa_max']!r}) must not be below pml_kappa_min "
                         f"({options['pml_kappa_min']!r})")


def units_hint(min_feature: float, wavelength: float) -> str:
    """A reminder that lengths are in µm when the sizes or the wavelength look like nanometres, else ''.

    Integrated guides are tenths of a wavelength thin; a thinnest feature of
    many wavelengths and tens of µm, or a wavelength of 100 µm or more, is
    almost always a length given in nm.
    """
    if wavelength >= 100.0 or (min_feature >= 20.0 and min_feature >= 10.0 * wavelength):
        return (f" (lengths are in µm: a 500 nm width is 0.5 and a 1550 nm wavelength 1.55; here the "
                f"wavelength is {wavelength:g} and the thinnest feature {min_feature:g})")
    return ""


def validate_solve_arguments(*, cross_section: Any, wavelength: Any, num_modes: Any, tol: Any, resolution: Any,
                             window: Any, boundary: Any, symmetry: Any, averaging: Any, neff_guess: Any,
                             max_levels: Any, levels: Any, pml_thickness: Any, grading: Any, growth: Any,
                             grid_scale: Any, start: Any, bend_radius: Any, max_memory: Any,
                             core_options: dict) -> SimpleNamespace:
    """Every argument of solve() checked and normalised; a TypeError/ValueError naming the first bad one."""
    from .geometry import CrossSection
    from .modes import Mode

    cs = cross_section
    if not isinstance(cs, CrossSection):
        raise TypeError(f"cross_section must be a quorvane.CrossSection, got {type(cs).__name__}")
    check_core_options(core_options, "solve()", also_valid=SOLVE_ARGUMENTS)
    wavelength = check_positive(wavelength, "wavelength", "give the vacuum wavelength in µm, e.g. 1.55")
    if wavelength >= 100.0:
        warnings.warn(f"wavelength {wavelength:g} µm is a far-infrared wavelength: lengths are in µm, so a "
                      f"1550 nm wavelength is 1.55 (and a 500 nm width 0.5)", UserWarning, stacklevel=3)
    num_modes = check_count(num_modes, "num_modes", MAX_NUM_MODES,
                            "a cross-section guides far fewer modes; solve in windows of neff_guess for more")
    if tol is not None:
        tol = check_positive(tol, "tol", "give the target accuracy of neff, e.g. 1e-4, or None")
    if resolution is not None:
        resolution = check_positive(resolution, "resolution", "give the finest cell size in µm, e.g. 0.02")
    if not isinstance(boundary, str) or boundary not in ("auto", "walls", "pml"):
        raise ValueError(f"boundary must be 'auto', 'walls' or 'pml', got {boundary!r}")
    if not (symmetry is None or (isinstance(symmetry, str) and symmetry in ("auto", "none"))):
        raise ValueError(f"symmetry must be 'auto' or None, got {symmetry!r}")
    averaging = check_flag(averaging, "averaging")
    max_levels = check_count(max_levels, "max_levels")
    levels = None if levels is None else check_count(
        levels, "levels", MAX_FIXED_LEVELS, "each level halves every cell and costs 4 to 8 times the last; "
        "for finer grids give a smaller resolution")
    grading = check_positive(grading, "grading", "give the cladding/core cell ratio, e.g. 8")
    if grading < 1:
        raise ValueError(f"grading must be at least 1, got {grading}")
    growth = check_positive(growth, "growth", "give the ratio of neighbouring cladding cells, e.g. 1.2")
    if not 1.0 <= growth <= 3.0:
        raise ValueError(f"growth must be from 1 to 3 (the ratio of neighbouring cells where the "
                         f"grid coarsens), got {growth!r}")
    if neff_guess is not None:
        neff_guess = check_positive(neff_guess, "neff_guess", "give an effective index just above the modes")
    if pml_thickness is not None:
        pml_thickness = check_positive(pml_thickness, "pml_thickness", "give the layer thickness in µm")
    if bend_radius is not None:
        bend_radius = check_positive(bend_radius, "bend_radius", "give the bend radius in µm")
    if grid_scale is not None:
        grid_scale = check_positive(grid_scale, "grid_scale", "give a length in µm, e.g. the resolution")
    if max_memory is not None:
        max_memory = check_positive(max_memory, "max_memory", "give the bytes one solve may use, e.g. 8e9")
    if start is not None:
        from .modes import ModeSet

        if isinstance(start, (str, bytes)) or not (isinstance(start, ModeSet) or (
                isinstance(start, Sequence) and all(isinstance(m, Mode) for m in start))):
            raise TypeError(f"start must be a ModeSet or a sequence of Mode (a previous solve's modes), "
                            f"got {type(start).__name__}")
    if window is not None:
        try:
            window = tuple(float(v) for v in window)
        except (TypeError, ValueError):
            raise TypeError("window must be (x_min, x_max, y_min, y_max) in µm") from None
        if len(window) != 4 or not all(math.isfinite(v) for v in window):
            raise ValueError(f"window must be four finite numbers (x_min, x_max, y_min, y_max) in µm, got {window}")
        if not (window[1] > window[0] and window[3] > window[2]):
            raise ValueError(f"window {window} is empty: need x_min < x_max and y_min < y_max")
    if pml_thickness is not None and pml_thickness > MAX_PML_WAVELENGTHS * wavelength:
        raise ValueError(f"pml_thickness {pml_thickness:g} µm is more than {MAX_PML_WAVELENGTHS:g} wavelengths: a "
                         f"layer of half a wavelength to two absorbs the outgoing wave, and each further "
                         f"wavelength adds rows of cells; give pml_thickness <= {MAX_PML_WAVELENGTHS * wavelength:g} "
                         f"µm{units_hint(_min_feature(cs), wavelength)}")
    check_placement(cs, wavelength, window)
    if wavelength < 100.0 and cs.shapes:
        # Every feature many wavelengths and tens of µm thick: the structure is
        # solvable (a stack of thick layers), but almost always typed in nm.
        hint = units_hint(_min_feature(cs), wavelength)
        if hint:
            warnings.warn(f"every shape is many wavelengths thick{hint}", UserWarning, stacklevel=3)
    return SimpleNamespace(cross_section=cs, wavelength=wavelength, num_modes=num_modes, tol=tol,
                           resolution=resolution, window=window, boundary=boundary, symmetry=symmetry,
                           averaging=averaging, neff_guess=neff_guess, max_levels=max_levels, levels=levels,
                           pml_thickness=pml_thickness, grading=grading, growth=growth, grid_scale=grid_scale,
                           start=start, bend_radius=bend_radius, max_memory=max_memory)


def _min_feature(cs) -> float:
    return min((sh.min_feature() for sh in cs.shapes), default=math.inf)


def check_placement(cs, wavelength: float, window) -> None:
    """Refuse shapes far from the origin, guides in groups too far apart, and a window inside a shape."""
    import shapely

    if not cs.shapes:
        return
    feature = _min_feature(cs)
    for i, sh in enumerate(cs.shapes):
        far = max(abs(v) for v in sh.bounds)
        if feature > 0 and far > MAX_COORDINATE_RATIO * feature:
            raise ValueError(f"shape {i} ({type(sh).__name__}) reaches {far:.3g} µm from the origin, "
                             f"{far / feature:.2g} times the thinnest feature ({feature:.3g} µm): the floating-point "
                             f"spacing there ({np.spacing(far):.2g} µm) spoils the grid; place the shapes near "
                             f"the origin (µm){units_hint(feature, wavelength)}")
    if window is None:
        # The guiding shapes (those shorter than a layer), grouped by the gaps between them.
        from .solver import LAYER_WAVELENGTHS

        layer = LAYER_WAVELENGTHS * wavelength
        def short(g):
            x0, y0, x1, y1 = g.bounds
            return (x1 - x0) < layer and (y1 - y0) < layer

        parts = [p for sh in cs.shapes for p in shapely.get_parts(sh.geometry()) if short(p)]
        gap = MAX_GAP_WAVELENGTHS * wavelength
        if len(parts) > 1:
            groups = list(shapely.get_parts(shapely.union_all([p.buffer(gap / 2) for p in parts])))
            if len(groups) > 1:
                cores = [shapely.union_all([p for p in parts if p.intersects(g)]) for g in groups]
                apart = min(a.distance(b) for k, a in enumerate(cores) for b in cores[k + 1:])
                raise ValueError(f"the guiding shapes form {len(groups)} groups at least {apart:.3g} µm apart "
                                 f"(more than {MAX_GAP_WAVELENGTHS:g} wavelengths): guides that far apart do not "
                                 f"couple, and one window over them is mostly empty cladding; solve each group "
                                 f"in its own cross-section, or give a window to solve them together"
                                 f"{units_hint(feature, wavelength)}")
    else:
        box = shapely.box(window[0], window[2], window[1], window[3])
        for i, sh in enumerate(cs.shapes):
            later = cs.shapes[i + 1:]
            if sh.geometry().covers(box) and not any(o.geometry().intersection(box).area > 0 for o in later):
                raise ValueError(f"the window {window} lies inside shape {i} ({type(sh).__name__}): a window "
                                 f"must hold the guide's edges and some cladding; enlarge it or leave window "
                                 f"out to have solve() choose it")
