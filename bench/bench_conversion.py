"""Argument conversion speed of quorvane._core: complex values per second.

The two tensors of a 300 x 240 grid (2 x 9 x 72,000 (re, im) tuples) go through
a real solve call.  The call is given ny one larger than the tensors were made
for, so it fails at the first tensor length check, right after every argument
has been converted: the time measured is conversion, not solving.

    python bench/bench_conversion.py [--repeat 7]
"""

import argparse
import statistics
import time

import quorvane._core as core

NX, NY = 300, 240
N = NX * NY
EXPECTED = "tensor component length does not match grid shape"


def tensor(diagonal):
    # Distinct float objects per entry, as arrays built by a caller would have.
    components = []
    for c in range(9):
        value = diagonal if c in (0, 4, 8) else 0.0
        components.append([(value + k * 1e-9, 0.0) for k in range(N)])
    return components


def convert_once(eps, mu, dlf_x, dlf_y):
    start = time.perf_counter()
    try:
        core.solve_diagonal_sparse_py(NX, NY + 1, dlf_x, dlf_y, dlf_x, dlf_y, False, False, eps, mu, 1, 1.5, "+")
    except ValueError as error:
        elapsed = time.perf_counter() - start
        if str(error) != EXPECTED:
            raise
        return elapsed
    raise AssertionError("the call was expected to fail after conversion")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    eps, mu = tensor(2.25), tensor(1.0)
    dlf_x, dlf_y = [0.05] * NX, [0.05] * (NY + 1)
    values = 2 * 9 * N
    convert_once(eps, mu, dlf_x, dlf_y)  # warm-up
    times = [convert_once(eps, mu, dlf_x, dlf_y) for _ in range(args.repeat)]
    best, median = min(times), statistics.median(times)
    print(f"grid {NX} x {NY}: {values} complex values per call")
    print(f"conversion: best {best * 1e3:.1f} ms, median {median * 1e3:.1f} ms")
    print(f"throughput: {values / best / 1e6:.1f} M complex values/s (best), "
          f"{values / median / 1e6:.1f} M/s (median)")


if __name__ == "__main__":
    main()
