"""Mode matching between solves (quorvane.tracking), and the import direction of the sweep's and files' modules.

The strip is solved on one coarse grid: what is checked is which mode is
which, not the discretisation.
"""

from __future__ import annotations


import numpy as np
import pytest

import quorvane as qv
from quorvane import tracking

pytest.importorskip("scipy.optimize")

COARSE = dict(tol=None, resolution=0.03, window=(-1.6, 1.6, -1.3, 1.3))


def strip(width: float) -> qv.CrossSection:
    return qv.CrossSection(background=1.444,
                           shapes=[qv.Rectangle(center=(0.0, 0.0), size=(width, 0.22), material=3.48)])


@pytest.fixture(scope="module")
def pair():
    """Three modes of two neighbouring widths (TE0, TM0, TE1: two mirror families)."""
    return list(qv.solve(strip(0.60), 1.55, 3, **COARSE)), list(qv.solve(strip(0.62), 1.55, 3, **COARSE))


def test_each_mode_is_found_again_among_a_neighbours_modes_in_any_order(pair):
    a, b = pair
    assert len({m.family for m in a}) > 1  # the families keep some pairs apart
    for order in ([0, 1, 2], [2, 0, 1], [1, 2, 0]):
        shuffled = [b[j] for j in order]
        found = tracking.match_modes(a, shuffled)
        assert [shuffled[j].label for j in found] == [m.label for m in a]
    # A mode missing from the candidates has no partner; the others keep theirs.
    assert tracking.match_modes(a, [b[2], b[0]]) == [1, None, 0]
    assert tracking.match_modes([], b) == []


def test_modes_of_another_mirror_family_are_never_matched(pair):
    a, b = pair
    other = [m for m in b if m.family != a[0].family]
    assert other and tracking.match_modes(a[:1], other) == [None]


def test_a_signature_overlaps_itself_on_any_box_and_its_orthogonal_partner_hardly(pair):
    a, _ = pair
    box = tracking.signature_box(a)
    x0, x1, y0, y1 = box
    wider = (x0 - 0.3, x1 + 0.2, y0 - 0.25, y1 + 0.1)  # other sample points: b is interpolated onto a's
    s, t = tracking.signature(a[0], box), tracking.signature(a[0], wider)
    assert s[2].shape == (2,) + tracking.SIGNATURE_POINTS and s[2].dtype == np.complex64
    assert tracking.signature_overlap(s, s) == pytest.approx(1.0, abs=1e-6)
    assert tracking.signature_overlap(s, t) > 0.99
    te0, te1 = (m for m in a if m.label in ("TE0", "TE1"))
    assert tracking.signature_overlap(tracking.signature(te0, box), tracking.signature(te1, box)) < 0.2


@pytest.mark.parametrize("o, pairs", [
    (np.array([[0.9, 0.8], [0.85, 0.1]]), [(0, 1), (1, 0)]),  # the largest total, not the largest entry first
    (np.array([[0.9, 0.2], [0.3, 0.4]]), [(0, 0)]),           # a pair below MATCH_THRESHOLD is no match
    (np.zeros((0, 3)), []),
])
def test_the_assignment_maximises_the_total_overlap_above_the_threshold(o, pairs):
    assert sorted(tracking.assign(o)) == pairs


@pytest.mark.parametrize("shape", [(1, 1), (3, 3), (4, 6), (6, 4), (7, 7)])
def test_the_assignment_reaches_the_best_total_of_all_permutations(shape):
    import itertools

    rng = np.random.default_rng(sum(shape))
    r, c = shape
    for trial in range(20):
        # overlaps with ties (rounded to tenths) as well as generic ones
        o = rng.random(shape) if trial % 2 else np.round(rng.random(shape), 1)
        pairs = tracking._max_assignment(o)
        assert len(pairs) == min(r, c)
        assert len({i for i, _ in pairs}) == len({j for _, j in pairs}) == min(r, c)
        if r <= c:
            best = max(sum(o[i, p[i]] for i in range(r)) for p in itertools.permutations(range(c), r))
        else:
            best = max(sum(o[p[j], j] for j in range(c)) for p in itertools.permutations(range(r), c))
        assert sum(o[i, j] for i, j in pairs) == pytest.approx(best, abs=1e-12)

