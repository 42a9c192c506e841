// src/python_api/solve_entry.h: the native side of a solve call, between the
// argument conversion and the result packing.  Nothing here touches Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../derivatives/derivatives.h"
#include "../mode_solver/mode_solver.h"
#include "../sparse_matrix/result.h"

namespace quorvane {

// The eigen-solver tolerance of every solve (the array entry point's
// single attempts may be given another).
inline constexpr double kEigenTolerance = 1e-10;

// The 25 converted arguments of solve_diagonal_sparse_py / solve_tensorial_sparse_py.
struct SolveArguments {
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    std::vector<double> dlf_x, dlf_y, dlb_x, dlb_y;
    bool pmc_x = false;
    bool pmc_y = false;
    std::vector<std::vector<Complex>> eps_tensor;  // 9 components (as converted; checked later)
    std::vector<std::vector<Complex>> mu_tensor;
    std::uint64_t num_modes = 0;
    double neff_guess = 0.0;
    std::string direction;
    std::optional<double> derivative_scale;
    std::uint64_t npml_x = 0;
    std::uint64_t npml_y = 0;
    PmlProfile profile;
    bool dmin_pml_x = true;
    bool dmin_pml_y = true;
    std::optional<double> omega;
    std::uint64_t krylov_dim = 32;
    std::optional<std::vector<Complex>> initial_vector;
    // Not one of the 25: set by the array entry point only.
    DiagonalEigenPath eigen_path = DiagonalEigenPath::Standard;
    // ARPACK's tolerance of the array entry point's single attempts (the
    // fallback chain keeps kEigenTolerance); kEigenTolerance unless given.
    double eigen_tolerance = kEigenTolerance;
    // The real attempt's LU (array entry point only).
    RealLuChoice real_lu = RealLuChoice::Umfpack;
};

enum class SolveKind { Diagonal, Tensorial };

// Difference matrices, stretched on the left by the PML when a layer is
// requested, then scaled by derivative_scale.  Before any matrix is built the
// step sequences are checked against their axes, the layer counts against
// the cells of theirs, and every dual step must be finite and nonzero.
// Errors: those checks, "omega is required when num_pml is nonzero", and the
// values that can only give non-finite operators: "omega must be finite and
// nonzero when num_pml is nonzero" and "pml_sigma_max, pml_kappa_min and
// pml_kappa_max must be finite" (both only with a layer), "derivative_scale
// must be finite".
Result<DerivativeMatrices> sparse_derivative_matrices_for_solve(
    std::uint64_t nx, std::uint64_t ny, StepPair forward, StepPair backward, bool pmc_x, std::optional<double> omega,
    std::optional<double> derivative_scale, bool pmc_y, const MaterialTensor& eps, const MaterialTensor& mu,
    std::uint64_t npml_x, std::uint64_t npml_y, const PmlProfile& profile, bool dmin_pml_x, bool dmin_pml_y);

// area[ix*len(dlf_y) + iy] = |dlf_x[ix] * dlf_y[iy]| over all entries of both.
std::vector<double> cell_areas_from_steps(std::span<const double> dlf_x, std::span<const double> dlf_y);

// Tensors, derivative operators, cell areas, then the driver of `kind`.
Result<ModeSolveResult> run_solve(const SolveArguments& args, SolveKind kind);

}  // namespace quorvane
