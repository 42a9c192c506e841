"""The strip waveguide example runs end to end on a coarse grid."""

import importlib.util
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "strip_waveguide.py"


@pytest.fixture(scope="module")
def example():
    loader = importlib.util.spec_from_file_location("strip_waveguide_example", EXAMPLE)
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    return module


COARSE = ["--nx", "50", "--ny", "40"]


def test_finds_te0_and_tm0_and_writes_the_figure(example, tmp_path, capsys):
    figure = tmp_path / "modes.png"
    modes = example.main(COARSE + ["--output", str(figure)])
    out = capsys.readouterr().out

    assert len(modes) == 2
    te, tm = modes.neff
    # 50 nm cells: within a few hundredths of the converged 2.44 and 1.76.
    assert 2.40 < te.real < 2.50 and modes.te_fraction(0) > 0.9
    assert 1.70 < tm.real < 1.90 and modes.te_fraction(1) < 0.1
    # Lossless guide: only the truncation of the evanescent tails shows.
    assert abs(te.imag) < 1e-5 and abs(tm.imag) < 1e-3
    rows = [line.split() for line in out.splitlines() if line.startswith(("TE0", "TM0"))]
    assert [r[0] for r in rows] == ["TE0", "TM0"]
    assert float(rows[0][1]) == pytest.approx(te.real, abs=1e-5)
    assert modes.method in out

    if importlib.util.find_spec("matplotlib") is None:
        assert "matplotlib is not installed" in out
        assert not figure.exists()
    else:
        assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_without_matplotlib_the_figure_is_skipped(example, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes "import matplotlib" fail
    figure = tmp_path / "modes.png"
    example.main(COARSE + ["--output", str(figure)])
    assert "matplotlib is not installed" in capsys.readouterr().out
    assert not figure.exists()
