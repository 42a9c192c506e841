// bench/tools/bench_eigensolve.cpp: times the eigen backends on a complex 2-D
// five-point operator.
//
//   bench_eigensolve export  OPERATOR NX NY FILE   write the operator in Matrix Market form
//   bench_eigensolve BACKEND OPERATOR NX NY        time one backend, print key=value lines
//
// OPERATOR is "well" (a complex five-point Laplacian with a lossy potential
// well, nx*ny unknowns) or "strip" (the diagonal-medium mode operator of a
// silicon strip waveguide with PML, 2*nx*ny unknowns).  BACKEND is
// umfpack_arpack, arpack (native LU + ARPACK) or native (native LU + native
// Arnoldi).  Each run asks for 4 eigenpairs nearest the operator's shift
// (printed), with ncv = 32 and tol = 1e-10, and reports factor time, the
// number and cost of the operator solves, fill, refinement steps and peak
// memory (ru_maxrss of this process: run one backend per process).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "eigensolve/arpack_loop.h"
#include "eigensolve/candidates.h"
#include "eigensolve/eigensolve.h"
#include "eigensolve/native_arnoldi.h"
#include "eigensolve/sparse_lu.h"
#include "eigensolve/umfpack_lu.h"
#include "matrix_market.h"
#include "operators/operators.h"
#include "python_api/solve_entry.h"
#include "sparse_matrix/sparse_matrix.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

Complex kShift{};  // set from the operator in main
constexpr std::uint64_t kModes = 4;
constexpr std::uint64_t kKrylov = 32;
constexpr double kTol = 1e-10;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// -Laplacian on the unit square (Dirichlet, h = 1/(max(nx, ny) + 1)) plus a
// lossy potential well of depth 2000 over the middle third: a few bound,
// guided-mode-like states lie below -1000, near the shift, with complex
// eigenvalues; nx != ny keeps them apart.
SparseMatrix bench_operator(std::uint64_t nx, std::uint64_t ny) {
    const double h = 1.0 / static_cast<double>((nx > ny ? nx : ny) + 1);
    const double inv_h2 = 1.0 / (h * h);
    std::vector<Triplet> t;
    t.reserve(5 * nx * ny);
    for (std::uint64_t ix = 0; ix < nx; ++ix) {
        for (std::uint64_t iy = 0; iy < ny; ++iy) {
            const std::uint64_t k = ix * ny + iy;
            const bool core = 3 * ix >= nx && 3 * ix < 2 * nx && 3 * iy >= ny && 3 * iy < 2 * ny;
            const Complex well = core ? Complex{-2000.0, 5.0} : Complex{0.0, 1.0};
            t.push_back({k, k, Complex{4.0 * inv_h2, 0.0} + well});
            const Complex off{-inv_h2, 0.0};
            if (ix > 0) t.push_back({k, k - ny, off});
            if (ix + 1 < nx) t.push_back({k, k + ny, off});
            if (iy > 0) t.push_back({k, k - 1, off});
            if (iy + 1 < ny) t.push_back({k, k + 1, off});
        }
    }
    return from_triplets(nx * ny, nx * ny, std::move(t));
}

MaterialTensor isotropic(const std::vector<Complex>& value) {
    MaterialTensor t;
    for (auto* c : {&t.xy, &t.xz, &t.yx, &t.yz, &t.zx, &t.zy}) c->assign(value.size(), Complex{});
    t.xx = t.yy = t.zz = value;
    return t;
}

// A 2.0 x 0.6 um silicon core (n = 3.48) in silica (n = 1.444), 4 x 3 um
// window at 1.55 um, ten PML cells on every side, derivatives scaled by 1/k0:
// the 2N x 2N operator of diagonal media, eigenvalue -neff^2.  The core
// guides several modes, so the ones nearest the shift are isolated.
SparseMatrix strip_operator(std::uint64_t nx, std::uint64_t ny) {
    const std::uint64_t n = nx * ny;
    const double width = 4.0, height = 3.0, wavelength = 1.55;
    const double dx = width / static_cast<double>(nx), dy = height / static_cast<double>(ny);
    const std::vector<double> fx(nx, dx), fy(ny, dy);
    std::vector<Complex> eps_r(n);
    for (std::uint64_t ix = 0; ix < nx; ++ix) {
        for (std::uint64_t iy = 0; iy < ny; ++iy) {
            const double x = (static_cast<double>(ix) + 0.5) * dx - width / 2;
            const double y = (static_cast<double>(iy) + 0.5) * dy - height / 2;
            const double index = (std::fabs(x) <= 1.0 && std::fabs(y) <= 0.3) ? 3.48 : 1.444;
            eps_r[ix * ny + iy] = {index * index, 0.0};
        }
    }
    const MaterialTensor eps = isotropic(eps_r);
    const MaterialTensor mu = isotropic(std::vector<Complex>(n, Complex{1.0, 0.0}));
    const double omega = 2.0 * std::numbers::pi * 299792458.0 / (wavelength * 1e-6);
    const double inv_k0 = wavelength / (2.0 * std::numbers::pi);
    Result<DerivativeMatrices> d = sparse_derivative_matrices_for_solve(
        nx, ny, {fx, fy}, {fx, fy}, false, omega, inv_k0, false, eps, mu, 10, 10, PmlProfile{}, true, true);
    if (!d.ok()) {
        std::fprintf(stderr, "derivative operators failed: %s\n", d.error().c_str());
        std::exit(1);
    }
    return assemble_sparse_diagonal_operators(eps, mu, d.value()).eigen_operator;
}

double peak_memory_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Counts and times every operator application ARPACK asks for, and adds up
// the refinement steps UMFPACK reports for each solve.
struct TimedOp {
    ShiftInvertOp inner;
    const UmfpackLu* umfpack = nullptr;
    std::uint64_t solves = 0;
    double solve_seconds = 0.0;
    double refinement_steps = 0.0;
};

Status timed_apply(const void* context, std::span<const Complex> x, std::span<Complex> y) {
    auto* timed = const_cast<TimedOp*>(static_cast<const TimedOp*>(context));
    const Clock::time_point t0 = Clock::now();
    Status s = timed->inner.apply(timed->inner.factorization, x, y);
    timed->solve_seconds += seconds_since(t0);
    ++timed->solves;
    if (timed->umfpack != nullptr) timed->refinement_steps += timed->umfpack->info[kUmfpackInfoRefinementSteps];
    return s;
}

void print_pairs(const SparseMatrix& a, std::vector<EigenCandidate> candidates) {
    sort_candidates(candidates, kShift);
    for (std::size_t k = 0; k < candidates.size() && k < kModes; ++k) {
        std::printf("eigenvalue_%zu=%.15g%+.15gj\nresidual_%zu=%.3e\n", k, candidates[k].eigenvalue.re,
                    candidates[k].eigenvalue.im, k, sparse_residual_norm(a, candidates[k].vector, candidates[k].eigenvalue));
    }
}

std::vector<EigenCandidate> from_raw(std::vector<RawEigenpair> raw) {
    std::vector<EigenCandidate> out;
    for (RawEigenpair& p : raw) {
        if (abs(p.value) <= kTol) continue;
        normalize_in_place(p.vector);
        const Complex lambda = shift_invert_eigenvalue(p.value, kShift);
        out.push_back({lambda, std::move(p.vector), 0.0});
    }
    return out;
}

int run_arpack(const SparseMatrix& a, const ShiftInvertOp& op, double factor_seconds,
               const UmfpackLu* umfpack = nullptr) {
    TimedOp timed{op, umfpack};
    const ShiftInvertOp counted{op.rows, &timed, timed_apply};
    const Clock::time_point t0 = Clock::now();
    auto raw = arpack_shift_invert_vectors(counted, a.nrows, kModes, kKrylov, std::nullopt, kTol);
    const double iterate_seconds = seconds_since(t0);
    if (!raw) {
        std::printf("error=%s\n", raw.error().c_str());
        return 1;
    }
    std::printf("factor_s=%.4f\niterate_s=%.4f\nsolves=%llu\nsolve_s=%.4f\nmean_solve_ms=%.4f\ntotal_s=%.4f\n",
                factor_seconds, iterate_seconds, static_cast<unsigned long long>(timed.solves), timed.solve_seconds,
                1e3 * timed.solve_seconds / static_cast<double>(timed.solves ? timed.solves : 1),
                factor_seconds + iterate_seconds);
    if (umfpack != nullptr) {
        std::printf("mean_refinement_steps=%.2f\n", timed.refinement_steps / static_cast<double>(timed.solves));
    }
    print_pairs(a, from_raw(std::move(raw).value()));
    return 0;
}

std::uint64_t lu_fill(const SparseLu& lu) {
    std::uint64_t fill = 0;
    for (std::uint64_t j = 0; j < lu.n; ++j) fill += lu.l[j].size() + lu.u[j].size();
    return fill;
}

int write_matrix_market(const SparseMatrix& a, const char* path) {
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        std::perror(path);
        return 1;
    }
    print_matrix_market(f, a);
    return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s export|umfpack_arpack|arpack|native well|strip NX NY [FILE]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string which = argv[2];
    const std::uint64_t nx = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t ny = std::strtoull(argv[4], nullptr, 10);
    if (which != "well" && which != "strip") {
        std::fprintf(stderr, "unknown operator %s\n", which.c_str());
        return 2;
    }
    // Shifts near the lowest well states, and at -neff^2 for neff = 3 in the strip.
    kShift = which == "well" ? Complex{-1900.0, 0.0} : Complex{-9.0, 0.0};
    const SparseMatrix a = which == "well" ? bench_operator(nx, ny) : strip_operator(nx, ny);
    std::printf("operator=%s\nbackend=%s\nn=%llu\nnnz=%llu\nshift=%.17g%+.17gj\n", which.c_str(), mode.c_str(),
                static_cast<unsigned long long>(a.nrows), static_cast<unsigned long long>(a.nnz()), kShift.re,
                kShift.im);

    if (mode == "export") {
        if (argc < 6) return 2;
        return write_matrix_market(a, argv[5]);
    }

    const SparseMatrix s = shifted_diagonal(a, kShift);
    int status = 2;
    if (mode == "umfpack_arpack") {
        Clock::time_point t0 = Clock::now();
        auto lu = UmfpackLu::factor(s);
        const double factor_seconds = seconds_since(t0);
        if (!lu) {
            std::printf("error=%s\n", lu.error().c_str());
            return 1;
        }
        std::printf("fill=%.0f\n", lu->info[kUmfpackInfoLowerNonzeros] + lu->info[kUmfpackInfoUpperNonzeros]);
        status = run_arpack(a, shift_invert_op(lu.value()), factor_seconds, &lu.value());
        // The product path end to end, for the label and its total.
        t0 = Clock::now();
        auto pairs = selected_sparse_shift_invert_eigenpairs(a, kModes, std::nullopt, kKrylov, kShift, kTol);
        std::printf("selection_total_s=%.4f\nselection_method=%s\n", seconds_since(t0),
                    pairs.ok() && !pairs->empty() ? pairs.value()[0].method : "none");
    } else if (mode == "arpack" || mode == "native") {
        const Clock::time_point t0 = Clock::now();
        auto lu = SparseLu::factor(s);
        const double factor_seconds = seconds_since(t0);
        if (!lu) {
            std::printf("error=%s\n", lu.error().c_str());
            return 1;
        }
        std::printf("fill=%llu\n", static_cast<unsigned long long>(lu_fill(lu.value())));
        if (mode == "arpack") {
            status = run_arpack(a, shift_invert_op(lu.value()), factor_seconds);
        } else {
            const Clock::time_point t1 = Clock::now();
            auto candidates = native_shift_invert_candidates(lu.value(), a, kKrylov, std::nullopt, kShift, kTol);
            const double iterate_seconds = seconds_since(t1);
            if (!candidates) {
                std::printf("error=%s\n", candidates.error().c_str());
                return 1;
            }
            // One Arnoldi step is one solve; time a few more on their own.
            std::vector<Complex> x = default_start_vector(a.nrows);
            std::vector<Complex> y(a.nrows);
            const int repeats = 5;
            const Clock::time_point t2 = Clock::now();
            for (int r = 0; r < repeats; ++r) (void)SparseLu::solve_into(lu.value(), x, y);
            const double mean_solve = seconds_since(t2) / repeats;
            const std::uint64_t steps = kKrylov < a.nrows ? kKrylov : a.nrows;
            std::printf("factor_s=%.4f\niterate_s=%.4f\nsolves=%llu\nmean_solve_ms=%.4f\ntotal_s=%.4f\n",
                        factor_seconds, iterate_seconds, static_cast<unsigned long long>(steps), 1e3 * mean_solve,
                        factor_seconds + iterate_seconds);
            print_pairs(a, std::move(candidates).value());
            status = 0;
        }
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("peak_rss_mib=%.1f\n", peak_memory_mib());
    return status;
}
