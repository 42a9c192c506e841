"""Mirror symmetry: the exact mirror planes of a cross-section, its families, and unfolding their fields.

Each mirror plane halves the window; every mode is even or odd about it, so
the solve splits into families, each on the reduced window with an electric
wall (E tangential = 0) or a magnetic wall (H tangential = 0) on the plane.
A family's fields are mirrored back onto the full window with the parity of
each component.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import shapely
import shapely.affinity

from ..geometry import CrossSection
from ..grid import Grid, at_midpoint
from ..raster import kept_regions
from .window import LAYER_WAVELENGTHS, _Axis, guide_box

if TYPE_CHECKING:
    from .grids import _FamilySolve

__all__: list[str] = []


# Off-diagonal entries below this share of a tensor's largest entry are rounding
# (a crystal turned by 90 or 180 degrees): they break no mirror symmetry that matters.
MIRROR_TENSOR_TOL = 1e-12


def _keeps_mirror(m, wavelength: float, axis: str) -> bool:
    """Whether ε and μ of ``m`` are unchanged by the mirror x -> -x (``axis`` "x") or y -> -y.

    The mirror M = diag(-1, 1, 1) maps a tensor T to M T M, which flips the
    sign of the entries coupling x to y and z (xy, yx, xz, zx): T is invariant
    only when they vanish. A crystal tilted in the x-z plane (optic axis
    between x and z) therefore has no x mirror plane but keeps the y one.
    """
    i = 0 if axis == "x" else 1
    for t in (m.epsilon(wavelength), m.permeability(wavelength)):
        scale = float(np.abs(t).max())
        off = [abs(t[i, j]) for j in range(3) if j != i] + [abs(t[j, i]) for j in range(3) if j != i]
        if max(off) > MIRROR_TENSOR_TOL * scale:
            return False
    return True


def _mirror_planes(cs: CrossSection, wavelength: float) -> tuple[float | None, float | None]:
    """Coordinates of the exact mirror planes x = x_s and y = y_s of the geometry, or None.

    Layers are clipped to a box about the guide that is larger than any window
    solve() chooses, so a substrate that extends far off to one side still counts
    as symmetric when it is so within reach of the mode.
    """
    if not cs.shapes:
        return None, None
    b = guide_box(cs, wavelength)
    keeps = [_keeps_mirror(m, wavelength, axis) for axis in ("x", "y") for m in cs.materials]
    keeps_x, keeps_y = all(keeps[:len(keeps) // 2]), all(keeps[len(keeps) // 2:])
    xs, ys = 0.5 * (b[0] + b[1]), 0.5 * (b[2] + b[3])
    half = LAYER_WAVELENGTHS * wavelength + max(b[1] - b[0], b[3] - b[2])
    clip = shapely.box(xs - half, ys - half, xs + half, ys + half)
    regions = [(m, g.intersection(clip)) for m, g in kept_regions(cs)]
    scale = max(b[1] - b[0], b[3] - b[2])
    out = []
    for axis, c, ok in (("x", xs, keeps_x), ("y", ys, keeps_y)):
        for _, g in regions if ok else ():
            if axis == "x":
                r = shapely.affinity.scale(g, xfact=-1.0, yfact=1.0, origin=(c, 0.0))
            else:
                r = shapely.affinity.scale(g, xfact=1.0, yfact=-1.0, origin=(0.0, c))
            if g.symmetric_difference(r).area > 1e-10 * max(g.area, scale * scale):
                ok = False
                break
        out.append(c if ok else None)
    return out[0], out[1]


def _families(planes) -> list[tuple[str | None, str | None]]:
    xs = ["E", "M"] if planes[0] is not None else [None]
    ys = ["M", "E"] if planes[1] is not None else [None]
    return [(px, py) for px in xs for py in ys]


def _family_name(px: str | None, py: str | None) -> str:
    if px is None and py is None:
        return "full"
    return f"x:{px or '-'} y:{py or '-'}"


def _plane_parity(component: str, axis: str, kind: str) -> int:
    """+1 or -1: the parity of ``component`` about a mirror plane normal to ``axis``.

    An electric wall keeps the normal E and the tangential H even; a magnetic
    wall keeps the tangential E and the normal H even.
    """
    is_e = component[0] == "e"
    normal = component[1] == axis
    even = (normal if is_e else not normal) if kind == "E" else (not normal if is_e else normal)
    return 1 if even else -1


def _unfold_axis(arr: np.ndarray, nodes: np.ndarray, component: str, axis: str, ax: _Axis):
    """Mirror a reduced-window array across the symmetry plane along ``axis`` (0 for x, 1 for y)."""
    k = 0 if axis == "x" else 1
    assert ax.plane is not None  # (only an axis with a mirror plane unfolds)
    par = _plane_parity(component, axis, ax.plane)
    # (the axis to the front: a 2-D array's transpose is np.moveaxis's view at a fraction of its cost)
    a = (arr if k == 0 else arr.T) if arr.ndim == 2 else np.moveaxis(arr, k, 0)
    mid = at_midpoint(component, "x" if axis == "x" else "y")
    if ax.plane_at == "lower":
        x0 = nodes[0]
        full_nodes = np.concatenate([2 * x0 - nodes[:0:-1], nodes])
        if mid:
            out = np.concatenate([par * a[::-1], a])
        else:
            a = a.copy()
            if par < 0:
                a[0] = 0.0
            out = np.concatenate([np.zeros_like(a[:1]), par * a[:0:-1], a])
    else:
        x1 = nodes[-1]
        full_nodes = np.concatenate([nodes, 2 * x1 - nodes[-2::-1]])
        if mid:
            out = np.concatenate([a, par * a[::-1]])
        else:
            out = np.concatenate([a, np.zeros_like(a[:1]), par * a[:0:-1]])
    return ((out if k == 0 else out.T) if out.ndim == 2 else np.moveaxis(out, 0, k)), full_nodes


def _unfold(fs: _FamilySolve, f: dict) -> tuple[dict, Grid]:
    """The fields of a reduced-window mode mirrored onto the full window, and its grid.

    Mode renormalises them to unit power on the full grid's own quadrature;
    the 2^(-1/2) per mirrored axis here is the continuum's share.
    """
    nodes = {"x": fs.grid.x, "y": fs.grid.y}
    out = dict(f)
    unfolded = 0
    for axis, ax in zip(("x", "y"), fs.axes):
        if ax.plane is None:
            continue
        new = {}
        for c, v in out.items():
            new[c], full = _unfold_axis(v, nodes[axis], c, axis, ax)
        out, nodes[axis] = new, full
        unfolded += 1
    if unfolded:
        s = 2.0 ** (-unfolded / 2)
        out = {c: v * s for c, v in out.items()}
    return out, Grid(nodes["x"], nodes["y"])
