#!/usr/bin/env bash
# blas_prefix_shim.sh LIBRARY OUTDIR
#
# The BLAS/LAPACK of scipy-openblas32 exports every routine with a prefix
# (scipy_dgemm_, scipy_zgesvd_, ...), so that it can live in one process with
# another BLAS. UMFPACK, ARPACK-ng and the core call the plain Fortran names
# (dgemm_, zgesvd_, ...). This script writes and builds a small forwarding
# library, libquorvane_blas.so, with one entry per Fortran routine of LIBRARY:
# each plain name is a single tail jump to the prefixed one, so arguments,
# hidden string lengths and results pass through untouched and no caller needs
# recompiling. It also installs the links libblas.so and liblapack.so to it, so
# that any CMake FindBLAS/FindLAPACK (BLA_VENDOR=Generic) with OUTDIR on
# CMAKE_PREFIX_PATH links the forwarding library.
set -euo pipefail
lib=$(realpath "$1")
out=${2:?usage: blas_prefix_shim.sh LIBRARY OUTDIR}
prefix=${BLAS_SYMBOL_PREFIX:-scipy_}
mkdir -p "$out/lib"
src="$out/lib/quorvane_blas_shim.S"
arch=$(uname -m)
{
    echo "    .text"
    nm -D --defined-only "$lib" | awk -v p="$prefix" '$2 ~ /^[TW]$/ && index($3, p) == 1 && $3 ~ /_$/ {print $3}' |
    while read -r target; do
        name=${target#"$prefix"}
        echo "    .globl $name"
        echo "    .type $name, %function"
        echo "$name:"
        case $arch in
            x86_64) echo "    jmp $target@PLT" ;;
            aarch64) echo "    b $target" ;;
            *) echo "blas_prefix_shim: no tail jump for $arch" >&2; exit 1 ;;
        esac
    done
    echo '    .section .note.GNU-stack,"",%progbits'
} >"$src"
libdir=$(dirname "$lib")
name=$(basename "$lib" .so); name=${name#lib}
cc -shared -fPIC -o "$out/lib/libquorvane_blas.so" -Wl,-soname,libquorvane_blas.so "$src" \
    -L"$libdir" -l"$name" -Wl,-rpath,"$libdir"
ln -sf libquorvane_blas.so "$out/lib/libblas.so"
ln -sf libquorvane_blas.so "$out/lib/liblapack.so"
echo "blas_prefix_shim: $(grep -c '^    .globl' "$src") routines forwarded to $prefix* in $(basename "$lib")"
