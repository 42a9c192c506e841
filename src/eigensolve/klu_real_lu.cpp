// src/eigensolve/klu_real_lu.cpp: S = P R\ L U Q by KLU, real entries, no refinement.
#include "klu_real_lu.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <klu.h>

#include "../sparse_matrix/internal_error.h"
#include "lu_memory.h"
#include "pattern_cache.h"

namespace quorvane {
namespace {

PatternCache<std::shared_ptr<void>>& klu_cache() {
    static PatternCache<std::shared_ptr<void>> cache(kKluSymbolicCacheEntries, kKluSymbolicCacheBytes);
    return cache;
}

std::shared_ptr<void> find_klu_analysis(const RealSparseMatrix& m, std::span<const int> order) {
    std::optional<std::shared_ptr<void>> kept = klu_cache().find(m, order);
    return kept ? std::move(*kept) : nullptr;
}

void keep_klu_analysis(const RealSparseMatrix& m, std::span<const int> order, std::shared_ptr<void> symbolic) {
    // The analysis's permutations and block boundaries: about four ints a row.
    klu_cache().keep(m, order, std::move(symbolic), 4 * (m.n + 1) * sizeof(int));
}

// A shared owner of a klu_symbolic: freed, with a common of its own, when the
// last factorisation and the cache have let go of it.
std::shared_ptr<void> owned_symbolic(klu_symbolic* sym) {
    return std::shared_ptr<void>(sym, [](void* p) {
        klu_common common;
        klu_defaults(&common);
        auto* s = static_cast<klu_symbolic*>(p);
        klu_free_symbolic(&s, &common);
    });
}

}  // namespace

KluSymbolicCacheStats klu_symbolic_cache_stats() { return klu_cache().stats(); }

void clear_klu_symbolic_cache() { klu_cache().clear(); }

KluRealLu::KluRealLu(KluRealLu&& other) noexcept
    : matrix(std::move(other.matrix)),
      common(std::exchange(other.common, nullptr)),
      symbolic(std::move(other.symbolic)),
      numeric(std::exchange(other.numeric, nullptr)),
      n(std::exchange(other.n, 0)) {}

KluRealLu& KluRealLu::operator=(KluRealLu&& other) noexcept {
    if (this != &other) {
        KluRealLu dropped(std::move(*this));
        matrix = std::move(other.matrix);
        common = std::exchange(other.common, nullptr);
        symbolic = std::move(other.symbolic);
        numeric = std::exchange(other.numeric, nullptr);
        n = std::exchange(other.n, 0);
    }
    return *this;
}

KluRealLu::~KluRealLu() {
    auto* c = static_cast<klu_common*>(common);
    if (c != nullptr) {
        auto* num = static_cast<klu_numeric*>(numeric);
        if (num != nullptr) klu_free_numeric(&num, c);
    }
    delete c;
    // symbolic: released by its shared owner (the cache may hold it on).
}

Result<KluRealLu> KluRealLu::factor(RealSparseMatrix&& s, std::span<const int> column_order) {
    if (s.n == 0 || s.nnz() == 0) return Error{"KLU needs a nonempty matrix"};
    check_eq(s.col_ptr.size(), s.n + 1, "col_ptr.size() == n + 1");
    KluRealLu lu;
    lu.n = s.n;
    lu.matrix = std::move(s);
    auto* c = new klu_common;
    lu.common = c;
    klu_defaults(c);
    c->btf = 0;  // one irreducible block: the search for more costs time and finds none
    const int ni = static_cast<int>(lu.n);
    RealSparseMatrix& m = lu.matrix;
    std::vector<int> order;
    if (!column_order.empty()) {
        check_eq(column_order.size(), lu.n, "column order length == n");
        std::vector<char> seen(lu.n, 0);
        for (const int j : column_order) {
            check(j >= 0 && static_cast<std::uint64_t>(j) < lu.n && seen[static_cast<std::size_t>(j)] == 0,
                  "column order is a permutation");
            seen[static_cast<std::size_t>(j)] = 1;
        }
        order.assign(column_order.begin(), column_order.end());
    }
    // The factorisation's blocks come from the pool of the previous ones (lu_memory.h).
    const LuMemoryScope memory;
    lu.symbolic = find_klu_analysis(m, order);
    if (!lu.symbolic) {
        klu_symbolic* sym = order.empty()
                                ? klu_analyze(ni, m.col_ptr.data(), m.row_indices.data(), c)
                                : klu_analyze_given(ni, m.col_ptr.data(), m.row_indices.data(), order.data(),
                                                    order.data(), c);
        if (sym == nullptr) return Error{"KLU analysis failed with status=" + std::to_string(c->status)};
        lu.symbolic = owned_symbolic(sym);
        keep_klu_analysis(m, order, lu.symbolic);
    }
    klu_numeric* num = klu_factor(m.col_ptr.data(), m.row_indices.data(), m.values.data(),
                                  static_cast<klu_symbolic*>(lu.symbolic.get()), c);
    if (num == nullptr || c->status != KLU_OK) {
        if (num != nullptr) klu_free_numeric(&num, c);
        return Error{"KLU factorization failed with status=" + std::to_string(c->status)};
    }
    lu.numeric = num;
    return lu;
}

Status KluRealLu::solve_into(const KluRealLu& lu, std::span<const double> b, std::span<double> y) {
    if (b.size() != lu.n) return Error{"right-hand side length does not match LU size"};
    check(lu.numeric != nullptr, "KLU numeric factorization done");
    check_eq(y.size(), lu.n, "solve output length == LU size");
    std::memcpy(y.data(), b.data(), lu.n * sizeof(double));
    auto* c = static_cast<klu_common*>(lu.common);
    const int ok = klu_solve(static_cast<klu_symbolic*>(lu.symbolic.get()), static_cast<klu_numeric*>(lu.numeric),
                             static_cast<int>(lu.n), 1, y.data(), c);
    if (ok != 1 || c->status != KLU_OK) return Error{"KLU solve failed with status=" + std::to_string(c->status)};
    return ok_status();
}

}  // namespace quorvane
