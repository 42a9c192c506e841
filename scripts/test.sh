#!/usr/bin/env bash
# Runs every test: the C++ unit tests through CTest, then pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
vbin="$root/.venv/bin"
jobs=$(nproc 2>/dev/null || echo 2)

echo "== C++ unit tests"
"$vbin/cmake" -S . -B build/cpp-tests -G Ninja -DCMAKE_MAKE_PROGRAM="$vbin/ninja" \
    -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_BUILD_EXTENSION=OFF >/dev/null
"$vbin/cmake" --build build/cpp-tests -j "$jobs" >/dev/null
(cd build/cpp-tests && "$vbin/ctest" --output-on-failure -j "$jobs")

if [[ "${QUORVANE_SANITIZE_TESTS:-0}" == 1 ]]; then
    echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    "$vbin/cmake" -S . -B build/cpp-sanitize -G Ninja -DCMAKE_MAKE_PROGRAM="$vbin/ninja" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=ON \
        -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_BUILD_EXTENSION=OFF >/dev/null
    "$vbin/cmake" --build build/cpp-sanitize -j "$jobs" >/dev/null
    (cd build/cpp-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$vbin/ctest" --output-on-failure -j "$jobs")
fi

echo "== Python tests"
# The package is installed in editable mode: the tests import quorvane/*.py
# from the source tree and the extension built by scripts/setup.sh.
"$vbin/pytest" "$@"
