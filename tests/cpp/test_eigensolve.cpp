// Eigenpair selection and its backends: UMFPACK and the native LU each under
// ARPACK, the fallback chain with its labels, ordering, and the ARPACK limits.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "eigen_fixtures.h"
#include "eigensolve/arpack_loop.h"
#include "eigensolve/candidates.h"
#include "eigensolve/eigensolve.h"
#include "eigensolve/sparse_lu.h"
#include "eigensolve/umfpack_lu.h"

using quorvane::Complex;
using quorvane::Eigenpair;
using quorvane::RawEigenpair;
using quorvane::ShiftInvertOp;
using quorvane::SparseLu;
using quorvane::SparseMatrix;
using quorvane::UmfpackLu;
using namespace quorvane_test;

namespace {

constexpr double kTol = 1e-10;

quorvane::Result<std::vector<Eigenpair>> select(const SparseMatrix& a, std::uint64_t num_modes, Complex shift,
                                                std::uint64_t krylov_dim = 32,
                                                std::optional<std::span<const Complex>> start = std::nullopt) {
    return quorvane::selected_sparse_shift_invert_eigenpairs(a, num_modes, start, krylov_dim, shift, kTol);
}

// The pairs are the `expected` eigenvalues (nearest first) to 1e-9 relative,
// with residuals below 1e-8, unit vectors, the given label, and residuals
// that are those of A itself.
void check_pairs(const SparseMatrix& a, const std::vector<Eigenpair>& got, const std::vector<Complex>& expected,
                 const std::string& method) {
    CHECK_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size() && k < expected.size(); ++k) {
        CHECK_EQ(std::string(got[k].method), method);
        const double scale = std::max(quorvane::abs(expected[k]), 1.0);
        CHECK_NEAR(distance(got[k].eigenvalue, expected[k]) / scale, 0.0, 1e-9);
        CHECK(got[k].residual < 1e-8);
        CHECK_NEAR(norm2(got[k].vector), 1.0, 1e-12);
        CHECK_EQ(got[k].residual, quorvane::sparse_residual_norm(a, got[k].vector, got[k].eigenvalue));
    }
}

// Raw ARPACK pairs against the exact nu = 1/(lambda - sigma) of the nearest
// eigenvalues; each Ritz vector is a unit eigenvector of A itself.
void check_raw(const SparseMatrix& a, const std::vector<RawEigenpair>& raw, const std::vector<Complex>& nearest_values,
               Complex shift) {
    CHECK_EQ(raw.size(), nearest_values.size());
    for (const Complex& lambda : nearest_values) {
        const Complex nu = quorvane::reciprocal(lambda - shift);
        double best = INFINITY;
        for (const RawEigenpair& p : raw) best = std::min(best, distance(p.value, nu) / quorvane::abs(nu));
        CHECK(best < 1e-9);
    }
    for (const RawEigenpair& p : raw) {
        CHECK_NEAR(norm2(p.vector), 1.0, 1e-12);
        CHECK(quorvane::sparse_residual_norm(a, p.vector, quorvane::shift_invert_eigenvalue(p.value, shift)) < 1e-8);
    }
}

}  // namespace

TEST_CASE("each factorisation drives ARPACK to the eigenvalues nearest the shift") {
    const Complex c{0.0, 0.3};
    const SparseMatrix a = laplacian_2d(15, 12, c);
    const Complex shift{2.05, 0.2};
    const std::vector<Complex> want = nearest(laplacian_2d_eigenvalues(15, 12, c), shift, 4);
    const SparseMatrix s = quorvane::shifted_diagonal(a, shift);
    auto umf = UmfpackLu::factor(s);
    auto native = SparseLu::factor(s);
    CHECK(umf.ok() && native.ok());
    if (!umf.ok() || !native.ok()) return;
    for (const ShiftInvertOp& op : {quorvane::shift_invert_op(umf.value()), quorvane::shift_invert_op(native.value())}) {
        auto raw = quorvane::arpack_shift_invert_vectors(op, a.nrows, 4, 24, std::nullopt, kTol);
        CHECK(raw.ok());
        if (raw.ok()) check_raw(a, raw.value(), want, shift);
    }
}

TEST_CASE("UMFPACK solves match the native ones and reject a wrong right-hand side") {
    const SparseMatrix s = upper_triangular(50);
    auto umf = UmfpackLu::factor(s);
    CHECK(umf.ok());
    if (!umf.ok()) return;
    const std::vector<Complex> b = test_vector(50);
    auto y = UmfpackLu::solve(umf.value(), b);
    CHECK(y.ok());
    CHECK(relative_solve_residual(s, y.value(), b) < 1e-14);
    CHECK_EQ(error_text(UmfpackLu::solve(umf.value(), test_vector(49))),
             std::string("right-hand side length does not match LU size"));
    CHECK(!UmfpackLu::factor(from_dense(1, 2, {{1.0, 0.0}, {1.0, 0.0}})).ok());
    CHECK(!UmfpackLu::factor(SparseMatrix{}).ok());
}

TEST_CASE("the first backend answers on 2-D, non-normal and diagonal operators") {
    struct Case {
        const char* name;
        SparseMatrix a;
        std::vector<Complex> spectrum;
        Complex shift;
        std::uint64_t num_modes;
    };
    const Complex c{-0.5, 0.1};
    std::vector<Complex> diag;
    for (int k = 0; k < 40; ++k) diag.push_back({0.25 * k, k % 3 == 0 ? 0.5 : -0.5});
    Case cases[] = {
        {"2-D Laplacian", laplacian_2d(13, 10, c), laplacian_2d_eigenvalues(13, 10, c), {1.7, 0.0}, 4},
        {"upper triangular", upper_triangular(60), upper_triangular_eigenvalues(60), {20.3, 3.0}, 3},
        {"diagonal", diagonal_matrix(diag), diag, {3.1, 0.1}, 5},
    };
    for (const Case& k : cases) {
        auto got = select(k.a, k.num_modes, k.shift);
        CHECK(got.ok());
        if (!got.ok()) {
            std::fprintf(stderr, "  failing case: %s: %s\n", k.name, got.error().c_str());
            continue;
        }
        check_pairs(k.a, got.value(), nearest(k.spectrum, k.shift, k.num_modes), "umfpack_arpack");
    }
}

TEST_CASE("a shift on an eigenvalue fails the UMFPACK factorisation and the native LU takes over") {
    // The leading block [[1, 0.3], [3, 0.9]] is singular to working precision:
    // UMFPACK meets an exactly zero pivot (its singular warning), the native
    // LU keeps one of about 5.6e-17, and OP has a huge eigenvalue for lambda ~ 0.
    // At |OP| ~ 1e16 only that dominant pair is meaningful, so one mode is asked for.
    const double b = 0.3;
    std::vector<quorvane::Triplet> t{{0, 0, {1.0, 0.0}}, {0, 1, {b, 0.0}}, {1, 0, {3.0, 0.0}}, {1, 1, {3.0 * b, 0.0}}};
    for (std::uint64_t k = 2; k < 8; ++k) t.push_back({k, k, {1.0 + static_cast<double>(k), 0.25}});
    const SparseMatrix a = quorvane::from_triplets(8, 8, std::move(t));
    const Complex shift{0.0, 0.0};
    CHECK(!UmfpackLu::factor(quorvane::shifted_diagonal(a, shift)).ok());

    auto got = select(a, 1, shift);
    CHECK(got.ok());
    if (!got.ok()) return;
    CHECK_EQ(got->size(), 1u);
    if (got->size() != 1) return;
    CHECK_EQ(std::string(got.value()[0].method), std::string("arpack"));
    CHECK(quorvane::abs(got.value()[0].eigenvalue) < 1e-12);
    CHECK(got.value()[0].residual < 1e-8);
    CHECK_NEAR(norm2(got.value()[0].vector), 1.0, 1e-12);
}

TEST_CASE("eigenvalues of OP at or below the tolerance are not usable; too few make the ARPACK backends fail") {
    // nu = 1/lambda: only lambda = 1 gives |nu| > 1e-10.  Both ARPACK attempts
    // count one usable pair of the two asked for and fail; the native
    // iteration returns the single pair as a success.  (Its residual is not
    // checked: rounding in the directions of the 1e12 eigenvalues dominates it.)
    const SparseMatrix a = diagonal_matrix({{1.0, 0.0}, {1e12, 0.0}, {2e12, 0.0}, {3e12, 0.0}, {4e12, 0.0}});
    auto got = select(a, 2, {0.0, 0.0});
    CHECK(got.ok());
    if (!got.ok()) return;
    CHECK_EQ(got->size(), 1u);
    if (got->size() != 1) return;
    CHECK_EQ(std::string(got.value()[0].method), std::string("native_shift_invert"));
    CHECK_NEAR(distance(got.value()[0].eigenvalue, {1.0, 0.0}), 0.0, 1e-12);
}

TEST_CASE("with n < num_modes + 2 only the native iteration runs, with ncv above n") {
    const SparseMatrix a = diagonal_matrix({{1.0, 0.0}, {3.0, 1.0}, {-2.0, 0.0}});
    auto got = select(a, 2, {0.5, 0.0});
    CHECK(got.ok());
    if (got.ok()) check_pairs(a, got.value(), {{1.0, 0.0}, {-2.0, 0.0}}, "native_shift_invert");
}

TEST_CASE("a wrong start vector length fails every backend and the native text is returned") {
    const SparseMatrix a = laplacian_2d(5, 4, {0.0, 0.1});
    const std::vector<Complex> start(19, Complex{1.0, 0.0});
    CHECK_EQ(error_text(select(a, 2, {1.0, 0.0}, 32, start)),
             std::string("initial vector length does not match matrix size"));
}

TEST_CASE("a given start vector is used by the ARPACK backend") {
    const Complex c{0.0, 0.05};
    const SparseMatrix a = laplacian_2d(9, 7, c);
    const std::vector<Complex> start = test_vector(63);
    auto got = select(a, 3, {0.9, 0.0}, 20, start);
    CHECK(got.ok());
    if (got.ok()) check_pairs(a, got.value(), nearest(laplacian_2d_eigenvalues(9, 7, c), {0.9, 0.0}, 3), "umfpack_arpack");
}

TEST_CASE("validation texts reach the caller") {
    const SparseMatrix square = diagonal_matrix({{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}, {4.0, 0.0}});
    const SparseMatrix wide = from_dense(2, 3, {{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}});
    CHECK_EQ(error_text(select(wide, 1, {0.0, 0.0})), std::string("eigenvalue matrix must be square"));
    CHECK_EQ(error_text(select(square, 0, {0.0, 0.0})), std::string("num_modes must be positive"));
    // num_modes + 2 wraps to 1, so ncv = 4 < num_modes.
    CHECK_EQ(error_text(select(square, UINT64_MAX, {0.0, 0.0})), std::string("krylov_dim must be at least num_modes"));
    // A structurally singular shifted matrix: the native factorisation text.
    CHECK_EQ(error_text(select(square, 1, {2.0, 0.0})), std::string("sparse LU failed to find a complete pivot set"));
}

TEST_CASE("krylov_dim is clamped into [num_modes + 2, n] rather than rejected") {
    const SparseMatrix a = upper_triangular(12);
    const std::vector<Complex> want = nearest(upper_triangular_eigenvalues(12), {4.2, -1.0}, 3);
    for (std::uint64_t krylov_dim : {std::uint64_t{1}, std::uint64_t{12}, std::uint64_t{1000}}) {
        auto got = select(a, 3, {4.2, -1.0}, krylov_dim);
        CHECK(got.ok());
        if (got.ok()) check_pairs(a, got.value(), want, "umfpack_arpack");
    }
}

namespace {

// Delivery ids (stored in vector[0].re) after ranking candidates around `shift`.
std::vector<double> ranked_ids(const std::vector<std::pair<Complex, double>>& items, Complex shift) {
    std::vector<quorvane::EigenCandidate> candidates;
    for (std::size_t i = 0; i < items.size(); ++i) {
        candidates.push_back({items[i].first, {Complex{static_cast<double>(i), 0.0}}, items[i].second});
    }
    quorvane::sort_candidates(candidates, shift);
    std::vector<double> ids;
    for (const auto& c : candidates) ids.push_back(c.vector[0].re);
    return ids;
}

}  // namespace

TEST_CASE("candidates rank by distance, then residual, and keep delivery order on full ties") {
    const double nan = std::nan("");
    const Complex shift{2.0, 0.0};
    // 2+i and 2-i are both at distance 1; ids 1 and 3 are identical keys.
    CHECK(ranked_ids({{{5.0, 0.0}, 1e-12}, {{2.0, 1.0}, 3e-9}, {{2.0, -1.0}, 2e-9}, {{2.0, 1.0}, 3e-9},
                      {{2.5, 0.0}, 9e-9}, {{2.0, 0.0}, 1.0}},
                     shift) == (std::vector<double>{5, 4, 2, 1, 3, 0}));
    // A NaN distance cannot be ordered: the residual decides, either way round.
    CHECK(ranked_ids({{{2.5, 0.0}, 2e-9}, {{nan, 0.0}, 1e-9}}, shift) == (std::vector<double>{1, 0}));
    CHECK(ranked_ids({{{nan, 0.0}, 2e-9}, {{2.5, 0.0}, 1e-9}}, shift) == (std::vector<double>{1, 0}));
    CHECK(ranked_ids({{{2.5, 0.0}, 1e-9}, {{nan, 0.0}, 2e-9}}, shift) == (std::vector<double>{0, 1}));
}

TEST_CASE("ARPACK limits, start vector and operator failures have their texts") {
    const ShiftInvertOp unused{};
    struct LimitCase {
        std::uint64_t n, nev, ncv;
        const char* text;
    };
    const LimitCase limits[] = {
        {std::uint64_t{1} << 31, 1, 3, "matrix size exceeds ARPACK c_int"},
        {100, std::uint64_t{1} << 31, 3, "num_modes exceeds ARPACK c_int"},
        {100, 1, std::uint64_t{1} << 31, "krylov_dim exceeds ARPACK c_int"},
        {40000, 1, 30000, "ARPACK workl exceeds c_int"},  // 30000 * 90006 > 2^31 - 1
    };
    for (const LimitCase& c : limits) {
        CHECK_EQ(error_text(quorvane::arpack_shift_invert_vectors(unused, c.n, c.nev, c.ncv, std::nullopt, kTol)),
                 std::string(c.text));
    }

    const SparseMatrix s = quorvane::shifted_diagonal(laplacian_2d(4, 4, {0.0, 0.0}), {0.5, 0.0});
    auto lu = SparseLu::factor(s);
    CHECK(lu.ok());
    const std::vector<Complex> short_start(15, Complex{1.0, 0.0});
    CHECK_EQ(error_text(quorvane::arpack_shift_invert_vectors(quorvane::shift_invert_op(lu.value()), 16, 2, 8,
                                                              short_start, kTol)),
             std::string("initial vector length does not match matrix size"));

    // An operator whose solve fails, and one whose output is one row longer.
    ShiftInvertOp failing{16, nullptr, [](const void*, std::span<const Complex>, std::span<Complex>) {
                              return quorvane::Status(quorvane::Error{"solve refused"});
                          }};
    CHECK_EQ(error_text(quorvane::arpack_shift_invert_vectors(failing, 16, 2, 8, std::nullopt, kTol)),
             std::string("solve refused"));
    ShiftInvertOp longer{17, nullptr, [](const void*, std::span<const Complex> x, std::span<Complex> y) {
                             for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i];
                             return quorvane::ok_status();
                         }};
    CHECK_EQ(error_text(quorvane::arpack_shift_invert_vectors(longer, 16, 2, 8, std::nullopt, kTol)),
             std::string("ARPACK operator returned vector with wrong length"));
}

TEST_CASE("ARPACK iteration limit: 10 n, at least 300, at most 2^31 - 1") {
    const std::pair<std::uint64_t, std::int32_t> cases[] = {
        {10, 300}, {30, 300}, {31, 310}, {1000, 10000}, {300000000, 2147483647}};
    for (const auto& [n, limit] : cases) CHECK_EQ(quorvane::arpack_max_iterations(n), limit);
}

TEST_CASE("residual norm is relative to the vector and floored at 2^-52") {
    const SparseMatrix a = diagonal_matrix({{2.0, 0.0}, {3.0, 0.0}});
    // (A - 2I) x = (0, 3) for x = (1, 3): ||r|| = 3, ||x|| = sqrt(10).
    const std::vector<Complex> x{{1.0, 0.0}, {3.0, 0.0}};
    CHECK_NEAR(quorvane::sparse_residual_norm(a, x, {2.0, 0.0}), 3.0 / std::sqrt(10.0), 1e-15);
    const std::vector<Complex> zero(2);
    CHECK_EQ(quorvane::sparse_residual_norm(a, zero, {2.0, 0.0}), 0.0);
    CHECK_EQ(quorvane::sparse_residual_norm(SparseMatrix{}, std::vector<Complex>{}, {1.0, 0.0}), 0.0);
    // ||x|| = 1e-20 is below the floor: ||r|| = 2e-20 is divided by 2^-52.
    const std::vector<Complex> tiny{{1e-20, 0.0}, {0.0, 0.0}};
    CHECK_NEAR(quorvane::sparse_residual_norm(a, tiny, {0.0, 0.0}), 2e-20 / 2.220446049250313e-16, 1e-19);
}

QUORVANE_TEST_MAIN()
