"""A sweep's checkpoint: the keys that tie it to one sweep, its atomic writes, and a resume's checks.

The file holds the finished points' records (:func:`quorvane.sweep_dataset.records_dataset`).
It is rewritten whole, to a temporary file beside it that is synced and renamed
over it; temporary files of killed writers are removed at the next start
(:func:`prepare`). Writes are spaced so that they take at most
1/``CHECKPOINT_SPACING`` of the sweep's time (:class:`Writer`). A resume
(:func:`resume`) reuses a finished point only when the sweep's argument
digests (:func:`hash_parts`) and the point's structure key
(:func:`structure_key`, a digest of the cross-section's JSON description)
agree; otherwise it refuses the file, naming what differs.
"""

from __future__ import annotations

import contextlib
import hashlib
import math
import os
import tempfile
import time
import warnings
from typing import Any, Callable

import numpy as np

from .._files import netcdf_bytes, replace_atomically, temp_prefix, write_bytes
from ..errors import CheckpointError, CheckpointMismatchError
from ..geometry import CrossSection
from ..netcdf import xarray
from ..serialize import cross_section_to_json
from ..sweep_dataset import CHECKPOINT_VARIABLES, Record, read_records, records_dataset
from ..sweep_layout import Layout, point_name, scalar
from ..tracking import SIGNATURE_POINTS

__all__ = ["CHECKPOINT_SPACING", "stable", "hash_parts", "structure_key", "point_structure", "write", "prepare",
           "remove_orphans", "resume", "Writer"]

#: A checkpoint write waits until this many times its last write's duration has passed since
#: it (at most a tenth of a sweep spent writing); the first and the final state are always written.
CHECKPOINT_SPACING = 10.0


def stable(v: Any) -> str:
    """A parameter value as text that another run gives too: numbers and text by value, objects by type.

    An object's bytes or repr may hold its address; what it changes in the
    structure is caught by the points' structure keys instead.
    """
    if v is None or isinstance(v, (bool, int, float, complex, str, np.number, np.bool_)):
        return repr(scalar(v))
    return f"<{type(v).__module__}.{type(v).__qualname__}>"


def hash_parts(lay: Layout, num_modes: int, spare: int, solve_kwargs: dict[str, Any],
               fields: Any, group_index: bool) -> dict[str, str]:
    """Digests of the sweep's arguments that a checkpoint must share; the structure is keyed per point."""
    def h(*objs: Any) -> str:
        d = hashlib.sha256()
        for o in objs:
            d.update(o if isinstance(o, bytes) else repr(o).encode())
        return d.hexdigest()[:16]

    def values(a: Any) -> Any:
        a = np.asarray(a)
        return a.tobytes() if a.dtype.kind in "biufc" else [stable(v) for v in a.ravel()]

    return {
        "parameters": h(lay.dims, lay.zipped, *[values(lay.coords[d]) for d in lay.coords],
                        [sorted((k, stable(v)) for k, v in p.items()) for p in lay.point_params]),
        "wavelength": h(np.asarray(lay.point_wavelength).tobytes()),
        "num_modes": h(num_modes, spare),
        "solve_kwargs": h(sorted((k, repr(v)) for k, v in solve_kwargs.items())),
        "fields": h(None if fields is None else [np.asarray(a).tobytes() for a in fields], group_index),
    }


def structure_key(cs: CrossSection, wavelength: float) -> str:
    """A digest of the structure solved at one point: the JSON description of its shapes and materials.

    A material given by a Python function enters by its values at the
    point's wavelength, so editing a script around the factory (its lines
    move, a lambda is renamed) keeps the key, while any change of a shape,
    a size or an index changes it. "" when the description cannot hold the
    structure (the point is then solved again on a resume).
    """
    try:
        text, _ = cross_section_to_json(cs, [float(wavelength)])
    except Exception:  # noqa: BLE001 - a shape or a value a description cannot hold
        return ""
    return hashlib.sha256(text.encode()).hexdigest()[:32]


def point_structure(factory: Any, lay: Layout) -> Callable[[int], str]:
    """The structure key of point p as this run's factory builds it (for the check of a resume)."""
    def key(p: int) -> str:
        try:
            cs = factory if isinstance(factory, CrossSection) else factory(**lay.point_params[p])
        except Exception as exc:  # noqa: BLE001 - never equal to a stored key
            return f"the factory raised {type(exc).__name__}: {exc}"
        if not isinstance(cs, CrossSection):
            return f"the factory returned {type(cs).__name__}"
        return structure_key(cs, float(lay.point_wavelength[p]))

    return key



def write(path: str, lay: Layout, records: dict[int, Record], status: list[str], reason: list[str],
          hashes: dict[str, str], width: int, field_points: Any, meta: str = "") -> None:
    """Replace the checkpoint at ``path`` with these records, atomically (a crash leaves the old or the new file)."""
    ds = records_dataset(lay, records, status, reason, hashes, width, field_points, meta)
    replace_atomically(path, lambda tmp: _write_netcdf(ds, tmp))


def _write_netcdf(ds: Any, path: str) -> None:
    # Built in memory, written with plain file calls: a full disk raises here (quorvane._files).
    write_bytes(path, netcdf_bytes((ds, None)))


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's process
        return True
    return True


def remove_orphans(path: str) -> list[str]:
    """Delete the temporary files that writers of ``path`` killed mid-write left behind.

    A file is an orphan when the process named in it no longer runs (or is
    this one, which is not writing now); a live writer's file is left alone.
    """
    directory = os.path.dirname(os.path.abspath(path))
    head = f".{os.path.basename(path)}."
    removed = []
    with contextlib.suppress(OSError):
        for name in os.listdir(directory):
            if not (name.startswith(head) and name.endswith(".tmp")):
                continue
            pid_text = name[len(head):].split(".", 1)[0]
            if not pid_text.isdigit():
                continue
            pid = int(pid_text)
            if pid != os.getpid() and _pid_alive(pid):
                continue
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(directory, name))
                removed.append(name)
    return removed


def prepare(path: str) -> None:
    """Before any solve: remove orphaned temporary files, and make sure a checkpoint can be written there."""
    directory = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise CheckpointError(f"checkpoint {path!r} is a directory; give the path of a file, e.g. 'sweep.nc'")
    if not os.path.isdir(directory):
        raise CheckpointError(f"checkpoint {path!r}: the directory {directory!r} does not exist; create it or "
                              f"give another path")
    remove_orphans(path)
    try:
        fd, probe = tempfile.mkstemp(prefix=temp_prefix(path), suffix=".tmp", dir=directory)
        os.close(fd)
        os.unlink(probe)
    except OSError as exc:
        raise CheckpointError(f"checkpoint {path!r} cannot be written ({exc.strerror or exc}); give a path in a "
                              f"writable directory, or checkpoint=None") from exc


def _damaged(path: str, why: str) -> CheckpointError:
    return CheckpointError(f"checkpoint {path!r} cannot be read ({why}): it is damaged or not a checkpoint of "
                           f"quorvane.sweep. Delete it to start the sweep afresh, or pass another checkpoint path")


def _open(path: str, lay: Layout, hashes: dict[str, str]) -> Any:
    """The checkpoint's dataset, after checking that it is one, whole, and of a sweep with these arguments."""
    xr = xarray()
    try:
        with xr.open_dataset(path, engine="h5netcdf") as ds:
            ds.load()
    except (OSError, ValueError, TypeError, KeyError) as exc:
        raise _damaged(path, f"{type(exc).__name__}: {exc}") from None
    if not any(str(k).startswith("hash_") for k in ds.attrs):
        raise _damaged(path, "no sweep arguments recorded in it")
    n = len(lay.point_params)
    missing = [v for v in CHECKPOINT_VARIABLES if v not in ds]
    if missing == ["structure"] and "hash_cross_section" in ds.attrs:
        raise CheckpointMismatchError(
            f"checkpoint {path!r} was written by an earlier quorvane, which keyed the cross-section "
            f"by the factory's code rather than by the structures it builds, so its points cannot be "
            f"checked against this sweep. quorvane.load still reads it; to resume, delete it (or pass "
            f"another checkpoint path) and run the sweep again")
    if missing:
        raise _damaged(path, f"missing {', '.join(missing)}")
    if ds.sizes.get("point") != n or ds.sizes.get("sx") != SIGNATURE_POINTS[0] \
            or ds.sizes.get("sy") != SIGNATURE_POINTS[1]:
        if ds.attrs.get("hash_parameters") == hashes["parameters"]:
            raise _damaged(path, f"its arrays do not have the shape of {n} points")
    differ = [k for k, v in hashes.items() if ds.attrs.get(f"hash_{k}") != v]
    if differ:
        raise CheckpointMismatchError(f"checkpoint {path!r} belongs to a sweep with other arguments "
                                      f"(different: {', '.join(differ)}); its points are not mixed with this "
                                      f"sweep's. Delete the file or give another checkpoint path")
    return ds


def _check_structures(path: str, lay: Layout, records: dict[int, Record], status: list[str], reason: list[str],
                      structure: Callable[[int], str]) -> None:
    """Refuse the checkpoint if a finished point's structure is not the one this run builds there.

    A point stored without a structure key (no description could hold it) is
    dropped from ``records`` and solved again, never mixed.
    """
    changed: list[tuple[int, str]] = []
    for p in sorted(records, key=lay.order.index):
        stored = records[p].get("structure", "")
        if not stored:
            del records[p]
            status[p], reason[p] = "pending", ""
            continue
        now = structure(p)
        if now != stored:
            changed.append((p, now))
    if changed:
        p, now = changed[0]
        why = "" if now and " " not in now else f" ({now or 'a structure a description cannot hold'})"
        more = f" and {len(changed) - 1} more of its {len(records)} finished points" if len(changed) > 1 else ""
        raise CheckpointMismatchError(
            f"checkpoint {path!r} belongs to a sweep with other arguments (different: cross_section): "
            f"the cross-section built at {point_name(lay, p)}{why}{more} is not the one solved "
            f"there; its points are not mixed with this sweep's. Delete the file or give another "
            f"checkpoint path")


def resume(path: str, lay: Layout, hashes: dict[str, str], structure: Callable[[int], str] | None = None
           ) -> tuple[dict[int, Record], list[str], list[str]]:
    """The finished points of the checkpoint at ``path``, after checking it belongs to this sweep.

    ``structure(p)`` is point p's structure key as this run builds it: a
    finished point is reused only where it equals the stored one.

    Raises
    ------
    CheckpointError
        When the file is damaged or not a sweep's checkpoint.
    CheckpointMismatchError
        When it belongs to a sweep with other arguments or other structures.
    """
    ds = _open(path, lay, hashes)
    try:
        records, status, reason = read_records(ds)
    except (ValueError, TypeError, KeyError, IndexError) as exc:
        raise _damaged(path, f"{type(exc).__name__}: {exc}") from None
    if structure is not None:
        _check_structures(path, lay, records, status, reason, structure)
    return records, status, reason


class Writer:
    """The checkpoint writes of one sweep, spaced out, with a failed write warned about once.

    The whole file is rewritten each time, so a long sweep's writes grow with
    it: a write waits until ``CHECKPOINT_SPACING`` times the last one's
    duration has passed, unless forced (the first point, an interruption, the
    end). A write that fails (a full or vanished disk) must not cost the
    points in memory: the sweep goes on, warned once, and :attr:`error` holds
    the last failure until a write succeeds.
    """

    def __init__(self, path: str | None, lay: Layout, hashes: dict[str, str], width: int, field_points: Any,
                 meta: str) -> None:
        self.path, self.lay, self.hashes, self.width = path, lay, hashes, width
        self.field_points, self.meta = field_points, meta
        self.dirty = False
        self.error = ""
        self._end, self._cost, self._warned = -math.inf, 0.0, False

    def save(self, records: dict[int, Record], status: list[str], reason: list[str], force: bool = False) -> None:
        """Write the current state when it is time (always with ``force``)."""
        if self.path is None:
            return
        self.dirty = True
        if not force and time.monotonic() - self._end < CHECKPOINT_SPACING * self._cost:
            return
        t = time.monotonic()
        try:
            write(self.path, self.lay, records, status, reason, self.hashes, self.width, self.field_points,
                  self.meta)
        except OSError as exc:
            if not self._warned:
                warnings.warn(f"checkpoint {self.path!r} could not be written ({exc.__cause__ or exc}); the sweep goes on and returns "
                              f"all its points, but the file is not up to date. Free space or pass another "
                              f"checkpoint path to keep one", RuntimeWarning, stacklevel=4)
                self._warned = True
            self.error = f"{type(exc).__name__}: {exc.__cause__ or exc}"
        else:
            self.error = ""
            self.dirty = False
        self._end = time.monotonic()
        self._cost = self._end - t
