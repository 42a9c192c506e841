// src/sparse_matrix/matmul.cpp: C = A*B, column by column.
//
// C(:, j) = sum over the stored B(k, j), k ascending, of A(:, k)*B(k, j),
// accumulated densely from 0 + 0i in that order (rows of A(:, k) ascending).
#include <cstdint>

#include "dense_column.h"
#include "internal_error.h"
#include "sparse_matrix.h"

namespace quorvane {

SparseMatrix matmul(const SparseMatrix& a, const SparseMatrix& b) {
    check_eq(a.ncols, b.nrows, "A.ncols == B.nrows");

    // The number of multiply-adds bounds the stored entries of C.
    std::uint64_t products = 0;
    for (std::uint64_t k : b.row_indices) {
        check_index(k, a.ncols);
        products += a.col_ptr[k + 1] - a.col_ptr[k];
    }

    SparseMatrix out = start_matrix(a.nrows, b.ncols, products);
    DenseColumn acc(a.nrows);
    for (std::uint64_t j = 0; j < b.ncols; ++j) {
        const ColumnEntries cb = column_entries(b, j);
        for (std::size_t q = 0; q < cb.rows.size(); ++q) {
            const Complex bkj = cb.values[q];
            const ColumnEntries ca = column_entries(a, cb.rows[q]);
            for (std::size_t p = 0; p < ca.rows.size(); ++p) acc.add(ca.rows[p], ca.values[p] * bkj);
        }
        acc.flush(out);
    }
    return out;
}

}  // namespace quorvane
