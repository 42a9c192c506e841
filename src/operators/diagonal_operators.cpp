// src/operators/diagonal_operators.cpp: the 2N x 2N operators of a diagonal medium.
//
//   p_material = [[0, mu_yy], [-mu_xx, 0]]     p_curl = [dxf; dyf] inv_eps_zz [-dyb, dxb]
//   q_material = [[0, eps_yy], [-eps_xx, 0]]   q_curl = [dxb; dyb] inv_mu_zz  [-dyf, dxf]
//   q = q_material + q_curl                    eigen_operator = p_material q + p_curl q_material
//
// The eigenvalue of eigen_operator on [Ex; Ey] is -neff^2.  p_curl q_curl is
// left out: it carries the commutator dxb dyb - dyb dxb of the backward
// differences, which vanishes on the grid.
#include <span>
#include <vector>

#include "operators.h"

namespace quorvane {
namespace {

constexpr Complex kMinusOne{-1.0, 0.0};

SparseMatrix diagonal_of_reciprocals(std::span<const Complex> values) {
    std::vector<Complex> inverse;
    inverse.reserve(values.size());
    for (const Complex& v : values) inverse.push_back(reciprocal(v));
    return diagonal(inverse);
}

// [[0, diag(yy)], [-diag(xx), 0]]
SparseMatrix material_block(const SparseMatrix& zero, std::span<const Complex> xx, std::span<const Complex> yy) {
    const SparseMatrix top_right = diagonal(yy);
    const SparseMatrix bottom_left = scale(diagonal(xx), kMinusOne);
    return block_2x2(zero, top_right, bottom_left, zero);
}

// [a; b] inv [-c, e] = [[-(a inv) c, (a inv) e], [-(b inv) c, (b inv) e]],
// every triple product formed left to right.
SparseMatrix curl_block(const SparseMatrix& a, const SparseMatrix& b, const SparseMatrix& inv, const SparseMatrix& c,
                        const SparseMatrix& e) {
    SparseMatrix top_left, top_right, bottom_left, bottom_right;
    {
        const SparseMatrix a_inv = matmul(a, inv);
        top_left = scale(matmul(a_inv, c), kMinusOne);
        top_right = matmul(a_inv, e);
    }
    {
        const SparseMatrix b_inv = matmul(b, inv);
        bottom_left = scale(matmul(b_inv, c), kMinusOne);
        bottom_right = matmul(b_inv, e);
    }
    return block_2x2(top_left, top_right, bottom_left, bottom_right);
}

}  // namespace

SparseDiagonalOperators assemble_sparse_diagonal_operators(const MaterialTensor& eps, const MaterialTensor& mu,
                                                           const DerivativeMatrices& d) {
    const SparseMatrix zero = empty_square(eps.xx.size());
    SparseMatrix inv_eps_zz = diagonal_of_reciprocals(eps.zz);
    SparseMatrix inv_mu_zz = diagonal_of_reciprocals(mu.zz);

    SparseDiagonalOperators ops;
    ops.p_material = material_block(zero, mu.xx, mu.yy);
    ops.p_curl = curl_block(d[kDxf], d[kDyf], inv_eps_zz, d[kDyb], d[kDxb]);
    inv_eps_zz = SparseMatrix{};
    ops.q_material = material_block(zero, eps.xx, eps.yy);
    ops.q_curl = curl_block(d[kDxb], d[kDyb], inv_mu_zz, d[kDyf], d[kDxf]);
    inv_mu_zz = SparseMatrix{};
    ops.q = add(ops.q_material, ops.q_curl);
    {
        const SparseMatrix material_term = matmul(ops.p_material, ops.q);
        const SparseMatrix curl_term = matmul(ops.p_curl, ops.q_material);
        ops.eigen_operator = add(material_term, curl_term);
    }
    return ops;
}

}  // namespace quorvane
