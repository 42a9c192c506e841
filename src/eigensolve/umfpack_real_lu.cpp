// src/eigensolve/umfpack_real_lu.cpp: S = P R\ L U Q by UMFPACK, real entries, no refinement,
// the symbolic analysis of a pattern met before taken from the cache.
#include "umfpack_real_lu.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <umfpack.h>

#include "../sparse_matrix/internal_error.h"
#include "lu_memory.h"
#include "pattern_cache.h"

namespace quorvane {

static_assert(kUmfpackInfoOrderingUsed == UMFPACK_ORDERING_USED);
static_assert(kUmfpackOrderingAmd == UMFPACK_ORDERING_AMD && kUmfpackOrderingGiven == UMFPACK_ORDERING_GIVEN);

namespace {

// One symbolic analysis, freed when the last factorisation using it and the
// cache have both let go of it.
struct SymbolicHandle {
    void* symbolic = nullptr;
    SymbolicHandle() = default;
    SymbolicHandle(const SymbolicHandle&) = delete;
    SymbolicHandle& operator=(const SymbolicHandle&) = delete;
    ~SymbolicHandle() {
        if (symbolic != nullptr) umfpack_di_free_symbolic(&symbolic);
    }
};

// What a factorisation takes from a kept analysis: the analysis itself and its
// statistics, as the factorisation reports them.  (The controls follow from
// whether an order was given, so the cache's key needs nothing more.)
struct KeptAnalysis {
    std::array<double, 90> info{};
    std::shared_ptr<SymbolicHandle> symbolic;
};

PatternCache<KeptAnalysis>& symbolic_cache() {
    static PatternCache<KeptAnalysis> cache(kRealSymbolicCacheEntries, kRealSymbolicCacheBytes);
    return cache;
}

// The cached analysis of m's pattern, with its statistics copied into info;
// nothing on a miss.
std::shared_ptr<SymbolicHandle> find_analysis(const RealSparseMatrix& m, std::span<const int> column_order,
                                              std::array<double, 90>& info) {
    std::optional<KeptAnalysis> kept = symbolic_cache().find(m, column_order);
    if (!kept) return nullptr;
    info = kept->info;
    return std::move(kept->symbolic);
}

void keep_analysis(const RealSparseMatrix& m, std::span<const int> column_order, const std::array<double, 90>& info,
                   std::shared_ptr<SymbolicHandle> symbolic) {
    const double units = info[UMFPACK_SYMBOLIC_SIZE] * info[UMFPACK_SIZE_OF_UNIT];
    if (!(units >= 0.0) || units > static_cast<double>(kRealSymbolicCacheBytes)) {
        return;  // too large to keep (or its size unknown): analysed afresh each time
    }
    symbolic_cache().keep(m, column_order, KeptAnalysis{info, std::move(symbolic)}, static_cast<std::size_t>(units));
}

}  // namespace

RealSymbolicCacheStats real_symbolic_cache_stats() { return symbolic_cache().stats(); }

void clear_real_symbolic_cache() { symbolic_cache().clear(); }

UmfpackRealLu::UmfpackRealLu(UmfpackRealLu&& other) noexcept
    : matrix(std::move(other.matrix)),
      control(other.control),
      info(other.info),
      solve_iwork(std::move(other.solve_iwork)),
      solve_work(std::move(other.solve_work)),
      numeric(std::exchange(other.numeric, nullptr)),
      n(std::exchange(other.n, 0)) {}

UmfpackRealLu& UmfpackRealLu::operator=(UmfpackRealLu&& other) noexcept {
    if (this != &other) {
        UmfpackRealLu dropped(std::move(*this));
        matrix = std::move(other.matrix);
        control = other.control;
        info = other.info;
        solve_iwork = std::move(other.solve_iwork);
        solve_work = std::move(other.solve_work);
        numeric = std::exchange(other.numeric, nullptr);
        n = std::exchange(other.n, 0);
    }
    return *this;
}

UmfpackRealLu::~UmfpackRealLu() {
    if (numeric != nullptr) umfpack_di_free_numeric(&numeric);
}

Result<UmfpackRealLu> UmfpackRealLu::factor(RealSparseMatrix&& s, std::span<const int> column_order) {
    if (s.n == 0 || s.nnz() == 0) return Error{"UMFPACK needs a nonempty matrix"};
    check_eq(s.col_ptr.size(), s.n + 1, "col_ptr.size() == n + 1");
    UmfpackRealLu lu;
    lu.n = s.n;
    lu.matrix = std::move(s);

    umfpack_di_defaults(lu.control.data());
    lu.control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_AUTO;
    lu.control[UMFPACK_ORDERING] = UMFPACK_ORDERING_AMD;
    lu.control[UMFPACK_SCALE] = UMFPACK_SCALE_SUM;
    lu.control[UMFPACK_PRL] = 0;
    lu.control[UMFPACK_IRSTEP] = 0;

    const int ni = static_cast<int>(lu.n);
    const RealSparseMatrix& m = lu.matrix;
    if (!column_order.empty()) {
        check_eq(column_order.size(), lu.n, "column order length == n");
        std::vector<char> seen(lu.n, 0);
        for (const int j : column_order) {
            check(j >= 0 && static_cast<std::uint64_t>(j) < lu.n && seen[static_cast<std::size_t>(j)] == 0,
                  "column order is a permutation");
            seen[static_cast<std::size_t>(j)] = 1;
        }
        // The grid's operators are near-symmetric in pattern (the automatic
        // strategy picks the symmetric one for them anyway): the symmetric
        // strategy keeps the given order and prefers diagonal pivots.
        lu.control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_SYMMETRIC;
        lu.control[UMFPACK_ORDERING] = UMFPACK_ORDERING_GIVEN;
    }
    // The analysis's and the factorisation's large blocks come from the pool
    // of the previous factorisations (lu_memory.h).
    const LuMemoryScope memory;
    std::shared_ptr<SymbolicHandle> analysis = find_analysis(m, column_order, lu.info);
    if (!analysis) {
        analysis = std::make_shared<SymbolicHandle>();
        int status = 0;
        if (column_order.empty()) {
            status = umfpack_di_symbolic(ni, ni, m.col_ptr.data(), m.row_indices.data(), m.values.data(),
                                         &analysis->symbolic, lu.control.data(), lu.info.data());
        } else {
            status = umfpack_di_qsymbolic(ni, ni, m.col_ptr.data(), m.row_indices.data(), m.values.data(),
                                          column_order.data(), &analysis->symbolic, lu.control.data(),
                                          lu.info.data());
        }
        if (status != UMFPACK_OK) {
            return Error{"UMFPACK symbolic analysis failed with status=" + std::to_string(status)};
        }
        keep_analysis(m, column_order, lu.info, analysis);
    }
    const int status = umfpack_di_numeric(m.col_ptr.data(), m.row_indices.data(), m.values.data(),
                                          analysis->symbolic, &lu.numeric, lu.control.data(), lu.info.data());
    if (status != UMFPACK_OK) return Error{"UMFPACK numeric factorization failed with status=" + std::to_string(status)};
    lu.solve_iwork.resize(lu.n);
    lu.solve_work.resize(5 * lu.n);
    return lu;
}

Status UmfpackRealLu::solve_into(const UmfpackRealLu& lu, std::span<const double> b, std::span<double> y) {
    if (b.size() != lu.n) return Error{"right-hand side length does not match LU size"};
    check(lu.numeric != nullptr, "UMFPACK numeric factorization done");
    check_eq(y.size(), lu.n, "solve output length == LU size");
    const RealSparseMatrix& m = lu.matrix;
    const int status = umfpack_di_wsolve(UMFPACK_A, m.col_ptr.data(), m.row_indices.data(), m.values.data(), y.data(),
                                         b.data(), lu.numeric, lu.control.data(), lu.info.data(),
                                         lu.solve_iwork.data(), lu.solve_work.data());
    if (status != UMFPACK_OK) return Error{"UMFPACK solve failed with status=" + std::to_string(status)};
    return ok_status();
}

}  // namespace quorvane
