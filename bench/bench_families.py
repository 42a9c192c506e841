"""Families in parallel: qv.solve with workers=1/2/4/"auto" against the baseline tree, first call and later calls.

Each row is a fresh process (``import quorvane`` not timed) making the call a
user makes, ``qv.solve(cs, 1.55, 2)`` or ``qv.solve(cs, 1.55, 2, tol=1e-4)``,
``--calls`` times in a row: the first call (a fresh process, no pool yet), the
second to fourth (the pool starting once the rounds that would have gained
from it add up to a worker's start-up), and the median of the later ones (the
pool ready). Structures: the strip (Si 0.50 x 0.22 µm in SiO2) and the rib
(the same core on a 0.09 µm slab), two modes each (TE0 and TM0, two mirror
families). The baseline is another tree's environment (``--baseline``, its
python; without it no baseline rows), run in the same session, row by row
beside this tree's; every process runs single-threaded BLAS
(OMP/OPENBLAS/MKL_NUM_THREADS=1); the pool's workers are single-threaded too.

Run:  .venv/bin/python bench/bench_families.py [--quick] [--baseline PYTHON] [--out bench/out/families.md]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CHILD = r"""
import json, sys, time
cfg = json.loads(sys.argv[1])
t0 = time.perf_counter()
import quorvane as qv
import_s = time.perf_counter() - t0
core = qv.Rectangle((0.0, 0.0), (0.5, 0.22), 3.48)
shapes = [core] if cfg["structure"] == "strip" else [core, qv.Rectangle((0.0, -0.065), (40.0, 0.09), 3.48)]
cs = qv.CrossSection(1.444, shapes)
kw = dict(cfg["kwargs"])
if cfg["workers"] is not None:
    kw["workers"] = cfg["workers"]
times, neffs = [], None
for _ in range(cfg["calls"]):
    t = time.perf_counter()
    ms = qv.solve(cs, 1.55, 2, **kw)
    times.append(time.perf_counter() - t)
    got = [complex(m.neff) for m in ms]
    if neffs is None:
        neffs = got
    assert got == neffs, (got, neffs)  # every call the same answer
answered = None
if cfg["workers"] is not None:
    from quorvane.solver import families
    answered = families._POOL.answered
levels = [lv["grids"] for lv in ms.info["levels"]]
print(json.dumps({"import_s": import_s, "times": times, "neff": [[z.real, z.imag] for z in neffs],
                  "answered": answered, "levels": [list(map(list, g.values())) for g in levels]}))
"""

AB_CHILD = r"""
import json, statistics, sys, time
cfg = json.loads(sys.argv[1])
import quorvane as qv
from quorvane.solver import families
core = qv.Rectangle((0.0, 0.0), (0.5, 0.22), 3.48)
shapes = [core] if cfg["structure"] == "strip" else [core, qv.Rectangle((0.0, -0.065), (40.0, 0.09), 3.48)]
cs = qv.CrossSection(1.444, shapes)
families.start_pool(2)
t = {1: [], 2: []}
for i in range(2 * cfg["pairs"] + 2):
    w = 1 + i % 2
    t0 = time.perf_counter()
    qv.solve(cs, 1.55, 2, workers=w, **cfg["kwargs"])
    if i >= 2:  # (the first pair warms both paths)
        t[w].append(time.perf_counter() - t0)
print(json.dumps({"w1": statistics.median(t[1]), "w2": statistics.median(t[2]),
                  "pairs": [a / b for a, b in zip(t[1], t[2])]}))
"""


def run(python: str, cfg: dict, child: str = CHILD) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QUORVANE_WORKER_PROCESS")}
    env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as tmp:  # never the source tree of the current directory
        out = subprocess.run([python, "-c", child, json.dumps(cfg)], capture_output=True, text=True, env=env,
                             cwd=tmp, timeout=3600)
    if out.returncode != 0:
        raise RuntimeError(f"{python} {cfg}: {out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="the strip only, fewer calls")
    ap.add_argument("--baseline", default="", help="the baseline tree's python (its .venv/bin/python)")
    ap.add_argument("--calls", type=int, default=10, help="calls per process (default 10; the rib at 1e-4: 4)")
    ap.add_argument("--rounds", type=int, default=3, help="processes per variant, interleaved (the rib at 1e-4: 1)")
    ap.add_argument("--out", default=str(ROOT / "bench" / "out" / "families.md"))
    args = ap.parse_args()
    here = sys.executable
    have_baseline = bool(args.baseline) and Path(args.baseline).exists()
    cases = [("strip", {}), ("strip", {"tol": 1e-4})]
    if not args.quick:
        cases += [("rib", {}), ("rib", {"tol": 1e-4})]
    variants = ([("baseline", args.baseline, None)] if have_baseline else []) + \
        [(f"workers={w}", here, w) for w in (1, 2, 4)] + [('workers="auto" (default)', here, "auto")]
    rows = []
    for structure, kwargs in cases:
        slow = structure == "rib" and bool(kwargs)  # 10-15 s a call
        calls = 4 if args.quick else (4 if slow else args.calls)
        rounds = 1 if (args.quick or slow) else args.rounds
        # Rounds of every variant in turn, so that the machine's drifting load falls on all of them alike.
        runs: dict[str, list[dict]] = {name: [] for name, _, _ in variants}
        for _ in range(rounds):
            for name, python, workers in variants:
                runs[name].append(run(python, {"structure": structure, "kwargs": kwargs, "workers": workers,
                                               "calls": calls}))
        base_first = base_later = None
        ref_neff = None
        for name, _, _ in variants:
            firsts = [r["times"][0] for r in runs[name]]
            warms = [statistics.mean(r["times"][1:4]) for r in runs[name]]
            laters = [statistics.median(r["times"][4:] or r["times"][1:]) for r in runs[name]]
            first, warm, later = (statistics.median(v) for v in (firsts, warms, laters))
            if name == "baseline":
                base_first, base_later = first, later
            r = runs[name][-1]
            if ref_neff is None:
                ref_neff = r["neff"]
            same = "yes" if all(x["neff"] == ref_neff for x in runs[name]) else "NO"
            rows.append((structure, "default" if not kwargs else "tol=1e-4", name,
                         statistics.median(x["import_s"] for x in runs[name]), first, warm, later,
                         first / base_first if base_first else float("nan"),
                         later / base_later if base_later else float("nan"), r["answered"], same, r["levels"],
                         rounds, calls))
            print(*rows[-1][:11], flush=True)
    # The lever alone: one process, the pool ready, calls of workers=1 and workers=2 in turn.
    ab = []
    for structure, kwargs in cases:
        if structure == "rib" and kwargs:
            continue
        r = run(here, {"structure": structure, "kwargs": kwargs, "pairs": 4 if args.quick else 15}, AB_CHILD)
        ab.append((structure, "default" if not kwargs else "tol=1e-4", r["w1"], r["w2"],
                   statistics.median(r["pairs"]), len(r["pairs"])))
        print(*ab[-1], flush=True)
    write(args.out, rows, args, have_baseline, ab)


def write(path: str, rows: list, args: argparse.Namespace, have_baseline: bool, ab: list) -> None:
    lines = ["# Families in parallel (bench/bench_families.py)", "",
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores (shared), one BLAS "
             f"thread per process; baseline: {args.baseline if have_baseline else 'not found'}. Each row is a fresh "
             f"process making `qv.solve(cs, 1.55, 2[, tol=1e-4][, workers=w])` repeatedly: the first call, the "
             f"mean of the 2nd-4th, and the median of the later calls (from the 5th; from the 2nd with fewer "
             f"calls), each the median over the processes, which ran in turn with the other variants'. Ratios "
             f"are against the baseline row above them (measured in the same run). `to workers`: families a pool "
             f"worker solved in the last process. `same`: the indices equal the first row's bit for bit.", "",
             "| structure | call | variant | processes x calls | import s | first call s | 2nd-4th s | later s | "
             "first / base | later / base | to workers | same |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for (s, call, name, imp, first, warm, later, rf, rl, answered, same, _levels, rounds, calls) in rows:
        lines.append(f"| {s} | {call} | {name} | {rounds} x {calls} | {imp:.2f} | {first:.3f} | {warm:.3f} | "
                     f"{later:.3f} | {rf:.2f} | {rl:.2f} | {'' if answered is None else answered} | {same} |")
    lines += ["", "The lever alone, in one process with the pool ready (`families.start_pool(2)`), calls of "
              "`workers=1` and `workers=2` in turn (medians; the ratio is the median of the pairs' ratios):", "",
              "| structure | call | workers=1 s | workers=2 s | ratio 1 / 2 | pairs |", "|---|---|---|---|---|---|"]
    for (s, call, t1, t2, ratio, n) in ab:
        lines.append(f"| {s} | {call} | {t1:.3f} | {t2:.3f} | {ratio:.2f} | {n} |")
    lines += ["", "Grids of the last call (cells per family, each level):", ""]
    seen = set()
    for (s, call, name, *_rest, levels, _r, _c) in rows:
        if (s, call) not in seen:
            seen.add((s, call))
            lines.append(f"- {s}, {call}: " + "; ".join(" + ".join(f"{a}x{b}" for a, b in g) for g in levels))
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
