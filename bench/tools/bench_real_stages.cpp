// bench/tools/bench_real_stages.cpp: where the time of one real-path solve goes,
// call after call in one process.
//
//   bench_real_stages INPUT_DIR REPEATS
//
// INPUT_DIR holds the converted arguments of one call of the array entry
// point as bench_mode_solve reads them (scalars.txt, the step sequences, the
// two tensors), and start.c128 when the call had a start vector.  The call's
// native sequence (run_solve along the real path, with the complex chain left
// to an operator that is not real) runs REPEATS times; every dependency
// entry point is timed by the stage clock, the stages before the first
// UMFPACK call and after the last ARPACK call are timed around it, and the
// minimum over the repeats of each stage is printed.  The first call is
// reported on its own as well: it is the one that finds the allocator's
// free lists empty.
//
// Output: key=value lines on standard output.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "operators/operators.h"
#include "python_api/solve_entry.h"
#include "sparse_matrix/sparse_matrix.h"
#include "call_inputs.h"
#include "stage_clock.h"

using namespace quorvane;

[[gnu::used]] void (*const keep_arpack_linked)(a_int*, char const*, a_int, char const*, a_int, double, double*, a_int,
                                               double*, a_int, a_int*, a_int*, double*, double*, a_int,
                                               a_int*) = dnaupd_c;

using call_inputs::fail;
using call_inputs::read_arguments;

namespace {

struct Stages {
    double total, before_factor, symbolic, numeric, solves, arpack, loop_other, after_arpack;
    std::int64_t solve_count, op_count;
};

void print(const char* label, const Stages& s) {
    std::printf("%s_total_ms=%.3f\n%s_before_factor_ms=%.3f\n%s_symbolic_ms=%.3f\n%s_numeric_ms=%.3f\n", label,
                1e3 * s.total, label, 1e3 * s.before_factor, label, 1e3 * s.symbolic, label, 1e3 * s.numeric);
    std::printf("%s_solves_ms=%.3f\n%s_arpack_ms=%.3f\n%s_loop_other_ms=%.3f\n%s_after_arpack_ms=%.3f\n", label,
                1e3 * s.solves, label, 1e3 * s.arpack, label, 1e3 * s.loop_other, label, 1e3 * s.after_arpack);
    std::printf("%s_solve_count=%lld\n%s_op_count=%lld\n", label, static_cast<long long>(s.solve_count), label,
                static_cast<long long>(s.op_count));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT_DIR REPEATS\n", argv[0]);
        return 2;
    }
    const SolveArguments args = read_arguments(argv[1]);
    const int repeats = std::max(1, std::atoi(argv[2]));
    Stages best{1e30, 1e30, 1e30, 1e30, 1e30, 1e30, 1e30, 1e30, 0, 0};
    Stages first{};
    std::string method;
    std::vector<Complex> neff;
    for (int r = 0; r < repeats; ++r) {
        quorvane_stage_clock_reset();
        const double t0 = stage_clock::now();
        Result<ModeSolveResult> result = run_solve(args, SolveKind::Diagonal);
        const double t1 = stage_clock::now();
        if (!result) fail("solve failed: " + result.error());
        const StageClock& c = *quorvane_stage_clock();
        Stages s{};
        s.total = t1 - t0;
        // The first factorisation's start: its numeric phase began where it ended
        // less its length, and its analysis (when it ran one) right before.
        s.before_factor = c.last_numeric_end - c.numeric_s - c.symbolic_s - t0;
        s.symbolic = c.symbolic_s;
        s.numeric = c.numeric_s;
        s.solves = c.solve_s;
        s.arpack = c.naupd_s + c.neupd_s;
        s.loop_other = c.last_eupd_end - c.last_numeric_end - c.solve_s - c.naupd_s - c.neupd_s;
        s.after_arpack = t1 - c.last_eupd_end;
        s.solve_count = c.solves;
        s.op_count = c.arpack_op_count;
        if (r == 0) {
            first = s;
            method = result->method;
            neff = result->neff;
            std::printf("lu_entries=%.0f\nlu_flops=%.0f\nstrategy_used=%.0f\n", c.lu_entries, c.lu_flops, c.strategy_used);
        }
        best.total = std::min(best.total, s.total);
        best.before_factor = std::min(best.before_factor, s.before_factor);
        best.symbolic = std::min(best.symbolic, s.symbolic);
        best.numeric = std::min(best.numeric, s.numeric);
        best.solves = std::min(best.solves, s.solves);
        best.arpack = std::min(best.arpack, s.arpack);
        best.loop_other = std::min(best.loop_other, s.loop_other);
        best.after_arpack = std::min(best.after_arpack, s.after_arpack);
        best.solve_count = s.solve_count;
        best.op_count = s.op_count;
    }
    std::printf("method=%s\nunknowns=%llu\n", method.c_str(), static_cast<unsigned long long>(2 * args.nx * args.ny));
    for (std::size_t m = 0; m < neff.size(); ++m) std::printf("neff_%zu=%.17g%+.17gj\n", m, neff[m].re, neff[m].im);
    print("first", first);
    print("min", best);
    return 0;
}
