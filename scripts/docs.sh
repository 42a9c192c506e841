#!/usr/bin/env bash
# make docs: the HTML site in docs/_build/html, built by Sphinx with every warning
# an error. sphinx-gallery executes the gallery (examples/gallery/) and the
# getting-started page; docs/figures.py computes the theory page's figures. Then
# every public name of the package must have its page in the API reference.
# With --browser, headless Chromium also opens the built pages (scripts/docs_browser.py).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
vpy="$root/.venv/bin/python"

# The docs extra of pyproject.toml, installed when one of its packages is missing.
if ! "$vpy" -c "import sphinx, sphinx_gallery, numpydoc, furo, h5netcdf, distributed" >/dev/null 2>&1; then
    echo "docs: installing the docs extra into .venv"
    mapfile -t reqs < <("$vpy" -c "import tomllib; print('\n'.join(tomllib.load(open('pyproject.toml', 'rb'))['project']['optional-dependencies']['docs']))")
    "$vpy" -m pip install -q "${reqs[@]}"
fi

out=docs/_build/html
start=$SECONDS
# One BLAS thread per solve, as a user's script on a shared machine would run.
# The Dask example's scheduler and workers log only warnings.
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MPLBACKEND=Agg DASK_LOGGING__DISTRIBUTED=warning \
    "$vpy" -m sphinx -W --keep-going -q -b html docs "$out"
echo "docs: built $out/index.html in $((SECONDS - start)) s"

"$vpy" - "$out" <<'PY'
import sys
from pathlib import Path

import quorvane

out = Path(sys.argv[1])
missing = [name for name in quorvane.__all__ if not (out / "generated" / f"quorvane.{name}.html").exists()]
if missing:
    sys.exit(f"docs: no API page for {', '.join(missing)}: add them to docs/api.rst")
print(f"docs: the API reference has a page for each of the {len(quorvane.__all__)} public names")
PY

if [[ "${1:-}" == "--browser" ]]; then
    # shellcheck source=scripts/debian_packages.sh
    source "$root/scripts/debian_packages.sh"
    ensure_debian_packages "docs" chromium
    "$vpy" scripts/docs_browser.py "$out"
fi
