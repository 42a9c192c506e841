// src/sparse_matrix/scale.cpp: C = alpha*A, with the structure of A kept (zeros included).
#include "sparse_matrix.h"

namespace quorvane {

SparseMatrix scale(const SparseMatrix& a, Complex alpha) {
    SparseMatrix out;
    out.col_ptr = a.col_ptr;
    out.row_indices = a.row_indices;
    out.values.resize(a.values.size());
    for (std::size_t p = 0; p < a.values.size(); ++p) out.values[p] = a.values[p] * alpha;
    out.nrows = a.nrows;
    out.ncols = a.ncols;
    return out;
}

}  // namespace quorvane
