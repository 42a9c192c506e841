"""A sweep's results as data: the per-point records, their checkpoint file, and the tracked dataset.

Each solved point leaves a *record*: its modes' complex indices, error
estimates, TE fractions, labels, families, tracking signatures (and, on
request, group indices and sampled fields) in the order its solve returned
them, with the point's worker, time and structure key. A checkpoint file
holds the records of the finished points, padded to a common width, with
each point's status and reason and the sweep's arguments as JSON; it is
written by :mod:`quorvane.sweep.checkpoint` and read back here without any
solve. :func:`dataset` turns records into the ``xarray.Dataset`` that
:func:`quorvane.sweep` returns: the modes are tracked over the finished
points in visiting order (:func:`quorvane.tracking.track`), so the result
does not depend on how the points were shared among workers.
"""

from __future__ import annotations

import os
from typing import Any, Literal, Sequence

import numpy as np

from .constants import DB_PER_NEPER, SPEED_OF_LIGHT
from .errors import CheckpointError
from .netcdf import SWEEP_FORMAT, xarray
from .serialize import dumps, loads
from .sweep_layout import Layout, layout, scalar
from .tracking import SIGNATURE_POINTS, track

__all__ = ["FINISHED", "FIELD_COMPONENTS", "CHECKPOINT_VARIABLES", "Record", "describe", "records_dataset",
           "read_records", "track_records", "dataset", "load_checkpoint"]

#: Statuses of a point that was solved: "inaccurate" when its estimated error missed ``tol``.
FINISHED = ("done", "inaccurate")

#: Field components of ``fields=True``, at common co-located points.
FIELD_COMPONENTS = ("ex", "ey", "ez", "hx", "hy", "hz")

#: The variables every checkpoint holds.
CHECKPOINT_VARIABLES = ("status", "reason", "count", "neff_real", "neff_imag", "neff_error", "te_fraction",
                        "group_index", "label", "family", "structure", "sig_x", "sig_y", "signature")

#: One point's record: "neff", "neff_error", "te_fraction", "label", "family", "sig_x", "sig_y", "sig",
#: optionally "group_index", "fields", "structure", "pid", "seconds".
Record = dict[str, Any]


def describe(params: dict[str, Any], wavelength: Any, zipped: bool, num_modes: int, count: int,
             field_points: Any, solve_kwargs: dict[str, Any], group_index: bool) -> str:
    """The sweep's arguments as JSON, so that its dataset can be rebuilt from a checkpoint alone."""
    def values(v: Any) -> Any:
        a = np.asarray(v)
        return scalar(a.reshape(())[()]) if a.ndim == 0 else [scalar(x) for x in a.ravel()]

    return dumps({"params": {k: values(v) for k, v in params.items()}, "wavelength": values(wavelength),
                  "zipped": bool(zipped), "num_modes": num_modes, "count": count, "solve_kwargs": repr(solve_kwargs),
                  "group_index": bool(group_index),
                  "field_points": None if field_points is None else [values(a) for a in field_points]})


def records_dataset(lay: Layout, records: dict[int, Record], status: list[str], reason: list[str],
                    hashes: dict[str, str], width: int, field_points: Any, meta: str = "") -> Any:
    """The content of a checkpoint: every point's record padded to ``width`` modes, real and imaginary apart."""
    xr = xarray()
    n = len(lay.point_params)
    nm = np.zeros(n, dtype=np.int32)
    neff_re = np.full((n, width), np.nan)
    neff_im = np.full((n, width), np.nan)
    err = np.full((n, width), np.nan)
    te = np.full((n, width), np.nan)
    ng = np.full((n, width), np.nan)
    label = np.full((n, width), "", dtype=object)
    family = np.full((n, width), "", dtype=object)
    structure = np.full(n, "", dtype=object)
    sx = np.full((n, SIGNATURE_POINTS[0]), np.nan)
    sy = np.full((n, SIGNATURE_POINTS[1]), np.nan)
    sig = np.zeros((n, width, 2, 2) + SIGNATURE_POINTS, dtype=np.float32)
    fl = None
    if field_points is not None:
        fl = np.zeros((n, width, len(FIELD_COMPONENTS), 2, field_points[0].size, field_points[1].size),
                      dtype=np.float32)
    for i, r in records.items():
        k = len(r["neff"])
        nm[i] = k
        neff_re[i, :k], neff_im[i, :k] = r["neff"].real, r["neff"].imag
        err[i, :k], te[i, :k] = r["neff_error"], r["te_fraction"]
        label[i, :k], family[i, :k] = r["label"], r["family"]
        structure[i] = r.get("structure", "")
        if r.get("group_index") is not None:
            ng[i, :k] = r["group_index"]
        if k:
            sx[i], sy[i] = r["sig_x"], r["sig_y"]
            sig[i, :k, :, 0], sig[i, :k, :, 1] = r["sig"].real, r["sig"].imag
            if fl is not None and r.get("fields") is not None:
                fl[i, :k, :, 0], fl[i, :k, :, 1] = r["fields"].real, r["fields"].imag
    data: dict[str, Any] = {
        "status": ("point", np.array(status, dtype=object)), "reason": ("point", np.array(reason, dtype=object)),
        "count": ("point", nm), "neff_real": (("point", "raw"), neff_re), "neff_imag": (("point", "raw"), neff_im),
        "neff_error": (("point", "raw"), err), "te_fraction": (("point", "raw"), te),
        "group_index": (("point", "raw"), ng), "label": (("point", "raw"), label),
        "family": (("point", "raw"), family), "structure": ("point", structure),
        "sig_x": (("point", "sx"), sx), "sig_y": (("point", "sy"), sy),
        "signature": (("point", "raw", "component", "part", "sx", "sy"), sig),
    }
    if fl is not None:
        data["fields"] = (("point", "raw", "field", "part", "x", "y"), fl)
    if meta:
        # A variable, not an attribute: attributes are limited to 64 kB, a long axis is not.
        data["sweep_arguments"] = ((), np.array(meta, dtype=object))
    return xr.Dataset(data, attrs={f"hash_{k}": v for k, v in hashes.items()})


def _record(ds: Any, i: int, width: int) -> Record:
    k = int(ds["count"].values[i])
    if not 0 <= k <= width:
        raise ValueError(f"point {i} claims {k} modes of at most {width}")
    sig = ds["signature"].values[i, :k]
    r: Record = {
        "index": i, "neff": ds["neff_real"].values[i, :k] + 1j * ds["neff_imag"].values[i, :k],
        "neff_error": ds["neff_error"].values[i, :k], "te_fraction": ds["te_fraction"].values[i, :k],
        "label": [str(v) for v in ds["label"].values[i, :k]],
        "family": [str(v) for v in ds["family"].values[i, :k]],
        "sig_x": ds["sig_x"].values[i], "sig_y": ds["sig_y"].values[i],
        "sig": (sig[:, :, 0] + 1j * sig[:, :, 1]).astype(np.complex64),
        "group_index": ds["group_index"].values[i, :k], "pid": -1, "seconds": 0.0, "error": None,
        "structure": str(ds["structure"].values[i]) if "structure" in ds else ""}
    if "fields" in ds:
        f = ds["fields"].values[i, :k]
        r["fields"] = f[:, :, 0] + 1j * f[:, :, 1]
    return r


def read_records(ds: Any, keep_failed: bool = False) -> tuple[dict[int, Record], list[str], list[str]]:
    """The finished points' records of a checkpoint's dataset ``ds``, and every point's status and reason.

    Without ``keep_failed`` the points that are not finished come back
    "pending" with no reason (a resume tries failed points again).
    """
    status = [str(s) for s in ds["status"].values]
    reason = [str(s) for s in ds["reason"].values]
    width = ds.sizes["raw"]
    records = {i: _record(ds, i, width) for i, s in enumerate(status) if s in FINISHED}
    if keep_failed:
        return records, status, reason
    status = [s if s in FINISHED else "pending" for s in status]
    reason = [r if s in FINISHED else "" for s, r in zip(status, reason)]
    return records, status, reason


def track_records(lay: Layout, records: dict[int, Record], slots: int) -> dict[int, list[int]]:
    """For each finished point, the raw mode index on each of ``slots`` tracks (-1: none), in visiting order."""
    def walk() -> Any:
        for p in lay.order:
            r = records.get(p)
            if r is not None:
                k = len(r["neff"])
                yield p, r["neff"], r["family"], [(r["sig_x"], r["sig_y"], r["sig"][j]) for j in range(k)]

    return track(walk(), slots)


def missing_mode_notes(tracks: dict[int, list[int]], records: dict[int, Record], status: Sequence[str],
                       reason: Sequence[str], label: np.ndarray, num_modes: int) -> list[str]:
    """``reason`` with a note at each finished point where a tracked mode is NaN, saying why.

    A track is empty at a point either because the point guides fewer modes
    than the sweep tracks (the mode is below cut-off there) or because none of
    its modes continues the track. The label the track carries elsewhere is
    named, so an empty ``label`` is never left unexplained.
    """
    out = list(reason)
    for p, assigned in tracks.items():
        empty = [t for t in range(num_modes) if assigned[t] < 0]
        if not empty or status[p] not in FINISHED:
            continue
        k = len(records[p]["neff"])
        named = []
        for t in empty:
            seen = [v for v in label[:, t] if v]
            named.append(f"{t} ({max(set(seen), key=seen.count)} at other points)" if seen else f"{t}")
        which = f"mode{'s' if len(empty) > 1 else ''} {', '.join(named)} NaN here"
        if k < num_modes:
            here = ", ".join(records[p]["label"]) or "none"
            note = (f"guides {k} mode{'s' if k != 1 else ''} ({here}), fewer than num_modes={num_modes}: "
                    f"{which} (below cut-off)")
        else:
            note = f"{which}: no mode of this point continues {'their tracks' if len(empty) > 1 else 'its track'}"
        out[p] = f"{out[p]}; {note}" if out[p] else note
    return out


def _tracked_arrays(lay: Layout, records: dict[int, Record], tracks: dict[int, list[int]], num_modes: int,
                    field_points: Any) -> dict[str, Any]:
    """The records' values on the tracks: (points, modes) arrays, NaN where a track is empty."""
    n = len(lay.point_params)
    a: dict[str, Any] = {
        "neff": np.full((n, num_modes), complex(np.nan, np.nan)), "err": np.full((n, num_modes), np.nan),
        "te": np.full((n, num_modes), np.nan), "ng": np.full((n, num_modes), np.nan),
        "label": np.full((n, num_modes), "", dtype=object), "family": np.full((n, num_modes), "", dtype=object),
        "pid": np.full(n, -1, dtype=np.int64), "guided": np.full(n, -1, dtype=np.int64),
        "secs": np.full(n, np.nan), "fields": None}
    if field_points is not None:
        a["fields"] = np.full((n, num_modes, len(FIELD_COMPONENTS), field_points[0].size, field_points[1].size),
                              np.nan + 0j, dtype=np.complex128)
    fl = a["fields"]
    for p, assigned in tracks.items():
        r = records[p]
        a["pid"][p], a["secs"][p] = r.get("pid", -1), r.get("seconds", np.nan)
        a["guided"][p] = len(r["neff"])
        for t in range(num_modes):
            j = assigned[t]
            if j < 0:
                continue
            a["neff"][p, t], a["err"][p, t], a["te"][p, t] = r["neff"][j], r["neff_error"][j], r["te_fraction"][j]
            a["label"][p, t], a["family"][p, t] = r["label"][j], r["family"][j]
            gi = r.get("group_index")
            if gi is not None and len(gi) > j:
                a["ng"][p, t] = gi[j]
            if fl is not None and r.get("fields") is not None:
                fl[p, t] = r["fields"][j]
    return a


def _dispersion(lay: Layout, neff_s: np.ndarray, dims: list[str]) -> dict[str, Any]:
    """n_g = n - λ dn/dλ and D = -(λ/c) d²n/dλ² along the wavelength axis (second-order differences)."""
    ax = dims.index("wavelength")
    lam = lay.coords["wavelength"]
    n_re = neff_s.real
    out: dict[str, Any] = {}
    if lam.size >= 2:
        edge: Literal[1, 2] = 2 if lam.size >= 3 else 1
        dn = np.gradient(n_re, lam, axis=ax, edge_order=edge)
        lam_b = lam.reshape([-1 if i == ax else 1 for i in range(n_re.ndim)])
        out["group_index"] = (dims + ["mode"], n_re - lam_b * dn)
        if lam.size >= 3:
            d2 = np.gradient(dn, lam, axis=ax, edge_order=2)
            # D = -(λ/c) d²n/dλ², from µm and 1/µm² to ps/(nm km).
            out["dispersion"] = (dims + ["mode"], -(lam_b / SPEED_OF_LIGHT) * d2 * 1e12)
    return out


def _annotate(ds: Any, count: int) -> None:
    ds["neff"].attrs.update(long_name="effective index", description="n + i k, tracked by field overlap")
    ds["loss_db_per_cm"].attrs["units"] = "dB/cm"
    ds["guided_modes"].attrs.update(
        long_name="guided modes the point's solve found",
        description=f"at most num_modes + spare_modes = {count} (no more were asked for); -1: not solved")
    ds["wavelength"].attrs["units"] = "µm"
    if "group_index" in ds:
        ds["group_index"].attrs["long_name"] = "group index n - λ dn/dλ"
    if "dispersion" in ds:
        ds["dispersion"].attrs.update(units="ps/(nm km)", long_name="D = -(λ/c) d²n/dλ²")


def dataset(lay: Layout, records: dict[int, Record], status: list[str], reason: list[str], num_modes: int,
            count: int, field_points: Any, solve_kwargs: dict[str, Any], seconds: float, interrupted: bool,
            chains: int, group_index: bool) -> Any:
    """The sweep's ``xarray.Dataset`` (see :func:`quorvane.sweep`) from the records of its finished points.

    The modes are tracked over ``count`` slots and the first ``num_modes``
    tracks kept; ``group_index`` keeps the points' own n_g when the
    wavelength is no axis to differentiate along.
    """
    import xarray as xr  # (an in-memory dataset: no file engine needed, and h5netcdf's import is 40 ms)

    tracks = track_records(lay, records, count)
    a = _tracked_arrays(lay, records, tracks, num_modes, field_points)
    reason = missing_mode_notes(tracks, records, status, reason, a["label"], num_modes)
    shape = lay.shape
    dims = list(lay.dims)
    full = shape + (num_modes,)
    k0 = 2 * np.pi / lay.point_wavelength.reshape(shape + (1,))
    neff_s = a["neff"].reshape(full)
    data: dict[str, Any] = {
        "neff": (dims + ["mode"], neff_s),
        "loss_db_per_cm": (dims + ["mode"], DB_PER_NEPER * 2 * k0 * neff_s.imag * 1e4),
        "te_fraction": (dims + ["mode"], a["te"].reshape(full)),
        "neff_error": (dims + ["mode"], a["err"].reshape(full)),
        "label": (dims + ["mode"], a["label"].reshape(full)),
        "family": (dims + ["mode"], a["family"].reshape(full)),
        "status": (dims, np.array(status, dtype=object).reshape(shape)),
        "reason": (dims, np.array(reason, dtype=object).reshape(shape)),
        "guided_modes": (dims, a["guided"].reshape(shape)),
        "seconds": (dims, a["secs"].reshape(shape)),
        "worker_pid": (dims, a["pid"].reshape(shape)),
    }
    if lay.wavelength_swept and not lay.zipped:
        data.update(_dispersion(lay, neff_s, dims))
    elif group_index:
        data["group_index"] = (dims + ["mode"], a["ng"].reshape(full))
    fl = a["fields"]
    if fl is not None:
        for i, c in enumerate(FIELD_COMPONENTS):
            data[c] = (dims + ["mode", "x", "y"], fl[:, :, i].reshape(full + fl.shape[-2:]))
    coords: dict[str, Any] = {"mode": np.arange(num_modes)}
    for d, v in lay.coords.items():
        coords[d] = (lay.dims[0], v) if lay.zipped else v
    if "wavelength" not in coords:
        coords["wavelength"] = float(lay.point_wavelength[0])
    if fl is not None:
        coords["x"], coords["y"] = field_points
    ds = xr.Dataset(data, coords=coords)
    _annotate(ds, count)
    ds.attrs.update(num_modes=num_modes, spare_modes=count - num_modes, chains=chains, seconds=seconds,
                    interrupted=int(interrupted), solve_kwargs=repr(solve_kwargs), format=SWEEP_FORMAT,
                    points_done=sum(s in FINISHED for s in status), points_failed=sum(s == "failed" for s in status),
                    points_inaccurate=sum(s == "inaccurate" for s in status))
    return ds


def load_checkpoint(path: str | os.PathLike[str]) -> Any:
    """The dataset of the sweep whose checkpoint is ``path``, as :func:`quorvane.sweep` returns it.

    Points not finished when the file was last written are "pending" (or
    "failed", with their reason); the tracking is redone over the finished
    ones. :func:`quorvane.load` calls this for a checkpoint.

    Raises
    ------
    CheckpointError
        When the file lacks the sweep's arguments or cannot be read.
    """
    xr = xarray()
    path = os.fspath(path)
    try:
        with xr.open_dataset(path, engine="h5netcdf") as ds:
            ds.load()
        if "sweep_arguments" not in ds:
            raise CheckpointError(f"checkpoint {path!r} was written by an older quorvane without the sweep's "
                                  f"arguments; run the same quorvane.sweep(..., checkpoint=...) again to get its "
                                  f"dataset")
        meta = loads(str(ds["sweep_arguments"].values[()]))
        lay = layout({k: np.asarray(v) for k, v in meta["params"].items()}, meta["wavelength"], bool(meta["zipped"]))
        if ds.sizes.get("point") != len(lay.point_params):
            raise CheckpointError(f"{ds.sizes.get('point')} points stored for a sweep of {len(lay.point_params)}")
        records, status, reason = read_records(ds, keep_failed=True)
    except (OSError, TypeError, KeyError, IndexError) as exc:
        raise CheckpointError(f"checkpoint {path!r} cannot be read ({type(exc).__name__}: {exc})") from None
    fp = meta["field_points"]
    field_points = None if fp is None else (np.asarray(fp[0], dtype=float), np.asarray(fp[1], dtype=float))
    out = dataset(lay, records, status, reason, int(meta["num_modes"]), int(meta["count"]), field_points, {},
                  0.0, False, 0, bool(meta["group_index"]))
    out.attrs.update(solve_kwargs=meta["solve_kwargs"], checkpoint=path)
    return out
