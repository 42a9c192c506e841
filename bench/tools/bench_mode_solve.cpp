// bench/tools/bench_mode_solve.cpp: where the time of one mode solve goes.
//
//   bench_mode_solve INPUT_DIR diagonal|tensorial [MATRIX.mtx START.c128]
//
// INPUT_DIR holds the converted arguments of a solve call, as bench/run.py
// writes them from the Python call it times: scalars.txt ("name value" lines),
// the four step sequences as raw little-endian doubles (dlf_x.f64, dlf_y.f64,
// dlb_x.f64, dlb_y.f64) and the two tensors as raw complex doubles, nine
// components of N values one after the other (eps.c128, mu.c128).
//
// The tool runs the native sequence of the call (run_solve: tensors,
// derivative operators, the driver) once and reports how long it spent in
// each dependency: the UMFPACK and ARPACK entry points are interposed by
// functions of this program that time the real ones (found with
// dlsym(RTLD_NEXT)), so the figures come from the unmodified call path.  The
// stages before the factorisation and the operator assembly are then timed
// again on their own, to split the time before the first UMFPACK call.
// With MATRIX and START it also writes the eigen operator in Matrix Market
// form and the unit start vector ARPACK began from (raw complex doubles), so
// that a baseline can solve exactly the same problem.
//
// Output: key=value lines on standard output.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "call_inputs.h"
#include "eigensolve/start_vector.h"
#include "matrix_market.h"
#include "operators/operators.h"
#include "python_api/solve_entry.h"
#include "sparse_matrix/sparse_matrix.h"
#include "stage_clock.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

// This program defines the two ARPACK entry points the solver calls, so the
// linker would find no reason left to keep ARPACK-ng itself; one reference
// to another of its functions keeps the library, and the real entry points
// with it, in the process.
[[gnu::used]] void (*const keep_arpack_linked)(a_int*, char const*, a_int, char const*, a_int, double, double*, a_int,
                                               double*, a_int, a_int*, a_int*, double*, double*, a_int,
                                               a_int*) = dnaupd_c;

// ---- inputs -----------------------------------------------------------------

namespace {

// The list entry point's path, as bench/run.py captured its call: the arguments call_inputs.h reads for
// both entry points, without the array entry point's start vector and eigen path.
using call_inputs::fail;

SolveArguments read_arguments(const std::string& dir) {
    return call_inputs::read_call_arguments(dir, call_inputs::read_scalars(dir + "/scalars.txt"));
}

// ---- outputs ----------------------------------------------------------------

void write_matrix_market(const SparseMatrix& a, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) fail("cannot write " + path);
    print_matrix_market(f, a);
    if (std::fclose(f) != 0) fail("cannot write " + path);
}

void write_raw(const std::vector<Complex>& v, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(Complex)));
    if (!out) fail("cannot write " + path);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double timed(F&& f) {
    const Clock::time_point t0 = Clock::now();
    f();
    return seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s INPUT_DIR diagonal|tensorial [MATRIX.mtx START.c128]\n", argv[0]);
        return 2;
    }
    const std::string kind_name = argv[2];
    if (kind_name != "diagonal" && kind_name != "tensorial") fail("unknown solver " + kind_name);
    const SolveKind kind = kind_name == "diagonal" ? SolveKind::Diagonal : SolveKind::Tensorial;
    const SolveArguments args = read_arguments(argv[1]);

    // The call itself, with every dependency entry point timed.
    quorvane_stage_clock_reset();
    const double t0 = stage_clock::now();
    Result<ModeSolveResult> result = run_solve(args, kind);
    const double t1 = stage_clock::now();
    if (!result) fail("solve failed: " + result.error());

    const StageClock& r = *quorvane_stage_clock();
    const bool factored = r.first_symbolic_start != 0.0 && r.last_eupd_end != 0.0;
    const double total = t1 - t0;
    const double before_factor = factored ? r.first_symbolic_start - t0 : 0.0;
    const double after_arpack = factored ? t1 - r.last_eupd_end : 0.0;
    // From the end of the numeric factorisation to the end of zneupd, what is
    // neither a solve nor ARPACK's own work: the reverse-communication loop.
    const double loop_other =
        factored ? r.last_eupd_end - r.last_numeric_end - r.solve_s - r.naupd_s - r.neupd_s : 0.0;
    std::printf("method=%s\nmatrix_size=%llu\nmatrix_nnz=%llu\n", result->method.c_str(),
                static_cast<unsigned long long>(result->matrix_size),
                static_cast<unsigned long long>(result->matrix_nnz));
    std::printf("native_total_s=%.6f\nbefore_factor_s=%.6f\nsymbolic_s=%.6f\nnumeric_s=%.6f\n", total, before_factor,
                r.symbolic_s, r.numeric_s);
    std::printf("solves=%lld\nsolve_s=%.6f\nrefinement_steps=%.0f\n", static_cast<long long>(r.solves), r.solve_s,
                r.refinement_steps);
    std::printf("arpack_s=%.6f\narpack_loop_other_s=%.6f\narpack_iterations=%lld\narpack_op_count=%lld\n",
                r.naupd_s + r.neupd_s, loop_other, static_cast<long long>(r.arpack_iterations),
                static_cast<long long>(r.arpack_op_count));
    std::printf("after_arpack_s=%.6f\n", after_arpack);
    for (std::size_t m = 0; m < result->neff.size(); ++m) {
        std::printf("neff_%zu=%.17g%+.17gj\nresidual_%zu=%.3e\n", m, result->neff[m].re, result->neff[m].im, m,
                    result->residuals[m]);
    }
    const std::uint64_t matrix_size = result->matrix_size;
    result = Error{""};  // release the modes before the stages are timed again

    // The stages before the factorisation, on their own.
    const std::uint64_t n = args.nx * args.ny;
    Result<MaterialTensor> eps = Error{""};
    Result<MaterialTensor> mu = Error{""};
    const double tensors_s = timed([&] {
        eps = tensor_from_flat(args.eps_tensor, n);
        mu = tensor_from_flat(args.mu_tensor, n);
    });
    if (!eps || !mu) fail("tensor conversion failed");
    Result<DerivativeMatrices> d = Error{""};
    const double derivatives_s = timed([&] {
        d = sparse_derivative_matrices_for_solve(args.nx, args.ny, StepPair{args.dlf_x, args.dlf_y},
                                                 StepPair{args.dlb_x, args.dlb_y}, args.pmc_x, args.omega,
                                                 args.derivative_scale, args.pmc_y, *eps, *mu, args.npml_x,
                                                 args.npml_y, args.profile, args.dmin_pml_x, args.dmin_pml_y);
    });
    if (!d) fail("derivative operators failed: " + d.error());
    SparseMatrix a;
    const double assembly_s = timed([&] {
        if (kind == SolveKind::Diagonal) {
            a = assemble_sparse_diagonal_operators(*eps, *mu, *d).eigen_operator;
        } else {
            a = assemble_sparse_tensorial_operator(*eps, *mu, *d);
        }
    });
    if (a.nrows != matrix_size) fail("the operator built on its own differs in size from the call's");
    std::printf("tensors_s=%.6f\nderivatives_s=%.6f\nassembly_s=%.6f\n", tensors_s, derivatives_s, assembly_s);

    if (argc == 5) {
        write_matrix_market(a, argv[3]);
        write_raw(unit_default_start_vector(a.nrows), argv[4]);
    }
    return 0;
}
