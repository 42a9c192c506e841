// src/eigensolve/klu_real_lu.h: KLU's LU of a real sparse matrix, for the
// small operators of the real path.
//
// KLU factors column by column (left-looking, each column's sparse
// triangular solve found by a depth-first search) where UMFPACK assembles
// frontal matrices and hands them to the BLAS.  On the few thousand
// unknowns of a pre-solve or a first level the fronts are too small for the
// BLAS to pay for their assembly: with the same minimum-degree order (AMD
// on S + S^T, the factors then hold the same number of entries) KLU factors
// the diagonal-medium operators 1.9-2.4x faster at 400-1,000 unknowns and
// 1.3x at 2,400, and solves 1.2-1.4x faster; from about 5,000 unknowns on
// UMFPACK's dense kernels win (bench/tools/bench_symbolic).  Partial
// pivoting with KLU's diagonal preference (threshold 0.001) and row scaling
// by the largest entry; no block triangular form (a grid operator is one
// irreducible block).  No refinement, as the UMFPACK real LU: the Ritz pairs
// are checked against the operator afterwards.
//
// KLU's analysis (the ordering, and the factors' estimated sizes) depends on
// the pattern of S and the given order only, and its factorisation only
// reads it: as for UMFPACK's, a process-wide cache keeps the analyses of
// recent patterns, and a matrix whose pattern was analysed before is
// factored straight away, into the factors a fresh analysis gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "../sparse_matrix/result.h"
#include "pattern_cache.h"
#include "real_operator.h"

namespace quorvane {

struct KluRealLu {
    RealSparseMatrix matrix;          // the factored S
    void* common = nullptr;           // klu_common, owned
    std::shared_ptr<void> symbolic;   // klu_symbolic, shared with the cache
    void* numeric = nullptr;          // klu_numeric, owned
    std::uint64_t n = 0;

    KluRealLu() = default;
    KluRealLu(KluRealLu&& other) noexcept;
    KluRealLu& operator=(KluRealLu&& other) noexcept;
    KluRealLu(const KluRealLu&) = delete;
    KluRealLu& operator=(const KluRealLu&) = delete;
    ~KluRealLu();

    // Takes S over.  A singular S (KLU's status KLU_SINGULAR) or any other
    // failure is an error.  column_order: empty (AMD), or a permutation of
    // 0 .. n-1 used as both row and column pre-order (anything else is an
    // InternalError).
    static Result<KluRealLu> factor(RealSparseMatrix&& s, std::span<const int> column_order = {});
    // y = S^-1 b into a caller-owned y of n values (InternalError otherwise);
    // b and y must not overlap.  One solve at a time per record.
    static Status solve_into(const KluRealLu& lu, std::span<const double> b, std::span<double> y);
};

// The cache of KLU analyses: at most kKluSymbolicCacheEntries patterns and
// kKluSymbolicCacheBytes bytes, the least recently used dropped first.  Safe
// to use from several threads.
inline constexpr std::size_t kKluSymbolicCacheEntries = 32;
inline constexpr std::size_t kKluSymbolicCacheBytes = std::size_t{16} << 20;

using KluSymbolicCacheStats = PatternCacheStats;

KluSymbolicCacheStats klu_symbolic_cache_stats();
// Drops every analysis held (those in use stay alive until their factorisation ends).
void clear_klu_symbolic_cache();

}  // namespace quorvane
