// The eigen operators of diagonal and anisotropic media.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "material_fixture.h"
#include "matrix_probe.h"
#include "operators/operators.h"
#include "python_api/solve_entry.h"

using namespace quorvane;
using quorvane_test::Dense;
using quorvane_test::block_of;
using quorvane_test::relative_difference;
using quorvane_test::stored_entries;
using quorvane_test::to_dense;
using quorvane_test::uniform_tensor;
using quorvane_test::zero_tensor;

namespace {

constexpr std::uint64_t kNx = 3, kNy = 4, kN = kNx * kNy;
constexpr double kTol = 1e-12;

// Deterministic values in [lo, hi).
struct Lcg {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    double next(double lo, double hi) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
    }
    Complex lossy(double lo, double hi) { return {next(lo, hi), next(0.0, 0.1)}; }
};

MaterialTensor diagonal_tensor(Lcg& rng) {
    MaterialTensor t = zero_tensor(kN);
    for (auto* c : {&t.xx, &t.yy, &t.zz})
        for (Complex& v : *c) v = rng.lossy(1.0, 12.0);
    return t;
}

// Stretched, scaled difference operators of a small grid with a mirror wall on x.
DerivativeMatrices fixture_derivatives() {
    const std::vector<double> fx{0.1, 0.12, 0.1}, bx{0.11, 0.1, 0.12}, fy{0.1, 0.08, 0.1, 0.09},
        by{0.09, 0.1, 0.1, 0.08};
    const MaterialTensor vacuum = uniform_tensor(kN, {1, 0}, {1, 0}, {1, 0});
    Result<DerivativeMatrices> d = sparse_derivative_matrices_for_solve(
        kNx, kNy, {fx, fy}, {bx, by}, true, 1.2e15, 0.2467, false, vacuum, vacuum, 1, 1, PmlProfile{}, true, true);
    check(d.ok(), "fixture derivative operators");
    return std::move(d).value();
}

DerivativeMatrices empty_derivatives(std::uint64_t n) {
    SparseMatrix empty;
    empty.nrows = empty.ncols = n;
    empty.col_ptr.assign(n + 1, 0);
    return {empty, empty, empty, empty};
}

Dense times(const Dense& a, Complex z) {
    Dense out = a;
    for (Complex& v : out.a) v = z * v;
    return out;
}

std::uint64_t entries_in_block(const SparseMatrix& m, std::uint64_t n, std::uint64_t br, std::uint64_t bc) {
    std::uint64_t count = 0;
    for (const auto& [rc, v] : stored_entries(m)) count += (rc.first / n == br && rc.second / n == bc) ? 1 : 0;
    return count;
}

bool has_nan_and_no_inf(const SparseMatrix& m) {
    bool nan = false;
    for (const Complex& v : m.values) {
        if (std::isinf(v.re) || std::isinf(v.im)) return false;
        nan = nan || (std::isnan(v.re) && std::isnan(v.im));
    }
    return nan;
}

}  // namespace

// For diagonal tensors G = i T is [[0, P], [q, 0]] with P = p_material + p_curl,
// and T^2 = -[[P q, 0], [0, q P]].  With the grid operators dxb and dyb
// commuting, p_curl q_curl vanishes and eigen_operator = P q.
TEST_CASE("diagonal tensors: tensorial operator against the diagonal assembly") {
    Lcg rng;
    const MaterialTensor eps = diagonal_tensor(rng), mu = diagonal_tensor(rng);
    const DerivativeMatrices d = fixture_derivatives();
    const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(eps, mu, d);
    const SparseMatrix t = assemble_sparse_tensorial_operator(eps, mu, d);
    CHECK_EQ(t.nrows, 4 * kN);
    CHECK_EQ(t.ncols, 4 * kN);
    CHECK_EQ(ops.eigen_operator.nrows, 2 * kN);

    const SparseMatrix p = add(ops.p_material, ops.p_curl);
    const Dense g = times(to_dense(t), {0.0, 1.0});
    const Dense p_dense = to_dense(p), q_dense = to_dense(ops.q);
    CHECK(relative_difference(block_of(g, 2 * kN, 0, 1), p_dense) < kTol);
    CHECK(relative_difference(block_of(g, 2 * kN, 1, 0), q_dense) < kTol);
    CHECK_EQ(entries_in_block(t, 2 * kN, 0, 0), 0u);
    CHECK_EQ(entries_in_block(t, 2 * kN, 1, 1), 0u);

    const SparseMatrix pq = matmul(p, ops.q);
    const SparseMatrix qp = matmul(ops.q, p);
    const SparseMatrix minus_square = scale(matmul(t, t), {-1.0, 0.0});
    const Dense sq = to_dense(minus_square);
    CHECK(relative_difference(block_of(sq, 2 * kN, 0, 0), to_dense(pq)) < kTol);
    CHECK(relative_difference(block_of(sq, 2 * kN, 1, 1), to_dense(qp)) < kTol);
    CHECK(relative_difference(block_of(sq, 2 * kN, 0, 1), Dense{2 * kN, 2 * kN, std::vector<Complex>(4 * kN * kN)}) <
          kTol);
    CHECK(relative_difference(to_dense(ops.eigen_operator), to_dense(pq)) < kTol);

    // The comparison means something only if the curl parts are present.
    CHECK(ops.p_curl.nnz() > 0 && ops.q_curl.nnz() > 0);
}

TEST_CASE("without derivatives the diagonal operator is the material product") {
    const std::uint64_t n = 5;
    MaterialTensor eps = uniform_tensor(n, {2.0, 0.5}, {3.0, 0.0}, {4.0, 0.0});
    const MaterialTensor mu = uniform_tensor(n, {1.5, 0.0}, {0.5, -0.25}, {1.0, 0.0});
    const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(eps, mu, empty_derivatives(n));

    // p_material = [[0, mu_yy], [-mu_xx, 0]]: only the off-diagonal blocks.
    const auto pm = stored_entries(ops.p_material);
    CHECK_EQ(pm.size(), 2 * n);
    const auto ev = stored_entries(ops.eigen_operator);
    CHECK_EQ(ev.size(), 2 * n);
    for (std::uint64_t k = 0; k < n; ++k) {
        CHECK_COMPLEX_EQ(pm.at({k, n + k}), mu.yy[k]);
        CHECK_COMPLEX_EQ(pm.at({n + k, k}), negate(mu.xx[k]));
        CHECK_COMPLEX_EQ(ev.at({k, k}), negate(mu.yy[k] * eps.xx[k]));
        CHECK_COMPLEX_EQ(ev.at({n + k, n + k}), negate(mu.xx[k] * eps.yy[k]));
    }
    CHECK_EQ(ops.p_curl.nnz() + ops.q_curl.nnz(), 0u);
    CHECK_EQ(stored_entries(ops.q).size(), 2 * n);

    // An exactly zero component stores nothing; the size stays 2N.
    eps.xx[2] = {0.0, 0.0};
    const SparseDiagonalOperators holed = assemble_sparse_diagonal_operators(eps, mu, empty_derivatives(n));
    CHECK_EQ(holed.q_material.nnz(), 2 * n - 1);
    CHECK_EQ(stored_entries(holed.q_material).count({n + 2, 2}), 0u);
    CHECK_EQ(holed.eigen_operator.nrows, 2 * n);
    CHECK_EQ(holed.eigen_operator.nnz(), 2 * n - 1);

    // Uniform isotropic medium: the tensorial operator (eigenvalue neff) squares to +eps mu.
    const MaterialTensor iso_eps = uniform_tensor(n, {2.0, 0.5}, {2.0, 0.5}, {2.0, 0.5});
    const MaterialTensor iso_mu = uniform_tensor(n, {1.5, 0.0}, {1.5, 0.0}, {1.5, 0.0});
    const SparseMatrix t = assemble_sparse_tensorial_operator(iso_eps, iso_mu, empty_derivatives(n));
    const auto sq = stored_entries(matmul(t, t));
    CHECK_EQ(sq.size(), 4 * n);
    const Complex expected = iso_eps.xx[0] * iso_mu.xx[0];
    for (std::uint64_t k = 0; k < 4 * n; ++k) {
        CHECK_NEAR(sq.at({k, k}).re, expected.re, 1e-14);
        CHECK_NEAR(sq.at({k, k}).im, expected.im, 1e-14);
    }
}

// Without derivatives G = [[0, P], [Q, 0]] holds only the reduced tensors
// t'_ab = t_ab - t_az t_zb / t_zz.  The values are binary fractions, so every
// entry is exact.
TEST_CASE("reduced tensors of a fully anisotropic medium") {
    const std::uint64_t n = 3;
    auto full = [n](std::vector<double> c) {
        MaterialTensor t;
        std::vector<Complex>* slots[9] = {&t.xx, &t.xy, &t.xz, &t.yx, &t.yy, &t.yz, &t.zx, &t.zy, &t.zz};
        for (std::size_t i = 0; i < 9; ++i) slots[i]->assign(n, Complex{c[i], 0.0});
        return t;
    };
    const MaterialTensor eps = full({2, 0.5, 0.25, 0.5, 3, 0.5, 0.25, 1, 4});
    const MaterialTensor mu = full({1.5, 0.25, 0, 0.5, 2, 0.5, 0, 0.25, 2});
    // mu'_yx = 0.5, mu'_yy = 1.9375, mu'_xx = 1.5, mu'_xy = 0.25 (mu_xz = mu_zx = 0 leave them unreduced);
    // eps'_yx = 0.46875, eps'_yy = 2.875, eps'_xx = 1.984375, eps'_xy = 0.4375.
    struct Entry {
        std::uint64_t br, bc;
        double im;  // T = -i G, so G entry g appears as (0, -g)
    };
    const std::vector<Entry> expected{{0, 2, -0.5},     {0, 3, -1.9375}, {1, 2, 1.5},       {1, 3, 0.25},
                                      {2, 0, -0.46875}, {2, 1, -2.875},  {3, 0, 1.984375}, {3, 1, 0.4375}};
    const SparseMatrix t = assemble_sparse_tensorial_operator(eps, mu, empty_derivatives(n));
    const auto got = stored_entries(t);
    CHECK_EQ(got.size(), 8 * n);
    for (const Entry& e : expected) {
        for (std::uint64_t k = 0; k < n; ++k) CHECK_COMPLEX_EQ(got.at({e.br * n + k, e.bc * n + k}), (Complex{0.0, e.im}));
    }
}

// One off-diagonal component at a time (t_ab = 0.5 + 0.1 k per cell, t_zz = 2)
// leaves the reduced tensors alone and lights up only its A or C blocks.
TEST_CASE("each coupling component lands in its A or C blocks") {
    const DerivativeMatrices d = fixture_derivatives();
    std::vector<Complex> coupling(kN), ratio(kN);
    for (std::uint64_t k = 0; k < kN; ++k) {
        coupling[k] = {0.5 + 0.1 * static_cast<double>(k), 0.0};
        ratio[k] = divide(coupling[k], {2.0, 0.0});
    }
    enum Side { kLeft, kRight };  // diag(ratio) * D or D * diag(ratio)
    struct Term {
        std::uint64_t br, bc;  // block of G, 0..3
        std::size_t derivative;
        double sign;
        Side side;
    };
    struct Case {
        const char* name;
        bool in_eps;
        std::vector<Complex> MaterialTensor::*component;
        std::vector<Term> terms;
    };
    const std::vector<Case> cases{
        {"eps_zx", true, &MaterialTensor::zx, {{0, 0, kDxf, -1, kRight}, {1, 0, kDyf, -1, kRight}}},
        {"eps_zy", true, &MaterialTensor::zy, {{0, 1, kDxf, -1, kRight}, {1, 1, kDyf, -1, kRight}}},
        {"mu_yz", false, &MaterialTensor::yz, {{0, 0, kDyf, -1, kLeft}, {0, 1, kDxf, 1, kLeft}}},
        {"mu_xz", false, &MaterialTensor::xz, {{1, 0, kDyf, 1, kLeft}, {1, 1, kDxf, -1, kLeft}}},
        {"mu_zx", false, &MaterialTensor::zx, {{2, 2, kDxb, -1, kRight}, {3, 2, kDyb, -1, kRight}}},
        {"mu_zy", false, &MaterialTensor::zy, {{2, 3, kDxb, -1, kRight}, {3, 3, kDyb, -1, kRight}}},
        {"eps_yz", true, &MaterialTensor::yz, {{2, 2, kDyb, -1, kLeft}, {2, 3, kDxb, 1, kLeft}}},
        {"eps_xz", true, &MaterialTensor::xz, {{3, 2, kDyb, 1, kLeft}, {3, 3, kDxb, -1, kLeft}}},
    };
    for (const Case& c : cases) {
        MaterialTensor eps = uniform_tensor(kN, {2, 0}, {3, 0}, {2, 0});
        MaterialTensor mu = uniform_tensor(kN, {1, 0}, {1.5, 0}, {2, 0});
        (c.in_eps ? eps : mu).*c.component = coupling;
        const Dense g = times(to_dense(assemble_sparse_tensorial_operator(eps, mu, d)), {0.0, 1.0});

        Dense want[4][4];
        for (auto& row : want)
            for (Dense& b : row) b = Dense{kN, kN, std::vector<Complex>(kN * kN)};
        for (const Term& term : c.terms) {
            const Dense dd = to_dense(d[term.derivative]);
            for (std::uint64_t r = 0; r < kN; ++r)
                for (std::uint64_t col = 0; col < kN; ++col)
                    want[term.br][term.bc].at(r, col) +=
                        scale_real(ratio[term.side == kLeft ? r : col] * dd.at(r, col), term.sign);
        }
        // A (rows 0-1, cols 0-1) and C (rows 2-3, cols 2-3) blocks.
        for (std::uint64_t br = 0; br < 4; ++br) {
            for (std::uint64_t bc = 0; bc < 4; ++bc) {
                if ((br < 2) != (bc < 2)) continue;
                const double diff = relative_difference(block_of(g, kN, br, bc), want[br][bc]);
                if (!(diff < kTol)) {
                    quorvane_test::report(__FILE__, __LINE__,
                                          std::string(c.name) + ": block " + std::to_string(br) + std::to_string(bc) +
                                              " differs by " + std::to_string(diff));
                }
            }
        }
    }
}

TEST_CASE("a zero eps_zz gives NaN entries, not infinities") {
    Lcg rng;
    MaterialTensor eps = diagonal_tensor(rng);
    const MaterialTensor mu = diagonal_tensor(rng);
    eps.zz[5] = {0.0, 0.0};
    const DerivativeMatrices d = fixture_derivatives();
    const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(eps, mu, d);
    CHECK(has_nan_and_no_inf(ops.p_curl));
    CHECK(has_nan_and_no_inf(ops.eigen_operator));
    CHECK_EQ(ops.eigen_operator.nrows, 2 * kN);

    eps.zx[5] = {0.5, 0.0};
    const SparseMatrix t = assemble_sparse_tensorial_operator(eps, mu, d);
    CHECK(has_nan_and_no_inf(t));
    CHECK_EQ(t.nrows, 4 * kN);
}

QUORVANE_TEST_MAIN()
