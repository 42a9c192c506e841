"""Directional couplers: supermodes, coupling length and coupled-mode theory.

Two guides side by side exchange power. Solved together they have supermodes,
even and odd about the plane between them (``Mode.parity``, labels
"TE0 even" / "TE1 odd"); light launched in one guide of a symmetric pair beats
between the two supermodes and has crossed to the other guide after the
coupling length

    L_c = λ / (2 (n_even - n_odd)),

:func:`coupling_length`. :func:`transferred_power` gives the share that has
crossed after a length L.

:func:`coupled_mode_theory` takes the second route: the modes of each guide
solved alone, and the coupling between them from overlap integrals. With
(E_i, H_i) the mode of guide i in its own structure ε_i, normalised to
∫ (E_i × H_i)·z dA = 1 (unconjugated; the package's unit power for a lossless
mode), and the field of the coupler written as Σ_j a_j(z) (E_j, H_j), the
reciprocity theorem between that field and the backward mode of guide i
gives

    P da/dz = i (B P + K / 2) a,

    P_ij = ½ ∫ (E_i × H_j + E_j × H_i)·z dA                   (butt coupling, P_ii = 1),
    K_ij = k0/η0 ∫ (ε - ε_i) (E_ti·E_tj - (ε_j / ε) E_zi E_zj) dA  (coupling; K_ii the self term),

with B = diag(β_i), ε the coupler's permittivity (its diagonal entries, one
product per component) and k0/η0 = ω ε0 on the package's field scale (H in
the proportion E / η0, areas in µm², so K is in 1/µm). The factor ε_j / ε
carries Ez of guide j across the other guide's boundary with continuous
normal D. The supermodes are the eigenvectors of M = P⁻¹ (B P + K / 2): the
non-orthogonal theory, whose butt-coupling and self terms shift both
supermodes. For weak coupling (wide gaps) the two routes agree; at small
gaps the trial field, built only from the isolated modes, misses part of
the supermodes' shape, and the routes part (:func:`coupling_length_sweep`
gives both over the gap).

Examples
--------
>>> import quorvane as qv
>>> def coupler(gap, w=0.5):
...     x = (w + gap) / 2
...     return qv.CrossSection(1.444, [qv.Rectangle((-x, 0), (w, 0.22), 3.48),
...                                    qv.Rectangle((x, 0), (w, 0.22), 3.48)])
>>> modes = qv.solve(coupler(0.2), 1.55, 2, tol=None, resolution=0.04)
>>> modes.labels
['TE0 even', 'TE1 odd']
>>> 30 < qv.coupling_length(modes[0], modes[1]) < 45     # µm
True
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import numpy as np
import shapely
import shapely.affinity

from ..constants import ETA0
from ..errors import InputError
from ..geometry import CrossSection
from ..grid import bilinear
from ..modes import Mode, ModeSet
from ..overlaps import cross_power, lorentz_overlap
from ..solver import solve
from ..sweep import sweep

__all__ = ["coupling_length", "transferred_power", "supermode_pair", "CoupledModes", "coupled_mode_theory",
           "coupling_length_sweep", "plot_coupling_length"]

# A shape longer than this many wavelengths along x or y is a layer that every guide shares
# (a substrate, a slab to the window's edges), as solve() treats it.
_LAYER_WAVELENGTHS = 10.0


# ---------------------------------------------------------------------------
# The supermode route


def _check_mode(value: Any, what: str) -> Mode:
    if not isinstance(value, Mode):
        raise InputError(f"{what} must be a quorvane Mode (an element of a ModeSet), got {type(value).__name__}")
    return value


def coupling_length(mode_a: Mode, mode_b: Mode) -> float:
    """The coupling length λ / (2 |Re(n_a - n_b)|) of two supermodes, in µm.

    Over this length the two supermodes slip by a phase π, so light launched
    in one guide of a symmetric pair has crossed to the other one.

    Parameters
    ----------
    mode_a, mode_b : Mode
        The two supermodes of the beat, usually the even and the odd one of
        the same polarisation (:func:`supermode_pair`), at one wavelength.

    Returns
    -------
    float
        L_c in µm.

    Raises
    ------
    InputError
        When they are not modes, differ in wavelength, or have the same index.
    """
    a, b = _check_mode(mode_a, "mode_a"), _check_mode(mode_b, "mode_b")
    if not math.isclose(a.wavelength, b.wavelength, rel_tol=1e-12):
        raise InputError(f"mode_a and mode_b are at different wavelengths ({a.wavelength:g} and {b.wavelength:g} "
                         f"µm); give two supermodes of one solve")
    dn = abs(a.neff.real - b.neff.real)
    if not dn > 0:
        raise InputError("mode_a and mode_b have the same effective index, so they do not beat; give the even and "
                         "the odd supermode (qv.supermode_pair(modes)), not one mode twice")
    return a.wavelength / (2.0 * dn)


def transferred_power(mode_a: Mode, mode_b: Mode, length: Any) -> Any:
    """Share of the power launched in one guide of a symmetric pair found in the other after ``length`` µm.

    The launched guide's mode is (even + odd) / √2 and the other guide's
    (even - odd) / √2, so the crossed amplitude is (e^{iβ_a L} - e^{iβ_b L}) / 2:

        P_cross = [e^{-2 β_a'' L} + e^{-2 β_b'' L} - 2 e^{-(β_a'' + β_b'') L} cos(Δβ' L)] / 4,

    which is sin²(π L / (2 L_c)) for lossless supermodes (β'' = Im β is the
    amplitude loss of each). For an asymmetric pair use
    :meth:`CoupledModes.transferred_power`.

    Parameters
    ----------
    mode_a, mode_b : Mode
        The even and the odd supermode.
    length : float or array_like
        Coupler length(s) in µm, non-negative.

    Returns
    -------
    float or ndarray
        Of the shape of ``length``.
    """
    coupling_length(mode_a, mode_b)  # checks the pair
    length_arr = np.asarray(length, dtype=float)
    if not np.all(np.isfinite(length_arr)) or np.any(length_arr < 0):
        raise InputError(f"length must be non-negative lengths in µm, got {length!r}")
    k0 = 2.0 * math.pi / mode_a.wavelength
    ba, bb = k0 * mode_a.neff, k0 * mode_b.neff
    out = np.abs(np.exp(1j * ba * length_arr) - np.exp(1j * bb * length_arr)) ** 2 / 4.0
    return float(out) if out.ndim == 0 else out


def supermode_pair(modes: ModeSet | Sequence[Mode], polarization: str = "TE", order: int = 0) -> tuple[Mode, Mode]:
    """The ``order``-th even and odd supermode of ``polarization`` ("TE" or "TM"), in that order.

    Parameters
    ----------
    modes : ModeSet or sequence of Mode
        A solve of the coupled guides (solved with its mirror symmetry, the
        default, so that every mode knows its parity).
    polarization : {"TE", "TM"}
    order : int
        0 for the pair the guides' fundamental modes form, 1 for the next, ...

    Returns
    -------
    (Mode, Mode)
        The even and the odd supermode.
    """
    if polarization not in ("TE", "TM"):
        raise InputError(f"polarization must be 'TE' or 'TM', got {polarization!r}")
    if isinstance(order, bool) or not isinstance(order, (int, np.integer)) or order < 0:
        raise InputError(f"order must be a non-negative integer, got {order!r}")
    ranked = sorted(modes, key=lambda m: -m.neff.real)
    if any(m.parity is None for m in ranked):
        raise InputError("these modes carry no parity: solve the coupled guides with their mirror symmetry "
                         "(symmetry='auto', the default) on a cross-section whose mirror plane lies between the "
                         "guides")
    pol = [m for m in ranked if (m.te_fraction >= 0.5) == (polarization == "TE")]
    even = [m for m in pol if m.parity == "even"]
    odd = [m for m in pol if m.parity == "odd"]
    if len(even) <= order or len(odd) <= order:
        raise InputError(f"the solve holds {len(even)} even and {len(odd)} odd {polarization} supermodes, fewer "
                         f"than order={order} needs; raise num_modes (labels: {[m.label for m in ranked]})")
    return even[order], odd[order]


# ---------------------------------------------------------------------------
# The coupled-mode route


@dataclass(eq=False)
class CoupledModes:
    """Coupled-mode theory of parallel guides, from each guide's own mode.

    Attributes
    ----------
    wavelength : float
        µm.
    isolated : tuple of Mode
        The mode of each guide solved alone (the other guides replaced by the
        background, the shared layers kept).
    butt : ndarray
        P, the butt-coupling matrix ½ ∫ (E_i × H_j + E_j × H_i)·z dA of the
        unit-normalised isolated modes (ones on the diagonal).
    coupling : ndarray
        K, k0/η0 ∫ (ε - ε_i)(E_ti·E_tj - (ε_j/ε) E_zi E_zj) dA in 1/µm; row i
        is guide i's mode perturbed by the other guides, the diagonal the
        self terms.
    matrix : ndarray
        M = P⁻¹ (B P + K / 2) in 1/µm: da/dz = i M a for the amplitudes a of
        the isolated modes.
    neff : ndarray
        The supermodes' effective indices, eigenvalues of M / k0, highest
        real part first.
    vectors : ndarray
        Their amplitudes on the isolated modes (one column each).
    """

    wavelength: float
    isolated: tuple[Mode, ...]
    butt: np.ndarray
    coupling: np.ndarray
    matrix: np.ndarray
    neff: np.ndarray
    vectors: np.ndarray = field(repr=False)

    @property
    def kappa(self) -> complex:
        """The coupling coefficient √(M_01 M_10) of the first two guides, 1/µm.

        For two identical guides Δβ = 2κ between the supermodes.
        """
        return complex(np.sqrt(self.matrix[0, 1] * self.matrix[1, 0]))

    @property
    def coupling_length(self) -> float:
        """λ / (2 Re(n_0 - n_1)) of the two highest supermodes, µm."""
        dn = float(self.neff[0].real - self.neff[1].real)
        return self.wavelength / (2.0 * dn) if dn > 0 else math.inf

    def transferred_power(self, length: Any, launch: int = 0, target: int = 1) -> Any:
        """|a_target(L)|² when guide ``launch``'s mode enters with unit power: the share found in ``target``.

        a(L) = exp(i M L) a(0), with a(0) the unit vector of ``launch``.
        An asymmetric pair transfers only F = κ² / (κ² + δ²) at most, δ half
        the mismatch of the perturbed propagation constants.
        """
        n = len(self.isolated)
        for value, what in ((launch, "launch"), (target, "target")):
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 0 <= value < n:
                raise InputError(f"{what} must be a guide number from 0 to {n - 1}, got {value!r}")
        length_arr = np.asarray(length, dtype=float)
        if not np.all(np.isfinite(length_arr)) or np.any(length_arr < 0):
            raise InputError(f"length must be non-negative lengths in µm, got {length!r}")
        k0 = 2.0 * math.pi / self.wavelength
        v = self.vectors
        c = np.linalg.solve(v, np.eye(n)[:, launch])
        phase = np.exp(1j * k0 * self.neff[None, :] * length_arr.reshape(-1, 1))
        amp = (phase * c[None, :]) @ v[target, :]
        out = (np.abs(amp) ** 2).reshape(length_arr.shape)
        return float(out) if out.ndim == 0 else out

    def __repr__(self) -> str:
        return (f"CoupledModes({len(self.isolated)} guides at {self.wavelength:g} µm: neff "
                f"{', '.join(f'{n.real:.6f}' for n in self.neff)}, kappa {self.kappa.real:.4g} 1/µm, "
                f"L_c {self.coupling_length:.4g} µm)")


def _is_layer(shape: Any, wavelength: float) -> bool:
    x0, x1, y0, y1 = shape.bounds
    return max(x1 - x0, y1 - y0) >= _LAYER_WAVELENGTHS * wavelength


def _split_guides(cs: CrossSection, wavelength: float, guides: Any) -> list[list[int]]:
    """The shape indices of each guide: given, or the clusters of touching shapes that are not layers."""
    n = len(cs.shapes)
    if guides is None:
        free = [i for i, s in enumerate(cs.shapes) if not _is_layer(s, wavelength) and s.material != cs.background]
        clusters: list[set[int]] = []
        for i in free:
            g = cs.shapes[i].geometry()
            hit = [c for c in clusters if any(g.intersects(cs.shapes[j].geometry()) for j in c)]
            merged = {i}.union(*hit) if hit else {i}
            clusters = [c for c in clusters if c not in hit] + [merged]
        out = sorted((sorted(c) for c in clusters),
                     key=lambda c: min(cs.shapes[j].bounds[0] + cs.shapes[j].bounds[2] for j in c))
        if len(out) < 2:
            raise InputError(f"coupled_mode_theory found {len(out)} separate guide(s) in the cross-section (shapes "
                             f"that touch form one guide, layers longer than {_LAYER_WAVELENGTHS:g} wavelengths are "
                             f"shared); say which shapes form each guide, e.g. guides=[[1], [2]]")
        return out
    try:
        out = [[int(i) for i in g] for g in guides]
    except (TypeError, ValueError):
        raise InputError(f"guides must be a list of lists of shape indices, e.g. [[0], [1]], got {guides!r}") from None
    flat = [i for g in out for i in g]
    if len(out) < 2 or any(not g for g in out):
        raise InputError(f"guides needs at least two non-empty groups of shape indices, got {guides!r}")
    if any(not 0 <= i < n for i in flat) or len(set(flat)) != len(flat):
        raise InputError(f"guides must name distinct shape indices from 0 to {n - 1}, got {guides!r}")
    return out


def _isolated(cs: CrossSection, groups: list[list[int]], i: int) -> CrossSection:
    """Guide i alone: the other guides' shapes become background, painted first.

    Under every other shape a background shape changes no material, but it
    keeps the other guides' edges in the grid, so the isolated mode's tail
    is resolved where the coupling integrals need it.
    """
    others = {j for k, g in enumerate(groups) if k != i for j in g}
    ghosts = [dataclasses.replace(cs.shapes[j], material=cs.background)  # type: ignore[type-var]
              for j in sorted(others)]
    kept = [s for j, s in enumerate(cs.shapes) if j not in others]
    return CrossSection(cs.background, tuple(ghosts + kept))


def _permittivity(cs: CrossSection, x: np.ndarray, y: np.ndarray, wavelength: float) -> np.ndarray:
    """The diagonal entries (xx, yy, zz) of ε at the points x × y: shape (3, len(x), len(y))."""
    mats = cs.materials
    for m in mats:
        if not m.is_diagonal(wavelength):
            raise InputError(f"coupled_mode_theory takes diagonal media; {m.name} has off-diagonal permittivity "
                             f"entries: compare supermodes instead (qv.coupling_length)")
    diag = np.array([np.diag(m.epsilon(wavelength)) for m in mats])  # (materials, 3)
    X, Y = np.meshgrid(x, y, indexing="ij")
    index = cs.material_at(X, Y)
    return np.moveaxis(diag[index], -1, 0)


def _unit_fields(mode: Mode) -> dict:
    """E and H of ``mode`` at its cell centres, scaled so that ∫ (E × H)·z dA = 1 (unconjugated)."""
    c = {k: np.asarray(getattr(mode, k.upper()[0])[k[1]].values) for k in ("ex", "ey", "ez", "hx", "hy")}
    norm = _cross(c, c, mode.grid.cell_areas)
    s = 1.0 / np.sqrt(norm)
    return {k: v * s for k, v in c.items()}


def _on(fields: dict, src: Mode, host: Mode) -> dict:
    if src.grid == host.grid:
        return fields
    return {k: bilinear(src.x, src.y, v, host.x, host.y) for k, v in fields.items()}


def _cross(a: dict, b: dict, areas: np.ndarray) -> complex:
    """The reciprocity product ∫ (E_a × H_b)·z dA on shared points."""
    return cross_power(a, b, areas, conjugate=False)


def coupled_mode_theory(cross_section: CrossSection, wavelength: float, *, guides: Any = None,
                        mode: str | Sequence[str] = "TE0", num_modes: int | None = None,
                        extrapolate: bool = True, **solve_kwargs: Any) -> CoupledModes:
    """Supermodes of parallel guides from the modes of each guide alone (see the module's text).

    Parameters
    ----------
    cross_section : CrossSection
        The coupler: every guide, and the layers they share.
    wavelength : float
        µm.
    guides : list of lists of int, optional
        The shape indices that form each guide; the shapes not named are
        shared by all (a substrate, a slab under two ribs). Default: each
        cluster of touching shapes shorter than 10 wavelengths is a guide,
        ordered by position.
    mode : str or sequence of str
        The label of the mode of each guide alone that couples ("TE0",
        "TM0", ...): one for all guides or one per guide.
    num_modes : int, optional
        Modes solved per guide (default: enough to hold ``mode``).
    extrapolate : bool
        Extrapolate the overlaps P and K in the cell size (Richardson, from
        the finest grid of each guide's solve and the same mapping one level
        coarser, one more solve per guide). The isolated modes' evanescent
        tails decay on the grid at a rate that errs by O(h²), and the coupling
        across a gap s inherits that error times p s (p the decay rate); the
        indices are extrapolated by the solve, the overlaps only by this.
        On two 0.22 µm silicon slabs 0.5 µm apart, at the default ``tol``,
        the coupling length errs by 0.55 % without it and by 1e-5 with it
        (against the exact supermodes).
    **solve_kwargs
        Passed to :func:`quorvane.solve` for each guide (``tol``, ``resolution``, ...).

    Returns
    -------
    CoupledModes
    """
    if not isinstance(cross_section, CrossSection):
        raise InputError(f"cross_section must be a quorvane CrossSection, got {type(cross_section).__name__}")
    groups = _split_guides(cross_section, wavelength, guides)
    labels = [mode] * len(groups) if isinstance(mode, str) else list(mode)
    if len(labels) != len(groups) or not all(isinstance(m, str) for m in labels):
        raise InputError(f"mode must be one label ('TE0') or one per guide ({len(groups)} guides), got {mode!r}")
    structures = [_isolated(cross_section, groups, i) for i in range(len(groups))]
    # Two guides that are mirror images of each other: the second guide's mode is the
    # mirror image of the first one's, on the mirrored grid (half the solves).
    mirror = _mirror_between(structures, wavelength) if len(groups) == 2 and labels[0] == labels[1] else None
    fine: list[Mode] = []
    coarse: list[Mode] = []
    ratios: list[float] = []
    for i, label in enumerate(labels):
        if i == 1 and mirror is not None:
            fine.append(_mirrored(fine[0], structures[1], *mirror))
            if coarse:
                coarse.append(_mirrored(coarse[0], structures[1], *mirror))
            continue
        try:
            order = int(label[2:])
        except ValueError:
            order = -1
        if label[:2] not in ("TE", "TM") or order < 0:
            raise InputError(f"mode must be a label like 'TE0' or 'TM1', got {label!r}")
        count = num_modes if num_modes is not None else 2 * (order + 1)
        alone = structures[i]
        modes = solve(alone, wavelength, count, **solve_kwargs)
        fine.append(_pick(modes, label, i))
        # The nested grids of the picked mode's family (a family stops refining when its modes meet tol).
        family = fine[-1].family
        levels = [lv for lv in modes.info.get("levels") or [] if family in lv.get("grids", {family: 0})]
        if extrapolate and len(levels) >= 2:
            # The same call stopped one nested grid earlier: its finest grid is the
            # previous level of the same mapping, for Richardson extrapolation of the overlaps.
            refines = [lv.get("refine") for lv in levels]
            known = all(k is not None for k in refines)
            again = {**solve_kwargs, "levels": tuple(refines[:-1]) if known else len(levels) - 1}
            coarse.append(_pick(solve(alone, wavelength, count, **again), label, i))
            ratios.append((refines[-1] / refines[-2]) ** 2 if known else 4.0)
    if len(coarse) != len(fine) or len(set(ratios)) > 1:
        return _coupled(cross_section, groups, fine, wavelength)
    return _coupled(cross_section, groups, fine, wavelength, coarse=coarse, ratio=ratios[0])


def _mirror_between(structures: list[CrossSection], wavelength: float) -> tuple[str, float] | None:
    """(axis, coordinate) of a mirror plane that maps the first isolated structure onto the second, or None.

    The plane runs through the centre of the shapes that are not layers; layers
    are compared within a box far larger than any window about the guides.
    """
    a, b = structures
    for m in a.materials + b.materials:
        if not m.is_diagonal(wavelength):
            return None
    if not a.shapes:
        return None
    # Along each axis the shapes shorter than a layer fix the centre (all of them where none is).
    bounds = np.array([s.bounds for s in a.shapes])
    centre, extent = [], []
    for lo, hi in ((0, 1), (2, 3)):
        short = (bounds[:, hi] - bounds[:, lo]) < _LAYER_WAVELENGTHS * wavelength
        sel = bounds[short] if short.any() else bounds
        centre.append(0.5 * float(sel[:, lo].min() + sel[:, hi].max()))
        extent.append(float(sel[:, hi].max() - sel[:, lo].min()))
    cx, cy = centre
    size = max(extent)
    half = _LAYER_WAVELENGTHS * wavelength + size
    clip = shapely.box(cx - half, cy - half, cx + half, cy + half)
    ra = {m: g.intersection(clip) for m, g in a.regions()}
    rb = {m: g.intersection(clip) for m, g in b.regions()}
    if set(ra) != set(rb):
        return None
    for axis, c in (("x", cx), ("y", cy)):
        fx, fy = (-1.0, 1.0) if axis == "x" else (1.0, -1.0)
        origin = (c, 0.0) if axis == "x" else (0.0, c)
        if all(shapely.affinity.scale(g, xfact=fx, yfact=fy, origin=origin).symmetric_difference(rb[m]).area
               <= 1e-10 * max(g.area, size * size) for m, g in ra.items()):
            return axis, c
    return None


# Sign of each component under a mirror normal to x (or y): E is a polar vector,
# H an axial one, so E × H along z keeps its sign.
_MIRROR_SIGNS = {"x": {"ex": -1, "ey": 1, "ez": 1, "hx": 1, "hy": -1, "hz": -1},
                 "y": {"ex": 1, "ey": -1, "ez": 1, "hx": -1, "hy": 1, "hz": -1}}
_MID = {"x": frozenset(("ex", "hy", "hz")), "y": frozenset(("ey", "hx", "hz"))}


def _mirrored(mode: Mode, structure: CrossSection, axis: str, c: float) -> Mode:
    """The mirror image of ``mode`` about ``axis`` = c: a mode of the mirrored structure on the mirrored grid.

    A component at the cell midpoints along the axis is reversed; one on the
    node lines maps node i to node n - i, so the stored lower node goes to the
    upper wall (a zero the grid does not store; the field there is the
    window edge's, nought) and the upper wall's zero comes in at the lower one.
    """
    from ..grid import Grid

    k = 0 if axis == "x" else 1
    nodes = (mode.grid.x, mode.grid.y)
    mirrored_nodes = 2.0 * c - nodes[k][::-1]
    grid = Grid(mirrored_nodes, mode.grid.y) if axis == "x" else Grid(mode.grid.x, mirrored_nodes)
    fields = {}
    for name, values in mode.fields.items():
        v = np.flip(values, axis=k)
        if name not in _MID[axis]:
            v = np.roll(v, 1, axis=k)
            if k == 0:
                v[0, :] = 0.0
            else:
                v[:, 0] = 0.0
        fields[name] = _MIRROR_SIGNS[axis][name] * v
    # The package's phase: the largest electric entry real and positive.
    electric = np.concatenate([fields[c].ravel() for c in ("ex", "ey", "ez")])
    top = electric[np.argmax(np.abs(electric))]
    phase = abs(top) / top if top != 0 else 1.0
    fields = {name: v * phase for name, v in fields.items()}
    image = Mode(neff=mode.neff, neff_error=mode.neff_error, wavelength=mode.wavelength, grid=grid, fields=fields,
                 label=mode.label, family=mode.family, pml_fraction=mode.pml_fraction, residual=mode.residual,
                 info={**mode.info, "mirrored": (axis, c)})
    ModeSet([image], wavelength=mode.wavelength, cross_section=structure)
    return image


def _pick(modes: ModeSet, label: str, guide: int) -> Mode:
    try:
        return modes[label]
    except KeyError:
        raise InputError(f"guide {guide} alone has no {label} among its {len(modes)} modes ({modes.labels}); "
                         f"raise num_modes or pick another mode") from None


def _coupled(cs: CrossSection, groups: list[list[int]], isolated: list[Mode], wavelength: float,
             coarse: list[Mode] | None = None, ratio: float = 4.0) -> CoupledModes:
    """The coupled-mode matrices from the isolated modes; with ``coarse``, extrapolated in the cell size.

    ``ratio``: the square of the coarse grid's step over the fine one's (4 when the cells halve).
    """
    n = len(groups)
    k0 = 2.0 * math.pi / wavelength
    butt, coupling = _overlaps(cs, groups, isolated, wavelength)
    if coarse is not None:
        # Grids of one mapping, steps h and h/r: the overlaps err by c h², so
        # (r² f(h/r) - f(h)) / (r² - 1), (4 f(h/2) - f(h)) / 3 when the cells halve.
        # Each solve fixes a mode's sign (phase) by its own largest entry, which may
        # differ between the two grids: the coarse modes take the fine ones' phase first.
        phases = [_phase_to(c, f) for c, f in zip(coarse, isolated)]
        butt_c, coupling_c = _overlaps(cs, groups, coarse, wavelength, phases)
        butt, coupling = (ratio * butt - butt_c) / (ratio - 1.0), (ratio * coupling - coupling_c) / (ratio - 1.0)
    beta = np.diag([k0 * m.neff for m in isolated])
    matrix = np.linalg.solve(butt, beta @ butt + coupling / 2.0)
    values, vectors = np.linalg.eig(matrix)
    order = np.argsort(-values.real)
    return CoupledModes(wavelength=float(wavelength), isolated=tuple(isolated), butt=butt, coupling=coupling,
                        matrix=matrix, neff=values[order] / k0, vectors=vectors[:, order])


def _phase_to(mode: Mode, reference: Mode) -> complex:
    """The unit factor that makes the Lorentz overlap of ``mode`` with ``reference`` real and positive."""
    s = lorentz_overlap(mode, reference)
    return complex(abs(s) / s) if s != 0 else 1.0


def _overlaps(cs: CrossSection, groups: list[list[int]], isolated: list[Mode],
              wavelength: float, phases: Sequence[complex] | None = None) -> tuple[np.ndarray, np.ndarray]:
    """P (butt coupling) and K (coupling, 1/µm) of the isolated modes (times ``phases``) on their grids."""
    n = len(groups)
    k0 = 2.0 * math.pi / wavelength
    structures = [_isolated(cs, groups, i) for i in range(n)]
    unit = [_unit_fields(m) for m in isolated]
    if phases is not None:
        unit = [{k: v * p for k, v in u.items()} for u, p in zip(unit, phases)]
    butt = np.eye(n, dtype=complex)
    for i in range(n):
        for j in range(i + 1, n):
            # Each half of the symmetric product on both modes' grids: the field
            # that jumps at its own core's edges is used on its own samples once each.
            total = 0.0j
            for host in (isolated[i], isolated[j]):
                fi, fj = _on(unit[i], isolated[i], host), _on(unit[j], isolated[j], host)
                total += 0.5 * (_cross(fi, fj, host.grid.cell_areas) + _cross(fj, fi, host.grid.cell_areas))
            butt[i, j] = butt[j, i] = total / 2.0
    coupling = np.zeros((n, n), dtype=complex)
    for k in range(n):
        # ε - ε_i vanishes outside the other guides; over guide k it is integrated on the grid of
        # guide k's own mode, whose node lines follow its edges, with the other modes' smooth tails
        # interpolated onto it.
        host = isolated[k]
        xs, ys = host.x, host.y
        inside = np.zeros(host.grid.shape, dtype=bool)
        X, Y = np.meshgrid(xs, ys, indexing="ij")
        for j in groups[k]:
            inside |= shapely.contains_xy(cs.shapes[j].geometry(), X, Y)
        eps = _permittivity(cs, xs, ys, wavelength)
        eps_own = [_permittivity(s, xs, ys, wavelength) for s in structures]
        fields = [_on(unit[j], isolated[j], host) for j in range(n)]
        w = host.grid.cell_areas * inside
        for i in range(n):
            if i == k:
                continue
            d = eps - eps_own[i]
            fi = fields[i]
            for j in range(n):
                fj = fields[j]
                carried = eps_own[j][2] / eps[2]
                integrand = (d[0] * fi["ex"] * fj["ex"] + d[1] * fi["ey"] * fj["ey"]
                             - d[2] * carried * fi["ez"] * fj["ez"])
                coupling[i, j] += k0 / ETA0 * complex(np.sum(w * integrand))
    return butt, coupling


# ---------------------------------------------------------------------------
# Over the gap


def coupling_length_sweep(coupler: Callable[..., CrossSection], gap: Any, wavelength: float, *,
                          polarization: str = "TE", order: int = 0, num_modes: int | None = None,
                          cmt: bool = True, guides: Any = None, solve_kwargs: dict | None = None,
                          **sweep_kwargs: Any):
    """L_c against the gap, from the supermodes and (``cmt=True``) from coupled-mode theory.

    Parameters
    ----------
    coupler : callable
        ``coupler(gap=g)`` returns the cross-section of the coupler at gap g (µm).
    gap : array_like
        The gaps, µm.
    wavelength : float
        µm.
    polarization : {"TE", "TM"}
    order : int
        Which pair of supermodes (0: the one the guides' fundamental modes form).
    num_modes : int, optional
        Supermodes solved per gap; default enough for the pair (2 for TE0).
    cmt : bool
        Also solve each guide alone at every gap and compute the coupled-mode
        route (serially, two solves per gap).
    guides : optional
        The shapes of each guide, for the coupled-mode route (see
        :func:`coupled_mode_theory`).
    solve_kwargs : dict, optional
        Settings of every solve (``tol``, ``resolution``, ...).
    **sweep_kwargs
        Passed to :func:`quorvane.sweep` (``executor``, ``progress``, ``checkpoint``).

    Returns
    -------
    xarray.Dataset
        Over ``gap``: ``n_even``, ``n_odd``, ``coupling_length`` (µm), and
        with ``cmt`` ``n_even_cmt``, ``n_odd_cmt``, ``coupling_length_cmt``,
        ``kappa_cmt`` (1/µm). A gap whose pair was not found is NaN.
    """
    import xarray as xr

    if polarization not in ("TE", "TM"):
        raise InputError(f"polarization must be 'TE' or 'TM', got {polarization!r}")
    if isinstance(order, bool) or not isinstance(order, (int, np.integer)) or order < 0:
        raise InputError(f"order must be a non-negative integer, got {order!r}")
    gaps = np.atleast_1d(np.asarray(gap, dtype=float))
    if gaps.ndim != 1 or not np.all(np.isfinite(gaps)) or np.any(gaps <= 0):
        raise InputError(f"gap must be positive gaps in µm, got {gap!r}")
    kwargs = dict(solve_kwargs or {})
    count = num_modes if num_modes is not None else (2 if (polarization, order) == ("TE", 0) else 4 * (order + 1))
    res = sweep(coupler, gap=gaps, wavelength=wavelength, num_modes=count, solve_kwargs=kwargs, **sweep_kwargs)
    neff = res.neff.real.squeeze("wavelength", drop=True) if "wavelength" in res.neff.dims else res.neff.real
    label = res.label.squeeze("wavelength", drop=True) if "wavelength" in res.label.dims else res.label
    n_even = np.full(gaps.size, np.nan)
    n_odd = np.full(gaps.size, np.nan)
    for g in range(gaps.size):
        rows = sorted(((float(neff.values[g, m]), str(label.values[g, m])) for m in range(neff.sizes["mode"])
                       if str(label.values[g, m]).startswith(polarization)), reverse=True)
        even = [n for n, lab in rows if lab.endswith(" even")]
        odd = [n for n, lab in rows if lab.endswith(" odd")]
        if len(even) > order and len(odd) > order:
            n_even[g], n_odd[g] = even[order], odd[order]
    data = {"n_even": n_even, "n_odd": n_odd, "coupling_length": wavelength / (2.0 * (n_even - n_odd))}
    attrs = {"long_name": {"n_even": "effective index of the even supermode",
                           "n_odd": "effective index of the odd supermode",
                           "coupling_length": "coupling length from the supermodes, lambda / (2 (n_even - n_odd))"}}
    if cmt:
        routes = [coupled_mode_theory(coupler(gap=float(g)), wavelength, guides=guides,
                                      mode=f"{polarization}{order}", **kwargs) for g in gaps]
        data["n_even_cmt"] = np.array([r.neff[0].real for r in routes])
        data["n_odd_cmt"] = np.array([r.neff[1].real for r in routes])
        data["coupling_length_cmt"] = np.array([r.coupling_length for r in routes])
        data["kappa_cmt"] = np.array([r.kappa.real for r in routes])
        attrs["long_name"].update({"n_even_cmt": "even supermode index from coupled-mode theory",
                                   "n_odd_cmt": "odd supermode index from coupled-mode theory",
                                   "coupling_length_cmt": "coupling length from coupled-mode theory",
                                   "kappa_cmt": "coupling coefficient from coupled-mode theory"})
    units = {"coupling_length": "µm", "coupling_length_cmt": "µm", "kappa_cmt": "1/µm"}
    ds = xr.Dataset({k: xr.DataArray(v, dims="gap", attrs={"long_name": attrs["long_name"][k],
                                                            "units": units.get(k, "1")})
                     for k, v in data.items()},
                    coords={"gap": xr.DataArray(gaps, dims="gap", attrs={"units": "µm"})},
                    attrs={"wavelength": float(wavelength), "polarization": polarization, "order": int(order)})
    return ds


def plot_coupling_length(table: Any, ax: Any = None):
    """L_c against the gap on a log axis, both routes where the table has them.

    Parameters
    ----------
    table : xarray.Dataset
        From :func:`coupling_length_sweep`.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes
    """
    import matplotlib.pyplot as plt

    if not hasattr(table, "data_vars") or "coupling_length" not in table:
        raise InputError("plot_coupling_length takes the Dataset of qv.coupling_length_sweep")
    if ax is None:
        _, ax = plt.subplots(figsize=(6, 3.5))
    gaps = table["gap"].values
    ax.semilogy(gaps, table["coupling_length"].values, "o-", label="supermodes")
    if "coupling_length_cmt" in table:
        ax.semilogy(gaps, table["coupling_length_cmt"].values, "s--", label="coupled-mode theory")
    ax.set_xlabel("gap (µm)")
    ax.set_ylabel("coupling length $L_c$ (µm)")
    pol = table.attrs.get("polarization", "")
    ax.set_title(f"{pol}{table.attrs.get('order', '')} coupler at {table.attrs.get('wavelength', float('nan')):g} µm")
    ax.legend()
    return ax
