#!/usr/bin/env bash
# The release wheels link BLAS/LAPACK from scipy-openblas32, whose routines all
# carry a scipy_ prefix, through the forwarding library of
# scripts/blas_prefix_shim.sh. This check runs that arrangement on this machine:
#   1. scipy-openblas32 from PyPI into a tool venv (build/shim/venv), the
#      forwarding library built against it;
#   2. the extension built in build/shim/cmake with CMake's FindBLAS/FindLAPACK
#      picking the forwarding library (BLA_VENDOR=Generic, as in the release
#      build), against this machine's UMFPACK and ARPACK;
#   3. the strip solved in that venv with libblas.so.3 and liblapack.so.3 (what
#      UMFPACK and ARPACK ask for) resolved to the forwarding library too, so that
#      every BLAS and LAPACK call of the solver, UMFPACK and ARPACK goes to the
#      prefixed routines. The indices must equal the README's, and the process
#      must not have mapped the machine's own OpenBLAS.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
vbin="$root/.venv/bin"
python=${PYTHON:-python3}
work="$root/build/shim"
venv="$work/venv"
if ! "$venv/bin/python" -c "import scipy_openblas32, numpy, scipy, shapely, xarray, tqdm, cloudpickle" >/dev/null 2>&1; then
    echo "blas_shim: installing scipy-openblas32 and the package's dependencies into build/shim/venv"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q scipy-openblas32 numpy scipy shapely xarray tqdm cloudpickle
fi
openblas=$("$venv/bin/python" -c "import scipy_openblas32 as s, os; print(os.path.join(s.get_lib_dir(), 'libscipy_openblas.so'))")
"$root/scripts/blas_prefix_shim.sh" "$openblas" "$work/blas"

"$vbin/cmake" -S . -B "$work/cmake" -G Ninja -DCMAKE_MAKE_PROGRAM="$vbin/ninja" -DPython_EXECUTABLE="$venv/bin/python" \
    -DBLA_VENDOR=Generic -DCMAKE_PREFIX_PATH="$work/blas" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; exit 1; }
"$vbin/cmake" --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
blas=$(grep '^BLAS_blas_LIBRARY:' "$work/cmake/CMakeCache.txt" | cut -d= -f2)
if [[ "$(realpath "$blas")" != "$(realpath "$work/blas/lib/libquorvane_blas.so")" ]]; then
    echo "blas_shim: FindBLAS chose $blas, not the forwarding library" >&2; exit 1
fi

# The package from the sources with the extension just built, outside the editable install.
pkg="$work/pkg"
rm -rf "$pkg" && mkdir -p "$pkg/lib"
cp -r quorvane "$pkg/"
cp "$work"/cmake/_core*.so "$pkg/quorvane/"
ln -s "$work/blas/lib/libquorvane_blas.so" "$pkg/lib/libblas.so.3"
ln -s "$work/blas/lib/libquorvane_blas.so" "$pkg/lib/liblapack.so.3"
(cd "$work" && env -u PYTHONHOME LD_LIBRARY_PATH="$pkg/lib" PYTHONPATH="$pkg" "$venv/bin/python" - "$pkg" "$root/README.md") <<'PY'
import os
import re
import sys

import quorvane as qv

pkg, readme = sys.argv[1], sys.argv[2]
assert qv.__file__.startswith(pkg), f"imported {qv.__file__}, not the package built against the forwarding library"
demo = open(readme).read().split("## What `make demo` shows", 1)[1].split("\n## ", 1)[0]
expected = {m.group(1): float(m.group(2)) for m in re.finditer(r"^(T[EM]\d+)\s+(\d\.\d+)\s", demo, re.M)}
strip = qv.CrossSection(1.444, [qv.Rectangle((0, 0), (0.50, 0.22), 3.48)])
got = {m.label: m.neff.real for m in qv.solve(strip, wavelength=1.55, num_modes=2)}
mapped = sorted({os.path.realpath(line.split()[-1]) for line in open("/proc/self/maps")
                 if "blas" in line or "lapack" in line})
ours = [p for p in mapped if "numpy.libs" not in p]      # numpy's own OpenBLAS is its business
system = [p for p in ours if "scipy_openblas32" not in p and "libquorvane_blas" not in p]
bad = {k: (v, got.get(k)) for k, v in expected.items() if got.get(k) is None or abs(got[k] - v) > 1e-6}
if bad or system or not expected:
    sys.exit(f"blas_shim: indices (README, got) {bad or 'ok'}; other BLAS mapped: {system or 'none'}")
print("blas_shim: UMFPACK, ARPACK and the core on scipy-openblas32 through the forwarding library: "
      + ", ".join(f"{k} {got[k]:.12f}" for k in expected) + "; README's table matched")
PY
