// src/operators/real_operators.h: the diagonal-medium operators in real storage.
//
// Between walls, without a PML and with lossless media, every entry of the
// material diagonals and of the difference operators is real, and so is every
// entry of the operators built from them.  The complex assembly then carries
// an imaginary part that is a signed zero throughout: each product's real
// part is the real product (less a product of zeros) and each sum's the real
// sum.  This assembly forms the same operators with the same operations in
// the same order on the real parts alone, so its values are exactly the real
// parts of the complex assembly's and its patterns are the same, at half the
// storage and a quarter of the multiplications.
#pragma once

#include <optional>

#include "../derivatives/derivatives.h"
#include "../eigensolve/real_operator.h"

namespace quorvane {

// The parts of SparseDiagonalOperators a real-path solve reads: the eigen
// operator (eigenvalue -neff^2 on [Ex; Ey]) and the two parts of q that
// rebuild H and Ez.
struct RealDiagonalOperators {
    RealSparseMatrix q_material;      // [[0, eps_yy], [-eps_xx, 0]]
    RealSparseMatrix q;               // q_material + q_curl
    RealSparseMatrix eigen_operator;  // p_material q + p_curl q_material
};

// The operators of assemble_sparse_diagonal_operators in real storage, or
// nothing when an input is not real (a PML's stretched differences, a lossy
// or active medium), when a reciprocal of eps_zz or mu_zz is not finite (the
// complex assembly's non-finite operator and its error are then the answer),
// or when the operators would not fit int indices.
std::optional<RealDiagonalOperators> assemble_real_diagonal_operators(const MaterialTensor& eps,
                                                                      const MaterialTensor& mu,
                                                                      const DerivativeMatrices& d);

}  // namespace quorvane
