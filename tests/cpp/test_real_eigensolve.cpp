// tests/cpp/test_real_eigensolve.cpp: the real-arithmetic eigen path (real
// operator detection, the real LU without refinement, real ARPACK with
// complex-conjugate pairs), the complex solve without refinement, and the
// diagonal driver along each path against the standard chain.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "eigen_fixtures.h"
#include "eigensolve/eigensolve.h"
#include "eigensolve/grid_ordering.h"
#include "eigensolve/klu_real_lu.h"
#include "eigensolve/real_eigensolve.h"
#include "eigensolve/umfpack_lu.h"
#include "eigensolve/umfpack_real_lu.h"
#include "python_api/solve_entry.h"

using quorvane::Complex;
using quorvane::DiagonalEigenPath;
using quorvane::RealSparseMatrix;
using quorvane::SolveArguments;
using quorvane::SolveKind;
using quorvane::SparseMatrix;
using quorvane::Triplet;
using namespace quorvane_test;

namespace {

RealSparseMatrix as_real(const SparseMatrix& a) {
    std::optional<RealSparseMatrix> r = quorvane::real_operator(a);
    CHECK(r.has_value());
    return r ? *r : RealSparseMatrix{};
}

// Block diagonal: 2 x 2 blocks [[a, b], [-b, a]] (eigenvalues a +- ib) for
// each (a, b) of `pairs`, then 1 x 1 blocks of `reals`, coupled by a small
// real upper off-diagonal entry inside every block row so the matrix is not
// normal.  The spectrum is exactly the union.
SparseMatrix rotation_blocks(const std::vector<std::pair<double, double>>& pairs, const std::vector<double>& reals) {
    std::vector<Triplet> t;
    std::uint64_t k = 0;
    for (const auto& [a, b] : pairs) {
        t.push_back({k, k, {a, 0.0}});
        t.push_back({k, k + 1, {b, 0.0}});
        t.push_back({k + 1, k, {-b, 0.0}});
        t.push_back({k + 1, k + 1, {a, 0.0}});
        k += 2;
    }
    for (const double r : reals) {
        t.push_back({k, k, {r, 0.0}});
        ++k;
    }
    // Upper triangular coupling between blocks leaves the spectrum unchanged.
    const std::uint64_t n = k;
    for (std::uint64_t j = 2; j < n; ++j) {
        if (j >= 2 && (j % 2 == 0 || j >= 2 * pairs.size())) t.push_back({j - 2, j, {0.15, 0.0}});
    }
    return quorvane::from_triplets(n, n, std::move(t));
}

bool contains(const std::vector<quorvane::Eigenpair>& pairs, Complex value, double tol) {
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const quorvane::Eigenpair& p) { return distance(p.eigenvalue, value) <= tol; });
}

std::vector<std::vector<Complex>> isotropic(std::size_t n, Complex value) {
    std::vector<std::vector<Complex>> t(9, std::vector<Complex>(n));
    for (const int c : {0, 4, 8}) t[static_cast<std::size_t>(c)].assign(n, value);
    return t;
}

// A rectangular high-index core in a cladding between zero-field walls, on a
// graded grid (the operator is then not symmetric): 24 x 20 cells.
SolveArguments strip_arguments(Complex core = {12.1, 0.0}, Complex clad = {2.085, 0.0}) {
    SolveArguments a;
    a.nx = 24;
    a.ny = 20;
    for (std::uint64_t i = 0; i < a.nx; ++i) a.dlf_x.push_back(0.08 + 0.004 * static_cast<double>(i % 7));
    for (std::uint64_t i = 0; i < a.ny; ++i) a.dlf_y.push_back(0.06 + 0.003 * static_cast<double>(i % 5));
    a.dlb_x = a.dlf_x;
    a.dlb_y = a.dlf_y;
    a.eps_tensor = isotropic(a.nx * a.ny, clad);
    for (std::uint64_t ix = 9; ix < 15; ++ix) {
        for (std::uint64_t iy = 8; iy < 12; ++iy) {
            for (const int c : {0, 4, 8}) a.eps_tensor[static_cast<std::size_t>(c)][ix * a.ny + iy] = core;
        }
    }
    a.mu_tensor = isotropic(a.nx * a.ny, {1.0, 0.0});
    a.num_modes = 3;
    a.neff_guess = 3.0;
    a.direction = "+";
    a.derivative_scale = 1.55 / (2.0 * kPi);
    a.omega = 1.2e15;
    return a;
}

quorvane::ModeSolveResult solved(SolveArguments a, DiagonalEigenPath path) {
    a.eigen_path = path;
    auto r = quorvane::run_solve(a, SolveKind::Diagonal);
    if (!r) std::fprintf(stderr, "  solve failed: %s\n", r.error().c_str());
    CHECK(r.ok());
    return r ? std::move(r).value() : quorvane::ModeSolveResult{};
}

// max over cells of |a - s b| with s = +-1 chosen by the largest entry of b.
double distance_up_to_sign(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    double d_plus = 0.0;
    double d_minus = 0.0;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        d_plus = std::max(d_plus, distance(a[k], b[k]));
        d_minus = std::max(d_minus, distance(a[k], quorvane::negate(b[k])));
    }
    return std::min(d_plus, d_minus);
}


// The staggered diagonal-medium stencil on nx x ny cells, Ex and Ey per cell
// (unknown c of cell k = ix * ny + iy at c * nx * ny + k): each component
// couples to its cell's other component, to the four neighbours and to the
// diagonal neighbours (+1, -1) and (-1, +1); diagonally dominant, not
// symmetric.
SparseMatrix staggered_stencil(std::uint64_t nx, std::uint64_t ny) {
    const std::uint64_t cells = nx * ny;
    std::vector<Triplet> t;
    const int offsets[6][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, -1}, {-1, 1}};
    for (std::uint64_t ix = 0; ix < nx; ++ix) {
        for (std::uint64_t iy = 0; iy < ny; ++iy) {
            const std::uint64_t k = ix * ny + iy;
            for (std::uint64_t c = 0; c < 2; ++c) {
                const std::uint64_t row = c * cells + k;
                t.push_back({row, row, {9.0 + 0.01 * static_cast<double>(k % 7), 0.0}});
                t.push_back({row, (1 - c) * cells + k, {0.3, 0.0}});
                for (const auto& o : offsets) {
                    const auto jx = static_cast<std::int64_t>(ix) + o[0];
                    const auto jy = static_cast<std::int64_t>(iy) + o[1];
                    const bool inside = jx >= 0 && jy >= 0 && jx < static_cast<std::int64_t>(nx) &&
                                        jy < static_cast<std::int64_t>(ny);
                    if (!inside) continue;
                    const auto j = static_cast<std::uint64_t>(jx) * ny + static_cast<std::uint64_t>(jy);
                    t.push_back({row, c * cells + j, {o[0] + o[1] == 0 && o[0] != 0 ? -0.4 : -1.0 - 0.1 * c, 0.0}});
                    t.push_back({row, (1 - c) * cells + j, {0.2 * o[0], 0.0}});
                }
            }
        }
    }
    return quorvane::from_triplets(2 * cells, 2 * cells, std::move(t));
}

double lu_entries(const quorvane::UmfpackRealLu& lu) {
    return lu.info[quorvane::kUmfpackInfoLowerNonzeros] + lu.info[quorvane::kUmfpackInfoUpperNonzeros];
}

}  // namespace

TEST_CASE("a real operator is one whose every imaginary part is zero") {
    struct Row {
        const char* id;
        double im;
        bool real;
    };
    const Row rows[] = {{"+0.0", 0.0, true}, {"-0.0", -0.0, true}, {"tiny", 1e-300, false}, {"NaN", std::nan(""), false}};
    for (const Row& row : rows) {
        SparseMatrix a = laplacian_2d(3, 4, {0.5, 0.0});
        a.values[5].im = row.im;
        const bool got = quorvane::real_operator(a).has_value();
        if (got != row.real) std::fprintf(stderr, "  %s: real_operator says %d\n", row.id, got);
        CHECK(got == row.real);
    }
    SparseMatrix rectangular = quorvane::from_triplets(2, 3, {{0, 0, {1.0, 0.0}}});
    CHECK(!quorvane::real_operator(rectangular).has_value());
}

TEST_CASE("the real shift has the values of the real parts of the complex shift, zero diagonals dropped") {
    // Column 0 has a diagonal that the shift cancels, column 1 none at all,
    // column 2 an entry above and below the diagonal.
    const SparseMatrix a = quorvane::from_triplets(
        3, 3, {{0, 0, {2.5, 0.0}}, {2, 0, {1.0, 0.0}}, {0, 1, {-3.0, 0.0}}, {0, 2, {4.0, 0.0}}, {1, 2, {0.5, 0.0}},
               {2, 2, {7.0, 0.0}}});
    for (const double sigma : {2.5, -1.25, 0.0}) {
        const RealSparseMatrix s = quorvane::real_shifted(as_real(a), sigma);
        const SparseMatrix c = quorvane::shifted_diagonal(a, {sigma, 0.0});
        CHECK_EQ(s.nnz(), c.nnz());
        for (std::size_t j = 0; j <= 3 && j < s.col_ptr.size(); ++j) {
            CHECK_EQ(static_cast<std::uint64_t>(s.col_ptr[j]), c.col_ptr[j]);
        }
        for (std::size_t p = 0; p < s.nnz() && p < c.nnz(); ++p) {
            CHECK_EQ(static_cast<std::uint64_t>(s.row_indices[p]), c.row_indices[p]);
            CHECK_EQ(s.values[p], c.values[p].re);
        }
    }
    // A real operator converted back is the same matrix.
    const SparseMatrix back = quorvane::complex_operator(as_real(a));
    CHECK(back.col_ptr == a.col_ptr && back.row_indices == a.row_indices);
    for (std::size_t p = 0; p < a.nnz(); ++p) CHECK_COMPLEX_EQ(back.values[p], a.values[p]);
}

TEST_CASE("the real LU solves without refinement and refuses a singular matrix") {
    const SparseMatrix a = laplacian_2d(9, 7, {-0.3, 0.0});
    quorvane::Result<quorvane::UmfpackRealLu> lu = quorvane::UmfpackRealLu::factor(quorvane::real_shifted(as_real(a), 0.4));
    CHECK(lu.ok());
    std::vector<double> b(a.nrows);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.7 * static_cast<double>(i));
    std::vector<double> y(a.nrows);
    CHECK(quorvane::UmfpackRealLu::solve_into(lu.value(), b, y).ok());
    CHECK_EQ(lu->info[quorvane::kUmfpackInfoRefinementSteps], 0.0);
    std::vector<Complex> yc(y.size());
    std::vector<Complex> bc(b.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        yc[i] = {y[i], 0.0};
        bc[i] = {b[i], 0.0};
    }
    CHECK(relative_solve_residual(quorvane::shifted_diagonal(a, {0.4, 0.0}), yc, bc) < 1e-13);
    CHECK_EQ(error_text(quorvane::UmfpackRealLu::solve_into(lu.value(), std::vector<double>(3), y)),
             std::string("right-hand side length does not match LU size"));

    // sigma on an eigenvalue of diag(1, 2, 3): a zero pivot.
    const SparseMatrix d = diagonal_matrix({{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}});
    CHECK(!quorvane::UmfpackRealLu::factor(quorvane::real_shifted(as_real(d), 2.0)).ok());
}

TEST_CASE("real ARPACK finds the Laplacian's eigenvalues nearest the shift, as the complex chain does") {
    const SparseMatrix a = laplacian_2d(14, 11, {0.2, 0.0});
    for (const double shift : {1.1, 3.37, 6.0}) {
        auto real = quorvane::real_shift_invert_eigenpairs(as_real(a), 5, std::nullopt, 32, shift, 1e-10);
        auto chain = quorvane::selected_sparse_shift_invert_eigenpairs(a, 5, std::nullopt, 32, {shift, 0.0}, 1e-10);
        CHECK(real.ok() && chain.ok());
        if (!real || !chain) continue;
        const std::vector<Complex> exact = nearest(laplacian_2d_eigenvalues(14, 11, {0.2, 0.0}), {shift, 0.0}, 5);
        CHECK_EQ(real->size(), std::size_t{5});
        for (std::size_t i = 0; i < real->size(); ++i) {
            const quorvane::Eigenpair& p = (*real)[i];
            CHECK_EQ(std::string(p.method), std::string("umfpack_arpack_real"));
            CHECK_NEAR(p.eigenvalue.re, exact[i].re, 1e-11);
            CHECK_EQ(p.eigenvalue.im, 0.0);
            CHECK(p.residual < 1e-10);
            CHECK_NEAR(p.eigenvalue.re, (*chain)[i].eigenvalue.re, 1e-11);
        }
    }
}

TEST_CASE("complex-conjugate pairs come out whole, with conjugate vectors, also when the pair straddles num_modes") {
    // Eigenvalues 1 +- 0.5i, 2.2 +- 0.1i, -1 +- 2i, and reals 0.4, 1.7, 3, 5, 8, ...
    std::vector<double> reals{0.4, 1.7, 3.0, 5.0, 8.0};
    for (int i = 0; i < 30; ++i) reals.push_back(10.0 + i);
    const SparseMatrix a = rotation_blocks({{1.0, 0.5}, {2.2, 0.1}, {-1.0, 2.0}}, reals);
    struct Row {
        double shift;
        std::uint64_t modes;
        std::vector<Complex> expected;  // the modes nearest the shift, as a set
    };
    const Row rows[] = {
        {1.1, 4, {{1.0, 0.5}, {1.0, -0.5}, {1.7, 0.0}, {0.4, 0.0}}},
        // The third nearest is 2.2 + 0.1i; its partner is the fourth: asking
        // for three takes one of the pair, asking for four both.
        {2.1, 3, {{2.2, 0.1}, {2.2, -0.1}, {1.7, 0.0}}},
        {2.1, 4, {{2.2, 0.1}, {2.2, -0.1}, {1.7, 0.0}, {3.0, 0.0}}},
    };
    for (const Row& row : rows) {
        auto pairs = quorvane::real_shift_invert_eigenpairs(as_real(a), row.modes, std::nullopt, 20, row.shift, 1e-10);
        CHECK(pairs.ok());
        if (!pairs) {
            std::fprintf(stderr, "  %s\n", pairs.error().c_str());
            continue;
        }
        CHECK_EQ(pairs->size(), row.modes);
        for (const Complex& value : row.expected) CHECK(contains(pairs.value(), value, 1e-10));
        for (const quorvane::Eigenpair& p : pairs.value()) {
            CHECK(p.residual < 1e-10);
            if (p.eigenvalue.im == 0.0) continue;
            // The partner, when returned, carries the conjugate vector.
            for (const quorvane::Eigenpair& q : pairs.value()) {
                if (distance(q.eigenvalue, quorvane::conj(p.eigenvalue)) > 1e-12) continue;
                double d = 0.0;
                for (std::size_t k = 0; k < p.vector.size(); ++k) d = std::max(d, distance(p.vector[k], quorvane::conj(q.vector[k])));
                CHECK(d < 1e-12);
            }
        }
    }
}

TEST_CASE("the real start vector is the complex one turned to be most real") {
    // v = e^{i 0.7} w: the real part after turning is w / |w| up to sign.
    const std::vector<double> w{0.3, -1.2, 2.0, 0.0, 0.5};
    std::vector<Complex> v;
    for (const double x : w) v.push_back(Complex{std::cos(0.7), std::sin(0.7)} * Complex{x, 0.0});
    const std::vector<double> r = quorvane::real_start_vector(v);
    double norm = 0.0;
    for (const double x : w) norm += x * x;
    norm = std::sqrt(norm);
    const double sign = r[2] > 0 ? 1.0 : -1.0;
    for (std::size_t i = 0; i < w.size(); ++i) CHECK_NEAR(r[i], sign * w[i] / norm, 1e-15);
    // A start vector steers the real iteration as it does the complex one:
    // an eigenvector given as the start converges to its own eigenvalue.
    const SparseMatrix a = laplacian_2d(8, 6, {0.0, 0.0});
    auto first = quorvane::real_shift_invert_eigenpairs(as_real(a), 2, std::nullopt, 12, 2.0, 1e-10);
    CHECK(first.ok());
    if (first) {
        std::vector<Complex> start = (*first)[0].vector;
        for (Complex& z : start) z = z * Complex{0.0, 1.0};  // a purely imaginary start
        auto again = quorvane::real_shift_invert_eigenpairs(as_real(a), 2, start, 12, 2.0, 1e-10);
        CHECK(again.ok() && contains(again.value(), (*first)[0].eigenvalue, 1e-11));
    }
}

TEST_CASE("the complex solve without refinement agrees with the chain on a non-normal operator") {
    const SparseMatrix a = upper_triangular(60);
    const Complex shift{7.2, 0.1};
    auto unrefined = quorvane::unrefined_shift_invert_eigenpairs(a, 4, std::nullopt, 20, shift, 1e-10);
    auto chain = quorvane::selected_sparse_shift_invert_eigenpairs(a, 4, std::nullopt, 20, shift, 1e-10);
    CHECK(unrefined.ok() && chain.ok());
    if (unrefined && chain) {
        for (std::size_t i = 0; i < 4; ++i) {
            CHECK_EQ(std::string((*unrefined)[i].method), std::string("umfpack_arpack_unrefined"));
            CHECK(distance((*unrefined)[i].eigenvalue, (*chain)[i].eigenvalue) < 1e-10);
        }
    }
}

TEST_CASE("arguments a single attempt does not take are left to the chain") {
    CHECK(quorvane::single_attempt_arguments(10, 8, std::nullopt));
    CHECK(!quorvane::single_attempt_arguments(10, 9, std::nullopt));
    CHECK(!quorvane::single_attempt_arguments(10, 0, std::nullopt));
    const std::vector<Complex> short_start(9, Complex{1.0, 0.0});
    const std::vector<Complex> zero_start(10);
    const std::vector<Complex> good_start(10, Complex{0.0, 1.0});
    CHECK(!quorvane::single_attempt_arguments(10, 2, short_start));
    CHECK(!quorvane::single_attempt_arguments(10, 2, zero_start));
    CHECK(quorvane::single_attempt_arguments(10, 2, good_start));
}

TEST_CASE("the diagonal driver: the real path matches the standard one, fields up to sign") {
    const SolveArguments strip = strip_arguments();
    const quorvane::ModeSolveResult standard = solved(strip, DiagonalEigenPath::Standard);
    for (const DiagonalEigenPath path :
         {DiagonalEigenPath::RealOrRefuse, DiagonalEigenPath::RealOrRefined, DiagonalEigenPath::RealOrUnrefined}) {
        const quorvane::ModeSolveResult real = solved(strip, path);
        CHECK_EQ(real.method, std::string("umfpack_arpack_real"));
        CHECK_EQ(real.neff.size(), standard.neff.size());
        CHECK_EQ(real.matrix_size, standard.matrix_size);
        CHECK_EQ(real.matrix_nnz, standard.matrix_nnz);
        for (std::size_t m = 0; m < real.neff.size() && m < standard.neff.size(); ++m) {
            // The last wanted mode is converged to the eigen tolerance only, on both paths.
            CHECK(distance(real.neff[m], standard.neff[m]) < 1e-10);
            CHECK(real.residuals[m] < 10.0 * std::max(standard.residuals[m], 1e-13));
            CHECK_EQ(real.neff[m].im, 0.0);
            CHECK_NEAR(real.diagnostics.mode_powers[m], 1.0, 1e-12);
            // Each mode's fields are the standard ones up to sign (both are phase-fixed).
            for (int c = 0; c < 6; ++c) {
                const double d = distance_up_to_sign(real.fields[static_cast<std::size_t>(c)][m],
                                                     standard.fields[static_cast<std::size_t>(c)][m]);
                CHECK(d < 1e-7);  // entries of a unit-power mode here are up to ~10
            }
        }
    }
}

TEST_CASE("the diagonal driver: a complex operator is refused, solved by the chain bit for bit, or without refinement") {
    SolveArguments pml = strip_arguments();
    pml.npml_x = pml.npml_y = 3;
    SolveArguments lossy = strip_arguments({12.1, 0.02});
    for (const SolveArguments* args : {&pml, &lossy}) {
        SolveArguments refuse = *args;
        refuse.eigen_path = DiagonalEigenPath::RealOrRefuse;
        const auto refused = quorvane::run_solve(refuse, SolveKind::Diagonal);
        CHECK(!refused.ok() && refused.error().find("the eigen operator is not real") == 0 &&
              refused.error().find("complex_path='refined'") != std::string::npos);

        const quorvane::ModeSolveResult standard = solved(*args, DiagonalEigenPath::Standard);
        const quorvane::ModeSolveResult refined = solved(*args, DiagonalEigenPath::RealOrRefined);
        CHECK_EQ(refined.method, standard.method);
        CHECK_EQ(refined.neff.size(), standard.neff.size());
        for (std::size_t m = 0; m < refined.neff.size() && m < standard.neff.size(); ++m) {
            CHECK_COMPLEX_EQ(refined.neff[m], standard.neff[m]);
            CHECK_EQ(refined.residuals[m], standard.residuals[m]);
            for (int c = 0; c < 6; ++c) {
                const auto& f = refined.fields[static_cast<std::size_t>(c)][m];
                const auto& g = standard.fields[static_cast<std::size_t>(c)][m];
                bool same = f.size() == g.size();
                for (std::size_t k = 0; same && k < f.size(); ++k) same = f[k].re == g[k].re && f[k].im == g[k].im;
                CHECK(same);
            }
        }
        const quorvane::ModeSolveResult unrefined = solved(*args, DiagonalEigenPath::RealOrUnrefined);
        CHECK_EQ(unrefined.method, std::string("umfpack_arpack_unrefined"));
        for (std::size_t m = 0; m < unrefined.neff.size() && m < standard.neff.size(); ++m) {
            CHECK(distance(unrefined.neff[m], standard.neff[m]) < 1e-10);
            CHECK(unrefined.residuals[m] < 1e-9);
        }
    }
}

TEST_CASE("the diagonal driver along the real path keeps the texts of every solve") {
    struct Row {
        const char* id;
        std::uint64_t num_modes;
        std::optional<std::vector<Complex>> start;
    };
    const Row rows[] = {
        {"no modes", 0, std::nullopt},
        {"short start", 2, std::vector<Complex>(7, Complex{1.0, 0.0})},
        {"zero start", 2, std::vector<Complex>(2 * 24 * 20)},
    };
    for (const Row& row : rows) {
        SolveArguments a = strip_arguments();
        a.num_modes = row.num_modes;
        a.initial_vector = row.start;
        const auto standard = quorvane::run_solve(a, SolveKind::Diagonal);
        a.eigen_path = DiagonalEigenPath::RealOrRefuse;
        const auto real = quorvane::run_solve(a, SolveKind::Diagonal);
        CHECK(!standard.ok() && !real.ok());
        if (error_text(standard) != error_text(real)) std::fprintf(stderr, "  %s\n", row.id);
        CHECK_EQ(error_text(real), error_text(standard));
    }
}


TEST_CASE("the grid's nested dissection is a permutation that keeps a cell's components together") {
    struct Row {
        std::uint64_t nx, ny, components;
    };
    const Row rows[] = {{1, 1, 2}, {1, 9, 2}, {9, 1, 2}, {2, 2, 1}, {3, 5, 2}, {17, 4, 2}, {40, 33, 2}, {5, 64, 3}};
    for (const Row& r : rows) {
        const std::vector<int> order = quorvane::grid_nested_dissection(r.nx, r.ny, r.components);
        const std::uint64_t cells = r.nx * r.ny;
        CHECK_EQ(order.size(), cells * r.components);
        std::vector<int> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        std::vector<int> identity(sorted.size());
        std::iota(identity.begin(), identity.end(), 0);
        CHECK(sorted == identity);
        for (std::size_t i = 0; i + r.components <= order.size(); i += r.components) {
            for (std::uint64_t c = 0; c < r.components; ++c) {
                CHECK_EQ(static_cast<std::uint64_t>(order[i + c]), c * cells + static_cast<std::uint64_t>(order[i]));
            }
        }
    }
    CHECK(quorvane::grid_nested_dissection(0, 5, 2).empty());
    CHECK(quorvane::grid_nested_dissection(70000, 70000, 2).empty());  // more unknowns than an int counts
}

TEST_CASE("the nested-dissection LU of the staggered stencil solves as the minimum-degree one, with bounded fill") {
    // On 96 x 96 cells a nested dissection fills in about as much as the
    // minimum-degree order, and far less than the natural order (whose band
    // of 2 ny unknowns fills completely); a separator that did not separate
    // would fill in like the natural order.
    const std::uint64_t nx = 96, ny = 96;
    const SparseMatrix a = staggered_stencil(nx, ny);
    const std::vector<int> nd = quorvane::grid_nested_dissection(nx, ny, 2);
    // Cell by cell, a cell's two components together: a band of 2 ny.
    std::vector<int> natural;
    for (std::uint64_t k = 0; k < nx * ny; ++k) {
        natural.push_back(static_cast<int>(k));
        natural.push_back(static_cast<int>(nx * ny + k));
    }
    auto amd = quorvane::UmfpackRealLu::factor(quorvane::real_shifted(as_real(a), 0.5));
    auto dissected = quorvane::UmfpackRealLu::factor(quorvane::real_shifted(as_real(a), 0.5), nd);
    auto banded = quorvane::UmfpackRealLu::factor(quorvane::real_shifted(as_real(a), 0.5), natural);
    CHECK(amd.ok() && dissected.ok() && banded.ok());
    if (!amd || !dissected || !banded) return;
    CHECK_EQ(dissected->info[quorvane::kUmfpackInfoOrderingUsed], quorvane::kUmfpackOrderingGiven);
    CHECK_EQ(amd->info[quorvane::kUmfpackInfoOrderingUsed], quorvane::kUmfpackOrderingAmd);
    std::fprintf(stderr, "  L+U entries: minimum degree %.0f, nested dissection %.0f, natural %.0f\n",
                 lu_entries(*amd), lu_entries(*dissected), lu_entries(*banded));
    CHECK(lu_entries(*dissected) < 1.5 * lu_entries(*amd));
    CHECK(lu_entries(*dissected) < 0.5 * lu_entries(*banded));
    std::vector<double> b(a.nrows);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.37 * static_cast<double>(i)) + 0.1;
    std::vector<Complex> bc(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) bc[i] = {b[i], 0.0};
    for (const quorvane::UmfpackRealLu* lu : {&amd.value(), &dissected.value()}) {
        std::vector<double> y(a.nrows);
        CHECK(quorvane::UmfpackRealLu::solve_into(*lu, b, y).ok());
        std::vector<Complex> yc(y.size());
        for (std::size_t i = 0; i < y.size(); ++i) yc[i] = {y[i], 0.0};
        CHECK(relative_solve_residual(quorvane::shifted_diagonal(a, {0.5, 0.0}), yc, bc) < 1e-13);
    }
    // A singular matrix is refused with an order as without.
    const SparseMatrix d = diagonal_matrix({{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}});
    const int order[] = {2, 0, 1};
    CHECK(!quorvane::UmfpackRealLu::factor(quorvane::real_shifted(as_real(d), 2.0), order).ok());
    // An order that is not a permutation is a fault of the caller.
    const int twice[] = {0, 0, 1};
    bool refused = false;
    try {
        (void)quorvane::UmfpackRealLu::factor(quorvane::real_shifted(as_real(d), 0.5), twice);
    } catch (const quorvane::InternalError&) {
        refused = true;
    }
    CHECK(refused);
}

TEST_CASE("the real eigenpairs with the nested-dissection order are those with the minimum-degree one") {
    const std::uint64_t nx = 30, ny = 22;
    const SparseMatrix a = staggered_stencil(nx, ny);
    const std::vector<int> nd = quorvane::grid_nested_dissection(nx, ny, 2);
    for (const double shift : {5.1, 8.7}) {
        auto amd = quorvane::real_shift_invert_eigenpairs(as_real(a), 4, std::nullopt, 24, shift, 1e-10);
        auto dissected = quorvane::real_shift_invert_eigenpairs(as_real(a), 4, std::nullopt, 24, shift, 1e-10, nd);
        CHECK(amd.ok() && dissected.ok());
        if (!amd || !dissected) continue;
        CHECK_EQ(amd->size(), dissected->size());
        for (std::size_t i = 0; i < amd->size() && i < dissected->size(); ++i) {
            CHECK(distance((*amd)[i].eigenvalue, (*dissected)[i].eigenvalue) < 1e-10);
            CHECK((*dissected)[i].residual < 1e-9);
        }
    }
}

TEST_CASE("the single attempts' eigen tolerance: the default solve unchanged, a looser one within its residual bound") {
    // The real strip on the real path, and the strip with a PML on the complex one without refinement.
    // Six modes near the cladding's cluster of box modes with a small Krylov space: ARPACK restarts
    // many times, so the tolerance decides where it stops.
    SolveArguments real = strip_arguments();
    real.num_modes = 6;
    real.krylov_dim = 14;
    real.neff_guess = 1.5;
    real.eigen_path = DiagonalEigenPath::RealOrRefuse;
    SolveArguments pml = real;
    pml.npml_x = pml.npml_y = 3;
    pml.eigen_path = DiagonalEigenPath::RealOrUnrefined;
    struct Case {
        const SolveArguments* args;
        const char* method;
    };
    for (const Case& c : {Case{&real, "umfpack_arpack_real"}, Case{&pml, "umfpack_arpack_unrefined"}}) {
        auto run = [&](double tol) {
            SolveArguments a = *c.args;
            a.eigen_tolerance = tol;
            auto r = quorvane::run_solve(a, SolveKind::Diagonal);
            CHECK(r.ok());
            return r ? std::move(r).value() : quorvane::ModeSolveResult{};
        };
        auto today = quorvane::run_solve(*c.args, SolveKind::Diagonal);
        CHECK(today.ok());
        if (!today) continue;
        // The default is the tolerance every solve had: the same bits as giving it.
        const quorvane::ModeSolveResult given = run(quorvane::kEigenTolerance);
        CHECK_EQ(given.method, today->method);
        for (std::size_t m = 0; m < given.neff.size() && m < today->neff.size(); ++m) {
            CHECK_COMPLEX_EQ(given.neff[m], today->neff[m]);
            CHECK_EQ(given.residuals[m], today->residuals[m]);
        }
        for (const double tol : {1e-8, 1e-6, 1e-4, 1e-2}) {
            const quorvane::ModeSolveResult loose = run(tol);
            // Still the single attempt: the accepted residual grew with the tolerance, so the
            // pairs converged as far as asked did not send the call to the refined chain.
            CHECK_EQ(loose.method, std::string(c.method));
            CHECK_EQ(loose.neff.size(), today->neff.size());
            for (std::size_t m = 0; m < loose.neff.size() && m < today->neff.size(); ++m) {
                const Complex lambda = quorvane::negate(loose.neff[m] * loose.neff[m]);
                CHECK(loose.residuals[m] <= 100.0 * tol * std::max(1.0, abs(lambda)));
                CHECK(distance(loose.neff[m], today->neff[m]) <= 100.0 * tol);
            }
        }
    }
}

TEST_CASE("KLU's real LU solves as UMFPACK's, with either order, and refuses a singular matrix") {
    const std::uint64_t nx = 30, ny = 22;
    const SparseMatrix a = staggered_stencil(nx, ny);
    const std::vector<int> nd = quorvane::grid_nested_dissection(nx, ny, 2);
    std::vector<double> b(a.nrows);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.37 * static_cast<double>(i)) + 0.1;
    std::vector<Complex> bc(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) bc[i] = {b[i], 0.0};
    auto umf = quorvane::UmfpackRealLu::factor(quorvane::real_shifted(as_real(a), 0.5));
    CHECK(umf.ok());
    std::vector<double> y_umf(a.nrows);
    if (umf) CHECK(quorvane::UmfpackRealLu::solve_into(*umf, b, y_umf).ok());
    for (const bool given : {false, true}) {
        auto lu = quorvane::KluRealLu::factor(quorvane::real_shifted(as_real(a), 0.5),
                                              given ? std::span<const int>(nd) : std::span<const int>());
        CHECK(lu.ok());
        if (!lu) continue;
        std::vector<double> y(a.nrows, -7.0);
        CHECK(quorvane::KluRealLu::solve_into(*lu, b, y).ok());
        std::vector<Complex> yc(y.size());
        double diff = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            yc[i] = {y[i], 0.0};
            diff = std::max(diff, std::fabs(y[i] - y_umf[i]));
        }
        CHECK(relative_solve_residual(quorvane::shifted_diagonal(a, {0.5, 0.0}), yc, bc) < 1e-13);
        CHECK(diff < 1e-12);
        // Solved again, the same answer: the factors are not spent by a solve.
        std::vector<double> again(a.nrows);
        CHECK(quorvane::KluRealLu::solve_into(*lu, b, again).ok());
        CHECK(again == y);
        CHECK_EQ(error_text(quorvane::KluRealLu::solve_into(*lu, std::vector<double>(3), y)),
                 std::string("right-hand side length does not match LU size"));
    }
    // sigma on an eigenvalue of diag(1, 2, 3): a zero pivot, with and without an order.
    const SparseMatrix d = diagonal_matrix({{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}});
    const int order[] = {2, 0, 1};
    CHECK(!quorvane::KluRealLu::factor(quorvane::real_shifted(as_real(d), 2.0)).ok());
    CHECK(!quorvane::KluRealLu::factor(quorvane::real_shifted(as_real(d), 2.0), order).ok());
    const int twice[] = {0, 0, 1};
    bool refused = false;
    try {
        (void)quorvane::KluRealLu::factor(quorvane::real_shifted(as_real(d), 0.5), twice);
    } catch (const quorvane::InternalError&) {
        refused = true;
    }
    CHECK(refused);
}

TEST_CASE("the diagonal driver with KLU's LU: UMFPACK's modes to 1e-10, its own label, KLU below the size only") {
    // 24 x 20 cells (960 unknowns) and 64 x 40 (5,120, above kKluRealUnknowns).
    SolveArguments large = strip_arguments();
    large.nx = 64;
    large.ny = 40;
    large.dlf_x.clear();
    large.dlf_y.clear();
    for (std::uint64_t i = 0; i < large.nx; ++i) large.dlf_x.push_back(0.04 + 0.002 * static_cast<double>(i % 7));
    for (std::uint64_t i = 0; i < large.ny; ++i) large.dlf_y.push_back(0.03 + 0.0015 * static_cast<double>(i % 5));
    large.dlb_x = large.dlf_x;
    large.dlb_y = large.dlf_y;
    large.eps_tensor = isotropic(large.nx * large.ny, {2.085, 0.0});
    for (std::uint64_t ix = 24; ix < 40; ++ix) {
        for (std::uint64_t iy = 16; iy < 24; ++iy) {
            for (const int c : {0, 4, 8}) large.eps_tensor[static_cast<std::size_t>(c)][ix * large.ny + iy] = {12.1, 0.0};
        }
    }
    large.mu_tensor = isotropic(large.nx * large.ny, {1.0, 0.0});
    struct Case {
        SolveArguments args;
        const char* automatic;  // the label of real_lu = Auto
    };
    for (const Case& c : {Case{strip_arguments(), "klu_arpack_real"}, Case{large, "umfpack_arpack_real"}}) {
        auto with = [&](quorvane::RealLuChoice choice) {
            SolveArguments a = c.args;
            a.real_lu = choice;
            return solved(a, DiagonalEigenPath::RealOrRefuse);
        };
        const quorvane::ModeSolveResult umf = with(quorvane::RealLuChoice::Umfpack);
        const quorvane::ModeSolveResult klu = with(quorvane::RealLuChoice::Klu);
        CHECK_EQ(umf.method, std::string("umfpack_arpack_real"));
        CHECK_EQ(klu.method, std::string("klu_arpack_real"));
        CHECK_EQ(with(quorvane::RealLuChoice::Auto).method, std::string(c.automatic));
        CHECK_EQ(klu.neff.size(), umf.neff.size());
        for (std::size_t m = 0; m < klu.neff.size() && m < umf.neff.size(); ++m) {
            CHECK(distance(klu.neff[m], umf.neff[m]) < 1e-10);
            CHECK(klu.residuals[m] < 10.0 * std::max(umf.residuals[m], 1e-13));
            for (int f = 0; f < 6; ++f) {
                CHECK(distance_up_to_sign(klu.fields[static_cast<std::size_t>(f)][m],
                                          umf.fields[static_cast<std::size_t>(f)][m]) < 1e-7);
            }
        }
    }
}

QUORVANE_TEST_MAIN()
