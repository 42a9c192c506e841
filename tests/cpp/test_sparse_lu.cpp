// Native sparse LU: pivot rules, factor structure, failures and solves.
#include <cmath>
#include <string>
#include <vector>

#include "check.h"
#include "eigen_fixtures.h"
#include "eigensolve/sparse_lu.h"

using quorvane::Complex;
using quorvane::SparseLu;
using quorvane::SparseMatrix;
using namespace quorvane_test;

namespace {

bool is_permutation_map(const SparseLu& lu) {
    std::vector<bool> seen(lu.n, false);
    for (const auto& p : lu.pivot) {
        if (!p || *p >= lu.n || seen[*p]) return false;
        seen[*p] = true;
    }
    return true;
}

// P*S = L*U entry by entry: row pivot(r) of L*U equals row r of S.
double factor_mismatch(const SparseMatrix& s, const SparseLu& lu) {
    const std::uint64_t n = lu.n;
    std::vector<Complex> lu_dense(n * n);  // (position, column), row-major
    for (std::uint64_t k = 0; k < n; ++k) {
        for (const auto& [j, u] : lu.u[k]) {
            lu_dense[j * n + k] += u;  // unit diagonal of L
            for (const auto& [q, l] : lu.l[j]) lu_dense[q * n + k] += l * u;
        }
    }
    double worst = 0.0;
    for (std::uint64_t c = 0; c < n; ++c) {
        std::vector<Complex> col(n);
        for (std::uint64_t p = s.col_ptr[c]; p < s.col_ptr[c + 1]; ++p) col[s.row_indices[p]] = s.values[p];
        for (std::uint64_t r = 0; r < n; ++r) {
            worst = std::max(worst, distance(col[r], lu_dense[*lu.pivot[r] * n + c]));
        }
    }
    return worst;
}

}  // namespace

TEST_CASE("a diagonal matrix factors without fill or row exchange") {
    const SparseMatrix s = diagonal_matrix({{2.0, 1.0}, {-3.0, 0.0}, {0.0, 0.5}});
    auto lu = SparseLu::factor(s);
    CHECK(lu.ok());
    for (std::uint64_t k = 0; k < 3; ++k) {
        CHECK(lu->l[k].empty());
        CHECK_EQ(lu->u[k].size(), 1u);
        CHECK_EQ(lu->u[k][0].first, k);
        CHECK_EQ(*lu->pivot[k], k);
    }
    const std::vector<Complex> b{{1.0, 0.0}, {0.0, 3.0}, {1.0, 1.0}};
    auto y = SparseLu::solve(lu.value(), b);
    CHECK(y.ok());
    CHECK_COMPLEX_EQ(y.value()[0], quorvane::divide(b[0], {2.0, 1.0}));
    CHECK_COMPLEX_EQ(y.value()[1], quorvane::divide(b[1], {-3.0, 0.0}));
    CHECK_COMPLEX_EQ(y.value()[2], quorvane::divide(b[2], {0.0, 0.5}));
}

TEST_CASE("pivot choice: largest magnitude, later in reach order on ties, diagonal when as large") {
    // Column 1 of each matrix below reaches rows 1, 0, 2, 3 (in that order):
    // row 0 was pivoted in column 0 and leads to rows 3 and 2 through L.
    struct PivotCase {
        const char* name;
        Complex s11;             // entry (1,1); after the solve rows 2 and 3 hold -1
        std::uint64_t expected;  // row chosen in column 1
    };
    const PivotCase cases[] = {
        {"largest wins over a smaller diagonal; tie of rows 2 and 3 goes to the later row 3", {0.5, 0.0}, 3},
        {"diagonal of equal magnitude is preferred over rows 2 and 3", {0.0, 1.0}, 1},
        {"larger diagonal", {0.0, -4.0}, 1},
    };
    for (const PivotCase& c : cases) {
        const Complex o{1.0, 0.0};
        const Complex z{};
        const SparseMatrix s = from_dense(4, 4,
                                          {o, o, z, z,  //
                                           z, c.s11, z, z,  //
                                           o, z, o, z,  //
                                           o, z, z, o});
        auto lu = SparseLu::factor(s);
        CHECK(lu.ok());
        if (!lu.ok()) continue;
        if (*lu->pivot[c.expected] != 1) std::fprintf(stderr, "  failing case: %s\n", c.name);
        CHECK_EQ(*lu->pivot[0], 0u);
        CHECK_EQ(*lu->pivot[c.expected], 1u);
        CHECK(is_permutation_map(lu.value()));
        CHECK(factor_mismatch(s, lu.value()) < 1e-15);
    }
}

TEST_CASE("a zero in the diagonal position forces a row exchange") {
    const Complex z{};
    const Complex one{1.0, 0.0};
    const SparseMatrix s = from_dense(2, 2, {z, one, {2.0, 0.0}, z});
    auto lu = SparseLu::factor(s);
    CHECK(lu.ok());
    CHECK_EQ(*lu->pivot[1], 0u);
    CHECK_EQ(*lu->pivot[0], 1u);
    const std::vector<Complex> b{{3.0, 0.0}, {4.0, -2.0}};
    auto y = SparseLu::solve(lu.value(), b);
    CHECK(y.ok());
    CHECK_COMPLEX_EQ(y.value()[0], (Complex{2.0, -1.0}));
    CHECK_COMPLEX_EQ(y.value()[1], (Complex{3.0, 0.0}));
}

TEST_CASE("factorisations solve a 2-D operator and an unsymmetric matrix accurately, with trimmed columns") {
    const SparseMatrix cases[] = {
        laplacian_2d(17, 13, {-3.1, 0.25}),
        upper_triangular(60),
        // Unsymmetric with row exchanges: the transposed triangle plus a
        // dominant subdiagonal.
        [] {
            std::vector<quorvane::Triplet> t;
            const std::uint64_t n = 80;
            for (std::uint64_t k = 0; k < n; ++k) {
                t.push_back({k, k, {0.1 * static_cast<double>(k % 7), 0.05}});
                if (k + 1 < n) t.push_back({k + 1, k, {3.0, -1.0 + 0.01 * static_cast<double>(k)}});
                if (k + 5 < n) t.push_back({k, k + 5, {0.7, 0.2}});
                if (k >= 9) t.push_back({k - 9, k, {-0.4, 1.1}});
            }
            return quorvane::from_triplets(n, n, std::move(t));
        }(),
    };
    for (const SparseMatrix& s : cases) {
        auto lu = SparseLu::factor(s);
        CHECK(lu.ok());
        if (!lu.ok()) continue;
        CHECK(is_permutation_map(lu.value()));
        for (std::uint64_t k = 0; k < lu->n; ++k) {
            CHECK_EQ(lu->u[k].back().first, k);
            CHECK_EQ(lu->u[k].capacity(), lu->u[k].size());
            CHECK_EQ(lu->l[k].capacity(), lu->l[k].size());
            for (const auto& e : lu->l[k]) CHECK(e.first > k);
        }
        CHECK(factor_mismatch(s, lu.value()) < 1e-13);
        const std::vector<Complex> b = test_vector(s.nrows);
        auto y = SparseLu::solve(lu.value(), b);
        CHECK(y.ok());
        CHECK(relative_solve_residual(s, y.value(), b) < 1e-13);
    }
}

TEST_CASE("a reach a million rows deep is searched without recursion") {
    // L becomes a chain 0 -> 1 -> ... -> n-1, and the last column, with an
    // entry in row 0, reaches all of it in one path.
    const std::uint64_t n = 1000000;
    std::vector<quorvane::Triplet> t;
    for (std::uint64_t k = 0; k + 1 < n; ++k) {
        t.push_back({k, k, {1.0, 0.0}});
        t.push_back({k + 1, k, {1.0, 0.0}});
    }
    t.push_back({0, n - 1, {1.0, 0.0}});
    t.push_back({n - 1, n - 1, {3.0, 0.0}});
    const SparseMatrix s = quorvane::from_triplets(n, n, std::move(t));
    auto lu = SparseLu::factor(s);
    CHECK(lu.ok());
    if (!lu.ok()) return;
    CHECK_EQ(lu->u[n - 1].size(), n);
    const std::vector<Complex> b = test_vector(n);
    auto y = SparseLu::solve(lu.value(), b);
    CHECK(y.ok());
    CHECK(relative_solve_residual(s, y.value(), b) < 1e-12);
}

TEST_CASE("failures: non-square, structurally singular, wrong right-hand side length") {
    const Complex one{1.0, 0.0};
    const Complex z{};
    CHECK_EQ(error_text(SparseLu::factor(from_dense(2, 3, {one, z, one, z, one, one}))),
             std::string("LU factorization requires a square matrix"));

    const SparseMatrix singular[] = {
        from_dense(3, 3, {one, z, one, z, z, one, one, z, one}),  // column 1 empty
        from_dense(2, 2, {one, one, z, z}),                      // row 1 empty
    };
    for (const SparseMatrix& s : singular) {
        CHECK_EQ(error_text(SparseLu::factor(s)), std::string("sparse LU failed to find a complete pivot set"));
    }

    auto lu = SparseLu::factor(laplacian_2d(3, 2, {0.5, 0.0}));
    CHECK(lu.ok());
    for (std::uint64_t len : {5u, 7u}) {
        const std::vector<Complex> b(len, one);
        CHECK_EQ(error_text(SparseLu::solve(lu.value(), b)),
                 std::string("right-hand side length does not match LU size"));
    }
    // The factorisation stays usable after a rejected solve.
    CHECK(SparseLu::solve(lu.value(), std::vector<Complex>(6, one)).ok());
}

TEST_CASE("the empty matrix factors and solves") {
    auto lu = SparseLu::factor(SparseMatrix{});
    CHECK(lu.ok());
    CHECK_EQ(lu->n, 0u);
    auto y = SparseLu::solve(lu.value(), std::vector<Complex>{});
    CHECK(y.ok());
    CHECK(y->empty());
}

TEST_CASE("a zero pivot is accepted and its non-finite values reach the solve") {
    const Complex one{1.0, 0.0};
    auto lu = SparseLu::factor(from_dense(2, 2, {one, one, one, one}));
    CHECK(lu.ok());
    CHECK(quorvane::is_zero(lu->u[1].back().second));
    auto y = SparseLu::solve(lu.value(), std::vector<Complex>{one, {2.0, 0.0}});
    CHECK(y.ok());
    CHECK(!std::isfinite(y.value()[1].re));
}

TEST_CASE("NaN magnitudes in the pivot choice neither abort nor stall the factorisation") {
    const double nan = std::nan("");
    const Complex one{1.0, 0.0};
    const Complex z{};
    const SparseMatrix cases[] = {
        from_dense(2, 2, {{nan, 0.0}, one, one, {2.0, 0.0}}),                  // NaN on the diagonal
        from_dense(3, 3, {one, one, z, {0.0, nan}, one, one, z, one, {nan, nan}}),  // NaN below and at the end
    };
    for (const SparseMatrix& s : cases) {
        auto lu = SparseLu::factor(s);
        CHECK(lu.ok());
        if (!lu.ok()) continue;
        CHECK(is_permutation_map(lu.value()));
        auto y = SparseLu::solve(lu.value(), test_vector(s.nrows));
        CHECK(y.ok());
    }
}

QUORVANE_TEST_MAIN()
