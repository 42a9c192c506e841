"""Files: nothing read is executed, nothing written is lost, and every other file is named as such."""

from __future__ import annotations

import base64
import json
import pickle

import numpy as np
import pytest
import shapely

import quorvane as qv
from quorvane import material_library

h5py = pytest.importorskip("h5py")
pytest.importorskip("h5netcdf")

WL = 1.55
COARSE = dict(tol=None, resolution=0.04, window=(-1.4, 1.4, -1.1, 1.1))


class _Payload:
    """Unpickling this creates the marker file: proof that a loader ran code from the file."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (open, (self.marker, "w"))


def _payload_b64(marker) -> str:
    return base64.b64encode(pickle.dumps(_Payload(marker))).decode("ascii")


@pytest.fixture(scope="module")
def lossy():
    """A strip with an absorbing core: Im(neff) > 0 must survive a file."""
    cs = qv.CrossSection(background=1.444, shapes=[qv.Rectangle((0, 0), (0.5, 0.22), 3.48 + 0.002j)])
    return qv.solve(cs, WL, 2, **COARSE)


def _every_kind_of_cross_section():
    rotated = qv.Material.from_index((2.21, 2.21, 2.14), name="LN tilted",
                                     rotation=qv.rotation_matrix(30, 10, 5))
    tensor = qv.Material.from_permittivity([[4.0, 0.1j, 0], [-0.1j, 4.0, 0], [0, 0, 3.9]], name="gyro", mu=1.01)
    return qv.CrossSection(background=qv.material("SiO2"), shapes=[
        qv.Rectangle((0, 0), (0.5, 0.22), qv.material("Si")),
        qv.Polygon.trapezoid((1.0, 0.0), 0.4, 0.2, 80, material=3.0 + 0.01j),
        qv.Circle((-1.0, 0.0), 0.1, rotated),
        qv.Region(shapely.box(2, 2, 2.3, 2.1).union(shapely.box(3, 3, 3.1, 3.2)),
                  material_library.lithium_niobate("x")),
        qv.Rectangle((0, -1), (0.3, 0.1), tensor),
    ])


def test_round_trip_of_a_lossy_mode_set_and_every_kind_of_shape_and_material(lossy, tmp_path):
    cs = _every_kind_of_cross_section()
    ms = qv.ModeSet(list(lossy), wavelength=lossy.wavelength, cross_section=cs, rejected=lossy.rejected,
                    info=lossy.info)
    path = tmp_path / "m.nc"
    ms.to_netcdf(path)
    back = qv.load(path)
    assert back.cross_section == cs and back.info["file"]["sampled_materials"] == []
    assert {k: v for k, v in back.info.items() if k != "file"} == lossy.info
    assert back.neff.imag.min() > 0
    np.testing.assert_array_equal(back.neff, lossy.neff)
    for a, b in zip(lossy, back):
        assert b.info == a.info and b.grid == a.grid
        assert all(np.array_equal(b.fields[c], a.fields[c]) for c in a.fields)
    # The library's dispersion fits are stored as fits, not samples: exact at any wavelength.
    assert back.cross_section.shapes[0].material.index(2.0) == qv.material("Si").index(2.0)


def test_crafted_mode_files_with_a_pickle_run_nothing(lossy, tmp_path):
    marker = tmp_path / "ran"
    old, new = tmp_path / "old.nc", tmp_path / "new.nc"
    lossy.to_netcdf(old)
    lossy.to_netcdf(new)
    with h5py.File(old, "a") as f:  # a file of the first format, its cross-section a pickle
        f.attrs["format"] = "quorvane-modeset-1"
        f.attrs["cross_section_pickle"] = _payload_b64(marker)
        del f.attrs["cross_section_json"]
    with h5py.File(new, "a") as f:  # today's format with a pickle planted beside the description
        f.attrs["cross_section_pickle"] = _payload_b64(marker)
        f.attrs["info"] = json.dumps({"__dict__": [["x", {"__pickle__": _payload_b64(marker)}]]})
    with pytest.warns(UserWarning, match="not read"):
        a = qv.load(old)
    b = qv.load(new)
    assert not marker.exists()
    assert a.cross_section is None and b.cross_section == lossy.cross_section
    np.testing.assert_array_equal(a.neff, lossy.neff)


def test_load_opens_sweep_files_and_names_every_other_file(lossy, tmp_path):
    import xarray as xr

    ckpt = tmp_path / "ckpt.nc"
    ds = qv.sweep(lambda width: lossy.cross_section.replace(0, size=(width, 0.22)), width=[0.45, 0.5],
                  wavelength=[1.54, 1.56], num_modes=1, executor="serial", solve_kwargs=COARSE, checkpoint=ckpt)
    ds.to_netcdf(tmp_path / "sweep.h5", engine="h5netcdf", invalid_netcdf=True)
    for name in ("ckpt.nc", "sweep.h5"):  # the checkpoint is tracked again: the same dataset
        back = qv.load(tmp_path / name)
        assert isinstance(back, xr.Dataset) and back.neff.dims == ("width", "wavelength", "mode")
        np.testing.assert_array_equal(back.neff.values, ds.neff.values)
        np.testing.assert_array_equal(back.group_index.values, ds.group_index.values)
        assert back.status.values.tolist() == ds.status.values.tolist()
        assert back.width.values.tolist() == [0.45, 0.5]

    xr.Dataset({"t": ("x", np.arange(3.0))}).to_netcdf(tmp_path / "other.nc", engine="h5netcdf")
    (tmp_path / "noise.nc").write_bytes(np.random.default_rng(1).bytes(4096))
    (tmp_path / "empty.nc").write_bytes(b"")
    lossy.to_netcdf(tmp_path / "cut.nc")
    with h5py.File(tmp_path / "cut.nc", "a") as f:  # a mode lost
        del f["mode1"]
    lossy.to_netcdf(tmp_path / "nan.nc")
    with h5py.File(tmp_path / "nan.nc", "a") as f:  # a value no solve returns
        f["mode0"].attrs["neff_real"] = np.nan
    lossy.to_netcdf(tmp_path / "newer.nc")
    with h5py.File(tmp_path / "newer.nc", "a") as f:  # a later format of ours
        f.attrs["format"] = "quorvane-modeset-9"
    for name, text in [("other.nc", "xarray.open_dataset"), ("noise.nc", "not a readable netCDF"),
                       ("empty.nc", "not a readable netCDF"), ("cut.nc", "cut.nc: a damaged quorvane mode file"),
                       ("nan.nc", "damaged quorvane mode file .*mode 0 holds neff"),
                       ("newer.nc", "format 'quorvane-modeset-9'.*upgrade quorvane")]:
        with pytest.raises(qv.FileFormatError, match=text):
            qv.load(tmp_path / name)
    with pytest.raises(FileNotFoundError, match="missing.nc"):
        qv.load(tmp_path / "missing.nc")


def test_a_full_disk_raises_keeps_the_earlier_file_and_leaves_the_process_sound(tmp_path):
    # A real write failure, not a simulated one: a child under a file-size limit (the
    # disk is "full" past 100 kB; SIGXFSZ ignored, so write() fails with EFBIG). The
    # netCDF library used to report such failures nowhere (the writer returned, the file
    # was cut) and a sweep's next checkpoint write then crashed the process.
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent(f"""
        import json, os, resource, signal, warnings
        import numpy as np
        import quorvane as qv
        cs = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])
        modes = qv.solve(cs, 1.55, 2, tol=None, resolution=0.04, window=(-1.4, 1.4, -1.1, 1.1))
        small = qv.solve(cs, 1.55, 1, tol=None, resolution=0.1, window=(-1.0, 1.0, -0.8, 0.8))
        path, ck = {str(tmp_path / "modes.nc")!r}, {str(tmp_path / "sweep.nc")!r}
        small.to_netcdf(path)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, resource.RLIM_INFINITY))
        out = {{}}
        try:
            modes.to_netcdf(path)
            out["write"] = "returned"
        except OSError as exc:
            out["write"] = str(exc)
        out["kept"] = len(qv.load(path))
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            ds = qv.sweep(lambda width: cs.replace(0, size=(width, 0.22)), width=np.linspace(0.45, 0.55, 3),
                          wavelength=1.55, num_modes=1, executor="serial", checkpoint=ck,
                          solve_kwargs=dict(tol=None, resolution=0.04, window=(-1.4, 1.4, -1.1, 1.1)))
        out["sweep"] = [bool((ds.status.values == "done").all()), ds.attrs.get("checkpoint_error", "")]
        out["warned"] = [str(w.message) for w in seen if "could not be written" in str(w.message)]
        out["left"] = sorted(os.listdir({str(tmp_path)!r}))
        print(json.dumps(out))
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr[-2000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert "modes.nc could not be written (File too large); an earlier file there is unchanged" in out["write"]
    assert out["kept"] == 1  # the earlier file, whole
    assert out["sweep"][0] and "File too large" in out["sweep"][1]
    assert len(out["warned"]) == 1 and "could not be written ([Errno 27] File too large)" in out["warned"][0]
    assert out["left"] == ["modes.nc"]  # no temporary file, and no cut checkpoint
