"""Sweeps: dispersion from the wavelength axis, mode tracking, executors, checkpoints, dying workers, Ctrl-C.

The strip is solved on one coarse grid (tol=None, 30 nm cells) so that a
point takes a few tens of milliseconds; what is checked is the sweep's own
logic against independent solve() calls, not the discretisation.
"""

from __future__ import annotations

import importlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import quorvane as qv
sweep_mod = importlib.import_module("quorvane.sweep")  # the package attribute is the function

pytest.importorskip("scipy.optimize")

COARSE = dict(tol=None, resolution=0.03)
# Geometry sweeps warm-start on the window of each chain's first point; a fixed one makes
# every chain and every resumed run solve exactly the same problems.
FIXED = dict(COARSE, window=(-1.6, 1.6, -1.3, 1.3))
STRIP = qv.CrossSection(background=1.444, shapes=[qv.Rectangle(center=(0.0, 0.0), size=(0.5, 0.22), material=3.48)])
DISPERSIVE = qv.CrossSection(background=qv.material("SiO2"),
                             shapes=[qv.Rectangle(center=(0.0, 0.0), size=(0.5, 0.22), material=qv.material("Si"))])


def strip_of_width(width):
    return STRIP.replace(0, size=(width, 0.22))


# ---------------------------------------------------------------------------
# Wavelength sweeps: n_g and D from the sweep's own data


def test_wavelength_sweep_group_index_and_dispersion_match_independent_solves():
    lam = np.linspace(1.50, 1.60, 6)
    ds = qv.sweep(DISPERSIVE, wavelength=lam, num_modes=2, executor="serial", solve_kwargs=COARSE)
    assert ds.neff.dims == ("wavelength", "mode") and ds.attrs["points_done"] == 6
    assert list(ds.label.values[0]) == ["TE0", "TM0"] and (ds.label.values == ds.label.values[0]).all()
    # The same window and step at every point: independent solves on them give the same neff.
    kw = eval(ds.attrs["solve_kwargs"])  # noqa: S307 - our own repr of floats and tuples
    ref = np.array([qv.solve(DISPERSIVE, l, 3, **kw).neff[:2] for l in lam])
    np.testing.assert_allclose(ds.neff.values, ref, atol=1e-9)
    # n_g = n - λ dn/dλ and D = -(λ/c) d²n/dλ² at the middle point against a fine central difference there.
    i, h = 3, 1e-3
    n_m, n_0, n_p = (qv.solve(DISPERSIVE, lam[i] + s * h, 3, **kw).neff[:2].real for s in (-1, 0, 1))
    ng = n_0 - lam[i] * (n_p - n_m) / (2 * h)
    d2 = (n_p - 2 * n_0 + n_m) / h ** 2
    np.testing.assert_allclose(ds.group_index.values[i], ng, atol=2e-3)
    np.testing.assert_allclose(ds.dispersion.values[i], -(lam[i] / 299792458.0) * d2 * 1e12, rtol=0.05)
    # The strip's TE0 group index (about 4.2 on this coarse grid, material dispersion included).
    assert 4.0 < float(ds.group_index.sel(wavelength=lam[i], mode=0)) < 4.6


def test_chains_and_executors_do_not_change_the_answer():
    lam = np.linspace(1.50, 1.60, 7)
    one = qv.sweep(STRIP, wavelength=lam, num_modes=2, executor="serial", solve_kwargs=COARSE)
    with ThreadPoolExecutor(max_workers=3) as pool:
        three = qv.sweep(STRIP, wavelength=lam, num_modes=2, executor=pool, solve_kwargs=COARSE)
    assert three.attrs["chains"] == 3 and one.attrs["chains"] == 1
    np.testing.assert_allclose(three.neff.values, one.neff.values, atol=1e-9)
    assert (three.label.values == one.label.values).all()


# ---------------------------------------------------------------------------
# Tracking


def test_width_sweep_tracks_cross_without_swapping_and_new_modes_appear():
    widths = np.linspace(0.30, 0.90, 13)
    ds = qv.sweep(strip_of_width, width=widths, wavelength=1.55, num_modes=3, executor="serial",
                  solve_kwargs=FIXED, group_index=True)
    fam = ds.family.values
    for t in range(3):
        seen = {f for f in fam[:, t] if f}
        assert len(seen) == 1, f"track {t} changed family: {fam[:, t]}"
    # TE1 is cut off at 0.30 µm, appears on the third track, and crosses TM0 (another family) upwards.
    n = ds.neff.values.real
    assert np.isnan(n[0, 2]) and np.all(np.isfinite(n[-5:, 2]))
    assert ds.label.values[-1, 2] == "TE1" and ds.label.values[-1, 1] == "TM0"
    order = np.sign(n[:, 2] - n[:, 1])
    first = int(np.argmax(np.isfinite(n[:, 2])))
    assert order[first] < 0 < order[-1], "the TE1 track should cross the TM0 track"
    # Each track is a smooth function of the width: no jumps of a swapped mode.
    jumps = np.abs(np.diff(n, axis=0))
    assert np.nanmax(jumps) < 0.25
    # n_g on request by central differences (or Mode.group_index), against solves at λ ± 1e-3 λ.
    # (the 0.6 µm strip guides three of the four modes asked for, and says so)
    with pytest.warns(qv.ModeCountWarning, match="guides 3 modes"):
        ms = qv.solve(strip_of_width(widths[6]), 1.55, 4, **FIXED)
        lo = qv.solve(strip_of_width(widths[6]), 1.55 * (1 - 1e-3), 4, **COARSE, window=FIXED["window"])
        hi = qv.solve(strip_of_width(widths[6]), 1.55 * (1 + 1e-3), 4, **COARSE, window=FIXED["window"])
    ng0 = ms.neff[0].real - 1.55 * (hi.neff[0].real - lo.neff[0].real) / (2 * 1.55e-3)
    assert abs(float(ds.group_index.values[6, 0]) - ng0) < 0.02


def _record(neff, families, shapes):
    """A point record as a worker returns it, with Gaussian-like signatures of the given (cx, sx) shapes."""
    xs, ys = np.linspace(-1, 1, 48), np.linspace(-1, 1, 40)
    sig = []
    for cx, sx in shapes:
        g = np.exp(-((xs[:, None] - cx) / sx) ** 2 - (ys[None, :] / 0.3) ** 2)
        sig.append(np.stack([g, 0.1 * g]).astype(np.complex64))
    k = len(neff)
    return {"neff": np.array(neff, dtype=complex), "family": list(families), "sig_x": xs, "sig_y": ys,
            "sig": np.stack(sig) if k else np.zeros((0, 2, 48, 40), np.complex64)}


def test_a_vanished_mode_is_nan_and_its_track_is_never_handed_to_another_mode():
    lay = sweep_mod._layout({"p": np.arange(4)}, 1.55, False)
    even, odd = (0.0, 0.3), (0.5, 0.2)
    records = {
        0: _record([2.4, 1.8], ["A", "B"], [even, odd]),
        1: _record([1.9, 2.3], ["B", "A"], [odd, even]),   # reordered: tracks follow the fields
        2: _record([2.2, 1.7], ["A", "A"], [even, (-0.6, 0.15)]),  # B gone; a new A mode of another shape
        3: _record([2.1, 2.0], ["A", "B"], [even, odd]),   # B is back, found by its last field
    }
    tr = sweep_mod._track(lay, records, slots=3)
    assert tr[0] == [0, 1, -1]
    assert tr[1] == [1, 0, -1]
    assert tr[2][1] == -1 and tr[2][0] == 0 and tr[2][2] == 1  # the new mode takes the free track
    assert tr[3][:2] == [0, 1]


def test_serpentine_order_steps_to_neighbours():
    order = sweep_mod._serpentine((3, 4, 2))
    idx = np.array(np.unravel_index(order, (3, 4, 2))).T
    assert sorted(order) == list(range(24))
    assert np.all(np.abs(np.diff(idx, axis=0)).sum(axis=1) == 1)


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(cs_or_factory=STRIP, width=[0.4, 0.5]), TypeError, "need a factory"),
    (dict(cs_or_factory=strip_of_width, width=[0.4, 0.5], wavelength=[1.5, 1.55, 1.6], zip=True),
     ValueError, "one length"),
    (dict(cs_or_factory=STRIP, wavelength=[1.5, -1.0]), ValueError, "wavelength"),
    (dict(cs_or_factory=STRIP, solve_kwargs=dict(start=None)), ValueError, "start"),
    (dict(cs_or_factory=strip_of_width, height=[0.2, 0.3]), TypeError, "does not take"),
])
def test_bad_arguments_are_refused_before_any_solve(kwargs, error, text):
    kwargs.setdefault("wavelength", 1.55)
    with pytest.raises(error, match=text):
        qv.sweep(executor="serial", **kwargs)


def test_zipped_parameters_and_fields_on_common_points():
    xs, ys = np.linspace(-0.6, 0.6, 25), np.linspace(-0.4, 0.4, 17)
    ds = qv.sweep(strip_of_width, width=[0.45, 0.5, 0.55], wavelength=[1.50, 1.55, 1.60], zip=True,
                  num_modes=2, executor="serial", solve_kwargs=FIXED, fields=(xs, ys))
    assert ds.neff.dims == ("point", "mode") and list(ds.width.values) == [0.45, 0.5, 0.55]
    assert ds.ex.shape == (3, 2, 25, 17)
    ex, ey = np.abs(ds.ex.values[:, 0]) ** 2, np.abs(ds.ey.values[:, 0]) ** 2
    assert np.all(ex.sum(axis=(1, 2)) > 10 * ey.sum(axis=(1, 2)))  # TE0 on track 0 at every point
    # (on the sweep's window: a chain warm-starts on its first point's, which a
    # single coarse grid elsewhere would not reproduce to 1e-4)
    ref = qv.solve(strip_of_width(0.55), 1.60, 3, **FIXED)
    assert abs(complex(ds.neff.values[2, 0]) - ref.neff[0]) < 1e-4


# ---------------------------------------------------------------------------
# Nothing lost: checkpoints and failures


FAIL_FLAG = "QUORVANE_TEST_SWEEP_FAIL"


def flaky_strip(width):
    """Raises at the width named in the environment (a solve that fails deterministically)."""
    if os.environ.get(FAIL_FLAG) == f"{width:.2f}":
        raise ValueError("designated failure")
    return strip_of_width(width)


def test_checkpoint_resumes_only_unfinished_points_and_refuses_other_arguments(tmp_path, monkeypatch):
    path = tmp_path / "sweep.nc"
    widths = np.linspace(0.4, 0.6, 5)
    monkeypatch.setenv(FAIL_FLAG, "0.50")
    first = qv.sweep(flaky_strip, width=widths, wavelength=1.55, num_modes=2, executor="serial",
                     solve_kwargs=FIXED, checkpoint=path)
    assert list(first.status.values) == ["done", "done", "failed", "done", "done"]
    assert "designated failure" in str(first.reason.values[2]) and np.isnan(first.neff.values[2]).all()
    monkeypatch.delenv(FAIL_FLAG)
    second = qv.sweep(flaky_strip, width=widths, wavelength=1.55, num_modes=2, executor="serial",
                      solve_kwargs=FIXED, checkpoint=path)
    assert (second.status.values == "done").all()
    # Only the failed point was solved again; the others came from the file.
    assert list(second.worker_pid.values == os.getpid()) == [False, False, True, False, False]
    fresh = qv.sweep(strip_of_width, width=widths, wavelength=1.55, num_modes=2, executor="serial",
                     solve_kwargs=FIXED)
    np.testing.assert_allclose(second.neff.values, fresh.neff.values, atol=1e-9)
    assert (second.label.values == fresh.label.values).all()
    for changed, what in ((dict(num_modes=3), "num_modes"), (dict(width=widths[:4]), "parameters"),
                          (dict(solve_kwargs=dict(FIXED, resolution=0.02)), "solve_kwargs")):
        kw = dict(width=widths, wavelength=1.55, num_modes=2, solve_kwargs=FIXED) | changed
        with pytest.raises(ValueError, match=f"other arguments.*{what}"):
            qv.sweep(flaky_strip, executor="serial", checkpoint=path, **kw)


def killing_strip(width, marker=None):
    """Kills its own worker process at width 0.50: every time, or once when ``marker`` names a file."""
    if abs(width - 0.50) < 1e-9:
        if marker is None or not os.path.exists(marker):
            if marker is not None:
                Path(marker).touch()
            os.kill(os.getpid(), signal.SIGKILL)
    return strip_of_width(width)


@pytest.mark.slow
@pytest.mark.parametrize("once", [True, False], ids=["dies-once", "dies-always"])
def test_a_killed_worker_is_retried_once_then_marked_failed(tmp_path, once):
    import functools

    marker = str(tmp_path / "killed") if once else None
    factory = functools.partial(killing_strip, marker=marker)
    widths = np.linspace(0.40, 0.60, 5)
    ds = qv.sweep(factory, width=widths, wavelength=1.55, num_modes=2, max_workers=2, solve_kwargs=FIXED,
                  progress=False)
    others = [0, 1, 3, 4]
    assert (ds.status.values[others] == "done").all(), ds.reason.values
    if once:
        assert ds.status.values[2] == "done" and np.isfinite(ds.neff.values[2]).all()
    else:
        assert ds.status.values[2] == "failed" and np.isnan(ds.neff.values[2]).all()
        assert "SIGKILL" in str(ds.reason.values[2]) and "retried once" in str(ds.reason.values[2])
    pids = set(ds.worker_pid.values[others].tolist())
    assert os.getpid() not in pids  # solved in worker processes


INTERRUPTED_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import quorvane as qv
    if __name__ == "__main__":
        strip = qv.CrossSection(background=1.444,
                                shapes=[qv.Rectangle(center=(0, 0), size=(0.5, 0.22), material=3.48)])
        ds = qv.sweep(lambda width: strip.replace(0, size=(width, 0.22)), width=np.linspace(0.40, 0.60, 60),
                      wavelength=1.55, num_modes=2, max_workers=2, checkpoint=sys.argv[1],
                      solve_kwargs=dict(tol=None, resolution=0.012), progress=False)
        pids = sorted({int(p) for p in ds.worker_pid.values.ravel() if p > 0})
        print(json.dumps(dict(done=int(ds.attrs["points_done"]), interrupted=int(ds.attrs["interrupted"]),
                              pids=pids)))
""")


@pytest.mark.slow
def test_ctrl_c_stops_within_seconds_terminates_workers_and_keeps_finished_points(tmp_path):
    import xarray as xr

    script, ckpt = tmp_path / "run.py", tmp_path / "sweep.nc"
    script.write_text(INTERRUPTED_SCRIPT)
    proc = subprocess.Popen([sys.executable, str(script), str(ckpt)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 25
        while not ckpt.exists() and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        assert ckpt.exists(), proc.stderr.read() if proc.poll() is not None else "no point finished in time"
        time.sleep(0.3)
        t = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
        stopped = time.monotonic() - t
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    # "within a few seconds": the workers are terminated at once; the rest is the
    # interpreter writing the checkpoint and exiting, slower on a loaded two-core machine
    assert stopped < 8.0
    res = json.loads(out.strip().splitlines()[-1])
    assert res["interrupted"] == 1 and 0 < res["done"] < 60
    with xr.open_dataset(ckpt, engine="h5netcdf") as ds:
        assert int((ds.status.values == "done").sum()) == res["done"]
    for pid in res["pids"]:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


# ---------------------------------------------------------------------------
# Dask


@pytest.mark.slow
def test_dask_local_cluster_gives_the_serial_answer():
    distributed = pytest.importorskip("distributed")
    lam = np.linspace(1.50, 1.60, 6)
    serial = qv.sweep(STRIP, wavelength=lam, num_modes=2, executor="serial", solve_kwargs=COARSE)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None,
                                  env=dict(sweep_mod.SINGLE_THREAD_ENV), death_timeout=20) as cluster, \
            distributed.Client(cluster, timeout=20) as client:
        ds = qv.sweep(STRIP, wavelength=lam, num_modes=2, executor=client, solve_kwargs=COARSE)
        worker_pids = set(client.run(os.getpid).values())
    assert ds.attrs["chains"] == 2 and (ds.status.values == "done").all()
    assert set(ds.worker_pid.values.tolist()) <= worker_pids
    np.testing.assert_allclose(ds.neff.values, serial.neff.values, atol=1e-9)


ORPHAN_SCRIPT = textwrap.dedent("""
    import os, subprocess, sys, time
    from quorvane.sweep import _worker_init
    if sys.argv[1] == "worker":
        _worker_init()
        time.sleep(60)
    else:
        child = subprocess.Popen([sys.executable, __file__, "worker"])
        time.sleep(1.0)  # the worker is initialised
        print(child.pid, flush=True)
        os._exit(0)  # the parent dies without stopping its worker
""")


def test_a_worker_ends_when_the_sweep_process_is_gone(tmp_path):
    # A worker spawned while a sweep is interrupted escapes the pool's terminate;
    # it must not outlive the sweep (it would hold the parent's pipes open).
    script = tmp_path / "orphan.py"
    script.write_text(ORPHAN_SCRIPT)
    # The worker's own output goes elsewhere, so only the parent's pipe is waited for.
    with subprocess.Popen([sys.executable, str(script), "parent"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True) as proc:
        pid = int(proc.stdout.readline())
        proc.wait(timeout=30)
    def running() -> bool:  # a zombie waiting for its new parent to reap it has ended
        try:
            with open(f"/proc/{pid}/status") as f:
                return not any(line.startswith("State:") and "Z" in line.split()[1] for line in f)
        except FileNotFoundError:
            return False

    deadline = time.monotonic() + 5
    while running() and time.monotonic() < deadline:
        time.sleep(0.1)
    alive = running()
    if alive:
        os.kill(pid, signal.SIGKILL)
    assert not alive
