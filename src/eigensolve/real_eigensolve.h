// src/eigensolve/real_eigensolve.h: the single-attempt shift-invert solves
// beside the fallback chain of eigensolve.h.
//
//   real_shift_invert_eigenpairs       real A, real shift: UMFPACK real LU
//                                      without refinement + real ARPACK,
//                                      label "umfpack_arpack_real"
//   unrefined_shift_invert_eigenpairs  complex A: UMFPACK complex LU without
//                                      refinement + complex ARPACK,
//                                      label "umfpack_arpack_unrefined"
//
// Each is one attempt: it fails rather than falling back, and the caller
// decides what runs instead.  Results are ranked and checked as the chain's
// are: |nu| > tol, nearest the shift first, residual against the unshifted A,
// exactly num_modes usable pairs or a failure; and, since no solve is
// refined, every pair kept must have a residual of at most 1e-8 max(1, |lambda|),
// a bound that grows in proportion to a tol looser than 1e-10 (100 tol
// max(1, |lambda|)).  Raw values |nu| <= min(tol, 1e-10) are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../sparse_matrix/result.h"
#include "eigensolve.h"
#include "real_operator.h"

namespace quorvane {

// Arguments a single attempt can take as they are: num_modes > 0, room for
// the Krylov space (n >= num_modes + 2), and a start vector (when given) of
// length n with a finite, nonzero norm.  Other arguments are left to the
// fallback chain, whose error texts (or native answer on tiny matrices) are
// those of every other solve.
bool single_attempt_arguments(std::uint64_t n, std::uint64_t num_modes,
                              std::optional<std::span<const Complex>> initial_vector);

// The real start vector nearest a complex one: v turned by the phase that
// makes it most real, e^{-i phi} v with phi = arg(sum v_i^2) / 2, of which the
// real part is kept and scaled to unit norm.  A vector that is a real one
// times a unit complex number comes back as that real vector (up to sign).
std::vector<double> real_start_vector(std::span<const Complex> v);

// The real LU of the attempt: UMFPACK's (umfpack_real_lu.h, label
// "umfpack_arpack_real") or KLU's (klu_real_lu.h, label "klu_arpack_real").
enum class RealLu { Umfpack, Klu };

// column_order: the LU's column pre-order (see UmfpackRealLu::factor), or
// empty for the minimum-degree one.
Result<std::vector<Eigenpair>> real_shift_invert_eigenpairs(const RealSparseMatrix& a, std::uint64_t num_modes,
                                                            std::optional<std::span<const Complex>> initial_vector,
                                                            std::uint64_t krylov_dim, double shift, double tol,
                                                            std::span<const int> column_order = {},
                                                            RealLu lu_kind = RealLu::Umfpack);

Result<std::vector<Eigenpair>> unrefined_shift_invert_eigenpairs(const SparseMatrix& a, std::uint64_t num_modes,
                                                                 std::optional<std::span<const Complex>> initial_vector,
                                                                 std::uint64_t krylov_dim, Complex shift, double tol);

// ||A x - lambda x||_2 / max(||x||_2, 2^-52) for a real A.
double real_residual_norm(const RealSparseMatrix& a, std::span<const Complex> vector, Complex eigenvalue);

}  // namespace quorvane
