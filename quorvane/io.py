"""ModeSets to netCDF-4 files and back, and the sweep's files (xarray with the h5netcdf engine, the ``io`` extra).

:meth:`ModeSet.to_netcdf <quorvane.modes.ModeSet.to_netcdf>` (or :func:`to_netcdf`)
writes a mode file, whose layout :mod:`quorvane.netcdf` describes; :func:`load`
reads it back, and also opens a sweep's dataset or checkpoint.

Nothing in a file is executed when it is read: the cross-section is stored
as a description of its shapes and materials (numbers, names and the
parameters of the built-in dispersion fits, :mod:`quorvane.serialize`), never
as a Python pickle. A material defined by a Python function cannot be stored
that way; its ε and μ are stored as their values at the solve's wavelength,
and the material read back holds those values only (:class:`SampledValues`),
which the file's ``info["file"]["sampled_materials"]`` lists. Files of the
first format, which held a pickle, are read without their cross-section.
"""

from __future__ import annotations

import cmath
import os
import warnings
from typing import Any

from .errors import FileFormatError
from .grid import COMPONENTS, Grid
from .modes import Mode, ModeSet, RejectedMode
from .netcdf import FORMAT, FORMAT_PICKLED, SWEEP_FORMAT, _version, open_root, write_modes, xarray
from .serialize import SampledValues, cross_section_from_json, cross_section_to_json, loads
from .sweep_dataset import load_checkpoint

__all__ = ["to_netcdf", "load", "cross_section_to_json", "cross_section_from_json", "SampledValues"]


def to_netcdf(modes: ModeSet, path: str | os.PathLike[str]) -> None:
    """Write ``modes`` to ``path`` (netCDF-4 via h5netcdf); :func:`load` reads it back unchanged.

    A material defined by a Python function is stored as its ε and μ at the
    solve's wavelength (see the module notes); everything else is stored exactly.

    Parameters
    ----------
    modes : ModeSet
    path : str or os.PathLike
    """
    write_modes(modes, path)


def load(path: str | os.PathLike[str]) -> Any:
    """Read a ModeSet written by :meth:`ModeSet.to_netcdf`, or a sweep's dataset.

    The cross-section is rebuilt from its stored description (materials
    defined by a Python function hold their values at the stored wavelength
    only: see :class:`SampledValues`). ``info["file"]`` holds the version of
    quorvane that wrote the file and the names of such sampled materials.
    Nothing in the file is executed.

    A sweep's checkpoint comes back as the ``xarray.Dataset`` that
    :func:`quorvane.sweep` returns (tracked anew over its finished points; the
    unfinished ones "pending"), and so does a file written from such a dataset
    (``ds.to_netcdf(path, engine="h5netcdf", invalid_netcdf=True)``: neff is complex).

    Raises
    ------
    FileFormatError
        When the file is neither, or is damaged (a ``ValueError``; the message says how to open it otherwise).
    FileNotFoundError
        When there is no such file.
    """
    xr = xarray()
    attrs = open_root(path)
    fmt = attrs.get("format")
    if fmt == SWEEP_FORMAT:
        with xr.open_dataset(path, engine="h5netcdf") as ds:
            return ds.load()
    if any(str(k).startswith("hash_") for k in attrs):
        return load_checkpoint(path)
    if isinstance(fmt, str) and fmt.startswith(("quorvane-modeset-", "quorvane-sweep-")) \
            and fmt not in (FORMAT, FORMAT_PICKLED):
        raise FileFormatError(f"{os.fspath(path)}: a quorvane file of format {fmt!r}, written by quorvane "
                              f"{attrs.get('quorvane_version', '(unknown)')}; this quorvane {_version()} reads "
                              f"{FORMAT!r} and {SWEEP_FORMAT!r} files: upgrade quorvane to read it")
    if fmt not in (FORMAT, FORMAT_PICKLED):
        raise FileFormatError(f"{os.fspath(path)}: not a quorvane mode or sweep file (format {fmt!r}); open other "
                         f"netCDF files with xarray.open_dataset(path, engine='h5netcdf')")
    if fmt == FORMAT_PICKLED and attrs.get("cross_section_pickle"):
        warnings.warn(f"{os.fspath(path)} was written by quorvane {attrs.get('quorvane_version')} with its "
                      f"cross-section as a Python pickle, which is not read (unpickling a file can run any "
                      f"code); the modes are loaded with cross_section=None", UserWarning, stacklevel=2)
    try:
        return _read_modes(path, attrs, fmt)
    except (KeyError, IndexError, TypeError, ValueError, OSError) as exc:
        raise FileFormatError(f"{os.fspath(path)}: a damaged quorvane mode file ({type(exc).__name__}: {exc}); "
                         f"write it again with ModeSet.to_netcdf") from None


def _read_modes(path: str | os.PathLike[str], attrs: dict[str, Any], fmt: str) -> ModeSet:
    xr = xarray()
    cs = None
    sampled: list[str] = []
    if fmt == FORMAT and attrs.get("cross_section_json"):
        cs = cross_section_from_json(str(attrs["cross_section_json"]))
        sampled = list(loads(attrs.get("sampled_materials", "[]")))
    modes = []
    for i in range(int(attrs["num_modes"])):
        with xr.open_dataset(path, engine="h5netcdf", group=f"mode{i}") as ds:
            ds = ds.load()
        a = ds.attrs
        grid = Grid(ds["x_node"].values, ds["y_node"].values)
        fields = {c: ds[f"{c}_real"].values + 1j * ds[f"{c}_imag"].values for c in COMPONENTS}
        neff = complex(a["neff_real"], a["neff_imag"])
        if not cmath.isfinite(neff):
            raise ValueError(f"mode {i} holds neff {neff}, which no solve returns")
        m = Mode(neff=neff, neff_error=float(a["neff_error"]),
                 wavelength=float(a["wavelength"]), grid=grid, fields=fields, label=str(a["label"]),
                 family=str(a["family"]), pml_fraction=float(a["pml_fraction"]), residual=float(a["residual"]),
                 info=loads(a["info"]))
        m._spectral.update(loads(a["spectral"]))
        modes.append(m)
    info = loads(attrs["info"])
    info["file"] = {"quorvane_version": attrs["quorvane_version"], "cross_section": attrs["cross_section"],
                    "sampled_materials": sampled}
    rejected = [RejectedMode(*r) for r in loads(attrs["rejected"])]
    return ModeSet(modes, wavelength=float(attrs["wavelength"]), cross_section=cs, rejected=rejected, info=info)
