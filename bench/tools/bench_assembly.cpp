// bench/tools/bench_assembly.cpp: operator assembly cost for a silicon strip waveguide.
//
// 0.5 x 0.22 um silicon (n = 3.48) in silica (n = 1.444), a 2.5 x 2.0 um window,
// wavelength 1.55 um, ten PML cells on every side, derivatives scaled by 1/k0.
// For each grid the derivative operators and both operator assemblies are
// timed (best of several runs); each grid runs in its own child process so
// that the peak resident size it reports belongs to that grid alone.
//
// The first table uses the allocator as it comes.  Large blocks then go back
// to the kernel when freed and are faulted in again by the next product, a
// cost that grows with the grid faster than the entry count.  The second
// table keeps freed memory in the process (mallopt), which leaves only the
// cost of the sparse algebra itself.
//
//   bench_assembly [repeats]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

#include "operators/operators.h"
#include "python_api/solve_entry.h"

using namespace quorvane;

namespace {

constexpr double kWavelengthUm = 1.55;
constexpr double kSpeedOfLight = 299792458.0;  // m/s

struct Grid {
    std::uint64_t nx, ny;
};

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

MaterialTensor isotropic(const std::vector<Complex>& value) {
    MaterialTensor t;
    const std::size_t n = value.size();
    for (auto* c : {&t.xy, &t.xz, &t.yx, &t.yz, &t.zx, &t.zy}) c->assign(n, Complex{});
    t.xx = t.yy = t.zz = value;
    return t;
}

void run_grid(Grid grid, int repeats) {
    const long rss_start = peak_rss_kib();
    const std::uint64_t nx = grid.nx, ny = grid.ny, n = nx * ny;
    const double width = 2.5, height = 2.0;
    const double dx = width / static_cast<double>(nx), dy = height / static_cast<double>(ny);
    const std::vector<double> fx(nx, dx), bx(nx, dx), fy(ny, dy), by(ny, dy);

    std::vector<Complex> eps_r(n);
    for (std::uint64_t ix = 0; ix < nx; ++ix) {
        for (std::uint64_t iy = 0; iy < ny; ++iy) {
            const double x = (static_cast<double>(ix) + 0.5) * dx - width / 2;
            const double y = (static_cast<double>(iy) + 0.5) * dy - height / 2;
            const double index = (std::fabs(x) <= 0.25 && std::fabs(y) <= 0.11) ? 3.48 : 1.444;
            eps_r[ix * ny + iy] = {index * index, 0.0};
        }
    }
    const MaterialTensor eps = isotropic(eps_r);
    const MaterialTensor mu = isotropic(std::vector<Complex>(n, Complex{1.0, 0.0}));

    const double omega = 2.0 * std::numbers::pi * kSpeedOfLight / (kWavelengthUm * 1e-6);
    const double inv_k0 = kWavelengthUm / (2.0 * std::numbers::pi);

    double t_deriv = 1e300, t_diag = 1e300, t_tens = 1e300;
    std::uint64_t nnz_diag = 0, nnz_tens = 0, rows_diag = 0, rows_tens = 0;
    for (int rep = 0; rep < repeats; ++rep) {
        auto start = std::chrono::steady_clock::now();
        Result<DerivativeMatrices> d = sparse_derivative_matrices_for_solve(
            nx, ny, {fx, fy}, {bx, by}, false, omega, inv_k0, false, eps, mu, 10, 10, PmlProfile{}, true, true);
        t_deriv = std::min(t_deriv, seconds_since(start));
        if (!d.ok()) {
            std::fprintf(stderr, "derivative operators failed: %s\n", d.error().c_str());
            std::exit(1);
        }

        start = std::chrono::steady_clock::now();
        {
            const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(eps, mu, d.value());
            t_diag = std::min(t_diag, seconds_since(start));
            nnz_diag = ops.eigen_operator.nnz();
            rows_diag = ops.eigen_operator.nrows;
        }

        start = std::chrono::steady_clock::now();
        {
            const SparseMatrix t = assemble_sparse_tensorial_operator(eps, mu, d.value());
            t_tens = std::min(t_tens, seconds_since(start));
            nnz_tens = t.nnz();
            rows_tens = t.nrows;
        }
    }
    const long rss_peak = peak_rss_kib();
    std::printf("%4llu x %-4llu %10.4f  %10.4f %8llu %9llu %8.1f  %10.4f %8llu %9llu %8.1f  %9.1f\n",
                static_cast<unsigned long long>(nx), static_cast<unsigned long long>(ny), t_deriv, t_diag,
                static_cast<unsigned long long>(rows_diag), static_cast<unsigned long long>(nnz_diag),
                1e9 * t_diag / static_cast<double>(nnz_diag), t_tens, static_cast<unsigned long long>(rows_tens),
                static_cast<unsigned long long>(nnz_tens), 1e9 * t_tens / static_cast<double>(nnz_tens),
                static_cast<double>(rss_peak - rss_start) / 1024.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::vector<Grid> grids{{100, 80}, {200, 160}, {300, 240}};
    std::printf("silicon strip, PML 10 cells, best of %d runs; times in s, ns per stored entry, peak RSS growth\n",
                repeats);
    for (const bool retain_heap : {false, true}) {
        std::printf("\n%s\n", retain_heap ? "freed memory kept in the process" : "default allocator");
        std::printf("%-11s %10s  %10s %8s %9s %8s  %10s %8s %9s %8s  %9s\n", "grid", "deriv_s", "diag_s", "rows",
                    "nnz", "ns/nnz", "tens_s", "rows", "nnz", "ns/nnz", "peak_MiB");
        for (const Grid grid : grids) {
            std::fflush(stdout);
            const pid_t pid = fork();
            if (pid < 0) {
                std::perror("fork");
                return 1;
            }
            if (pid == 0) {
                if (retain_heap) {
                    mallopt(M_MMAP_THRESHOLD, 1 << 30);
                    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
                }
                run_grid(grid, repeats);
                std::_Exit(0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        }
    }
    return 0;
}
