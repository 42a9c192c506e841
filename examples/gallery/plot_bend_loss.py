"""
Bend loss against radius, with the junction loss
================================================

The 0.50 × 0.22 µm strip bent in the plane of the chip, TE0 at 1.55 µm.
``qv.solve_bend`` solves the bend exactly as a straight guide of transformed
media, with a PML beyond the caustic, and returns the radiation loss per 90°
and the loss at the straight-to-bend junction (the mismatch of the two
modes' fields, aligned and at the best lateral offset). The radiation loss
falls exponentially with the radius; the junction loss falls as a power.
"""

import warnings

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

strip = qv.CrossSection(background=1.444, shapes=[qv.Rectangle((0, 0), (0.50, 0.22), 3.48)])
straight = qv.solve(strip, 1.55, num_modes=1)
radii = np.array([1.0, 1.5, 2.0, 2.5, 3.0])
bends = []
for radius in radii:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qv.BendNoiseFloorWarning)   # the plot marks those points
        bends.append(qv.solve_bend(strip, 1.55, radius, "TE0", straight=straight))
for r, b in zip(radii, bends):
    print(f"R = {r:.1f} µm: neff {b.neff.real:.5f}{b.neff.imag:+.2e}i, {b.loss_db_per_90deg:.2e} dB/90°, "
          f"junction {b.junction.loss_db:.3f} dB aligned, {b.junction.loss_db_at_offset:.3f} dB at "
          f"{b.junction.offset * 1e3:.0f} nm offset{' (noise floor)' if b.at_noise_floor else ''}")

fig, ax = plt.subplots(figsize=(6, 4))
ax.semilogy(radii, [b.loss_db_per_90deg for b in bends], "o-", label="radiation, dB per 90°")
ax.semilogy(radii, [b.junction.loss_db for b in bends], "s-", label="junction, aligned (dB)")
ax.semilogy(radii, [b.junction.loss_db_at_offset for b in bends], "^-", label="junction, best offset (dB)")
ax.set_xlabel("bend radius (µm)")
ax.set_ylabel("loss (dB)")
ax.legend()
fig.tight_layout()
