// bench/tools/bench_symbolic.cpp: what a first factorisation of the real path
// spends on its analysis, and what other column orders would cost.
//
//   bench_symbolic INPUT_DIR REPEATS
//
// INPUT_DIR is one captured call of the array entry point (call_inputs.h).
// Its real eigen operator is assembled and shifted as the real path does,
// and the shifted matrix S is analysed and factored REPEATS times each way:
//   amd        umfpack_di_symbolic with the real path's controls (automatic
//              strategy, AMD, row-sum scaling): today's analysis
//   amd_only   amd_order on the pattern alone (the minimum-degree ordering
//              of S + S^T that the analysis above runs inside it)
//   given_amd  umfpack_di_qsymbolic with that AMD order handed in (symmetric
//              strategy): UMFPACK's own analysis without the ordering
//   given_nd   umfpack_di_qsymbolic with the grid's nested dissection
//   nd_build   building that nested-dissection order
// then the numeric factorisation and the mean of 20 solves (with their workspace
// given, as the core solves) of each analysis; and KLU's analysis, factorisation and solve.  The first
// round of each is printed apart from the minimum of the later ones (the
// first one in the process also meets cold memory and code).
//
// Output: key=value lines on standard output (milliseconds, entries of L+U).
#include <amd.h>
#include <klu.h>
#include <umfpack.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "call_inputs.h"
#include "derivatives/derivatives.h"
#include "eigensolve/grid_ordering.h"
#include "eigensolve/real_operator.h"
#include "operators/real_operators.h"

using namespace quorvane;
using call_inputs::fail;

namespace {

constexpr int kSolves = 20;  // solves timed per factorisation (the mean is reported)

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Timing {
    double first = 0.0;
    double best = 1e30;
    void add(int round, double seconds) {
        if (round == 0) first = seconds;
        best = std::min(best, seconds);
    }
};

void control_for(double* control, bool given) {
    umfpack_di_defaults(control);
    control[UMFPACK_STRATEGY] = given ? UMFPACK_STRATEGY_SYMMETRIC : UMFPACK_STRATEGY_AUTO;
    control[UMFPACK_ORDERING] = given ? UMFPACK_ORDERING_GIVEN : UMFPACK_ORDERING_AMD;
    control[UMFPACK_SCALE] = UMFPACK_SCALE_SUM;
    control[UMFPACK_PRL] = 0;
    control[UMFPACK_IRSTEP] = 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT_DIR REPEATS\n", argv[0]);
        return 2;
    }
    const SolveArguments args = call_inputs::read_arguments(argv[1]);
    const int repeats = std::max(2, std::atoi(argv[2]));
    const std::uint64_t n = args.nx * args.ny;
    Result<MaterialTensor> eps = tensor_from_flat(args.eps_tensor, n);
    Result<MaterialTensor> mu = tensor_from_flat(args.mu_tensor, n);
    if (!eps || !mu) fail("tensors");
    Result<DerivativeMatrices> d = sparse_derivative_matrices_for_solve(
        args.nx, args.ny, StepPair{args.dlf_x, args.dlf_y}, StepPair{args.dlb_x, args.dlb_y}, args.pmc_x, args.omega,
        args.derivative_scale, args.pmc_y, *eps, *mu, args.npml_x, args.npml_y, args.profile, args.dmin_pml_x,
        args.dmin_pml_y);
    if (!d) fail(d.error());
    std::optional<RealDiagonalOperators> ops = assemble_real_diagonal_operators(*eps, *mu, *d);
    if (!ops) fail("the operator is not real");
    const RealSparseMatrix s = real_shifted(ops->eigen_operator, -(args.neff_guess * args.neff_guess));
    const int ni = static_cast<int>(s.n);
    const int* ap = s.col_ptr.data();
    const int* ai = s.row_indices.data();
    const double* ax = s.values.data();

    Timing amd_full, amd_only, given_amd, given_nd, nd_build;
    Timing num_amd, num_given_amd, num_nd, solve_amd, solve_nd, cell_amd, cell_build, num_cell;
    Timing klu_sym, klu_num, klu_sol;
    double lu_amd = 0.0, lu_given_amd = 0.0, lu_nd = 0.0, lu_cell = 0.0, lu_klu = 0.0;
    std::vector<double> b(s.n, 1.0), x(s.n);
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
    std::vector<int> amd_perm(s.n);
    // The factorisation of an analysis into `num` (and kSolves solves of it into `solve`), both freed after;
    // returns the factors' entries.
    auto factor = [&](void*& symbolic, int r, Timing& num, Timing* solve) {
        void* numeric = nullptr;
        double t = now();
        if (umfpack_di_numeric(ap, ai, ax, symbolic, &numeric, control, info) != UMFPACK_OK) fail("numeric");
        num.add(r, now() - t);
        const double entries = info[UMFPACK_LNZ] + info[UMFPACK_UNZ] - info[UMFPACK_NROW];
        if (solve != nullptr) {
            std::vector<int> wi(s.n);
            std::vector<double> w(5 * s.n);
            t = now();
            for (int k = 0; k < kSolves; ++k) {
                umfpack_di_wsolve(UMFPACK_A, ap, ai, ax, x.data(), b.data(), numeric, control, info, wi.data(),
                                  w.data());
            }
            solve->add(r, (now() - t) / kSolves);
        }
        umfpack_di_free_numeric(&numeric);
        umfpack_di_free_symbolic(&symbolic);
        return entries;
    };
    for (int r = 0; r < repeats; ++r) {
        // Today's analysis, its factorisation and one solve.
        control_for(control, false);
        void* symbolic = nullptr;
        double t = now();
        if (umfpack_di_symbolic(ni, ni, ap, ai, ax, &symbolic, control, info) != UMFPACK_OK) fail("symbolic");
        amd_full.add(r, now() - t);
        lu_amd = factor(symbolic, r, num_amd, &solve_amd);

        // The minimum-degree ordering alone.
        double amd_control[AMD_CONTROL];
        double amd_info[AMD_INFO];
        amd_defaults(amd_control);
        t = now();
        if (amd_order(ni, ap, ai, amd_perm.data(), amd_control, amd_info) < AMD_OK) fail("amd_order");
        amd_only.add(r, now() - t);

        // UMFPACK's analysis with that order given.
        control_for(control, true);
        t = now();
        if (umfpack_di_qsymbolic(ni, ni, ap, ai, ax, amd_perm.data(), &symbolic, control, info) != UMFPACK_OK) {
            fail("qsymbolic amd");
        }
        given_amd.add(r, now() - t);
        lu_given_amd = factor(symbolic, r, num_given_amd, nullptr);

        // The minimum-degree order of the cell graph (Ex and Ey of a cell one node, the union of their
        // couplings), each cell's two unknowns kept together, handed in.
        {
            t = now();
            const std::uint64_t cells = s.n / 2;
            std::vector<std::vector<int>> adj(cells);
            for (std::uint64_t j = 0; j < s.n; ++j) {
                const int cj = static_cast<int>(j % cells);
                for (int p = ap[j]; p < ap[j + 1]; ++p) {
                    const int ci = ai[p] % static_cast<int>(cells);
                    if (ci != cj) adj[static_cast<std::size_t>(cj)].push_back(ci);
                }
            }
            std::vector<int> cp(cells + 1, 0), ci;
            for (std::uint64_t c = 0; c < cells; ++c) {
                auto& v = adj[c];
                std::sort(v.begin(), v.end());
                v.erase(std::unique(v.begin(), v.end()), v.end());
                ci.insert(ci.end(), v.begin(), v.end());
                cp[c + 1] = static_cast<int>(ci.size());
            }
            std::vector<int> cell_perm(cells);
            if (amd_order(static_cast<int>(cells), cp.data(), ci.data(), cell_perm.data(), amd_control, amd_info) <
                AMD_OK) {
                fail("amd_order cells");
            }
            std::vector<int> order;
            order.reserve(s.n);
            for (const int c : cell_perm) {
                order.push_back(c);
                order.push_back(c + static_cast<int>(cells));
            }
            const double build = now() - t;
            t = now();
            if (umfpack_di_qsymbolic(ni, ni, ap, ai, ax, order.data(), &symbolic, control, info) != UMFPACK_OK) {
                fail("qsymbolic cells");
            }
            cell_amd.add(r, build + now() - t);
            cell_build.add(r, build);
            lu_cell = factor(symbolic, r, num_cell, nullptr);
        }

        // KLU (left-looking, AMD on S + S^T, no block triangular form): analysis, factorisation, a solve.
        {
            klu_common common;
            klu_defaults(&common);
            common.btf = 0;
            t = now();
            klu_symbolic* ks = klu_analyze(ni, const_cast<int*>(ap), const_cast<int*>(ai), &common);
            if (ks == nullptr) fail("klu_analyze");
            klu_sym.add(r, now() - t);
            t = now();
            klu_numeric* kn = klu_factor(const_cast<int*>(ap), const_cast<int*>(ai), const_cast<double*>(ax), ks,
                                         &common);
            if (kn == nullptr) fail("klu_factor");
            klu_num.add(r, now() - t);
            lu_klu = static_cast<double>(kn->lnz + kn->unz) - static_cast<double>(ni);
            std::vector<double> rhs(b);
            t = now();
            for (int k = 0; k < kSolves; ++k) {
                rhs = b;
                klu_solve(ks, kn, ni, 1, rhs.data(), &common);
            }
            klu_sol.add(r, (now() - t) / kSolves);
            klu_free_numeric(&kn, &common);
            klu_free_symbolic(&ks, &common);
        }

        // The grid's nested dissection.
        t = now();
        const std::vector<int> nd = grid_nested_dissection(args.nx, args.ny, 2);
        nd_build.add(r, now() - t);
        t = now();
        if (umfpack_di_qsymbolic(ni, ni, ap, ai, ax, nd.data(), &symbolic, control, info) != UMFPACK_OK) {
            fail("qsymbolic nd");
        }
        given_nd.add(r, now() - t);
        lu_nd = factor(symbolic, r, num_nd, &solve_nd);
    }
    std::printf("unknowns=%d\nnnz=%zu\nlu_amd=%.0f\nlu_given_amd=%.0f\nlu_nd=%.0f\nlu_cell_amd=%.0f\nlu_klu=%.0f\n",
                ni, s.values.size(), lu_amd, lu_given_amd, lu_nd, lu_cell, lu_klu);
    const std::pair<const char*, const Timing*> rows[] = {
        {"symbolic_amd", &amd_full},   {"amd_only", &amd_only},       {"symbolic_given_amd", &given_amd},
        {"nd_build", &nd_build},       {"symbolic_given_nd", &given_nd}, {"numeric_amd", &num_amd},
        {"numeric_given_amd", &num_given_amd}, {"numeric_nd", &num_nd}, {"solve_amd", &solve_amd},
        {"solve_nd", &solve_nd}, {"symbolic_cell_amd", &cell_amd}, {"cell_amd_build", &cell_build},
        {"numeric_cell_amd", &num_cell}, {"klu_analyze", &klu_sym}, {"klu_factor", &klu_num},
        {"klu_solve", &klu_sol}};
    for (const auto& [name, timing] : rows) {
        std::printf("%s_first_ms=%.3f\n%s_min_ms=%.3f\n", name, 1e3 * timing->first, name, 1e3 * timing->best);
    }
    return 0;
}
