"""Sweeps that carry the nested grids' correction from full solves (anchors) to the points between them."""

from __future__ import annotations

import importlib
import os
import warnings

import numpy as np
import pytest

import quorvane as qv
from quorvane import sweep_layout

sweep_point = importlib.import_module("quorvane.sweep.point")
sweep_schedule = importlib.import_module("quorvane.sweep.schedule")

pytest.importorskip("scipy.optimize")

STRIP = qv.CrossSection(background=1.444, shapes=[qv.Rectangle(center=(0.0, 0.0), size=(0.5, 0.22), material=3.48)])
FAIL_AT = "QUORVANE_TEST_FAIL_AT"


@pytest.mark.parametrize("t, a, b, j, expect", [
    # c_a = 1e-3, c_b = 2e-3 (E_3 - E_2): halfway 1.5e-3; estimate max(1e-4, 3e-4) + |c_b - c_a|
    (0.5, ("f", (2.0, 2.1, 2.101), 1e-4), ("f", (2.0, 2.2, 2.202), 3e-4), 2, (2.5 + 1.5e-3, 3e-4 + 1e-3)),
    # one level: the correction from the raw first grid, E_3 - E_1
    (0.25, ("f", (2.0, 2.1, 2.101), 1e-4), ("f", (2.0, 2.2, 2.202), 1e-4), 1, (2.5 + 0.75 * 0.101 + 0.25 * 0.202,
                                                                              1e-4 + 0.101)),
    # the imaginary part's change counts too
    (0.0, ("f", (2.0, 2.0, 2.0 + 1e-3j), 0.0), ("f", (2.0, 2.0, 2.0 - 1e-3j), 0.0), 2, (2.5 + 1e-3j, 2e-3)),
    # a geometry sweep's anchors on two and three grids: no correction at the one solved on exactly j
    (0.25, ("f", (2.0, 2.1), 4e-4), ("f", (2.0, 2.2, 2.202), 1e-4), 2, (2.5 + 0.25 * 2e-3, 4e-4 + 2e-3)),
])
def test_the_carried_value_interpolates_the_correction_and_adds_its_change(t, a, b, j, expect):
    value, err = sweep_point.carried_value(2.5, t, a, b, j)
    assert value == pytest.approx(expect[0], abs=1e-12) and err == pytest.approx(expect[1], abs=1e-12)


@pytest.mark.parametrize("a, b, j", [
    (("f", (2.0, 2.1), 1e-4), ("f", (2.0, 2.1, 2.2), 1e-4), 1),  # the anchors solved different level counts
    (("f", (2.0, 2.1), 1e-4), ("f", (2.0, 2.1), 1e-4), 2),  # nothing left to carry at the anchors' own count
])
def test_nothing_is_carried_between_anchors_that_do_not_match(a, b, j):
    assert sweep_point.carried_value(2.5, 0.5, a, b, j) is None


@pytest.mark.parametrize("n", [3, 4, 7, 21, 26])
def test_anchors_and_the_chains_between_them_are_contiguous(n):
    order = list(range(100, 100 + n))[::-1]  # point indices need not follow their places in the order
    anchors = sweep_schedule.anchors_of(order)
    assert anchors[0] == order[0] and anchors[-1] == order[-1]
    gaps = np.diff([order.index(a) for a in anchors])
    assert (gaps >= 1).all() and gaps.max() <= sweep_schedule.ANCHOR_SPACING
    data = {a: [("f", (2.0, 2.1, 2.11), 1e-4)] for a in anchors}
    chains, starts, extra = sweep_schedule.interior_chains(order, order, anchors, data, {a: f"start {a}" for a in
                                                                                        anchors})
    inner = [p for p in order if p not in anchors]
    assert sorted(p for c in chains for p in c) == sorted(inner)  # each point in one chain
    for c, s in zip(chains, starts):
        # each chain is a run of at most BLOCK_POINTS neighbours in the order between two anchors,
        # started warm from the anchor just before it
        k = inner.index(c[0])
        assert c == inner[k:k + len(c)] and 1 <= len(c) <= sweep_schedule.BLOCK_POINTS
        left = max((a for a in anchors if order.index(a) < order.index(c[0])), key=order.index)
        assert s == f"start {left}"
        assert not any(order.index(c[0]) < order.index(a) < order.index(c[-1]) for a in anchors)
    # Each chain waits only for the anchors about its own points, so it goes out before the last anchor is solved.
    gated, _ = sweep_schedule.gated_chains(order, order, anchors)
    assert sorted(p for c, _ in gated for p in c) == sorted(inner)
    for c, needs in gated:
        about = {max((a for a in anchors if order.index(a) < order.index(p)), key=order.index) for p in c} | \
            {min((a for a in anchors if order.index(a) > order.index(p)), key=order.index) for p in c}
        assert needs == about
    if len(anchors) > 2:
        assert any(anchors[-1] not in needs for _, needs in gated)
    for p in inner:
        carry = extra[p]["carry"]
        i = order.index(p)
        a = max((x for x in anchors if order.index(x) < i), key=order.index)
        b = min((x for x in anchors if order.index(x) > i), key=order.index)
        assert carry["t"] == pytest.approx((i - order.index(a)) / (order.index(b) - order.index(a)))
        assert 0 < carry["t"] < 1 and carry["levels"] == {"f": (1, 2)}  # each family its anchor grids but the last


def test_the_dearest_chains_between_anchors_go_out_first():
    # A width sweep's wide end costs several times its narrow end: its chains are handed out first,
    # so no worker is left with a dear chain while the others are done.
    order = list(range(26))
    anchors = sweep_schedule.anchors_of(order)
    seconds = {a: 0.1 + 0.03 * a for a in anchors}  # dearer along the order
    data = {a: [("f", (2.0, 2.1, 2.11), 1e-4)] for a in anchors}
    chains, _, _ = sweep_schedule.interior_chains(order, order, anchors, data, {}, seconds=seconds)
    cost = [sum(0.1 + 0.03 * p for p in c) for c in chains]  # the anchors' times interpolate exactly
    assert cost == sorted(cost, reverse=True) and len(chains) > 4
    assert min(chains[0]) > anchors[-2]  # from the wide end first
    same, _, _ = sweep_schedule.interior_chains(order, order, anchors, data, {})
    assert sorted(map(tuple, same)) == sorted(map(tuple, chains))  # the same chains, only their order differs


def _spy_carried(monkeypatch):
    carried = []
    orig = sweep_point._solve_carried

    def spy(*args, **kwargs):
        out = orig(*args, **kwargs)
        carried.append(out is not None)
        return out

    monkeypatch.setattr(sweep_point, "_solve_carried", spy)
    return carried


@pytest.mark.slow
def test_a_carried_wavelength_sweep_agrees_with_full_solves_and_its_estimates_bound_the_true_error(monkeypatch):
    carried = _spy_carried(monkeypatch)
    lam = np.linspace(1.50, 1.60, 7)
    ds = qv.sweep(STRIP, wavelength=lam, num_modes=2, executor="serial", progress=False)
    assert sum(carried) == 5 and all(carried)  # both ends are anchors, the five between carry
    assert (ds.status.values == "done").all()
    pinned = sweep_point.pin_grid(STRIP, sweep_layout.layout({}, lam, False), 2, {})
    for i in (1, 3, 5):  # full solves of the same grids
        ms = qv.solve(STRIP, float(lam[i]), 2, **pinned)
        got = ds.neff.values[i]
        for m in ms:
            k = int(np.argmin(abs(got - m.neff)))
            assert abs(got[k] - m.neff) <= ds.neff_error.values[i, k] + m.neff_error
    # the true error, from a fine solve, at a point between the anchors
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qv.AccuracyWarning)
        ref = qv.solve(STRIP, float(lam[3]), 2, tol=2e-5, max_levels=5)
    for m in ref:
        k = int(np.argmin(abs(ds.neff.values[3] - m.neff)))
        assert abs(ds.neff.values[3, k] - m.neff) <= ds.neff_error.values[3, k]
        assert ds.neff_error.values[3, k] < 1e-3


def failing_strip(width):
    """Raises at the widths named in the environment."""
    if f"{width:.2f}" in os.environ.get(FAIL_AT, "").split(","):
        raise ValueError("designated failure")
    return STRIP.replace(0, size=(width, 0.22))


def test_a_resumed_sweep_carries_between_its_own_anchors(tmp_path, monkeypatch):
    path = tmp_path / "sweep.nc"
    widths = np.linspace(0.44, 0.56, 7)
    kw = dict(wavelength=1.55, num_modes=2, spare_modes=0, executor="serial", progress=False,
              solve_kwargs=dict(window=(-1.6, 1.6, -1.3, 1.3)), checkpoint=path)
    monkeypatch.setenv(FAIL_AT, "0.46,0.48,0.50")
    first = qv.sweep(failing_strip, width=widths, **kw)
    assert list(first.status.values) == ["done", "failed", "failed", "failed", "done", "done", "done"]
    monkeypatch.delenv(FAIL_AT)
    carried = _spy_carried(monkeypatch)
    second = qv.sweep(failing_strip, width=widths, **kw)
    assert (second.status.values == "done").all()
    # only the three failed points were solved: 0.46 and 0.50 in full, 0.48 between them carried
    assert list(second.worker_pid.values == os.getpid()) == [False, True, True, True, False, False, False]
    assert carried == [True]
    fresh = qv.sweep(failing_strip, width=widths, **dict(kw, checkpoint=None))
    err = second.neff_error.values + fresh.neff_error.values
    assert (abs(second.neff.values - fresh.neff.values) <= err).all()
    assert (second.label.values == fresh.label.values).all()


@pytest.mark.parametrize("executor, max_workers", [("serial", None), (None, 2)])
def test_a_failed_anchor_leaves_its_neighbours_solved_in_full(monkeypatch, executor, max_workers):
    # The points between anchors go out once their anchors are finished, a failed one included:
    # nothing is carried from it, so they are solved in full rather than left pending.
    widths = np.linspace(0.44, 0.56, 7)
    monkeypatch.setenv(FAIL_AT, "0.56")  # the last anchor
    carried = _spy_carried(monkeypatch) if executor == "serial" else None
    ds = qv.sweep(failing_strip, width=widths, wavelength=1.55, num_modes=2, spare_modes=0, executor=executor,
                  max_workers=max_workers, progress=False, solve_kwargs=dict(window=(-1.6, 1.6, -1.3, 1.3)))
    assert list(ds.status.values) == ["done"] * 6 + ["failed"], ds.reason.values
    assert np.isfinite(ds.neff.values[:6]).all()
    if carried is not None:
        assert carried == []  # no correction from a failed anchor


def test_a_wavelength_sweeps_first_anchor_starts_warm_from_the_pilot(monkeypatch):
    # The pilot that pins the window and step also gives the anchors' chains their warm start:
    # no point of the sweep pays a pre-solve of its own.
    starts = []
    orig = sweep_point.solve

    def spy(cs, lam, n, start=None, **kw):
        if kw.get("max_levels") != 2:  # (the pilot itself, a coarse two-level solve, starts cold)
            starts.append(start is not None)
        return orig(cs, lam, n, start=start, **kw)

    monkeypatch.setattr(sweep_point, "solve", spy)
    ds = qv.sweep(STRIP, wavelength=np.linspace(1.50, 1.56, 5), num_modes=2, executor="serial", progress=False)
    assert (ds.status.values == "done").all()
    assert starts and all(starts)  # the first anchor's solve included


def test_a_point_solved_in_full_between_anchors_becomes_the_left_anchor_of_the_rest_of_its_chain():
    order = list(range(6))
    anchors = [0, 5]
    three = [("f", (2.0, 2.1, 2.11), 1e-4)]
    data = {0: three, 5: [("f", (2.0, 2.2, 2.21), 1e-4)]}
    chains, starts, extra = sweep_schedule.interior_chains(order, order, anchors, data, {})
    chains = [[q for c in chains for q in c]]  # (as one chain: every point after the first falls back)
    assert chains == [[1, 2, 3, 4]]
    run = sweep_schedule.Scheduler.__new__(sweep_schedule.Scheduler)
    run.chains, run.cursor, run.extra = chains, [0], extra
    full = [("f", (2.0, 2.15, 2.16), 2e-4)]
    run._reanchor(1, 0, full)  # point 1 (the chain's first) fell back to a full solve
    for q in (2, 3, 4):
        assert extra[q]["carry"]["a"] is full and extra[q]["carry"]["t"] == pytest.approx((q - 1) / 4)
        assert extra[q]["carry"]["b"] is data[5]
    # a full solve on another number of grids leaves the anchors as they are
    run.cursor = [1]
    run._reanchor(2, 0, [("f", (2.0, 2.1, 2.11, 2.111), 1e-5)])
    assert extra[3]["carry"]["a"] is full and extra[4]["carry"]["a"] is full


@pytest.mark.parametrize("refines, levels, expect", [
    ((1, 2, 3), None, (1, 2)), ((1, 2, 4, 6), None, (1, 2, 4)),
    ((1, 2), None, (1, 2)),  # two grids: kept both (one grid's correction drifts by more than tol)
    ((1, 2, 4, 6), 1, (1,)), ((1, 2), 1, (1,)),
])
def test_points_between_anchors_solve_each_familys_grids_but_the_last(refines, levels, expect):
    data = [("x:E y:M", (2.44, 2.449, 2.4497)[:len(refines)], 1e-4, refines),
            ("x:M y:E", (1.78, 1.773), 2e-4, (1, 2))]
    schedule = sweep_point.anchor_schedule(data)
    assert schedule == {"x:E y:M": refines, "x:M y:E": (1, 2)}
    assert sweep_point.interior_levels(schedule, levels)["x:E y:M"] == expect
    # two modes of one family on different grids: no common schedule, nothing to carry
    assert sweep_point.anchor_schedule(data + [("x:E y:M", (2.0, 2.1), 1e-4, (1, 3))]) is None


@pytest.mark.parametrize("sa, sb, expect", [
    # a wavelength sweep's pinned grids: each family its anchor grids but the last
    ({"f": (1, 2, 3), "g": (1, 2)}, {"f": (1, 2, 3), "g": (1, 2)}, {"f": (1, 2), "g": (1, 2)}),
    # a width sweep's: a family on two grids at one anchor and three at the other keeps two,
    # a family on three and four grids solves two of the three
    ({"f": (1, 2), "g": (1, 2, 4, 6)}, {"f": (1, 2, 3), "g": (1, 2, 4)}, {"f": (1, 2), "g": (1, 2)}),
    # a family guided at one anchor only (appearing between them) takes that anchor's grids
    ({"f": (1, 2, 3)}, {"f": (1, 2, 3), "h": (1, 2, 3)}, {"f": (1, 2), "h": (1, 2, 3)}),
    # other grids at each anchor (not one's refinements extending the other's), or no schedule: nothing carries
    ({"f": (1, 2, 3)}, {"f": (1, 3)}, None),
    (None, {"f": (1, 2, 3)}, None),
])
def test_a_point_between_anchors_solves_the_grids_both_anchors_know_a_correction_for(sa, sb, expect):
    assert sweep_point.carry_plan(sa, sb) == expect
    assert sweep_point.carry_plan(sb, sa) == expect


@pytest.mark.parametrize("err_a, c_b, expect", [
    (1e-4, 2.2002, (1, 2)),  # max(1e-4, 1e-4) + 1e-4 (c_b - c_a): within tol, carried on two grids
    (9.5e-4, 2.2002, (1, 2, 3)),  # an anchor's estimate near tol: the carried one would miss it
    (1e-4, 2.2012, (1, 2, 3)),  # a correction changing by 1.1e-3 between the anchors
])
def test_a_family_whose_carried_estimate_would_miss_tol_solves_its_anchors_grids(err_a, c_b, expect):
    a = {"f": [("f", (2.0, 2.1, 2.1001), err_a, (1, 2, 3))]}
    b = {"f": [("f", (2.0, 2.2, c_b), 1e-4, (1, 2, 3))]}
    assert sweep_point._plan_within_tol({"f": (1, 2)}, a, b, 1e-3, [])["f"] == expect
    # a tracking spare's estimate is not asked to meet tol
    assert sweep_point._plan_within_tol({"f": (1, 2)}, a, b, 1e-3, [a["f"][0]])["f"] == (1, 2)


def _start(point, *modes, window=(-1.0, 1.0, -1.0, 1.0)):
    return {"modes": [(n, f, window, 1.55) for f, n in modes], "x": None, "y": None, "fields": {}, "point": point}


def test_an_incomplete_warm_start_is_used_only_from_a_neighbour_between_anchors_guiding_the_same_modes():
    import types

    run = sweep_schedule.Scheduler.__new__(sweep_schedule.Scheduler)
    run.count = 3
    run._positions = {q: q for q in range(10)}
    run.lay, run.kept_starts = types.SimpleNamespace(order=list(range(10))), {}

    def entries(*modes):
        return [(f, (n - 0.1, n), 1e-4, (1, 2)) for f, n in modes]

    a, b = entries(("te", 2.0), ("tm", 1.6)), entries(("te", 2.4), ("tm", 1.8))
    run.extra = {4: {"carry": {"a": a, "b": b, "span": (1, 4, 8)}},
                 5: {"carry": {"a": a, "b": entries(("te", 2.4), ("tm", 1.8), ("te", 1.5)), "span": (1, 5, 8)}}}
    two = _start(3, ("te", 2.2), ("tm", 1.7))
    three = _start(3, ("te", 2.2), ("tm", 1.7), ("te", 1.5))
    assert run._start_for(0, three) is three  # a complete set: as it is, window included
    got = run._start_for(4, two)
    assert [m[:2] for m in got["modes"]] == [m[:2] for m in two["modes"]]
    assert all(m[2] is None for m in got["modes"])  # the point sizes its own window
    assert run._start_for(5, _start(4, ("te", 2.2), ("tm", 1.7))) is None  # a mode appears before the right anchor
    assert run._start_for(4, _start(1, ("te", 2.2), ("tm", 1.7))) is None  # not its neighbour (an anchor further back)
    # falling towards the point (a neighbour on the far side of it): a window sized for its higher
    # indices would be too narrow for the point's tails
    # a chain passing an anchor: the anchor just before the point is its neighbour, not the chain's last point
    run.kept_starts[3] = _start(3, ("te", 2.2), ("tm", 1.7))
    run.extra[4]["carry"]["span"] = (3, 4, 8)
    assert run._start_for(4, _start(1, ("te", 2.1), ("tm", 1.65)))["modes"][0][0] == 2.2
    run.extra[4] = {"carry": {"a": b, "b": a, "span": (1, 4, 8)}}
    assert run._start_for(4, two) is None
    run.extra.pop(4)
    assert run._start_for(4, two) is None  # no anchors about it (a chain of anchors, a sweep solved in full)
    assert run._start_for(4, None) is None


def _reference(width, modes):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qv.AccuracyWarning)
        return qv.solve(STRIP.replace(0, size=(width, 0.22)), 1.55, modes, tol=2e-5, max_levels=5)


def _bounded(ds, width, ref):
    got = ds.sel(width=width)
    for m in ref:
        k = int(np.nanargmin(abs(got.neff.values - m.neff)))
        assert abs(got.neff.values[k] - m.neff) <= got.neff_error.values[k], (width, m.label)


@pytest.mark.slow
def test_a_width_sweeps_point_carries_from_anchors_on_other_grids_and_stays_bounded(monkeypatch):
    # Anchors 0.54 um and 0.66 um, every mode on three grids (a solve by tol never ends on two): at
    # 0.60 um all three modes carry, each within its estimate.
    carried = []
    orig = sweep_point._solve_carried

    def spy(*args, **kwargs):
        out = orig(*args, **kwargs)
        carried.append(None if out is None else sorted(m.label for m in out if m.info.get("neff_carried")))
        return out

    monkeypatch.setattr(sweep_point, "_solve_carried", spy)
    ds = qv.sweep(lambda width: STRIP.replace(0, size=(width, 0.22)), width=[0.54, 0.60, 0.66], wavelength=1.55,
                  num_modes=3, executor="serial", progress=False)
    assert carried == [["TE0", "TE1", "TM0"]]
    assert (ds.status.values == "done").all()
    _bounded(ds, 0.60, _reference(0.60, 3))


def test_a_point_whose_first_two_grids_cancel_carries_its_anchors_three_grids_within_its_estimate(monkeypatch):
    # At 0.34 um TE0's first two grids agree by cancellation; on two fixed grids between anchors (0.30
    # and 0.46 um, when TE0 stopped there on two) its two-grid estimate was 1.3e-4 against a true
    # error of 2.7e-4. The anchors now solve three grids, and the point carries their correction
    # within its estimate.
    carried = _spy_carried(monkeypatch)
    with pytest.warns(qv.ModeCountWarning, match="fewer than num_modes=3"):  # (TE1 appears at 0.44 um)
        ds = qv.sweep(lambda width: STRIP.replace(0, size=(width, 0.22)), width=[0.30, 0.34, 0.46],
                      wavelength=1.55, num_modes=3, executor="serial", progress=False)
    assert carried == [True]
    _bounded(ds, 0.34, _reference(0.34, 2))


def _strip_of_width(width):
    return STRIP.replace(0, size=(width, 0.22))


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore::quorvane.errors.ModeCountWarning", "ignore::quorvane.errors.AccuracyWarning")
@pytest.mark.parametrize("factory, axes, guided", [
    # Widths across TE1's cut-off (about 0.42 um) and the dear 0.44-0.46 um stretch, where a slow
    # anchor once had its waiting points solved in full by an idle worker.
    (_strip_of_width, dict(width=np.round(np.arange(0.36, 0.62, 0.02), 2), wavelength=1.55), 2 * 13 - 4),
    # A wavelength sweep's pinned grid: every point between anchors a chain of its own.
    (STRIP, dict(wavelength=np.linspace(1.50, 1.60, 9)), 2 * 9),
])
def test_a_sweep_gives_the_serial_values_bit_for_bit_on_any_number_of_workers_and_every_run(factory, axes, guided):
    # Which points carry the anchors' correction, which are solved in full, and where each starts
    # warm from depend on the points and the anchors' results only: not on the worker count and
    # not on which worker finishes first.
    runs = [qv.sweep(factory, num_modes=2, progress=False, **axes, **kw)
            for kw in (dict(executor="serial"), dict(max_workers=2), dict(max_workers=3), dict(max_workers=3))]
    serial = runs[0]
    assert set(serial.status.values.ravel()) <= {"done", "inaccurate"}
    assert np.isfinite(serial.neff.values).sum() >= guided  # (TE1 below its cut-off at the narrow end)
    for ds in runs[1:]:
        assert len(set(ds.worker_pid.values.ravel().tolist())) > 1  # solved in parallel
        for var in ("neff", "neff_error", "te_fraction"):
            np.testing.assert_array_equal(ds[var].values, serial[var].values)
        assert (ds.label.values == serial.label.values).all() and (ds.status.values == serial.status.values).all()


@pytest.mark.filterwarnings("ignore::quorvane.errors.ModeCountWarning")
def test_a_mode_only_its_walls_keep_from_tol_keeps_its_own_grids_between_anchors(monkeypatch):
    # At 0.44 um TE1 lies just above the cladding (1.4459): its window's walls cost 1.9e-3 of its
    # 2.1e-3 estimate, and a solve by tol stops refining it there (only a wider window would help).
    # Between anchors (0.30 um without TE1, 0.46 um with it) the point keeps TE1 from its own two
    # grids, as its full solve does, and says it missed tol, rather than being solved again in full.
    carried = _spy_carried(monkeypatch)
    with pytest.warns(qv.AccuracyWarning, match="walls dominate"):
        ds = qv.sweep(lambda width: STRIP.replace(0, size=(width, 0.22)), width=[0.30, 0.44, 0.46],
                      wavelength=1.55, num_modes=3, executor="serial", progress=False)
    assert carried == [True]
    at = ds.sel(width=0.44)
    assert str(at.status.values) == "inaccurate" and "TE1" in str(at.reason.values)
    with pytest.warns(qv.AccuracyWarning, match="TE1"):
        full = qv.sweep(lambda width: STRIP.replace(0, size=(width, 0.22)), width=[0.44], wavelength=1.55,
                        num_modes=3, executor="serial", progress=False).sel(width=0.44)
    k = list(at.label.values).index("TE1")
    assert abs(at.neff.values[k] - full.neff.values[k]) < 1e-8  # the value of the full solve's own two grids
    assert at.neff_error.values[k] == pytest.approx(full.neff_error.values[k], rel=1e-6)
    tm0 = list(at.label.values).index("TM0")
    assert abs(at.neff.values[tm0] - full.neff.values[tm0]) <= at.neff_error.values[tm0]  # carried, within it
