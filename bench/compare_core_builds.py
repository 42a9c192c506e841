"""Bit-for-bit comparison of the existing entry points between two builds of the core.

Runs a fixed set of solves (a strip between walls, the strip in a PML, a
lossy strip, a tensorial medium with off-diagonal entries, a start vector, a
backward direction, argument errors) through ``solve_diagonal_sparse_py`` and
``solve_tensorial_sparse_py`` of the ``_core`` extension found at the path
given, and writes the pickled results (or the exception type and text) to a
file. Run it once per build and compare the two files byte for byte:

    python bench/compare_core_builds.py OLD/_core*.so /tmp/old.pkl
    python bench/compare_core_builds.py NEW/_core*.so /tmp/new.pkl
    cmp /tmp/old.pkl /tmp/new.pkl
"""

from __future__ import annotations

import importlib.util
import math
import pickle
import sys

import numpy as np


def load_core(path: str):
    spec = importlib.util.spec_from_file_location("_core", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def tensor(values: np.ndarray, off_diagonal: float = 0.0) -> list:
    n = values.size
    flat = values.reshape(-1)
    zero = [(0.0, 0.0)] * n
    diag = list(zip(flat.real.tolist(), flat.imag.tolist()))
    off = [(off_diagonal, 0.0)] * n if off_diagonal else zero
    return [diag, off, zero, off, diag, zero, zero, zero, diag]


def cases(nx: int = 60, ny: int = 50):
    lam = 1.55
    k0 = 2 * math.pi / lam
    omega = 2 * math.pi * 299792458.0 / (lam * 1e-6)
    x = np.linspace(-1.5, 1.5, nx + 1) ** 3 / 1.5 ** 2 * 0.4 + np.linspace(-1.5, 1.5, nx + 1) * 0.6
    y = np.linspace(-1.2, 1.2, ny + 1)
    dx, dy = np.diff(x), np.diff(y)
    xc, yc = 0.5 * (x[1:] + x[:-1]), 0.5 * (y[1:] + y[:-1])
    ddx = np.r_[dx[0], 0.5 * (dx[1:] + dx[:-1])]
    ddy = np.r_[dy[0], 0.5 * (dy[1:] + dy[:-1])]
    core = (np.abs(xc)[:, None] < 0.25) & (np.abs(yc)[None, :] < 0.11)
    eps = np.where(core, 3.48 ** 2, 1.444 ** 2).astype(complex)
    lossy = eps + 1e-3j * core
    base = dict(nx=nx, ny=ny, dlf_x=dx.tolist(), dlf_y=dy.tolist(), dlb_x=ddx.tolist(), dlb_y=ddy.tolist(),
                pmc_x=False, pmc_y=False, mu_tensor=tensor(np.ones((nx, ny), complex)), num_modes=3,
                neff_guess=2.8, direction="+", derivative_scale=1 / k0, omega=omega)
    start = np.cos(np.arange(2 * nx * ny) * 0.01)
    yield "diagonal walls", "solve_diagonal_sparse_py", dict(base, eps_tensor=tensor(eps))
    yield "diagonal pml", "solve_diagonal_sparse_py", dict(base, eps_tensor=tensor(eps), npml_x=6, npml_y=5)
    yield "diagonal lossy", "solve_diagonal_sparse_py", dict(base, eps_tensor=tensor(lossy))
    yield "diagonal mirror, backward, start", "solve_diagonal_sparse_py", dict(
        base, eps_tensor=tensor(eps), pmc_x=True, direction="-", initial_vector=list(zip(start.tolist(),
                                                                                           (0 * start).tolist())))
    yield "tensorial", "solve_tensorial_sparse_py", dict(base, eps_tensor=tensor(eps, 0.05), num_modes=2,
                                                         nx=30, ny=25, dlf_x=dx[:30].tolist(), dlf_y=dy[:25].tolist(),
                                                         dlb_x=ddx[:30].tolist(), dlb_y=ddy[:25].tolist(),
                                                         mu_tensor=tensor(np.ones((30, 25), complex)))
    yield "error: zero modes", "solve_diagonal_sparse_py", dict(base, eps_tensor=tensor(eps), num_modes=0)
    yield "error: start length", "solve_diagonal_sparse_py", dict(base, eps_tensor=tensor(eps),
                                                                  initial_vector=[(1.0, 0.0)])
    yield "error: pml without omega", "solve_diagonal_sparse_py", dict(
        {k: v for k, v in base.items() if k != "omega"}, eps_tensor=tensor(eps), npml_x=3)


def main() -> None:
    core = load_core(sys.argv[1])
    results = []
    for name, function, kwargs in cases():
        if "tensorial" in name:
            t = kwargs["eps_tensor"]
            n = kwargs["nx"] * kwargs["ny"]
            kwargs["eps_tensor"] = [c[:n] for c in t]
        try:
            out = getattr(core, function)(**kwargs)
        except Exception as error:  # noqa: BLE001 - the error itself is compared
            out = (type(error).__name__, str(error))
        results.append((name, out))
        print(name, out[6] if isinstance(out, tuple) and len(out) == 9 else out)
    with open(sys.argv[2], "wb") as f:
        pickle.dump(results, f, protocol=4)


if __name__ == "__main__":
    main()
