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
``material_library.lithium_niobate("x")`` and ``("z")``; a guide at an
angle θ in the film sees the crystal turned about the film's normal (y), a
full tensor with an xz entry, solved by the tensorial operator.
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

# %%
# A guide at an angle in the film: the optical axis turned about y by θ from
# the propagation direction z. θ = 0 is the guide along the optical axis, θ =
# 90° the guide along the crystal's y axis; in between the tensor has an xz
# entry, which couples Ex to Ez and breaks the mirror plane x -> -x.
angles = [30.0, 60.0]
turned = {}
for theta in angles:
    crystal = qv.Material.from_index(
        material_library.UniaxialIndex(material_library.LITHIUM_NIOBATE_O, material_library.LITHIUM_NIOBATE_E, 2),
        rotation=qv.rotation_matrix(angle_y=theta))
    turned[theta] = qv.solve(ridge(crystal), wavelength=WAVELENGTH, num_modes=1)[0]
    print(f"θ = {theta:4.0f}°: TE0 neff {turned[theta].neff.real:.5f} ± {turned[theta].neff_error:.1e}")

theta = [0.0, *angles, 90.0]
neff = [results["guide along the optical axis (TE sees n_o)"][0].neff.real,
        *(turned[t].neff.real for t in angles),
        results["guide along crystal y (TE sees n_e)"][0].neff.real]
fig, ax = plt.subplots(figsize=(5, 3.2))
ax.plot(theta, neff, "o-")
ax.set_xlabel("angle of the optical axis to the guide θ (°)")
ax.set_ylabel("TE0 effective index")
ax.set_title("x-cut lithium-niobate ridge at 1.55 µm")
fig.tight_layout()
