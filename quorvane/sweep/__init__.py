"""Sweeps: modes tracked across wavelengths and geometries, warm-started, on all cores or a cluster.

:func:`sweep` solves a cross-section (or a factory of cross-sections) over a
grid of wavelengths and named parameters and returns an ``xarray.Dataset``
with one value per point and *tracked* mode: ``neff(width, wavelength, mode)``
follows each mode by its field, not by its place in the list of the solve.

How a sweep runs
----------------
* **Order and chains.** The points are visited in a serpentine order (the
  last axis runs forwards, then backwards, ...), so consecutive points are
  always neighbours. That order is cut into as many contiguous chains as
  there are workers. Inside a chain every solve starts from the previous
  point's modes (``solve(..., start=previous)``: no pre-solve, the window is
  reused, ARPACK starts from the previous fields); the first point of a chain
  is solved cold, or warm from the anchor before it (below). A point
  guiding fewer modes than the sweep solves is a warm start only between two
  anchors guiding the same modes (a warm solve keeps the previous families
  and counts, so only a cold one finds a mode appearing), from the point's
  neighbour with its indices rising towards the point, and then without its
  window: the point sizes its own from those indices. What travels from one point to the next is small: the
  previous modes' Ex, Ey, Hx, Hy in single precision on a grid as coarse as
  the first one of the next solve (the only one their start vector enters),
  about 1/50 of the modes themselves.
* **Anchors and carried corrections.** At the default refinement by ``tol``
  (no fixed ``levels``, no ``fields``, no per-point ``group_index``) about
  every tenth point of the order, both ends included, is an *anchor*, solved
  in full first, each on its own (cold, or from a wavelength sweep's pilot),
  in parallel; with a wavelength
  sweep's pinned window and grid step every point then has the same nested
  grids. The points between two anchors are solved on one grid fewer
  (the finest, dearest one left out), warm-started, in contiguous chains of
  at most ``schedule.BLOCK_POINTS`` neighbours, each starting from the
  anchor before it (the dearest by the anchors' solve times handed out
  first, so that a worker done with a cheap stretch takes the next one),
  and the anchors' correction
  c = (value of all L grids) - (value of the first L - 1) is interpolated
  linearly along the order and added. The estimate of such a point is the
  larger of the two anchors' estimates plus the change of c between them,
  which bounds the interpolation's error while c varies monotonically
  between the anchors (on the strip c changes by 2e-5 over 100 nm). A
  geometry sweep's anchors refine differently (a family on two grids at one
  anchor, three at the other; a family guided at one anchor only): each
  family then solves the grids of its shorter anchor schedule but the last
  (two at least), its correction zero at an anchor solved on exactly those
  grids, and a family of one anchor only takes that anchor's grids and its
  own estimate. A family whose carried estimate would miss ``tol`` (it is
  the anchors' alone, known before the point is solved) solves its anchors'
  grids instead. A point whose modes do not pair with both anchors' by
  family and rank (a mode appearing or vanishing between them) keeps a
  mode's own value only where its own estimate meets ``tol`` and is one a
  solve by tol would trust (grids that agree by cancellation take a third,
  ``solver.levels.CANCELLED_SHARE``); otherwise, or where its anchors missed
  ``tol`` or solved other grids, it is solved in full. On the strip's 21-point
  wavelength sweep the carried indices lie within 5e-7 of full solves at
  every point, n_g within 1e-4, and D within 0.3 % (the slope of the
  interpolated correction changes at an anchor). Each mode's
  ``info["neff_levels"]`` and ``info["neff_extrapolated_levels"]`` hold the
  values this uses.
* **Spare modes.** Each solve asks for ``num_modes + spare_modes`` modes, so
  that a branch that sinks just below the requested set at one point is still
  found and stays on its track. A spare mode far below the wanted ones is
  slow to converge (on the strip it took 1.5 s of a 3.6 s point), so by
  default a sweep over the wavelength alone, whose branches rarely change
  places, solves none, and a sweep over a geometry, where they do, one.
  Spares are tracking spares of each point's solve (``solver.spares``):
  they neither size its window nor refine its grids, and their estimate
  holds what that costs them (a spare near its cut-off widened the window
  of a 0.8 µm strip 1.6 times; the 26-point width sweep of the strip took
  4.5–5.1 s serial against 7.5 s).
* **Tracking.** Each mode carries a small signature (Ex, Ey sampled on a
  regular grid around the guide). Along the serpentine order, the modes of a
  point are assigned to the tracks of the previous points by maximising
  |<E_a, E_b>| / (|E_a| |E_b|) over the transverse electric field
  (a linear assignment, the Hungarian method); modes of different mirror
  families never match, so crossings of modes of different symmetry stay
  straight. A track with no partner above ``MATCH_THRESHOLD`` becomes NaN at
  that point (cut-off, or it left the set); it is never given another mode.
  A mode without a partner starts a new track if one is free. Such a NaN has
  an empty ``label`` and ``family``; the point's ``reason`` names the missing
  mode and why (the point guides fewer modes than ``num_modes``, or none of
  its modes continues the track), ``guided_modes`` counts the modes each
  point's solve found, and one ModeCountWarning names the points that guide
  fewer modes than tracked. The result does
  not depend on the number of workers: tracking runs once, at the end, over
  all points.
* **Wavelength sweeps** of one cross-section use one window and one grid
  step for every point (from a coarse pilot solve at the longest wavelength
  unless ``solve_kwargs`` gives them), so neff(λ) is smooth and the group
  index n_g = n - λ dn/dλ and the dispersion D = -(λ/c) d²n/dλ² come from
  finite differences of the same data (second order, non-uniform steps
  allowed). The materials are evaluated at every wavelength, so material
  dispersion is included.
* **Reproducibility.** A sweep gives the same values on every run and on
  any number of workers, bit for bit those of ``executor="serial"``: the
  anchors, the cuts of the chains between them and so each point's warm
  start depend on the points alone, and what a point carries, or whether it
  is solved in full, on its anchors' results alone; no choice that changes a
  value depends on the worker count or on timing. A point retried after its
  worker died starts cold, and a resumed sweep places its anchors among the
  points still to solve: those may differ within their estimates. (At fixed
  ``levels``, ``tol=None``, with ``fields`` or a per-point ``group_index``
  the order is cut into one chain per worker, each point warm from the one
  before it and in its window, so the values do depend on the worker count:
  at ARPACK's tolerance where ``solve_kwargs`` give the window and grid
  step, within the estimates otherwise.)
* **Progress** is a tqdm bar with an ETA on stderr, silent when stderr is not
  a terminal (or with ``progress=False``).
* **Ctrl-C** stops the sweep within about a second: the worker processes
  are terminated, and the points already finished are returned (and kept
  in the checkpoint), with a warning naming how many are pending;
  ``ds.attrs["interrupted"]`` is 1.
* **Checkpoints.** With ``checkpoint="sweep.nc"`` the finished points are
  written as they come (netCDF through xarray and h5netcdf; the whole file,
  so writes are spaced to take at most 1/CHECKPOINT_SPACING of the time, and
  the first point, an interruption and the end always are): to a temporary file beside
  it, synced, then renamed over it, so that a crash leaves the old or the
  new file; temporary files of killed writers are removed at the next start.
  The path is checked before the first solve. Running the same sweep again
  skips the finished points; a checkpoint written with other arguments is
  refused, naming what differs, and a damaged one names the file and the
  remedy. The cross-section is compared by what the factory builds, not by
  the factory itself: each finished point keeps a digest of the JSON
  description of its structure (:func:`quorvane.serialize.cross_section_to_json`,
  a material defined by a Python function by its values at the point's
  wavelength), and a resume rebuilds every finished point's cross-section
  and reuses the point only if the digests agree. Editing the script around
  the factory (its lines move) or passing new but equal objects as
  parameters keeps the checkpoint; a change of any size, shape or index at
  a finished point refuses it, naming the point. A write that fails
  mid-sweep (a full disk) is warned about once; the sweep goes on and
  returns every point. :func:`quorvane.load` of a
  checkpoint gives the sweep's dataset. Nothing in a checkpoint is unpickled.
* **Failures.** A point whose worker dies (killed, out of memory) is retried
  once, alone; if it dies again it is marked failed with the reason
  (``status`` and ``reason`` variables) and the sweep goes on. A point whose
  solve raises is marked failed with the error text, without retry. A sweep
  whose every point failed raises a RuntimeError quoting the reasons.
* **Warnings** raised while a point is solved travel back with its result and
  are raised in the caller once per kind, naming the points. A point whose
  solve missed ``tol`` (an AccuracyWarning) has status "inaccurate", with the
  warning's text as its reason. A resume warns again about the inaccurate
  points it reads from the checkpoint, saying how many came from there.

Executors
---------
* default: local worker processes, one per core, each with single-threaded
  BLAS (OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = MKL_NUM_THREADS = 1 in the
  workers' environment). A solve holds the interpreter lock, so threads would
  not run solves in parallel. Where that is safe (Linux, this process
  single-threaded, its BLAS told to run one thread, e.g. OMP_NUM_THREADS=1
  OPENBLAS_NUM_THREADS=1 before numpy is imported) the workers are forks of
  this process, started in milliseconds; otherwise (or with
  QUORVANE_WORKER_START=spawn) fresh interpreters running
  :func:`quorvane.processes.main`, about 0.4 s each to start. Either way they
  never run the caller's main script (a script without a ``__main__`` guard
  works), get the factory by value, and compute the same values to the last
  bit. A worker that dies is replaced by a fresh interpreter; only the point
  it was solving is affected.
* ``executor="serial"``: every point in this process, one after the other.
* any ``concurrent.futures.Executor``. One that runs its tasks in other
  processes by plain pickle (a ``ProcessPoolExecutor``) gets each point as
  cloudpickled bytes and returns its result the same way, so lambdas and
  local functions (in the factory, its materials or the parameters) work
  there as in the default pool.
* Dask (``pip install quorvane[distributed]``): pass a
  ``dask.distributed.Client`` or ``client.get_executor()``. For a real
  cluster start a scheduler and workers with one thread each and
  single-threaded BLAS, e.g. on the scheduler host
  ``dask scheduler --port 8786`` and on each compute host
  ``OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 dask worker tcp://scheduler:8786 --nworkers <cores> --nthreads 1``
  (quorvane installed in the same version everywhere), then
  ``qv.sweep(..., executor=distributed.Client("tcp://scheduler:8786"))``.
  The factory is sent with cloudpickle, so a lambda or a local function is
  fine as long as what it refers to exists on the workers; it is scattered to
  the workers once, and each task refers to it, so a factory holding much
  data (a layout, a table) does not travel with every point.
"""

from __future__ import annotations

import inspect
import math
import os
import sys
import time
import warnings
from typing import Any, Callable, Sequence

import numpy as np

from ..errors import AccuracyWarning, InputError, QuorvaneWarning
from ..geometry import CrossSection
from ..sweep_dataset import FINISHED, Record, dataset, describe, load_checkpoint
from ..sweep_layout import Layout, layout
from ..tracking import MATCH_THRESHOLD
from .checkpoint import Writer, hash_parts, point_structure, prepare, resume
from .executors import pickle_by_value, resolve_executor, share_factory
from .point import default_field_points, pin_grid
from .report import replay_warnings, warn_fewer_modes
from .schedule import BLOCK_POINTS, Scheduler, anchors_of, chains_of, gated_chains

__all__ = ["sweep", "MATCH_THRESHOLD", "load_checkpoint"]


def sweep(cs_or_factory: CrossSection | Callable[..., CrossSection], *, wavelength: float | Sequence[float],
          num_modes: int = 2, executor: Any = None, zip: bool = False,
          checkpoint: str | os.PathLike[str] | None = None,
          progress: bool | None = None, fields: bool | tuple[Sequence[float], Sequence[float]] = False,
          group_index: bool = False, solve_kwargs: dict[str, Any] | None = None, spare_modes: int | None = None,
          max_workers: int | None = None, **params: Any) -> Any:
    """Modes of a cross-section over wavelengths and parameters, tracked by their fields.

    Parameters
    ----------
    cs_or_factory : CrossSection or callable
        A cross-section (then only the wavelength is swept), or a function
        of the named parameters returning one, e.g.
        ``lambda width: strip.replace(0, size=(width, 0.22))``.
    wavelength : float or array of float
        Vacuum wavelength(s) (µm). An array is a dimension of the sweep.
    num_modes : int
        Tracked modes in the result (``mode`` dimension).
    executor : None, "serial", concurrent.futures.Executor or dask.distributed.Client
        Where the solves run (see the module docstring). Default: local
        worker processes, one per core (at most one per chain of points).
    zip : bool
        False: the outer product of all parameter arrays (and the
        wavelengths). True: the arrays are taken together point by point
        (all of one length), along one dimension ``point``.
    checkpoint : path, optional
        netCDF file keeping the finished points (written as they come, spaced
        out for long sweeps, always at the end); the same sweep run again
        resumes from it. Its directory must exist and be writable (checked
        before the first solve).
    progress : bool, optional
        Show a progress bar; default when stderr is a terminal.
    fields : bool or (xs, ys)
        Also return the six field components of every tracked mode at common
        points (µm): True for 96 x 80 points over the first point's signature
        box, or the coordinates. Memory: 16 bytes x 6 x points x modes x nx x ny.
    group_index : bool
        For sweeps with one wavelength: n_g at every point, the modes' own
        :attr:`~quorvane.modes.Mode.group_index` (the energy velocity, or two
        more solves at λ(1 ± 1e-3) where that does not apply). Wavelength
        sweeps always get n_g and D from their own data.
    solve_kwargs : dict, optional
        More arguments of :func:`quorvane.solve` (tol, resolution, window,
        symmetry, boundary, core options such as krylov_dim, ...), the same
        for every point.
    spare_modes : int, optional
        Modes solved beyond ``num_modes`` at every point, so that a branch at
        the edge of the requested set is not lost. Default: 0 for a sweep over
        the wavelength of one cross-section, 1 for a sweep over parameters.
    max_workers : int, optional
        Worker processes of the default executor (default: the core count),
        or the number of chains for a given executor.
    **params : arrays
        The factory's parameters, by name (µm for lengths).

    Returns
    -------
    xarray.Dataset
        Dimensions (parameters..., [wavelength], mode), or (point, mode) with
        ``zip=True``. Variables: ``neff`` (complex), ``loss_db_per_cm``,
        ``te_fraction``, ``neff_error``, ``label``, ``family``; per point
        ``status`` ("done", "inaccurate": solved but the estimated error missed
        ``tol``, "failed", "pending"), ``reason``, ``seconds``,
        ``worker_pid``, ``guided_modes`` (modes the solve found, at most
        ``num_modes + spare_modes``); a mode that is NaN at a finished point
        (below cut-off, or no mode continues its track) has an empty label
        and the point's reason says why; ``group_index`` and ``dispersion`` (ps/(nm km)) for
        wavelength sweeps or on request; ``ex`` ... ``hz`` with ``fields``.
    """
    factory = _factory(cs_or_factory, params)
    num_modes, count = _mode_counts(num_modes, spare_modes, cs_or_factory, params)
    skw = _solve_options(solve_kwargs)
    lay = layout(params, wavelength, zip)
    _check_factory_parameters(factory, lay, params)
    n_points = len(lay.point_params)
    factory_bytes = pickle_by_value(factory)
    ckpt = os.fspath(checkpoint) if checkpoint is not None else None
    if ckpt is not None:
        prepare(ckpt)  # before the first solve (the pilot solves below included)

    pilot: dict[str, Any] = {}
    skw = _one_grid_for_all_wavelengths(factory, lay, count, skw, params, pilot)
    field_points = _field_points(fields, factory, lay, count, skw)

    hashes = hash_parts(lay, num_modes, count - num_modes, skw, field_points, group_index)
    records, status, reason = _start_state(ckpt, lay, hashes, factory)
    # Points an earlier run found inaccurate are warned about again, as if solved now.
    resumed = frozenset(p for p in range(n_points) if status[p] == "inaccurate")

    todo = [p for p in lay.order if status[p] not in FINISHED]
    ex, owned, workers = resolve_executor(executor, max(len(todo), 1), max_workers)
    factory_ref = share_factory(ex, factory_bytes)
    base = _task_base(factory_ref, lay, count, skw, ckpt is not None, group_index, field_points, count - num_modes)
    meta = describe(params, wavelength, zip, num_modes, count, field_points, skw, group_index) \
        if ckpt is not None else ""
    writer = Writer(ckpt, lay, hashes, count, field_points, meta)
    bar = _progress_bar(progress, n_points, len(todo))
    t0 = time.perf_counter()
    release = lambda: _release(factory_ref, factory_bytes)  # noqa: E731
    if _carries(skw, field_points, group_index, len(todo)):
        run, n_chains = _anchored(ex, owned, lay, todo, base, count, records, status, reason, writer,
                                  bar, release, pilot.get("start"))
    else:
        chains = chains_of(lay.order, todo, workers)
        run = Scheduler(ex, owned, lay, chains, base, count, records, status, reason, writer, bar)
        run.run(release)
        n_chains = len(chains)

    try:
        for p in resumed:
            run.point_warnings[p] = [(AccuracyWarning.__module__, AccuracyWarning.__qualname__, reason[p])]
        replay_warnings(lay, run.point_warnings, resumed, ckpt)
        ds = dataset(lay, records, status, reason, num_modes, count, field_points, skw,
                     time.perf_counter() - t0, run.interrupted, n_chains, bool(group_index))
    finally:
        run.close_pool()  # (its workers exit while the caller goes on)
    warn_fewer_modes(lay, records, num_modes)
    if writer.error:
        ds.attrs["checkpoint_error"] = writer.error
    if run.interrupted:
        _warn_interrupted(status, ckpt)
    if n_points and not run.interrupted and all(s == "failed" for s in status):
        raise _all_failed(reason)
    return ds


def _warn_interrupted(status: list[str], ckpt: Any) -> None:
    """Say that Ctrl-C cut the sweep short: a script goes on with the dataset, whose missing points are pending."""
    pending = sum(1 for s in status if s == "pending")
    again = ("the same call resumes from the checkpoint" if ckpt is not None
             else "pass checkpoint='sweep.nc' to keep finished points across runs")
    warnings.warn(f"sweep interrupted: {len(status) - pending} of {len(status)} points finished, {pending} are "
                  f"'pending' (NaN; ds.attrs['interrupted'] is 1); {again}", QuorvaneWarning, stacklevel=3)


def _carries(skw: dict[str, Any], field_points: Any, group_index: bool, n_todo: int) -> bool:
    """Whether the points between anchors carry the anchors' correction (see the module docstring).

    Only for the default refinement by ``tol``: fixed ``levels`` or ``tol=None`` ask for every point's
    own grids, and fields or a per-point group index want each point's finest grid too.
    """
    return (skw.get("tol", 1e-3) is not None and skw.get("levels") is None and field_points is None
            and not group_index and n_todo >= 3)


def _anchored(ex: Any, owned: bool, lay: Layout, todo: list[int], base: dict[str, Any], count: int,
              records: dict[int, Record], status: list[str], reason: list[str], writer: Writer, bar: Any,
              release: Callable[[], None], start: Any = None) -> tuple[Scheduler, int]:
    """Anchors in full first (in parallel), then the points between them, each on fewer grids with the
    anchors' correction carried across; returns the scheduler and the chain count (of the anchors
    or of the points between them, the larger). The chains between anchors go out as soon as the
    anchors about them are solved (:func:`gated_chains`).

    Every anchor is a chain of its own, started from ``start`` (the wavelength sweep's pilot, so
    that no anchor pays a pre-solve of its own) or cold: none depends on another, so the anchors,
    the chains between them and so every value are the same on any number of workers.

    Where every point shares one window and grid step (a wavelength sweep's pinned ones, or the
    caller's), a warm start carries only the start vectors and the families, and one from the
    anchor before a point serves as well as one from its neighbour (the strip's 21-point
    wavelength sweep: 0.734 s serial against 0.737 s in chains of three): each point between
    anchors is then a chain of its own, and they spread over the workers without waiting on one
    another.
    """
    anchors = anchors_of(todo)
    first_chains = [[a] for a in anchors]
    pinned = "window" in base["solve_kwargs"] and "resolution" in base["solve_kwargs"]
    run = Scheduler(ex, owned, lay, first_chains, base, count, records, status, reason,
                    writer, bar, extra={p: {"anchor": True} for p in anchors},
                    starts=[start] * len(first_chains),
                    gated=gated_chains(lay.order, todo, anchors, block=1 if pinned else BLOCK_POINTS))
    run.run(release)
    return run, max(len(first_chains), len(run.chains) - len(first_chains))


def _one_grid_for_all_wavelengths(factory: Any, lay: Layout, count: int, skw: dict[str, Any],
                                  params: dict[str, Any], pilot: dict[str, Any] | None = None) -> dict[str, Any]:
    """The solve options, with one window and grid step pinned for a wavelength sweep of one cross-section.

    n(λ) is then smooth enough to differentiate, and independent of the chains. ``pilot`` receives the
    pilot solve's warm start (see :func:`pin_grid`).
    """
    if lay.wavelength_swept and not params and ("window" not in skw or "resolution" not in skw):
        return pin_grid(factory, lay, count, skw, pilot)
    return skw


def _task_base(factory_ref: Any, lay: Layout, count: int, skw: dict[str, Any], structure_key: bool,
               group_index: bool, field_points: Any, spares: int = 0) -> dict[str, Any]:
    """What every point's task carries, besides the point itself and its warm start.

    ``spares``: the modes solved beyond the tracked ones, tracking spares of each
    point's solve (solver.spares: they neither size its window nor refine its grids).
    """
    # n_g per point when the wavelength is not an axis to differentiate along.
    along_axis = lay.wavelength_swept and not lay.zipped
    return {"factory": factory_ref, "count": count, "solve_kwargs": skw, "structure_key": structure_key,
            "group_index": bool(group_index) and not along_axis, "field_points": field_points,
            "spares": int(spares)}


def _start_state(ckpt: str | None, lay: Layout, hashes: dict[str, str],
                 factory: Any) -> tuple[dict[int, Record], list[str], list[str]]:
    """(records, status, reason) to start from: the checkpoint's finished points, or nothing solved yet."""
    if ckpt is not None and os.path.exists(ckpt):
        return resume(ckpt, lay, hashes, point_structure(factory, lay))
    n = len(lay.point_params)
    return {}, ["pending"] * n, [""] * n


def _all_failed(reason: list[str]) -> RuntimeError:
    why = sorted(set(reason))
    return RuntimeError(f"every point of the sweep failed ({len(reason)} points); "
                        + "; ".join(why[:3]) + (f"; and {len(why) - 3} other reasons" if len(why) > 3 else ""))


def _factory(cs_or_factory: Any, params: dict[str, Any]) -> Any:
    """The cross-section or factory to solve, after checking that the parameters have somewhere to go."""
    if isinstance(cs_or_factory, CrossSection):
        if params:
            raise TypeError(f"parameters {sorted(params)} need a factory: pass a function returning the "
                            f"cross-section, e.g. lambda width: cs.replace(0, size=(width, 0.22))")
        return cs_or_factory
    if callable(cs_or_factory):
        return cs_or_factory
    raise TypeError(f"cs_or_factory must be a CrossSection or a callable returning one, "
                    f"got {type(cs_or_factory).__name__}")


def _mode_counts(num_modes: Any, spare_modes: Any, cs_or_factory: Any, params: dict[str, Any]) -> tuple[int, int]:
    """(tracked modes, modes solved at every point): ``num_modes`` and ``num_modes + spare_modes``."""
    if isinstance(num_modes, bool) or not isinstance(num_modes, (int, np.integer)) or num_modes < 1:
        raise InputError(f"num_modes must be a positive integer, got {num_modes!r}")
    if spare_modes is None:
        spare_modes = 0 if (isinstance(cs_or_factory, CrossSection) and not params) else 1
    if isinstance(spare_modes, bool) or not isinstance(spare_modes, (int, np.integer)) or spare_modes < 0:
        raise InputError(f"spare_modes must be a non-negative integer, got {spare_modes!r}")
    return int(num_modes), int(num_modes) + int(spare_modes)


def _solve_options(solve_kwargs: dict[str, Any] | None) -> dict[str, Any]:
    skw = dict(solve_kwargs or {})
    for bad in ("start", "num_modes", "wavelength"):
        if bad in skw:
            raise InputError(f"solve_kwargs must not contain {bad!r}: the sweep sets it")
    return skw


def _check_factory_parameters(factory: Any, lay: Layout, params: dict[str, Any]) -> None:
    """A factory that cannot take the sweep's parameters is refused before anything is solved."""
    if isinstance(factory, CrossSection):
        return
    try:
        sig = inspect.signature(factory)
    except (TypeError, ValueError):  # builtins without a signature
        return
    try:
        sig.bind(**lay.point_params[0])
    except TypeError as exc:
        raise TypeError(f"the factory does not take the sweep's parameters {sorted(params)}: {exc}") from None


def _field_points(fields: Any, factory: Any, lay: Layout, count: int,
                  skw: dict[str, Any]) -> tuple[np.ndarray, np.ndarray] | None:
    """The common points of ``fields=``: None (no fields), the given (xs, ys), or those of the first point."""
    if fields is False or fields is None:
        return None
    if fields is True:
        return default_field_points(factory, lay, count, skw)
    xs, ys = fields
    return np.asarray(xs, dtype=float), np.asarray(ys, dtype=float)


class _NoBar:
    """The progress bar of a sweep that shows none: tqdm's import (some 15 ms) is then not paid."""

    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def _progress_bar(progress: bool | None, total: int, todo: int) -> Any:
    show = sys.stderr.isatty() if progress is None else bool(progress)
    if not show:
        return _NoBar()
    from tqdm import tqdm

    class Bar(tqdm):  # type: ignore[type-arg, misc]
        # No monitor thread (tqdm starts one even for a hidden bar, and it outlives the sweep):
        # a later sweep's workers are forks of this process only while it has a single thread.
        monitor_interval = 0

    return Bar(total=total, initial=total - todo, unit="pt", desc="sweep", dynamic_ncols=True, file=sys.stderr)


def _release(factory_ref: Any, factory_bytes: bytes) -> None:
    """Free the factory's scattered copy on a cluster (nothing to do for the bytes themselves)."""
    if factory_ref is not factory_bytes:
        try:
            factory_ref.release()
        except Exception:  # noqa: BLE001 - a cluster that has gone cannot hold it either
            pass
