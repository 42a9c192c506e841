"""Mode objects: the result side of a solve.

A :class:`Mode` holds few stored facts: its complex effective index, the
error estimate of that index, the wavelength, the grid, and the six field
components at their staggered points on the full window (mirror-symmetric
solves are unfolded). Everything else is derived on first use and cached.

Units and conventions
---------------------
* Lengths in µm, areas in µm²; time dependence exp(-i ω t), propagation
  exp(+i β z), so a lossy mode has Im(neff) > 0.
* E and H are in SI proportions (H = n E / η0 for a plane wave, η0 the
  impedance of free space) and scaled to unit power,
  ∫ Re(E × H*)·z dA = 1 with dA in µm² (the core's normalisation; the
  physical time-averaged power ½ Re ∫ E × H* is then ½). The phase is fixed
  so that the largest electric entry is real and positive.
* :attr:`Mode.fields` are the raw staggered arrays (see :class:`~quorvane.grid.Grid`).
  :attr:`Mode.E` and :attr:`Mode.H` give all six components at one common set
  of points, the **cell centres** (x_{i+1/2}, y_{j+1/2}), where Hz already
  lives: a component sampled on a node line is the mean of its two
  neighbours along that axis (Ez of its four), which on a graded grid is
  exact linear interpolation because the centre lies midway between two
  nodes. The node beyond the last stored one is the window's upper wall, an
  electric wall, where every node-sampled component is zero (tangential E
  and normal H); that is the value used there.

Quantities
----------
Effective area, confinement, TE fraction, losses, the power in the PML,
group index (the energy velocity of the fields, or warm-started solves at
neighbouring wavelengths where that does not apply: see
:attr:`Mode.group_index`), dispersion (solves at neighbouring wavelengths), overlaps
(:mod:`quorvane.overlaps`), plots (:mod:`quorvane.plotting`) and files
(:mod:`quorvane.io`).
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from functools import cached_property
from typing import TYPE_CHECKING, Any, Callable, Iterator, Sequence, cast, overload

import numpy as np

from .constants import DB_PER_NEPER, ETA0, SPEED_OF_LIGHT
from .errors import InputError
from . import perturbation
from .geometry import LAYER_WAVELENGTHS, CrossSection, Shape, guide_bounds
from .grid import COMPONENTS, TENSOR_DIAGONAL, Grid, to_centres
from .materials import Material
from .netcdf import write_modes
from .overlaps import cross_power, lorentz_overlap, overlap
from .plotting import plot_mode, plot_modes
from . import raster as _raster
from .raster import rasterize
from .tracking import match_modes

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["Mode", "ModeSet", "RejectedMode", "VectorField", "GROUP_INDEX_STEP"]

#: Relative wavelength step δ of Mode.group_index_by_resolve and of the
#: dispersion: solves at λ(1 - δ) and λ(1 + δ). The central difference errs by λ² δ² |d³n/dλ³| λ / 6
#: in n_g (below 1e-6 for the guides tested), while the eigen solver's
#: rounding (~1e-12 in neff) is amplified only by 1/δ; the
#: discretisation error is a smooth function of λ because the grids are the
#: same mapping at every wavelength, so it cancels to its own O(h²) derivative.
GROUP_INDEX_STEP = 1e-3

#: Relative round-off of a computed effective index. A lossless guide in
#: walls has a real operator, and the imaginary part of its neff is the
#: complex arithmetic's rounding (1e-65 ... 1e-27 of |neff| seen on the strip); it is shown as
#: 0 below this share of |neff|. The bound is not ``neff_error``: that
#: estimates the real part's discretisation error, and a loss far below it is
#: resolved (a strip whose core absorbs with Im n = 1e-6 has Im neff = 1.07e-6,
#: 0.38 dB/cm, with an error estimate of 5e-5 on Re neff).
NEFF_ROUNDOFF = 1e-12

#: Relative wavelength step of the materials' own dispersion dε/dλ (a central
#: difference of ε(λ), whose error λ² h² ε‴ / 6 is far below 1e-8 for
#: Sellmeier and Lorentz fits).
_MATERIAL_STEP = 1e-4

#: Imaginary step t of the complex-step derivative of the averaged media
#: (see ModeSet._energy_media): the real part is exact to O(t²), the
#: derivative to rounding.
_COMPLEX_STEP = 1e-10

def _with_materials(cs: Any, swap: dict) -> Any:
    """The cross-section with every material replaced through ``swap`` (same shapes, same order)."""
    import dataclasses

    shapes = tuple(dataclasses.replace(sh, material=swap[sh.material]) for sh in cs.shapes)
    return dataclasses.replace(cs, background=swap[cs.background], shapes=shapes)


def _weights(grid: Grid) -> dict:
    """Quadrature weight of every staggered sample (see :meth:`Grid.component_weights`)."""
    return {c: grid.component_weights(c) for c in COMPONENTS}


def _discrete_power(grid: Grid, f: Mapping) -> float:
    """∫ Re(E × H*)·z dA with each product at its own points (Ex with Hy, Ey with Hx) and dual-cell weights."""
    w = _weights(grid)
    return cross_power(f, f, (w["ex"], w["ey"])).real


def _energy_ratio(grid: Grid, f: Mapping, media: dict) -> float:
    """c W / P of fields ``f`` on ``grid``: ∫ (ε_d |E|² / η0 + η0 μ_d |H|²) dA / (2 ∫ Re(E × H*)·z dA)."""
    w = _weights(grid)
    total = 0.0
    for row, (e, h) in enumerate(zip(("ex", "ey", "ez"), ("hx", "hy", "hz"))):
        total += float(np.sum(w[e] * media["eps_d"][row] * np.abs(f[e]) ** 2).real) / ETA0
        total += float(np.sum(w[h] * media["mu_d"][row] * np.abs(f[h]) ** 2).real) * ETA0
    return total / (2.0 * _discrete_power(grid, f))


def _shown_imag(neff: complex) -> float:
    """Im(neff) for display: 0 where it is below the round-off of the solve."""
    return 0.0 if abs(neff.imag) < NEFF_ROUNDOFF * abs(neff) else neff.imag


def _data_array(values: np.ndarray, x: np.ndarray, y: np.ndarray, name: str, units: str,
                long_name: str) -> xr.DataArray:
    import xarray as xr

    return xr.DataArray(values, coords={"x": ("x", np.asarray(x), {"units": "um"}),
                                        "y": ("y", np.asarray(y), {"units": "um"})},
                        dims=("x", "y"), name=name, attrs={"units": units, "long_name": long_name})


class VectorField(Mapping[str, "xr.DataArray"]):
    """The three components of E or H at the cell centres: ``E["x"]``, ``E["y"]``, ``E["z"]``.

    Each is an :class:`xarray.DataArray` on the coordinates x and y (µm).
    ``to_dataarray()`` stacks them along a ``component`` dimension.
    """

    def __init__(self, name: str, components: dict) -> None:
        self.name = name
        self._c = components

    def __getitem__(self, key: str) -> xr.DataArray:
        try:
            return self._c[key.lower()]
        except KeyError:
            raise KeyError(f"{self.name} has components 'x', 'y' and 'z', not {key!r}") from None

    def __iter__(self) -> Iterator[str]:
        return iter(self._c)

    def __len__(self) -> int:
        return len(self._c)

    @property
    def x(self) -> xr.DataArray:
        return self._c["x"]

    @property
    def y(self) -> xr.DataArray:
        return self._c["y"]

    @property
    def z(self) -> xr.DataArray:
        return self._c["z"]

    def norm2(self) -> xr.DataArray:
        """|F|² = |Fx|² + |Fy|² + |Fz|² as a DataArray."""
        out: Any = sum(abs(c) ** 2 for c in self._c.values())
        out.name = f"|{self.name}|^2"
        return out

    def to_dataarray(self) -> xr.DataArray:
        """The three components as one DataArray with a ``component`` dimension ("x", "y", "z")."""
        import xarray as xr

        return xr.concat([self._c[k] for k in ("x", "y", "z")], dim=xr.DataArray(["x", "y", "z"],
                                                                                   dims="component"))

    def __repr__(self) -> str:
        c = self._c["x"]
        return f"VectorField({self.name}: components x, y, z on {c.sizes['x']} x {c.sizes['y']} cell centres)"


@dataclass(eq=False)
class Mode:
    """One guided mode.

    Attributes
    ----------
    neff : complex
        Effective index n + i k (k > 0 is loss, exp(-i ω t) convention).
    neff_error : float
        Estimated absolute error of ``neff`` (from the extrapolation across
        nested grids; NaN when a single grid was solved).
    wavelength : float
        Vacuum wavelength (µm).
    grid : Grid
        The grid the fields live on (the full window).
    fields : dict of str to ndarray
        "ex" ... "hz", each an (nx, ny) complex array at the component's
        staggered points (see :class:`quorvane.grid.Grid`), unit power.
    label : str
        Polarisation label (TE0, TM0, TE1, ...), set by the ModeSet.
    family : str
        The mirror-symmetry family the mode was solved in ("full" without symmetry).
    pml_fraction : float
        Share of the transverse electric energy inside the PML.
    residual : float
        Relative residual of the eigenpair on the finest grid.
    info : dict
        neff_finest_grid, window, pml_cells; ``neff_levels``, the index on each
        nested grid (the coarsest first), and ``neff_extrapolated_levels``,
        the value of the first j of them for j = 1 ... L (the last is
        ``neff``; a single grid: its own index).
    """

    neff: complex
    neff_error: float
    wavelength: float
    grid: Grid
    fields: dict[str, np.ndarray] = field(repr=False)
    label: str = ""
    family: str = "full"
    pml_fraction: float = 0.0
    residual: float = float("nan")
    info: dict[str, Any] = field(default_factory=dict, repr=False)
    # The ModeSet that holds this mode (cross-section and solver settings for
    # derived solves), and results of such solves (group index, dispersion).
    _owner: Any = field(default=None, repr=False, compare=False)
    _spectral: dict = field(default_factory=dict, repr=False, compare=False)

    def __post_init__(self) -> None:
        self.neff = complex(self.neff)
        self.fields = {c: np.asarray(self.fields[c], dtype=complex) for c in COMPONENTS}
        # Keep the unit-power contract on this grid's quadrature, whatever the
        # solve's reduced window counted on its mirror planes.
        p = cross_power(self.fields, self.fields, self.grid.cell_areas).real
        if p > 0 and math.isfinite(p) and abs(p - 1.0) > 1e-12:
            s = 1.0 / math.sqrt(p)
            self.fields = {c: v * s for c, v in self.fields.items()}

    # -- losses and polarisation -------------------------------------------

    @property
    def alpha(self) -> float:
        """Power attenuation coefficient α = 4π Im(neff) / λ, in 1/µm."""
        return 4.0 * math.pi * self.neff.imag / self.wavelength

    @property
    def loss_db_per_m(self) -> float:
        """Power loss in dB/m: 10 log10(e) α, α = 4π Im(neff) / λ."""
        return DB_PER_NEPER * self.alpha * 1e6

    @property
    def loss_db_per_cm(self) -> float:
        """Power loss in dB/cm."""
        return self.loss_db_per_m / 100.0

    @cached_property
    def te_fraction(self) -> float:
        """Share of the transverse electric energy in Ex: ∫|Ex|² / ∫(|Ex|² + |Ey|²)."""
        a = self.grid.cell_areas
        ex = float(np.sum(a * np.abs(self.fields["ex"]) ** 2))
        ey = float(np.sum(a * np.abs(self.fields["ey"]) ** 2))
        return ex / (ex + ey) if ex + ey > 0 else float("nan")

    @property
    def tm_fraction(self) -> float:
        """Share of the transverse electric energy in Ey, 1 - te_fraction."""
        return 1.0 - self.te_fraction

    # -- fields on coordinates ------------------------------------------------

    @cached_property
    def _centres(self) -> dict:
        return {c: to_centres(self.fields[c], c) for c in COMPONENTS}

    @property
    def x(self) -> np.ndarray:
        """x of the cell centres, where :attr:`E` and :attr:`H` are given (µm)."""
        return self.grid.x_mid

    @property
    def y(self) -> np.ndarray:
        """y of the cell centres (µm)."""
        return self.grid.y_mid

    def _vector(self, kind: str) -> VectorField:
        units = "normalised to unit power: int Re(E x H*).z dA = 1, dA in um^2"
        comps = {a: _data_array(self._centres[kind + a], self.x, self.y, f"{kind.upper()}{a}", units,
                                f"{kind.upper()}{a} at the cell centres")
                 for a in ("x", "y", "z")}
        return VectorField(kind.upper(), comps)

    @cached_property
    def E(self) -> VectorField:
        """Electric field at the cell centres: ``E["x"]`` etc., DataArrays on (x, y) in µm."""
        return self._vector("e")

    @cached_property
    def H(self) -> VectorField:
        """Magnetic field at the cell centres (H = n E / η0 for a plane wave)."""
        return self._vector("h")

    def staggered(self, component: str) -> xr.DataArray:
        """The raw staggered samples of ``component`` ("ex" ... "hz") on their own coordinates (µm)."""
        c = component.lower()
        xs, ys = self.grid.component_axes(c)
        return _data_array(self.fields[c], xs, ys, c.capitalize(), "unit power",
                           f"{c.capitalize()} at its staggered points")

    @cached_property
    def _e2(self) -> np.ndarray:
        c = self._centres
        return np.abs(c["ex"]) ** 2 + np.abs(c["ey"]) ** 2 + np.abs(c["ez"]) ** 2

    @cached_property
    def _sz(self) -> np.ndarray:
        c = self._centres
        s = (c["ex"] * np.conj(c["hy"]) - c["ey"] * np.conj(c["hx"])).real
        return s / float(np.sum(s * self.grid.cell_areas))

    @property
    def intensity(self) -> xr.DataArray:
        """|E|² = |Ex|² + |Ey|² + |Ez|² at the cell centres (DataArray)."""
        return _data_array(self._e2, self.x, self.y, "|E|^2", "unit power", "electric field intensity")

    @property
    def poynting_z(self) -> xr.DataArray:
        """The z Poynting vector ½ Re(E × H*)·z at the cell centres, per unit power (1/µm²).

        Normalised so that its integral over the window is 1.
        """
        return _data_array(self._sz, self.x, self.y, "S_z", "1/um^2", "z-power density per unit power")

    def energy_density(self, *, dispersive: bool = True) -> xr.DataArray:
        """Time-averaged energy per length and area, c w / P (1/µm²), at the cell centres.

        w = ¼ (ε0 ε_d |E|² + μ0 μ |H|²) with ε_d = d(ω ε)/dω = ε - λ dε/dλ when
        ``dispersive`` (the energy of a dispersive medium), P = ½ Re ∫ E × H*.
        Its integral over the window is the group index of a lossless guide
        (:attr:`energy_group_index`). Needs the mode's cross-section.
        """
        dens = self._energy_terms(dispersive)
        total = cast(np.ndarray, sum(to_centres(v, c) for c, v in dens.items()))
        return _data_array(total.real, self.x, self.y, "energy_density", "1/um^2",
                           "c times the energy density per unit power")

    def _energy_terms(self, dispersive: bool) -> dict:
        cs = self.cross_section
        if cs is None:
            raise InputError("the energy needs the materials: this mode has no cross-section "
                             "(solve it with quorvane.solve, or load a file that stored one)")
        media = self._owner._energy_media(self.grid)
        eps = media["eps_d"] if dispersive else media["eps"]
        mu = media["mu_d"] if dispersive else media["mu"]
        p = _discrete_power(self.grid, self.fields)
        f = self.fields
        out = {}
        for row, c in enumerate(("ex", "ey", "ez")):
            out[c] = (eps[row] * np.abs(f[c]) ** 2) / ETA0 / (2 * p)
        for row, c in enumerate(("hx", "hy", "hz")):
            out[c] = (ETA0 * mu[row] * np.abs(f[c]) ** 2) / (2 * p)
        return out

    @cached_property
    def energy_group_index(self) -> float:
        """Group index from the energy velocity: c W / P, no extra solve.

        n_g = ∫ (ε_d |E|² / η0 + η0 μ_d |H|²) dA / (2 ∫ Re(E × H*)·z dA), with
        ε_d = d(ωε)/dω = ε - λ dε/dλ and μ_d likewise, on the grid of the
        fields. For lossless media with diagonal tensors in walls (no PML, no
        bend) this is the variational identity for dβ/dk0, and the
        discrete operator obeys it too: it equals the central difference of
        solves at λ(1 ± δ) on this grid to the difference's own O(δ²) error
        (see :attr:`group_index`). With loss, a PML or off-diagonal media the
        integral is still returned but is not the group index.
        """
        if self.cross_section is None:
            self._energy_terms(True)  # says what is missing
        return _energy_ratio(self.grid, self.fields, self._owner._energy_media(self.grid))

    def _extrapolated_energy_group_index(self) -> float:
        """The energy group index Richardson-extrapolated over the finest two grids, as neff is.

        n_g,f + (n_g,f - n_g,c) / 3 with the same mode on the next coarser
        grid (the steps halve and the scheme is second order); the finest
        grid's value when the solve had one grid or the mode came from a file.
        Where neff combined three grids (the corners' extrapolation, see
        quorvane/solver/estimate.py), n_g takes the same weights of the same three grids.
        """
        fine = self.energy_group_index
        coarse = self.__dict__.get("_coarse")
        if isinstance(coarse, float):
            return fine + (fine - coarse) / 3.0
        if coarse is None:
            return fine
        if isinstance(coarse, list):  # neff combined three grids (the corners' extrapolation): so does n_g
            value = coarse[-1][0] * fine + sum(w * _energy_ratio(g, f, self._owner._energy_media(g))
                                               for w, f, g in coarse[:-1])
            # the coarser grids' fields have served: keep the value in the float branch's form
            self._coarse = fine - 3.0 * (value - fine)
            return value
        fields, grid = coarse
        ng_c = _energy_ratio(grid, fields, self._owner._energy_media(grid))
        self._coarse = ng_c  # the coarser grid's fields have served; keep only their n_g
        return fine + (fine - ng_c) / 3.0

    def _energy_fallback(self) -> str | None:
        """Why the energy integral is not the group index of this mode, or None when it is."""
        owner = self._owner
        info = owner.info if owner is not None else {}
        if owner is None or self.cross_section is None:
            return "no cross-section"
        if info.get("bend_radius") is not None:
            return "a bend (transformed media)"
        if info.get("boundary") == "pml" or any(self.info.get("pml_cells") or ()):
            return "a PML (complex coordinate stretching)"
        media = owner._energy_media(self.grid)
        if not media["lossless"]:
            return "lossy or gaining media"
        if not media["diagonal"]:
            return "media with off-diagonal tensor entries"
        return None

    # -- scalar quantities ----------------------------------------------------

    @cached_property
    def effective_area(self) -> float:
        """Nonlinear effective area (∫|E|² dA)² / ∫|E|⁴ dA, µm², over the window.

        Infinite for a mode of a layer stack solved as the layered problem
        (``info["invariant_axis"]`` of its set): it does not vary along that
        axis, on which the window is one cell of arbitrary width, so its area
        is unbounded (the integral over that cell gave a width-dependent number,
        0.008 µm² for a silicon slab).
        """
        owner = self._owner
        if owner is not None and owner.info.get("invariant_axis"):
            return math.inf
        a = self.grid.cell_areas
        e2 = self._e2
        return float(np.sum(a * e2) ** 2 / np.sum(a * e2 * e2))

    def confinement(self, region: Any = None) -> float:
        """Fraction of the z-power inside ``region``.

        Parameters
        ----------
        region : Shape, Material, shapely geometry, or None
            A shape of the cross-section (``strip.shapes[0]``), a material (the
            region it occupies in the cross-section), any shapely geometry in
            µm, or None for the union of all shapes. Each cell counts with the
            exact share of its area inside the region.

        Returns
        -------
        float
            ∫_region S_z dA / ∫ S_z dA.
        """
        geom = _region_geometry(region, self.cross_section)
        return float(np.sum(self._sz * self.grid.cell_areas * _fill(self.grid, geom)))

    # -- group index and dispersion -------------------------------------------

    @property
    def cross_section(self) -> Any:
        return self._owner.cross_section if self._owner is not None else None

    def _spectral_data(self, dispersion: bool = False) -> dict:
        if not self._spectral or (dispersion and "neff_center" not in self._spectral):
            if self._owner is None:
                raise ValueError("the group index needs the cross-section and the solver settings: this mode "
                                 "belongs to no ModeSet from quorvane.solve")
            self._owner._spectral_solves(dispersion=dispersion)
        return self._spectral

    @property
    def group_index(self) -> float:
        """Group index n_g = n_eff - λ dn_eff/dλ, material dispersion included.

        For a guide of lossless media with diagonal ε and μ in walls, the
        default window of a lossless guide, this is
        :attr:`energy_group_index`: dβ/dk0 = c W / P, the energy velocity,
        from the fields already computed and one rasterisation of the
        materials (material dispersion through d(ωε)/dω), no extra solve.
        Like neff it is Richardson-extrapolated over the finest two nested
        grids (the same mode on the coarser grid is kept for this, not
        pickled or written to files); a solve on one grid, or a mode loaded
        or unpickled before n_g was computed, gives the finest grid's value.

        Where that identity does not hold, namely with a PML (leaky modes,
        ``boundary="pml"``), in a bend (its transformed media), with lossy or
        gaining media, or with off-diagonal tensor entries (rotated
        anisotropic media), it is :meth:`group_index_by_resolve`: two solves
        at λ(1 ± δ). (On the strip the energy integral misses the re-solves by
        1e-2 for a rotated tensor or an 8 µm bend; for a well-confined mode
        inside a PML or with a loss of Im n = 2e-3 it is still within 1e-6,
        but nothing bounds that in general.) Computed once and cached (and
        stored by ``to_netcdf``).
        """
        s = self._spectral
        known = self._known_group_index()
        if known is not None:
            return known
        why = self._energy_fallback() if self._owner is not None else "no ModeSet"
        s["group_index"] = (self._extrapolated_energy_group_index() if why is None
                            else self.group_index_by_resolve())
        s["group_index_method"] = "energy" if why is None else "resolve"
        return float(s["group_index"])

    def _known_group_index(self) -> float | None:
        """n_g if it was computed already (or a file holds it), else None; never computes."""
        s = self._spectral
        if "group_index" in s:
            return float(s["group_index"])
        if "_coarse" not in self.__dict__ and "neff_plus" in s and "neff_minus" in s:
            # A file from before the energy form: its re-solves are its n_g.
            lam, d = self.wavelength, s["delta"]
            return float(self.neff.real - lam * (s["neff_plus"].real - s["neff_minus"].real) / (2 * d * lam))
        return None

    def group_index_by_resolve(self, delta: float = GROUP_INDEX_STEP) -> float:
        """Group index from two solves at λ(1 ± δ), the central difference of n_eff.

        Both solves are warm-started from this solve's modes, with the same
        window and grid mapping, and the mode is found among them by its
        fields; they run for every mode of the ModeSet at once and are cached.
        Valid for every guide, leaky and lossy ones included (it takes
        Re n_eff); costs two solves.

        Parameters
        ----------
        delta : float
            Relative wavelength step δ (default ``GROUP_INDEX_STEP``).
        """
        delta = float(delta)
        if not (0.0 < delta < 0.1):
            raise ValueError(f"group_index_by_resolve: delta must be a relative step in (0, 0.1), got {delta!r}")
        if self._owner is None:
            raise ValueError("the group index needs the cross-section and the solver settings: this mode "
                             "belongs to no ModeSet from quorvane.solve")
        if self._spectral.get("delta") != delta or "neff_plus" not in self._spectral:
            self._owner._spectral_solves(delta=delta)
        s = self._spectral
        lam = self.wavelength
        dn = (s["neff_plus"].real - s["neff_minus"].real) / (2 * delta * lam)
        return float(self.neff.real - lam * dn)

    @property
    def dispersion(self) -> float:
        """Group-velocity dispersion D = -(λ / c) d²n_eff/dλ², in ps/(nm km).

        Three-point second difference of the solves at λ(1 - δ), λ and
        λ(1 + δ) (one more warm-started solve at λ, so all three share one
        eigen iteration's noise level and grid).
        """
        s = self._spectral_data(dispersion=True)
        lam, d = self.wavelength, s["delta"]
        n2 = (s["neff_plus"].real - 2 * s["neff_center"].real + s["neff_minus"].real) / (d * lam) ** 2
        # λ n'' in 1/µm; D = -(λ/c) n'' with λ in m, n'' in 1/m², c in m/s, then s/m² -> ps/(nm km) (1e-6 s/m²)
        return float(-lam * n2 * 1e12 / SPEED_OF_LIGHT)

    # -- overlaps and plots ---------------------------------------------------

    def overlap(self, other: Any) -> float:
        """Power coupling efficiency with another mode or a beam (see :func:`quorvane.overlaps.overlap`)."""
        return overlap(self, other)

    def lorentz_overlap(self, other: Any) -> complex:
        """The unconjugated (Lorentz) overlap the core uses (see :func:`quorvane.overlaps.lorentz_overlap`)."""
        return lorentz_overlap(self, other)

    def delta_neff(self, perturbed: Any) -> complex:
        """First-order change of ``neff`` when the permittivity changes, from this mode's fields (no re-solve).

        Δneff = ∫ (E_t·Δε_tt E_t - Δε_zz E_z²) dA / (2 η0 ∫ (E_t × H_t)·z dA),
        the reciprocal (non-conjugated) perturbation formula, valid for lossy
        and anisotropic Δε (see :mod:`quorvane.perturbation`).

        Parameters
        ----------
        perturbed : CrossSection, DeltaEpsilon or ndarray
            The changed cross-section (rasterised on this mode's grid with the
            solve's averaging; Δε is its difference from the mode's own
            cross-section), or Δε on this grid: a
            :class:`~quorvane.perturbation.DeltaEpsilon` or an array of shape
            (9, nx, ny) / (3, nx, ny) at the staggered E points.

        Returns
        -------
        complex
            Δneff (Im Δneff > 0: more loss).
        """
        if isinstance(perturbed, CrossSection):
            if self.cross_section is None:
                raise InputError("perturbed: this mode has no cross-section to compare with; pass Δε "
                                 "(quorvane.perturbation.delta_epsilon) instead of a cross-section")
            info = getattr(self._owner, "info", None) or {}
            averaging = bool((info.get("options") or {}).get("averaging", True))
            perturbed = perturbation.delta_epsilon(perturbed, self.cross_section, self.grid, self.wavelength,
                                                   averaging=averaging)
        return perturbation.delta_neff(self.fields, self.grid, perturbed)

    def plot(self, quantity: str = "E2", **kwargs: Any) -> Any:
        """Plot one field quantity of this mode; returns the Axes.

        Parameters
        ----------
        quantity : str
            "E2", "H2", "Sz", a component "ex" ... "hz" or "abs(ex)" ...
        **kwargs
            Passed to :func:`quorvane.plotting.plot_mode` (``ax``, ``extent``, ``scale``, ...).
        """
        return plot_mode(self, quantity, **kwargs)

    @property
    def parity(self) -> str | None:
        """"even" or "odd": the symmetry of a coupled-guide supermode about the plane between the guides.

        It is the parity of the dominant transverse electric component (Ex of
        a TE-like mode, Ey of a TM-like one) about the mirror plane of the
        solve that separates the guides: the plane whose line through the
        cross-section crosses less high-index material than a parallel line
        through the guides does (two strips side by side, a slot, two ribs
        on one slab). The even supermode of two identical guides is the
        in-phase one. None when the solve used no such plane (one guide, no
        mirror symmetry, ``symmetry=None``) or when two planes qualify.
        The label carries it too: "TE0 even", "TE1 odd", ...
        """
        planes = _family_planes(self.family)
        owner = self._owner
        if not planes or owner is None or owner.cross_section is None:
            return None
        axes = [a for a in planes if owner._separates_guides(a, self.grid, self.wavelength)]
        if len(axes) != 1:
            return None
        component = "ex" if self.te_fraction >= 0.5 else "ey"
        return _dominant_parity(component, axes[0], planes[axes[0]])

    def __repr__(self) -> str:
        err = "" if not math.isfinite(self.neff_error) else f" ± {self.neff_error:.1e}"
        return (f"Mode({self.label or '?'}: neff={self.neff.real:.6f}{_shown_imag(self.neff):+.2e}j{err}, "
                f"TE {self.te_fraction:.3f}, λ={self.wavelength:g} µm)")

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        for k in [k for k in state if k.startswith("_") and k not in ("_owner", "_spectral")]:
            state.pop(k)  # cached derived arrays are rebuilt on demand
        for k in ("E", "H", "te_fraction", "effective_area", "energy_group_index"):
            state.pop(k, None)
        return state


def _region_geometry(region: Any, cs: Any) -> Any:
    import shapely

    if region is None:
        if cs is None or not cs.shapes:
            raise InputError("confinement(None) means the union of the shapes, but this mode has no "
                             "cross-section; give a shape or a shapely geometry")
        return shapely.union_all([s.geometry() for s in cs.shapes])
    if isinstance(region, Shape):
        return region.geometry()
    if isinstance(region, Material):
        if cs is None:
            raise InputError("a material as region needs the mode's cross-section; give a shape instead")
        if region == cs.background:
            covered = shapely.union_all([s.geometry() for s in cs.shapes])
            return shapely.box(-1e9, -1e9, 1e9, 1e9).difference(covered)
        for m, g in cs.regions():
            if m == region:
                return g
        raise InputError(f"material {region.name} occupies no region of the cross-section")
    if isinstance(region, shapely.geometry.base.BaseGeometry):
        return region
    raise TypeError(f"region must be a quorvane shape, a Material or a shapely geometry, "
                    f"got {type(region).__name__}")


def _fill(grid: Grid, geom: Any) -> np.ndarray:
    """Share of each cell's area inside ``geom`` (exact polygon areas), (nx, ny)."""
    import shapely

    x, y = grid.x, grid.y
    out = np.zeros(grid.shape)
    gx0, gy0, gx1, gy1 = geom.bounds
    ix = np.nonzero((x[1:] > gx0) & (x[:-1] < gx1))[0]
    iy = np.nonzero((y[1:] > gy0) & (y[:-1] < gy1))[0]
    if ix.size == 0 or iy.size == 0:
        return out
    X0, Y0 = np.meshgrid(x[ix], y[iy], indexing="ij")
    X1, Y1 = np.meshgrid(x[ix + 1], y[iy + 1], indexing="ij")
    boxes = shapely.box(X0, Y0, X1, Y1)
    shapely.prepare(geom)
    area = shapely.area(shapely.intersection(boxes, geom))
    out[np.ix_(ix, iy)] = area / ((X1 - X0) * (Y1 - Y0))
    return out


@dataclass(frozen=True)
class RejectedMode:
    """An eigenpair that is not a guided mode of the structure, with the reason."""

    neff: complex
    reason: str
    family: str = "full"


class ModeSet(Sequence[Mode]):
    """The modes of one solve, in descending Re(neff).

    Index by position (``modes[0]``) or label (``modes["TM0"]``); ``modes.neff``
    is a numpy array. ``rejected`` lists the eigenpairs that were filtered out
    (PML modes, wall modes) and why. ``info`` holds the settings and timings,
    ``info["options"]`` the options that solve the same problem again, and
    ``resolver`` the solve that does so (set by :func:`quorvane.solve`; None
    for modes read from a file).

    ``print(modes)`` shows a table; its n_g column is filled once the group
    index was computed (``modes.group_index`` or ``modes.table(group_index=True)``:
    the energy integral of each mode, or two warm-started solves for all modes
    where that does not apply, see :attr:`Mode.group_index`), so printing
    computes nothing.

    Examples
    --------
    >>> import quorvane as qv
    >>> strip = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])
    >>> modes = qv.solve(strip, 1.55, 2, tol=None, resolution=0.04)   # one coarse grid, 0.1 s
    >>> modes.labels
    ['TE0', 'TM0']
    >>> te0 = modes["TE0"]
    >>> round(te0.neff.real, 2), te0.te_fraction > 0.9
    (2.44, True)
    >>> print(modes)   # doctest: +ELLIPSIS
    mode     Re(neff)   ± error   Im(neff)     dB/cm  TE frac      n_g  A_eff µm²
    -----------------------------------------------------------------------------
    TE0      2.4...         -   0.00e+00         0    0.9...
    TM0      1.7...         -   0.00e+00         0    0.0...
    (n_g: modes.table(group_index=True) or modes.group_index)
    """

    def __init__(self, modes: Sequence[Mode], *, wavelength: float, cross_section: Any = None,
                 rejected: Sequence[RejectedMode] = (), info: dict | None = None,
                 resolver: Callable[..., ModeSet] | None = None) -> None:
        self._modes = list(modes)
        #: ``resolver(cross_section, wavelength, **kwargs)`` solves again with solve()'s keywords (the group
        #: index's and the dispersion's solves at neighbouring wavelengths); handed over by the solve.
        self.resolver = resolver
        self.wavelength = wavelength
        self.cross_section = cross_section
        self.rejected = list(rejected)
        self.info = dict(info or {})
        self._energy_cache: list = []  # (grid, media) of _energy_media
        self._separating: dict = {}  # axis -> whether its mirror plane lies between guides
        for m in self._modes:
            m._owner = self
        _assign_labels(self._modes)

    def __len__(self) -> int:
        return len(self._modes)

    def _separates_guides(self, axis: str, grid: Grid, wavelength: float) -> bool:
        """Whether the mirror plane normal to ``axis`` (through the centre of ``grid``) lies between guides."""
        if axis not in self.__dict__.setdefault("_separating", {}):
            x0, x1, y0, y1 = grid.bounds
            centre = 0.5 * (x0 + x1) if axis == "x" else 0.5 * (y0 + y1)
            self._separating[axis] = _plane_between_guides(self.cross_section, axis, centre, wavelength)
        return self._separating[axis]

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_energy_cache"] = []  # rasters, rebuilt on demand
        return state

    def __iter__(self) -> Iterator[Mode]:
        return iter(self._modes)

    @overload
    def __getitem__(self, key: int | str) -> Mode: ...

    @overload
    def __getitem__(self, key: slice) -> ModeSet: ...

    def __getitem__(self, key: int | str | slice) -> Mode | ModeSet:
        if isinstance(key, str):
            for m in self._modes:
                if m.label == key:
                    return m
            # A supermode's label carries its parity ("TE0 even"); its first word still names it.
            named = [m for m in self._modes if m.label.split(" ")[0] == key]
            if len(named) == 1:
                return named[0]
            raise KeyError(f"no mode labelled {key!r}; labels are {[m.label for m in self._modes]}")
        if isinstance(key, slice):
            return ModeSet(self._modes[key], wavelength=self.wavelength, cross_section=self.cross_section,
                           rejected=self.rejected, info=self.info, resolver=self.resolver)
        return self._modes[key]

    @property
    def neff(self) -> np.ndarray:
        return np.array([m.neff for m in self._modes], dtype=complex)

    @property
    def neff_error(self) -> np.ndarray:
        return np.array([m.neff_error for m in self._modes], dtype=float)

    @property
    def labels(self) -> list[str]:
        return [m.label for m in self._modes]

    @property
    def group_index(self) -> np.ndarray:
        """Group index of every mode (see :attr:`Mode.group_index`; computed once, then cached)."""
        return np.array([m.group_index for m in self._modes])

    @property
    def dispersion(self) -> np.ndarray:
        """Dispersion D of every mode, ps/(nm km) (three warm-started solves, then cached)."""
        return np.array([m.dispersion for m in self._modes])

    @property
    def effective_area(self) -> np.ndarray:
        return np.array([m.effective_area for m in self._modes])

    # -- the solves at neighbouring wavelengths ---------------------------------

    def resolve_kwargs(self) -> dict:
        """Keyword arguments of :func:`quorvane.solve` that repeat this solve's numerical choices.

        The same window, finest step and number of nested grids, so that a
        solve at another wavelength lands on the same grids (the same mapping)
        and its discretisation error changes smoothly with λ.
        """
        options = self.info.get("options")
        # (a solve's options, the mapping a file holds of them, or the keywords an earlier version recorded)
        kw = dict(options) if isinstance(options, Mapping) else dict(self.info.get("solve_kwargs") or {})
        if not kw or self.cross_section is None:
            raise ValueError("this ModeSet has no cross-section or solver settings (info['options']); "
                             "it must come from quorvane.solve")
        levels = self.info.get("levels") or []
        if levels:
            kw["resolution"] = levels[0]["step"]
        if kw.get("tol") is not None:
            # Exactly the nested grids this solve used (their refinements of the first grid),
            # each family's own where they stopped at different grids.
            refines = [lv.get("refine") for lv in levels]
            if levels and all(k is not None for k in refines):
                # (whole refinements as int, the half step 1.5 as it is)
                own = {f: tuple(_refinement(lv["refine"]) for lv in levels if f in lv.get("grids", {}))
                       for f in {f for lv in levels for f in lv.get("grids", {})}}
                full = tuple(_refinement(k) for k in refines)
                kw["levels"] = full if all(r == full for r in own.values()) else own
            else:
                kw["levels"] = max(len(levels), 1)
        kw["num_modes"] = len(self)
        return kw

    def _spectral_solves(self, dispersion: bool = False, delta: float = GROUP_INDEX_STEP) -> None:
        kw = self.resolve_kwargs()
        solve = getattr(self, "resolver", None)
        if solve is None:
            raise ValueError("solves at neighbouring wavelengths need the solver: this ModeSet has no resolver "
                             "(modes read from a file have none); set modes.resolver = quorvane.solve, or solve the "
                             "cross-section again")
        todo = [("neff_minus", -1), ("neff_plus", 1)]
        if dispersion:
            todo.append(("neff_center", 0))
        for key, sign in todo:
            if all(key in m._spectral and m._spectral.get("delta") == delta for m in self._modes):
                continue
            other = list(solve(self.cross_section, self.wavelength * (1 + sign * delta), start=self, **kw))
            for m, j in zip(self._modes, match_modes(self._modes, other)):
                if j is None:
                    raise RuntimeError(f"mode {m.label}: no mode of the solve at λ = "
                                       f"{self.wavelength * (1 + sign * delta):g} µm matches it by its fields; "
                                       "the mode may be near a cut-off or an anticrossing")
                if m._spectral.get("delta") != delta:
                    for k in ("neff_minus", "neff_plus", "neff_center"):
                        m._spectral.pop(k, None)
                    m._spectral["delta"] = delta
                m._spectral[key] = complex(other[j].neff)

    def _energy_media(self, grid: Grid) -> dict:
        """ε, μ and their dispersive forms d(ωε)/dω, d(ωμ)/dω on ``grid``, cached per grid.

        Every mode of a ModeSet lives on the same full-window grid, so the
        materials are rasterised once for all of them. For lossless media a
        single rasterisation gives both: the averaging is an analytic function
        of the material values (arithmetic and harmonic means), so rasterising
        ε + i t (-λ dε/dλ) with a tiny t returns ε in the real part and the
        averaged -λ dε/dλ as the imaginary part over t (a complex-step
        derivative, exact to rounding, no difference of two rasters). Lossy
        media take separate rasters at λ and λ ± h.
        """
        cache = self.__dict__.setdefault("_energy_cache", [])
        for g, media in cache:
            # The families' unfolded grids agree to rounding (mirrored node
            # lines): a raster of one is the other's to that rounding.
            if g is grid or (g.shape == grid.shape and np.allclose(g.x, grid.x, rtol=0, atol=1e-12)
                             and np.allclose(g.y, grid.y, rtol=0, atol=1e-12)):
                return media
        cs, lam = self.cross_section, self.wavelength
        averaging = bool(self.info.get("averaging", True))
        h = _MATERIAL_STEP * lam
        lossless, stepped = True, {}
        for m in cs.materials:
            e, u = m.epsilon(lam), m.permeability(lam)
            if np.any(e.imag != 0) or np.any(u.imag != 0):
                lossless = False
            if m.is_dispersive:
                de = -lam * (m.epsilon(lam + h) - m.epsilon(lam - h)).real / (2 * h)
                du = -lam * (m.permeability(lam + h) - m.permeability(lam - h)).real / (2 * h)
            else:
                de = du = np.zeros((3, 3))
            stepped[m] = (e, de, u, du)
        if lossless:
            t = _COMPLEX_STEP
            swap = {m: Material.from_permittivity(e.real + 1j * t * de, m.name, mu=u.real + 1j * t * du)
                    for m, (e, de, u, du) in stepped.items()}
            r = rasterize(_with_materials(cs, swap), grid, lam, averaging=averaging)
            e, u = r.eps[TENSOR_DIAGONAL], r.mu[TENSOR_DIAGONAL]
            media = {"eps": e.real, "mu": u.real, "eps_d": e.real + e.imag / t, "mu_d": u.real + u.imag / t}
        else:
            r = rasterize(cs, grid, lam, averaging=averaging)
            d = TENSOR_DIAGONAL
            eps, mu = np.asarray(r.eps)[d], np.asarray(r.mu)[d]
            media = {"eps": eps, "mu": mu, "eps_d": eps, "mu_d": mu}
            if any(m.is_dispersive for m in cs.materials):
                rp = rasterize(cs, grid, lam + h, averaging=averaging)
                rm = rasterize(cs, grid, lam - h, averaging=averaging)
                media["eps_d"] = eps - lam * (np.asarray(rp.eps)[d] - np.asarray(rm.eps)[d]) / (2 * h)
                media["mu_d"] = mu - lam * (np.asarray(rp.mu)[d] - np.asarray(rm.mu)[d]) / (2 * h)
        media["lossless"] = lossless
        media["diagonal"] = r.diagonal
        cache.append((grid, media))
        return media

    # -- display -------------------------------------------------------------

    def __repr__(self) -> str:
        inner = ", ".join(f"{m.label} {m.neff.real:.5f}" for m in self._modes)
        return f"ModeSet({len(self)} modes at λ={self.wavelength:g} µm: {inner})"

    def table(self, group_index: bool = False) -> str:
        """The modes as a text table; ``group_index=True`` computes n_g if not done yet.

        Im(neff) and the loss in dB/cm show 0 where Im(neff) is below the
        round-off of the solve, ``NEFF_ROUNDOFF`` × |neff| (the attributes keep
        the computed values).
        """
        if group_index:
            self.group_index  # noqa: B018 - fills every mode's cache
        wide = max([6] + [len(m.label) + 1 for m in self._modes])  # "TE0 even" needs more than "TE0"
        head = (f"{'mode':<{wide}}{'Re(neff)':>11}{'± error':>10}{'Im(neff)':>11}{'dB/cm':>10}{'TE frac':>9}"
                f"{'n_g':>9}{'A_eff µm²':>11}")
        rows = [head, "-" * len(head)]
        missing = False
        for m in self._modes:
            err = f"{m.neff_error:.1e}" if math.isfinite(m.neff_error) else "-"
            known = m._known_group_index()
            if known is not None:
                ng = f"{known:.4f}"
            else:
                ng, missing = "-", True
            im = _shown_imag(m.neff)
            db_cm = DB_PER_NEPER * 4.0 * math.pi * im / m.wavelength * 1e4
            rows.append(f"{m.label:<{wide}}{m.neff.real:>11.6f}{err:>10}{im:>11.2e}"
                        f"{db_cm:>10.3g}{m.te_fraction:>9.3f}{ng:>9}{m.effective_area:>11.4f}")
        if self.rejected:
            rows.append(f"({len(self.rejected)} non-guided eigenpairs filtered out: see .rejected)")
        if missing:
            rows.append("(n_g: modes.table(group_index=True) or modes.group_index)")
        return "\n".join(rows)

    def __str__(self) -> str:
        return self.table()

    def plot(self, quantity: str = "E2", **kwargs: Any) -> Any:
        """One panel per mode; returns the Figure.

        Parameters
        ----------
        quantity : str
            As in :meth:`Mode.plot`.
        **kwargs
            Passed to :func:`quorvane.plotting.plot_modes` (``columns``, ``shared``, ``scale``, ...).
        """
        return plot_modes(self, quantity, **kwargs)

    def to_netcdf(self, path: Any) -> None:
        """Write every mode, the settings and the cross-section to a netCDF-4 file.

        The layout is :mod:`quorvane.netcdf`'s; :func:`quorvane.load` reads it back.
        """
        write_modes(self, path)


def _assign_labels(modes: Sequence[Mode]) -> None:
    """TE_n / TM_n by dominant transverse component, numbered in descending Re(neff).

    Supermodes of coupled guides get their parity after the number ("TE0 even", "TE1 odd").
    """
    counts = {"TE": 0, "TM": 0}
    for m in sorted(modes, key=lambda m: -m.neff.real):
        if m.label:
            continue
        pol = "TE" if m.te_fraction >= 0.5 else "TM"
        parity = m.parity
        m.label = f"{pol}{counts[pol]}" + (f" {parity}" if parity else "")
        counts[pol] += 1


def _family_planes(family: str) -> dict[str, str]:
    """The mirror planes of a family and their walls: "x:E y:M" -> {"x": "E", "y": "M"}; "full" -> {}."""
    out = {}
    for part in family.split():
        axis, _, kind = part.partition(":")
        if axis in ("x", "y") and kind in ("E", "M"):
            out[axis] = kind
    return out


def _dominant_parity(component: str, axis: str, kind: str) -> str:
    """Parity of an electric component about a plane normal to ``axis`` on which the family has wall ``kind``.

    An electric wall (E tangential = 0) keeps the normal E even and the
    tangential E odd; a magnetic wall the other way round.
    """
    normal = component[1] == axis
    return "even" if (normal if kind == "E" else not normal) else "odd"


# Parallel lines through the guides sampled to find whether the mirror plane crosses less material.
_PLANE_SAMPLES = 257



def _plane_between_guides(cs: Any, axis: str, centre: float, wavelength: float) -> bool:
    """Whether the mirror plane ``axis`` = ``centre`` lies between guides rather than through one.

    Along every line parallel to the plane, the optical weight ∫ Re(ε - ε_bg) ds
    of the shapes is summed. Through a single guide (a strip, a rib, a disc)
    the mirror line carries the most; between two guides, in a slot or on the
    thin slab between two ribs it carries less than the lines through the
    guides. Layers that cross every line add the same to all of them.
    """
    import shapely

    # (the rasteriser's regions of this cross-section: kept, with their segments and rectangles)
    kept = _raster._regions_of(cs)
    if not kept:
        return False
    regions = [(cs.materials[i], g) for i, g, _ in kept]
    eps_bg = float(np.real(np.trace(cs.background.epsilon(wavelength)))) / 3
    weights = [float(np.real(np.trace(m.epsilon(wavelength)))) / 3 - eps_bg for m, _ in regions]
    i = 0 if axis == "x" else 2
    bounds = np.array([s.bounds for s in cs.shapes])
    # The lines sweep across the guides (geometry.guide_bounds), so that a wide substrate does not
    # thin out the samples, nor one apart from the guide count as a second guide.
    lo, hi = guide_bounds(bounds, wavelength)[i:i + 2]
    # The shapes' extent across the lines: the lines run over it (plus a margin), and
    # what lies beyond adds equally to each.
    alo, ahi = float(bounds[:, 2 - i].min()), float(bounds[:, 3 - i].max())
    # Midpoints of equal intervals: a line along a shape's edge would also count the
    # edge of the region it cuts into (a strip in a hole of its cladding) and weigh double.
    t = np.append(lo + (hi - lo) * (np.arange(_PLANE_SAMPLES) + 0.5) / _PLANE_SAMPLES, centre)
    a = np.full_like(t, alo - 1.0), np.full_like(t, ahi + 1.0)
    ends = (np.stack([t, a[0]], axis=1), np.stack([t, a[1]], axis=1)) if axis == "x" else \
        (np.stack([a[0], t], axis=1), np.stack([a[1], t], axis=1))
    value = np.zeros_like(t)
    lines = None
    for w, (_, g, segments) in zip(weights, kept):
        if segments is not None:
            # A region bounded by axis-aligned edges is a union of rectangles: each line
            # crosses the heights (widths) of the rectangles over its position.
            xs, ys, pairs = _raster._rectangles(g, segments)
            along, across = (xs, ys) if axis == "x" else (ys, xs)
            for i, j in pairs:
                ia, ib = (i, j) if axis == "x" else (j, i)
                value += w * np.where((t >= along[ia]) & (t < along[ia + 1]), across[ib + 1] - across[ib], 0.0)
            continue
        if lines is None:
            lines = shapely.linestrings(np.stack(ends, axis=1))
        value += w * shapely.length(shapely.intersection(lines, g))
    top, bottom = float(value.max()), float(value.min())
    return top > bottom and value[-1] < top - 1e-6 * (top - bottom)


def _refinement(k: float) -> int | float:
    """A recorded refinement as ``levels=`` takes it: an int when whole (1, 2, 3, ...), else the half step."""
    return int(k) if float(k).is_integer() else float(k)
