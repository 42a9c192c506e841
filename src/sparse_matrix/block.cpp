// src/sparse_matrix/block.cpp: C = [TL TR; BL BR], and C = [B(r, c)] for a grid of blocks.
//
// A join is defined as listing every stored entry (i, j, v) of every block,
// column by column, at its shifted place (i + row offset, j + column offset)
// and building the result with from_triplets.  When every block has strictly
// increasing rows inside its own row range (which every constructed matrix
// has) that list holds, per result column, the blocks' columns one after the
// other in ascending row ranges, with no position reached twice; from_triplets
// then stores each value as 0 + v unless it is zero.  The join writes exactly
// that directly, column by column, without the intermediate list.  A block
// breaking the row order takes the literal triplet path.
#include <cstdint>
#include <utility>
#include <vector>

#include "dense_column.h"
#include "internal_error.h"
#include "sparse_matrix.h"

namespace quorvane {

namespace {

using Grid = std::vector<std::vector<const SparseMatrix*>>;

// Rows strictly increasing in every column and all below nrows.
bool rows_ordered(const SparseMatrix& m) {
    for (std::uint64_t j = 0; j < m.ncols; ++j) {
        const ColumnEntries col = column_entries(m, j);
        for (std::size_t p = 0; p < col.rows.size(); ++p)
            if (col.rows[p] >= m.nrows || (p > 0 && col.rows[p - 1] >= col.rows[p])) return false;
    }
    return true;
}

// The literal definition: all entries as shifted triplets, block rows then blocks in order.
SparseMatrix join_by_triplets(const Grid& blocks, std::uint64_t rows, std::uint64_t cols, std::uint64_t stored) {
    std::vector<Triplet> triplets;
    triplets.reserve(stored);
    std::uint64_t row_offset = 0;
    for (const auto& block_row : blocks) {
        std::uint64_t col_offset = 0;
        for (const SparseMatrix* block : block_row) {
            for (std::uint64_t j = 0; j < block->ncols; ++j) {
                const ColumnEntries col = column_entries(*block, j);
                for (std::size_t p = 0; p < col.rows.size(); ++p)
                    triplets.push_back({col.rows[p] + row_offset, j + col_offset, col.values[p]});
            }
            col_offset += block->ncols;
        }
        row_offset += block_row[0]->nrows;
    }
    return from_triplets(rows, cols, std::move(triplets));
}

// Joins a grid whose sizes have been checked: heights from block column 0, widths from block row 0.
SparseMatrix join(const Grid& blocks) {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t stored = 0;
    bool ordered = true;
    for (const auto& block_row : blocks) {
        rows += block_row[0]->nrows;
        for (const SparseMatrix* block : block_row) {
            stored += block->nnz();
            ordered = ordered && rows_ordered(*block);
        }
    }
    for (const SparseMatrix* block : blocks[0]) cols += block->ncols;
    if (!ordered) return join_by_triplets(blocks, rows, cols, stored);

    // C(:, col_offset + j) = [B(0, c)(:, j); B(1, c)(:, j); ...], each value as 0 + v.
    SparseMatrix out = start_matrix(rows, cols, stored);
    for (std::size_t c = 0; c < blocks[0].size(); ++c) {
        for (std::uint64_t j = 0; j < blocks[0][c]->ncols; ++j) {
            std::uint64_t row_offset = 0;
            for (const auto& block_row : blocks) {
                const ColumnEntries col = column_entries(*block_row[c], j);
                for (std::size_t p = 0; p < col.rows.size(); ++p) {
                    const Complex v = Complex{} + col.values[p];
                    if (is_zero(v)) continue;
                    out.row_indices.push_back(col.rows[p] + row_offset);
                    out.values.push_back(v);
                }
                row_offset += block_row[0]->nrows;
            }
            out.col_ptr.push_back(out.row_indices.size());
        }
    }
    return out;
}

}  // namespace

SparseMatrix block_2x2(const SparseMatrix& tl, const SparseMatrix& tr, const SparseMatrix& bl,
                       const SparseMatrix& br) {
    check_eq(tl.nrows, tr.nrows, "TL.nrows == TR.nrows");
    check_eq(bl.nrows, br.nrows, "BL.nrows == BR.nrows");
    check_eq(tl.ncols, bl.ncols, "TL.ncols == BL.ncols");
    check_eq(tr.ncols, br.ncols, "TR.ncols == BR.ncols");
    return join({{&tl, &tr}, {&bl, &br}});
}

SparseMatrix block_grid(const Grid& blocks) {
    check(!blocks.empty(), "!blocks.is_empty()");
    check(!blocks[0].empty(), "!blocks[0].is_empty()");
    const std::size_t block_cols = blocks[0].size();
    bool rectangular = true;
    for (const auto& block_row : blocks) rectangular = rectangular && block_row.size() == block_cols;
    check(rectangular, "every block row has block_cols blocks");
    for (const auto& block_row : blocks)
        for (const SparseMatrix* block : block_row) check(block != nullptr, "every block is a matrix");

    // Every block must match the height of its block row and the width of its block column.
    for (const auto& block_row : blocks) {
        for (std::size_t c = 0; c < block_cols; ++c) {
            check_eq(block_row[c]->nrows, block_row[0]->nrows, "block nrows == block row height");
            check_eq(block_row[c]->ncols, blocks[0][c]->ncols, "block ncols == block column width");
        }
    }
    return join(blocks);
}

}  // namespace quorvane
