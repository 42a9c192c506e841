// src/operators/real_diagonal_operators.cpp: the diagonal-medium operators of
// diagonal_operators.cpp, formed on real parts.
//
// Each operation below is the real counterpart of the complex one it stands
// for, with the same order of terms: an entry that several terms reach is
// (((0 + t1) + t2) + ...), a product C = A B runs over the stored B(k, j), k
// ascending, and over A(:, k), rows ascending, a sum that comes out exactly
// zero is not stored, a join stores 0 + v for every nonzero v, and a scaling
// keeps its operand's structure.  With every imaginary part a signed zero, a
// complex product's real part a.re b.re - a.im b.im is a.re b.re whenever it
// is nonzero, a zero one is absorbed by the accumulator, which starts at +0,
// so the real parts agree bit for bit.  The reciprocal of z is written as in
// the complex one, re / (re^2 + im^2) with im = 0.
#include "real_operators.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "../sparse_matrix/internal_error.h"

namespace quorvane {
namespace {

// The dense accumulator of one column (DenseColumn's real counterpart).
class RealColumn {
public:
    explicit RealColumn(std::uint64_t n) : value_(n, 0.0), seen_(n, 0) {}

    void add(int row, double v) {
        const auto r = static_cast<std::size_t>(row);
        if (!seen_[r]) {
            seen_[r] = 1;
            touched_.push_back(row);
        }
        value_[r] += v;
    }

    void flush(RealSparseMatrix& out) {
        if (!std::is_sorted(touched_.begin(), touched_.end())) std::sort(touched_.begin(), touched_.end());
        for (const int row : touched_) {
            const auto r = static_cast<std::size_t>(row);
            const double v = value_[r];
            if (v != 0.0) {  // NaN is stored, as is_zero keeps it
                out.row_indices.push_back(row);
                out.values.push_back(v);
            }
            value_[r] = 0.0;
            seen_[r] = 0;
        }
        touched_.clear();
        out.col_ptr.push_back(static_cast<int>(out.values.size()));
    }

private:
    std::vector<double> value_;
    std::vector<unsigned char> seen_;
    std::vector<int> touched_;
};

RealSparseMatrix start(std::uint64_t n, std::uint64_t capacity) {
    RealSparseMatrix m;
    m.n = n;
    m.col_ptr.reserve(n + 1);
    m.col_ptr.push_back(0);
    m.row_indices.reserve(capacity);
    m.values.reserve(capacity);
    return m;
}

// diag(f(values)), zero values not stored (diagonal(): 0 + v).
template <class F>
RealSparseMatrix real_diagonal(std::span<const Complex> values, F f) {
    RealSparseMatrix m = start(values.size(), values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double v = 0.0 + f(values[k].re);
        if (v != 0.0) {
            m.row_indices.push_back(static_cast<int>(k));
            m.values.push_back(v);
        }
        m.col_ptr.push_back(static_cast<int>(m.values.size()));
    }
    return m;
}

// 1/z of a real z in the complex formula: re / (re^2 + 0^2).
double reciprocal_part(double re) { return re / (re * re + 0.0 * 0.0); }

// -A with A's structure (scale(A, -1 + 0i)).
RealSparseMatrix negated(RealSparseMatrix a) {
    for (double& v : a.values) v = v * -1.0;
    return a;
}

// [[tl, tr], [bl, br]] of four n x n blocks, every nonzero value as 0 + v.
RealSparseMatrix join(const RealSparseMatrix& tl, const RealSparseMatrix& tr, const RealSparseMatrix& bl,
                      const RealSparseMatrix& br) {
    const std::uint64_t n = tl.n;
    const int offset = static_cast<int>(n);
    RealSparseMatrix out = start(2 * n, tl.nnz() + tr.nnz() + bl.nnz() + br.nnz());
    auto put = [&out](const RealSparseMatrix& block, std::uint64_t j, int row_offset) {
        for (int p = block.col_ptr[j]; p < block.col_ptr[j + 1]; ++p) {
            const double v = 0.0 + block.values[static_cast<std::size_t>(p)];
            if (v == 0.0) continue;
            out.row_indices.push_back(block.row_indices[static_cast<std::size_t>(p)] + row_offset);
            out.values.push_back(v);
        }
    };
    for (std::uint64_t j = 0; j < n; ++j) {
        put(tl, j, 0);
        put(bl, j, offset);
        out.col_ptr.push_back(static_cast<int>(out.values.size()));
    }
    for (std::uint64_t j = 0; j < n; ++j) {
        put(tr, j, 0);
        put(br, j, offset);
        out.col_ptr.push_back(static_cast<int>(out.values.size()));
    }
    return out;
}

RealSparseMatrix product(const RealSparseMatrix& a, const RealSparseMatrix& b) {
    check_eq(a.n, b.n, "A.n == B.n");
    std::uint64_t products = 0;
    for (const int k : b.row_indices) products += static_cast<std::uint64_t>(a.col_ptr[k + 1] - a.col_ptr[k]);
    check(products <= static_cast<std::uint64_t>(INT_MAX), "product fits int indices");
    RealSparseMatrix out = start(a.n, products);
    RealColumn acc(a.n);
    for (std::uint64_t j = 0; j < b.n; ++j) {
        for (int q = b.col_ptr[j]; q < b.col_ptr[j + 1]; ++q) {
            const double bkj = b.values[static_cast<std::size_t>(q)];
            const int k = b.row_indices[static_cast<std::size_t>(q)];
            for (int p = a.col_ptr[k]; p < a.col_ptr[k + 1]; ++p) {
                acc.add(a.row_indices[static_cast<std::size_t>(p)], a.values[static_cast<std::size_t>(p)] * bkj);
            }
        }
        acc.flush(out);
    }
    return out;
}

RealSparseMatrix sum(const RealSparseMatrix& a, const RealSparseMatrix& b) {
    check_eq(a.n, b.n, "A.n == B.n");
    RealSparseMatrix out = start(a.n, a.nnz() + b.nnz());
    RealColumn acc(a.n);
    for (std::uint64_t j = 0; j < a.n; ++j) {
        for (int p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
            acc.add(a.row_indices[static_cast<std::size_t>(p)], a.values[static_cast<std::size_t>(p)]);
        for (int p = b.col_ptr[j]; p < b.col_ptr[j + 1]; ++p)
            acc.add(b.row_indices[static_cast<std::size_t>(p)], b.values[static_cast<std::size_t>(p)]);
        acc.flush(out);
    }
    return out;
}

// [[0, diag(yy)], [-diag(xx), 0]]
RealSparseMatrix material_block(const RealSparseMatrix& zero, std::span<const Complex> xx,
                                std::span<const Complex> yy) {
    const RealSparseMatrix top_right = real_diagonal(yy, [](double v) { return v; });
    const RealSparseMatrix bottom_left = negated(real_diagonal(xx, [](double v) { return v; }));
    return join(zero, top_right, bottom_left, zero);
}

// [a; b] inv [-c, e], every triple product formed left to right.
RealSparseMatrix curl_block(const RealSparseMatrix& a, const RealSparseMatrix& b, const RealSparseMatrix& inv,
                            const RealSparseMatrix& c, const RealSparseMatrix& e) {
    RealSparseMatrix top_left, top_right, bottom_left, bottom_right;
    {
        const RealSparseMatrix a_inv = product(a, inv);
        top_left = negated(product(a_inv, c));
        top_right = product(a_inv, e);
    }
    {
        const RealSparseMatrix b_inv = product(b, inv);
        bottom_left = negated(product(b_inv, c));
        bottom_right = product(b_inv, e);
    }
    return join(top_left, top_right, bottom_left, bottom_right);
}

bool all_real(std::span<const Complex> values) {
    return std::all_of(values.begin(), values.end(), [](const Complex& z) { return z.im == 0.0; });
}

bool finite_reciprocals(std::span<const Complex> values) {
    return std::all_of(values.begin(), values.end(),
                       [](const Complex& z) { return std::isfinite(reciprocal_part(z.re)); });
}

}  // namespace

std::optional<RealDiagonalOperators> assemble_real_diagonal_operators(const MaterialTensor& eps,
                                                                      const MaterialTensor& mu,
                                                                      const DerivativeMatrices& d) {
    const std::uint64_t n = eps.xx.size();
    // The eigen operator reaches at most the cell's 9-point neighbourhood in
    // both components; the products before it stay below that too.
    if (n > static_cast<std::uint64_t>(INT_MAX) / 64) return std::nullopt;
    for (const std::vector<Complex>* v : {&eps.xx, &eps.yy, &eps.zz, &mu.xx, &mu.yy, &mu.zz}) {
        if (v->size() != n || !all_real(*v)) return std::nullopt;
    }
    if (!finite_reciprocals(eps.zz) || !finite_reciprocals(mu.zz)) return std::nullopt;
    std::vector<RealSparseMatrix> diff;
    for (const SparseMatrix& m : d) {
        if (m.nrows != n) return std::nullopt;
        std::optional<RealSparseMatrix> r = real_operator(m);
        if (!r) return std::nullopt;
        diff.push_back(std::move(*r));
    }
    const RealSparseMatrix& dxf = diff[kDxf];
    const RealSparseMatrix& dxb = diff[kDxb];
    const RealSparseMatrix& dyf = diff[kDyf];
    const RealSparseMatrix& dyb = diff[kDyb];

    RealSparseMatrix zero = start(n, 0);
    zero.col_ptr.assign(n + 1, 0);
    RealSparseMatrix inv_eps_zz = real_diagonal(eps.zz, reciprocal_part);
    RealSparseMatrix inv_mu_zz = real_diagonal(mu.zz, reciprocal_part);

    RealDiagonalOperators ops;
    const RealSparseMatrix p_material = material_block(zero, mu.xx, mu.yy);
    RealSparseMatrix p_curl = curl_block(dxf, dyf, inv_eps_zz, dyb, dxb);
    inv_eps_zz = RealSparseMatrix{};
    ops.q_material = material_block(zero, eps.xx, eps.yy);
    RealSparseMatrix q_curl = curl_block(dxb, dyb, inv_mu_zz, dyf, dxf);
    inv_mu_zz = RealSparseMatrix{};
    ops.q = sum(ops.q_material, q_curl);
    q_curl = RealSparseMatrix{};
    {
        const RealSparseMatrix material_term = product(p_material, ops.q);
        const RealSparseMatrix curl_term = product(p_curl, ops.q_material);
        ops.eigen_operator = sum(material_term, curl_term);
    }
    return ops;
}

}  // namespace quorvane
