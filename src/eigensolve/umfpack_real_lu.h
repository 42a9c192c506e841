// src/eigensolve/umfpack_real_lu.h: UMFPACK LU of a real sparse matrix,
// solved without iterative refinement.
//
// The same analysis as the complex factorisation (automatic strategy, AMD
// ordering, row-sum scaling), in UMFPACK's real "di" interface; or, given a
// column pre-order (a nested dissection of the grid, grid_ordering.h), the
// symmetric strategy with that order in place of the minimum-degree one.  Refinement is
// off: a shift-invert iteration only needs each solve to be backward stable,
// which the pivoted LU already is, and every refinement step costs a residual
// and a second pair of triangular solves.  The Ritz pairs are checked against
// the unshifted operator afterwards, so an inaccurate solve cannot go
// unnoticed.
//
// The analysis depends on the pattern of S (and the column order and the
// controls) only, never on its values, and the numeric factorisation does
// not modify it: a process-wide cache keeps the analyses of recent patterns,
// so that a matrix whose pattern was analysed before (the same grid and walls
// at another wavelength, the next point of a sweep, a solve repeated) goes
// straight to the numeric factorisation, with the very factors a fresh
// analysis would have given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../sparse_matrix/result.h"
#include "pattern_cache.h"
#include "real_operator.h"

namespace quorvane {

// UMFPACK's record of the column ordering a factorisation used (Info[19]):
// 1 its minimum-degree one, 2 the one it was given.
inline constexpr int kUmfpackInfoOrderingUsed = 19;
inline constexpr double kUmfpackOrderingAmd = 1.0;
inline constexpr double kUmfpackOrderingGiven = 2.0;

struct UmfpackRealLu {
    RealSparseMatrix matrix;               // the factored S, kept for UMFPACK's solve
    std::array<double, 20> control{};      // UMFPACK control settings
    mutable std::array<double, 90> info{};  // statistics of the latest call
    mutable std::vector<int> solve_iwork;     // n: solve workspace
    mutable std::vector<double> solve_work;   // 5 n: solve workspace
    void* numeric = nullptr;
    std::uint64_t n = 0;

    UmfpackRealLu() = default;
    UmfpackRealLu(UmfpackRealLu&& other) noexcept;
    UmfpackRealLu& operator=(UmfpackRealLu&& other) noexcept;
    UmfpackRealLu(const UmfpackRealLu&) = delete;
    UmfpackRealLu& operator=(const UmfpackRealLu&) = delete;
    ~UmfpackRealLu();

    // Takes S over.  Any nonzero UMFPACK status fails, the singular-matrix
    // warning included.  column_order: empty, or a permutation of 0 .. n-1
    // (anything else is an InternalError).
    static Result<UmfpackRealLu> factor(RealSparseMatrix&& s, std::span<const int> column_order = {});
    // y = S^-1 b into a caller-owned y of n values (InternalError otherwise);
    // b and y must not overlap.  One solve at a time per record.
    static Status solve_into(const UmfpackRealLu& lu, std::span<const double> b, std::span<double> y);
};

// The cache of symbolic analyses: at most kRealSymbolicCacheEntries patterns
// and kRealSymbolicCacheBytes bytes (patterns and analyses together), the
// least recently used dropped first.  Safe to use from several threads.
inline constexpr std::size_t kRealSymbolicCacheEntries = 32;
inline constexpr std::size_t kRealSymbolicCacheBytes = std::size_t{64} << 20;

using RealSymbolicCacheStats = PatternCacheStats;

RealSymbolicCacheStats real_symbolic_cache_stats();
// Drops every analysis held (those in use stay alive until their factorisation ends).
void clear_real_symbolic_cache();

}  // namespace quorvane
