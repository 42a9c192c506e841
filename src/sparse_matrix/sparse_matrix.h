// src/sparse_matrix/sparse_matrix.h: the one complex sparse matrix of the core.
//
// Compressed sparse column storage.  Matrices are never edited in place: every
// operation reads its operands and returns a new matrix.  Every matrix built by
// the constructors and by add/sub/matmul/block_2x2/block_grid satisfies
//   1. rows strictly increasing within each column,
//   2. no stored value is zero (both parts == 0.0; -0.0 is zero, NaN is not),
//   3. col_ptr has ncols + 1 nondecreasing entries, col_ptr[0] = 0.
// scale() keeps the structure of its operand, so a matrix scaled by zero keeps
// its positions as explicit zeros; every operation accepts such a matrix.
//
// Summation order is part of the contract: an entry that several terms reach
// is (((0 + t1) + t2) + ...) in the order the operation names, and a sum that
// comes out exactly zero is not stored.  That order decides bit-exact values
// and the stored-entry count reported to Python.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "complex.h"

namespace quorvane {

struct SparseMatrix {
    std::vector<std::uint64_t> col_ptr{0};   // size ncols + 1; column j is [col_ptr[j], col_ptr[j+1])
    std::vector<std::uint64_t> row_indices;  // size nnz; row of each stored entry
    std::vector<Complex> values;             // size nnz; value of each stored entry
    std::uint64_t nrows = 0;
    std::uint64_t ncols = 0;

    std::uint64_t nnz() const { return col_ptr.empty() ? 0 : col_ptr.back(); }
};

struct Triplet {
    std::uint64_t row;
    std::uint64_t col;
    Complex value;
};

// An ordered map from row index to value, iterated in ascending row order:
// a flat vector of (row, value) with strictly increasing rows.
using ColumnMap = std::vector<std::pair<std::uint64_t, Complex>>;

struct ColumnEntries {
    std::span<const std::uint64_t> rows;
    std::span<const Complex> values;
};

// ---- construction ---------------------------------------------------------

// Duplicate (row, col) pairs are summed in list order; zero-valued triplets are
// skipped after their indices are checked ("assertion failed: row < rows",
// "assertion failed: col < cols").
SparseMatrix from_triplets(std::uint64_t rows, std::uint64_t cols, std::vector<Triplet> triplets);

// One map per column (count checked); entries whose value is zero are dropped.
SparseMatrix from_column_maps(std::uint64_t rows, std::uint64_t cols, std::vector<ColumnMap> maps);

// Rows and values of column j, ascending rows.  j >= ncols is an index stop.
ColumnEntries column_entries(const SparseMatrix& a, std::uint64_t j);

// n x n matrix with `values` on the diagonal; zero values are not stored.
SparseMatrix diagonal(std::span<const Complex> values);

// n x n matrix with no stored entry.
SparseMatrix empty_square(std::uint64_t n);

// A - sigma*I for square A; a diagonal entry equal to sigma is not stored.
SparseMatrix shifted_diagonal(const SparseMatrix& a, Complex sigma);

// ---- algebra --------------------------------------------------------------

SparseMatrix add(const SparseMatrix& a, const SparseMatrix& b);     // A + B, entry (0 + a) + b
SparseMatrix sub(const SparseMatrix& a, const SparseMatrix& b);     // add(A, scale(B, -1))
SparseMatrix scale(const SparseMatrix& a, Complex alpha);           // alpha*A, structure kept
SparseMatrix matmul(const SparseMatrix& a, const SparseMatrix& b);  // A*B
std::vector<Complex> matvec(const SparseMatrix& a, std::span<const Complex> x);  // y = A*x

// [[tl, tr], [bl, br]]
SparseMatrix block_2x2(const SparseMatrix& tl, const SparseMatrix& tr, const SparseMatrix& bl,
                       const SparseMatrix& br);

// Block (r, c) is *blocks[r][c]; heights from column 0, widths from row 0.
SparseMatrix block_grid(const std::vector<std::vector<const SparseMatrix*>>& blocks);

}  // namespace quorvane
