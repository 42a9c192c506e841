// bench/tools/bench_sparse.cpp: cost per stored entry of the sparse products and block joins.
//
// On nx x ny grids of 10^4, 10^5 and 10^6 cells it builds first-difference
// matrices (forward and backward along x and y), complex stretching and
// material diagonals, and times the operations an operator assembly runs:
//   S*D                  stretching a difference matrix
//   Db*(M*Df)            a second-order term through a material diagonal
//   Dyb*Dxf              a mixed term
//   A + B                a sum of two such terms
//   [TL TR; BL BR]       the 2N x 2N join of four terms
//   4 x 4 grid           a 4N x 4N join of terms, diagonals and empty blocks
// For each it prints nanoseconds per stored entry of the result and the ratio
// of the largest to the smallest figure across the sizes.  Aim: flat within
// 1.5x over the 100x growth in size.
//
// The table is printed twice.  First with the allocator as it comes: results
// above its mapping threshold land in freshly mapped pages, and the kernel's
// zeroing of those pages on first touch is then part of every large figure.
// Then with the allocator told to keep and reuse freed memory, which leaves
// the cost of the algorithm itself.
//
// Usage: bench_sparse [max_cells]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

#include "sparse_matrix/sparse_matrix.h"

using quorvane::Complex;
using quorvane::SparseMatrix;
using quorvane::Triplet;

namespace {

struct Grid {
    std::uint64_t nx, ny;
    std::uint64_t n() const { return nx * ny; }
};

// (D u)[k] = (u[k + stride] - u[k]) / h along an axis; the last cell keeps its diagonal only.
SparseMatrix forward(const Grid& g, bool along_x) {
    const std::uint64_t stride = along_x ? g.ny : 1;
    std::vector<Triplet> t;
    t.reserve(2 * g.n());
    for (std::uint64_t k = 0; k < g.n(); ++k) {
        const std::uint64_t i = along_x ? k / g.ny : k % g.ny;
        const std::uint64_t len = along_x ? g.nx : g.ny;
        const double r = 1.0 / (0.01 + 1e-5 * static_cast<double>(i));
        t.push_back({k, k, {-r, 0.0}});
        if (i + 1 < len) t.push_back({k, k + stride, {r, 0.0}});
    }
    return quorvane::from_triplets(g.n(), g.n(), std::move(t));
}

// (D u)[k] = (u[k] - u[k - stride]) / h; the first cell keeps its diagonal only.
SparseMatrix backward(const Grid& g, bool along_x) {
    const std::uint64_t stride = along_x ? g.ny : 1;
    std::vector<Triplet> t;
    t.reserve(2 * g.n());
    for (std::uint64_t k = 0; k < g.n(); ++k) {
        const std::uint64_t i = along_x ? k / g.ny : k % g.ny;
        const double r = 1.0 / (0.01 + 2e-5 * static_cast<double>(i));
        if (i > 0) t.push_back({k, k - stride, {-r, 0.0}});
        t.push_back({k, k, {r, 0.0}});
    }
    return quorvane::from_triplets(g.n(), g.n(), std::move(t));
}

SparseMatrix smooth_diagonal(const Grid& g, double re, double im) {
    std::vector<Complex> d(g.n());
    for (std::uint64_t k = 0; k < g.n(); ++k)
        d[k] = {re + 1e-3 * static_cast<double>(k % 97), im * static_cast<double>(k % 13)};
    return quorvane::diagonal(d);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timing {
    double ns_per_entry = 1e300;
    std::uint64_t rows = 0;
    std::uint64_t stored = 0;
};

// Best of several runs: at least `min_runs`, then until about 0.3 s have been spent (at most 50).
Timing best_of(const std::function<SparseMatrix()>& op, int min_runs) {
    Timing best;
    double spent = 0.0;
    for (int run = 0; run < 50 && (run < min_runs || spent < 0.3); ++run) {
        const auto start = std::chrono::steady_clock::now();
        const SparseMatrix out = op();
        const double s = seconds_since(start);
        spent += s;
        best.rows = out.nrows;
        best.stored = out.nnz();
        best.ns_per_entry =
            std::min(best.ns_per_entry, s * 1e9 / static_cast<double>(std::max<std::uint64_t>(out.nnz(), 1)));
    }
    return best;
}

// One table over all grids; returns the worst largest/smallest ratio.
double run_table(const std::vector<Grid>& grids, const char* title) {
    const std::vector<std::string> names = {"S*D", "Db*(M*Df)", "Dyb*Dxf", "A + B", "[TL TR; BL BR]", "4 x 4 grid"};
    std::vector<std::vector<double>> ns(names.size());

    std::printf("== %s\n%-16s %10s %12s %10s\n", title, "operation", "rows", "stored", "ns/entry");
    for (const Grid& g : grids) {
        const SparseMatrix dxf = forward(g, true), dyf = forward(g, false);
        const SparseMatrix dxb = backward(g, true), dyb = backward(g, false);
        const SparseMatrix sx = smooth_diagonal(g, 1.0, 0.01), eps = smooth_diagonal(g, 2.25, 0.001);
        const SparseMatrix sdxf = quorvane::matmul(sx, dxf), sdyf = quorvane::matmul(sx, dyf);
        const SparseMatrix term_x = quorvane::matmul(dxb, quorvane::matmul(eps, sdxf));
        const SparseMatrix term_y = quorvane::matmul(dyb, quorvane::matmul(eps, sdyf));
        const SparseMatrix mixed = quorvane::matmul(dyb, sdxf);
        const SparseMatrix empty = quorvane::from_triplets(g.n(), g.n(), {});
        const int runs = g.n() >= 1000000 ? 2 : 3;

        const std::vector<std::function<SparseMatrix()>> ops = {
            [&] { return quorvane::matmul(sx, dxf); },
            [&] { return quorvane::matmul(dxb, quorvane::matmul(eps, sdxf)); },
            [&] { return quorvane::matmul(dyb, sdxf); },
            [&] { return quorvane::add(term_x, term_y); },
            [&] { return quorvane::block_2x2(term_x, mixed, mixed, term_y); },
            [&] {
                return quorvane::block_grid({{&term_x, &mixed, &empty, &eps},
                                             {&mixed, &term_y, &eps, &empty},
                                             {&empty, &sdxf, &term_x, &empty},
                                             {&sdyf, &empty, &empty, &term_y}});
            },
        };
        for (std::size_t o = 0; o < ops.size(); ++o) {
            const Timing t = best_of(ops[o], runs);
            ns[o].push_back(t.ns_per_entry);
            std::printf("%-16s %10llu %12llu %10.2f\n", names[o].c_str(), static_cast<unsigned long long>(t.rows),
                        static_cast<unsigned long long>(t.stored), t.ns_per_entry);
        }
        std::fflush(stdout);
    }

    std::printf("ratio largest/smallest ns/entry over %zu sizes (target <= 1.5):\n", grids.size());
    double worst = 0.0;
    for (std::size_t o = 0; o < names.size(); ++o) {
        const auto [lo, hi] = std::minmax_element(ns[o].begin(), ns[o].end());
        const double ratio = *hi / *lo;
        worst = std::max(worst, ratio);
        std::printf("  %-16s %6.2f\n", names[o].c_str(), ratio);
    }
    std::printf("  %-16s %6.2f\n\n", "worst", worst);
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t max_cells = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::vector<Grid> grids = {{100, 100}, {316, 316}, {1000, 1000}};
    grids.erase(std::remove_if(grids.begin(), grids.end(), [&](const Grid& g) { return g.n() > max_cells; }),
                grids.end());
    if (grids.empty()) return 0;

    run_table(grids, "default allocator (large results in freshly mapped pages)");
    // From here on every allocation comes from the heap and freed memory stays with the process.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    run_table(grids, "allocator reusing freed memory (the algorithm alone)");
    return 0;
}
