// src/sparse_matrix/matvec.cpp: y = A*x.
//
// A column whose x(j) is zero is skipped whole, so an infinite or NaN stored
// value never reaches y through a zero coefficient.
#include <cstdint>
#include <span>
#include <vector>

#include "internal_error.h"
#include "sparse_matrix.h"

namespace quorvane {

std::vector<Complex> matvec(const SparseMatrix& a, std::span<const Complex> x) {
    check_eq(x.size(), a.ncols, "x.size() == A.ncols");
    std::vector<Complex> y(a.nrows);
    for (std::uint64_t j = 0; j < a.ncols; ++j) {
        const Complex xj = x[j];
        if (is_zero(xj)) continue;
        const ColumnEntries col = column_entries(a, j);
        for (std::size_t p = 0; p < col.rows.size(); ++p) {
            const std::uint64_t i = col.rows[p];
            check_index(i, a.nrows);
            y[i] += col.values[p] * xj;  // y(i) = y(i) + A(i, j)*x(j)
        }
    }
    return y;
}

}  // namespace quorvane
