"""
A width sweep: modes tracked through a crossing
===============================================

Widening the 0.22 µm silicon strip in silica from 0.60 to 0.90 µm, the
second TE mode (TE1) rises past the first TM mode (TM0). In a symmetric
cladding the two are of different mirror symmetry, so they cannot couple and
their indices cross. ``qv.sweep`` assigns each point's modes to the previous
point's by the overlap of their fields, never by their order in the list, so
each curve stays one mode through the crossing; a list sorted by index would
swap them there.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

strip = qv.CrossSection(background=1.444, shapes=[qv.Rectangle((0, 0), (0.6, 0.22), 3.48)])
widths = np.linspace(0.60, 0.90, 7)
res = qv.sweep(lambda width: strip.replace(0, size=(width, 0.22)), width=widths,
               wavelength=1.55, num_modes=3, executor="serial", progress=False,
               spare_modes=0)   # all three modes are guided over the whole range: no spare needed

fig, ax = plt.subplots(figsize=(6, 4))
for m in range(res.sizes["mode"]):
    labels = [str(v) for v in res.label.isel(mode=m).values.ravel()]
    ax.plot(widths, res.neff.isel(mode=m).real.values.ravel(), "o-", label=f"tracked mode {m}: {labels[0]} → {labels[-1]}")
    print(f"mode {m}: labels along the sweep {labels}")
ax.set_xlabel("strip width (µm)")
ax.set_ylabel("Re(neff)")
ax.legend(fontsize=8)
ax.set_title("TE1 crosses TM0; the tracked curves stay straight")
fig.tight_layout()
