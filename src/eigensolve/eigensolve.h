// src/eigensolve/eigensolve.h: shift-invert eigenpairs nearest a shift.
//
// Backends, tried in order, each only when the one before failed:
//   1. UMFPACK LU of A - sigma*I + ARPACK          label "umfpack_arpack"
//   2. native SparseLu + ARPACK                     label "arpack"
//   3. native SparseLu + native Arnoldi iteration   label "native_shift_invert"
// Only the third attempt's failure text reaches the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../sparse_matrix/result.h"
#include "../sparse_matrix/sparse_matrix.h"

namespace quorvane {

struct Eigenpair {
    std::vector<Complex> vector;  // unit Euclidean norm (unless the backend gave a zero vector)
    const char* method;           // backend label
    Complex eigenvalue;           // lambda = sigma + 1/nu
    double residual;              // sparse_residual_norm(A, vector, eigenvalue)
};

// Raw or Ritz candidate before labelling.
struct EigenCandidate {
    Complex eigenvalue;
    std::vector<Complex> vector;
    double residual;
};

Result<std::vector<Eigenpair>> selected_sparse_shift_invert_eigenpairs(
    const SparseMatrix& matrix, std::uint64_t num_modes, std::optional<std::span<const Complex>> initial_vector,
    std::uint64_t krylov_dim, Complex shift, double tol);

// ||A x - lambda x||_2 / max(||x||_2, 2^-52)
double sparse_residual_norm(const SparseMatrix& matrix, std::span<const Complex> vector, Complex eigenvalue);

}  // namespace quorvane
