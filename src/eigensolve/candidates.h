// src/eigensolve/candidates.h: turning eigenvalues nu of (A - sigma*I)^-1 into
// ranked candidates lambda = sigma + 1/nu of A.
#pragma once

#include <span>
#include <vector>

#include "../sparse_matrix/complex.h"
#include "eigensolve.h"

namespace quorvane {

// lambda = sigma + 1/nu, computed as (nu.re/|nu|^2, -nu.im/|nu|^2) + sigma.
Complex shift_invert_eigenvalue(Complex nu, Complex shift);

// Scales v to unit Euclidean norm when its sum of squares is positive.
void normalize_in_place(std::span<Complex> v);

// Stable sort, nearest to the shift first (hypot distance); equal or
// unordered (NaN) distances are ordered by residual, and fully tied
// candidates keep their order.
void sort_candidates(std::vector<EigenCandidate>& candidates, Complex shift);

}  // namespace quorvane
