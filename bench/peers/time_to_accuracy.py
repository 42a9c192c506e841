"""Time to accuracy: the least time each solver needs to bring neff within a tolerance of the reference.

Reads JSON-lines result files (default: ``results_peers.json`` and, when it
exists, ``results_quorvane.json`` beside this file), one object a line with

    solver, structure, setting, mode ("TE0" / "TM0"), neff (real part),
    solve_s, script_s, and optionally error_estimate

and the converged effective indices of ``reference.json``. For every solver
and structure it prints, per mode and for both modes of one solve together,
the ``solve_s`` and ``script_s`` of the fastest setting from which on
|neff - reference| stays at most 1e-3 (and 1e-4) for every slower setting of
its series (optional field ``series``: settings that differ only in
resolution; without it, all of a solver's settings form one series), as a
markdown table. "both"
asks that one setting meet the tolerance on TE0 and TM0 at once; it is only
listed where both modes were solved. A dash means no setting reached the
tolerance; the last column gives the smallest error any setting reached.

Run:  python bench/peers/time_to_accuracy.py [RESULTS.json ...] [--reference FILE] [--runs]
(plain Python, no third-party package needed).
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from collections import defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
TOLERANCES = (1e-3, 1e-4)
REQUIRED = ("solver", "structure", "setting", "mode", "neff", "solve_s", "script_s")


def load_results(paths: list[Path]) -> list[dict]:
    """All records of the JSON-lines files, each checked for the required fields."""
    records = []
    for path in paths:
        with open(path) as f:
            for number, line in enumerate(f, 1):
                if not line.strip():
                    continue
                rec = json.loads(line)
                missing = [k for k in REQUIRED if k not in rec]
                if missing:
                    raise ValueError(f"{path}:{number}: missing field(s) {', '.join(missing)}")
                records.append(rec)
    return records


def load_reference(path: Path) -> dict[tuple[str, str], tuple[float, float]]:
    """(structure, mode) -> (neff, uncertainty) from reference.json."""
    data = json.loads(path.read_text())
    out = {}
    for structure, entry in data["structures"].items():
        for mode, value in entry["modes"].items():
            out[(structure, mode)] = (float(value["neff"]), float(value["uncertainty"]))
    return out


def time_to_accuracy(records: list[dict], reference: dict) -> list[dict]:
    """One row per (solver, structure, mode or "both") with the times per tolerance.

    The settings of one series (same solver, structure and ``series`` field,
    differing only in resolution) are ordered by solve time. A series reaches
    a tolerance at the first setting from which it stays within it for every
    slower setting of the series, so a coarse mesh that is right by a lucky
    cancellation does not count. The row gives the fastest series.
    """
    groups: dict = defaultdict(lambda: defaultdict(dict))
    for rec in records:
        key = (rec["structure"], rec["mode"])
        if key not in reference:
            continue
        err = abs(float(rec["neff"]) - reference[key][0])
        series = rec.get("series") or ""
        groups[(rec["solver"], rec["structure"])][(series, rec["setting"])][rec["mode"]] = dict(
            rec, error=err, reference_uncertainty=reference[key][1])

    rows = []
    for (solver, structure), settings in sorted(groups.items()):
        modes = sorted({m for per_setting in settings.values() for m in per_setting})
        targets = list(modes) + (["both"] if {"TE0", "TM0"} <= set(modes) else [])
        for target in targets:
            wanted = ("TE0", "TM0") if target == "both" else (target,)
            # Per setting: the worst error of the wanted modes and the time of the solve.
            by_series = defaultdict(list)
            for (series, setting), per_setting in settings.items():
                if all(m in per_setting for m in wanted):
                    by_series[series].append((
                        max(per_setting[m]["error"] for m in wanted),
                        max(per_setting[m]["solve_s"] for m in wanted),
                        max(per_setting[m]["script_s"] for m in wanted), setting,
                        _bound(per_setting, wanted)))
            row = {"solver": solver, "structure": structure, "mode": target,
                   "best_error": min(c[0] for cs in by_series.values() for c in cs),
                   "reference_uncertainty": max(reference[(structure, m)][1] for m in wanted)}
            for tol in TOLERANCES:
                hits = []
                for candidates in by_series.values():
                    candidates.sort(key=lambda c: c[1])
                    for i, c in enumerate(candidates):
                        if all(d[0] <= tol for d in candidates[i:]):
                            hits.append(c)
                            break
                fastest = min(hits, key=lambda c: c[1]) if hits else None
                row[tol] = None if fastest is None else {
                    "solve_s": fastest[1], "script_s": fastest[2], "setting": fastest[3], "bound": fastest[4]}
            rows.append(row)
    return rows


def _bound(per_setting: dict, wanted) -> str | None:
    """Does each wanted mode's error estimate bound its true error? None: no estimate.

    "yes": |err| <= estimate for every wanted mode. "no (…)": the worst case,
    |err| / estimate, with "≈" when the excess is within the reference's own
    uncertainty (the true error is known only to that).
    """
    worst = None
    for m in wanted:
        rec = per_setting[m]
        est = rec.get("error_estimate")
        if est is None:
            return None
        if rec["error"] > est:
            excess = rec["error"] - est
            if worst is None or rec["error"] / max(est, 1e-300) > worst[0]:
                worst = (rec["error"] / max(est, 1e-300), m, excess <= rec["reference_uncertainty"])
    if worst is None:
        return "yes"
    ratio, m, within = worst
    return f"no ({m} {ratio:.1f}×{', ≈ ref. unc.' if within else ''})"


def _fmt_time(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f}"


def markdown(rows: list[dict]) -> str:
    head = ["solver", "structure", "mode"]
    for tol in TOLERANCES:
        head += [f"solve s ≤{tol:.0e}", f"script s ≤{tol:.0e}", f"setting ≤{tol:.0e}"]
    head += ["best |err|", "estimate ≥ |err| (≤1e-3 / ≤1e-4 setting)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in rows:
        cells = [row["solver"], row["structure"], row["mode"]]
        for tol in TOLERANCES:
            hit = row[tol]
            cells += [_fmt_time(hit and hit["solve_s"]), _fmt_time(hit and hit["script_s"]),
                      "–" if hit is None else hit["setting"]]
        cells.append(f"{row['best_error']:.1e}")
        bounds = [row[tol]["bound"] if row[tol] else None for tol in TOLERANCES]
        cells.append("n/a" if all(b is None for b in bounds) else " / ".join("–" if b is None else b for b in bounds))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def ratio_table(rows: list[dict], records: list[dict], solver: str = "quorvane",
                peers: tuple[str, ...] = ("femwell-P2", "EMpy-FD")) -> str:
    """``solver``'s time over each peer's to the same tolerance (solve s, script s), from the rows above.

    Below 1 the solver is faster. Where a peer never reaches a tolerance the
    ratio is bounded by the peer's slowest setting: "< x" (the peer needed more
    than that time and still was not there).
    """
    by = {(r["solver"], r["structure"], r["mode"]): r for r in rows}
    slowest = defaultdict(lambda: (0.0, 0.0))
    for rec in records:
        k = (rec["solver"], rec["structure"])
        slowest[k] = (max(slowest[k][0], rec["solve_s"]), max(slowest[k][1], rec["script_s"]))
    head = ["structure", "mode"] + [f"{solver} / {p} ≤{tol:.0e} (solve, script)" for p in peers for tol in TOLERANCES]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for (name, structure, mode), mine in sorted(by.items()):
        if name != solver:
            continue
        cells = [structure, mode]
        for peer in peers:
            theirs = by.get((peer, structure, mode))
            for tol in TOLERANCES:
                a = mine[tol]
                b = theirs[tol] if theirs else None
                if theirs is None:
                    cells.append("n/a")
                elif a is None:
                    cells.append("– (not reached)")
                elif b is None:
                    ss, sc = slowest[(peer, structure)]
                    cells.append(f"< {a['solve_s'] / ss:.2g}, < {a['script_s'] / sc:.2g} (peer not reached)")
                else:
                    cells.append(f"{a['solve_s'] / b['solve_s']:.2f}, {a['script_s'] / b['script_s']:.2f}")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


USER_CALLS = ((1e-3, "user default", "qv.solve(cs, 1.55, n)"), (1e-4, "user tol=1e-4", "qv.solve(cs, 1.55, n, tol=1e-4)"))


def user_calls_table(rows: list[dict], records: list[dict], reference: dict, solver: str = "quorvane",
                     peer: str = "femwell-P2") -> str:
    """The calls a user makes against the peer's coarsest mesh that reaches the same accuracy.

    For each structure, quorvane's default call is held against 1e-3 and its
    ``tol=1e-4`` call against 1e-4 (whatever faster setting might have been
    within the tolerance too), both modes of the strip together; the peer's
    time is that of its fastest series setting from which on it stays within
    the tolerance (the rows above), its solve alone and with its meshing.
    """
    by = {(r["solver"], r["structure"], r["mode"]): r for r in rows}
    mesh = {(rec["solver"], rec["structure"], rec["setting"]): rec.get("mesh_s", 0.0) for rec in records}
    head = ["structure", "modes", "tol", "quorvane call", "|err| (worst mode)", "estimate bounds",
            "quorvane solve s", f"{peer} setting", f"{peer} solve s", f"{peer} mesh + solve s",
            "ratio (solve)", "ratio (mesh + solve)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for structure in sorted({rec["structure"] for rec in records if rec["solver"] == solver}):
        mine_all = [dict(rec, error=abs(float(rec["neff"]) - reference[(structure, rec["mode"])][0]),
                         reference_uncertainty=reference[(structure, rec["mode"])][1])
                    for rec in records if rec["solver"] == solver and rec["structure"] == structure
                    and (structure, rec["mode"]) in reference]
        for tol, setting, call in USER_CALLS:
            mine = [rec for rec in mine_all if rec["setting"] == setting]
            if not mine:
                continue
            modes = sorted(rec["mode"] for rec in mine)
            target = "both" if modes == ["TE0", "TM0"] else modes[0]
            worst = max(rec["error"] for rec in mine)
            bounds = all(rec.get("error_estimate") is not None and rec["error"] <= rec["error_estimate"]
                         for rec in mine)
            # The true error is known only to the reference's own uncertainty: an excess within it is "≈".
            near = all(rec.get("error_estimate") is not None
                       and rec["error"] <= rec["error_estimate"] + rec["reference_uncertainty"] for rec in mine)
            t_mine = max(rec["solve_s"] for rec in mine)
            theirs = by.get((peer, structure, target))
            hit = theirs[tol] if theirs else None
            reached = "" if worst <= tol else f" (misses {tol:.0e})"
            cells = [structure, "+".join(modes), f"{tol:.0e}", f"`{call}`", f"{worst:.1e}{reached}",
                     "yes" if bounds else ("≈ (within ref. unc.)" if near else "**no**"), f"{t_mine:.3f}"]
            if hit is None:
                cells += ["– (not reached)", "–", "–", "–", "–"]
            else:
                t_mesh = hit["solve_s"] + mesh.get((peer, structure, hit["setting"]), 0.0)
                cells += [hit["setting"], f"{hit['solve_s']:.3f}", f"{t_mesh:.3f}", f"{t_mine / hit['solve_s']:.2f}",
                          f"{t_mine / t_mesh:.2f}"]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def runs_table(records: list[dict], reference: dict) -> str:
    """Every run with its error, for inspection."""
    lines = ["| solver | structure | setting | mode | neff | error | estimate | bounds | solve s | script s |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for rec in sorted(records, key=lambda r: (r["solver"], r["structure"], r["mode"], r["solve_s"])):
        key = (rec["structure"], rec["mode"])
        err = float(rec["neff"]) - reference[key][0] if key in reference else math.nan
        est = rec.get("error_estimate")
        if est is None:
            est_s, bound = "–", "–"
        else:
            unc = reference[key][1] if key in reference else math.nan
            est_s = f"{est:.1e}"
            bound = "yes" if abs(err) <= est else ("≈ (within ref. unc.)" if abs(err) <= est + unc else "**no**")
        lines.append(f"| {rec['solver']} | {rec['structure']} | {rec['setting']} | {rec['mode']} | "
                     f"{float(rec['neff']):.6f} | {err:+.1e} | {est_s} | {bound} | {rec['solve_s']:.2f} | "
                     f"{rec['script_s']:.2f} |")
    return "\n".join(lines)


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("results", nargs="*", type=Path,
                        help="JSON-lines result files (default: results_peers.json and results_quorvane.json)")
    parser.add_argument("--reference", type=Path, default=HERE / "reference.json")
    parser.add_argument("--runs", action="store_true", help="also list every run with its error")
    args = parser.parse_args(argv)
    paths = args.results or [p for p in (HERE / "results_peers.json", HERE / "results_quorvane.json")
                             if p.exists()]
    if not paths:
        sys.exit("no result files: run bench/peers/run_peers.py first")
    records = load_results(paths)
    reference = load_reference(args.reference)
    rows = time_to_accuracy(records, reference)
    print(markdown(rows))
    if any(r["solver"] == "quorvane" for r in rows):
        print()
        print(ratio_table(rows, records))
        print()
        print("The calls a user makes (the default and tol=1e-4), against femwell's coarsest mesh that reaches "
              "the same accuracy:")
        print()
        print(user_calls_table(rows, records, reference))
    if args.runs:
        print()
        print(runs_table(records, reference))


if __name__ == "__main__":
    main(sys.argv[1:])
