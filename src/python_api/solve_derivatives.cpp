// src/python_api/solve_derivatives.cpp: the four derivative operators of a solve.
//
//   D <- S D      (PML stretching on the left, when a layer is requested)
//   D <- scale D  (derivative_scale, when given)
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "solve_entry.h"

namespace quorvane {
namespace {

// A step sequence shorter than its axis would read past its end; longer ones are fine.
std::optional<Error> check_steps(const char* name, std::size_t len, const char* axis, std::uint64_t n) {
    if (len >= n) return std::nullopt;
    return Error{std::string(name) + " has " + std::to_string(len) + " values but " + axis + " is " +
                 std::to_string(n)};
}

// More layer cells than the axis has would wrap n - npml around and stretch
// every cell or none.
std::optional<Error> check_layer(const char* name, std::uint64_t npml, const char* axis, std::uint64_t n) {
    if (npml <= n) return std::nullopt;
    return Error{std::string(name) + " (" + std::to_string(npml) + ") exceeds " + axis + " (" + std::to_string(n) +
                 ")"};
}

// A dual step enters the derivative matrices as its reciprocal: zero or NaN
// gives non-finite entries, infinity a derivative that silently vanishes.
std::optional<Error> check_dual_steps(const char* name, std::span<const double> steps) {
    for (const double h : steps) {
        if (!std::isfinite(h) || h == 0.0) return Error{std::string(name) + " values must be finite and nonzero"};
    }
    return std::nullopt;
}

// The stretching factor is kappa + i sigma / (omega eps0): omega = 0 divides
// by zero and a non-finite grading value makes every factor of the layer
// non-finite.
std::optional<Error> check_layer_parameters(double omega, const PmlProfile& profile) {
    if (!std::isfinite(omega) || omega == 0.0) return Error{"omega must be finite and nonzero when num_pml is nonzero"};
    if (!std::isfinite(profile.pml_sigma_max) || !std::isfinite(profile.pml_kappa_min) ||
        !std::isfinite(profile.pml_kappa_max)) {
        return Error{"pml_sigma_max, pml_kappa_min and pml_kappa_max must be finite"};
    }
    return std::nullopt;
}

}  // namespace

Result<DerivativeMatrices> sparse_derivative_matrices_for_solve(
    std::uint64_t nx, std::uint64_t ny, StepPair forward, StepPair backward, bool pmc_x, std::optional<double> omega,
    std::optional<double> derivative_scale, bool pmc_y, const MaterialTensor& eps, const MaterialTensor& mu,
    std::uint64_t npml_x, std::uint64_t npml_y, const PmlProfile& profile, bool dmin_pml_x, bool dmin_pml_y) {
    for (const std::optional<Error>& error :
         {check_steps("dlf_x", forward.x.size(), "nx", nx), check_steps("dlb_x", backward.x.size(), "nx", nx),
          check_steps("dlf_y", forward.y.size(), "ny", ny), check_steps("dlb_y", backward.y.size(), "ny", ny),
          check_layer("npml_x", npml_x, "nx", nx), check_layer("npml_y", npml_y, "ny", ny),
          check_dual_steps("dlb_x", backward.x), check_dual_steps("dlb_y", backward.y)}) {
        if (error) return *error;
    }

    DerivativeMatrices d = create_d_matrices_sparse(nx, ny, forward, backward, pmc_x, pmc_y);

    if (npml_x != 0 || npml_y != 0) {
        if (!omega) return Error{"omega is required when num_pml is nonzero"};
        if (std::optional<Error> error = check_layer_parameters(*omega, profile)) return *error;
        DerivativeMatrices s = create_s_matrices_sparse_with_profile(nx, ny, npml_x, npml_y, forward, *omega,
                                                                     backward, eps, mu, dmin_pml_x, dmin_pml_y,
                                                                     profile);
        // Row k of each operator is divided by the stretching factor of cell k.
        for (std::size_t i = 0; i < 4; ++i) {
            d[i] = matmul(s[i], d[i]);
            s[i] = SparseMatrix{};
        }
    }

    if (derivative_scale) {
        if (!std::isfinite(*derivative_scale)) return Error{"derivative_scale must be finite"};
        const Complex alpha{*derivative_scale, 0.0};
        for (SparseMatrix& m : d) m = scale(m, alpha);
    }
    return d;
}

}  // namespace quorvane
