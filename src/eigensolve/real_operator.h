// src/eigensolve/real_operator.h: a sparse operator whose entries are all real.
//
// A guided, lossless problem between walls (no PML, real eps and mu) gives an
// eigen operator with no imaginary part at all.  Its spectrum is then closed
// under conjugation and its shift-invert operator (A - sigma I)^-1 for a real
// shift is a real matrix: the factorisation and the Krylov iteration can run
// in real arithmetic, at half the storage per entry and about a quarter of
// the floating-point work of the complex path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../sparse_matrix/complex.h"
#include "../sparse_matrix/sparse_matrix.h"

namespace quorvane {

// Compressed columns with UMFPACK's int indices: rows strictly increasing in
// each column, no stored zero.
struct RealSparseMatrix {
    std::vector<int> col_ptr;      // n + 1
    std::vector<int> row_indices;  // nnz
    std::vector<double> values;    // nnz
    std::uint64_t n = 0;

    std::uint64_t nnz() const { return values.size(); }
};

// The real parts of a square A when every stored imaginary part is zero
// (+0.0 or -0.0); nothing when one is not, or when A does not fit int indices.
std::optional<RealSparseMatrix> real_operator(const SparseMatrix& a);

// A again as the complex matrix of the core (imaginary parts +0.0).
SparseMatrix complex_operator(const RealSparseMatrix& a);

// S = A - sigma I for a real sigma: C(k, k) = (A(k, k) or 0) - sigma, and a
// diagonal entry that comes out exactly zero is not stored.  The same values
// as the real parts of shifted_diagonal(A, sigma + 0i).
RealSparseMatrix real_shifted(const RealSparseMatrix& a, double sigma);

// y = A x for a complex x, column by column in stored order (a column whose
// x(j) is zero is skipped, as in the complex matvec).
std::vector<Complex> real_matvec(const RealSparseMatrix& a, std::span<const Complex> x);

}  // namespace quorvane
