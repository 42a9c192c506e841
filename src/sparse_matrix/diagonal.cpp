// src/sparse_matrix/diagonal.cpp: D = diag(d), the empty n x n matrix, and A - sigma*I.
#include <cstdint>
#include <span>

#include "dense_column.h"
#include "internal_error.h"
#include "sparse_matrix.h"

namespace quorvane {

// D(k, k) = 0 + d[k] for every nonzero d[k]; the triplets (k, k, d[k]) would
// land one per column already in order, so the columns are written directly.
SparseMatrix diagonal(std::span<const Complex> d) {
    const std::uint64_t n = d.size();
    std::uint64_t stored = 0;
    for (const Complex& v : d) stored += is_zero(v) ? 0 : 1;
    SparseMatrix out = start_matrix(n, n, stored);
    for (std::uint64_t k = 0; k < n; ++k) {
        if (!is_zero(d[k])) {
            out.row_indices.push_back(k);
            out.values.push_back(Complex{} + d[k]);
        }
        out.col_ptr.push_back(out.row_indices.size());
    }
    return out;
}

SparseMatrix empty_square(std::uint64_t n) {
    SparseMatrix m;
    m.nrows = n;
    m.ncols = n;
    m.col_ptr.assign(n + 1, 0);
    return m;
}

// C = A - sigma*I: the entries of A are copied as they are, then
// C(k, k) = (A(k, k) or 0 + 0i) - sigma, part by part.
SparseMatrix shifted_diagonal(const SparseMatrix& a, Complex sigma) {
    check_eq(a.nrows, a.ncols, "A.nrows == A.ncols");
    const std::uint64_t n = a.nrows;
    SparseMatrix out = start_matrix(n, n, a.nnz() + n);
    DenseColumn acc(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const ColumnEntries col = column_entries(a, j);
        for (std::size_t p = 0; p < col.rows.size(); ++p) acc.set(col.rows[p], col.values[p]);
        acc.set(j, acc.get(j) - sigma);
        acc.flush(out);
    }
    return out;
}

}  // namespace quorvane
