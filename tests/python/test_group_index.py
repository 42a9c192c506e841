"""Group index from the energy velocity, and where it gives way to re-solves.

For a guide of lossless media with diagonal tensors in walls the discrete
operator obeys dβ/dk0 = c W / P, so the energy integral of the computed
fields equals the central difference of solves at λ(1 ± δ) on the same grid
far below the discretisation error. Elsewhere (PML, bends, loss, rotated
anisotropic media) the identity fails and the re-solves are taken.
"""

from __future__ import annotations

import numpy as np
import pytest

import quorvane as qv
import quorvane.solver

WL = 1.55


def strip(core=None, clad=None, size=(0.5, 0.22)):
    core = qv.Material.from_index(3.48) if core is None else core
    clad = qv.Material.from_index(1.444) if clad is None else clad
    return qv.CrossSection(background=clad, shapes=[qv.Rectangle(center=(0, 0), size=size, material=core)])


def slab_on_substrate():
    # No mirror plane along y, and a grid graded away from the interfaces: a
    # quadrature that weights every staggered sample with the primal cell
    # misses the identity here by 1.6e-3.
    shapes = [qv.Rectangle(center=(0.0, -50.25), size=(100.0, 100.0), material=qv.Material.from_index(1.6)),
              qv.Rectangle(center=(0.0, 0.0), size=(100.0, 0.5), material=qv.Material.from_index(2.0))]
    return qv.CrossSection(background=qv.Material.from_index(1.45), shapes=shapes)


def no_solves(monkeypatch):
    monkeypatch.setattr(quorvane.solver, "solve", lambda *a, **k: pytest.fail("the group index must not solve"))


@pytest.mark.parametrize("cs, kw", [
    (slab_on_substrate(), dict(window=(-0.3, 0.3, -2.0, 2.0), resolution=0.02)),
    # library Si and SiO2: their dispersion enters as d(ωε)/dω in the energy
    (strip(qv.material("Si"), qv.material("SiO2")), dict(resolution=0.03)),
    # a magnetic core, μ = 1.3: the H energy carries μ
    (strip(qv.Material.from_index(3.0, mu=1.3)), dict(resolution=0.03)),
    # a dispersive permeability: its d(ωμ)/dω enters like d(ωε)/dω
    (strip(qv.Material.from_index(3.0, mu=lambda lam: 1.0 + 0.2 * lam)), dict(resolution=0.03)),
    # diagonal (uniaxial) anisotropy: each component has its own ε_ii
    (strip(qv.Material.from_index((3.2, 3.6, 3.4))), dict(resolution=0.03)),
], ids=["slab-on-substrate", "dispersive-strip", "magnetic", "dispersive-mu", "uniaxial"])
def test_energy_group_index_is_the_derivative_of_the_discrete_dispersion(cs, kw, monkeypatch):
    modes = qv.solve(cs, WL, 1, tol=None, **kw)
    no_solves(monkeypatch)
    ng = modes[0].group_index
    monkeypatch.undo()
    resolved = modes[0].group_index_by_resolve()
    # the central difference itself errs by ~λ²δ²|n'''| and 1e-12/δ of rounding
    assert ng == pytest.approx(resolved, abs=1e-6)
    assert 1.0 < ng < 6.0


def test_nested_grids_extrapolate_the_group_index_like_the_re_solves(monkeypatch):
    # The re-solves difference extrapolated indices; the energy of the fields is
    # extrapolated over the same two grids. The finest grid alone is 1e-3 off.
    cs = strip(qv.material("Si"), qv.material("SiO2"))
    modes = qv.solve(cs, WL, 2, tol=1e-3)
    assert len(modes.info["levels"]) >= 2
    no_solves(monkeypatch)
    ng = modes.group_index
    monkeypatch.undo()
    for m, g in zip(modes, ng):
        assert g == pytest.approx(m.group_index_by_resolve(), abs=1e-5)
    assert abs(ng[1] - modes[1].energy_group_index) > 1e-4  # the extrapolation is not a rounding-level change
    assert 4.1 < ng[0] < 4.3 and 3.6 < ng[1] < 3.9


@pytest.mark.parametrize("cs, kw, why", [
    # leaky: a PML stretches the coordinates into the complex plane
    (strip(), dict(boundary="pml"), "a PML (complex coordinate stretching)"),
    # an absorbing core: complex ε, the energy of the fields is not P / v_g
    (strip(qv.Material.from_index(3.48 + 2e-3j)), {}, "lossy or gaining media"),
    # rotated anisotropy: off-diagonal ε_xy that the diagonal energy misses (by 1.8e-2 here)
    (strip(qv.Material.from_permittivity((10.0, 12.5, 11.0), rotation=qv.rotation_matrix(angle_z=30.0))), {},
     "media with off-diagonal tensor entries"),
    # a bend: the transformed media of the bent guide are not the cross-section's (1.1e-2 off)
    (strip(), dict(bend_radius=8.0), "a bend (transformed media)"),
], ids=["pml", "lossy", "rotated-anisotropic", "bend"])
@pytest.mark.filterwarnings("ignore::quorvane.BendNoiseFloorWarning")  # the bend's loss is not the point here
def test_group_index_falls_back_to_re_solves_where_the_energy_identity_fails(cs, kw, why):
    modes = qv.solve(cs, WL, 1, tol=None, resolution=0.04, **kw)
    m = modes[0]
    assert m._energy_fallback() == why
    ng = m.group_index
    # the value is the central difference of the solves at λ(1 ± δ), not the energy integral
    assert "neff_plus" in m._spectral and "neff_minus" in m._spectral
    assert ng == m.group_index_by_resolve()
    assert 1.0 < ng < 6.0


def test_group_index_by_resolve_checks_its_step():
    modes = qv.solve(strip(), WL, 1, tol=None, resolution=0.05)
    for bad in (0.0, -1e-3, 0.5, float("nan")):
        with pytest.raises(ValueError, match="delta"):
            modes[0].group_index_by_resolve(bad)


def test_width_sweep_group_index_is_the_modes_own(monkeypatch):
    # A geometry sweep asked for n_g takes Mode.group_index of each point's solve.
    kw = dict(tol=None, resolution=0.04, window=(-1.2, 1.2, -1.0, 1.0))
    ds = qv.sweep(lambda width: strip(size=(width, 0.22)), width=[0.45, 0.55], wavelength=WL, num_modes=1,
                  executor="serial", solve_kwargs=kw, group_index=True)
    for i, w in enumerate((0.45, 0.55)):
        ref = qv.solve(strip(size=(w, 0.22)), WL, 1, **kw)[0].group_index_by_resolve()
        assert float(ds.group_index.values[i, 0]) == pytest.approx(ref, abs=1e-6)


def test_a_file_holding_only_re_solves_keeps_their_group_index(tmp_path, monkeypatch):
    # Files written before the energy form hold the re-solved indices and no n_g:
    # those are the file's group index, shown and returned without a solve.
    modes = qv.solve(strip(), WL, 1, tol=1e-3, resolution=0.03)
    ng = modes[0].group_index_by_resolve()
    modes.to_netcdf(tmp_path / "old.nc")
    back = qv.load(tmp_path / "old.nc")
    no_solves(monkeypatch)
    assert f"{ng:.4f}" in str(back)
    assert back[0].group_index == pytest.approx(ng, abs=1e-12)
