"""
A wavelength sweep: group index and dispersion
==============================================

The strip of 0.50 × 0.22 µm with the library's dispersive silicon (Salzberg &
Villa) and silica (Malitson) from 1.45 to 1.65 µm. ``qv.sweep`` over the
wavelength returns n_g = neff − λ dneff/dλ and the dispersion parameter
D = −(λ/c) d²neff/dλ² in ps/(nm·km) from the same data. A strip this small
is strongly normal-dispersive (D ≪ 0) for TE0: the waveguide's own
dispersion outweighs silicon's.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

strip = qv.CrossSection(background=qv.material("SiO2"),
                        shapes=[qv.Rectangle(center=(0, 0), size=(0.50, 0.22), material=qv.material("Si"))])
wavelengths = np.linspace(1.45, 1.65, 9)
res = qv.sweep(strip, wavelength=wavelengths, num_modes=2, executor="serial", progress=False)
print(res[["neff", "group_index", "dispersion"]].isel(mode=0).to_dataframe()[["group_index", "dispersion"]])

fig, axes = plt.subplots(1, 3, figsize=(10, 3.2))
for m, label in enumerate(("TE0", "TM0")):
    axes[0].plot(wavelengths, res.neff.isel(mode=m).real, "o-", label=label)
    axes[1].plot(wavelengths, res.group_index.isel(mode=m), "o-", label=label)
    axes[2].plot(wavelengths, res.dispersion.isel(mode=m), "o-", label=label)
for ax, title in zip(axes, ("Re(neff)", "group index n_g", "D (ps/(nm·km))")):
    ax.set_xlabel("wavelength (µm)")
    ax.set_title(title)
axes[0].legend()
fig.tight_layout()
