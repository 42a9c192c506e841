"""The package as installed: importable from the repository root, with its licence declared."""

import importlib.metadata
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_imports_with_its_extension_from_the_repository_root():
    # From the root, the source folder quorvane/ is the first match on sys.path: the
    # installed extension has to be found beside those sources, not only elsewhere.
    probe = "import quorvane, quorvane._core as c; print(quorvane.__file__); print(c.__file__)"
    run = subprocess.run([sys.executable, "-c", probe], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    package, core = run.stdout.split()
    assert Path(package).resolve() == ROOT / "quorvane" / "__init__.py"
    assert Path(core).name.startswith("_core.")


def test_licence_is_declared_and_its_texts_ship():
    dist = importlib.metadata.distribution("quorvane")
    assert dist.metadata["License-Expression"] == "GPL-3.0-or-later"
    files = dist.metadata.get_all("License-File")
    assert "LICENSE" in files
    # Every library a repaired wheel bundles has its licence among the declared files.
    for source in ("suitesparse", "arpack", "openblas", "lapack", "metis", "gcc-12"):
        assert f"licenses/bundled/{source}.copyright" in files
    text = dist.read_text("licenses/LICENSE")
    assert "GNU GENERAL PUBLIC LICENSE" in text and "Version 3" in text[:200]
