"""Exact modes of planar metal-dielectric structures (closed-form dispersion relations).

Layers are stacked along y and uniform along x; time dependence exp(-i omega t),
so a lossy metal has Im eps > 0 and a lossy mode Im(neff) > 0. With
k0 = 2 pi / wavelength and, in a layer of permittivity eps, the decay constant
kappa = k0 sqrt(neff^2 - eps) (Re kappa > 0 where the field is bound):

* TM (Hx, Ey, Ez): Hx and (1/eps) dHx/dy are continuous;
* TE (Ex, Hy, Hz): Ex and dEx/dy are continuous.

Each relation is solved for complex neff with mpmath's secant method from a
start close to the root (the lossless estimate); the roots are exact to the
working precision.
"""

from __future__ import annotations

import cmath
import math

import mpmath

__all__ = ["drude", "flat_plasmon", "film_plasmons", "metal_clad_slab", "wire_plasmon"]


def drude(wavelength: float, plasma_wavelength: float, damping: float) -> complex:
    """eps = 1 - wp^2 / (w (w + i gamma)) with wp = 2 pi c / plasma_wavelength and gamma = damping * wp."""
    w = plasma_wavelength / wavelength  # omega / omega_p
    return 1.0 - 1.0 / (w * (w + 1j * damping))


def flat_plasmon(eps_metal: complex, eps_dielectric: complex) -> complex:
    """Surface plasmon of one flat interface: sqrt(em ed / (em + ed))."""
    return cmath.sqrt(eps_metal * eps_dielectric / (eps_metal + eps_dielectric))


def _kappa(n, eps, k0):
    k = k0 * mpmath.sqrt(n * n - eps)
    return k if mpmath.re(k) >= 0 else -k


def _root(f, start: complex) -> complex:
    with mpmath.workdps(30):
        return complex(mpmath.findroot(f, mpmath.mpc(start.real, start.imag), tol=1e-24, maxsteps=200))


def film_plasmons(eps_metal: complex, eps_dielectric: float, thickness: float,
                  wavelength: float) -> tuple[complex, complex]:
    """(long-range, short-range) plasmons of a metal film of ``thickness`` between equal dielectrics.

    With the film centred on y = 0, Hx is cosh(km y) in the metal for the
    long-range mode (Ey even) and sinh(km y) for the short-range one:
    tanh(km t / 2) = -em kd / (ed km) and coth(km t / 2) = -em kd / (ed km).
    """
    k0 = 2 * math.pi / wavelength
    em, ed, t = mpmath.mpc(eps_metal), mpmath.mpf(eps_dielectric), mpmath.mpf(thickness)

    def lr(n):
        km, kd = _kappa(n, em, k0), _kappa(n, ed, k0)
        return mpmath.tanh(km * t / 2) * ed * km + em * kd

    def sr(n):
        km, kd = _kappa(n, em, k0), _kappa(n, ed, k0)
        return ed * km + em * kd * mpmath.tanh(km * t / 2)

    flat = flat_plasmon(eps_metal, eps_dielectric)
    # Lossless thin-film estimates: kd ~ -ed km^2 t / (2 em) (long range), kd ~ -2 ed / (em t) (short range).
    km0 = k0 * math.sqrt(flat.real ** 2 - eps_metal.real)
    kd_lr = -eps_dielectric * km0 ** 2 * thickness / (2 * eps_metal.real) if km0 * thickness < 1 else None
    n_lr = math.sqrt(eps_dielectric + (kd_lr / k0) ** 2) if kd_lr else flat.real
    kd_sr = -2 * eps_dielectric / (eps_metal.real * thickness) if km0 * thickness < 1 else None
    n_sr = math.sqrt(eps_dielectric + (kd_sr / k0) ** 2) if kd_sr else flat.real
    return (_root(lr, complex(n_lr, 1e-5)), _root(sr, complex(max(n_sr, flat.real), flat.imag)))


def metal_clad_slab(eps_metal: complex, eps_core: float, thickness: float, wavelength: float,
                    pol: str, order: int) -> complex:
    """Mode ``order`` of polarisation ``pol`` ('TE' or 'TM') of a dielectric core between metal half-spaces.

    Even modes (order 0, 2, ...; Hx or Ex = cosh(kd y) in the core) satisfy
    TM: tanh(kd d/2) = -ec km / (em kd), TE: kd tanh(kd d/2) = -km; odd ones
    the same with coth. In the core kd = k0 sqrt(n^2 - ec) is imaginary for
    n below the core index, and the relations then read as tan relations.
    TM order 0 is the gap plasmon (n above the core index).
    """
    k0 = 2 * math.pi / wavelength
    em, ec, d = mpmath.mpc(eps_metal), mpmath.mpf(eps_core), mpmath.mpf(thickness)
    even = order % 2 == 0

    def f(n):
        km = _kappa(n, em, k0)
        kd = k0 * mpmath.sqrt(n * n - ec)
        # Multiplied through by cosh(kd d/2): no poles where the core holds half-waves.
        sh, ch = mpmath.sinh(kd * d / 2), mpmath.cosh(kd * d / 2)
        if pol == "TM":
            return (sh if even else ch) * em * kd + (ch if even else sh) * ec * km
        return (sh if even else ch) * kd + (ch if even else sh) * km

    # Start: the perfectly conducting walls' modes (kd d = i m pi, TE from m = 1, TM from m = 0),
    # the gap plasmon from the flat-interface plasmon.
    if pol == "TM" and order == 0:
        start = flat_plasmon(eps_metal, eps_core) * 1.01
    else:
        # Penetration of the field into the metal widens the walls by about one skin depth each.
        m = order + 1 if pol == "TE" else order
        d_eff = thickness + 2 / (k0 * math.sqrt(-eps_metal.real))
        start = cmath.sqrt(eps_core - (m * math.pi / (k0 * d_eff)) ** 2)
    return _root(f, complex(start.real, 1e-4))


def wire_plasmon(eps_metal: complex, eps_dielectric: float, radius: float, wavelength: float,
                 start: complex) -> complex:
    """The radially symmetric (TM0) plasmon of a metal wire of ``radius`` in a dielectric.

    Ez is I0(km r) inside and K0(kd r) outside; continuity of Ez and of
    H_phi ~ (eps / kappa^2) dEz/dr gives
    (em / km) I1(km a) / I0(km a) + (ed / kd) K1(kd a) / K0(kd a) = 0.
    """
    k0 = 2 * math.pi / wavelength
    em, ed, a = mpmath.mpc(eps_metal), mpmath.mpf(eps_dielectric), mpmath.mpf(radius)

    def f(n):
        km, kd = _kappa(n, em, k0), _kappa(n, ed, k0)
        return (em / km * mpmath.besseli(1, km * a) / mpmath.besseli(0, km * a)
                + ed / kd * mpmath.besselk(1, kd * a) / mpmath.besselk(0, kd * a))

    return _root(f, start)
