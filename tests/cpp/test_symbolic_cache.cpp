// tests/cpp/test_symbolic_cache.cpp: the real LU's cache of symbolic analyses.
//
// An analysis depends on the pattern (and the column order) only: a matrix of
// a pattern met before must factor into exactly the L, U, P, Q and scale
// factors that a fresh analysis gives, and anything that changes the pattern
// or the order must be analysed afresh.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include <suitesparse/umfpack.h>

#include "check.h"
#include "eigensolve/grid_ordering.h"
#include "eigensolve/klu_real_lu.h"
#include "eigensolve/real_operator.h"
#include "eigensolve/umfpack_real_lu.h"
#include "sparse_matrix/sparse_matrix.h"

using quorvane::Complex;
using quorvane::RealSparseMatrix;
using quorvane::Triplet;
using quorvane::UmfpackRealLu;

namespace {

// The staggered two-component stencil of a diagonal medium on nx x ny cells
// (Ex then Ey, cell k = ix * ny + iy), with values that vary over the grid
// through `phase`; diagonally dominant, not symmetric.
RealSparseMatrix stencil(std::uint64_t nx, std::uint64_t ny, double phase) {
    const std::uint64_t cells = nx * ny;
    std::vector<Triplet> t;
    const int offsets[6][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, -1}, {-1, 1}};
    for (std::uint64_t ix = 0; ix < nx; ++ix) {
        for (std::uint64_t iy = 0; iy < ny; ++iy) {
            const std::uint64_t k = ix * ny + iy;
            for (std::uint64_t c = 0; c < 2; ++c) {
                const std::uint64_t row = c * cells + k;
                const double w = 1.0 + 0.2 * std::sin(phase + 0.37 * static_cast<double>(row));
                t.push_back({row, row, {9.0 * w, 0.0}});
                t.push_back({row, (1 - c) * cells + k, {0.3 * w, 0.0}});
                for (const auto& o : offsets) {
                    const auto jx = static_cast<std::int64_t>(ix) + o[0];
                    const auto jy = static_cast<std::int64_t>(iy) + o[1];
                    if (jx < 0 || jy < 0 || jx >= static_cast<std::int64_t>(nx) || jy >= static_cast<std::int64_t>(ny))
                        continue;
                    const auto j = static_cast<std::uint64_t>(jx) * ny + static_cast<std::uint64_t>(jy);
                    t.push_back({row, c * cells + j, {(-1.0 - 0.1 * static_cast<double>(c)) * w, 0.0}});
                    t.push_back({row, (1 - c) * cells + j, {0.2 * o[0] * w + 0.05, 0.0}});
                }
            }
        }
    }
    std::optional<RealSparseMatrix> r = quorvane::real_operator(quorvane::from_triplets(2 * cells, 2 * cells, std::move(t)));
    CHECK(r.has_value());
    return r ? *r : RealSparseMatrix{};
}

// Everything UMFPACK's numeric object holds, read back.
struct Factors {
    std::vector<int> lp, lj, up, ui, p, q;
    std::vector<double> lx, ux, dx, rs;
    int do_recip = 0;
    bool operator==(const Factors&) const = default;
};

Factors factors_of(const UmfpackRealLu& lu) {
    int lnz = 0, unz = 0, n_row = 0, n_col = 0, nz_udiag = 0;
    CHECK_EQ(umfpack_di_get_lunz(&lnz, &unz, &n_row, &n_col, &nz_udiag, lu.numeric), UMFPACK_OK);
    Factors f;
    const auto n = static_cast<std::size_t>(n_row);
    f.lp.resize(n + 1);
    f.lj.resize(static_cast<std::size_t>(lnz));
    f.lx.resize(static_cast<std::size_t>(lnz));
    f.up.resize(n + 1);
    f.ui.resize(static_cast<std::size_t>(unz));
    f.ux.resize(static_cast<std::size_t>(unz));
    f.p.resize(n);
    f.q.resize(n);
    f.dx.resize(n);
    f.rs.resize(n);
    CHECK_EQ(umfpack_di_get_numeric(f.lp.data(), f.lj.data(), f.lx.data(), f.up.data(), f.ui.data(), f.ux.data(),
                                    f.p.data(), f.q.data(), f.dx.data(), &f.do_recip, f.rs.data(), lu.numeric),
             UMFPACK_OK);
    return f;
}

Factors factor(const RealSparseMatrix& s, std::span<const int> order = {}) {
    quorvane::Result<UmfpackRealLu> lu = UmfpackRealLu::factor(RealSparseMatrix(s), order);
    CHECK(lu.ok());
    return lu ? factors_of(lu.value()) : Factors{};
}

std::uint64_t hits() { return quorvane::real_symbolic_cache_stats().hits; }
std::uint64_t misses() { return quorvane::real_symbolic_cache_stats().misses; }

// S with one stored entry of column j moved to row `to` (not in the column), so
// the count of entries stays and the pattern does not.
RealSparseMatrix moved_entry(RealSparseMatrix s, std::uint64_t j, int to) {
    const int begin = s.col_ptr[j];
    const int end = s.col_ptr[j + 1];
    std::vector<std::pair<int, double>> column;
    for (int p = begin; p < end; ++p) column.emplace_back(s.row_indices[p], s.values[p]);
    column.back().first = to;
    std::sort(column.begin(), column.end());
    for (int p = begin; p < end; ++p) {
        s.row_indices[p] = column[static_cast<std::size_t>(p - begin)].first;
        s.values[p] = column[static_cast<std::size_t>(p - begin)].second;
    }
    return s;
}

}  // namespace

TEST_CASE("a pattern analysed before factors into exactly the factors of a fresh analysis") {
    const std::uint64_t nx = 14, ny = 9;
    const std::vector<int> dissection = quorvane::grid_nested_dissection(nx, ny, 2);
    for (const bool ordered : {false, true}) {
        const std::span<const int> order = ordered ? std::span<const int>(dissection) : std::span<const int>();
        const RealSparseMatrix first = stencil(nx, ny, 0.0);
        const RealSparseMatrix second = stencil(nx, ny, 1.3);  // same pattern, other values
        quorvane::clear_real_symbolic_cache();
        const Factors of_first = factor(first, order);
        const std::uint64_t h = hits();
        const Factors reused = factor(second, order);
        CHECK_EQ(hits(), h + 1);
        quorvane::clear_real_symbolic_cache();
        const std::uint64_t m = misses();
        const Factors fresh = factor(second, order);
        CHECK_EQ(misses(), m + 1);
        CHECK(reused == fresh);
        CHECK(!(of_first == fresh));  // the values did change the factors
        CHECK(!fresh.lx.empty() && !fresh.ux.empty());
    }
}

TEST_CASE("a change of pattern, size or column order is analysed afresh and solves correctly") {
    const std::uint64_t nx = 10, ny = 8;
    const RealSparseMatrix base = stencil(nx, ny, 0.4);
    const std::vector<int> dissection = quorvane::grid_nested_dissection(nx, ny, 2);
    // Row 0 of column 5 is not stored (column 5 reaches only its neighbours).
    const RealSparseMatrix moved = moved_entry(base, 5, 0);
    CHECK_EQ(moved.nnz(), base.nnz());
    RealSparseMatrix extra = base;  // one more entry: the last column reaches row 0
    extra.row_indices.insert(extra.row_indices.begin() + extra.col_ptr[base.n - 1], 0);
    extra.values.insert(extra.values.begin() + extra.col_ptr[base.n - 1], 0.01);
    extra.col_ptr[base.n] += 1;
    struct Variant {
        const char* name;
        RealSparseMatrix s;
        std::vector<int> order;
    };
    const std::vector<Variant> variants = {
        {"an entry moved, as many entries", moved, {}},
        {"an entry more", extra, {}},
        {"another grid", stencil(nx, ny + 1, 0.4), {}},
        {"the same pattern with a column order", base, dissection},
    };
    quorvane::clear_real_symbolic_cache();
    factor(base);
    for (const Variant& v : variants) {
        std::fprintf(stderr, "  %s\n", v.name);
        const std::uint64_t m = misses();
        quorvane::Result<UmfpackRealLu> lu = UmfpackRealLu::factor(RealSparseMatrix(v.s), v.order);
        CHECK(lu.ok());
        CHECK_EQ(misses(), m + 1);
        if (!lu) continue;
        // S y = b for b = S 1: y must be all ones.
        std::vector<double> b(v.s.n, 0.0);
        for (std::uint64_t j = 0; j < v.s.n; ++j)
            for (int p = v.s.col_ptr[j]; p < v.s.col_ptr[j + 1]; ++p) b[static_cast<std::size_t>(v.s.row_indices[p])] += v.s.values[p];
        std::vector<double> y(v.s.n);
        CHECK(UmfpackRealLu::solve_into(lu.value(), b, y).ok());
        double err = 0.0;
        for (const double x : y) err = std::max(err, std::fabs(x - 1.0));
        CHECK(err < 1e-12);
    }
    // Every variant was kept beside the first pattern, which still hits.
    const std::uint64_t h = hits();
    factor(base);
    CHECK_EQ(hits(), h + 1);
    CHECK_EQ(quorvane::real_symbolic_cache_stats().entries, variants.size() + 1);
}

TEST_CASE("the cache keeps the most recent patterns up to its entry limit") {
    quorvane::clear_real_symbolic_cache();
    const std::uint64_t count = quorvane::kRealSymbolicCacheEntries + 3;
    for (std::uint64_t i = 0; i < count; ++i) factor(stencil(4, 3 + i, 0.0));
    const quorvane::RealSymbolicCacheStats stats = quorvane::real_symbolic_cache_stats();
    CHECK_EQ(stats.entries, quorvane::kRealSymbolicCacheEntries);
    CHECK(stats.bytes > 0 && stats.bytes <= quorvane::kRealSymbolicCacheBytes);
    std::uint64_t m = misses();
    factor(stencil(4, 3, 0.0));  // the oldest was dropped
    CHECK_EQ(misses(), m + 1);
    const std::uint64_t h = hits();
    factor(stencil(4, 3 + count - 1, 0.0));  // the most recent is held
    CHECK_EQ(hits(), h + 1);
    quorvane::clear_real_symbolic_cache();
    CHECK_EQ(quorvane::real_symbolic_cache_stats().entries, std::size_t{0});
    CHECK_EQ(quorvane::real_symbolic_cache_stats().bytes, std::size_t{0});
}

// KLU's solve of S y = b for a few b, bit for bit what its factors give.
std::vector<double> klu_solves(const RealSparseMatrix& s, std::span<const int> order = {}) {
    quorvane::Result<quorvane::KluRealLu> lu = quorvane::KluRealLu::factor(RealSparseMatrix(s), order);
    CHECK(lu.ok());
    std::vector<double> out;
    if (!lu) return out;
    for (int r = 0; r < 3; ++r) {
        std::vector<double> b(s.n), y(s.n);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.3 * static_cast<double>(r + 1) * static_cast<double>(i));
        CHECK(quorvane::KluRealLu::solve_into(lu.value(), b, y).ok());
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

TEST_CASE("KLU: a pattern analysed before gives the solves of a fresh analysis; another pattern or order is new") {
    const std::uint64_t nx = 14, ny = 9;
    const std::vector<int> dissection = quorvane::grid_nested_dissection(nx, ny, 2);
    for (const bool ordered : {false, true}) {
        const std::span<const int> order = ordered ? std::span<const int>(dissection) : std::span<const int>();
        const RealSparseMatrix first = stencil(nx, ny, 0.0);
        const RealSparseMatrix second = stencil(nx, ny, 1.3);  // same pattern, other values
        quorvane::clear_klu_symbolic_cache();
        const std::vector<double> of_first = klu_solves(first, order);
        const std::uint64_t h = quorvane::klu_symbolic_cache_stats().hits;
        const std::vector<double> reused = klu_solves(second, order);
        CHECK_EQ(quorvane::klu_symbolic_cache_stats().hits, h + 1);
        quorvane::clear_klu_symbolic_cache();
        const std::uint64_t m = quorvane::klu_symbolic_cache_stats().misses;
        const std::vector<double> fresh = klu_solves(second, order);
        CHECK_EQ(quorvane::klu_symbolic_cache_stats().misses, m + 1);
        CHECK(!fresh.empty() && reused == fresh);
        CHECK(of_first != fresh);  // the values did change the answer
    }
    // Another pattern (an entry moved), another grid, another order: each analysed afresh.
    quorvane::clear_klu_symbolic_cache();
    const RealSparseMatrix base = stencil(nx, ny, 0.4);
    klu_solves(base);
    const std::uint64_t m = quorvane::klu_symbolic_cache_stats().misses;
    klu_solves(moved_entry(base, 5, 0));
    klu_solves(stencil(nx, ny + 1, 0.4));
    klu_solves(base, dissection);
    CHECK_EQ(quorvane::klu_symbolic_cache_stats().misses, m + 3);
    CHECK_EQ(quorvane::klu_symbolic_cache_stats().entries, std::size_t{4});
    // The entry limit, the least recently used dropped first.
    quorvane::clear_klu_symbolic_cache();
    const std::uint64_t count = quorvane::kKluSymbolicCacheEntries + 3;
    for (std::uint64_t i = 0; i < count; ++i) klu_solves(stencil(4, 3 + i, 0.0));
    CHECK_EQ(quorvane::klu_symbolic_cache_stats().entries, quorvane::kKluSymbolicCacheEntries);
    const std::uint64_t before = quorvane::klu_symbolic_cache_stats().misses;
    klu_solves(stencil(4, 3, 0.0));
    CHECK_EQ(quorvane::klu_symbolic_cache_stats().misses, before + 1);
}

QUORVANE_TEST_MAIN()
