"""What a solve may cost: memory and time of a grid, the room this process has, and the refusal.

Each level's grids are estimated before they are built into operators; a
grid whose estimate exceeds the memory this process can still use (or a
sane run time) is refused with :class:`~quorvane.errors.GridTooLargeError`,
whose message gives the estimate, the limit and the settings that shrink it.
"""

from __future__ import annotations

from collections.abc import Iterable

from ..checks import units_hint
from ..errors import GridTooLargeError
from .grids import _Plan, _axes_for, _grid_for, plan_tensorial

__all__ = ["estimate_memory", "estimate_seconds", "memory_limit", "available_memory"]


# Peak memory of one solve() call, per cell of the largest (reduced) window it
# solves, measured as the growth of the peak resident set over the call in a
# fresh process (bench/memory_estimate.py, results in bench/results_memory_estimate.json):
# a fixed 10 MiB (first use of the rasterizer and the solver's buffers) plus
# 12 kB per cell on the diagonal operator's grids, growing with the fill of the
# factors as (cells / 40k)^0.2 beyond (12.6 kB measured at 153k cells; a default
# call, which keeps every level's fields, 11.7 kB at 22.5k cells); the
# tensorial operator (four unknowns per cell and wider blocks) 26 kB per cell,
# growing as (cells / 20k)^0.35, and its factorisation fills in abruptly
# beyond about 30k cells (0.72 GB at 29k cells, 2.3 GB at 33k, more than 16 GB
# at 43k), which the steep term bounds. The real-arithmetic path (walls,
# lossless media: a real LU, nested-dissection ordered on large grids) peaks
# lower, at 5.6-5.8 kB per cell over 16k-167k cells (bench/bench_native_costs.py);
# the diagonal constants stay, since they also bound the complex LU of a PML's
# operator.
BASE_BYTES = 10 * 2 ** 20
BYTES_PER_CELL = 12e3
FILL_CELLS = 40e3
FILL_EXPONENT = 0.2
TENSOR_BYTES_PER_CELL = 26e3
TENSOR_FILL_CELLS = 20e3
TENSOR_FILL_EXPONENT = 0.35
TENSOR_JUMP_CELLS = 30e3
TENSOR_JUMP_FACTOR = 3.2
TENSOR_JUMP_EXPONENT = 8.0


# Seconds per cell of one grid's solve (the strip's two modes took 22 s on 153k
# cells), growing like the memory; a grid estimated beyond MAX_SOLVE_SECONDS is refused.
SECONDS_PER_CELL = 1.5e-4
MAX_SOLVE_SECONDS = 1800.0


def _read_int(path: str) -> int | None:
    try:
        with open(path) as f:
            text = f.read().strip()
    except (OSError, ValueError):
        return None
    return int(text) if text.isdigit() else None  # "max": no limit


def _cgroup_room(proc: str = "/proc/self/cgroup", root: str = "/sys/fs/cgroup") -> int | None:
    """Bytes the process's cgroup may still allocate (v2 memory.max or v1 memory.limit_in_bytes), or None."""
    try:
        with open(proc) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    rooms = []
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        controllers, path = parts[1], parts[2].strip()
        if controllers == "":  # v2: the unified hierarchy
            for base in (f"{root}{path}", root):
                limit = _read_int(f"{base}/memory.max")
                if limit is not None:
                    used = _read_int(f"{base}/memory.current") or 0
                    rooms.append(limit - used)
                    break
        elif "memory" in controllers.split(","):
            for base in (f"{root}/memory{path}", f"{root}/memory"):
                limit = _read_int(f"{base}/memory.limit_in_bytes")
                if limit is not None and limit < 1 << 60:  # v1 writes a huge number for "no limit"
                    used = _read_int(f"{base}/memory.usage_in_bytes") or 0
                    rooms.append(limit - used)
                    break
    return min(rooms) if rooms else None


def _address_space_room() -> int | None:
    """Bytes of address space left under the soft RLIMIT_AS (``ulimit -v``), or None without a limit."""
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    except (ImportError, OSError, ValueError):
        return None
    if soft == resource.RLIM_INFINITY or soft < 0:
        return None
    size = 0
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    size = int(line.split()[1]) * 1024
    except OSError:
        pass
    return soft - size


# A solve needing less than this is not checked against the machine's memory: a
# process that cannot find 64 MiB fails in any case, and reading /proc and the cgroup
# costs about 2 ms, more than the first grids' whole solve.
SMALL_SOLVE_BYTES = 64 * 2 ** 20


def memory_limit() -> tuple[int, str]:
    """Bytes this process can still use and what limits it.

    The smallest of the machine's MemAvailable, the room under the process's
    address-space limit (RLIMIT_AS) and the room under its cgroup's memory
    limit; a large number when none is known.
    """
    out: list[tuple[int, str]] = []
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    out.append((int(line.split()[1]) * 1024, "available on this machine (MemAvailable)"))
    except OSError:
        pass
    room = _address_space_room()
    if room is not None:
        out.append((room, "available under the process's address-space limit (RLIMIT_AS, ulimit -v)"))
    room = _cgroup_room()
    if room is not None:
        out.append((room, "available under the cgroup's memory limit"))
    if not out:
        return 1 << 62, "available"
    bytes_, why = min(out)
    return max(int(bytes_), 0), why


def available_memory() -> int:
    """Bytes of memory this process can still use (see :func:`memory_limit`), or a large number if unknown."""
    return memory_limit()[0]


def estimate_memory(cells: int, tensorial: bool = False) -> int:
    """Peak bytes of one solve on ``cells`` cells (the reduced window of one family).

    ``tensorial``: the full-tensor operator (media with off-diagonal entries).
    """
    if tensorial:
        need = TENSOR_BYTES_PER_CELL * cells * max(1.0, cells / TENSOR_FILL_CELLS) ** TENSOR_FILL_EXPONENT
        if cells > TENSOR_JUMP_CELLS:
            need *= TENSOR_JUMP_FACTOR * (cells / TENSOR_JUMP_CELLS) ** TENSOR_JUMP_EXPONENT
    else:
        need = BYTES_PER_CELL * cells * max(1.0, cells / FILL_CELLS) ** FILL_EXPONENT
    return int(BASE_BYTES + need)


def estimate_seconds(cells: int, tensorial: bool = False) -> float:
    """A rough duration (s) of one solve on ``cells`` cells, scaled like its memory."""
    return SECONDS_PER_CELL * (estimate_memory(cells, tensorial) - BASE_BYTES) / BYTES_PER_CELL


def _gib(n: float) -> str:
    g = n / 2 ** 30
    return f"{g:.1f}" if g >= 0.1 else f"{g:.2g}"


#: Share of the room the system leaves (MemAvailable, RLIMIT_AS, the cgroup's limit) that one grid's
#: estimate may take. The estimate is fitted on near-square windows; the long, thin grid of a wide bend's
#: window (12894 x 74 cells, estimated at 20.1 GiB against 21.8 GiB available) grew past 23 GiB and the
#: kernel killed the process. What the process keeps besides the solve, and what other processes take
#: meanwhile, come out of the same room. An explicit ``max_memory`` is taken as given.
MEMORY_HEADROOM = 0.8


def _check_memory(plan: _Plan, kinds: Iterable[tuple[str | None, str | None]], max_memory: float | None,
                  refine: float, setting: str | None = None) -> None:
    """Refuse a level whose grid would not fit in memory or would take unreasonably long.

    ``setting`` names what the user set that made the grid this large (it leads the advice).
    """
    limit: float | None = None
    why = share = ""
    if max_memory is not None:
        limit, why = float(max_memory), "available (max_memory)"
    tensorial = plan_tensorial(plan)
    fix = (f"{setting}, " if setting else "") + "raise resolution (a coarser finest cell), loosen tol, or shrink the window"
    for px, py in kinds:
        axes = _axes_for(plan, px, py)
        grid = _grid_for(plan, axes, refine)
        need = estimate_memory(grid.size, tensorial)
        if limit is None and need > SMALL_SOLVE_BYTES:
            # (reading the system's limits costs more than a small solve's check is worth)
            room, why = memory_limit()
            limit, share = MEMORY_HEADROOM * room, f"{MEMORY_HEADROOM:.0%} of "
        if limit is not None and need > limit:
            hint = units_hint(min(s.min_feature() for s in plan.cs.shapes), plan.wavelength)
            of = f"{share}the {_gib(limit / MEMORY_HEADROOM)}" if max_memory is None else f"the {_gib(limit)}"
            raise GridTooLargeError(f"the grid of {grid.nx} x {grid.ny} cells needs about {_gib(need)} GiB, "
                             f"more than {of} GiB {why}; {fix}{hint}")
        seconds = estimate_seconds(grid.size, tensorial)
        if seconds > MAX_SOLVE_SECONDS:
            hint = units_hint(min(s.min_feature() for s in plan.cs.shapes), plan.wavelength)
            raise GridTooLargeError(f"the grid of {grid.nx} x {grid.ny} cells would take about {seconds / 3600:.1f} h "
                             f"to solve; {fix}{hint}")
