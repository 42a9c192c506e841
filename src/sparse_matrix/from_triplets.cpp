// src/sparse_matrix/from_triplets.cpp: A(row, col) = sum of the triplet values at (row, col), in list order.
//
// The triplets are bucketed by column with a stable counting sort (counts, a
// cumulative sum, a scatter), so each column sees its triplets in list order.
// A column whose rows come out strictly increasing (the usual case: block
// joins append whole sorted columns) is copied straight, each value as
// 0 + v; any other column is summed in the dense accumulator.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "dense_column.h"
#include "internal_error.h"
#include "sparse_matrix.h"

namespace quorvane {

SparseMatrix from_triplets(std::uint64_t rows, std::uint64_t cols, std::vector<Triplet> triplets) {
    // --- count the nonzero triplets of every column, checking each in list order
    std::vector<std::uint64_t> end(cols + 1, 0);  // after the scatter: end[j] = one past column j's bucket
    for (const Triplet& t : triplets) {
        check(t.row < rows, "row < rows");
        check(t.col < cols, "col < cols");
        if (!is_zero(t.value)) ++end[t.col + 1];
    }
    for (std::uint64_t j = 0; j < cols; ++j) end[j + 1] += end[j];
    const std::uint64_t total = end[cols];

    // --- stable scatter into column buckets; end[j] moves from bucket start to bucket end
    std::vector<std::uint64_t> bucket_row(total);
    std::vector<Complex> bucket_value(total);
    for (const Triplet& t : triplets) {
        if (is_zero(t.value)) continue;
        const std::uint64_t p = end[t.col]++;
        bucket_row[p] = t.row;
        bucket_value[p] = t.value;
    }
    std::vector<Triplet>().swap(triplets);

    // --- compress: column j is bucket [begin, end[j]) with begin = end[j - 1]
    SparseMatrix out = start_matrix(rows, cols, total);
    std::optional<DenseColumn> acc;
    std::uint64_t begin = 0;
    for (std::uint64_t j = 0; j < cols; ++j) {
        const std::uint64_t stop = end[j];
        bool increasing = true;
        for (std::uint64_t p = begin + 1; p < stop && increasing; ++p) increasing = bucket_row[p - 1] < bucket_row[p];
        if (increasing) {
            for (std::uint64_t p = begin; p < stop; ++p) {
                const Complex v = Complex{} + bucket_value[p];  // a single contribution: 0 + v
                if (is_zero(v)) continue;
                out.row_indices.push_back(bucket_row[p]);
                out.values.push_back(v);
            }
            out.col_ptr.push_back(out.row_indices.size());
        } else {
            if (!acc) acc.emplace(rows);
            for (std::uint64_t p = begin; p < stop; ++p) acc->add(bucket_row[p], bucket_value[p]);
            acc->flush(out);
        }
        begin = stop;
    }
    return out;
}

}  // namespace quorvane
