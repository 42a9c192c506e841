// src/eigensolve/pattern_cache.h: analyses of sparse LU factorisations kept by the pattern they were made for.
//
// A sweep, the group index and the nested levels of a solve factor operators of one
// pattern many times (the same grid at another wavelength, or the same family's
// grid again).  A symbolic analysis depends only on the pattern and the column
// order, so it is kept here and reused; the pattern is kept whole and compared
// entry by entry (a hash could collide).  At most max_entries patterns and
// max_bytes bytes (patterns and analyses together) are held, the least recently
// used dropped first.  Safe to use from several threads.
#ifndef QUORVANE_EIGENSOLVE_PATTERN_CACHE_H
#define QUORVANE_EIGENSOLVE_PATTERN_CACHE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "real_operator.h"

namespace quorvane {

struct PatternCacheStats {
    std::uint64_t hits = 0;    // factorisations that reused an analysis
    std::uint64_t misses = 0;  // factorisations that analysed their pattern
    std::size_t entries = 0;   // analyses held now
    std::size_t bytes = 0;     // their patterns and analyses
};

template <class Value>
class PatternCache {
public:
    PatternCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // The value kept for m's pattern and column order (empty: the default order),
    // now the most recently used; nothing on a miss.
    std::optional<Value> find(const RealSparseMatrix& m, std::span<const int> order) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (!matches(*it, m, order)) continue;
            entries_.splice(entries_.begin(), entries_, it);
            ++hits_;
            return entries_.front().value;
        }
        ++misses_;
        return std::nullopt;
    }

    // Keeps value for m's pattern and order; value_bytes is the analysis's own size
    // (the pattern's is added).  Nothing is kept when the two exceed max_bytes or
    // the pattern is held already (another thread kept it meanwhile).
    void keep(const RealSparseMatrix& m, std::span<const int> order, Value value, std::size_t value_bytes) {
        const std::size_t pattern_bytes = (m.col_ptr.size() + m.row_indices.size() + order.size()) * sizeof(int);
        if (value_bytes > max_bytes_ || pattern_bytes > max_bytes_ - value_bytes) return;
        Entry e{m.n, m.col_ptr, m.row_indices, std::vector<int>(order.begin(), order.end()), std::move(value),
                pattern_bytes + value_bytes};
        std::list<Entry> dropped;  // (released after the lock: a value's destructor may free an analysis)
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& held : entries_) {
            if (matches(held, m, order)) return;
        }
        bytes_ += e.bytes;
        entries_.push_front(std::move(e));
        while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
            bytes_ -= entries_.back().bytes;
            dropped.splice(dropped.begin(), entries_, std::prev(entries_.end()));
        }
    }

    PatternCacheStats stats() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {hits_, misses_, entries_.size(), bytes_};
    }

    // Drops every analysis held (those in use stay alive with their factorisations).
    void clear() {
        std::list<Entry> dropped;
        const std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(entries_);
        bytes_ = 0;
    }

private:
    struct Entry {
        std::uint64_t n = 0;
        std::vector<int> col_ptr;
        std::vector<int> row_indices;
        std::vector<int> column_order;
        Value value;
        std::size_t bytes = 0;
    };

    static bool same_ints(const std::vector<int>& a, std::span<const int> b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(int)) == 0);
    }

    static bool matches(const Entry& e, const RealSparseMatrix& m, std::span<const int> order) {
        return e.n == m.n && e.row_indices.size() == m.row_indices.size() && same_ints(e.col_ptr, m.col_ptr) &&
               same_ints(e.row_indices, m.row_indices) && same_ints(e.column_order, order);
    }

    std::size_t max_entries_;
    std::size_t max_bytes_;
    std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::size_t bytes_ = 0;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
};

}  // namespace quorvane

#endif  // QUORVANE_EIGENSOLVE_PATTERN_CACHE_H
