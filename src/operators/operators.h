// src/operators/operators.h: the eigen operators of the mode problem.
#pragma once

#include "../derivatives/derivatives.h"
#include "../sparse_matrix/sparse_matrix.h"

namespace quorvane {

// Diagonal media: all six are 2N x 2N block matrices acting on [Ex; Ey].
struct SparseDiagonalOperators {
    SparseMatrix p_material;      // [[0, mu_yy], [-mu_xx, 0]]
    SparseMatrix p_curl;          // [dxf; dyf] inv_eps_zz [-dyb, dxb]
    SparseMatrix q_material;      // [[0, eps_yy], [-eps_xx, 0]]
    SparseMatrix q_curl;          // [dxb; dyb] inv_mu_zz [-dyf, dxf]
    SparseMatrix q;               // q_material + q_curl: [Ex; Ey] -> [Hx; Hy] (times i*neff)
    SparseMatrix eigen_operator;  // p_material*q + p_curl*q_material, eigenvalue -neff^2
};

SparseDiagonalOperators assemble_sparse_diagonal_operators(const MaterialTensor& eps, const MaterialTensor& mu,
                                                           const DerivativeMatrices& d);

// Anisotropic media: the 4N x 4N operator -i*G on [Ex; Ey; Hx; Hy], eigenvalue neff.
SparseMatrix assemble_sparse_tensorial_operator(const MaterialTensor& eps, const MaterialTensor& mu,
                                                const DerivativeMatrices& d);

}  // namespace quorvane
