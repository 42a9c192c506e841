"""The pre-solve's families: the secondary families' lowered guess finds what the guide's index finds."""

from __future__ import annotations

import importlib
import math

import numpy as np
import pytest

import quorvane as qv

WL = 1.55
SI, OX = 3.48, 1.444

presolve_module = importlib.import_module("quorvane.solver.presolve")
solver_module = importlib.import_module("quorvane.solver")


class _Stop(Exception):
    pass


def _presolve_of(cs: qv.CrossSection, num_modes: int, monkeypatch: pytest.MonkeyPatch):
    """The pre-solve of ``qv.solve(cs, WL, num_modes)`` (the solve stops right after it)."""
    seen = []
    original = solver_module.presolve

    def spy(*args, **kwargs):
        seen.append(original(*args, **kwargs))
        raise _Stop

    with monkeypatch.context() as m:
        m.setattr(solver_module, "presolve", spy)
        with pytest.raises(_Stop):
            qv.solve(cs, WL, num_modes)
    return seen[0]


def _spectrum(pre) -> dict[str, list[tuple[float, str | None]]]:
    """Each family's eigenvalues (Re neff) and what the classification made of them."""
    out = {}
    for name, fs in pre.pre.items():
        out[name] = [(float(z.real), presolve_module._classify(fs, m)[0]) for m, z in enumerate(fs.neff)]
    return out


def _same(a, b, tol: float = 1e-7) -> bool:
    """The same eigenpairs in every family (indices to ``tol``, the same classification), the same wanted."""
    sa, sb = _spectrum(a), _spectrum(b)
    if list(sa) != list(sb) or [w[1:] for w in a.wanted] != [w[1:] for w in b.wanted]:
        return False
    return all(len(sa[k]) == len(sb[k]) and all(abs(x - y) < tol and c == d for (x, c), (y, d) in zip(sa[k], sb[k]))
               for k in sa)


STRUCTURES = {
    "strip": ([qv.Rectangle((0, 0), (0.5, 0.22), SI)], 2),
    "coupler (odd supermode in a secondary family)": ([qv.Rectangle((-0.325, 0), (0.45, 0.22), SI),
                                                       qv.Rectangle((0.325, 0), (0.45, 0.22), SI)], 2),
    "wide strip, four modes": ([qv.Rectangle((0, 0), (1.2, 0.22), SI)], 4),
    "square, a degenerate pair": ([qv.Rectangle((0, 0), (0.4, 0.4), SI)], 4),
}


@pytest.mark.parametrize("name", list(STRUCTURES))
def test_secondary_families_find_at_their_lowered_guess_what_the_guides_index_finds(name, monkeypatch):
    # Families other than the quasi-TE and quasi-TM ones are solved with the guess just above the
    # primaries' highest candidate; every family must return the eigenpairs (to the pre-solve's
    # Arnoldi tolerance) and the solve the wanted modes that the guess at the guide's index gives.
    shapes, n = STRUCTURES[name]
    cs = qv.CrossSection(OX, shapes)
    lowered = _presolve_of(cs, n, monkeypatch)
    monkeypatch.setattr(presolve_module, "SECONDARY_GUESS_MARGIN", math.inf)  # (every family at the guide's index)
    full = _presolve_of(cs, n, monkeypatch)
    assert len(lowered.pre) == 4
    assert _same(lowered, full), (_spectrum(lowered), _spectrum(full))
    for primary in ("x:E y:M", "x:M y:E"):  # (solved as before: the same call, the same bits)
        assert np.array_equal(lowered.pre[primary].neff, full.pre[primary].neff)


def test_a_secondary_family_reaching_above_its_lowered_guess_is_solved_again_at_the_guides_index(monkeypatch):
    # A guess inside a family's spectrum returns the modes nearest it and misses the top ones; one
    # of them coming out above the guess shows it. With the lowered guess pulled down to about 1.400,
    # among the strip's (E, E) and (M, M) box modes (their tops 1.444 and 1.506 on the coarse grid),
    # both families must be solved again at the guide's index and find what it finds.
    cs = qv.CrossSection(OX, [qv.Rectangle((0, 0), (0.5, 0.22), SI)])
    monkeypatch.setattr(presolve_module, "SECONDARY_GUESS_MARGIN", math.inf)
    full = _presolve_of(cs, 2, monkeypatch)
    top = full.wanted[0][0]
    monkeypatch.setattr(presolve_module, "SECONDARY_GUESS_MARGIN", (1.400 - top) / (SI - OX))
    low = _presolve_of(cs, 2, monkeypatch)
    assert _same(low, full), (_spectrum(low), _spectrum(full))
