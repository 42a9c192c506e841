#!/usr/bin/env bash
# cibuildwheel's before-all step for the release wheels (manylinux_2_28 image;
# pyproject.toml [tool.cibuildwheel]). Builds the native dependencies from
# source into /usr/local, once per image:
#   1. BLAS and LAPACK: the scipy-openblas32 wheel (OpenBLAS with LAPACK, 32-bit
#      integers, every symbol prefixed scipy_), plus the forwarding library of
#      scripts/blas_prefix_shim.sh so that the plain Fortran names resolve to it;
#   2. SuiteSparse: only SuiteSparse_config, AMD, COLAMD and UMFPACK, without
#      CHOLMOD and without Fortran (about 30 s on two cores);
#   3. ARPACK-ng with its C interface (ICB), serial.
# The wheel's repair (auditwheel) then copies UMFPACK, AMD, COLAMD,
# SuiteSparse_config, ARPACK, the forwarding library, libscipy_openblas and the
# GCC Fortran runtime into quorvane.libs/.
#
# Source archives are fetched from the projects' release pages and checked
# against the SHA-256 sums below (fill them in when bumping a version).
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=/usr/local
jobs=$(nproc)
SUITESPARSE_VERSION=${SUITESPARSE_VERSION:-7.8.3}
ARPACK_VERSION=${ARPACK_VERSION:-3.9.1}
SUITESPARSE_SHA256=${SUITESPARSE_SHA256:-}
ARPACK_SHA256=${ARPACK_SHA256:-}
work=$(mktemp -d)

fetch() {   # fetch URL FILE SHA256
    curl -fsSL --retry 3 -o "$2" "$1"
    if [[ -n "$3" ]]; then echo "$3  $2" | sha256sum -c -; fi
}

# The image's toolchain (gcc-toolset) has gfortran for ARPACK-ng; cmake and ninja from PyPI.
python=/opt/python/cp312-cp312/bin/python
"$python" -m pip install -q cmake ninja "scipy-openblas32"
export PATH="$(dirname "$python"):$PATH"

# 1. BLAS/LAPACK through the forwarding library.
openblas_dir=$("$python" -c "import scipy_openblas32 as s; print(s.get_lib_dir())")
mkdir -p "$prefix/lib"
cp "$openblas_dir"/libscipy_openblas.so "$prefix/lib/"
"$project/scripts/blas_prefix_shim.sh" "$prefix/lib/libscipy_openblas.so" "$prefix"
blas="$prefix/lib/libquorvane_blas.so"
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix"
        -DBLA_VENDOR=Generic -DBLAS_LIBRARIES="$blas" -DLAPACK_LIBRARIES="$blas" -DBUILD_SHARED_LIBS=ON)

# 2. The UMFPACK subset of SuiteSparse.
fetch "https://github.com/DrTimothyAldenDavis/SuiteSparse/archive/refs/tags/v${SUITESPARSE_VERSION}.tar.gz" \
      "$work/suitesparse.tar.gz" "$SUITESPARSE_SHA256"
tar -xzf "$work/suitesparse.tar.gz" -C "$work"
cmake -S "$work/SuiteSparse-${SUITESPARSE_VERSION}" -B "$work/ss-build" "${common[@]}" \
      -DSUITESPARSE_ENABLE_PROJECTS="suitesparse_config;amd;colamd;umfpack" \
      -DUMFPACK_USE_CHOLMOD=OFF -DSUITESPARSE_USE_FORTRAN=OFF -DSUITESPARSE_USE_64BIT_BLAS=OFF \
      -DSUITESPARSE_USE_OPENMP=OFF -DSUITESPARSE_DEMOS=OFF -DBUILD_TESTING=OFF -DBUILD_STATIC_LIBS=OFF
cmake --build "$work/ss-build" -j "$jobs"
cmake --install "$work/ss-build"

# 3. ARPACK-ng, serial, with the C interface (arpack/arpack.h).
fetch "https://github.com/opencollab/arpack-ng/archive/refs/tags/${ARPACK_VERSION}.tar.gz" \
      "$work/arpack.tar.gz" "$ARPACK_SHA256"
tar -xzf "$work/arpack.tar.gz" -C "$work"
cmake -S "$work/arpack-ng-${ARPACK_VERSION}" -B "$work/arpack-build" "${common[@]}" \
      -DICB=ON -DMPI=OFF -DEXAMPLES=OFF -DTESTS=OFF -DINTERFACE64=OFF
cmake --build "$work/arpack-build" -j "$jobs"
cmake --install "$work/arpack-build"

# The licences of what the wheel will carry are in licenses/ already (SuiteSparse,
# ARPACK-ng, OpenBLAS, the GCC runtime); the forwarding library is quorvane's own.
rm -rf "$work"
echo "cibw_before_all: UMFPACK ${SUITESPARSE_VERSION} and ARPACK-ng ${ARPACK_VERSION} against scipy-openblas32 in $prefix"
