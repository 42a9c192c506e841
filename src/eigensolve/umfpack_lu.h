// src/eigensolve/umfpack_lu.h: UMFPACK LU of a complex sparse matrix.
//
// The matrix is handed over in the packed complex layout (real and imaginary
// parts interleaved, separate imaginary array null), factored with automatic
// strategy, AMD ordering and row-sum scaling, and solved with the system S*y = b
// and UMFPACK's default iterative refinement.  The Symbolic and Numeric objects
// are owned by the record and freed when it is dropped, on every path.  The
// solve works in the record's own workspace, so repeated solves (one per
// operator application of an eigen iteration) allocate nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "../sparse_matrix/complex.h"
#include "../sparse_matrix/result.h"
#include "../sparse_matrix/sparse_matrix.h"

namespace quorvane {

struct UmfpackLu {
    std::vector<int> ap;                   // column pointers, n + 1
    std::vector<int> ai;                   // row indices, nnz, increasing within a column
    std::vector<Complex> ax;               // values, nnz: the packed layout (re, im side by side)
    std::array<double, 20> control{};      // UMFPACK control settings
    mutable std::array<double, 90> info{};  // UMFPACK statistics of the latest call (a solve updates it)
    mutable std::vector<int> solve_iwork;     // n: solve workspace
    mutable std::vector<double> solve_work;   // 10 n: solve workspace with refinement
    void* symbolic = nullptr;
    void* numeric = nullptr;
    std::uint64_t n = 0;
    std::uint64_t nnz = 0;
    bool symbolic_done = false;
    bool numeric_done = false;

    UmfpackLu() = default;
    UmfpackLu(UmfpackLu&& other) noexcept;
    UmfpackLu& operator=(UmfpackLu&& other) noexcept;
    UmfpackLu(const UmfpackLu&) = delete;
    UmfpackLu& operator=(const UmfpackLu&) = delete;
    ~UmfpackLu();

    static Result<UmfpackLu> factor(const SparseMatrix& matrix);
    // The same factorisation of a matrix the caller gives up: its values
    // become UMFPACK's value array as they are, and its index arrays are
    // released once converted, before the analysis starts.
    static Result<UmfpackLu> factor(SparseMatrix&& matrix);
    static Result<std::vector<Complex>> solve(const UmfpackLu& lu, std::span<const Complex> b);
    // The same solve into a caller-owned buffer of exactly n values (an
    // InternalError otherwise); b and y must not overlap.  Uses the record's
    // workspace: one solve at a time per record.
    static Status solve_into(const UmfpackLu& lu, std::span<const Complex> b, std::span<Complex> y);
};

// Positions in UmfpackLu::info of the statistics a benchmark reports (checked
// against UMFPACK's own names where the library header is visible).
inline constexpr int kUmfpackInfoLowerNonzeros = 43;    // entries of L, diagonal included
inline constexpr int kUmfpackInfoUpperNonzeros = 44;    // entries of U, diagonal included
inline constexpr int kUmfpackInfoRefinementSteps = 80;  // refinement steps of the latest solve

}  // namespace quorvane
