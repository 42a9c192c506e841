// Native Arnoldi iteration on (A - sigma*I)^-1: Ritz pairs, breakdown, start
// vector and the guards in front of the dense decompositions.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "eigen_fixtures.h"
#include "eigensolve/eigensolve.h"
#include "eigensolve/native_arnoldi.h"
#include "eigensolve/sparse_lu.h"

using quorvane::Complex;
using quorvane::EigenCandidate;
using quorvane::SparseLu;
using quorvane::SparseMatrix;
using namespace quorvane_test;

namespace {

constexpr double kTol = 1e-10;

quorvane::Result<std::vector<EigenCandidate>> run(const SparseMatrix& a, Complex shift, std::uint64_t m,
                                                  std::optional<std::span<const Complex>> start = std::nullopt) {
    auto lu = SparseLu::factor(quorvane::shifted_diagonal(a, shift));
    quorvane::check(lu.ok(), "test matrix factors");
    return quorvane::native_shift_invert_candidates(lu.value(), a, m, start, shift, kTol);
}

// Every expected eigenvalue is matched by a candidate to 1e-9 relative, with
// a residual below 1e-8 and a unit vector.
void check_found(const std::vector<EigenCandidate>& got, const std::vector<Complex>& expected) {
    for (const Complex& e : expected) {
        const EigenCandidate* best = nullptr;
        for (const EigenCandidate& c : got) {
            if (best == nullptr || distance(c.eigenvalue, e) < distance(best->eigenvalue, e)) best = &c;
        }
        CHECK(best != nullptr);
        if (best == nullptr) continue;
        CHECK_NEAR(distance(best->eigenvalue, e) / quorvane::abs(e), 0.0, 1e-9);
        CHECK(best->residual < 1e-8);
        CHECK_NEAR(norm2(best->vector), 1.0, 1e-12);
    }
}

}  // namespace

TEST_CASE("Ritz pairs of a 2-D operator and of a non-normal matrix match their exact spectra") {
    {
        const Complex c{0.0, 0.2};
        const SparseMatrix a = laplacian_2d(14, 11, c);
        const Complex shift{1.3, 0.15};
        auto got = run(a, shift, 32);
        CHECK(got.ok());
        check_found(got.value(), nearest(laplacian_2d_eigenvalues(14, 11, c), shift, 4));
    }
    {
        const SparseMatrix a = upper_triangular(40);
        const Complex shift{7.2, 0.1};
        auto got = run(a, shift, 30);
        CHECK(got.ok());
        check_found(got.value(), nearest(upper_triangular_eigenvalues(40), shift, 3));
    }
}

TEST_CASE("a Krylov dimension above n ends at the breakdown with the whole spectrum") {
    // n = 3 with room for 6 vectors: the space is invariant after 3 steps.
    const SparseMatrix a = diagonal_matrix({{1.0, 0.0}, {2.0, 0.5}, {-3.0, 0.0}});
    auto got = run(a, {0.1, 0.0}, 6);
    CHECK(got.ok());
    CHECK_EQ(got->size(), 3u);
    check_found(got.value(), {{1.0, 0.0}, {2.0, 0.5}, {-3.0, 0.0}});
}

TEST_CASE("an eigenvector as start vector breaks down at once and is returned as it is") {
    const SparseMatrix a = diagonal_matrix({{2.0, 0.0}, {5.0, 0.0}, {9.0, 0.0}});
    const std::vector<Complex> start{{0.0, 0.0}, {0.6, 0.8}, {0.0, 0.0}};
    auto got = run(a, {4.0, 0.0}, 3, start);
    CHECK(got.ok());
    CHECK_EQ(got->size(), 1u);
    if (got->size() != 1) return;
    for (std::size_t i = 0; i < 3; ++i) CHECK_COMPLEX_EQ(got.value()[0].vector[i], start[i]);
    CHECK_NEAR(got.value()[0].eigenvalue.re, 5.0, 1e-14);
}

TEST_CASE("a Ritz value at or below the tolerance gives no candidate") {
    // 1/(1e12 - 0) = 1e-12 is below 1e-10: that eigenvalue counts as infinite.
    const SparseMatrix a = diagonal_matrix({{1.0, 0.0}, {1e12, 0.0}});
    auto got = run(a, {0.0, 0.0}, 2);
    CHECK(got.ok());
    CHECK_EQ(got->size(), 1u);
    if (got->size() == 1) CHECK_NEAR(got.value()[0].eigenvalue.re, 1.0, 1e-12);
}

TEST_CASE("the default start vector is the fixed sine/cosine sequence, and runs repeat bit for bit") {
    const SparseMatrix a = from_dense(2, 2, {{2.0, 0.0}, {0.5, 0.1}, {-0.3, 0.0}, {4.0, 1.0}});
    const std::vector<Complex> explicit_start{{std::sin(0.37), std::cos(0.53)}, {std::sin(0.74), std::cos(1.06)}};
    auto first = run(a, {1.0, 0.0}, 2);
    auto second = run(a, {1.0, 0.0}, 2);
    auto given = run(a, {1.0, 0.0}, 2, explicit_start);
    CHECK(first.ok() && second.ok() && given.ok());
    CHECK_EQ(first->size(), 2u);
    CHECK_EQ(second->size(), first->size());
    CHECK_EQ(given->size(), first->size());
    if (second->size() != first->size() || given->size() != first->size()) return;
    for (std::size_t k = 0; k < first->size(); ++k) {
        for (const auto* other : {&second.value(), &given.value()}) {
            CHECK_COMPLEX_EQ((*other)[k].eigenvalue, first.value()[k].eigenvalue);
            for (std::size_t i = 0; i < 2; ++i) CHECK_COMPLEX_EQ((*other)[k].vector[i], first.value()[k].vector[i]);
        }
    }
}

TEST_CASE("a start vector of the wrong length is rejected") {
    const SparseMatrix a = diagonal_matrix({{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}});
    const std::vector<Complex> start(2, Complex{1.0, 0.0});
    CHECK_EQ(error_text(run(a, {0.0, 0.0}, 3, start)), std::string("initial vector length does not match matrix size"));
}

TEST_CASE("non-finite values from a zero pivot never reach the Hessenberg eigen solver") {
    // A - I = [[1, 1], [1, 1]] has an exactly zero second pivot.
    const SparseMatrix a = from_dense(2, 2, {{2.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {2.0, 0.0}});
    CHECK_EQ(error_text(run(a, {1.0, 0.0}, 2)), std::string("failed to compute Hessenberg eigenvalues"));
}

QUORVANE_TEST_MAIN()
