// tests/cpp/matrix_probe.h: reading small sparse matrices back in tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sparse_matrix/sparse_matrix.h"

namespace quorvane_test {

using quorvane::Complex;
using quorvane::SparseMatrix;
using EntryMap = std::map<std::pair<std::uint64_t, std::uint64_t>, Complex>;

// Every stored entry, keyed by (row, column).
inline EntryMap stored_entries(const SparseMatrix& m) {
    EntryMap out;
    for (std::uint64_t j = 0; j < m.ncols; ++j) {
        for (std::uint64_t p = m.col_ptr[j]; p < m.col_ptr[j + 1]; ++p) out[{m.row_indices[p], j}] = m.values[p];
    }
    return out;
}

// Row-major dense copy; absent entries are 0.
struct Dense {
    std::uint64_t rows = 0, cols = 0;
    std::vector<Complex> a;
    Complex& at(std::uint64_t r, std::uint64_t c) { return a[r * cols + c]; }
    Complex at(std::uint64_t r, std::uint64_t c) const { return a[r * cols + c]; }
};

inline Dense to_dense(const SparseMatrix& m) {
    Dense d{m.nrows, m.ncols, std::vector<Complex>(m.nrows * m.ncols)};
    for (const auto& [rc, v] : stored_entries(m)) d.at(rc.first, rc.second) = v;
    return d;
}

// Block (br, bc) of size n x n.
inline Dense block_of(const Dense& d, std::uint64_t n, std::uint64_t br, std::uint64_t bc) {
    Dense out{n, n, std::vector<Complex>(n * n)};
    for (std::uint64_t r = 0; r < n; ++r)
        for (std::uint64_t c = 0; c < n; ++c) out.at(r, c) = d.at(br * n + r, bc * n + c);
    return out;
}

// max |a - b| over all entries, relative to max(1, max |b|); NaN if any
// difference is NaN, so a tolerance check fails on it.
inline double relative_difference(const Dense& a, const Dense& b) {
    if (a.rows != b.rows || a.cols != b.cols) return 1e300;
    double diff = 0.0, size = 1.0;
    for (std::size_t i = 0; i < a.a.size(); ++i) {
        const double e = quorvane::abs(a.a[i] - b.a[i]);
        if (!(e <= diff)) diff = e;
        size = std::max(size, quorvane::abs(b.a[i]));
    }
    return diff / size;
}

}  // namespace quorvane_test
