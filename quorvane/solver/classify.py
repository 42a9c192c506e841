"""Which eigenpairs are modes: PML and wall-line solutions, layer modes, the floors of guidance, shortfalls.

An eigenpair living in the PML or on the zero-field wall's line of unknowns
is not a mode of the structure, nor one whose field lies away from the guide.
Between walls no eigenpair at or below a floor is guided: the background
index, the index of a medium reaching a wall, the index of the mode a layer
crossing the walls guides on its own. Each rejection keeps its reason.
"""

from __future__ import annotations

import math
import warnings

import numpy as np

from ..errors import AccuracyWarning, ModeCountWarning
from ..modes import ModeSet
from .grids import _FamilySolve

__all__: list[str] = []


# An eigenpair is a PML mode when more than this share of its transverse
# electric energy sits inside the layer, and a wall-line solution when more
# than this share sits on the lower wall's line of unknowns.
PML_FRACTION_LIMIT = 0.25
WALL_FRACTION_LIMIT = 0.5


# ... and a mode of a layer (a substrate, a wide slab) rather than of the guide
# when less than this share lies within a quarter wavelength of the guide's shapes.
GUIDE_FRACTION_LIMIT = 0.1
# A PML mode: more than PML_FRACTION_LIMIT in the layer and less than this near the guide.
PML_GUIDE_LIMIT = 0.2


def _field_decay(fs: _FamilySolve, m: int, box) -> tuple[float, float]:
    """Decay constants (1/µm) of mode m's transverse energy away from ``box`` along x and y.

    The energy per column (per row) outside the box is fitted by exp(-2 gamma d)
    over the inner two thirds of the cladding, where the walls do not yet bend
    the tail; inf when there is nothing to fit.
    """
    f = fs.fields[m]
    w = fs.grid.cell_areas * (np.abs(f["ex"]) ** 2 + np.abs(f["ey"]) ** 2)
    out = []
    for prof, pos, lo, hi, edge_lo, edge_hi in ((w.sum(axis=1), fs.grid.x_mid, box[0], box[1], fs.grid.x[0], fs.grid.x[-1]),
                                                (w.sum(axis=0), fs.grid.y_mid, box[2], box[3], fs.grid.y[0], fs.grid.y[-1])):
        gamma = math.inf
        peak = prof.max() if prof.size else 0.0
        for sel, dist in (((pos > hi) & (pos < hi + (edge_hi - hi) * 2 / 3), pos - hi),
                          ((pos < lo) & (pos > lo - (lo - edge_lo) * 2 / 3), lo - pos)):
            ok = sel & (prof > 1e-20 * peak)
            if ok.sum() >= 3 and np.ptp(dist[ok]) > 0:
                slope = np.polyfit(dist[ok], np.log(prof[ok] / peak), 1)[0]
                if slope < 0:
                    gamma = min(gamma, -slope / 2)
        out.append(gamma)
    return out[0], out[1]


def _classify(fs: _FamilySolve, m: int) -> tuple[str | None, float]:
    """Why eigenpair m of a family solve is not a mode (None if it is one) and its PML fraction."""
    found = fs.classified.get(m)
    if found is None:
        found = fs.classified[m] = _classify_pair(fs, m)
    return found


def _classify_pair(fs: _FamilySolve, m: int) -> tuple[str | None, float]:
    f = fs.fields[m]
    a = fs.grid.cell_areas
    w = a * (np.abs(f["ex"]) ** 2 + np.abs(f["ey"]) ** 2)
    total = float(w.sum())
    if not total > 0:
        return "zero field", 0.0
    px, py = fs.npml
    ax, ay = fs.axes
    pml_fraction = 0.0
    if px or py:  # (without a layer no cell is in one)
        mask = np.zeros(fs.grid.shape, dtype=bool)
        if px:
            if ax.pml_upper:
                mask[-px:, :] = True
            if ax.pml_lower:
                mask[:px, :] = True
        if py:
            if ay.pml_upper:
                mask[:, -py:] = True
            if ay.pml_lower:
                mask[:, :py] = True
        pml_fraction = float(w[mask].sum()) / total if mask.any() else 0.0
    # Lines of unknowns that the zero-field lower wall decouples from the x (or y) derivative.
    wall = 0.0
    # (an axis of one cell has no derivative along it, hence no such line)
    if not ax.pmc and fs.grid.nx > 1:
        wall += float((a[0, :] * np.abs(f["ey"][0, :]) ** 2).sum())
    if not ay.pmc and fs.grid.ny > 1:
        wall += float((a[:, 0] * np.abs(f["ex"][:, 0]) ** 2).sum())
    if wall / total > WALL_FRACTION_LIMIT:
        return "wall-line solution of the zero-field lower wall", pml_fraction
    guide_share = 1.0
    if fs.guide is not None:
        gx0, gx1, gy0, gy1 = fs.guide
        xm, ym = fs.grid.x_mid, fs.grid.y_mid
        inside = ((xm >= gx0) & (xm <= gx1))[:, None] & ((ym >= gy0) & (ym <= gy1))[None, :]
        # (a mirror-reduced window holds the same share as the full one)
        total = float(w.sum())
        guide_share = float(w[inside].sum()) / total if total > 0 else 0.0
    # A leaky mode carries its radiation through the layer too, so a share in the
    # PML alone does not condemn it: a PML mode also has next to nothing at the guide.
    if pml_fraction > PML_FRACTION_LIMIT and guide_share < PML_GUIDE_LIMIT:
        return f"PML mode ({pml_fraction:.0%} of its energy in the layer)", pml_fraction
    if guide_share < GUIDE_FRACTION_LIMIT:
        return "mode of a layer or substrate, not of the guide", pml_fraction
    return None, pml_fraction


def _floors(n_bg: float, edge: tuple[float, float], n_lat, pml, uniform: str | None = None
            ) -> list[tuple[float, str]]:
    """Indices at or below which an eigenpair between walls is not guided, each with its reason.

    Below the background it radiates into the cladding; below a medium that
    reaches a wall without a PML (a substrate) it radiates into that medium;
    below the mode a layer crossing the walls guides on its own (a rib's slab)
    it leaks sideways into the layer, and between walls is a harmonic of the
    layer's mode. ``edge`` holds the highest index at the x walls and at the
    y walls that a mode can radiate into (with metals: of the non-metal media
    there, see metals.radiation_index); along the axis of invariance
    ``uniform`` there are no walls, only the one cell across.
    """
    out = [(n_bg, f"below the background index {n_bg:.4f}: radiates, not guided")]
    for axis, n_e, nl, leak in zip("xy", edge, n_lat, pml):
        if leak or axis == uniform:
            continue
        if n_e > n_bg:
            out.append((n_e, f"below the index {n_e:.4f} of the medium at the window's {axis} walls: "
                             f"radiates into it, not guided"))
        if nl is not None:
            out.append((nl, f"below the index {nl:.4f} of the mode the layer crossing the window guides on "
                            f"its own: a harmonic of that layer mode between the walls (it leaks sideways "
                            f"into the layer), not guided"))
    return out


def _not_guided_reason(neff_re: float, floors) -> str:
    """The reason of the highest floor at or above ``neff_re``."""
    return max((f for f in floors if neff_re <= f[0]), key=lambda f: f[0])[1]


def _floor_name(n_floor: float, floors) -> str:
    text = max(floors, key=lambda f: f[0])[1]
    return text.split(":")[0].replace("below the ", "")


def _warn_shortfalls(modes: ModeSet, num_modes: int, tol: float | None, n_levels: int, fixed: bool,
                     window_error: float, uniform: str | None, stopped_by: str | None = None,
                     spares: int = 0) -> None:
    """Say when fewer modes exist than were asked for, and which returned modes miss ``tol``.

    ``spares``: the lowest modes are tracking spares (solver.spares), whose tol is not asked.
    """
    if len(modes) < num_modes:
        what = (f"a stack of layers invariant along {uniform}, solved as such (no field variation along it), "
                if uniform else "")
        warnings.warn(f"{what}the structure guides {len(modes)} mode{'s' if len(modes) != 1 else ''} "
                      f"({', '.join(modes.labels)}) at {modes.wavelength:g} µm, fewer than num_modes={num_modes}; "
                      f"modes.info['guided_modes'] holds the count", ModeCountWarning, stacklevel=3)
    if tol is None or fixed or n_levels < 2:
        return
    checked = list(modes)[:num_modes - spares] if len(modes) >= num_modes else list(modes)
    missed = [m for m in checked if not m.neff_error <= tol]
    if missed:
        worst = max(m.neff_error for m in missed)
        names = ", ".join(f"{m.label} {m.neff_error:.1e}" for m in missed)
        if stopped_by:  # the next grid would not fit: more levels cannot help
            advice = (f"the next nested grid was not solved: {stopped_by}; loosen tol, shrink the window, "
                      f"or allow more memory with max_memory")
        else:
            advice = (f"raise max_levels (each level costs about 4-8 times the last), or widen the window if "
                      f"its walls dominate ({window_error:.1e})")
        warnings.warn(f"tol={tol:g} not reached after {n_levels} nested grids: the estimated error is "
                      f"{worst:.1e} ({names}); {advice}", AccuracyWarning, stacklevel=3)
