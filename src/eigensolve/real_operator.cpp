// src/eigensolve/real_operator.cpp: detection, shift and products of a real operator.
#include "real_operator.h"

#include <climits>
#include <cstdint>
#include <utility>

#include "../sparse_matrix/internal_error.h"

namespace quorvane {

std::optional<RealSparseMatrix> real_operator(const SparseMatrix& a) {
    if (a.nrows != a.ncols) return std::nullopt;
    const std::uint64_t n = a.nrows;
    const std::uint64_t nnz = a.nnz();
    // The shifted copy may add one diagonal entry per column.
    if (n > static_cast<std::uint64_t>(INT_MAX) || nnz > static_cast<std::uint64_t>(INT_MAX) - n) return std::nullopt;
    for (const Complex& z : a.values) {
        if (z.im != 0.0) return std::nullopt;  // NaN compares unequal: not real
    }
    RealSparseMatrix r;
    r.n = n;
    r.col_ptr.resize(n + 1);
    for (std::uint64_t j = 0; j <= n; ++j) r.col_ptr[j] = static_cast<int>(a.col_ptr[j]);
    r.row_indices.resize(nnz);
    for (std::uint64_t p = 0; p < nnz; ++p) r.row_indices[p] = static_cast<int>(a.row_indices[p]);
    r.values.resize(nnz);
    for (std::uint64_t p = 0; p < nnz; ++p) r.values[p] = a.values[p].re;
    return r;
}

SparseMatrix complex_operator(const RealSparseMatrix& a) {
    SparseMatrix m;
    m.nrows = a.n;
    m.ncols = a.n;
    m.col_ptr.resize(a.n + 1);
    for (std::uint64_t j = 0; j <= a.n; ++j) m.col_ptr[j] = static_cast<std::uint64_t>(a.col_ptr[j]);
    m.row_indices.resize(a.nnz());
    m.values.resize(a.nnz());
    for (std::uint64_t p = 0; p < a.nnz(); ++p) {
        m.row_indices[p] = static_cast<std::uint64_t>(a.row_indices[p]);
        m.values[p] = Complex{a.values[p], 0.0};
    }
    return m;
}

RealSparseMatrix real_shifted(const RealSparseMatrix& a, double sigma) {
    const std::uint64_t n = a.n;
    RealSparseMatrix s;
    s.n = n;
    s.col_ptr.reserve(n + 1);
    s.row_indices.reserve(a.nnz() + n);
    s.values.reserve(a.nnz() + n);
    s.col_ptr.push_back(0);
    auto put = [&s](int row, double value) {
        if (value == 0.0) return;
        s.row_indices.push_back(row);
        s.values.push_back(value);
    };
    for (std::uint64_t j = 0; j < n; ++j) {
        const int diag = static_cast<int>(j);
        bool diagonal_done = false;
        for (int p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            const int i = a.row_indices[p];
            if (!diagonal_done && i >= diag) {
                if (i == diag) {
                    put(diag, a.values[p] - sigma);
                    diagonal_done = true;
                    continue;
                }
                put(diag, 0.0 - sigma);
                diagonal_done = true;
            }
            put(i, a.values[p]);
        }
        if (!diagonal_done) put(diag, 0.0 - sigma);
        s.col_ptr.push_back(static_cast<int>(s.values.size()));
    }
    return s;
}

std::vector<Complex> real_matvec(const RealSparseMatrix& a, std::span<const Complex> x) {
    check_eq(x.size(), a.n, "x.size() == A.n");
    std::vector<Complex> y(a.n);
    for (std::uint64_t j = 0; j < a.n; ++j) {
        const Complex xj = x[j];
        if (is_zero(xj)) continue;
        for (int p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            const int i = a.row_indices[p];
            check_index(static_cast<std::uint64_t>(i), a.n);
            y[static_cast<std::size_t>(i)] += Complex{a.values[p], 0.0} * xj;
        }
    }
    return y;
}

}  // namespace quorvane
