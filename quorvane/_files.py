"""Files replaced whole: written beside their target, synced, then renamed over it.

HDF5 reports a failed write (a full disk, a file-size limit) through error
stacks that its Python binding drops when the file object is freed: the
writer returns as if the file were whole, and a second file opened after
such a failure can crash the process. quorvane therefore never lets HDF5
touch the disk: a netCDF-4 file is built in memory (:func:`netcdf_bytes`) and
written with plain file calls, whose every failure raises ``OSError``.
"""

from __future__ import annotations

import contextlib
import io
import os
import secrets
from typing import Any, Callable

__all__ = ["temp_prefix", "netcdf_bytes", "write_bytes", "replace_atomically"]


def temp_prefix(path: str | os.PathLike[str]) -> str:
    """Name of the temporary files of ``path``'s writes: hidden, next to it, with the writer's pid."""
    return f".{os.path.basename(os.fspath(path))}.{os.getpid()}."


def netcdf_bytes(*parts: tuple[Any, str | None]) -> memoryview:
    """A netCDF-4 file (h5netcdf) of xarray datasets, each ``(dataset, group)`` (None: the root), in memory."""
    buf = io.BytesIO()
    for k, (ds, group) in enumerate(parts):
        ds.to_netcdf(buf, mode="w" if k == 0 else "a", group=group, engine="h5netcdf")
    return buf.getbuffer()


def write_bytes(path: str, data: bytes | memoryview) -> None:
    """Write ``data`` to the (new, empty) file ``path`` and sync it to the disk."""
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def replace_atomically(path: str | os.PathLike[str], fill: Callable[[str], None]) -> None:
    """Replace ``path`` with the file ``fill(tmp)`` writes: a crash or a failure leaves the old file or the new one.

    The temporary file is created next to ``path`` with the process's umask
    (as a plain ``open`` would) and removed whatever happens. An ``OSError``
    of the write (``ENOSPC``, ``EFBIG``, ``EROFS``, ...) is raised again as the
    same class, naming ``path`` and saying that what was there is unchanged.
    """
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    tmp = ""
    try:
        for _ in range(100):
            tmp = os.path.join(directory, f"{temp_prefix(path)}{secrets.token_hex(4)}.tmp")
            try:
                os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
                break
            except FileExistsError:
                continue
        fill(tmp)
        # The new file's data reach the disk before its name replaces the old one, and the
        # rename reaches it too.
        os.replace(tmp, path)
        tmp = ""
        _fsync_directory(directory)
    except OSError as exc:
        what = "an earlier file there is unchanged" if os.path.exists(path) else "no file was written"
        raise type(exc)(exc.errno, f"{path} could not be written ({exc.strerror or exc}); {what}") from exc
    finally:
        if tmp:
            with contextlib.suppress(OSError):
                os.unlink(tmp)


def _fsync_directory(directory: str) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:  # some file systems do not open directories
        return
    try:
        with contextlib.suppress(OSError):
            os.fsync(fd)
    finally:
        os.close(fd)
