// src/sparse_matrix/from_column_maps.cpp: CSC arrays from one ordered (row -> value) map per column.
//
// Values are copied bit for bit; an entry whose value is zero (both parts
// == 0.0) is dropped.  Row indices are the caller's to guarantee against
// `rows`; their strict increase within a map is what makes a map ordered,
// and is checked.
#include <cstdint>
#include <utility>
#include <vector>

#include "dense_column.h"
#include "internal_error.h"
#include "sparse_matrix.h"

namespace quorvane {

SparseMatrix from_column_maps(std::uint64_t rows, std::uint64_t cols, std::vector<ColumnMap> maps) {
    check_eq(maps.size(), cols, "maps.size() == cols");
    std::uint64_t total = 0;
    for (const ColumnMap& m : maps) total += m.size();

    SparseMatrix out = start_matrix(rows, cols, total);
    for (ColumnMap& m : maps) {
        for (std::size_t p = 0; p < m.size(); ++p) {
            check(p == 0 || m[p - 1].first < m[p].first, "column map rows strictly increasing");
            if (is_zero(m[p].second)) continue;
            out.row_indices.push_back(m[p].first);
            out.values.push_back(m[p].second);
        }
        out.col_ptr.push_back(out.row_indices.size());
        ColumnMap().swap(m);
    }
    return out;
}

// Column j of A: rows A.row_indices[col_ptr[j] .. col_ptr[j+1]) and the matching values.
ColumnEntries column_entries(const SparseMatrix& a, std::uint64_t j) {
    check_index(j, a.col_ptr.size());
    check_index(j + 1, a.col_ptr.size());
    const std::uint64_t begin = a.col_ptr[j];
    const std::uint64_t end = a.col_ptr[j + 1];
    check(begin <= end, "col_ptr[j] <= col_ptr[j + 1]");
    check(end <= a.row_indices.size() && end <= a.values.size(), "col_ptr[j + 1] <= stored entry count");
    return {std::span<const std::uint64_t>(a.row_indices.data() + begin, end - begin),
            std::span<const Complex>(a.values.data() + begin, end - begin)};
}

}  // namespace quorvane
