"""
A directional coupler: supermodes and coupling length
=====================================================

Two 0.45 × 0.22 µm silicon strips side by side in silica. Their TE modes
combine into an even and an odd supermode; light launched in one guide
moves to the other over the coupling length L_c = λ / (2 (n_even − n_odd)).
The gap is swept with ``qv.sweep``, which tracks the supermodes by their
fields; L_c grows about exponentially with the gap, at the rate of the
evanescent decay between the guides.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

WIDTH, HEIGHT, WAVELENGTH = 0.45, 0.22, 1.55


def coupler(gap):
    x = (WIDTH + gap) / 2
    return qv.CrossSection(1.444, [qv.Rectangle((-x, 0), (WIDTH, HEIGHT), 3.48),
                                   qv.Rectangle((x, 0), (WIDTH, HEIGHT), 3.48)])


modes = qv.solve(coupler(0.2), wavelength=WAVELENGTH, num_modes=2)
print(modes)
fig = modes.plot(quantity="Ex")

# %%
# The sweep over the gap (serial here; by default one worker per core).
gaps = np.linspace(0.15, 0.35, 5)
res = qv.sweep(coupler, gap=gaps, wavelength=WAVELENGTH, num_modes=2, executor="serial", progress=False)
n_even = res.neff.isel(mode=0).real.values.ravel()
n_odd = res.neff.isel(mode=1).real.values.ravel()
coupling_length = WAVELENGTH / (2 * (n_even - n_odd))
for g, ne, no, lc in zip(gaps, n_even, n_odd, coupling_length):
    print(f"gap {g:.2f} µm: n_even {ne:.5f}, n_odd {no:.5f}, L_c {lc:6.2f} µm")
rate = np.polyfit(gaps, np.log(coupling_length), 1)[0]
print(f"L_c grows by e every {1 / rate * 1e3:.0f} nm of gap")

fig, ax = plt.subplots(figsize=(6, 3.5))
ax.semilogy(gaps, coupling_length, "o-")
ax.set_xlabel("gap (µm)")
ax.set_ylabel("coupling length L_c (µm)")
ax.set_title("TE supermodes of two 0.45 µm strips")
fig.tight_layout()
