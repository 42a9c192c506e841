// src/eigensolve/lu_solve.h: the allocating solve shared by both LU factors.
//
// Each factor's solve_into writes y = S^-1 b into a caller-owned buffer; the
// allocating form checks the right-hand side, sizes a fresh vector of n values
// and solves into it.
#pragma once

#include <span>
#include <vector>

#include "../sparse_matrix/complex.h"
#include "../sparse_matrix/result.h"

namespace quorvane {

template <class Lu>
Result<std::vector<Complex>> solve_into_new_vector(const Lu& lu, std::span<const Complex> b) {
    if (b.size() != lu.n) return Error{"right-hand side length does not match LU size"};
    std::vector<Complex> y(lu.n);
    Status status = Lu::solve_into(lu, b, y);
    if (!status) return Error{status.error()};
    return y;
}

}  // namespace quorvane
