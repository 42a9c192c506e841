"""
A leaky substrate
=================

A silicon strip of 0.50 × 0.22 µm on a silica box of thickness t over a
silicon substrate, silica above. The substrate's index (3.48) exceeds the
mode's, so the mode is leaky: it tunnels through the box and radiates into
the substrate. ``qv.solve`` sees a medium at the window's edge whose index
reaches the mode's and puts a PML there; Im(neff) is then the leakage, which
falls exponentially with t, at the rate 2 k0 sqrt(neff² − n_box²) of the
evanescent field in the box.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

WAVELENGTH = 1.55


def on_substrate(box):
    return qv.CrossSection(background=1.444, shapes=[
        qv.Rectangle(center=(0, -0.11 - box - 10.0), size=(40.0, 20.0), material=3.48),   # substrate
        qv.Rectangle(center=(0, 0), size=(0.50, 0.22), material=3.48),                   # strip
    ])


boxes = np.array([0.4, 0.6, 0.8, 1.0])
losses, neffs = [], []
for t in boxes:
    modes = qv.solve(on_substrate(t), wavelength=WAVELENGTH, num_modes=1)
    m = modes[0]
    losses.append(m.loss_db_per_cm)
    neffs.append(m.neff)
    print(f"box {t:.1f} µm: neff {m.neff.real:.5f}{m.neff.imag:+.2e}i, {m.loss_db_per_cm:.3g} dB/cm, "
          f"boundary {modes.info['boundary']}")
k0 = 2 * np.pi / WAVELENGTH
rate = 2 * k0 * np.sqrt(np.real(neffs[-1]) ** 2 - 1.444**2)      # power decay in the box (1/µm)
slope = -np.polyfit(boxes, np.log(losses), 1)[0]
print(f"fitted decay of the loss {slope:.2f}/µm, evanescent estimate {rate:.2f}/µm")

fig, ax = plt.subplots(figsize=(6, 3.8))
ax.semilogy(boxes, losses, "o-", label="quorvane")
ax.semilogy(boxes, losses[-1] * np.exp(-rate * (boxes - boxes[-1])), "k--",
            label="exp(−2 k0 √(neff² − n_box²) t)")
ax.set_xlabel("box thickness t (µm)")
ax.set_ylabel("substrate leakage (dB/cm)")
ax.legend()
fig.tight_layout()
