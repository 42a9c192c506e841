"""Tracking spares: the lowest wanted modes of a solve that only follow a branch, not the tolerance.

A geometry sweep solves one mode more than it tracks (``qv.sweep``'s
``spare_modes``), so that a branch sinking just below the tracked set is
still found. Such a spare often lies near its cut-off, where its tail decays
slowly: sized for it, the window (and every grid) grows several times over
(a 0.66 µm strip with 3 tracked modes: 0.40 s with the spare sizing the
window, 0.12 s without). Inside :func:`tracking_spares` a solve sizes its
window for the other wanted modes, does not refine for the spares and does
not warn about them; their estimate still holds their walls' error, so that
whatever a spare's value is used for sees how good it is.
"""

from __future__ import annotations

import contextlib
from contextvars import ContextVar
from typing import Iterator

__all__ = ["tracking_spares", "spares_of"]

_SPARES: ContextVar[int] = ContextVar("quorvane_tracking_spares", default=0)


@contextlib.contextmanager
def tracking_spares(count: int) -> Iterator[None]:
    """Solves inside treat their ``count`` lowest wanted modes as tracking spares (see the module)."""
    token = _SPARES.set(max(0, int(count)))
    try:
        yield
    finally:
        _SPARES.reset(token)


def spares_of(num_modes: int) -> int:
    """The tracking spares of a solve of ``num_modes`` modes here (never all of them)."""
    return min(_SPARES.get(), max(0, num_modes - 1))
