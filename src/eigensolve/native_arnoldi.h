// src/eigensolve/native_arnoldi.h: one Arnoldi process on (A - sigma*I)^-1 with
// Rayleigh-Ritz extraction, needing nothing but the native sparse LU.
//
// After k steps OP*V_k = V_k*H_k + beta_k*v_k*e_k^T with V_k orthonormal
// (n x k) and H_k upper Hessenberg (k x k).  Every Ritz value theta of H_k
// with |theta| > tol gives a candidate lambda = sigma + 1/theta with Ritz
// vector V_k*y, y the null vector of H_k - theta*I.  No restart, no
// convergence test: ranking and truncation are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../sparse_matrix/complex.h"
#include "../sparse_matrix/result.h"
#include "../sparse_matrix/sparse_matrix.h"
#include "eigensolve.h"
#include "sparse_lu.h"
#include "start_vector.h"

namespace quorvane {

// `lu` factors A - sigma*I; `matrix` is the unshifted A (for residuals only);
// `krylov_dim` is the maximum number of basis vectors, and may exceed n.
// Candidates come in the order of the Schur diagonal of H_k.
Result<std::vector<EigenCandidate>> native_shift_invert_candidates(
    const SparseLu& lu, const SparseMatrix& matrix, std::uint64_t krylov_dim,
    std::optional<std::span<const Complex>> initial_vector, Complex shift, double tol);

}  // namespace quorvane
