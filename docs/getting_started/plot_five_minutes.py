"""
Five minutes with quorvane
==========================

A silicon strip in silica with the library's dispersive materials: describe
it, solve it, read the modes, write them to a file and back, sweep its width,
bend it.
"""

# %%
# Describe the cross-section: shapes painted over a background, lengths in µm.
import numpy as np

import quorvane as qv

strip = qv.CrossSection(
    background=qv.material("SiO2"),                        # Malitson's Sellmeier fit
    shapes=[qv.Rectangle(center=(0, 0), size=(0.50, 0.22), material=qv.material("Si"))],
)

# %%
# Solve it. The grid, the window, walls or a PML and the guess are chosen from
# the structure; every index comes with an error estimate.
modes = qv.solve(strip, wavelength=1.55, num_modes=2)
print(modes)

# %%
# One mode: index and its estimated error, loss, TE fraction, effective area,
# group index (two more warm-started solves at λ(1 ± δ)), fields on (x, y).
te0 = modes["TE0"]
print(te0.neff, te0.neff_error, te0.loss_db_per_cm, te0.te_fraction, te0.effective_area)
print("group index", te0.group_index)
print(te0.E["x"])
print("share of the z-power in the core:", te0.confinement(strip.shapes[0]))
print("overlap with TM0:", te0.overlap(modes["TM0"]))
print("coupling to a beam of waist 2.5 µm:", qv.overlap(te0, qv.gaussian_beam(waist=2.5)))

# %%
# The fields, one panel per mode.
fig = modes.plot()

# %%
# Files: everything about the modes goes into netCDF and comes back.
import os
import tempfile

path = os.path.join(tempfile.mkdtemp(), "strip.nc")
modes.to_netcdf(path)
again = qv.load(path)
print(again)

# %%
# A sweep over the width, the modes tracked by their fields and warm-started
# (serial here to keep the page quick; by default one worker per core).
# Both modes are guided over the whole range, so no spare mode is solved.
res = qv.sweep(lambda width: strip.replace(0, size=(width, 0.22)), width=np.linspace(0.45, 0.8, 5),
               wavelength=1.55, num_modes=2, executor="serial", progress=False, spare_modes=0)
print(res.neff.real)

# %%
# The same strip bent with a radius of 2 µm: Im(neff) is the radiation loss.
# (At 5 µm the loss of this strip is below the round-off of the solve, and a
# ``BendNoiseFloorWarning`` says so.)
bent = qv.solve(strip, wavelength=1.55, num_modes=1, bend_radius=2.0)
print(bent)
