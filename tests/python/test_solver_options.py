"""The solve's options as one value, the resolver a ModeSet re-solves with, and the solver's import layering.

SolveOptions must refuse exactly what solve() refuses (it is the one place
the options are checked), repeat a solve's numerical choices when handed
back to solve(), and survive pickling (sweep workers send ModeSets). The
group index's re-solves go through the resolver the solve hands its
ModeSet, so the results layer never imports the solver.
"""

from __future__ import annotations

import dataclasses
import doctest
import inspect
import pathlib
import pickle

import numpy as np
import pytest

import quorvane as qv
from quorvane import SolveOptions

WL = 1.55
ONE_GRID = dict(tol=None, resolution=0.04)
PACKAGE = pathlib.Path(qv.__file__).parent


@pytest.fixture(scope="module")
def strip():
    return qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])


@pytest.fixture(scope="module")
def modes(strip):
    return qv.solve(strip, WL, 2, **ONE_GRID)


@pytest.mark.parametrize("kw", [
    dict(tol=-1e-3), dict(tol=True), dict(boundary="open"), dict(symmetry="mirror"), dict(averaging="no"),
    dict(max_levels=0), dict(levels=6), dict(levels=(2, 4)), dict(levels=(1, 3, 2)), dict(levels=(1, 2.5)),
    dict(levels=()), dict(levels={"x:E y:M": (1, 2), "x:M y:E": (1, 3)}), dict(grading=0.5), dict(growth=4.0), dict(neff_guess=float("nan")),
    dict(window=(1.0, -1.0, -1.0, 1.0)), dict(window="wide"), dict(krylov_dim=0), dict(pml_sigma_max=-1.0),
    dict(tolerance=1e-3), dict(npml=(4, 4)),
], ids=lambda kw: f"{next(iter(kw))}={next(iter(kw.values()))!r}")
def test_options_refuse_what_solve_refuses_with_its_error(strip, kw):
    with pytest.raises((TypeError, ValueError)) as by_solve:
        qv.solve(strip, WL, 1, **kw)
    with pytest.raises(by_solve.type) as by_options:
        SolveOptions.from_kwargs(**kw)
    assert str(by_options.value) == str(by_solve.value)
    if by_solve.type is not TypeError:
        assert isinstance(by_solve.value, qv.errors.InputError)


@pytest.mark.parametrize("kw, error, text", [
    (dict(resolution=0.5), qv.errors.InputError, "coarser than the thinnest feature"),
    (dict(window=(-0.1, 1.0, -1.0, 1.0)), qv.errors.InputError, "cuts shape 0"),
    (dict(window=(1.0, 2.0, -1.0, 1.0)), qv.errors.InputError, "lies outside the window"),
    (dict(window=(-0.6, 0.6, -0.5, 0.5), boundary="pml", pml_thickness=0.6), qv.errors.InputError,
     "too narrow for a PML"),
    (dict(max_levels=1), qv.errors.InputError, "leaves no error estimate"),
    (dict(bend_radius=0.5, window=(-0.6, 2.0, -1.0, 1.0)), qv.errors.InputError, "centre of curvature"),
    (dict(max_memory=1e6), qv.errors.GridTooLargeError, "GiB"),
], ids=["resolution", "window-cuts", "window-outside", "pml-too-thick", "one-level", "bend-centre", "memory"])
def test_set_up_refusals_are_quorvane_errors(strip, kw, error, text):
    with pytest.raises(error, match=text):
        qv.solve(strip, WL, 1, **kw)


def test_recorded_options_repeat_the_solve_and_pickle(strip, modes):
    opts = modes.info["options"]
    assert isinstance(opts, SolveOptions)
    assert opts.window == modes.info["window"] and opts.grid_scale is not None and opts.neff_guess is None
    again = qv.solve(strip, WL, len(modes), **opts)
    # The same window and grids: the same eigenproblem (to the eigen iteration's rounding).
    assert again.info["levels"][0]["grids"] == modes.info["levels"][0]["grids"]
    np.testing.assert_allclose(again.neff, modes.neff, rtol=0, atol=1e-12)
    back = pickle.loads(pickle.dumps(opts))
    assert back == opts and dict(back.core_options) == dict(opts.core_options)
    with pytest.raises(TypeError):
        opts.core_options["krylov_dim"] = 8  # type: ignore[index]
    assert opts.replace(tol=1e-4).tol == 1e-4 and opts.tol is None
    with pytest.raises(ValueError, match="growth must be from 1 to 3"):
        opts.replace(growth=5.0)


def test_group_index_re_solves_through_the_modesets_resolver(strip):
    ms = qv.solve(strip, WL, 1, boundary="pml", **ONE_GRID)  # a PML: the energy identity gives way to re-solves
    calls = []
    solve = ms.resolver

    def counting(cs, wavelength, **kw):
        calls.append(wavelength)
        return solve(cs, wavelength, **kw)

    ms.resolver = counting
    ng = ms[0].group_index
    assert sorted(calls) == pytest.approx([WL * (1 - qv.modes.GROUP_INDEX_STEP), WL * (1 + qv.modes.GROUP_INDEX_STEP)])
    assert 3.5 < ng < 5.0  # a silicon strip's group index
    lone = qv.solve(strip, WL, 1, boundary="pml", **ONE_GRID)
    lone.resolver = None
    with pytest.raises(ValueError, match="resolver"):
        lone[0].group_index_by_resolve()


def test_options_hold_every_keyword_of_solve_and_its_defaults():
    from quorvane.solver.options import SOLVE_ARGUMENTS

    params = inspect.signature(qv.solve).parameters
    own = [n for n, p in params.items() if p.kind is not inspect.Parameter.VAR_KEYWORD]
    assert set(SOLVE_ARGUMENTS) == set(own)
    fields = {f.name: f.default for f in dataclasses.fields(SolveOptions) if f.name != "core_options"}
    assert set(fields) == set(own) - {"cross_section", "wavelength", "num_modes", "start"}
    assert fields == {n: params[n].default for n in fields}


def test_options_example_runs():
    import quorvane.solver.options

    result = doctest.testmod(quorvane.solver.options, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0


def test_the_default_call_records_its_refinements_and_repeats_them(strip):
    # The strip's default call takes three grids for both families (two grids cannot bound a
    # mode's error), the second between the others (refinements 1, 1.5, 2: grids.half_steps);
    # at tol=5e-5 TE0's family stops at refinement 3 and TM0's takes a fourth grid at 4. The refinements each family records repeat exactly the same grids and
    # extrapolation, and each estimate bounds the converged index (bench/estimator_reference.json).
    assert [m.info["refines"] for m in qv.solve(strip, WL, 2)] == [(1, 1.5, 2), (1, 1.5, 2)]
    modes = qv.solve(strip, WL, 2, tol=5e-5)
    assert [lv["refine"] for lv in modes.info["levels"]] == [1, 2, 3, 4]
    assert [m.info["refine"] for m in modes] == [3, 4]
    kw = modes.resolve_kwargs()
    assert kw["levels"] == {modes[0].family: (1, 2, 3), modes[1].family: (1, 2, 3, 4)}
    again = qv.solve(strip, WL, 2, **{k: v for k, v in kw.items() if k != "num_modes"})
    assert [lv["grids"] for lv in again.info["levels"]] == [lv["grids"] for lv in modes.info["levels"]]
    np.testing.assert_allclose(again.neff, modes.neff, rtol=0, atol=1e-12)
    for mode, converged in zip(modes, (2.4496471, 1.7726380)):
        assert abs(mode.neff.real - converged) <= mode.neff_error
