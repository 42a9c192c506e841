"""
A rib and its slab
==================

A silicon rib: a 0.22 µm film etched 0.13 µm deep around a 0.5 µm wide rib,
leaving a 0.09 µm slab on a silica box, with silica above. The slab runs to
the window's edges as a layer (a shape longer than ten wavelengths); the
rib's TE0 sits above the slab's own TE index, so it is guided, and its field
leaks sideways into the slab the closer its index comes to the slab's.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

SI, SIO2 = 3.48, 1.444


def rib(width):
    return qv.CrossSection(background=SIO2, shapes=[
        qv.Rectangle(center=(0, -0.11 + 0.045), size=(40.0, 0.09), material=SI),   # the slab, a layer
        qv.Rectangle(center=(0, 0), size=(width, 0.22), material=SI),               # the rib
    ])


modes = qv.solve(rib(0.5), wavelength=1.55, num_modes=1)
print(modes)
print("window:", modes.info["window"])
fig = modes.plot()

# %%
# The slab alone: its TE0 index is the rib's lateral cladding. For the
# symmetric slab of thickness d it is the root of the closed form
# tan(κ d / 2) = γ / κ, κ = k0 √(n_Si² − n²), γ = k0 √(n² − n_SiO2²).
# The rib mode's lateral decay constant is k0·√(neff² − n_slab²), so a
# narrower rib (lower neff) reaches further into the slab.
from scipy.optimize import brentq

k0, d = 2 * np.pi / 1.55, 0.09


def slab_te(n):
    kappa, gamma = k0 * np.sqrt(SI**2 - n**2), k0 * np.sqrt(n**2 - SIO2**2)
    return np.tan(kappa * d / 2) - gamma / kappa


n_slab = brentq(slab_te, SIO2 + 1e-9, SI - 1e-9)
print(f"slab TE0 index {n_slab:.5f}")

widths = np.array([0.4, 0.5, 0.7, 1.0])
neffs = np.array([qv.solve(rib(w), wavelength=1.55, num_modes=1)[0].neff.real for w in widths])
decay = 1.55 / (2 * np.pi * np.sqrt(neffs**2 - n_slab**2))
for w, n, d in zip(widths, neffs, decay):
    print(f"width {w:.2f} µm: neff {n:.5f}, lateral 1/e length {d:.3f} µm")

fig, ax = plt.subplots(figsize=(6, 3.5))
ax.plot(widths, neffs, "o-", label="rib TE0")
ax.axhline(n_slab, color="k", ls="--", label="slab TE0 (lateral cladding)")
ax.set_xlabel("rib width (µm)")
ax.set_ylabel("Re(neff)")
ax.legend()
fig.tight_layout()
