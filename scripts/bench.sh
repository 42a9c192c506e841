#!/usr/bin/env bash
# make bench: the core against scipy's eigs (bench/run.py), then the benchmarks of
# (with --assemble: only rebuild bench/results.md from the reports in bench/out/)
# the high-level API, each single-threaded unless it is about threads; every
# report goes into bench/out/ and, assembled, into bench/results.md.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
py="$root/.venv/bin/python"
mkdir -p bench/out
one=(env OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1)

if [[ "${1:-}" != "--assemble" ]]; then
# The core suite pins its threads itself (scipy runs once pinned, once with its defaults);
# its exit status says whether every one of its targets was met.
"$py" bench/run.py --output bench/out/core.md || echo "bench: the core suite missed a target (bench/out/core.md)"
"${one[@]}" "$py" bench/bench_accuracy.py >/dev/null     # writes bench/out/accuracy.md
"$py" bench/bench_sweep.py --out bench/out/sweep.md >/dev/null   # pins its workers' threads itself
# QUORVANE_BASELINE: another checkout (with its .venv) whose figures go beside this tree's as "before".
baseline=(${QUORVANE_BASELINE:+--baseline "$QUORVANE_BASELINE"})
if [[ -x bench/peers/.venv/bin/python ]]; then   # femwell's environment: bench/peers/setup.sh (make bench-peers)
    "$py" bench/bench_sweep_peers.py "${baseline[@]}" --out bench/out/sweep_peers.md >/dev/null   # femwell loop vs qv.sweep, 1/4/8 cores
fi
"$py" bench/bench_levels.py "${baseline[@]}" --out bench/out/levels.md >/dev/null   # every core call of a solve, per level
"$py" bench/bench_graded.py "${baseline[@]}" --out bench/out/graded.md >/dev/null   # corner-graded grids, pinned to one core
"${one[@]}" "$py" bench/bench_bend.py >bench/out/bend.md
"${one[@]}" "$py" bench/bench_coupling.py >bench/out/coupling.md
"${one[@]}" "$py" bench/bench_couplers.py >bench/out/couplers.md
"${one[@]}" "$py" bench/bench_costs.py >/dev/null     # writes bench/out/costs.md
"$py" bench/bench_native.py --out bench/out/native.md >/dev/null   # pins its processes to one thread itself
"$py" bench/bench_real_lu_settings.py --out bench/out/real_lu_settings.md >/dev/null   # one thread itself
# Before (the baseline tree's environment, when there is one) against this tree, one thread itself.
if [[ -n "${QUORVANE_BASELINE:-}" ]]; then
    "$py" bench/bench_native_costs.py --before "$QUORVANE_BASELINE/.venv/bin/python" \
        --out bench/out/native_costs.md >/dev/null
    "$py" bench/bench_real_call.py --baseline "$QUORVANE_BASELINE" --out bench/out/real_call.md >/dev/null  # one core itself
fi
"${one[@]}" "$py" bench/bench_structures.py >/dev/null   # writes bench/out/structures.md
"${one[@]}" "$py" bench/bench_metals.py --out bench/out/metals.md >/dev/null
"$py" bench/bench_rasterize.py >bench/out/rasterize.md   # BLAS at its default threads against one, by itself
"${one[@]}" "$py" bench/bench_devices.py >bench/out/devices.md
"${one[@]}" "$py" bench/bench_eme.py >bench/out/eme.md
"${one[@]}" "$py" bench/bench_estimator.py --plain >/dev/null   # writes bench/out/estimator.md
"$py" bench/bench_families.py ${QUORVANE_BASELINE:+--baseline "$QUORVANE_BASELINE/.venv/bin/python"} >/dev/null   # one thread per process itself; writes bench/out/families.md
fi

{
    echo "# Benchmark results"
    echo
    echo "Written by \`make bench\` ($(date -u +%Y-%m-%d), $(nproc) cores). Sections: the core against"
    echo "scipy's eigs; accuracy of the high-level API; sweeps; bends; the real-arithmetic eigen path;"
    echo "structures off the closed strip;"
    echo "the small costs around a solve (group index, first field access, import);"
    echo "where a solve's time goes; the error estimate against the true error; sweeps against the femwell"
    echo "loop; couplers; heaters and modulators;"
    echo "mode-to-fibre coupling; metals and surface plasmons. The"
    echo "peers' time-to-accuracy table is \`make bench-peers\` (bench/peers/README.md)."
    echo
    sed 's/^#/##/' bench/out/core.md
    echo
    sed 's/^#/##/' bench/out/accuracy.md
    echo
    cat bench/out/sweep.md
    echo
    echo "## Bends (bench/bench_bend.py)"
    echo
    echo '```text'
    cat bench/out/bend.md
    echo '```'
    echo
    if [[ -f bench/out/native.md ]]; then sed 's/^#/##/' bench/out/native.md; echo; fi
    for f in real_lu_settings native_costs real_call; do
        if [[ -f bench/out/$f.md ]]; then sed 's/^#/##/' bench/out/$f.md; echo; fi
    done
    if [[ -f bench/out/structures.md ]]; then sed 's/^#/##/' bench/out/structures.md; echo; fi
    if [[ -f bench/out/costs.md ]]; then sed 's/^#/##/' bench/out/costs.md; echo; fi
    if [[ -f bench/out/families.md ]]; then sed 's/^#/##/' bench/out/families.md; echo; fi
    for f in levels graded estimator sweep_peers couplers devices; do
        if [[ -f bench/out/$f.md ]]; then sed 's/^#/##/' bench/out/$f.md; echo; fi
    done
    echo "## Mode-to-Gaussian coupling of the strip's TE0 (bench/bench_coupling.py)"
    echo
    echo '```text'
    cat bench/out/coupling.md
    echo '```'
    if [[ -f bench/out/metals.md ]]; then
        echo
        sed 's/^#/##/' bench/out/metals.md
    fi
    if [[ -f bench/out/eme.md ]]; then echo; sed 's/^#/##/' bench/out/eme.md; fi
} >bench/results.md
echo "bench: wrote bench/results.md"
