// src/eigensolve/start_vector.h: the fixed start vector of every Krylov
// iteration that is not given one.
//
// A fixed sequence rather than a random draw: two identical solves then run
// the same iteration and return the same bits, whichever backend answers and
// whatever ran before them in the process.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../sparse_matrix/complex.h"
#include "../sparse_matrix/result.h"

namespace quorvane {

// Before normalisation: element i is (sin(0.37 (i+1)), cos(0.53 (i+1))).
std::vector<Complex> default_start_vector(std::uint64_t n);

// The same vector scaled to unit Euclidean norm (sum of squares in increasing i).
std::vector<Complex> unit_default_start_vector(std::uint64_t n);

// The real start vector of a real iteration: element i is
// sin(0.37 (i+1)) + cos(0.53 (i+1)) (the sum of the parts above), scaled to
// unit norm.
std::vector<double> unit_real_default_start_vector(std::uint64_t n);

// A given start vector must be normalisable: its sum of squares finite and
// positive.  A NaN or infinite entry (or one whose square overflows) would
// carry non-finite values into the dense eigen solvers, and a zero vector
// spans no Krylov space.  Error: "initial vector must have a finite, nonzero norm".
Status check_start_vector(std::span<const Complex> v);

}  // namespace quorvane
