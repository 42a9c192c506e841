// src/eigensolve/umfpack_real_lu.cpp: S = P R\ L U Q by UMFPACK, real entries, no refinement,
// the symbolic analysis of a pattern met before taken from the cache.
#include "umfpack_real_lu.h"

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <umfpack.h>

#include "../sparse_matrix/internal_error.h"
#include "lu_memory.h"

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

// What an analysis depends on, kept whole (a hash could collide): the
// pattern, and the column order or none.  The controls follow from whether
// an order was given, so they need no entry of their own.
struct CachedAnalysis {
    std::uint64_t n = 0;
    std::vector<int> col_ptr;
    std::vector<int> row_indices;
    std::vector<int> column_order;           // empty: the minimum-degree order
    std::array<double, 90> info{};            // the analysis's statistics, as the factorisation reports them
    std::shared_ptr<SymbolicHandle> symbolic;
    std::size_t bytes = 0;
};

struct SymbolicCache {
    std::mutex mutex;
    std::list<CachedAnalysis> entries;  // most recently used first
    std::size_t bytes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

SymbolicCache& symbolic_cache() {
    static SymbolicCache cache;
    return cache;
}

bool same_ints(const std::vector<int>& a, std::span<const int> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(int)) == 0);
}

bool matches(const CachedAnalysis& e, const RealSparseMatrix& m, std::span<const int> column_order) {
    return e.n == m.n && e.row_indices.size() == m.row_indices.size() && same_ints(e.col_ptr, m.col_ptr) &&
           same_ints(e.row_indices, m.row_indices) && same_ints(e.column_order, column_order);
}

// The cached analysis of m's pattern, moved to the front, with its
// statistics copied into info; nothing on a miss.
std::shared_ptr<SymbolicHandle> find_analysis(const RealSparseMatrix& m, std::span<const int> column_order,
                                              std::array<double, 90>& info) {
    SymbolicCache& cache = symbolic_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (!matches(*it, m, column_order)) continue;
        cache.entries.splice(cache.entries.begin(), cache.entries, it);
        ++cache.hits;
        info = cache.entries.front().info;
        return cache.entries.front().symbolic;
    }
    ++cache.misses;
    return nullptr;
}

void keep_analysis(const RealSparseMatrix& m, std::span<const int> column_order, const std::array<double, 90>& info,
                   std::shared_ptr<SymbolicHandle> symbolic) {
    const double units = info[UMFPACK_SYMBOLIC_SIZE] * info[UMFPACK_SIZE_OF_UNIT];
    const std::size_t pattern_bytes = (m.col_ptr.size() + m.row_indices.size() + column_order.size()) * sizeof(int);
    if (!(units >= 0.0) || units + static_cast<double>(pattern_bytes) > static_cast<double>(kRealSymbolicCacheBytes)) {
        return;  // too large to keep (or its size unknown): analysed afresh each time
    }
    CachedAnalysis e;
    e.n = m.n;
    e.col_ptr = m.col_ptr;
    e.row_indices = m.row_indices;
    e.column_order.assign(column_order.begin(), column_order.end());
    e.info = info;
    e.symbolic = std::move(symbolic);
    e.bytes = pattern_bytes + static_cast<std::size_t>(units);

    SymbolicCache& cache = symbolic_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    for (const CachedAnalysis& held : cache.entries) {
        if (matches(held, m, column_order)) return;  // another thread kept the same pattern meanwhile
    }
    cache.bytes += e.bytes;
    cache.entries.push_front(std::move(e));
    while (cache.entries.size() > kRealSymbolicCacheEntries || cache.bytes > kRealSymbolicCacheBytes) {
        cache.bytes -= cache.entries.back().bytes;
        cache.entries.pop_back();
    }
}

}  // namespace

RealSymbolicCacheStats real_symbolic_cache_stats() {
    SymbolicCache& cache = symbolic_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    return {cache.hits, cache.misses, cache.entries.size(), cache.bytes};
}

void clear_real_symbolic_cache() {
    SymbolicCache& cache = symbolic_cache();
    std::list<CachedAnalysis> dropped;
    {
        const std::lock_guard<std::mutex> lock(cache.mutex);
        dropped.swap(cache.entries);
        cache.bytes = 0;
    }
}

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
