// src/operators/tensorial_operator.cpp: the 4N x 4N operator of an anisotropic medium.
//
// Eliminating Ez and Hz leaves a problem linear in neff on [Ex; Ey; Hx; Hy]:
//
//   operator = -i G,   G = [[A, P], [Q, C]]   (4 x 4 blocks of N x N)
//
// P and Q are the curl-curl blocks with the reduced tensors
// t'_ab = t_ab - t_az (t_zb / t_zz); A and C couple each field to itself
// through the z column and row of the tensors.  For diagonal tensors A and C
// are empty, P = p_material + p_curl and Q = q of the diagonal assembly.
#include <algorithm>
#include <span>
#include <vector>

#include "operators.h"

namespace quorvane {
namespace {

constexpr Complex kMinusOne{-1.0, 0.0};
constexpr Complex kMinusI{0.0, -1.0};

using Vector = std::vector<Complex>;

SparseMatrix diagonal_of_reciprocals(std::span<const Complex> values) {
    Vector inverse;
    inverse.reserve(values.size());
    for (const Complex& v : values) inverse.push_back(reciprocal(v));
    return diagonal(inverse);
}

// u / w entry by entry, as long as the shorter operand.
Vector quotient(const Vector& u, const Vector& w) {
    const std::size_t n = std::min(u.size(), w.size());
    Vector out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = divide(u[k], w[k]);
    return out;
}

// t_ab - t_az (t_zb / t_zz): the product vector first, then the difference.
Vector reduced(const Vector& ab, const Vector& az, const Vector& zb_over_zz) {
    Vector product(std::min(az.size(), zb_over_zz.size()));
    for (std::size_t k = 0; k < product.size(); ++k) product[k] = az[k] * zb_over_zz[k];
    Vector difference(std::min(ab.size(), product.size()));
    for (std::size_t k = 0; k < difference.size(); ++k) difference[k] = ab[k] - product[k];
    return difference;
}

// -(d1 m1) -/+ (m2 d2): the first term is a product negated, then the second
// term is subtracted (plus == false) or added (plus == true).
SparseMatrix coupling(const SparseMatrix& d1, const SparseMatrix& m1, const SparseMatrix& m2, const SparseMatrix& d2,
                      bool plus) {
    const SparseMatrix first = scale(matmul(d1, m1), kMinusOne);
    const SparseMatrix second = matmul(m2, d2);
    return plus ? add(first, second) : sub(first, second);
}

// +/-(a_inv c) +/- m: the curl term, negated when `negate`, then the material
// diagonal added (plus == true) or subtracted.
SparseMatrix curl_plus_material(const SparseMatrix& a_inv, const SparseMatrix& c, bool negate, const SparseMatrix& m,
                                bool plus) {
    SparseMatrix first = matmul(a_inv, c);
    if (negate) first = scale(first, kMinusOne);
    return plus ? add(first, m) : sub(first, m);
}

// diag(v), releasing v.
SparseMatrix take_diagonal(Vector& v) {
    SparseMatrix m = diagonal(v);
    v = Vector{};
    return m;
}

// The grid G of sixteen blocks; every temporary is gone when it returns.
SparseMatrix assemble_grid(const MaterialTensor& eps, const MaterialTensor& mu, const DerivativeMatrices& d) {
    const SparseMatrix& dxf = d[kDxf];
    const SparseMatrix& dxb = d[kDxb];
    const SparseMatrix& dyf = d[kDyf];
    const SparseMatrix& dyb = d[kDyb];

    SparseMatrix inv_eps_zz = diagonal_of_reciprocals(eps.zz);
    SparseMatrix inv_mu_zz = diagonal_of_reciprocals(mu.zz);

    Vector eps_zx_zz = quotient(eps.zx, eps.zz);
    Vector eps_zy_zz = quotient(eps.zy, eps.zz);
    Vector eps_xz_zz = quotient(eps.xz, eps.zz);
    Vector eps_yz_zz = quotient(eps.yz, eps.zz);
    Vector mu_zx_zz = quotient(mu.zx, mu.zz);
    Vector mu_zy_zz = quotient(mu.zy, mu.zz);
    Vector mu_xz_zz = quotient(mu.xz, mu.zz);
    Vector mu_yz_zz = quotient(mu.yz, mu.zz);

    Vector mu_yx_r = reduced(mu.yx, mu.yz, mu_zx_zz);
    Vector mu_yy_r = reduced(mu.yy, mu.yz, mu_zy_zz);
    Vector mu_xx_r = reduced(mu.xx, mu.xz, mu_zx_zz);
    Vector mu_xy_r = reduced(mu.xy, mu.xz, mu_zy_zz);
    Vector eps_yx_r = reduced(eps.yx, eps.yz, eps_zx_zz);
    Vector eps_yy_r = reduced(eps.yy, eps.yz, eps_zy_zz);
    Vector eps_xx_r = reduced(eps.xx, eps.xz, eps_zx_zz);
    Vector eps_xy_r = reduced(eps.xy, eps.xz, eps_zy_zz);

    // Diagonal factors of the A and C blocks.
    SparseMatrix d_eps_zx = take_diagonal(eps_zx_zz);
    SparseMatrix d_eps_zy = take_diagonal(eps_zy_zz);
    SparseMatrix d_eps_xz = take_diagonal(eps_xz_zz);
    SparseMatrix d_eps_yz = take_diagonal(eps_yz_zz);
    SparseMatrix d_mu_zx = take_diagonal(mu_zx_zz);
    SparseMatrix d_mu_zy = take_diagonal(mu_zy_zz);
    SparseMatrix d_mu_xz = take_diagonal(mu_xz_zz);
    SparseMatrix d_mu_yz = take_diagonal(mu_yz_zz);

    // Row 0: A00, A01, P00, P01.
    const SparseMatrix a00 = coupling(dxf, d_eps_zx, d_mu_yz, dyf, false);
    const SparseMatrix a01 = coupling(dxf, d_eps_zy, d_mu_yz, dxf, true);
    d_mu_yz = SparseMatrix{};
    SparseMatrix p00, p01;
    {
        const SparseMatrix dxf_inv = matmul(dxf, inv_eps_zz);
        p00 = curl_plus_material(dxf_inv, dyb, true, take_diagonal(mu_yx_r), true);
        p01 = curl_plus_material(dxf_inv, dxb, false, take_diagonal(mu_yy_r), true);
    }

    // Row 1: A10, A11, P10, P11.
    const SparseMatrix a10 = coupling(dyf, d_eps_zx, d_mu_xz, dyf, true);
    const SparseMatrix a11 = coupling(dyf, d_eps_zy, d_mu_xz, dxf, false);
    d_eps_zx = SparseMatrix{};
    d_eps_zy = SparseMatrix{};
    d_mu_xz = SparseMatrix{};
    SparseMatrix p10, p11;
    {
        const SparseMatrix dyf_inv = matmul(dyf, inv_eps_zz);
        inv_eps_zz = SparseMatrix{};
        p10 = curl_plus_material(dyf_inv, dyb, true, take_diagonal(mu_xx_r), false);
        p11 = curl_plus_material(dyf_inv, dxb, false, take_diagonal(mu_xy_r), false);
    }

    // Row 2: Q00, Q01, C00, C01.
    SparseMatrix q00, q01;
    {
        const SparseMatrix dxb_inv = matmul(dxb, inv_mu_zz);
        q00 = curl_plus_material(dxb_inv, dyf, true, take_diagonal(eps_yx_r), true);
        q01 = curl_plus_material(dxb_inv, dxf, false, take_diagonal(eps_yy_r), true);
    }
    const SparseMatrix c00 = coupling(dxb, d_mu_zx, d_eps_yz, dyb, false);
    const SparseMatrix c01 = coupling(dxb, d_mu_zy, d_eps_yz, dxb, true);
    d_eps_yz = SparseMatrix{};

    // Row 3: Q10, Q11, C10, C11.
    SparseMatrix q10, q11;
    {
        const SparseMatrix dyb_inv = matmul(dyb, inv_mu_zz);
        inv_mu_zz = SparseMatrix{};
        q10 = curl_plus_material(dyb_inv, dyf, true, take_diagonal(eps_xx_r), false);
        q11 = curl_plus_material(dyb_inv, dxf, false, take_diagonal(eps_xy_r), false);
    }
    const SparseMatrix c10 = coupling(dyb, d_mu_zx, d_eps_xz, dyb, true);
    const SparseMatrix c11 = coupling(dyb, d_mu_zy, d_eps_xz, dxb, false);

    return block_grid({{&a00, &a01, &p00, &p01},
                       {&a10, &a11, &p10, &p11},
                       {&q00, &q01, &c00, &c01},
                       {&q10, &q11, &c10, &c11}});
}

}  // namespace

SparseMatrix assemble_sparse_tensorial_operator(const MaterialTensor& eps, const MaterialTensor& mu,
                                                const DerivativeMatrices& d) {
    return scale(assemble_grid(eps, mu, d), kMinusI);
}

}  // namespace quorvane
