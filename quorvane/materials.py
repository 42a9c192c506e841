"""Materials: relative permittivity and permeability tensors as functions of the wavelength.

A :class:`Material` describes ε and μ, each as

* a constant: a real or complex index n (ε = n²) or permittivity ε;
* an anisotropic constant: diagonal (three principal values), a full 3 x 3
  tensor, or principal values rotated by a rotation matrix (R diag R^T);
* dispersive: a callable of the wavelength in µm returning any of the above.

Wavelengths are in µm. The sign convention is exp(-i ω t): a lossy medium has
Im ε > 0 and Im n > 0.

Examples
--------
>>> si = Material.from_index(3.48, name="Si")
>>> complex(si.epsilon(1.55)[0, 0])
(12.1104+0j)
>>> ln = Material.from_index((2.21, 2.21, 2.14), name="LN x-cut")   # n_o, n_o, n_e
>>> bool(ln.is_diagonal(1.55))
True
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np

from .errors import InputError

__all__ = ["Material", "rotation_matrix"]

_DIAG_TOL = 0.0  # a tensor is diagonal when its off-diagonal entries are exactly zero


def rotation_matrix(angle_z: float = 0.0, angle_y: float = 0.0, angle_x: float = 0.0,
                    degrees: bool = True) -> np.ndarray:
    """Rotation R = Rz(angle_z) Ry(angle_y) Rx(angle_x) of a crystal's principal axes.

    The first principal axis of a crystal rotated by ``angle_z`` about z points
    along (cos angle_z, sin angle_z, 0).

    Parameters
    ----------
    angle_z, angle_y, angle_x : float
        Rotations about z (in the cross-section plane), y and x, applied x first.
    degrees : bool
        Angles in degrees (default) or radians.

    Returns
    -------
    numpy.ndarray
        The orthogonal 3 x 3 matrix R, for ``Material.from_index(..., rotation=R)``.

    Examples
    --------
    >>> r = rotation_matrix(90.0)
    >>> [round(float(v), 12) for v in r[:, 0]]
    [0.0, 1.0, 0.0]
    """
    a, b, c = (math.radians(v) if degrees else float(v) for v in (angle_z, angle_y, angle_x))
    rz = np.array([[math.cos(a), -math.sin(a), 0.0], [math.sin(a), math.cos(a), 0.0], [0.0, 0.0, 1.0]])
    ry = np.array([[math.cos(b), 0.0, math.sin(b)], [0.0, 1.0, 0.0], [-math.sin(b), 0.0, math.cos(b)]])
    rx = np.array([[1.0, 0.0, 0.0], [0.0, math.cos(c), -math.sin(c)], [0.0, math.sin(c), math.cos(c)]])
    return rz @ ry @ rx


def _freeze(value: Any) -> Any:
    """A constant as a hashable tuple form (complex, 3-tuple or 3x3 tuple); callables as they are."""
    if callable(value):
        return value
    arr = np.asarray(value)
    if arr.dtype == object or not np.issubdtype(arr.dtype, np.number):
        raise TypeError(f"a material value must be a number, a 3-sequence, a 3 x 3 array or a callable, "
                        f"got {type(value).__name__}")
    if arr.ndim == 0:
        return complex(arr)
    if arr.shape == (3,):
        return tuple(complex(v) for v in arr)
    if arr.shape == (3, 3):
        return tuple(tuple(complex(v) for v in row) for row in arr)
    raise InputError(f"a material value must be a scalar, 3 principal values or a 3 x 3 tensor, "
                     f"got an array of shape {arr.shape}")


def _as_tensor(value: Any, what: str) -> np.ndarray:
    arr = np.asarray(value, dtype=complex)
    if arr.ndim != 0 and arr.shape not in ((3,), (3, 3)):
        raise InputError(f"{what}: expected a scalar, 3 principal values or a 3 x 3 tensor, "
                         f"got shape {arr.shape}")
    # Checked before the tensor is built: an infinite scalar times the zeros of the identity is NaN.
    if not np.all(np.isfinite(arr)):
        raise InputError(f"{what} is not finite ({value!r}); give a finite index or permittivity")
    if arr.ndim == 0:
        return np.eye(3, dtype=complex) * arr
    if arr.shape == (3,):
        return np.diag(arr)
    return arr.copy()


@dataclass(frozen=True)
class _TensorSpec:
    """One of ε or μ: a constant or a callable of the wavelength, given as an index or a permittivity."""

    value: Any
    as_index: bool = False
    rotation: tuple | None = None

    def evaluate(self, wavelength: float, what: str) -> np.ndarray:
        if not callable(self.value):
            # A constant's tensor is the same at every wavelength: built once (a solve asks for it
            # about a hundred times), handed out as a copy so that no caller can change it.
            cached = self.__dict__.get("_constant")
            if cached is None:
                cached = self._evaluate(wavelength, what)
                object.__setattr__(self, "_constant", cached)
            return cached.copy()
        return self._evaluate(wavelength, what)

    def _evaluate(self, wavelength: float, what: str) -> np.ndarray:
        raw = self.value(wavelength) if callable(self.value) else self.value
        if callable(self.value):
            arr = np.asarray(raw) if not isinstance(raw, (str, bytes)) else None
            if arr is None or arr.dtype == object or not np.issubdtype(arr.dtype, np.number):
                name = getattr(self.value, "__name__", "function")
                raise TypeError(f"{what}: {name}({wavelength:g}) returned {type(raw).__name__} {raw!r:.60}; a "
                                f"dispersive material's function must return a number, 3 principal values or a "
                                f"3 x 3 array for a wavelength in µm")
        if self.as_index:
            arr = np.asarray(raw, dtype=complex)
            if arr.ndim == 2:
                raise InputError(f"{what}: an index is a scalar or 3 principal values, not a 3 x 3 tensor; "
                                 f"give a full tensor as a permittivity")
            raw = arr * arr
        t = _as_tensor(raw, what)
        if self.rotation is not None:
            r = np.asarray(self.rotation, dtype=float)
            t = r @ t @ r.T
        return t


@dataclass(frozen=True)
class Material:
    """A medium with relative permittivity ε(λ) and permeability μ(λ) (3 x 3 complex tensors).

    Build one with :meth:`from_index`, :meth:`from_permittivity` or
    :func:`~quorvane.material_library.material` (the built-in library); the constructor takes the
    internal descriptions of ε and μ and is rarely called directly.
    """

    name: str
    eps_spec: _TensorSpec = field(repr=False)
    mu_spec: _TensorSpec = field(default=_TensorSpec(1.0), repr=False)
    #: Device properties, None where unknown (see :meth:`with_properties`):
    #: thermal conductivity (W/(m K)), thermo-optic coefficient dn/dT (1/K; a
    #: number or 3 principal values), low-frequency relative permittivity (a
    #: number or 3 principal values) and the Pockels tensor r (6 x 3, pm/V,
    #: contracted indices), the last three in the crystal's own axes, turned
    #: into the cross-section by ``rotation`` as ε is.
    thermal_conductivity: float | None = field(default=None, repr=False)
    dn_dT: Any = field(default=None, repr=False)
    static_permittivity: Any = field(default=None, repr=False)
    pockels: tuple | None = field(default=None, repr=False)

    def __post_init__(self) -> None:
        # The constructor takes the internal descriptions; a number or an array given
        # here would otherwise fail only when the first solve evaluates it.
        for what, spec in (("eps_spec", self.eps_spec), ("mu_spec", self.mu_spec)):
            if not isinstance(spec, _TensorSpec):
                raise TypeError(f"Material({self.name!r}, ...): {what} must be the internal description of a "
                                f"tensor, got {type(spec).__name__}; build a material with "
                                f"Material.from_permittivity(eps) or Material.from_index(n) (a number, 3 principal "
                                f"values, a 3 x 3 tensor or a function of the wavelength)")

    # -- constructors --------------------------------------------------------

    @classmethod
    def from_index(cls, n: Any, name: str | None = None, *, mu: Any = 1.0,
                   rotation: Any = None) -> "Material":
        """A material of refractive index ``n`` (ε = n², μ = ``mu``).

        Parameters
        ----------
        n : complex, (n1, n2, n3) or callable
            Index, principal indices, or a function of the wavelength (µm) returning either.
        name : str, optional
            Label used in reprs and files.
        mu : complex, (3,), (3, 3) or callable
            Relative permeability (default 1).
        rotation : (3, 3) array, optional
            Rotation of the principal axes (see :func:`rotation_matrix`); ε = R diag(n²) R^T.
        """
        return cls(name or _label(n, "n"), _TensorSpec(_freeze(n), True, _freeze_rotation(rotation)),
                   _TensorSpec(_freeze(mu)))

    @classmethod
    def from_permittivity(cls, eps: Any, name: str | None = None, *, mu: Any = 1.0,
                          rotation: Any = None) -> "Material":
        """A material of relative permittivity ``eps`` (scalar, principal values, 3 x 3, or callable)."""
        return cls(name or _label(eps, "eps"), _TensorSpec(_freeze(eps), False, _freeze_rotation(rotation)),
                   _TensorSpec(_freeze(mu)))

    def with_properties(self, *, thermal_conductivity: float | None = None, dn_dT: Any = None,
                        static_permittivity: Any = None, pockels: Any = None) -> "Material":
        """A copy with device properties set (the arguments left None keep their present values).

        Parameters
        ----------
        thermal_conductivity : float, optional
            W/(m K), positive.
        dn_dT : float or (3,) floats, optional
            Thermo-optic coefficient (1/K), or its principal values in the crystal axes.
        static_permittivity : float or (3,) floats, optional
            Low-frequency (electrostatic) relative permittivity, or its principal values.
        pockels : (6, 3) array, optional
            Electro-optic tensor r_Ij in pm/V, contracted index I = xx, yy, zz, yz, xz, xy
            of the crystal axes, j the field direction: Δ(1/ε)_I = Σ_j r_Ij E_j.
        """
        import dataclasses

        changes: dict[str, Any] = {}
        if thermal_conductivity is not None:
            k = float(thermal_conductivity)
            if not (math.isfinite(k) and k > 0):
                raise ValueError(f"thermal_conductivity must be a positive number in W/(m K), got {thermal_conductivity!r}")
            changes["thermal_conductivity"] = k
        for key, value in (("dn_dT", dn_dT), ("static_permittivity", static_permittivity)):
            if value is None:
                continue
            arr = np.asarray(value, dtype=float)
            if arr.shape not in ((), (3,)) or not np.all(np.isfinite(arr)):
                raise ValueError(f"{key} must be a finite number or 3 principal values, got {value!r}")
            if key == "static_permittivity" and np.any(arr <= 0):
                raise ValueError(f"static_permittivity must be positive, got {value!r}")
            changes[key] = float(arr) if arr.ndim == 0 else tuple(float(v) for v in arr)
        if pockels is not None:
            r = np.asarray(pockels, dtype=float)
            if r.shape != (6, 3) or not np.all(np.isfinite(r)):
                raise ValueError(f"pockels must be a finite 6 x 3 array of r_Ij in pm/V, got shape {r.shape}")
            changes["pockels"] = tuple(tuple(float(v) for v in row) for row in r)
        return dataclasses.replace(self, **changes)

    # -- evaluation ----------------------------------------------------------

    def epsilon(self, wavelength: float) -> np.ndarray:
        """The 3 x 3 relative permittivity at ``wavelength`` (µm)."""
        return self.eps_spec.evaluate(wavelength, f"permittivity of {self.name}")

    def permeability(self, wavelength: float) -> np.ndarray:
        """The 3 x 3 relative permeability at ``wavelength`` (µm)."""
        return self.mu_spec.evaluate(wavelength, f"permeability of {self.name}")

    def index(self, wavelength: float) -> complex:
        """A scalar index: sqrt of the mean of the diagonal of ε μ (the index for isotropic media)."""
        e, m = self.epsilon(wavelength), self.permeability(wavelength)
        return complex(np.sqrt(np.trace(e @ m) / 3.0))

    def max_index(self, wavelength: float) -> float:
        """The largest real index over the principal directions, sqrt(max Re(ε_ii μ_jj))."""
        e, m = np.diag(self.epsilon(wavelength)), np.diag(self.permeability(wavelength))
        return float(np.sqrt(max(np.max(e.real) * np.max(m.real), 0.0)))

    def is_diagonal(self, wavelength: float) -> bool:
        """True when ε and μ have no off-diagonal entries at ``wavelength``."""
        for t in (self.epsilon(wavelength), self.permeability(wavelength)):
            if np.any(np.abs(t - np.diag(np.diag(t))) > _DIAG_TOL):
                return False
        return True

    @property
    def is_dispersive(self) -> bool:
        return callable(self.eps_spec.value) or callable(self.mu_spec.value)

    def __repr__(self) -> str:
        return f"Material({self.name!r})"


def _freeze_rotation(rotation: Any) -> tuple | None:
    if rotation is None:
        return None
    r = np.asarray(rotation, dtype=float)
    if r.shape != (3, 3):
        raise InputError(f"rotation must be a 3 x 3 matrix, got shape {r.shape}")
    if not np.allclose(r @ r.T, np.eye(3), atol=1e-12):
        raise InputError("rotation must be orthogonal (R R^T = I); build it with quorvane.rotation_matrix")
    return tuple(tuple(float(v) for v in row) for row in r)


def _label(value: Any, prefix: str) -> str:
    if callable(value):
        return getattr(value, "__name__", prefix)
    if isinstance(value, numbers.Number):
        z = complex(cast(complex, value))
        return f"{prefix}={z.real:g}" if z.imag == 0 else f"{prefix}={z.real:g}{z.imag:+g}j"
    return f"{prefix}={np.asarray(value).tolist()}"
