"""Trust at the edges: full-tensor media through solve(), and every bad input refused in the user's terms.

Full-tensor media are checked against the diagonal media they equal (a
crystal turned by 90° about z, a crystal turned about its own optic axis)
and against the closed form of a slab whose tensor couples y and z; the
mirror planes against the tensor entries a mirror flips. Bad input is a
table of calls and the error each must raise, quickly, naming the argument.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import quorvane as qv
from analytic import anisotropic_slab_neff
from quorvane.solver.symmetry import _mirror_planes

WL = 1.55
N_OX = 1.444
N_E, N_O = 2.21, 2.14  # a uniaxial crystal, extraordinary and ordinary index


# One coarse grid in a fixed window: the same cells for every solve it is given to.
ONE_GRID = dict(tol=None, resolution=0.03, window=(-1.3, 1.3, -1.1, 1.1))


def crystal_strip(material, size=(0.9, 0.5)):
    return qv.CrossSection(N_OX, [qv.Rectangle((0.0, 0.0), size, material)])


# ---------------------------------------------------------------------------
# Full-tensor media


def test_crystal_turned_90_degrees_about_z_is_the_diagonal_medium_with_swapped_values():
    # R diag(ne, no, no)^2 R^T with R a quarter turn is diag(no, ne, no)^2, up to
    # off-diagonal rounding that sends the solve through the tensorial operator.
    turned = qv.Material.from_index((N_E, N_O, N_O), rotation=qv.rotation_matrix(90))
    assert not turned.is_diagonal(WL)
    swapped = qv.Material.from_index((N_O, N_E, N_O))
    a = qv.solve(crystal_strip(turned), WL, 2)
    b = qv.solve(crystal_strip(swapped), WL, 2)
    # Same grids (the rounding keeps both mirror planes), two operators: equal to solver precision.
    assert a.info["symmetry_planes"] == b.info["symmetry_planes"] == (0.0, 0.0)
    np.testing.assert_allclose(a.neff, b.neff, atol=1e-7)
    assert [m.family for m in a] == [m.family for m in b]


@pytest.mark.parametrize("principal, rotation", [
    ((N_E, N_O, N_O), qv.rotation_matrix(0, 0, 35)),   # optic axis x, turned about x
    ((N_O, N_E, N_O), qv.rotation_matrix(0, 50, 0)),   # optic axis y, turned about y (tensor: xz rounding)
], ids=["about x", "about y"])
def test_crystal_turned_about_its_own_optic_axis_is_unchanged(principal, rotation):
    turned = qv.Material.from_index(principal, rotation=rotation)
    plain = qv.Material.from_index(principal)
    a = qv.solve(crystal_strip(turned), WL, 2, symmetry=None, **ONE_GRID)
    b = qv.solve(crystal_strip(plain), WL, 2, symmetry=None, **ONE_GRID)
    # One grid, two operators: equal to solver precision.
    np.testing.assert_allclose(a.neff, b.neff, atol=1e-10)


def test_tilted_slab_te_mode_matches_the_closed_form_through_the_tensorial_operator():
    # A slab layered along y whose crystal is turned by 40° about x: eps couples y
    # and z (eps_yz = (eps_zz - eps_yy) sin cos), so the tensorial operator is used,
    # but the TE mode (Ex only) sees eps_xx alone. The yz coupling flips sign under
    # y -> -y: only the x mirror plane remains.
    eps_principal = (4.4, 3.6, 5.0)
    mat = qv.Material.from_permittivity(eps_principal, rotation=qv.rotation_matrix(0, 0, 40))
    eps = mat.epsilon(WL)
    assert abs(eps[1, 2]) > 0.3
    slab = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (100.0, 0.3), mat)])
    modes = qv.solve(slab, WL, num_modes=1, window=(-1.0, 1.0, -3.0, 3.0), tol=1e-4)
    assert modes.info["symmetry_planes"] == (0.0, None)
    te = anisotropic_slab_neff((eps[0, 0].real,) * 3, (N_OX ** 2,) * 3, 0.3, WL, "TE")
    te_mode = max((m for m in modes if m.family.startswith("x:E")), key=lambda m: m.neff.real)
    assert abs(te_mode.neff - te) < 1e-5
    assert abs(te_mode.neff.real - te) <= te_mode.neff_error
    assert te_mode.te_fraction > 0.999


ROTATIONS = [
    # (rotation, (x plane kept, y plane kept)); principal values (ne, no, no') all distinct
    ("none", np.eye(3), (True, True)),
    ("about z by 30°: couples x and y", qv.rotation_matrix(30), (False, False)),
    ("about z by 180°", qv.rotation_matrix(180), (True, True)),
    ("about y by 30°: tilt in the x-z plane", qv.rotation_matrix(0, 30), (False, True)),
    ("about x by 30°: tilt in the y-z plane", qv.rotation_matrix(0, 0, 30), (True, False)),
    ("about x by 180°", qv.rotation_matrix(0, 0, 180), (True, True)),
]


@pytest.mark.parametrize("rotation, kept", [r[1:] for r in ROTATIONS], ids=[r[0] for r in ROTATIONS])
def test_mirror_planes_follow_the_entries_a_mirror_flips(rotation, kept):
    mat = qv.Material.from_index((N_E, N_O, 2.0), rotation=rotation)
    planes = _mirror_planes(crystal_strip(mat), WL)
    assert tuple(p is not None for p in planes) == kept
    # Also in the permeability.
    mu_mat = qv.Material.from_index(N_E, mu=np.asarray(rotation) @ np.diag([1.0, 1.2, 1.4]) @ np.asarray(rotation).T)
    assert tuple(p is not None for p in _mirror_planes(crystal_strip(mu_mat), WL)) == kept


def test_x_z_tilted_crystal_mirror_family_solve_reproduces_the_full_window():
    mat = qv.Material.from_index((N_E, N_O, N_O), rotation=qv.rotation_matrix(0, 30))
    cs = crystal_strip(mat)
    auto = qv.solve(cs, WL, 2, **ONE_GRID)
    full = qv.solve(cs, WL, 2, symmetry=None, **ONE_GRID)
    assert auto.info["symmetry_planes"] == (None, 0.0)
    # The full window has no node line on y = 0: the grids differ by a fraction of a cell.
    np.testing.assert_allclose(auto.neff.real, full.neff.real, atol=2e-4)
    assert [m.family for m in auto] == ["x:- y:M", "x:- y:E"]
    np.testing.assert_allclose([m.te_fraction for m in auto], [m.te_fraction for m in full], atol=1e-3)


# ---------------------------------------------------------------------------
# Bad input: refused at once, naming the argument and the fix


def strip(size=(0.5, 0.22), center=(0.0, 0.0)):
    return qv.CrossSection(N_OX, [qv.Rectangle(center, size, 3.48)])


def _two_guides_apart(gap):
    import shapely

    parts = shapely.MultiPolygon([shapely.box(-0.25, -0.11, 0.25, 0.11), shapely.box(gap - 0.25, -0.11, gap + 0.25, 0.11)])
    return qv.CrossSection(N_OX, [qv.Region(parts, 3.48)])


def _collection():
    import shapely

    return qv.Region(shapely.GeometryCollection([shapely.box(0, 0, 0.5, 0.22), shapely.LineString([(0, 0), (1, 1)])]),
                     3.48)


def _string_index(wavelength):
    return "3.48"


BAD_INPUT = [
    # (case, call, exception, text the message must hold)
    ("a million modes", lambda: qv.solve(strip(), WL, num_modes=10 ** 6), ValueError, r"num_modes must be at most 100"),
    ("1e30 modes", lambda: qv.solve(strip(), WL, num_modes=10 ** 30), ValueError, r"num_modes must be at most"),
    ("max_memory nan", lambda: qv.solve(strip(), WL, max_memory=float("nan")), ValueError,
     r"max_memory must be positive and finite, got nan"),
    ("max_memory negative", lambda: qv.solve(strip(), WL, max_memory=-1), ValueError,
     r"max_memory must be positive and finite, got -1"),
    ("six fixed levels", lambda: qv.solve(strip(), WL, levels=6), ValueError,
     r"levels must be at most 5.*smaller resolution"),
    ("PML of 100 µm", lambda: qv.solve(strip(), WL, pml_thickness=100, boundary="pml"), ValueError,
     r"pml_thickness 100 µm is more than 10 wavelengths"),
    ("parts 100 µm apart", lambda: qv.solve(_two_guides_apart(100.0), WL), ValueError,
     r"2 groups at least 99.5 µm apart.*give a window"),
    ("gain PML", lambda: qv.solve(strip(), WL, pml_sigma_max=-1), ValueError,
     r"pml_sigma_max must be finite and >= 0.*amplifies"),
    ("kappa zero", lambda: qv.solve(strip(), WL, pml_kappa_max=0), ValueError, r"pml_kappa_max must be finite and >= 1"),
    ("negative order", lambda: qv.solve(strip(), WL, pml_order=-3), ValueError, r"pml_order must be an integer from 0"),
    ("no Krylov vectors", lambda: qv.solve(strip(), WL, krylov_dim=0), ValueError, r"krylov_dim must be at least 1"),
    ("start text", lambda: qv.solve(strip(), WL, start="abc"), TypeError, r"start must be a ModeSet"),
    ("averaging text", lambda: qv.solve(strip(), WL, averaging="no"), TypeError, r"averaging must be True or False"),
    ("direction x", lambda: qv.solve(strip(), WL, direction="x"), ValueError, r"direction must be '\+'"),
    ("size True", lambda: qv.Rectangle((0, 0), (True, 0.22), 3.48), TypeError, r"Rectangle size must be a pair"),
    ("radius True", lambda: qv.Circle((0, 0), True, 3.48), TypeError, r"Circle radius must be a number"),
    ("growth below 1", lambda: qv.solve(strip(), WL, growth=0.5), ValueError, r"growth must be from 1 to 3"),
    ("core parameter set by solve", lambda: qv.solve(strip(), WL, npml_x=4), TypeError,
     r"'npml_x' is set by solve\(\).*solve_on_grid"),
    # unknown keywords name the closest valid one
    ("num_mode", lambda: qv.solve(strip(), WL, num_mode=2), TypeError,
     r"unexpected keyword argument 'num_mode'; did you mean 'num_modes'\?"),
    ("tolerance", lambda: qv.solve(strip(), WL, tolerance=1e-4), TypeError,
     r"unexpected keyword argument 'tolerance'; did you mean 'tol'\?"),
    ("krylov misspelt", lambda: qv.solve(strip(), WL, krylov_dims=8), TypeError, r"did you mean 'krylov_dim'\?"),
    # sizes in nanometres
    # (a strip of 500 x 220 µm is a stack of thick layers that solves: the hint is a warning,
    # an error under the suite's warnings-as-errors, before anything is solved)
    ("sizes in nm", lambda: qv.solve(strip(size=(500, 220)), WL), UserWarning,
     r"lengths are in µm: a 500 nm width is 0.5"),
    # unclear messages made clear
    ("window inside the core", lambda: qv.solve(strip(), WL, window=(-0.1, 0.1, -0.05, 0.05)), ValueError,
     r"window .* lies inside shape 0 \(Rectangle\)"),
    ("centre 1e15", lambda: qv.solve(strip(center=(1e15, 1e15)), WL), ValueError,
     r"reaches 1e\+15 µm from the origin.*place the shapes near the origin"),
    ("geometry collection", _collection, TypeError, r"Region shape must be a shapely Polygon or MultiPolygon"),
    ("flat sidewall", lambda: qv.Polygon.trapezoid((0, 0), 0.5, 0.22, 5e-324, 3.48), ValueError,
     r"sidewall_angle 5e-324° leaves no top"),
    ("shapes not a list", lambda: qv.CrossSection(1.444, 5), TypeError, r"CrossSection shapes must be a list"),
    ("dispersive index returns text", lambda: qv.solve(qv.CrossSection(N_OX, [qv.Rectangle(
        (0, 0), (0.5, 0.22), qv.Material.from_index(_string_index))]), WL), TypeError,
     r"_string_index\(1.55\) returned str"),
    # (an air core in silica: nothing is guided, and the text does not suggest the PML already asked for)
    ("no mode with a PML already", lambda: qv.solve(qv.CrossSection(N_OX, [qv.Rectangle(
        (0, 0), (0.5, 0.22), 1.0)]), WL, boundary="pml", tol=None, resolution=0.05), ValueError,
     r"no guided mode found(?!.*boundary='pml')"),
    # the expert layer checks what it hands to the core
    ("grid: gain PML", lambda: qv.solve_on_grid(qv.Grid.uniform((0, 1), (0, 1), 4, 4), 4.0, wavelength=WL,
                                                num_modes=1, neff_guess=2.0, pml_sigma_max=-2.0, npml=(1, 1)),
     ValueError, r"pml_sigma_max must be finite and >= 0"),
    ("grid: unknown keyword", lambda: qv.solve_on_grid(qv.Grid.uniform((0, 1), (0, 1), 4, 4), 4.0, wavelength=WL,
                                                       num_modes=1, neff_guess=2.0, krylov=8), TypeError,
     r"solve_on_grid\(\) got an unexpected keyword argument 'krylov'; did you mean 'krylov_dim'\?"),
    ("grid: too many PML cells", lambda: qv.solve_on_grid(qv.Grid.uniform((0, 1), (0, 1), 4, 4), 4.0,
                                                          wavelength=WL, num_modes=1, neff_guess=2.0, npml=(9, 0)),
     ValueError, r"npml \(x\) must be a whole number of cells from 0 to 4"),
]


@pytest.mark.parametrize("call, exc, text", [c[1:] for c in BAD_INPUT], ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_refused_at_once_naming_the_argument(call, exc, text):
    # A hang is a failure, not a stuck suite: the alarm ends a call that runs on.
    import signal

    def stop(*_):
        raise TimeoutError("the call ran on instead of refusing its input")

    old = signal.signal(signal.SIGALRM, stop)
    signal.alarm(20)
    try:
        with pytest.raises(exc, match=text):
            call()
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def test_a_wavelength_in_nanometres_warns_that_lengths_are_in_micrometres():
    with pytest.warns(UserWarning, match=r"wavelength 1550 µm .* lengths are in µm"):
        with pytest.raises(ValueError, match=r"lengths are in µm"):
            qv.solve(strip(), 1550.0)


def test_lengths_in_metres_solve_the_same_guide_and_warn_that_lengths_are_in_micrometres():
    # Maxwell's equations have no scale: the guide and the wavelength both in metres give the
    # indices of the µm solve, but every length of the result would be in metres.
    si, ox = qv.Material.from_index(3.48), qv.Material.from_index(1.444)
    metres = qv.CrossSection(ox, [qv.Rectangle((0, 0), (0.5e-6, 0.22e-6), si)])
    with pytest.warns(UserWarning, match=r"wavelength 1\.55e-06 µm is shorter than X-rays.*in metres"):
        scaled = qv.solve(metres, 1.55e-6, num_modes=1)
    micro = qv.solve(qv.CrossSection(ox, [qv.Rectangle((0, 0), (0.5, 0.22), si)]), 1.55, num_modes=1)
    assert scaled[0].neff == pytest.approx(micro[0].neff, abs=1e-9)



# ---------------------------------------------------------------------------
# Memory: the limits a process really has, and the operator it really uses

CGROUPS = [
    # (case, /proc/self/cgroup, files under the cgroup root, room in bytes or None)
    ("v2 limit", "0::/user.slice/job\n", {"user.slice/job/memory.max": "500000000",
                                            "user.slice/job/memory.current": "120000000"}, 380000000),
    ("v2 no limit", "0::/user.slice/job\n", {"user.slice/job/memory.max": "max",
                                               "user.slice/job/memory.current": "120000000"}, None),
    ("v1 limit", "4:memory:/batch/7\n1:cpu:/\n", {"memory/batch/7/memory.limit_in_bytes": "300000000",
                                                 "memory/batch/7/memory.usage_in_bytes": "100000000"}, 200000000),
    ("v1 unlimited", "4:memory:/batch/7\n", {"memory/batch/7/memory.limit_in_bytes": "9223372036854771712",
                                            "memory/batch/7/memory.usage_in_bytes": "100000000"}, None),
    ("no cgroup files", "0::/\n", {}, None),
]


@pytest.mark.parametrize("proc, files, room", [c[1:] for c in CGROUPS], ids=[c[0] for c in CGROUPS])
def test_cgroup_memory_limits_are_read_for_both_hierarchies(tmp_path, proc, files, room):
    from quorvane.solver.memory import _cgroup_room

    (tmp_path / "cgroup").write_text(proc)
    for rel, text in files.items():
        path = tmp_path / "root" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text + "\n")
    assert _cgroup_room(str(tmp_path / "cgroup"), str(tmp_path / "root")) == room


def test_the_address_space_limit_bounds_what_a_solve_may_allocate(tmp_path):
    # In a child whose RLIMIT_AS leaves 150 MB above its present size, a grid estimated
    # at several hundred MB is refused, naming that limit (not MemAvailable).
    import subprocess
    import sys

    code = """
import resource
import quorvane as qv
with open("/proc/self/status") as f:
    size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 150 * 2**20, resource.RLIM_INFINITY))
cs = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])
try:
    qv.solve(cs, 1.55, 1, tol=None, resolution=0.003, symmetry=None)
except ValueError as exc:
    print(exc)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert "address-space limit (RLIMIT_AS" in out.stdout, (out.stdout, out.stderr[-2000:])


def test_a_grid_may_take_only_part_of_the_room_the_system_leaves(monkeypatch):
    # The estimate is a fit, and the process and its neighbours allocate meanwhile: a grid estimated
    # at 90 % of MemAvailable is refused (such a grid, a wide bend's, grew past the machine's memory
    # and was killed), one at 70 % is solved; an explicit max_memory is taken as given.
    from quorvane.solver import memory

    cs = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])
    kw = dict(tol=None, resolution=0.01, symmetry=None)
    (nx, ny), = qv.solve(cs, 1.55, 1, **kw).info["levels"][0]["grids"].values()
    need = memory.estimate_memory(nx * ny)
    for share, fits in ((0.9, False), (0.7, True)):
        monkeypatch.setattr(memory, "memory_limit", lambda: (int(need / share), "available on this machine"))
        if fits:
            assert len(qv.solve(cs, 1.55, 1, **kw)) == 1
        else:
            with pytest.raises(qv.GridTooLargeError, match=r"more than 80% of the .* GiB available on this"):
                qv.solve(cs, 1.55, 1, **kw)
    assert len(qv.solve(cs, 1.55, 1, max_memory=need / 0.95, **kw)) == 1


def test_a_finer_grid_that_would_not_fit_ends_the_levels_with_the_answer_so_far():
    # tol=1e-7 asks for more nested grids than 0.1 GB allows: the third fits, the fourth does not.
    # The solve returns the three-grid answer with its estimate and says why it stopped; a first
    # grid that does not fit is still refused (the table of bad inputs above).
    cs = qv.CrossSection(N_OX, [qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])
    with pytest.warns(qv.AccuracyWarning, match=r"the next nested grid was not solved: the grid of .* needs about"):
        ms = qv.solve(cs, WL, 1, tol=1e-7, max_memory=1e8)
    assert len(ms.info["levels"]) == 3
    # TE0's converged index (the demo's reference, uncertain by 1.4e-5) lies within the estimate.
    assert 0 < ms[0].neff_error < 1e-4 and abs(ms[0].neff.real - 2.449641) <= ms[0].neff_error + 1.4e-5


def test_full_tensor_media_are_estimated_with_the_tensorial_operator():
    from quorvane.solver import estimate_memory

    kw = dict(tol=None, resolution=0.02, window=(-1.3, 1.3, -1.1, 1.1), symmetry=None)
    diagonal = qv.solve(crystal_strip(qv.Material.from_index((N_O, N_E, N_O))), WL, 1, **kw)
    (nx, ny), = diagonal.info["levels"][-1]["grids"].values()
    assert estimate_memory(nx * ny, tensorial=True) > 1.5 * estimate_memory(nx * ny)
    allowance = 1.2 * estimate_memory(nx * ny)
    qv.solve(crystal_strip(qv.Material.from_index((N_O, N_E, N_O))), WL, 1, max_memory=allowance, **kw)
    turned = qv.Material.from_index((N_E, N_O, N_O), rotation=qv.rotation_matrix(90))  # the same medium, tensorial
    with pytest.raises(ValueError, match=r"needs about .* GiB, more than the .* GiB available \(max_memory\)"):
        qv.solve(crystal_strip(turned), WL, 1, max_memory=allowance, **kw)
