// src/eigensolve/sparse_lu.h: left-looking sparse LU with partial pivoting.
//
// P*S = L*U for a square complex S, factored column by column in natural order
// (no fill-reducing ordering).  The pattern of each column is the reach of its
// nonzeros in the graph of the L computed so far; the pivot is the largest
// remaining magnitude, with a preference for the diagonal.  It serves as the
// shift-invert operator (A - sigma*I)^-1 of the native eigen backends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../sparse_matrix/complex.h"
#include "../sparse_matrix/result.h"
#include "../sparse_matrix/sparse_matrix.h"

namespace quorvane {

// One stored factor entry: (pivot position, value).
using LuEntry = std::pair<std::uint64_t, Complex>;

struct SparseLu {
    std::vector<std::vector<LuEntry>> l;             // n columns, strictly lower part of unit-lower L
    std::vector<std::vector<LuEntry>> u;             // n columns, upper U; diagonal (j, u_jj) stored last
    std::vector<std::optional<std::uint64_t>> pivot;  // pivot(r): column step at which row r of S was chosen
    std::uint64_t n = 0;                             // order of S

    // Texts: "LU factorization requires a square matrix",
    //        "sparse LU failed to find a complete pivot set".
    static Result<SparseLu> factor(const SparseMatrix& matrix);

    // y = S^-1 b as a new vector; "right-hand side length does not match LU size".
    static Result<std::vector<Complex>> solve(const SparseLu& lu, std::span<const Complex> b);

    // The same solve into a caller-owned buffer of exactly n values (an
    // InternalError otherwise); b and y must not overlap.  Allocates nothing.
    static Status solve_into(const SparseLu& lu, std::span<const Complex> b, std::span<Complex> y);
};

}  // namespace quorvane
