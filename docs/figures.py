"""Figures of the theory page, computed at each documentation build.

* convergence.png: the strip's TE0 on single grids of shrinking cells, with
  the exact sub-cell averaging and with point sampling, against the converged
  reference index; a second-order line for comparison. A few seconds.
* speed.png: the time of those single-grid solves against the unknowns of
  the reduced (mirror-symmetric) window: the sparse factorisation's growth.
* peers.png: error against solve time for the strip from the peer benchmark's
  records (bench/peers/results_*.json, written by ``make bench-peers``).
"""

from __future__ import annotations

import json
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv

ROOT = Path(__file__).resolve().parents[1]
REFERENCE_TE0 = 2.449641   # bench/peers/reference.json, uncertain by 1.4e-5


def convergence(path: Path, speed_path: Path) -> None:
    strip = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.50, 0.22), 3.48)])
    steps = np.array([0.04, 0.028, 0.02, 0.014, 0.01, 0.007])
    fig, ax = plt.subplots(figsize=(5.5, 3.8))
    cells, seconds = [], []
    for averaging, label in ((True, "exact sub-cell averaging"), (False, "point sampling")):
        err = []
        for h in steps:
            modes = qv.solve(strip, 1.55, num_modes=1, tol=None, resolution=float(h), averaging=averaging,
                             window=(-1.5, 1.5, -1.25, 1.25))
            err.append(abs(modes[0].neff.real - REFERENCE_TE0))
            if averaging:
                level = modes.info["levels"][-1]
                cells.append(sum(nx * ny for nx, ny in level["grids"].values()))
                seconds.append(level["seconds"])
        ax.loglog(steps * 1e3, err, "o-", label=label)
        if averaging:
            ax.loglog(steps * 1e3, err[0] * (steps / steps[0]) ** 2, "k:", label="second order")
    ax.axhline(1.4e-5, color="0.6", lw=0.8)
    ax.text(steps[-1] * 1e3, 1.6e-5, "reference uncertainty", fontsize=7, color="0.4")
    ax.set_xlabel("finest cell (nm)")
    ax.set_ylabel("|neff − reference| of TE0")
    ax.set_title("Strip TE0 on one grid, no extrapolation")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)

    # Two transverse unknowns per cell; the time is the family's eigen solve on this machine.
    unknowns = 2 * np.array(cells)
    fig, ax = plt.subplots(figsize=(5.5, 3.8))
    ax.loglog(unknowns, seconds, "o-", label="one grid, TE0 family")
    ax.loglog(unknowns, seconds[-1] * (unknowns / unknowns[-1]) ** 1.5, "k:", label="∝ N^1.5")
    ax.set_xlabel("unknowns N")
    ax.set_ylabel("solve time (s)")
    ax.set_title("Strip TE0: cost of one grid (this build's machine)")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(speed_path, dpi=110)
    plt.close(fig)


def peers(path: Path) -> None:
    records = []
    for name in ("results_peers.json", "results_quorvane.json"):
        f = ROOT / "bench" / "peers" / name
        if f.exists():
            records += [json.loads(line) for line in f.read_text().splitlines() if line.strip()]
    fig, ax = plt.subplots(figsize=(5.5, 3.8))
    solvers = sorted({r["solver"] for r in records if r["structure"] == "strip"})
    for solver in solvers:
        points = sorted((r["solve_s"], abs(r["neff"] - REFERENCE_TE0)) for r in records
                        if r["solver"] == solver and r["structure"] == "strip" and r["mode"] == "TE0")
        if points:
            t, e = zip(*points)
            ax.loglog(t, e, "o", ms=4, label=solver)
    ax.set_xlabel("solve time (s, one thread)")
    ax.set_ylabel("|neff − reference| of TE0")
    ax.set_title("Strip TE0: accuracy per second (bench/peers)")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    convergence(out / "convergence.png", out / "speed.png")
    peers(out / "peers.png")


if __name__ == "__main__":
    main(Path(__file__).resolve().parent / "_generated")
