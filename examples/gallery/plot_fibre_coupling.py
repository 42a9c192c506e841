"""
Coupling to a fibre or a lensed beam
====================================

How much of a Gaussian beam enters the strip's TE0: the power coupling
``η = |∫ E_m × H_b* · z dA|² / (∫ E_m × H_m* · z dA · ∫ E_b × H_b* · z dA)``
of the mode with an x-polarised beam of 1/e field radius w in silica,
against w.
The 0.50 × 0.22 µm strip's mode is far smaller than a cleaved fibre's
(w ≈ 5 µm), hence spot-size converters; a lensed fibre or a grating brings
w down to 1–2 µm. A lateral offset costs coupling as exp(−(d/w_eff)²).
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

strip = qv.CrossSection(background=1.444, shapes=[qv.Rectangle((0, 0), (0.50, 0.22), 3.48)])
te0 = qv.solve(strip, 1.55, num_modes=1)[0]

waists = np.array([0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 5.0])
eta = [qv.overlap(te0, qv.gaussian_beam(waist=w, index=1.444)) for w in waists]
for w, e in zip(waists, eta):
    print(f"waist {w:4.2f} µm: η = {e:.4f} ({-10 * np.log10(e):.2f} dB)")
best = waists[int(np.argmax(eta))]

offsets = np.linspace(0, 1.0, 6)
eta_offset = [qv.overlap(te0, qv.gaussian_beam(waist=best, center=(d, 0), index=1.444)) for d in offsets]

fig, axes = plt.subplots(1, 2, figsize=(9, 3.5))
axes[0].semilogx(waists, eta, "o-")
axes[0].set_xlabel("beam waist w (µm)")
axes[0].set_ylabel("power coupling η")
axes[0].set_title("TE0 of the strip and a Gaussian beam")
axes[1].plot(offsets, eta_offset, "o-")
axes[1].set_xlabel("lateral offset (µm)")
axes[1].set_title(f"w = {best} µm, offset in x")
fig.tight_layout()
