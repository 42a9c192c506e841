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
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import quorvane as qv
from quorvane.errors import CheckpointError, CheckpointMismatchError
from quorvane import sweep_dataset, sweep_layout

# The package attribute quorvane.sweep is the function; its modules by name:
sweep_checkpoint = importlib.import_module("quorvane.sweep.checkpoint")
sweep_executors = importlib.import_module("quorvane.sweep.executors")
sweep_point = importlib.import_module("quorvane.sweep.point")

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


# How the sweep's own workers start: forks of the sweep's process where that is safe (one thread,
# single-threaded BLAS), fresh interpreters otherwise or when asked.
WORKER_START = {"fork": {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"},
                "spawn": {"QUORVANE_WORKER_START": "spawn"}}


def start_env(start):
    """This process's environment with the workers of a child's sweep started by ``start``."""
    env = {k: v for k, v in os.environ.items() if k != "QUORVANE_WORKER_START"}
    env.update(WORKER_START[start])
    return env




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
    with pytest.warns(qv.ModeCountWarning, match=r"guide fewer than num_modes=3 modes \(width=0.3, wavelength"):
        ds = qv.sweep(strip_of_width, width=widths, wavelength=1.55, num_modes=3, executor="serial",
                      solve_kwargs=FIXED, group_index=True)
    fam = ds.family.values
    for t in range(3):
        seen = {f for f in fam[:, t] if f}
        assert len(seen) == 1, f"track {t} changed family: {fam[:, t]}"
    # TE1 is cut off at 0.30 µm, appears on the third track, and crosses TM0 (another family) upwards.
    n = ds.neff.values.real
    assert np.isnan(n[0, 2]) and np.all(np.isfinite(n[-5:, 2]))
    # Where TE1 is cut off its label is empty, and the point says why (it is "done": nothing failed).
    cut = np.isnan(n[:, 2])
    assert ds.status.values[cut].tolist() == ["done"] * int(cut.sum()) and (ds.label.values[cut, 2] == "").all()
    assert (ds.guided_modes.values[cut] == 2).all() and (ds.guided_modes.values[~cut] >= 3).all()
    assert ds.reason.values[0] == ("guides 2 modes (TE0, TM0), fewer than num_modes=3: "
                                   "mode 2 (TE1 at other points) NaN here (below cut-off)")
    assert (ds.reason.values[~cut] == "").all()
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
    lay = sweep_layout.layout({"p": np.arange(4)}, 1.55, False)
    even, odd = (0.0, 0.3), (0.5, 0.2)
    records = {
        0: _record([2.4, 1.8], ["A", "B"], [even, odd]),
        1: _record([1.9, 2.3], ["B", "A"], [odd, even]),   # reordered: tracks follow the fields
        2: _record([2.2, 1.7], ["A", "A"], [even, (-0.6, 0.15)]),  # B gone; a new A mode of another shape
        3: _record([2.1, 2.0], ["A", "B"], [even, odd]),   # B is back, found by its last field
    }
    tr = sweep_dataset.track_records(lay, records, slots=3)
    assert tr[0] == [0, 1, -1]
    assert tr[1] == [1, 0, -1]
    assert tr[2][1] == -1 and tr[2][0] == 0 and tr[2][2] == 1  # the new mode takes the free track
    assert tr[3][:2] == [0, 1]


def _full_record(neff, families, shapes, labels):
    r = _record(neff, families, shapes)
    r.update(label=list(labels), neff_error=np.full(len(neff), 1e-5), te_fraction=np.full(len(neff), 0.9))
    return r


def test_an_empty_label_at_a_finished_point_is_explained_by_its_reason():
    # Point 1 guides only A; at point 2 the second mode is of another family and
    # cannot continue B's track: both leave track 1 NaN, for different reasons.
    lay = sweep_layout.layout({"p": np.arange(3)}, 1.55, False)
    even, odd = (0.0, 0.3), (0.5, 0.2)
    records = {0: _full_record([2.4, 1.8], ["A", "B"], [even, odd], ["TE0", "TM0"]),
               1: _full_record([2.4], ["A"], [even], ["TE0"]),
               2: _full_record([2.4, 1.7], ["A", "C"], [even, odd], ["TE0", "TE1"])}
    status = ["done", "done", "inaccurate"]
    ds = sweep_dataset.dataset(lay, records, status, ["", "", "tol not reached"], 2, 3, None, {}, 0.0, False, 1,
                            False)
    assert ds.label.values.tolist() == [["TE0", "TM0"], ["TE0", ""], ["TE0", ""]]
    assert ds.guided_modes.values.tolist() == [2, 1, 2]
    assert ds.reason.values.tolist() == [
        "",
        "guides 1 mode (TE0), fewer than num_modes=2: mode 1 (TM0 at other points) NaN here (below cut-off)",
        "tol not reached; mode 1 (TM0 at other points) NaN here: no mode of this point continues its track"]
    assert ds.status.values.tolist() == status


def test_serpentine_order_steps_to_neighbours():
    order = sweep_layout.serpentine((3, 4, 2))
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
                          (dict(solve_kwargs=dict(FIXED, resolution=0.02)), "solve_kwargs"),
                          (dict(wavelength=1.56), "wavelength"),
                          (dict(factory=lambda width: STRIP.replace(0, size=(width, 0.23))), "cross_section")):
        kw = dict(factory=flaky_strip, width=widths, wavelength=1.55, num_modes=2, solve_kwargs=FIXED) | changed
        with pytest.raises(CheckpointMismatchError, match=f"other arguments \\(different: ([a-z_]+, )*{what}[,)]"):
            qv.sweep(kw.pop("factory"), executor="serial", checkpoint=path, **kw)


def script_factory(blank_lines, body="strip_of_width(width)"):
    """The factory of a user's script, a lambda ``blank_lines`` lines further down after an edit."""
    namespace = {"strip_of_width": strip_of_width, "STRIP": STRIP, "qv": qv}
    exec(compile("\n" * blank_lines + f"factory = lambda width: {body}\n", "user_script.py", "exec"), namespace)
    return namespace["factory"]


def strip_of_core(core):
    return qv.CrossSection(background=1.444, shapes=[qv.Rectangle(center=(0.0, 0.0), size=(0.5, 0.22),
                                                                  material=core)])


def test_a_resume_is_keyed_on_the_structure_built_not_on_the_factory_object(tmp_path):
    path = tmp_path / "sweep.nc"
    kw = dict(width=[0.45, 0.5, 0.55], wavelength=1.55, num_modes=1, executor="serial", solve_kwargs=FIXED,
              checkpoint=path)
    first = qv.sweep(script_factory(3), **kw)
    # The script was edited above the lambda (its lines moved), and the call spelled differently:
    # the same structures, so every point comes from the file.
    moved = qv.sweep(script_factory(40, "STRIP.replace(0, size=(width, 0.22))"), **kw)
    assert (moved.worker_pid.values == -1).all()
    np.testing.assert_array_equal(moved.neff.values, first.neff.values)
    # An edit that changes the structure at one point is refused, naming that point.
    with pytest.raises(CheckpointMismatchError, match=r"different: cross_section\): the cross-section built at "
                                                     r"width=0.55, "
                                                     r"wavelength=1.55 µm is not the one solved there"):
        qv.sweep(script_factory(3, "strip_of_width(width if width < 0.52 else 0.56)"), **kw)
    # Object-valued parameters (materials, rebuilt by each run, a lambda among them) are
    # compared by the structures they give, not by their addresses.
    def cores():
        return [qv.Material.from_index(3.48, name="Si"), qv.Material.from_index(lambda lam: 3.45, name="SiN")]

    ckpt = dict(kw, checkpoint=tmp_path / "cores.nc")
    ckpt.pop("width")
    once = qv.sweep(strip_of_core, core=cores(), **ckpt)
    again = qv.sweep(strip_of_core, core=cores(), **ckpt)
    assert (again.worker_pid.values == -1).all() and (again.status.values == "done").all()
    np.testing.assert_array_equal(again.neff.values, once.neff.values)
    other = cores()
    other[1] = qv.Material.from_index(lambda lam: 3.40, name="SiN")  # another index, the same name
    with pytest.raises(CheckpointMismatchError, match=r"different: cross_section\): the cross-section built at core="):
        qv.sweep(strip_of_core, core=other, **ckpt)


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
    import json, signal, sys
    import numpy as np
    import quorvane as qv
    # Ctrl-C as in a terminal, whatever the runner's: a process started in the background
    # by a shell without job control inherits SIGINT ignored, and Python keeps it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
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
@pytest.mark.parametrize("start", sorted(WORKER_START))
def test_ctrl_c_stops_within_seconds_terminates_workers_and_keeps_finished_points(tmp_path, start):
    import xarray as xr

    script, ckpt = tmp_path / "run.py", tmp_path / "sweep.nc"
    script.write_text(INTERRUPTED_SCRIPT)
    # The context manager closes the pipes and waits for the child, so nothing of it
    # outlives the test (a killed child included).
    with subprocess.Popen([sys.executable, str(script), str(ckpt)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=start_env(start)) as proc:
        try:
            # Starting the interpreter and the workers on a loaded machine can take a while.
            deadline = time.monotonic() + 60
            while not ckpt.exists() and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.05)
            assert ckpt.exists(), proc.stderr.read() if proc.poll() is not None else "no point finished in time"
            time.sleep(0.3)
            t = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30)
            stopped = time.monotonic() - t
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert proc.returncode == 0, err
    # "within a few seconds": the workers are terminated at once; the rest is the
    # interpreter writing the checkpoint and exiting, slower on a loaded machine (10 s
    # measured with the suite running beside it); that the sweep did stop early is
    # the count of finished points below
    assert stopped < 15.0
    res = json.loads(out.strip().splitlines()[-1])
    assert res["interrupted"] == 1 and 0 < res["done"] < 60
    # a script goes on with the dataset: the interruption is said, with what is missing
    assert f"sweep interrupted: {res['done']} of 60 points finished, {60 - res['done']} are 'pending'" in err
    with xr.open_dataset(ckpt, engine="h5netcdf") as ds:
        assert int((ds.status.values == "done").sum()) == res["done"]
    for pid in res["pids"]:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


# ---------------------------------------------------------------------------
# Dask


@pytest.mark.slow
def test_a_process_pool_of_the_caller_takes_points_and_modes_holding_lambdas():
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    # Materials defined by local lambdas: as parameters of the points, and in the
    # cross-sections whose modes a chain passes on. Plain pickle takes neither.
    cladding = qv.Material.from_index(lambda lam: 1.444, name="cladding")
    cores = [qv.Material.from_index(lambda lam: 3.48, name="Si"), qv.Material.from_index(lambda lam: 3.2, name="x")]

    def factory(core, width):
        return qv.CrossSection(background=cladding, shapes=[qv.Rectangle(center=(0.0, 0.0), size=(width, 0.22),
                                                                         material=core)])

    kw = dict(core=cores, width=[0.45, 0.5, 0.55], wavelength=1.55, num_modes=1, solve_kwargs=FIXED,
              progress=False)
    serial = qv.sweep(factory, executor="serial", **kw)
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        ds = qv.sweep(factory, executor=pool, **kw)
    assert (ds.status.values == "done").all(), ds.reason.values
    assert os.getpid() not in set(ds.worker_pid.values.ravel().tolist())
    np.testing.assert_allclose(ds.neff.values, serial.neff.values, atol=1e-9)


def test_the_warm_start_summary_keeps_each_start_field_on_the_first_grid_scale():
    # Two nested grids: the summary keeps every second node, in single precision.
    ms = qv.solve(STRIP, 1.55, 2, resolution=0.05, max_levels=2, tol=1.0, window=FIXED["window"])
    summary = sweep_point.warm_start(ms)
    assert summary["x"].size == ms[0].grid.x.size // 2 + 1 and summary["fields"]["ex"].dtype == np.complex64
    back = sweep_point.start_modes(summary)
    assert [(m.neff, m.family) for m in back] == [(m.neff, m.family) for m in ms]
    assert back[0].info["window"] == ms[0].info["window"]
    for full, thin in zip(ms, back):
        for c in sweep_point.START_COMPONENTS:  # the same field, sampled where the coarse grid has it
            xs, ys = thin.grid.component_axes(c)
            a, b = full.grid.sample(full.fields[c], c, xs, ys), thin.fields[c]
            assert abs(np.vdot(a, b)) / (np.linalg.norm(a) * np.linalg.norm(b)) > 0.9999, c
    # Started from it, the next point's solve finds what it finds from the whole modes.
    nxt = strip_of_width(0.52)
    kw = dict(resolution=0.05, max_levels=2, tol=1.0)
    np.testing.assert_allclose(qv.solve(nxt, 1.55, 2, start=back, **kw).neff,
                               qv.solve(nxt, 1.55, 2, start=ms, **kw).neff, atol=1e-10)


def tabulated_strip(width, table):
    """A factory holding a large table (a measured profile, a layout): 1 MB that every task would carry."""
    return strip_of_width(width + 0.0 * float(table[0]))


@pytest.mark.slow
def test_dask_local_cluster_gives_the_serial_answer_with_small_tasks():
    import functools

    distributed = pytest.importorskip("distributed")
    import dask

    lam = np.linspace(1.50, 1.60, 6)
    widths = [0.45, 0.5, 0.55, 0.6]
    factory = functools.partial(tabulated_strip, table=np.zeros(2 ** 17))
    serial = qv.sweep(STRIP, wavelength=lam, num_modes=2, executor="serial", solve_kwargs=COARSE)
    serial_w = qv.sweep(factory, width=widths, wavelength=1.55, num_modes=2, executor="serial",
                        solve_kwargs=FIXED)
    # A task carries the factory by reference and a warm start of a few single-precision
    # fields: far below what distributed warns about ("Sending large graph"), here lowered
    # to 300 kB, under the previous point's modes (540 kB) or the factory (1 MB).
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", worker_dashboard_address=None,
                                  env=dict(sweep_executors.SINGLE_THREAD_ENV), death_timeout=20) as cluster, \
            distributed.Client(cluster, timeout=20) as client, \
            dask.config.set({"distributed.admin.large-graph-warning-threshold": "300kB"}):
        ds = qv.sweep(STRIP, wavelength=lam, num_modes=2, executor=client, solve_kwargs=COARSE)
        ds_w = qv.sweep(factory, width=widths, wavelength=1.55, num_modes=2, executor=client, max_workers=2,
                        solve_kwargs=FIXED)
        worker_pids = set(client.run(os.getpid).values())
        # Nothing of the sweeps stays on the cluster (the scattered factory is released).
        deadline = time.monotonic() + 10
        while any(client.has_what().values()) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(client.has_what().values()), client.has_what()
    assert ds.attrs["chains"] == 2 and (ds.status.values == "done").all()
    assert set(ds.worker_pid.values.tolist()) <= worker_pids
    np.testing.assert_allclose(ds.neff.values, serial.neff.values, atol=1e-9)
    assert (ds_w.status.values == "done").all() and set(ds_w.worker_pid.values.tolist()) <= worker_pids
    np.testing.assert_allclose(ds_w.neff.values, serial_w.neff.values, atol=1e-9)


ORPHAN_SCRIPT = textwrap.dedent("""
    import os, subprocess, sys, time
    from quorvane.sweep.executors import worker_init
    if sys.argv[1] == "worker":
        worker_init()
        time.sleep(60)
    elif sys.argv[1] == "fork":  # a forked worker of the sweep's pool, ready for tasks
        from quorvane.processes import Worker
        w = Worker(fork=True)
        assert w.poll_ready(30)
        print(w.proc.pid, flush=True)
        os._exit(0)
    else:
        child = subprocess.Popen([sys.executable, __file__, "worker"])
        time.sleep(1.0)  # the worker is initialised
        print(child.pid, flush=True)
        os._exit(0)  # the parent dies without stopping its worker
""")


@pytest.mark.parametrize("how", ["parent", "fork"])
def test_a_worker_ends_when_the_sweep_process_is_gone(tmp_path, how):
    # A worker spawned while a sweep is interrupted escapes the pool's terminate;
    # it must not outlive the sweep (it would hold the parent's pipes open). A forked
    # one, waiting on its task pipe, neither.
    script = tmp_path / "orphan.py"
    script.write_text(ORPHAN_SCRIPT)
    # The worker's own output goes elsewhere, so only the parent's pipe is waited for.
    with subprocess.Popen([sys.executable, str(script), how], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, env=start_env("fork")) as proc:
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


# ---------------------------------------------------------------------------
# Checkpoints at the edges: damaged files, full or read-only disks, killed writers


def test_checkpoint_round_trip_keeps_complex_neff_signatures_and_fields(tmp_path):
    lay = sweep_layout.layout({"p": np.arange(3)}, 1.55, False)
    rec = _record([2.4 + 3e-5j, 1.8 + 1e-7j], ["A", "B"], [(0.0, 0.3), (0.5, 0.2)])
    rec.update(index=0, neff_error=np.array([1e-4, 2e-4]), te_fraction=np.array([0.9, 0.1]),
               label=["TE0", "TM0"], group_index=np.array([4.1, 3.9]), pid=1, seconds=0.1, error=None,
               fields=np.arange(2 * 6 * 3 * 2).reshape(2, 6, 3, 2) * (1 - 0.5j))
    fp = (np.linspace(-1, 1, 3), np.linspace(-1, 1, 2))
    path = str(tmp_path / "c.nc")
    hashes = {"x": "1"}
    sweep_checkpoint.write(path, lay, {0: rec}, ["done", "failed", "pending"], ["", "boom", ""], hashes, 3, fp)
    records, status, reason = sweep_checkpoint.resume(path, lay, hashes)
    assert status == ["done", "pending", "pending"] and list(records) == [0]
    back = records[0]
    np.testing.assert_array_equal(back["neff"], rec["neff"])  # Im(neff) included
    for key in ("neff_error", "te_fraction", "group_index", "sig_x", "sig_y", "sig"):
        np.testing.assert_allclose(back[key], rec[key], rtol=1e-6)
    np.testing.assert_allclose(back["fields"], rec["fields"], rtol=1e-6)
    assert back["label"] == rec["label"] and back["family"] == rec["family"]


def _counting(calls):
    def factory(width):
        calls.append(width)
        return strip_of_width(width)
    return factory


def _valid_checkpoint(path):
    qv.sweep(strip_of_width, width=[0.5], wavelength=1.55, num_modes=1, executor="serial",
             solve_kwargs=FIXED, checkpoint=path)
    return path.read_bytes()


@pytest.mark.parametrize("damage", ["empty", "truncated", "random bytes", "other netCDF", "variables missing",
                                    "earlier format"])
def test_a_damaged_checkpoint_is_refused_naming_the_file_and_the_remedy(tmp_path, damage):
    import xarray as xr

    path = tmp_path / "sweep.nc"
    if damage == "empty":
        path.write_bytes(b"")
    elif damage == "truncated":
        path.write_bytes(_valid_checkpoint(path)[:3000])
    elif damage == "random bytes":
        path.write_bytes(np.random.default_rng(0).bytes(20000))
    elif damage == "other netCDF":
        xr.Dataset({"t": ("x", np.arange(3.0))}).to_netcdf(path, engine="h5netcdf")
    else:
        _valid_checkpoint(path)
        with xr.open_dataset(path, engine="h5netcdf") as ds:
            ds = ds.load()
        if damage == "earlier format":  # keyed on the factory's bytes, without the points' structures
            ds = ds.drop_vars(["structure"]).assign_attrs(hash_cross_section="0123456789abcdef")
        else:
            ds = ds.drop_vars(["signature"])
        ds.to_netcdf(path, engine="h5netcdf")
    calls = []
    text = "was written by an earlier quorvane.*delete it" if damage == "earlier format" else \
        "cannot be read.*Delete it"
    with pytest.raises(CheckpointError, match=f"checkpoint '{path}' {text}.*another checkpoint") as err:
        qv.sweep(_counting(calls), width=[0.5], wavelength=1.55, num_modes=1, executor="serial",
                 solve_kwargs=FIXED, checkpoint=path)
    # A file of another sweep (or of an earlier quorvane) is a mismatch; a damaged one is not.
    assert isinstance(err.value, CheckpointMismatchError) == (damage == "earlier format")
    assert calls == []


def test_an_unwritable_checkpoint_path_is_refused_before_the_first_solve(tmp_path, monkeypatch):
    import errno
    import tempfile

    calls = []
    kw = dict(width=[0.5], wavelength=1.55, num_modes=1, executor="serial", solve_kwargs=FIXED)
    for path, text in [(tmp_path / "no" / "such" / "dir.nc", "does not exist"), (tmp_path, "is a directory")]:
        with pytest.raises(CheckpointError, match=text):
            qv.sweep(_counting(calls), checkpoint=path, **kw)
    # A read-only file system (root ignores permission bits, so the refusal is simulated).
    def read_only(*a, **k):
        raise OSError(errno.EROFS, "Read-only file system")

    monkeypatch.setattr(tempfile, "mkstemp", read_only)
    with pytest.raises(CheckpointError, match="cannot be written .Read-only file system.*checkpoint=None"):
        qv.sweep(_counting(calls), checkpoint=tmp_path / "ro.nc", **kw)
    assert calls == []


def test_a_full_disk_mid_sweep_costs_no_point_and_warns_once(tmp_path, monkeypatch):
    import errno

    path = tmp_path / "sweep.nc"
    real = sweep_checkpoint._write_netcdf
    writes = []

    def filling(ds, tmp):
        writes.append(tmp)
        if len(writes) > 2:  # the disk fills up after two points
            real(ds, tmp)  # part of the file is written, then the space runs out
            raise OSError(errno.ENOSPC, "No space left on device")
        real(ds, tmp)

    monkeypatch.setattr(sweep_checkpoint, "_write_netcdf", filling)
    monkeypatch.setattr(sweep_checkpoint, "CHECKPOINT_SPACING", 0.0)  # a write after every point
    widths = np.linspace(0.4, 0.6, 5)
    with pytest.warns(RuntimeWarning, match=f"checkpoint '{path}' could not be written.*No space") as rec:
        ds = qv.sweep(strip_of_width, width=widths, wavelength=1.55, num_modes=1, executor="serial",
                      solve_kwargs=FIXED, checkpoint=path)
    assert len([w for w in rec if "could not be written" in str(w.message)]) == 1
    assert (ds.status.values == "done").all() and np.isfinite(ds.neff.values).all()
    assert "No space" in ds.attrs["checkpoint_error"]
    # The last complete checkpoint is intact (two points), and no partial file is left behind.
    monkeypatch.setattr(sweep_checkpoint, "_write_netcdf", real)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sweep.nc"]
    assert int((qv.load(path).status.values == "done").sum()) == 2


def test_checkpoint_writes_are_spaced_out_and_the_final_state_is_always_written(tmp_path, monkeypatch):
    path = tmp_path / "sweep.nc"
    real, writes = sweep_checkpoint._write_netcdf, []
    monkeypatch.setattr(sweep_checkpoint, "_write_netcdf", lambda ds, tmp: (writes.append(1), real(ds, tmp))[1])
    monkeypatch.setattr(sweep_checkpoint, "CHECKPOINT_SPACING", 1e9)  # as if each write took for ever
    ds = qv.sweep(strip_of_width, width=np.linspace(0.4, 0.6, 5), wavelength=1.55, num_modes=1,
                  executor="serial", solve_kwargs=FIXED, checkpoint=path)
    assert len(writes) == 2  # the first point, and the end
    back = qv.load(path)
    assert (back.status.values == "done").all()
    np.testing.assert_array_equal(back.neff.values, ds.neff.values)


def test_checkpoint_writes_are_synced_before_the_rename_and_orphans_are_removed(tmp_path, monkeypatch):
    path = tmp_path / "sweep.nc"
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True, check=True)
    orphan = tmp_path / f".sweep.nc.{int(dead.stdout)}.abc123.tmp"  # its writer was killed mid-write
    orphan.write_bytes(b"half a file")
    live = tmp_path / f".sweep.nc.{os.getppid()}.def456.tmp"  # a running writer's file stays
    live.write_bytes(b"in progress")
    other = tmp_path / ".other.nc.1.x.tmp"  # another file's: not ours
    other.write_bytes(b"")
    events = []
    real_fsync, real_replace = os.fsync, os.replace
    monkeypatch.setattr(os, "fsync", lambda fd: (events.append("fsync"), real_fsync(fd))[1])
    monkeypatch.setattr(os, "replace", lambda a, b: (events.append(("replace", os.path.basename(b))),
                                                     real_replace(a, b))[1])
    qv.sweep(strip_of_width, width=[0.5], wavelength=1.55, num_modes=1, executor="serial",
             solve_kwargs=FIXED, checkpoint=path)
    assert not orphan.exists() and live.exists() and other.exists()
    i = events.index(("replace", "sweep.nc"))
    assert "fsync" in events[:i], events  # the data are on disk before the name points at them


# ---------------------------------------------------------------------------
# Warnings of the workers, inaccurate points, failures


def test_worker_warnings_reach_the_caller_once_per_kind_and_mark_the_points(tmp_path):
    # tol cannot be met on three coarse levels: every point warns, in worker processes.
    kw = dict(tol=1e-9, resolution=0.06, max_levels=3, window=FIXED["window"])
    path = tmp_path / "sweep.nc"
    with pytest.warns(qv.AccuracyWarning) as rec:
        ds = qv.sweep(strip_of_width, width=[0.45, 0.5, 0.55], wavelength=1.55, num_modes=1, max_workers=2,
                      solve_kwargs=kw, checkpoint=path, progress=False)
    acc = [str(w.message) for w in rec if issubclass(w.category, qv.AccuracyWarning)]
    assert len(acc) == 1, acc
    assert "width=0.45, wavelength=1.55 µm and 2 more points" in acc[0] and "tol=1e-09 not reached" in acc[0]
    assert ds.status.values.tolist() == ["inaccurate"] * 3 and ds.attrs["points_inaccurate"] == 3
    assert all("not reached" in r for r in ds.reason.values)
    assert np.isfinite(ds.neff.values).all()
    # Finished, if inaccurately: a resume does not solve them again, but says again, once, that they are.
    with pytest.warns(qv.AccuracyWarning) as rec:
        again = qv.sweep(strip_of_width, width=[0.45, 0.5, 0.55], wavelength=1.55, num_modes=1,
                         executor="serial", solve_kwargs=kw, checkpoint=path)
    acc = [str(w.message) for w in rec if issubclass(w.category, qv.AccuracyWarning)]
    assert len(acc) == 1, acc
    assert "and 2 more points" in acc[0] and f"[3 of them read from checkpoint '{path}'" in acc[0]
    assert "tol=1e-09 not reached" in acc[0]
    assert (again.worker_pid.values == -1).all() and again.status.values.tolist() == ["inaccurate"] * 3


def always_failing(width):
    raise ValueError(f"no strip at {width}")


def test_a_sweep_whose_every_point_failed_raises_with_the_reasons():
    with pytest.raises(RuntimeError, match="every point of the sweep failed.*no strip at 0.5"):
        qv.sweep(always_failing, width=[0.4, 0.5], wavelength=1.55, executor="serial", solve_kwargs=FIXED)


NO_GUARD_SCRIPT = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    import quorvane as qv
    print("script body", flush=True)
    # A material of the script's own lambda: the modes sent back hold it too.
    core = qv.Material.from_index(lambda lam: 3.48, name="core")
    strip = qv.CrossSection(background=1.444, shapes=[qv.Rectangle(center=(0, 0), size=(0.5, 0.22), material=core)])
    # Each worker notes how it began: a fork runs this script's interpreter, a fresh one "python -c".
    mark = lambda: open(f"worker-{os.getpid()}", "w").write(sys.argv[0])
    ds = qv.sweep(lambda width: mark() and strip.replace(0, size=(width, 0.22)), width=[0.45, 0.5, 0.55, 0.6],
                  wavelength=1.55, num_modes=2, max_workers=2, progress=False,
                  solve_kwargs=dict(tol=None, resolution=0.03, window=(-1.6, 1.6, -1.3, 1.3)))
    # A second sweep of the same process (its first left no thread behind to stop the fork).
    again = qv.sweep(lambda width: mark() and strip.replace(0, size=(width, 0.22)), width=[0.45, 0.5],
                     wavelength=1.55, num_modes=2, max_workers=2, progress=False,
                     solve_kwargs=dict(tol=None, resolution=0.03, window=(-1.6, 1.6, -1.3, 1.3)))
    neff = ds.neff.values.ravel()
    print(json.dumps(dict(status=ds.status.values.tolist(), neff=np.c_[neff.real, neff.imag].tolist(),
                          pids=sorted(set(ds.worker_pid.values.tolist())),
                          again=sorted(set(again.worker_pid.values.tolist())))))
""")


def test_a_plain_script_without_a_main_guard_sweeps_alike_in_forked_and_fresh_workers(tmp_path):
    neff = {}
    for start in sorted(WORKER_START):
        here = tmp_path / start
        here.mkdir()
        script = here / "plain.py"
        script.write_text(NO_GUARD_SCRIPT)
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                              cwd=here, env=start_env(start))
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert lines.count("script body") == 1  # the workers never ran the script (nor printed its buffer)
        res = json.loads(lines[-1])
        assert res["status"] == ["done"] * 4 and all(1.5 < n < 2.7 for n, _ in res["neff"])
        assert len(res["pids"]) == 2 and -1 not in res["pids"] and done.returncode == 0
        began = {int(f.name.split("-")[1]): f.read_text() for f in here.glob("worker-*")}
        assert set(began) == set(res["pids"]) | set(res["again"]) and not set(res["pids"]) & set(res["again"])
        assert all((argv == str(script)) == (start == "fork") for argv in began.values()), began
        for pid in res["pids"] + res["again"]:  # the script's exit left no worker behind
            with pytest.raises(ProcessLookupError):
                os.kill(pid, 0)
        neff[start] = res["neff"]
    # The same arithmetic either way: single-threaded BLAS in every worker.
    assert neff["fork"] == neff["spawn"]


_CURRENT = {}


def killing_at(width, plan, marker_dir):
    """Kills this worker once per planned width, ``plan[width]`` seconds after the factory call.

    A width listed as ``"always"`` kills it at every try. A delayed kill fires
    only while the worker is still on its point (or idle after it), never in
    the middle of the next point.
    """
    import threading

    key = round(width, 4)
    _CURRENT["width"] = key
    when = plan.get(key)
    if when == "always":
        os.kill(os.getpid(), signal.SIGKILL)
    marker = Path(marker_dir) / f"{key}"
    if when is not None and not marker.exists():
        marker.touch()
        if when == 0:
            os.kill(os.getpid(), signal.SIGKILL)

        def fire():
            if _CURRENT.get("width") == key:
                os.kill(os.getpid(), signal.SIGKILL)

        threading.Timer(when, fire).start()
    return strip_of_width(width)


@pytest.mark.slow
def test_killed_workers_at_any_moment_cost_only_their_point_once(tmp_path):
    import functools

    widths = np.round(np.linspace(0.40, 0.61, 8), 4)
    # Kills before the solve, during it, just after it; one point that kills every worker it meets.
    plans = [{widths[1]: 0, widths[4]: 0.01, widths[6]: "always"},
             {widths[0]: 0.03, widths[3]: 0, widths[5]: 0.1, widths[7]: "always"},
             {widths[2]: 0.005, widths[6]: 0, widths[7]: 0.02}]
    for round_, plan in enumerate(plans):
        marker_dir = tmp_path / f"round{round_}"
        marker_dir.mkdir()
        factory = functools.partial(killing_at, plan={round(float(k), 4): v for k, v in plan.items()},
                                    marker_dir=str(marker_dir))
        ds = qv.sweep(factory, width=widths, wavelength=1.55, num_modes=1, max_workers=2, solve_kwargs=FIXED,
                      progress=False)
        always = [i for i, w in enumerate(widths) if plan.get(w) == "always"]
        for i, s in enumerate(ds.status.values):
            if i in always:
                assert s == "failed" and "SIGKILL" in ds.reason.values[i] and "retried once" in ds.reason.values[i]
            else:
                assert s == "done", (round_, i, ds.reason.values[i])
        assert np.isfinite(ds.neff.values[[i for i in range(8) if i not in always]]).all()


def test_tracking_keeps_families_apart_at_a_crossing_of_look_alike_fields():
    # Two modes of different mirror families whose sampled |E| look alike: at the
    # second point each resembles the other's previous field more than its own.
    lay = sweep_layout.layout({"p": np.arange(2)}, 1.55, False)
    records = {0: _record([2.0, 1.9], ["even", "odd"], [(0.0, 0.3), (0.12, 0.3)]),
               1: _record([1.95, 1.96], ["even", "odd"], [(0.11, 0.3), (0.01, 0.3)])}
    tr = sweep_dataset.track_records(lay, records, slots=2)
    assert tr[1] == [0, 1]  # each track keeps its family, though the fields swapped places


def test_the_sweep_pool_replaces_dead_workers_and_blames_only_their_own_task():
    pool = sweep_executors.WorkerPool(1)
    try:
        pid = pool.submit(os.getpid).result(timeout=60)
        with pytest.raises(RuntimeError, match="ZeroDivisionError"):
            pool.submit(divmod, 1, 0).result(timeout=30)
        assert pool.submit(os.getpid).result(timeout=30) == pid  # a failing task leaves its worker alive
        os.kill(pid, signal.SIGKILL)  # killed from outside while idle: no task was running
        deadline = time.monotonic() + 10
        while pid in pool.pids and pool._workers[0].proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        fresh = pool.submit(os.getpid).result(timeout=60)
        assert fresh != pid
        # Killed while running a task: that task, and only it, fails with the signal named.
        doomed = pool.submit(time.sleep, 30)
        while not doomed.running():
            time.sleep(0.01)
        os.kill(fresh, signal.SIGKILL)
        with pytest.raises(sweep_executors.WorkerDied, match="killed by SIGKILL"):
            doomed.result(timeout=30)
        assert pool.submit(os.getpid).result(timeout=60) not in (pid, fresh)
    finally:
        pool.terminate()
    assert pool.pids == []


POOL_SCRIPT = textwrap.dedent("""
    import importlib, json, os, select, signal, sys, time
    import quorvane  # noqa: F401  (the package loaded, as in a sweep)
    executors = importlib.import_module("quorvane.sweep.executors")
    r, w = os.pipe()
    pool = executors.WorkerPool(2)
    out = dict(forked=[wk.forked for wk in pool._workers.values()])
    first = pool.submit(os.getpid).result(timeout=60)
    # A pipe of this process whose write end a forked worker held would never report its end.
    os.close(w)
    out["eof"] = bool(select.select([r], [], [], 5.0)[0]) and os.read(r, 1) == b""
    out["stdin_tty"] = pool.submit(os.isatty, 0).result(timeout=30)
    try:
        pool.submit(divmod, 1, 0).result(timeout=30)
    except RuntimeError as exc:
        out["error"] = str(exc)
    doomed = pool.submit(time.sleep, 30)
    while not doomed.running():
        time.sleep(0.01)
    for pid in pool.pids:  # both workers killed, one of them on its task
        os.kill(pid, signal.SIGKILL)
    try:
        doomed.result(timeout=30)
    except executors.WorkerDied as exc:
        out["died"] = str(exc)
    deadline = time.monotonic() + 10  # the idle one seen dead before the next tasks
    while any(wk.proc.poll() is None for wk in list(pool._workers.values())) and time.monotonic() < deadline:
        time.sleep(0.02)
    out["after"] = sorted({pool.submit(os.getpid).result(timeout=60) for _ in range(4)})
    out["killed"] = sorted({first})
    out["replaced_forked"] = [wk.forked for wk in pool._workers.values()]
    pool.terminate()
    out["left"] = pool.pids
    print(json.dumps(out))
""")


@pytest.mark.parametrize("start", sorted(WORKER_START))
def test_the_sweep_pool_forks_only_where_safe_and_its_forks_hold_nothing_of_the_parent(tmp_path, start):
    """Workers forked (or not) as the environment says; a forked one keeps no descriptor of its parent
    open (a sibling's task pipe it held would never end, a file of the parent's would be written
    twice); a failing task leaves its worker alive, a killed worker fails only its own task and is
    replaced by a fresh interpreter."""
    done = subprocess.run([sys.executable, "-c", POOL_SCRIPT], capture_output=True, text=True, timeout=180,
                          cwd=tmp_path, env=start_env(start))
    assert done.returncode == 0, done.stderr
    res = json.loads(done.stdout.splitlines()[-1])
    assert res["forked"] == ([True, True] if start == "fork" else [])
    assert res["eof"] is True and res["stdin_tty"] is False
    assert "ZeroDivisionError" in res["error"] and "killed by SIGKILL" in res["died"]
    assert not set(res["after"]) & set(res["killed"])
    assert res["replaced_forked"] == [False] * len(res["replaced_forked"])  # replacements: fresh interpreters
    assert res["left"] == []


EARLY_POOL_SCRIPT = textwrap.dedent("""
    import importlib, json, os, sys, threading, time
    import quorvane  # noqa: F401  (the package loaded, as in a sweep)
    executors = importlib.import_module("quorvane.sweep.executors")
    out = {}
    pool = executors.WorkerPool(3, early_tasks=True)
    first = [pool.submit(os.getpid) for _ in range(2)]
    bad = pool.submit(divmod, 1, 0)
    late = pool.submit(os.getpid)  # (all three workers have one: this one waits for the threads)
    out["threads_before_start"] = threading.active_count()
    out["forked_before_start"] = len(pool.pids)
    pool.start()
    out["first"] = [f.result(timeout=60) for f in first]
    try:
        bad.result(timeout=30)
    except RuntimeError as exc:
        out["error"] = str(exc)
    out["late"] = late.result(timeout=60)
    pool.terminate()
    out["left"] = pool.pids
    # Stopped before its threads ever ran: the task handed out early fails, nothing is left behind.
    again = executors.WorkerPool(2, early_tasks=True)
    doomed = again.submit(time.sleep, 30)
    pid = again.pids[0]
    t = time.monotonic()
    again.terminate()
    out["stop_seconds"] = time.monotonic() - t
    out["doomed"] = type(doomed.exception(timeout=10)).__name__
    try:
        os.kill(pid, 0)
        out["reaped"] = False
    except ProcessLookupError:
        out["reaped"] = True
    out["left_again"] = again.pids
    # A hidden progress bar costs no import of tqdm; a shown one still writes to stderr.
    cs = quorvane.CrossSection(background=1.444, shapes=[quorvane.Rectangle((0.0, 0.0), (0.5, 0.22), 3.48)])
    kw = dict(tol=None, resolution=0.04, window=(-1.0, 1.0, -0.8, 0.8))
    quorvane.sweep(cs, wavelength=[1.5, 1.55], num_modes=1, executor="serial", solve_kwargs=kw, progress=False)
    out["tqdm_hidden"] = "tqdm" in sys.modules
    quorvane.sweep(cs, wavelength=[1.5, 1.55], num_modes=1, executor="serial", solve_kwargs=kw, progress=True)
    out["tqdm_shown"] = "tqdm" in sys.modules
    out["me"] = os.getpid()
    print(json.dumps(out))
""")


def test_a_pool_forks_a_worker_for_each_early_task_and_stops_cleanly_before_its_threads_run(tmp_path):
    """The sweep's pool hands its first tasks to workers forked for them one after another (the
    first round starts after one fork, not after all of them), forks the rest at start(); a task
    that fails leaves its worker serving, and a pool stopped before its threads ever ran fails its
    early tasks at once and leaves no process behind."""
    done = subprocess.run([sys.executable, "-c", EARLY_POOL_SCRIPT], capture_output=True, text=True, timeout=180,
                          cwd=tmp_path, env=start_env("fork"))
    assert done.returncode == 0, done.stderr
    res = json.loads(done.stdout.splitlines()[-1])
    assert res["threads_before_start"] == 1 and res["forked_before_start"] == 3  # one per early task, no thread
    assert len(set(res["first"])) == 2 and res["me"] not in res["first"]
    assert "ZeroDivisionError" in res["error"] and res["late"] != res["me"]
    assert res["left"] == [] and res["left_again"] == []
    assert res["doomed"] == "WorkerDied" and res["reaped"] and res["stop_seconds"] < 5
    assert res["tqdm_hidden"] is False and res["tqdm_shown"] is True
    assert "sweep" in done.stderr  # the bar shown


def test_a_sweep_returns_while_its_workers_exit_and_the_next_pool_waits_for_them():
    # The sweep's own pool is closed without waiting for its workers (their exit is 10-40 ms each);
    # they are reaped in the background, before any later pool starts (a fork needs one thread).
    from quorvane.sweep import executors

    threads = threading.active_count()
    ds = qv.sweep(strip_of_width, width=[0.45, 0.5, 0.55], wavelength=1.55, num_modes=1, max_workers=2,
                  progress=False, solve_kwargs=FIXED)
    pids = sorted(set(ds.worker_pid.values.tolist()))
    assert len(pids) == 2 and os.getpid() not in pids
    executors.reap_closed_pools()
    assert threading.active_count() == threads and not executors._CLOSING
    for pid in pids:  # exited and reaped: not even a zombie is left
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


@pytest.mark.slow
def test_a_broken_executor_of_the_caller_ends_the_sweep_with_its_finished_points(tmp_path):
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    widths = np.linspace(0.40, 0.60, 5)  # chains 0.40 0.45 0.50 | 0.55 0.60; 0.50 kills its worker
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        with pytest.warns(RuntimeWarning, match="executor broke.*resume"):
            ds = qv.sweep(killing_strip, width=widths, wavelength=1.55, num_modes=1, executor=pool,
                          solve_kwargs=FIXED, checkpoint=tmp_path / "sweep.nc", progress=False)
    assert ds.status.values[:2].tolist() == ["done", "done"] and ds.status.values[2] == "pending"
    assert "executor broke" in ds.reason.values[2]
    assert int((qv.load(tmp_path / "sweep.nc").status.values == "done").sum()) == ds.attrs["points_done"]


def test_the_default_worker_count_is_the_cores_this_process_may_use(monkeypatch):
    # Under taskset (or a batch system's CPU set) the machine's core count would start a worker per core of
    # the machine on the few this process may run on.
    from quorvane import processes
    from quorvane.sweep import executors

    monkeypatch.setattr(processes.os, "sched_getaffinity", lambda pid: {0, 1}, raising=False)
    monkeypatch.setattr(processes.os, "cpu_count", lambda: 64)
    ex, owned, n = executors.resolve_executor(None, points=10, max_workers=None)
    try:
        assert owned and n == 2
    finally:
        ex.shutdown(wait=True)


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore::quorvane.errors.AccuracyWarning")  # (TE1 near its cut-off at 0.44 µm)
@pytest.mark.filterwarnings("ignore::quorvane.errors.ModeCountWarning")
def test_a_width_sweep_point_whose_corner_correction_vanished_is_still_bounded():
    # At 0.72 µm the two h^2 extrapolations of TE0 (refinements 1-2, 2-3) agreed so closely that the
    # corners' correction, the estimate, came out at 5.0e-6 for a true error of 6.2e-6. The reference,
    # 2.6561996, is the same mode solved to 1e-6 on plain grids (2.65619958 +- 6e-7) and on graded ones
    # (2.65619958 +- 1.7e-6).
    widths = [0.30 + 0.02 * i for i in range(26)]
    ds = qv.sweep(strip_of_width, width=widths, wavelength=1.55, num_modes=3, progress=False, executor="serial")
    at = ds.sel(width=widths[21], method="nearest")
    te0 = [k for k, label in enumerate(at.label.values.reshape(-1)) if label == "TE0"][0]
    neff = float(at.neff.values.reshape(-1)[te0].real)
    err = float(at.neff_error.values.reshape(-1)[te0])
    assert abs(neff - 2.6561996) <= err, (neff, err)


def test_a_tracking_spare_near_its_cut_off_does_not_size_the_window():
    # A geometry sweep solves one mode more than it tracks. At 0.8 µm the fourth mode (TM1, 1.53) lies near
    # its cut-off: sized for it, the window was 1.6 x as wide and the solve 2.3 x as long. As a tracking spare
    # it sizes neither the window nor the grids; the tracked modes keep their accuracy, and the spare's
    # estimate still covers what the narrower window costs it.
    from quorvane.solver.spares import tracking_spares

    import warnings

    cs = strip_of_width(0.8)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qv.AccuracyWarning)  # (TM1's walls, near its cut-off, at 1.4e-4)
        full = qv.solve(cs, 1.55, 4, tol=1e-4)
    with tracking_spares(1):
        fast = qv.solve(cs, 1.55, 4)  # (an AccuracyWarning for the spare would fail the test)
    width = lambda ms: ms.info["window"][1] - ms.info["window"][0]  # noqa: E731
    assert width(fast) < 0.8 * width(qv.solve(cs, 1.55, 4))
    assert len(fast) == len(full) == 4
    for a, b in zip(fast, full):
        assert a.label == b.label and abs(a.neff.real - b.neff.real) <= a.neff_error + b.neff_error
    assert all(m.neff_error <= 1e-3 for m in list(fast)[:3]) and list(fast)[3].neff_error > 1e-3
