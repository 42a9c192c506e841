"""Results kept between calls are keyed on everything they depend on; batched work equals one at a time.

A solve builds the same graded axes, rasters and level matches more than once
(families sharing a mirror wall, repeated solves of one structure), and
carries many fields between the same two grids. What is kept must never be
served for a changed input, and what is served, or computed for many inputs
at once, must be what a fresh computation of each gives, bit for bit.
"""

from __future__ import annotations

import numpy as np
import pytest

import quorvane as qv
from quorvane import grid as grid_module
from quorvane import raster
from quorvane.errors import InputError
from quorvane.grid import COMPONENTS, Grid, graded_nodes, sampler
from quorvane.solver.grids import _FamilySolve
from quorvane.solver.levels import _extrapolate, _match
from quorvane.solver.window import _Axis
from quorvane.tracking import field_overlap_on, field_overlaps_on

AXIS = dict(lo=-1.0, hi=1.5, fine=0.02, coarse=0.16, lines=[-0.25, 0.25, 0.3], features=[(-0.25, 0.25)],
            growth=1.2, refine=1, max_cells=10_000, ramp_scale=0.03, surfaces=())


@pytest.mark.parametrize("change", [dict(lo=-0.9), dict(hi=1.4), dict(fine=0.021), dict(coarse=0.12),
                                    dict(lines=[-0.25, 0.25, 0.31]), dict(features=[(-0.25, 0.3)]),
                                    dict(growth=1.25), dict(refine=2), dict(ramp_scale=0.04),
                                    dict(surfaces=[(0.3, 0.3, 0.004, 0.5, 0.5)])],
                         ids=lambda c: next(iter(c)))
def test_a_kept_graded_axis_is_not_served_for_changed_arguments(change):
    kept = graded_nodes(**AXIS)
    args = {**AXIS, **change}
    got = graded_nodes(**args)
    grid_module._NODES.clear()
    np.testing.assert_array_equal(got, graded_nodes(**args))
    assert got.shape != kept.shape or not np.array_equal(got, kept)


def test_a_kept_graded_axis_is_the_callers_own_copy_and_still_refused_beyond_max_cells():
    nodes = graded_nodes(**AXIS)
    nodes[3] = 99.0  # (a caller's edit stays its own)
    assert graded_nodes(**AXIS)[3] != 99.0
    with pytest.raises(InputError, match="more than 10 cells"):
        graded_nodes(**{**AXIS, "max_cells": 10})


@pytest.mark.parametrize("seed", range(6))
def test_an_axis_maps_its_intervals_at_once_as_one_at_a_time(seed, monkeypatch):
    # Without surfaces, every interval between edge lines is sampled in one array; the nodes must
    # be those of sampling each interval on its own (random windows, lines, features, growths).
    rng = np.random.default_rng(seed)
    lo, hi = -rng.uniform(0.5, 3.0), rng.uniform(0.5, 3.0)
    args = dict(fine=rng.uniform(0.005, 0.05), coarse=rng.uniform(0.05, 0.3),
                lines=rng.uniform(lo, hi, 5).tolist(), features=[(a, a + rng.uniform(0.01, 0.5))
                                                                 for a in rng.uniform(lo, hi, 2)],
                growth=rng.uniform(1.0, 1.5), refine=int(rng.integers(1, 4)), ramp_scale=0.03)
    grid_module._NODES.clear()
    together = graded_nodes(lo, hi, **args)
    monkeypatch.setattr(grid_module._StepField, "mappings",
                        lambda self, br: [self.mapping(a, b) for a, b in zip(br[:-1], br[1:])])
    grid_module._NODES.clear()
    np.testing.assert_array_equal(together, graded_nodes(lo, hi, **args))


def _strip(core=3.48, clad=1.444):
    return qv.CrossSection(clad, [qv.Rectangle((0.0, 0.0), (0.5, 0.22), core)])


GRID = Grid(np.linspace(-0.6, 0.6, 31), np.linspace(-0.4, 0.4, 23))
DISPERSIVE = qv.Material.from_index(lambda lam: 3.2 + 0.2 * lam, name="dispersive")

RASTER_CHANGES = {
    "core index": (lambda: _strip(3.47), GRID, 1.55, True),
    "cladding index": (lambda: _strip(clad=1.45), GRID, 1.55, True),
    "core permeability": (lambda: _strip(qv.Material.from_index(3.48, mu=1.1)), GRID, 1.55, True),
    "anisotropic core": (lambda: _strip(qv.Material.from_permittivity([[12.1, 0.2, 0], [0.2, 12.1, 0], [0, 0, 11.9]])),
                         GRID, 1.55, True),
    "shape moved": (lambda: qv.CrossSection(1.444, [qv.Rectangle((0.01, 0.0), (0.5, 0.22), 3.48)]), GRID, 1.55, True),
    "node moved": (lambda: _strip(), Grid(GRID.x + np.where(np.arange(GRID.x.size) == 12, 1e-3, 0.0), GRID.y),
                   1.55, True),
    "point sampling": (lambda: _strip(), GRID, 1.55, False),
    "dispersive core, another wavelength": (lambda: _strip(DISPERSIVE), GRID, 1.45, True),
}


@pytest.mark.parametrize("name", list(RASTER_CHANGES))
def test_a_kept_raster_is_not_served_for_a_changed_input(name):
    raster._RASTERS.clear()
    kept = {"base": qv.rasterize(_strip(), GRID, 1.55), "dispersive": qv.rasterize(_strip(DISPERSIVE), GRID, 1.55)}
    make, grid, wavelength, averaging = RASTER_CHANGES[name]
    got = qv.rasterize(make(), grid, wavelength, averaging=averaging)
    for cache in (raster._RASTERS, raster._FRACTIONS, raster._REGIONS):
        cache.clear()
    fresh = qv.rasterize(make(), grid, wavelength, averaging=averaging)
    np.testing.assert_array_equal(got.eps, fresh.eps)
    np.testing.assert_array_equal(got.mu, fresh.mu)
    assert got.diagonal == fresh.diagonal
    before = kept["dispersive" if "dispersive" in name else "base"]
    assert got.eps.shape != before.eps.shape or not (np.array_equal(got.eps, before.eps)
                                                      and np.array_equal(got.mu, before.mu))


def test_a_kept_raster_serves_an_equal_structure_on_an_equal_grid_as_its_own():
    raster._RASTERS.clear()
    first = qv.rasterize(_strip(), GRID, 1.55)
    grid = Grid(GRID.x.copy(), GRID.y.copy())
    again = qv.rasterize(_strip(), grid, 1.55)  # equal, not the same objects
    assert again.grid is grid and again.eps is first.eps
    assert not again.eps.flags.writeable


def test_kept_rasters_stay_within_their_bytes(monkeypatch):
    one = qv.rasterize(_strip(), GRID, 1.55)
    monkeypatch.setattr(raster, "_RASTERS", {})
    monkeypatch.setattr(raster, "_RASTERS_BYTES", int(2.5 * (one.eps.nbytes + one.mu.nbytes)))
    grids = [Grid(GRID.x + 1e-4 * k, GRID.y) for k in range(5)]
    for g in grids:
        qv.rasterize(_strip(), g, 1.55)
        assert raster._rasters_held() <= raster._RASTERS_BYTES
    assert next(reversed(raster._RASTERS.values())).grid is grids[-1]


SOURCE = Grid(np.cumsum(np.r_[0.0, np.linspace(0.02, 0.05, 24)]) - 0.3, np.cumsum(np.r_[0.0, np.linspace(0.05, 0.02, 17)]))
TARGETS = {
    "finer, inside": (np.linspace(-0.25, 0.6, 41), np.linspace(0.05, 0.5, 29)),
    "reaching outside": (np.linspace(-0.6, 1.2, 23), np.linspace(-0.2, 0.9, 19)),
    "on the source's nodes": (SOURCE.x[:-1], SOURCE.y[:-1]),
}


@pytest.mark.parametrize("component", COMPONENTS)
@pytest.mark.parametrize("targets", list(TARGETS))
def test_one_sampler_carries_every_field_as_grid_sample_does(component, targets):
    xs, ys = TARGETS[targets]
    rng = np.random.default_rng(3)
    carry = sampler(SOURCE, component, xs, ys)
    for _ in range(3):
        values = rng.normal(size=SOURCE.shape) + 1j * rng.normal(size=SOURCE.shape)
        np.testing.assert_array_equal(carry(values), SOURCE.sample(values, component, xs, ys))


def _gaussian(grid: Grid, cx: float, cy: float, w: float, polar: str = "ex") -> dict:
    out = {}
    for c in COMPONENTS:
        x, y = grid.component_axes(c)
        g = np.exp(-((x[:, None] - cx) ** 2 + (y[None, :] - cy) ** 2) / w ** 2)
        out[c] = (g if c == polar else 0.1 * g).astype(complex)
    return out


def _family(grid: Grid, modes: list[dict]) -> _FamilySolve:
    axes = (_Axis(float(grid.x[0]), float(grid.x[-1])), _Axis(float(grid.y[0]), float(grid.y[-1])))
    return _FamilySolve("full", axes, grid, (0, 0), np.array([2.0 - 0.1 * k for k in range(len(modes))]),
                        modes, [0.0] * len(modes), "test", 0.0)


def test_overlaps_and_level_matches_are_fresh_for_every_coarser_solve():
    coarse = Grid(np.linspace(-1.0, 1.0, 21), np.linspace(-1.0, 1.0, 19))
    fine = Grid(np.linspace(-1.0, 1.0, 41), np.linspace(-1.0, 1.0, 37))
    left, right = (-0.4, 0.0), (0.4, 0.1)
    cur = _family(fine, [_gaussian(fine, *left, 0.3), _gaussian(fine, *right, 0.3, "ey")])
    prev = _family(coarse, [_gaussian(coarse, *left, 0.3), _gaussian(coarse, *right, 0.3, "ey")])
    swapped = _family(coarse, prev.fields[::-1])
    values = field_overlaps_on(fine, cur.fields[0], coarse, prev.fields)
    assert values == [field_overlap_on(fine, cur.fields[0], coarse, f) for f in prev.fields]
    assert values[0] > 0.99 > 0.01 > values[1]
    assert [_match(prev, cur, m) for m in (0, 1)] == [0, 1]
    assert [_match(swapped, cur, m) for m in (0, 1)] == [1, 0]  # another coarser solve: matched afresh
    assert [_match(prev, cur, m) for m in (0, 1)] == [0, 1]


def _chain(shifts: list[float]) -> list[_FamilySolve]:
    """Three nested grids of two modes whose indices converge as h^2 from below by ``shifts`` (the coarsest first)."""
    out = []
    for k, shift in enumerate(shifts):
        g = Grid(np.linspace(-1.0, 1.0, 10 * 2 ** k + 1), np.linspace(-1.0, 1.0, 9 * 2 ** k + 1))
        fs = _family(g, [_gaussian(g, -0.4, 0.0, 0.3), _gaussian(g, 0.4, 0.1, 0.3, "ey")])
        fs.neff = np.array([2.4 - shift, 1.8 - 2 * shift])
        out.append(fs)
    return out


def _fresh(chain: list[_FamilySolve], **kw) -> dict:
    for fs in chain:
        fs.extrapolated.clear()
        fs.matched.clear()
    return _extrapolate({"full": chain}, **kw)


@pytest.mark.parametrize("kw", [dict(per_family={"full": 2}), dict(per_family={"full": 1}),
                                dict(per_family={"full": 2}, order=1.54),
                                dict(per_family={"full": 2}, floor=2.0),
                                dict(per_family={"full": 2}, order=1.54, corner_floor=True),
                                dict(per_family={"full": 2}, refines={"full": [1, 2, 3]})],
                         ids=lambda kw: ",".join(k for k in kw if k != "per_family") + str(kw["per_family"]["full"]))
def test_a_kept_extrapolation_is_not_served_for_another_chain_or_setting(kw):
    chain = _chain([4e-3, 1.3e-3, 2.1e-4])
    base = _extrapolate({"full": chain}, {"full": 2})
    got = _extrapolate({"full": chain}, **kw)
    fresh = _fresh(chain, **kw)
    assert got["keys"] == fresh["keys"] and got["errors"] == fresh["errors"] and got["neff"] == fresh["neff"]
    if kw != dict(per_family={"full": 2}):
        assert (got["keys"], got["errors"]) != (base["keys"], base["errors"])
    # the same finest grid under another coarser solve: its own chain's values
    other = [_chain([8e-3, 1.3e-3, 2.1e-4])[0]] + chain[1:]
    got, fresh_other = _extrapolate({"full": other}, **kw), _fresh(other, **kw)
    assert (got["neff"], got["errors"]) == (fresh_other["neff"], fresh_other["errors"]) != (fresh["neff"], fresh["errors"])


def test_what_a_solve_keeps_frees_its_grid_solves_without_the_collector():
    # The matches and extrapolations kept on a family's solves point only from finer to coarser
    # solves: once the modes are returned (and their group index computed), no solve outlives the
    # call by a reference cycle, which would hold every level's fields until a collection.
    import gc

    strip = _strip()
    gc.collect()
    gc.disable()
    try:
        for tol in (1e-3, 1e-4):
            modes = qv.solve(strip, 1.55, 2, tol=tol)
            assert modes[0].group_index > modes[0].neff.real
            del modes
        assert not [o for o in gc.get_objects() if isinstance(o, _FamilySolve)]
    finally:
        gc.enable()
