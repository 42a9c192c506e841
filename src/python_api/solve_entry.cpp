// src/python_api/solve_entry.cpp: the native sequence of one solve call.
//
//   eps, mu <- tensor_from_flat        (permittivity first)
//   D       <- S D, scaled             (sparse_derivative_matrices_for_solve)
//   A_k     <- |dlf_x[ix] * dlf_y[iy]| (cell areas, k = ix*len(dlf_y) + iy)
//   modes   <- driver(eps, mu, D, A)
//
// Every intermediate is a local value, so it is released on every return path.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "solve_entry.h"

namespace quorvane {

// area[ix*len(dlf_y) + iy] = |dlf_x[ix] * dlf_y[iy]|, over every entry of both
// sequences, not only the first nx and ny.
std::vector<double> cell_areas_from_steps(std::span<const double> dlf_x, std::span<const double> dlf_y) {
    std::vector<double> areas;
    areas.reserve(dlf_x.size() * dlf_y.size());
    for (const double a : dlf_x) {
        for (const double b : dlf_y) areas.push_back(std::fabs(a * b));
    }
    return areas;
}

Result<ModeSolveResult> run_solve(const SolveArguments& args, SolveKind kind) {
    // N = nx*ny indexes every per-cell vector; a product that wraps would make
    // the length checks below compare against a meaningless number.
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(args.nx, args.ny, &n)) {
        return Error{"grid size nx * ny = " + std::to_string(args.nx) + " * " + std::to_string(args.ny) +
                     " does not fit in 64 bits"};
    }

    Result<MaterialTensor> eps = tensor_from_flat(args.eps_tensor, n);
    if (!eps) return Error{eps.error()};
    Result<MaterialTensor> mu = tensor_from_flat(args.mu_tensor, n);
    if (!mu) return Error{mu.error()};

    Result<DerivativeMatrices> d = sparse_derivative_matrices_for_solve(
        args.nx, args.ny, StepPair{args.dlf_x, args.dlf_y}, StepPair{args.dlb_x, args.dlb_y}, args.pmc_x, args.omega,
        args.derivative_scale, args.pmc_y, *eps, *mu, args.npml_x, args.npml_y, args.profile, args.dmin_pml_x,
        args.dmin_pml_y);
    if (!d) return Error{d.error()};

    const std::vector<double> areas = cell_areas_from_steps(args.dlf_x, args.dlf_y);

    DriverOptions options;
    options.neff_guess = args.neff_guess;
    options.tolerance = kEigenTolerance;
    options.num_modes = args.num_modes;
    options.direction = args.direction;
    if (args.initial_vector) options.initial_vector = std::span<const Complex>(*args.initial_vector);
    options.krylov_dim = args.krylov_dim;
    options.eigen_path = args.eigen_path;
    options.single_attempt_tolerance = args.eigen_tolerance;
    options.real_lu = args.real_lu;
    options.grid_nx = args.nx;
    options.grid_ny = args.ny;

    if (kind == SolveKind::Diagonal) return solve_diagonal_sparse(*eps, *mu, *d, areas, options);
    return solve_tensorial_sparse(*eps, *mu, *d, areas, options);
}

}  // namespace quorvane
