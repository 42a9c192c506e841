"""
The silicon strip and its accuracy
==================================

The 0.50 × 0.22 µm silicon strip (n = 3.48) in silica (n = 1.444) at
λ = 1.55 µm. ``qv.solve`` picks the grid, the window, the walls and the guess,
solves nested grids and extrapolates them, so every index carries an error
estimate. Here the requested tolerance goes from 1e-2 to 1e-4 and the actual
error, measured against converged reference indices (second-order finite
elements extrapolated over nested meshes in large windows, uncertain by
1.4e-5 and 3.7e-5), is compared with the estimate: each estimate bounds its
error.
"""

import time

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

strip = qv.CrossSection(background=1.444,
                        shapes=[qv.Rectangle(center=(0, 0), size=(0.50, 0.22), material=3.48)])
REFERENCE = {"TE0": 2.449641, "TM0": 1.772635}

modes = qv.solve(strip, wavelength=1.55, num_modes=2)
print(modes)

# %%
# The two modes, TE0 (Ex dominant) and TM0 (Ey dominant): the intensity ``|E|²``.
fig = modes.plot()

# %%
# Accuracy against the requested tolerance.
tols = [1e-2, 3e-3, 1e-3, 3e-4, 1e-4]
errors = {label: [] for label in REFERENCE}
estimates = {label: [] for label in REFERENCE}
for tol in tols:
    start = time.perf_counter()
    ms = qv.solve(strip, wavelength=1.55, num_modes=2, tol=tol)
    print(f"tol {tol:.0e}: {time.perf_counter() - start:.2f} s, "
          + ", ".join(f"{m.label} {m.neff.real:.6f} ± {m.neff_error:.1e}" for m in ms))
    for m in ms:
        errors[m.label].append(abs(m.neff.real - REFERENCE[m.label]))
        estimates[m.label].append(m.neff_error)

fig, ax = plt.subplots(figsize=(6, 4))
for label, colour in zip(REFERENCE, ("C0", "C1")):
    ax.loglog(tols, errors[label], "o-", color=colour, label=f"{label}: |neff − reference|")
    ax.loglog(tols, estimates[label], "s--", color=colour, mfc="none", label=f"{label}: estimate")
ax.loglog(tols, tols, "k:", label="requested tol")
ax.set_xlabel("requested tol")
ax.set_ylabel("error of Re(neff)")
ax.invert_xaxis()
ax.legend(fontsize=8)
ax.set_title("Strip: actual error and its estimate")
fig.tight_layout()
