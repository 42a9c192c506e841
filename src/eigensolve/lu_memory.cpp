// src/eigensolve/lu_memory.cpp: a pool of large blocks behind SuiteSparse's allocator.
#include "lu_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SuiteSparse_config.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvane {
namespace {

thread_local int scope_depth = 0;

struct Previous {
    void* (*malloc_func)(std::size_t) = nullptr;
    void* (*calloc_func)(std::size_t, std::size_t) = nullptr;
    void* (*realloc_func)(void*, std::size_t) = nullptr;
    void (*free_func)(void*) = nullptr;
};

// A block of the pool: its capacity, and whether it is a huge-page block
// (taken with aligned_alloc, so given back with free whatever allocator
// SuiteSparse had before).
struct Block {
    std::size_t capacity = 0;
    bool huge = false;
};

struct Pool {
    std::mutex mutex;
    std::unordered_map<void*, Block> live;  // blocks of the pool in use
    std::vector<std::pair<void*, Block>> held;
    std::size_t held_bytes = 0;
    std::uint64_t reused = 0;
    std::uint64_t allocated = 0;
    Previous previous;
};

// Never destroyed: SuiteSparse objects freed during the process's exit (a
// static cache's analyses) still find it.  Its held blocks stay reachable.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

void* pool_malloc(std::size_t size);
void pool_free(void* p);

void give_back(void* p, const Block& b) {
    if (b.huge) {
        std::free(p);
    } else {
        pool().previous.free_func(p);
    }
}

// A new block for a request of at least kLuHugePoolBlock bytes: whole 2 MB
// pages aligned to them, of which those the request fills are marked for
// transparent huge pages, so that its first use faults in one page per 2 MB
// instead of 512 (the kernel zeroes the same bytes either way; the faults
// themselves are what the huge pages save).  The part of the last page
// beyond the request keeps ordinary pages, faulted in only where a later,
// larger request of the block uses it.  Where the system has no such pages
// the mark is ignored.  Nothing when the aligned allocation fails.
void* huge_block(std::size_t request, std::size_t capacity) {
    void* p = std::aligned_alloc(kLuHugePage, capacity);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p != nullptr) (void)madvise(p, request / kLuHugePage * kLuHugePage, MADV_HUGEPAGE);
#else
    (void)request;
#endif
    return p;
}

void* take(std::size_t size) {
    Pool& pl = pool();
    std::vector<std::pair<void*, Block>> released;
    void* block = nullptr;
    {
        const std::lock_guard<std::mutex> lock(pl.mutex);
        std::size_t best = pl.held.size();
        for (std::size_t i = 0; i < pl.held.size(); ++i) {
            const std::size_t cap = pl.held[i].second.capacity;
            if (cap >= size && cap / 2 <= size &&
                (best == pl.held.size() || cap < pl.held[best].second.capacity)) {
                best = i;
            }
        }
        if (best != pl.held.size()) {
            block = pl.held[best].first;
            const Block b = pl.held[best].second;
            pl.held.erase(pl.held.begin() + static_cast<std::ptrdiff_t>(best));
            pl.held_bytes -= b.capacity;
            pl.live.emplace(block, b);
            ++pl.reused;
            return block;
        }
        // A new block: the held ones too small for this request would only
        // add to the peak.
        for (auto it = pl.held.begin(); it != pl.held.end();) {
            if (it->second.capacity < size) {
                released.push_back(*it);
                pl.held_bytes -= it->second.capacity;
                it = pl.held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [r, b] : released) give_back(r, b);
    Block b{size, false};
    if (size >= kLuHugePoolBlock) {
        const std::size_t capacity = (size + kLuHugePage - 1) / kLuHugePage * kLuHugePage;
        block = huge_block(size, capacity);
        if (block != nullptr) b = Block{capacity, true};
    }
    if (block == nullptr) block = pl.previous.malloc_func(size);
    if (block == nullptr) return nullptr;
    const std::lock_guard<std::mutex> lock(pl.mutex);
    pl.live.emplace(block, b);
    ++pl.allocated;
    return block;
}

void* pool_malloc(std::size_t size) {
    if (scope_depth == 0 || size < kLuPoolMinBlock || size > kLuPoolMaxBlock) return pool().previous.malloc_func(size);
    return take(size);
}

void* pool_calloc(std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (scope_depth == 0 || __builtin_mul_overflow(count, size, &bytes) || bytes < kLuPoolMinBlock ||
        bytes > kLuPoolMaxBlock) {
        return pool().previous.calloc_func(count, size);
    }
    void* p = take(bytes);
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
}

void pool_free(void* p) {
    if (p == nullptr) return;
    Pool& pl = pool();
    Block released;  // not the pool's: the previous allocator's block
    {
        const std::lock_guard<std::mutex> lock(pl.mutex);
        const auto it = pl.live.find(p);
        if (it != pl.live.end()) {
            const Block b = it->second;
            pl.live.erase(it);
            if (pl.held.size() < kLuPoolBlocks && pl.held_bytes + b.capacity <= kLuPoolBytes) {
                pl.held.emplace_back(p, b);
                pl.held_bytes += b.capacity;
                return;
            }
            released = b;
        }
    }
    give_back(p, released);
}

void* pool_realloc(void* p, std::size_t size) {
    if (p == nullptr) return pool_malloc(size);
    Pool& pl = pool();
    std::size_t cap = 0;
    {
        const std::lock_guard<std::mutex> lock(pl.mutex);
        const auto it = pl.live.find(p);
        if (it == pl.live.end()) return pl.previous.realloc_func(p, size);
        cap = it->second.capacity;
    }
    if (size <= cap) return p;  // a shrink keeps the block, to serve the next factorisation whole
    void* q = pool_malloc(size);
    if (q == nullptr) return nullptr;  // p stays valid, as realloc leaves it
    std::memcpy(q, p, cap);
    pool_free(p);
    return q;
}

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        Pool& pl = pool();
        pl.previous = {SuiteSparse_config.malloc_func, SuiteSparse_config.calloc_func,
                       SuiteSparse_config.realloc_func, SuiteSparse_config.free_func};
        SuiteSparse_config.malloc_func = pool_malloc;
        SuiteSparse_config.calloc_func = pool_calloc;
        SuiteSparse_config.realloc_func = pool_realloc;
        SuiteSparse_config.free_func = pool_free;
    });
}

}  // namespace

LuMemoryScope::LuMemoryScope() {
    install();
    ++scope_depth;
}

LuMemoryScope::~LuMemoryScope() { --scope_depth; }

LuMemoryStats lu_memory_stats() {
    Pool& pl = pool();
    const std::lock_guard<std::mutex> lock(pl.mutex);
    return {pl.reused, pl.allocated, pl.held.size(), pl.held_bytes, pl.live.size()};
}

void release_lu_memory() {
    Pool& pl = pool();
    std::vector<std::pair<void*, Block>> held;
    {
        const std::lock_guard<std::mutex> lock(pl.mutex);
        held.swap(pl.held);
        pl.held_bytes = 0;
    }
    for (const auto& [p, b] : held) give_back(p, b);
}

}  // namespace quorvane
