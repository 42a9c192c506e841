"""Shapes and cross-sections: what the waveguide is made of, in µm.

A :class:`CrossSection` is a background material plus an ordered list of
shapes, each filled with one material; a later shape covers the earlier ones
where they overlap. Shapes are frozen dataclasses (hashable, comparable and
picklable), so a cross-section can be sent to worker processes and varied with
:meth:`CrossSection.replace` in a sweep.

Examples
--------
>>> import quorvane as qv
>>> strip = qv.CrossSection(background=1.444,
...                         shapes=[qv.Rectangle(center=(0, 0), size=(0.5, 0.22), material=3.48)])
>>> wider = strip.replace(0, size=(0.6, 0.22))
>>> wider.shapes[0].size
(0.6, 0.22)
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from typing import Any, Iterable, Literal, cast

import numpy as np
import shapely
import shapely.affinity
import shapely.geometry
from shapely.geometry.base import BaseGeometry

from .errors import InputError
from .material_library import as_material
from .materials import Material

__all__ = ["LAYER_WAVELENGTHS", "guide_bounds", "Shape", "Rectangle", "Polygon", "Circle", "Region", "CrossSection"]

#: A shape longer than this many wavelengths along an axis is a layer (a slab, a substrate, a cladding stack)
#: along it: the solve neither widens its window for it nor centres on it, and it may run through the window's
#: edges; a mirror plane's test for "between guides" looks across the shorter shapes only.
LAYER_WAVELENGTHS = 10.0


def guide_bounds(bounds: np.ndarray, wavelength: float) -> tuple[float, float, float, float]:
    """Bounding box (x_min, x_max, y_min, y_max) of the guiding shapes among shapes of these ``bounds`` (rows).

    Along each axis the shapes shorter than LAYER_WAVELENGTHS wavelengths
    count; when every shape is longer (a slab), all of them do. A layer
    along the other axis (a slab or a substrate, short across itself) counts
    only where it touches the compact shapes, short along both axes (a rib's
    slab): one apart from them, a substrate of finite thickness under a buried
    oxide, is the guide's surroundings, which a window may cut, as it cuts a
    thicker one. Counted, it made the window hold the whole substrate, whose
    own modes lay above the guide's: a strip over a 1 µm oxide on a 10 µm
    silicon substrate found no guided mode, and its modes were named as
    supermodes of two guides.
    """
    b = np.asarray(bounds, dtype=float)
    layer = LAYER_WAVELENGTHS * wavelength
    long_x, long_y = (b[:, 1] - b[:, 0]) >= layer, (b[:, 3] - b[:, 2]) >= layer
    compact = ~long_x & ~long_y
    out: list[float] = []
    for lo, hi, along, across in ((0, 1, long_x, long_y), (2, 3, long_y, long_x)):
        short = ~along
        if compact.any():
            c_lo, c_hi = b[compact, lo].min(), b[compact, hi].max()
            eps = 1e-9 * max(c_hi - c_lo, 1.0)
            short = short & ~(across & ((b[:, hi] < c_lo - eps) | (b[:, lo] > c_hi + eps)))
        sel = b[short] if short.any() else b
        out += [float(sel[:, lo].min()), float(sel[:, hi].max())]
    return out[0], out[1], out[2], out[3]


def _pair(value: Any, what: str) -> tuple[float, float]:
    try:
        a, b = value
        if isinstance(a, bool) or isinstance(b, bool):  # float(True) is 1.0: a flag, not a length
            raise TypeError
        out = (float(a), float(b))
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a pair of numbers (µm), got {value!r}") from None
    if not all(math.isfinite(v) for v in out):
        raise InputError(f"{what} must be finite, got {value!r}")
    return out


def _positive(value: Any, what: str) -> float:
    try:
        if isinstance(value, bool):
            raise TypeError
        v = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a number (µm), got {value!r}") from None
    if not (math.isfinite(v) and v > 0):
        raise InputError(f"{what} must be positive and finite, got {value!r}; give a size in µm")
    return v


class Shape:
    """A region of the cross-section filled with one material.

    Subclasses give :meth:`geometry` (a shapely polygon in µm) and the
    coordinates of their axis-aligned edges (:meth:`edges`), on which a grid
    places node lines.
    """

    material: Material

    def geometry(self) -> BaseGeometry:  # pragma: no cover - abstract
        """The shape as a shapely polygon in µm."""
        raise NotImplementedError

    def edges(self) -> tuple[tuple[float, ...], tuple[float, ...]]:
        """x coordinates of the vertical edges and y coordinates of the horizontal edges (µm)."""
        return _axis_edges(self.geometry())

    @property
    def bounds(self) -> tuple[float, float, float, float]:
        """(x_min, x_max, y_min, y_max) in µm."""
        x0, y0, x1, y1 = self.geometry().bounds
        return (x0, x1, y0, y1)

    def min_feature(self) -> float:
        """The thinnest dimension of the shape (µm): its smaller bounding-box side."""
        x0, x1, y0, y1 = self.bounds
        return min(x1 - x0, y1 - y0)


def _axis_edges(geom: BaseGeometry) -> tuple[tuple[float, ...], tuple[float, ...]]:
    xs: set[float] = set()
    ys: set[float] = set()
    for part in shapely.get_parts(shapely.get_rings(geom) if geom.geom_type.endswith("Polygon") else geom):
        c = np.asarray(part.coords)
        if c.shape[0] < 2:
            continue
        a, b = c[:-1], c[1:]
        span = max(np.ptp(c[:, 0]), np.ptp(c[:, 1]), 1e-300)
        vert = np.abs(a[:, 0] - b[:, 0]) <= 1e-12 * span
        horiz = np.abs(a[:, 1] - b[:, 1]) <= 1e-12 * span
        xs.update(a[vert, 0].tolist())
        ys.update(a[horiz, 1].tolist())
    return tuple(sorted(xs)), tuple(sorted(ys))


@dataclass(frozen=True)
class Rectangle(Shape):
    """An axis-aligned rectangle.

    Parameters
    ----------
    center : (float, float)
        Centre (µm).
    size : (float, float)
        Width along x and height along y (µm).
    material : Material, str or complex
        Its material (a library name or a constant index is accepted).
    """

    center: tuple[float, float]
    size: tuple[float, float]
    material: Material

    def __post_init__(self) -> None:
        object.__setattr__(self, "center", _pair(self.center, "Rectangle center"))
        w, h = _pair(self.size, "Rectangle size")
        _positive(w, "Rectangle width (size[0])")
        _positive(h, "Rectangle height (size[1])")
        object.__setattr__(self, "size", (w, h))
        object.__setattr__(self, "material", as_material(self.material, "Rectangle material"))

    def geometry(self) -> BaseGeometry:
        (cx, cy), (w, h) = self.center, self.size
        return shapely.box(cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2)

    def edges(self) -> tuple[tuple[float, ...], tuple[float, ...]]:
        (cx, cy), (w, h) = self.center, self.size
        return (cx - w / 2, cx + w / 2), (cy - h / 2, cy + h / 2)


@dataclass(frozen=True)
class Polygon(Shape):
    """A simple polygon through ``points`` (µm), in either orientation.

    :meth:`trapezoid` builds the usual etched strip with slanted sidewalls.

    Parameters
    ----------
    points : sequence of (float, float)
        At least three vertices (µm); the outline must not cross itself.
    material : Material, str or complex
        Its material (a library name or a constant index is accepted).
    """

    points: tuple[tuple[float, float], ...]
    material: Material

    def __post_init__(self) -> None:
        pts = tuple(_pair(p, "Polygon point") for p in self.points)
        if len(pts) < 3:
            raise InputError(f"Polygon points: need at least 3 points, got {len(pts)}")
        poly = shapely.Polygon(pts)
        if not poly.is_valid or poly.area <= 0:
            raise InputError(f"Polygon points do not describe a simple polygon of positive area: "
                             f"{shapely.is_valid_reason(poly)}")
        object.__setattr__(self, "points", pts)
        object.__setattr__(self, "material", as_material(self.material, "Polygon material"))

    @classmethod
    def trapezoid(cls, center: tuple[float, float], width: float, height: float,
                  sidewall_angle: float = 90.0, material: Any = None, *,
                  width_at: Literal["bottom", "top", "middle"] = "bottom") -> "Polygon":
        """A strip of ``height`` whose sidewalls make ``sidewall_angle`` (degrees) with its base.

        ``width`` is the width at the bottom (``width_at="bottom"``, the usual
        etch result for angles below 90°), the top, or the middle; ``center`` is
        the centre of the bounding box (µm).
        """
        width, height = _positive(width, "trapezoid width"), _positive(height, "trapezoid height")
        if isinstance(sidewall_angle, bool) or not isinstance(sidewall_angle, (int, float, np.floating, np.integer)):
            raise TypeError(f"sidewall_angle must be a number of degrees, got {sidewall_angle!r}")
        if not 0 < float(sidewall_angle) <= 180:
            raise InputError(f"sidewall_angle must be in (0, 180] degrees, got {sidewall_angle!r}")
        tan = math.tan(math.radians(sidewall_angle)) if sidewall_angle != 90 else math.inf
        # A nearly flat sidewall runs a near-infinite distance: no trapezoid of this width has it.
        shift = height / tan if tan != 0 else math.inf
        offsets = {"bottom": (0.0, -2 * shift), "top": (2 * shift, 0.0), "middle": (shift, -shift)}
        if width_at not in offsets:
            raise InputError(f"width_at must be 'bottom', 'top' or 'middle', got {width_at!r}")
        db, dt = offsets[width_at]
        wb, wt = width + db, width + dt
        if not (0 < wb < math.inf and 0 < wt < math.inf):
            raise InputError(f"trapezoid: sidewall_angle {sidewall_angle}° leaves no top (or bottom) "
                             f"for width {width} and height {height}")
        cx, cy = _pair(center, "trapezoid center")
        pts = ((cx - wb / 2, cy - height / 2), (cx + wb / 2, cy - height / 2),
               (cx + wt / 2, cy + height / 2), (cx - wt / 2, cy + height / 2))
        return cls(pts, material)

    def geometry(self) -> BaseGeometry:
        return shapely.Polygon(self.points)


# Vertices of the polygon that stands for a circle. Its radius is scaled so the
# polygon has exactly the circle's area; the remaining shape error moves an
# index by far less than the discretisation does.
_CIRCLE_SEGMENTS = 512


@dataclass(frozen=True)
class Circle(Shape):
    """A disc of ``radius`` about ``center`` (µm).

    Drawn as a regular polygon of the disc's exact area.

    Parameters
    ----------
    center : (float, float)
        Centre (µm).
    radius : float
        Radius (µm).
    material : Material, str or complex
        Its material (a library name or a constant index is accepted).
    """

    center: tuple[float, float]
    radius: float
    material: Material

    def __post_init__(self) -> None:
        object.__setattr__(self, "center", _pair(self.center, "Circle center"))
        object.__setattr__(self, "radius", _positive(self.radius, "Circle radius"))
        object.__setattr__(self, "material", as_material(self.material, "Circle material"))

    def geometry(self) -> BaseGeometry:
        n = _CIRCLE_SEGMENTS
        r = self.radius * math.sqrt(2 * math.pi / (n * math.sin(2 * math.pi / n)))
        t = np.arange(n) * (2 * math.pi / n)
        cx, cy = self.center
        return shapely.Polygon(np.column_stack([cx + r * np.cos(t), cy + r * np.sin(t)]))

    def edges(self) -> tuple[tuple[float, ...], tuple[float, ...]]:
        return (), ()


@dataclass(frozen=True, eq=False)
class Region(Shape):
    """Any shapely (multi)polygon, in µm, filled with ``material``.

    Parameters
    ----------
    shape : shapely.Polygon or shapely.MultiPolygon
        A valid geometry of positive area (µm).
    material : Material, str or complex
        Its material (a library name or a constant index is accepted).
    """

    shape: Any
    material: Material

    def __post_init__(self) -> None:
        geom = self.shape
        if not isinstance(geom, shapely.geometry.base.BaseGeometry):
            raise TypeError(f"Region shape must be a shapely geometry, got {type(geom).__name__}")
        if geom.geom_type not in ("Polygon", "MultiPolygon"):
            raise TypeError(f"Region shape must be a shapely Polygon or MultiPolygon, got a {geom.geom_type}; "
                            f"keep its polygons, e.g. shapely.MultiPolygon([g for g in shapely.get_parts(shape) "
                            f"if g.geom_type == 'Polygon'])")
        if geom.is_empty or geom.area <= 0:
            raise InputError("Region shape must have a positive area (a polygon or multipolygon)")
        if not geom.is_valid:
            raise InputError(f"Region shape is not a valid geometry: {shapely.is_valid_reason(geom)}")
        object.__setattr__(self, "material", as_material(self.material, "Region material"))

    def geometry(self) -> BaseGeometry:
        return self.shape

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Region):
            return NotImplemented
        return self.material == other.material and shapely.equals_exact(self.shape, other.shape, 0.0)

    def __hash__(self) -> int:
        return hash((self.material, shapely.to_wkb(self.shape)))


@dataclass(frozen=True)
class CrossSection:
    """A background material and ordered shapes; later shapes cover earlier ones.

    Parameters
    ----------
    background : Material, str or complex
        What fills the window outside every shape.
    shapes : sequence of Shape
        Shapes in painting order.
    """

    background: Material
    shapes: tuple[Shape, ...] = field(default=())

    def __post_init__(self) -> None:
        object.__setattr__(self, "background", as_material(self.background, "CrossSection background"))
        shapes = self.shapes
        if isinstance(shapes, Shape):
            shapes = (shapes,)
        if isinstance(shapes, (str, bytes)) or not isinstance(shapes, Iterable):
            raise TypeError(f"CrossSection shapes must be a list of shapes (Rectangle, Polygon, Circle, Region), "
                            f"got {type(shapes).__name__}: CrossSection(background, [qv.Rectangle(...), ...])")
        shapes = tuple(shapes)
        for i, s in enumerate(shapes):
            if not isinstance(s, Shape):
                if isinstance(s, shapely.geometry.base.BaseGeometry):
                    raise TypeError(f"CrossSection shapes[{i}]: wrap a shapely geometry as "
                                    f"quorvane.Region(shape, material)")
                raise TypeError(f"CrossSection shapes[{i}] must be a quorvane shape (Rectangle, Polygon, "
                                f"Circle, Region), got {type(s).__name__}")
        object.__setattr__(self, "shapes", shapes)

    def replace(self, index: int, **changes: Any) -> "CrossSection":
        """A copy with shape ``index`` changed: ``strip.replace(0, size=(0.6, 0.22))``.

        Parameters
        ----------
        index : int
            Position of the shape in :attr:`shapes` (negative counts from the end).
        **changes
            New values of that shape's fields (``size``, ``center``, ``material``, ...).

        Returns
        -------
        CrossSection
        """
        shapes = list(self.shapes)
        try:
            shapes[index] = dataclasses.replace(cast(Any, shapes[index]), **changes)
        except IndexError:
            raise IndexError(f"replace: shape index {index} out of range for {len(shapes)} shapes") from None
        return dataclasses.replace(self, shapes=tuple(shapes))

    @property
    def materials(self) -> tuple[Material, ...]:
        """The distinct materials, background first."""
        out: list[Material] = [self.background]
        for s in self.shapes:
            if s.material not in out:
                out.append(s.material)
        return tuple(out)

    @property
    def bounds(self) -> tuple[float, float, float, float] | None:
        """Bounding box (x_min, x_max, y_min, y_max) of all shapes in µm, or None without shapes."""
        if not self.shapes:
            return None
        b = np.array([s.bounds for s in self.shapes])
        return (float(b[:, 0].min()), float(b[:, 1].max()), float(b[:, 2].min()), float(b[:, 3].max()))

    def edges(self) -> tuple[tuple[float, ...], tuple[float, ...]]:
        """All axis-aligned edge coordinates of the shapes along x and y (µm)."""
        xs: set[float] = set()
        ys: set[float] = set()
        for s in self.shapes:
            ex, ey = s.edges()
            xs.update(ex)
            ys.update(ey)
        return tuple(sorted(xs)), tuple(sorted(ys))

    def regions(self) -> list[tuple[Material, Any]]:
        """The visible part of each material as one shapely geometry, background excluded.

        A shape is visible where no later shape covers it; the visible parts of
        equal materials are merged, so only boundaries between different
        materials remain.
        """
        visible: list[tuple[Material, Any]] = []
        cover = shapely.Polygon()
        for s in reversed(self.shapes):
            g = s.geometry()
            part = g.difference(cover) if not cover.is_empty else g
            cover = cover.union(g)
            if not part.is_empty and part.area > 0:
                visible.append((s.material, part))
        merged: dict[Material, Any] = {}
        for mat, part in reversed(visible):
            merged[mat] = part if mat not in merged else merged[mat].union(part)
        return [(m, g) for m, g in merged.items() if m != self.background]

    def material_at(self, x: Any, y: Any) -> np.ndarray:
        """Index into :attr:`materials` of the material at each point (x, y), µm (the last shape painted wins)."""
        xa = np.asarray(x, dtype=float)
        ya = np.asarray(y, dtype=float)
        out = np.zeros(np.broadcast(xa, ya).shape, dtype=int)
        mats = self.materials
        for s in self.shapes:
            inside = shapely.contains_xy(s.geometry(), xa, ya)
            out[inside] = mats.index(s.material)
        return out

    def __repr__(self) -> str:
        inner = ", ".join(f"{type(s).__name__}({s.material.name})" for s in self.shapes)
        return f"CrossSection(background={self.background.name}, shapes=[{inner}])"
