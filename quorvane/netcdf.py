"""quorvane's netCDF-4 files: their format names, the xarray access, and the writer of a mode file.

Layout of a mode file
---------------------
* Root group: attributes ``format``, ``wavelength`` (µm), ``quorvane_version``,
  ``num_modes``, ``cross_section`` (its repr, for people), ``cross_section_json``
  (the cross-section as plain data, see
  :func:`~quorvane.serialize.cross_section_to_json`), ``info`` and ``rejected``
  (JSON, complex numbers and tuples tagged so they come back as they were).
* One group per mode, ``mode0``, ``mode1``, ...: node coordinates
  ``x_node``/``y_node`` (µm), the staggered fields ``ex_real``, ``ex_imag``, ...
  on dimensions (``ix``, ``iy``) (cell indices; sample positions from the
  nodes as in :class:`~quorvane.grid.Grid`), and the cell-centre fields
  ``Ex``/``Ey``/... (real/imag) on coordinates ``x``, ``y`` for any netCDF
  reader; attributes neff, neff_error, label, family, pml_fraction,
  residual, info, and the results of the group-index solves when they were made.

The writer takes the modes as they are (anything with a mode's attributes), so
that the mode objects can write themselves without this module knowing them;
:func:`quorvane.io.load` reads the files back into mode objects.
"""

from __future__ import annotations

import os
from typing import Any, Iterator, Mapping, Protocol, Sequence

import numpy as np

from ._files import netcdf_bytes, replace_atomically, write_bytes
from .errors import FileFormatError
from .grid import COMPONENTS, Grid
from .serialize import cross_section_to_json, dumps

__all__ = ["FORMAT", "FORMAT_PICKLED", "SWEEP_FORMAT", "xarray", "write_modes", "open_root"]

FORMAT = "quorvane-modeset-2"
#: The first format, whose cross-section was a pickle (not read: unpickling runs code).
FORMAT_PICKLED = "quorvane-modeset-1"
#: The ``format`` attribute of a dataset returned by :func:`quorvane.sweep`.
SWEEP_FORMAT = "quorvane-sweep-1"


class _StoredMode(Protocol):
    """What a mode file keeps of one mode."""

    @property
    def neff(self) -> complex: ...
    @property
    def neff_error(self) -> float: ...
    @property
    def wavelength(self) -> float: ...
    @property
    def grid(self) -> Grid: ...
    @property
    def fields(self) -> Mapping[str, np.ndarray]: ...
    @property
    def label(self) -> str: ...
    @property
    def family(self) -> str: ...
    @property
    def pml_fraction(self) -> float: ...
    @property
    def residual(self) -> float: ...
    @property
    def info(self) -> Mapping[str, Any]: ...
    @property
    def _spectral(self) -> Mapping[str, Any]: ...
    @property
    def _centres(self) -> Mapping[str, np.ndarray]: ...


class _StoredModes(Protocol):
    """What a mode file keeps of a set of modes (besides the modes themselves)."""

    @property
    def wavelength(self) -> float: ...
    @property
    def cross_section(self) -> Any: ...
    @property
    def info(self) -> Mapping[str, Any]: ...
    @property
    def rejected(self) -> Sequence[Any]: ...

    def __iter__(self) -> Iterator[_StoredMode]: ...

    def __len__(self) -> int: ...


def xarray() -> Any:
    """The xarray module, after checking that its h5netcdf engine is installed (the ``io`` extra)."""
    import xarray as xr

    try:
        import h5netcdf  # noqa: F401
    except ImportError:  # pragma: no cover - depends on the environment
        raise ImportError("netCDF files need h5netcdf: pip install 'quorvane[io]'") from None
    return xr


def _version() -> str:
    import importlib.metadata  # only when a file is written: the module is slow to import

    try:
        return importlib.metadata.version("quorvane")
    except importlib.metadata.PackageNotFoundError:  # pragma: no cover - a source tree that was never installed
        return "unknown"


def _mode_dataset(m: _StoredMode) -> Any:
    xr = xarray()
    g = m.grid
    data: dict[str, Any] = {
        "x_node": (("x_node",), np.asarray(g.x), {"units": "um"}),
        "y_node": (("y_node",), np.asarray(g.y), {"units": "um"}),
    }
    for c in COMPONENTS:
        data[f"{c}_real"] = (("ix", "iy"), m.fields[c].real, {"long_name": f"Re {c}, staggered samples"})
        data[f"{c}_imag"] = (("ix", "iy"), m.fields[c].imag, {"long_name": f"Im {c}, staggered samples"})
    for c in COMPONENTS:
        v = m._centres[c]
        name = c[0].upper() + c[1]
        data[f"{name}_real"] = (("x", "y"), v.real, {"long_name": f"Re {name} at the cell centres"})
        data[f"{name}_imag"] = (("x", "y"), v.imag, {"long_name": f"Im {name} at the cell centres"})
    ds = xr.Dataset(data, coords={"x": ("x", g.x_mid, {"units": "um"}), "y": ("y", g.y_mid, {"units": "um"})})
    ds.attrs.update({
        "neff_real": m.neff.real, "neff_imag": m.neff.imag, "neff_error": float(m.neff_error),
        "wavelength": float(m.wavelength), "label": m.label, "family": m.family,
        "pml_fraction": float(m.pml_fraction), "residual": float(m.residual),
        "info": dumps(m.info), "spectral": dumps(m._spectral),
    })
    return ds


def write_modes(modes: _StoredModes, path: str | os.PathLike[str]) -> None:
    """Write ``modes`` (a ModeSet) to ``path`` in the layout above; :func:`quorvane.io.load` reads it back.

    A material defined by a Python function is stored as its ε and μ at the
    solve's wavelength; everything else is stored exactly.
    """
    xr = xarray()
    cs_json, sampled = "", list[str]()
    if modes.cross_section is not None:
        cs_json, sampled = cross_section_to_json(modes.cross_section, [float(modes.wavelength)])
    root = xr.Dataset(attrs={
        "format": FORMAT, "quorvane_version": _version(), "wavelength": float(modes.wavelength),
        "num_modes": len(modes), "cross_section": repr(modes.cross_section),
        "cross_section_json": cs_json, "sampled_materials": dumps(sampled), "info": dumps(modes.info),
        "rejected": dumps([(r.neff, r.reason, r.family) for r in modes.rejected]),
    })
    # Built in memory and written whole: a full disk raises OSError and leaves an earlier file as it was.
    data = netcdf_bytes((root, None), *((_mode_dataset(m), f"mode{i}") for i, m in enumerate(modes)))
    replace_atomically(path, lambda tmp: write_bytes(tmp, data))


def open_root(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The attributes of the root group of the netCDF-4 file ``path``.

    Raises
    ------
    FileNotFoundError
        When there is no such file.
    FileFormatError
        When it is not a netCDF-4 file (a ``ValueError``).
    """
    xr = xarray()
    if not os.path.exists(path):
        raise FileNotFoundError(f"{os.fspath(path)}: no such file")
    try:
        with xr.open_dataset(path, engine="h5netcdf") as root:
            return dict(root.attrs)
    except (OSError, ValueError) as exc:
        raise FileFormatError(f"{os.fspath(path)}: not a readable netCDF-4 file ({exc}); quorvane.load reads the "
                         f"files of ModeSet.to_netcdf and of a sweep's dataset") from None
