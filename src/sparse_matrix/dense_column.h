// src/sparse_matrix/dense_column.h: dense accumulator for building one CSC column at a time.
//
// The column maps of the construction path are realised as a dense value
// array over all rows plus the list of rows touched in the current column.
// An entry reached several times holds (((0 + t1) + t2) + ...) in call order,
// exactly as an ordered map that inserts 0 + 0i on first contact would.  When
// the column is closed its touched rows are sorted (they are few), the nonzero
// values are appended in ascending row order, and the workspace is cleared only
// over the touched rows, so a column costs its own entries, not nrows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "complex.h"
#include "internal_error.h"
#include "sparse_matrix.h"

namespace quorvane {

class DenseColumn {
public:
    explicit DenseColumn(std::uint64_t nrows) : value_(nrows), seen_(nrows, 0) {}

    // x(row) = x(row) + v, with x(row) = 0 + 0i when the row is new to the column.
    void add(std::uint64_t row, Complex v) {
        touch(row);
        value_[row] += v;
    }

    // x(row) = v (an insert, not a sum: v keeps its exact bits).
    void set(std::uint64_t row, Complex v) {
        touch(row);
        value_[row] = v;
    }

    // x(row), 0 + 0i when the row is not in the column yet.
    Complex get(std::uint64_t row) const {
        check(row < value_.size(), "row < rows");
        return value_[row];
    }

    // Appends the nonzero entries of the column to out in ascending row order,
    // closes the column in out.col_ptr and clears the workspace.
    void flush(SparseMatrix& out) {
        if (!std::is_sorted(touched_.begin(), touched_.end())) std::sort(touched_.begin(), touched_.end());
        for (std::uint64_t row : touched_) {
            const Complex v = value_[row];
            if (!is_zero(v)) {
                out.row_indices.push_back(row);
                out.values.push_back(v);
            }
            value_[row] = Complex{};
            seen_[row] = 0;
        }
        touched_.clear();
        out.col_ptr.push_back(out.row_indices.size());
    }

private:
    void touch(std::uint64_t row) {
        check(row < value_.size(), "row < rows");
        if (!seen_[row]) {
            seen_[row] = 1;
            touched_.push_back(row);
        }
    }

    std::vector<Complex> value_;         // size nrows; 0 + 0i outside the current column
    std::vector<unsigned char> seen_;    // size nrows; 1 for the rows touched in the current column
    std::vector<std::uint64_t> touched_; // rows touched in the current column, first-contact order
};

// An empty rows x cols result with room for `capacity` entries; columns are
// appended with DenseColumn::flush or by hand, closing each in col_ptr.
inline SparseMatrix start_matrix(std::uint64_t rows, std::uint64_t cols, std::uint64_t capacity) {
    SparseMatrix out;
    out.nrows = rows;
    out.ncols = cols;
    out.col_ptr.reserve(cols + 1);
    out.row_indices.reserve(capacity);
    out.values.reserve(capacity);
    return out;
}

}  // namespace quorvane
