"""How much of a real-path core call is the allocator's returning memory to the system.

Each call of the core allocates and frees its operators, the LU's workspace
and factors and the answer: with glibc's defaults, the large blocks come from
fresh mappings (zero pages faulted in again on every call) and the heap's top
is trimmed back after each. This script captures the final-level core call of
``qv.solve(strip, 1.55, num_modes=2)`` and times it ``--calls`` times in one
process (best and median, the call and ``from_core_result``), in processes that
alternate between glibc's defaults and a policy that keeps freed memory
(MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ of 1 GiB, MALLOC_TOP_PAD_ of
256 MiB). One thread; the machine's OpenBLAS settings kept. Prints a markdown
table. The policy is the process's own (glibc reads it from the environment at
start-up): quorvane leaves it alone.

    .venv/bin/python bench/bench_malloc_policy.py [--rounds 3] [--calls 30]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

KEEP = {"MALLOC_MMAP_THRESHOLD_": str(2 ** 30), "MALLOC_TRIM_THRESHOLD_": str(2 ** 30),
        "MALLOC_TOP_PAD_": str(2 ** 28)}
ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def child(calls: int) -> dict:
    import numpy as np

    import quorvane as qv
    from quorvane import core as direct

    captured: list[tuple] = []
    original = direct._core_call

    def recording(*args):
        captured.append(args[:9] + (dict(args[9]),))
        return original(*args)

    direct._core_call = recording
    try:
        qv.solve(qv.CrossSection(1.444, [qv.Rectangle((0.0, 0.0), (0.5, 0.22), 3.48)]), 1.55, num_modes=2)
    finally:
        direct._core_call = original
    call = max(captured, key=lambda c: c[0].size)
    times = []
    for _ in range(calls):
        t = time.perf_counter()
        direct.from_core_result(call[0], 1.55, original(*call[:9], dict(call[9])))
        times.append(time.perf_counter() - t)
    return {"cells": call[0].size, "best": min(times), "median": float(np.median(times))}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=30)
    parser.add_argument("--child", type=int)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child)))
        return 0
    runs: dict[str, list[dict]] = {"glibc defaults": [], "freed memory kept": []}
    for _ in range(args.rounds):
        for label, extra in (("glibc defaults", {}), ("freed memory kept", KEEP)):
            env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
            env.update(ONE_THREAD, **extra)
            out = subprocess.run([sys.executable, __file__, "--child", str(args.calls)], env=env, check=True,
                                 capture_output=True, text=True).stdout
            runs[label].append(json.loads(out.strip().splitlines()[-1]))
    cells = runs["glibc defaults"][0]["cells"]
    print(f"Final-level core call of the strip's default solve ({cells} cells), {args.calls} calls a process, "
          f"{args.rounds} processes a side alternating:\n")
    print("| allocator policy | best ms (per process) | median ms (per process) |\n|---|---|---|")
    for label, rs in runs.items():
        best = ", ".join(f"{1e3 * r['best']:.1f}" for r in rs)
        median = ", ".join(f"{1e3 * r['median']:.1f}" for r in rs)
        print(f"| {label} | {best} | {median} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
