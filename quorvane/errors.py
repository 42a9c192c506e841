"""Exceptions and warnings raised by quorvane.

Every error quorvane raises on purpose derives from :class:`QuorvaneError`, so
``except qv.QuorvaneError`` catches them all. Each subclass also derives from
the built-in exception that callers caught before the hierarchy existed
(``ValueError`` for bad input, for structures that guide nothing and for a
grid that would not fit, which is also a ``MemoryError``), so existing
``except`` clauses keep working. Warnings derive from :class:`QuorvaneWarning` (a ``UserWarning``).
"""

from __future__ import annotations

__all__ = [
    "QuorvaneError", "InputError", "NoGuidedModeError", "GridTooLargeError", "CheckpointError",
    "CheckpointMismatchError", "FileFormatError", "QuorvaneWarning", "AccuracyWarning", "ModeCountWarning",
    "BendNoiseFloorWarning",
    "CellCountWarning",
]


class QuorvaneError(Exception):
    """Root of every error quorvane raises on purpose."""


class InputError(QuorvaneError, ValueError):
    """An argument is invalid; the message names the argument and the fix."""


class NoGuidedModeError(QuorvaneError, ValueError):
    """The cross-section guides no mode at this wavelength (with walls: none above the cladding)."""


class GridTooLargeError(QuorvaneError, ValueError, MemoryError):
    """The grid a solve needs would exceed this machine's memory or a sane run time.

    Raised before anything is allocated; the message gives the estimate, the
    limit it was compared with, and the settings that shrink the grid.
    """


class CheckpointError(QuorvaneError, ValueError):
    """A checkpoint file cannot be used: unreadable, foreign, damaged, or not writable."""


class CheckpointMismatchError(CheckpointError):
    """A checkpoint belongs to a sweep with other arguments or another structure."""


class FileFormatError(QuorvaneError, ValueError):
    """A file given to :func:`quorvane.load` is not one quorvane reads: not netCDF-4, foreign, or damaged.

    The message names the file and how to open it otherwise (or write it again).
    """


class QuorvaneWarning(UserWarning):
    """Root of every warning quorvane issues."""


class AccuracyWarning(QuorvaneWarning):
    """solve() stopped before its error estimate reached ``tol``."""


class ModeCountWarning(QuorvaneWarning):
    """The structure guides fewer modes than ``num_modes`` asked for."""


class BendNoiseFloorWarning(QuorvaneWarning):
    """Im(neff) of a bend mode is at the numerical noise floor: the loss is below what the solve resolves."""


class CellCountWarning(QuorvaneWarning):
    """An eigenmode expansion's taper reached ``max_cells`` before its cells met ``cell_tol``."""
