// src/sparse_matrix/add.cpp: C = A + B, and C = A - B = A + (-1 + 0i)*B.
#include <cstdint>
#include <utility>

#include "dense_column.h"
#include "internal_error.h"
#include "sparse_matrix.h"

namespace quorvane {

namespace {

// C(:, j) = (0 + A(:, j)) + op(B(:, j)); op(b) is b for the sum, b*(-1 + 0i) for the difference.
template <class Op>
SparseMatrix add_with(const SparseMatrix& a, const SparseMatrix& b, Op op) {
    check_eq(std::pair{a.nrows, a.ncols}, std::pair{b.nrows, b.ncols}, "(A.nrows, A.ncols) == (B.nrows, B.ncols)");
    SparseMatrix out = start_matrix(a.nrows, a.ncols, a.nnz() + b.nnz());
    DenseColumn acc(a.nrows);
    for (std::uint64_t j = 0; j < a.ncols; ++j) {
        const ColumnEntries ca = column_entries(a, j);
        for (std::size_t p = 0; p < ca.rows.size(); ++p) acc.add(ca.rows[p], ca.values[p]);
        const ColumnEntries cb = column_entries(b, j);
        for (std::size_t p = 0; p < cb.rows.size(); ++p) acc.add(cb.rows[p], op(cb.values[p]));
        acc.flush(out);
    }
    return out;
}

}  // namespace

SparseMatrix add(const SparseMatrix& a, const SparseMatrix& b) {
    return add_with(a, b, [](Complex v) { return v; });
}

// The negation is the complex product with -1 + 0i, formed entry by entry
// exactly as scale(B, -1 + 0i) would store it, without the temporary matrix.
SparseMatrix sub(const SparseMatrix& a, const SparseMatrix& b) {
    const Complex minus_one{-1.0, 0.0};
    return add_with(a, b, [minus_one](Complex v) { return v * minus_one; });
}

}  // namespace quorvane
