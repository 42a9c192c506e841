// tests/cpp/test_lu_memory.cpp: the real LU's pool of large blocks.
//
// The blocks a factorisation frees serve the next one (the factors staying
// exactly those of a fresh process), allocations outside a scope never touch
// the pool, and the pool stays within its bounds and never holds a block
// too small for the request being made.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <suitesparse/SuiteSparse_config.h>
#include <suitesparse/umfpack.h>

#include "check.h"
#include "eigensolve/lu_memory.h"
#include "eigensolve/real_operator.h"
#include "eigensolve/umfpack_real_lu.h"
#include "sparse_matrix/sparse_matrix.h"

using quorvane::LuMemoryScope;
using quorvane::RealSparseMatrix;
using quorvane::Triplet;
using quorvane::UmfpackRealLu;

namespace {

// A 2-D five-point operator on nx x ny cells with varying coefficients:
// large enough that its factorisation takes blocks of the pool.
RealSparseMatrix laplacian(std::uint64_t nx, std::uint64_t ny) {
    const std::uint64_t n = nx * ny;
    std::vector<Triplet> t;
    for (std::uint64_t k = 0; k < n; ++k) {
        t.push_back({k, k, {4.0 + 0.001 * static_cast<double>(k % 13), 0.0}});
        if (k % ny != 0) t.push_back({k, k - 1, {-1.0, 0.0}});
        if (k % ny + 1 != ny) t.push_back({k, k + 1, {-1.1, 0.0}});
        if (k >= ny) t.push_back({k, k - ny, {-0.9, 0.0}});
        if (k + ny < n) t.push_back({k, k + ny, {-1.05, 0.0}});
    }
    std::optional<RealSparseMatrix> r = quorvane::real_operator(quorvane::from_triplets(n, n, std::move(t)));
    CHECK(r.has_value());
    return r ? *r : RealSparseMatrix{};
}

// L and U values of a factorisation, in UMFPACK's own layout.
std::vector<double> factor_values(const RealSparseMatrix& s) {
    quorvane::Result<UmfpackRealLu> lu = UmfpackRealLu::factor(RealSparseMatrix(s));
    CHECK(lu.ok());
    if (!lu) return {};
    int lnz = 0, unz = 0, rows = 0, cols = 0, udiag = 0;
    CHECK_EQ(umfpack_di_get_lunz(&lnz, &unz, &rows, &cols, &udiag, lu->numeric), UMFPACK_OK);
    std::vector<int> lp(static_cast<std::size_t>(rows) + 1), lj(static_cast<std::size_t>(lnz)),
        up(static_cast<std::size_t>(rows) + 1), ui(static_cast<std::size_t>(unz)), p(static_cast<std::size_t>(rows)),
        q(static_cast<std::size_t>(rows));
    std::vector<double> lx(static_cast<std::size_t>(lnz)), ux(static_cast<std::size_t>(unz)),
        dx(static_cast<std::size_t>(rows)), rs(static_cast<std::size_t>(rows));
    int recip = 0;
    CHECK_EQ(umfpack_di_get_numeric(lp.data(), lj.data(), lx.data(), up.data(), ui.data(), ux.data(), p.data(),
                                    q.data(), dx.data(), &recip, rs.data(), lu->numeric),
             UMFPACK_OK);
    lx.insert(lx.end(), ux.begin(), ux.end());
    lx.insert(lx.end(), dx.begin(), dx.end());
    lx.insert(lx.end(), rs.begin(), rs.end());
    return lx;
}

}  // namespace

TEST_CASE("a factorisation reuses the blocks the previous one freed, with the same factors") {
    quorvane::release_lu_memory();
    quorvane::clear_real_symbolic_cache();
    const RealSparseMatrix s = laplacian(60, 45);
    const std::vector<double> first = factor_values(s);
    const quorvane::LuMemoryStats after_first = quorvane::lu_memory_stats();
    CHECK(after_first.allocated > 0);
    CHECK(after_first.held_blocks > 0);
    CHECK_EQ(after_first.live_blocks, std::size_t{0});  // every block came back
    const std::vector<double> second = factor_values(s);
    const quorvane::LuMemoryStats after_second = quorvane::lu_memory_stats();
    CHECK(after_second.reused > after_first.reused);
    CHECK_EQ(after_second.allocated, after_first.allocated);  // no new block
    CHECK(!first.empty() && first == second);
    CHECK_EQ(after_second.live_blocks, std::size_t{0});
}

TEST_CASE("outside a scope SuiteSparse allocations do not touch the pool") {
    { const LuMemoryScope installed; }  // the pool is installed, no scope is open now
    const quorvane::LuMemoryStats before = quorvane::lu_memory_stats();
    void* p = SuiteSparse_malloc(1, std::size_t{1} << 20);
    CHECK(p != nullptr);
    CHECK_EQ(quorvane::lu_memory_stats().live_blocks, before.live_blocks);
    int ok = 0;
    p = SuiteSparse_realloc(std::size_t{1} << 21, std::size_t{1} << 20, 1, p, &ok);
    CHECK(ok == 1);
    SuiteSparse_free(p);
    const quorvane::LuMemoryStats after = quorvane::lu_memory_stats();
    CHECK_EQ(after.allocated, before.allocated);
    CHECK_EQ(after.reused, before.reused);
    CHECK_EQ(after.held_bytes, before.held_bytes);
}

TEST_CASE("the pool keeps a shrunk block whole, moves a grown one with its contents, and stays in bounds") {
    quorvane::release_lu_memory();
    const std::size_t mb = std::size_t{1} << 20;
    void* block = nullptr;
    {
        const LuMemoryScope scope;
        block = SuiteSparse_malloc(1, 2 * mb);
        CHECK(block != nullptr);
        std::memset(block, 7, 2 * mb);
        int ok = 0;
        void* shrunk = SuiteSparse_realloc(mb, 2 * mb, 1, block, &ok);
        CHECK(shrunk == block && ok == 1);
        void* grown = SuiteSparse_realloc(3 * mb, mb, 1, shrunk, &ok);
        CHECK(grown != nullptr && ok == 1);
        const auto* bytes = static_cast<const unsigned char*>(grown);
        CHECK(bytes[0] == 7 && bytes[mb - 1] == 7);
        block = grown;
    }
    SuiteSparse_free(block);  // freed outside the scope: still the pool's block
    quorvane::LuMemoryStats stats = quorvane::lu_memory_stats();
    CHECK_EQ(stats.live_blocks, std::size_t{0});
    CHECK(stats.held_blocks >= 1);

    // More blocks than it may hold, of more bytes than it may hold: it keeps within both.
    std::vector<void*> blocks;
    {
        const LuMemoryScope scope;
        for (std::size_t i = 0; i < quorvane::kLuPoolBlocks + 4; ++i) blocks.push_back(SuiteSparse_malloc(1, 6 * mb));
    }
    for (void* b : blocks) SuiteSparse_free(b);
    stats = quorvane::lu_memory_stats();
    CHECK(stats.held_blocks <= quorvane::kLuPoolBlocks);
    CHECK(stats.held_bytes <= quorvane::kLuPoolBytes);
    CHECK_EQ(stats.live_blocks, std::size_t{0});

    // A request larger than every held block lets the smaller ones go before a new one is taken.
    {
        const LuMemoryScope scope;
        void* big = SuiteSparse_malloc(1, 12 * mb);
        CHECK(big != nullptr);
        CHECK_EQ(quorvane::lu_memory_stats().held_bytes, std::size_t{0});
        SuiteSparse_free(big);
    }
    // A block above kLuPoolMaxBlock is the system's, as outside a scope.
    {
        const LuMemoryScope scope;
        const quorvane::LuMemoryStats before = quorvane::lu_memory_stats();
        void* huge = SuiteSparse_malloc(1, quorvane::kLuPoolMaxBlock + 1);
        CHECK(huge != nullptr);
        CHECK_EQ(quorvane::lu_memory_stats().live_blocks, before.live_blocks);
        SuiteSparse_free(huge);
        CHECK_EQ(quorvane::lu_memory_stats().held_bytes, before.held_bytes);
    }
    quorvane::release_lu_memory();
    stats = quorvane::lu_memory_stats();
    CHECK_EQ(stats.held_blocks, std::size_t{0});
    CHECK_EQ(stats.held_bytes, std::size_t{0});
}

TEST_CASE("a block of at least the huge-page size is whole pages: its rounded capacity is real and reused") {
    quorvane::release_lu_memory();
    const std::size_t page = quorvane::kLuHugePage;
    const std::size_t asked = quorvane::kLuHugePoolBlock + page / 2;  // 1.5 pages: capacity 2 pages
    void* block = nullptr;
    {
        const LuMemoryScope scope;
        block = SuiteSparse_malloc(1, asked);
        CHECK(block != nullptr);
        int ok = 0;
        // A grow within the rounded capacity keeps the block, and every byte of it is usable
        // (a capacity larger than the allocation would be a heap overflow under ASan).
        void* grown = SuiteSparse_realloc(2 * page, asked, 1, block, &ok);
        CHECK(grown == block && ok == 1);
        std::memset(grown, 3, 2 * page);
    }
    SuiteSparse_free(block);
    quorvane::LuMemoryStats stats = quorvane::lu_memory_stats();
    CHECK_EQ(stats.held_bytes, 2 * page);
    {
        const LuMemoryScope scope;
        void* again = SuiteSparse_malloc(1, 2 * page);  // fits the held block exactly
        CHECK(again == block);
        CHECK_EQ(quorvane::lu_memory_stats().held_bytes, std::size_t{0});
        SuiteSparse_free(again);
    }
    quorvane::release_lu_memory();  // given back with the allocator that took it
    stats = quorvane::lu_memory_stats();
    CHECK_EQ(stats.held_blocks, std::size_t{0});
    CHECK_EQ(stats.live_blocks, std::size_t{0});
}

QUORVANE_TEST_MAIN()
