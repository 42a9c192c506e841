"""
A slot waveguide
================

Two silicon rails, 0.22 µm wide and 0.22 µm tall, 0.10 µm apart, in silica.
The normal component of D is continuous across the slot's walls, so Ex jumps
by ε_Si/ε_SiO2 ≈ 5.8 into the low-index gap: the quasi-TE mode concentrates
its field in the slot. The exact sub-cell averaging of the permittivity
resolves that jump on a grid with lines on every edge.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

RAIL, GAP, HEIGHT = 0.22, 0.10, 0.22
x0 = (RAIL + GAP) / 2
slot = qv.CrossSection(background=1.444, shapes=[
    qv.Rectangle(center=(-x0, 0), size=(RAIL, HEIGHT), material=3.48),
    qv.Rectangle(center=(x0, 0), size=(RAIL, HEIGHT), material=3.48),
])
gap = qv.Rectangle(center=(0, 0), size=(GAP, HEIGHT), material=1.444)

modes = qv.solve(slot, wavelength=1.55, num_modes=2)
print(modes)
te0 = modes["TE0"]
print(f"share of the z-power in the slot: {te0.confinement(gap):.3f}")
fig = modes.plot()

# %%
# A cut through the middle of the guide: the magnitude of Ex steps up by about ε_Si/ε_SiO2
# at each wall of the slot.
ex = te0.E["x"]
cut = np.abs(ex.sel(y=0.0, method="nearest"))
fig, ax = plt.subplots(figsize=(6, 3.5))
ax.plot(cut.x, cut / cut.max(), "-")
for edge in (-GAP / 2 - RAIL, -GAP / 2, GAP / 2, GAP / 2 + RAIL):
    ax.axvline(edge, color="0.6", lw=0.8)
ax.set_xlim(-0.8, 0.8)
ax.set_xlabel("x (µm)")
ax.set_ylabel("|Ex| at y = 0 (normalised)")
inside = float(cut.sel(x=0.0, method="nearest"))
rail = float(cut.sel(x=x0, method="nearest"))
ax.set_title(f"|Ex| slot centre / rail centre = {inside / rail:.2f}")
fig.tight_layout()
