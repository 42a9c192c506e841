"""Smoke test of an installed wheel: the strip of ``make demo`` against the README's numbers.

Used by cibuildwheel's test step (``python scripts/wheel_smoke.py README.md``):
a wheel built against another BLAS than the development machine's must give
the same indices to the printed digits' rounding (1e-6).
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

import quorvane as qv


def readme_indices(readme: Path) -> dict[str, float]:
    text = readme.read_text()
    demo = text[text.index("## What `make demo` shows"):]
    demo = demo[:demo.index("\n## ", 5)]
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^(T[EM]\d+)\s+(\d\.\d+)\s", demo, re.M)}


def main(argv: list[str]) -> None:
    expected = readme_indices(Path(argv[0]))
    if not expected:
        sys.exit("wheel_smoke: no mode table found in the README's demo section")
    strip = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.50, 0.22), 3.48)])
    modes = qv.solve(strip, wavelength=1.55, num_modes=2)
    got = {m.label: m.neff.real for m in modes}
    bad = {k: (v, got.get(k)) for k, v in expected.items() if got.get(k) is None or abs(got[k] - v) > 1e-6}
    if bad:
        sys.exit(f"wheel_smoke: indices differ from the README (expected, got): {bad}")
    print("wheel_smoke: " + ", ".join(f"{k} {got[k]:.6f}" for k in expected) + " as in the README")


if __name__ == "__main__":
    main(sys.argv[1:])
