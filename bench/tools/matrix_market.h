// bench/tools/matrix_market.h: a sparse matrix as a Matrix Market text file.
//
// Coordinate format, complex general, one-based indices, entries column by
// column in the stored order; 17 significant digits read back to the same
// double.  Opening and closing the file (and what a failure means) is left
// to the calling program.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sparse_matrix/sparse_matrix.h"

namespace quorvane {

inline void print_matrix_market(std::FILE* f, const SparseMatrix& a) {
    std::fprintf(f, "%%%%MatrixMarket matrix coordinate complex general\n%llu %llu %llu\n",
                 static_cast<unsigned long long>(a.nrows), static_cast<unsigned long long>(a.ncols),
                 static_cast<unsigned long long>(a.nnz()));
    for (std::uint64_t j = 0; j < a.ncols; ++j) {
        for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            std::fprintf(f, "%llu %llu %.17g %.17g\n", static_cast<unsigned long long>(a.row_indices[p] + 1),
                         static_cast<unsigned long long>(j + 1), a.values[p].re, a.values[p].im);
        }
    }
}

}  // namespace quorvane
