"""
A thin-film lithium-niobate ridge
=================================

A ridge etched 0.30 µm into a 0.60 µm x-cut lithium-niobate film on silica,
air above, at λ = 1.55 µm; the ridge's top is 1.2 µm wide with 70° sidewalls.
Lithium niobate is uniaxial (n_o ≈ 2.21, n_e ≈ 2.14 at 1.55 µm,
Zelmon 1997). In an x-cut film the optical axis lies in the film: a guide
along the crystal's y axis has the optical axis across it (along x), so its
TE mode sees n_e; a guide along the optical axis sees n_o in both transverse
directions. The two cuts are the diagonal tensors of
``material_library.lithium_niobate("x")`` and ``("z")``.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv
from quorvane import material_library

FILM, ETCH, TOP, ANGLE = 0.60, 0.30, 1.2, 70.0   # µm, µm, µm, degrees
WAVELENGTH = 1.55


def ridge(crystal):
    slab = FILM - ETCH
    return qv.CrossSection(background=qv.material("air"), shapes=[
        qv.Rectangle(center=(0, -10.0), size=(40.0, 20.0), material=qv.material("SiO2")),    # box
        qv.Rectangle(center=(0, slab / 2), size=(40.0, slab), material=crystal),             # the slab
        qv.Polygon.trapezoid(center=(0, slab + ETCH / 2), width=TOP, height=ETCH,
                             sidewall_angle=ANGLE, material=crystal),                       # the ridge
    ])


cuts = {"guide along crystal y (TE sees n_e)": material_library.lithium_niobate("x"),
        "guide along the optical axis (TE sees n_o)": material_library.lithium_niobate("z")}
results = {}
for name, crystal in cuts.items():
    modes = qv.solve(ridge(crystal), wavelength=WAVELENGTH, num_modes=2)
    results[name] = modes
    print(name)
    print(modes)
    print()

# %%
# The TE0 of the guide along the crystal's y axis. Its index lies below the
# one of the guide along the optical axis because n_e < n_o.
fig = results["guide along crystal y (TE sees n_e)"].plot()

for name, crystal in cuts.items():
    eps = np.real(np.diag(crystal.epsilon(WAVELENGTH)))
    te0 = results[name][0]
    print(f"{name}: ε (xx, yy, zz) = {np.round(eps, 4)}, TE0 neff {te0.neff.real:.5f}")
