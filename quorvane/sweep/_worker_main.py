"""Entry point of a sweep's worker process: :func:`quorvane.processes.main` (see :mod:`quorvane.processes`).

Kept for callers that start a worker by this module's name; the sweep's own
pool starts :data:`quorvane.processes.BOOTSTRAP`.
"""

from __future__ import annotations

from ..processes import main

__all__ = ["main"]
