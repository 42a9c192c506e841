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
#include "stage_clock.h"

using namespace quorvane;

[[gnu::used]] void (*const keep_arpack_linked)(a_int*, char const*, a_int, char const*, a_int, double, double*, a_int,
                                               double*, a_int, a_int*, a_int*, double*, double*, a_int,
                                               a_int*) = dnaupd_c;

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "bench_real_stages: %s\n", text.c_str());
    std::exit(2);
}

template <class T>
std::vector<T> read_raw(const std::string& path, bool required = true) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        if (required) fail("cannot read " + path);
        return {};
    }
    const std::streamsize bytes = in.tellg();
    if (bytes % static_cast<std::streamsize>(sizeof(T)) != 0) fail(path + ": size is not a whole number of values");
    std::vector<T> v(static_cast<std::size_t>(bytes) / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), bytes);
    if (!in) fail("short read of " + path);
    return v;
}

std::map<std::string, std::string> read_scalars(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    std::map<std::string, std::string> out;
    std::string key, value;
    while (in >> key >> value) out[key] = value;
    return out;
}

const std::string& scalar(const std::map<std::string, std::string>& s, const std::string& key) {
    auto it = s.find(key);
    if (it == s.end()) fail("scalars.txt has no " + key);
    return it->second;
}

std::uint64_t as_count(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }
double as_real(const std::string& text) { return std::strtod(text.c_str(), nullptr); }
bool as_flag(const std::string& text) { return text == "1"; }

std::vector<std::vector<Complex>> read_tensor(const std::string& path, std::uint64_t n) {
    const std::vector<Complex> flat = read_raw<Complex>(path);
    if (flat.size() != 9 * n) fail(path + ": expected 9 components of " + std::to_string(n) + " values");
    std::vector<std::vector<Complex>> components(9);
    for (std::size_t c = 0; c < 9; ++c) {
        components[c].assign(flat.begin() + static_cast<std::ptrdiff_t>(c * n),
                             flat.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
    }
    return components;
}

SolveArguments read_arguments(const std::string& dir) {
    const auto s = read_scalars(dir + "/scalars.txt");
    SolveArguments a;
    a.nx = as_count(scalar(s, "nx"));
    a.ny = as_count(scalar(s, "ny"));
    a.dlf_x = read_raw<double>(dir + "/dlf_x.f64");
    a.dlf_y = read_raw<double>(dir + "/dlf_y.f64");
    a.dlb_x = read_raw<double>(dir + "/dlb_x.f64");
    a.dlb_y = read_raw<double>(dir + "/dlb_y.f64");
    a.pmc_x = as_flag(scalar(s, "pmc_x"));
    a.pmc_y = as_flag(scalar(s, "pmc_y"));
    a.eps_tensor = read_tensor(dir + "/eps.c128", a.nx * a.ny);
    a.mu_tensor = read_tensor(dir + "/mu.c128", a.nx * a.ny);
    a.num_modes = as_count(scalar(s, "num_modes"));
    a.neff_guess = as_real(scalar(s, "neff_guess"));
    a.direction = scalar(s, "direction");
    a.derivative_scale = as_real(scalar(s, "derivative_scale"));
    a.npml_x = as_count(scalar(s, "npml_x"));
    a.npml_y = as_count(scalar(s, "npml_y"));
    a.profile.pml_sigma_max = as_real(scalar(s, "pml_sigma_max"));
    a.profile.pml_kappa_min = as_real(scalar(s, "pml_kappa_min"));
    a.profile.pml_kappa_max = as_real(scalar(s, "pml_kappa_max"));
    a.profile.pml_order = static_cast<std::int32_t>(std::strtol(scalar(s, "pml_order").c_str(), nullptr, 10));
    a.dmin_pml_x = as_flag(scalar(s, "dmin_pml_x"));
    a.dmin_pml_y = as_flag(scalar(s, "dmin_pml_y"));
    if (scalar(s, "omega") != "None") a.omega = as_real(scalar(s, "omega"));
    a.krylov_dim = as_count(scalar(s, "krylov_dim"));
    std::vector<Complex> start = read_raw<Complex>(dir + "/start.c128", false);
    if (!start.empty()) a.initial_vector = std::move(start);
    a.eigen_path = DiagonalEigenPath::RealOrUnrefined;
    return a;
}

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
