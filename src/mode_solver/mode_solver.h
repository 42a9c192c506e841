// src/mode_solver/mode_solver.h: the mode solve drivers and the mode record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../derivatives/derivatives.h"
#include "../sparse_matrix/result.h"
#include "../sparse_matrix/sparse_matrix.h"

namespace quorvane {

// One mode: six grid vectors of N values (k = ix*ny + iy).
struct ModeFields {
    std::vector<Complex> ex, ey, ez, hx, hy, hz;
};

struct OrthogonalizationDiagnostics {
    std::vector<double> mode_powers;     // P(m) after processing
    std::vector<Complex> self_overlaps;  // L(m, m) after processing
    double max_cross_overlap = 0.0;      // max |L(a,b)| / sqrt(|L(a,a)| |L(b,b)|), a != b
};

// fields[c][m][k]: component c (Ex, Ey, Ez, Hx, Hy, Hz) of mode m in cell k.
using CollectedFields = std::array<std::vector<std::vector<Complex>>, 6>;

struct ModeSolveResult {
    std::vector<Complex> neff;
    CollectedFields fields;
    std::vector<double> residuals;
    OrthogonalizationDiagnostics diagnostics;
    std::string method;
    std::uint64_t matrix_size = 0;
    std::uint64_t matrix_nnz = 0;
};

// The eigen solve of the diagonal driver.
//   Standard         the complex fallback chain (every solve but the ones below)
//   RealOrRefuse     a real operator in real arithmetic; any other operator is
//                    an error
//   RealOrRefined    real arithmetic when the operator is real, the standard
//                    chain (bit for bit) otherwise
//   RealOrUnrefined  real arithmetic when the operator is real, a complex LU
//                    without iterative refinement otherwise
// Outside Standard, a failed single attempt (or arguments it does not take,
// or a pair whose residual exceeds 1e-8 max(1, |lambda|), scaled with a looser
// single_attempt_tolerance) hands the operator
// to the standard chain, whose answer or error is final.
enum class DiagonalEigenPath { Standard, RealOrRefuse, RealOrRefined, RealOrUnrefined };

// The LU of the real attempt: UMFPACK's, KLU's, or KLU's below
// kKluRealUnknowns unknowns and UMFPACK's from there on (the sizes where each
// factors and solves the diagonal-medium operators faster).
enum class RealLuChoice { Umfpack = 0, Klu = 1, Auto = 2 };  // values read by bench/tools/call_inputs.h
inline constexpr std::uint64_t kKluRealUnknowns = 4000;

// Everything a driver needs besides the tensors and the derivative operators.
struct DriverOptions {
    double neff_guess = 0.0;
    double tolerance = 1e-10;
    std::uint64_t num_modes = 0;
    std::string direction;
    std::optional<std::span<const Complex>> initial_vector;
    std::uint64_t krylov_dim = 32;
    DiagonalEigenPath eigen_path = DiagonalEigenPath::Standard;  // read by the diagonal driver only
    // ARPACK's convergence tolerance of the single attempts of the paths
    // other than Standard (the real one, and the unrefined complex one); a
    // pair is accepted there when its residual is at most
    // 1e-8 max(1, tolerance / 1e-10) max(1, |lambda|).  The fallback chain
    // keeps `tolerance`.  Read by the diagonal driver only.
    double single_attempt_tolerance = 1e-10;
    RealLuChoice real_lu = RealLuChoice::Umfpack;  // the real attempt's LU; read by the diagonal driver only
    // The cell grid of the operator (0: not known).  The real path orders the
    // LU of a large operator by a nested dissection of this grid; no other
    // path reads it.
    std::uint64_t grid_nx = 0;
    std::uint64_t grid_ny = 0;
};

Result<ModeSolveResult> solve_diagonal_sparse(const MaterialTensor& eps, const MaterialTensor& mu,
                                              const DerivativeMatrices& d, std::span<const double> cell_areas,
                                              const DriverOptions& options);
Result<ModeSolveResult> solve_tensorial_sparse(const MaterialTensor& eps, const MaterialTensor& mu,
                                               const DerivativeMatrices& d, std::span<const double> cell_areas,
                                               const DriverOptions& options);

// ---- field record, power and Lorentz overlap --------------------------------

CollectedFields collect_mode_fields(std::vector<ModeFields> modes);

// | sum_k A_k (Ex Hy* - Ey Hx*) |
double modal_power(const ModeFields& mode, std::span<const double> cell_areas);
// S(a, b) = sum_k A_k (Ex_a Hy_b - Ey_a Hx_b), unconjugated
Complex cross_term(const ModeFields& a, const ModeFields& b, std::span<const double> cell_areas);
// L(a, b) = (S(a, b) + S(b, a)) * 0.5
Complex lorentz_overlap(const ModeFields& a, const ModeFields& b, std::span<const double> cell_areas);
// Scales the mode by 1/sqrt(P) (when P > eps); returns the recomputed power.
double normalize_to_unit_power(ModeFields& mode, std::span<const double> cell_areas);

OrthogonalizationDiagnostics lorentz_orthogonalize_and_normalize(std::vector<ModeFields>& modes,
                                                                 std::span<const double> cell_areas);

}  // namespace quorvane
