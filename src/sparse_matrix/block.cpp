// src/sparse_matrix/block.cpp: C = [TL TR; BL BR], and C = [B(r, c)] for a grid of blocks.
//
// Both joins list every stored entry of every block, column by column, at its
// shifted position and hand the list to from_triplets, which drops zeros.
#include <cstdint>
#include <utility>
#include <vector>

#include "internal_error.h"
#include "sparse_matrix.h"

namespace quorvane {

namespace {

// Appends (i + row_offset, j + col_offset, v) for every stored entry (i, j, v) of `block`.
void append_block(const SparseMatrix& block, std::uint64_t row_offset, std::uint64_t col_offset,
                  std::vector<Triplet>& triplets) {
    for (std::uint64_t j = 0; j < block.ncols; ++j) {
        const ColumnEntries col = column_entries(block, j);
        for (std::size_t p = 0; p < col.rows.size(); ++p)
            triplets.push_back({col.rows[p] + row_offset, j + col_offset, col.values[p]});
    }
}

}  // namespace

SparseMatrix block_2x2(const SparseMatrix& tl, const SparseMatrix& tr, const SparseMatrix& bl,
                       const SparseMatrix& br) {
    check_eq(tl.nrows, tr.nrows, "TL.nrows == TR.nrows");
    check_eq(bl.nrows, br.nrows, "BL.nrows == BR.nrows");
    check_eq(tl.ncols, bl.ncols, "TL.ncols == BL.ncols");
    check_eq(tr.ncols, br.ncols, "TR.ncols == BR.ncols");

    std::vector<Triplet> triplets;
    triplets.reserve(tl.nnz() + tr.nnz() + bl.nnz() + br.nnz());
    append_block(tl, 0, 0, triplets);
    append_block(tr, 0, tl.ncols, triplets);
    append_block(bl, tl.nrows, 0, triplets);
    append_block(br, tl.nrows, tl.ncols, triplets);
    return from_triplets(tl.nrows + bl.nrows, tl.ncols + tr.ncols, std::move(triplets));
}

SparseMatrix block_grid(const std::vector<std::vector<const SparseMatrix*>>& blocks) {
    check(!blocks.empty(), "!blocks.is_empty()");
    check(!blocks[0].empty(), "!blocks[0].is_empty()");
    const std::size_t block_cols = blocks[0].size();
    bool rectangular = true;
    for (const auto& row : blocks) rectangular = rectangular && row.size() == block_cols;
    check(rectangular, "every block row has block_cols blocks");
    for (const auto& row : blocks)
        for (const SparseMatrix* block : row) check(block != nullptr, "every block is a matrix");

    // Heights from block column 0, widths from block row 0; every block must fit both.
    std::uint64_t total_rows = 0;
    std::uint64_t total_cols = 0;
    std::uint64_t stored = 0;
    for (const SparseMatrix* block : blocks[0]) total_cols += block->ncols;
    for (const auto& row : blocks) {
        const std::uint64_t height = row[0]->nrows;
        for (std::size_t c = 0; c < block_cols; ++c) {
            check_eq(row[c]->nrows, height, "block nrows == block row height");
            check_eq(row[c]->ncols, blocks[0][c]->ncols, "block ncols == block column width");
            stored += row[c]->nnz();
        }
        total_rows += height;
    }

    std::vector<Triplet> triplets;
    triplets.reserve(stored);
    std::uint64_t row_offset = 0;
    for (const auto& row : blocks) {
        std::uint64_t col_offset = 0;
        for (const SparseMatrix* block : row) {
            append_block(*block, row_offset, col_offset, triplets);
            col_offset += block->ncols;
        }
        row_offset += row[0]->nrows;
    }
    return from_triplets(total_rows, total_cols, std::move(triplets));
}

}  // namespace quorvane
