"""Generic checks of arguments, in the user's terms: numbers, counts, flags and the core's options.

Each check returns the value normalised (a float, an int, a bool) or raises an
error that names the argument, the range it must lie in and the fix: a
:class:`~quorvane.errors.InputError` (a ``ValueError``) for a value out of range,
a ``TypeError`` for a value of the wrong kind (a bool is not a number, a text
is not a flag). Unknown keywords are named with the closest valid one. The
solve's own validation (``quorvane.solver.options``) and the layer that hands
options to the core (:func:`quorvane.solve_on_grid`) both use them.
"""

from __future__ import annotations

import difflib
import math
import numbers
from typing import Any, Iterable, Mapping

import numpy as np

from .errors import InputError

__all__ = ["check_positive", "check_count", "check_flag", "check_real", "check_core_options",
           "unknown_keyword_error", "units_hint", "SOLVE_CORE_OPTIONS", "MAX_NUM_MODES", "MAX_KRYLOV_DIM",
           "MAX_FIXED_LEVELS", "MAX_PML_WAVELENGTHS", "MAX_GAP_WAVELENGTHS", "MAX_COORDINATE_RATIO",
           "MAX_PML_ORDER"]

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
    """``value`` as a positive finite float, or a TypeError/InputError naming ``name`` and the fix."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}; {fix}")
    try:
        v = float(value)
    except OverflowError:
        v = math.inf
    if not (math.isfinite(v) and v > 0):
        raise InputError(f"{name} must be positive and finite, got {value!r}; {fix}")
    return v


def check_count(value: Any, name: str, most: int | None = None, fix: str = "") -> int:
    """``value`` as an int in [1, most], or a TypeError/InputError naming ``name``."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a positive integer, got {type(value).__name__}")
    if int(value) < 1:
        raise InputError(f"{name} must be at least 1, got {value!r}")
    if most is not None and int(value) > most:
        raise InputError(f"{name} must be at most {most}, got {value!r}" + (f"; {fix}" if fix else ""))
    return int(value)


def check_flag(value: Any, name: str) -> bool:
    """``value`` as a bool; anything but True or False (a text such as "no" included) is a TypeError."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def check_real(value: Any, name: str, lo: float, hi: float = math.inf, *, lo_open: bool = False,
               why: str = "") -> float:
    """``value`` as a finite float in [lo, hi] (``lo`` excluded when ``lo_open``), else an error saying ``why``."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    v = float(value)
    ok = math.isfinite(v) and (v > lo if lo_open else v >= lo) and v <= hi
    if not ok:
        rng = f"{'>' if lo_open else '>='} {lo:g}" + (f" and <= {hi:g}" if math.isfinite(hi) else "")
        raise InputError(f"{name} must be finite and {rng}, got {value!r}" + (f": {why}" if why else ""))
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


def check_core_options(options: Mapping[str, Any], where: str, allowed: Iterable[str] = SOLVE_CORE_OPTIONS,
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
            check_real(value, "pml_sigma_max", 0.0, why="a negative conductivity amplifies instead of absorbing")
        elif key in ("pml_kappa_min", "pml_kappa_max"):
            check_real(value, key, 1.0, 1e6, why="the layer's coordinate stretching is 1 (none) or more")
        elif key == "pml_order":
            if isinstance(value, bool) or not isinstance(value, numbers.Integral) or \
                    not 0 <= int(value) <= MAX_PML_ORDER:
                raise (TypeError if not isinstance(value, numbers.Integral) or isinstance(value, bool)
                       else InputError)(f"pml_order must be an integer from 0 to {MAX_PML_ORDER} (the "
                                        f"exponent of the layer's grading, usually 2 to 4), got {value!r}")
        elif key == "arithmetic":
            if value not in ("auto", "real", "complex"):
                raise InputError(f"arithmetic must be 'auto', 'real' or 'complex' (the eigen path of a diagonal "
                                 f"medium), got {value!r}")
        elif key == "direction":
            if value not in ("+", "-"):
                raise InputError(f"direction must be '+' (forward) or '-' (backward), got {value!r}")
        elif key == "derivative_scale":
            if value is not None:  # 0 removes the transverse derivatives (plane waves along z)
                check_real(value, key, 0.0, why="the derivatives are scaled by 1/k0 = wavelength / 2 pi")
        elif key == "omega":
            if value is not None:
                check_positive(value, key, "leave it out: it is derived from the wavelength")
    if "pml_kappa_min" in options and "pml_kappa_max" in options and \
            float(options["pml_kappa_max"]) < float(options["pml_kappa_min"]):
        raise InputError(f"pml_kappa_max ({options['pml_kappa_max']!r}) must not be below pml_kappa_min "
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
    if wavelength < METRE_WAVELENGTH:
        return (f" (lengths are in µm: a 1.55e-6 m wavelength is 1.55 and a 5e-7 m width 0.5; here the "
                f"wavelength is {wavelength:g} and the thinnest feature {min_feature:g})")
    return ""


#: Below this (µm: soft X-rays) a wavelength is almost always one given in metres. Maxwell's equations
#: have no scale, so such a solve returns the right indices, but every length the results carry (the
#: window, the steps, the coordinates of the fields) is then in metres where the library says µm.
METRE_WAVELENGTH = 1e-3


def no_mode_advice(n_guide: float, n_bg: float) -> str:
    """What to check when no mode is guided: the materials, or (their indices being right) the guide's size.

    A core of higher index than a uniform cladding always guides its
    fundamental mode in two dimensions, but a small or weak one confines it
    only exponentially weakly (the mode of a 50 nm silicon wire at 1.55 µm
    reaches microns into silica): no window of a sensible size holds it, and
    the walled pre-solve finds every index below the cladding's.
    """
    if n_guide > n_bg:
        return (f"the guide's index {n_guide:.4g} is above the background's {n_bg:.4g}, so the core is too small "
                f"or too weak at this wavelength to hold its mode inside a window of sensible size (its field "
                f"reaches far into the cladding): make the core larger or its index higher, or use a shorter "
                f"wavelength")
    return "check the materials (the core must have a higher index than its surroundings)"
