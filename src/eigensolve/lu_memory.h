// src/eigensolve/lu_memory.h: the real LU's large blocks kept for the next factorisation.
//
// A factorisation of the real path allocates a few large blocks (the
// numeric object's memory, the frontal work space, the analysis's work
// arrays) and frees them when its solve ends.  Handed back to the system,
// every one of them costs a page fault per page on the next call, which is
// 10-20 % of a call on the grids of a solve.  Inside a LuMemoryScope the
// SuiteSparse allocations of this thread of kLuPoolMinBlock to
// kLuPoolMaxBlock bytes are served from, and returned to, a small pool of
// such blocks instead: the best-fitting block no more than twice the
// request, at most kLuPoolBlocks blocks and kLuPoolBytes bytes held, the
// blocks too small for a request let go before a new one is taken, so that
// the pool never adds to a call's peak.  Larger blocks (the factors of some
// 20,000 unknowns and more) go to the system as before: held, they would
// only move the page faults to the fields formed after the factors are
// released, which could no longer take their memory.  Outside a scope
// (every other solve, and other threads) allocations go to the allocator
// SuiteSparse had before, unchanged; a block of the pool is recognised when
// it is freed, whatever the scope.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane {

inline constexpr std::size_t kLuPoolMinBlock = std::size_t{64} << 10;
inline constexpr std::size_t kLuPoolMaxBlock = std::size_t{16} << 20;
inline constexpr std::size_t kLuPoolBlocks = 16;
inline constexpr std::size_t kLuPoolBytes = std::size_t{64} << 20;
// A new block of at least kLuHugePoolBlock bytes is taken in whole, aligned
// pages of kLuHugePage bytes, those the request fills marked for the
// kernel's transparent huge pages: the first factorisation of a large grid
// then faults in its numeric object's memory 2 MB at a time (about 2 ms of
// a first 5,400-unknown factorisation of 12 ms).  Its capacity is the
// rounded size; the rest of its last page stays unfaulted until used.
inline constexpr std::size_t kLuHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kLuHugePoolBlock = std::size_t{2} << 20;

// While an object of this class lives on a thread, that thread's large
// SuiteSparse allocations use the pool.  Scopes nest.
class LuMemoryScope {
public:
    LuMemoryScope();
    ~LuMemoryScope();
    LuMemoryScope(const LuMemoryScope&) = delete;
    LuMemoryScope& operator=(const LuMemoryScope&) = delete;
};

struct LuMemoryStats {
    std::uint64_t reused = 0;     // large allocations served by a held block
    std::uint64_t allocated = 0;  // large allocations that took a new block
    std::size_t held_blocks = 0;  // blocks held for the next factorisation
    std::size_t held_bytes = 0;
    std::size_t live_blocks = 0;  // blocks of the pool in use now
};

LuMemoryStats lu_memory_stats();
// Gives every held block back to the allocator (those in use return to it when freed).
void release_lu_memory();

}  // namespace quorvane
