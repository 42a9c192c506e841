// src/derivatives/derivatives.h: finite differences on the staggered grid,
// PML stretching and material tensors.
//
// Grid index: cell (ix, iy) of the nx x ny grid is k = ix*ny + iy (x slow,
// y fast).  Every per-cell vector of the core uses it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../sparse_matrix/result.h"
#include "../sparse_matrix/sparse_matrix.h"

namespace quorvane {

// The four first-derivative operators of a solve, always in this order:
// dxf (forward x), dxb (backward x), dyf (forward y), dyb (backward y).
using DerivativeMatrices = std::array<SparseMatrix, 4>;
enum DerivativeIndex : std::size_t { kDxf = 0, kDxb = 1, kDyf = 2, kDyb = 3 };

// Step sequences travel in pairs: (x steps, y steps).
struct StepPair {
    std::span<const double> x;
    std::span<const double> y;
};

// Relative permittivity or permeability of every cell, nine components of N
// values each; component 3*r + c is row r, column c of the tensor.
struct MaterialTensor {
    std::vector<Complex> xx, xy, xz, yx, yy, yz, zx, zy, zz;
};

struct PmlProfile {
    double pml_sigma_max = 2.0;
    double pml_kappa_min = 1.0;
    double pml_kappa_max = 3.0;
    std::int32_t pml_order = 3;
};

// Nine flattened components -> MaterialTensor.  Errors:
// "tensor must contain 9 flattened components",
// "tensor component length does not match grid shape".
Result<MaterialTensor> tensor_from_flat(const std::vector<std::vector<Complex>>& components, std::uint64_t n);

// dxf, dxb, dyf, dyb of the grid.  pmc_* selects the mirror (true) or the
// zero-field (false) lower wall.  Each step sequence holds at least as many
// values as its axis has cells (the caller checks).
DerivativeMatrices create_d_matrices_sparse(std::uint64_t nx, std::uint64_t ny, StepPair forward, StepPair backward,
                                            bool pmc_x, bool pmc_y);

// Mean of the xx, then yy, then zz components over the cells of each PML side:
// lower x, upper x, lower y, upper y.  An empty side gives 1.
std::array<Complex, 4> pml_average_all_sides(std::uint64_t nx, std::uint64_t ny, std::uint64_t npml_x,
                                             std::uint64_t npml_y, const MaterialTensor& tensor);

// Stretching factors s of one axis for one difference direction ("f" or "b").
std::vector<Complex> create_sfactor(const std::string& direction, std::span<const double> steps, std::uint64_t n,
                                    std::uint64_t npml, double omega, bool dmin, Complex g_lower, Complex g_upper,
                                    const PmlProfile& profile);

// Diagonal matrices of 1/s for dxf, dxb, dyf, dyb (in that order).
DerivativeMatrices create_s_matrices_sparse_with_profile(std::uint64_t nx, std::uint64_t ny, std::uint64_t npml_x,
                                                         std::uint64_t npml_y, StepPair forward, double omega,
                                                         StepPair backward, const MaterialTensor& eps,
                                                         const MaterialTensor& mu, bool dmin_pml_x, bool dmin_pml_y,
                                                         const PmlProfile& profile);

// Principal square root with the branch cut on the negative real axis
// (-x + 0i -> +i sqrt(x), -x - 0i -> -i sqrt(x)); sqrt(r) (cos t/2, sin t/2).
Complex principal_sqrt_polar(Complex z);

}  // namespace quorvane
