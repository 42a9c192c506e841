// src/derivatives/d_matrices.cpp: first differences on the staggered grid.
//
//   (dxf u)[k] = (u[k + ny] - u[k]) / dlf_x[ix]      (dxb u)[k] = (u[k] - u[k - ny]) / dlb_x[ix]
//   (dyf u)[k] = (u[k + 1]  - u[k]) / dlf_y[iy]      (dyb u)[k] = (u[k] - u[k - 1])  / dlb_y[iy]
//
// The field beyond the upper end of an axis is zero, so the forward row of the
// last cell keeps only its diagonal.  At the lower end a mirror wall keeps the
// full forward diagonal and doubles the backward diagonal (the image of the
// field across the wall), while a zero-field wall leaves the first forward
// diagonal and the whole first backward row empty.
#include <cstdint>
#include <span>
#include <vector>

#include "derivatives.h"
#include "../sparse_matrix/internal_error.h"

namespace quorvane {
namespace {

double step_at(std::span<const double> steps, std::uint64_t i) {
    check_index(i, steps.size());
    return steps[i];
}

Complex real(double v) { return {v, 0.0}; }

// Forward difference along one axis.  `n` cells on the axis, `stride` the
// flat-index distance between neighbours along it, `position(k)` the index
// of row k on the axis.
template <class Position>
SparseMatrix forward_difference(std::uint64_t total, std::uint64_t n, std::uint64_t stride, Position position,
                                std::span<const double> steps, bool pmc) {
    std::vector<Triplet> triplets;
    triplets.reserve(2 * total);
    for (std::uint64_t k = 0; k < total; ++k) {
        const std::uint64_t i = position(k);
        const double r = 1.0 / step_at(steps, i);
        if (i != 0 || pmc) triplets.push_back({k, k, real(-r)});
        if (i + 1 < n) triplets.push_back({k, k + stride, real(r)});
    }
    return from_triplets(total, total, std::move(triplets));
}

// Backward difference along one axis; a mirror wall doubles the first diagonal.
template <class Position>
SparseMatrix backward_difference(std::uint64_t total, std::uint64_t stride, Position position,
                                 std::span<const double> steps, bool pmc) {
    std::vector<Triplet> triplets;
    triplets.reserve(2 * total);
    for (std::uint64_t k = 0; k < total; ++k) {
        const std::uint64_t i = position(k);
        const double r = 1.0 / step_at(steps, i);
        if (i == 0) {
            if (pmc) triplets.push_back({k, k, real(r + r)});
        } else {
            triplets.push_back({k, k, real(r)});
            triplets.push_back({k, k - stride, real(-r)});
        }
    }
    return from_triplets(total, total, std::move(triplets));
}

}  // namespace

DerivativeMatrices create_d_matrices_sparse(std::uint64_t nx, std::uint64_t ny, StepPair forward, StepPair backward,
                                            bool pmc_x, bool pmc_y) {
    if (nx == 0 || ny == 0) return {empty_square(0), empty_square(0), empty_square(0), empty_square(0)};
    const std::uint64_t total = nx * ny;
    const auto ix_of = [ny](std::uint64_t k) { return k / ny; };
    const auto iy_of = [ny](std::uint64_t k) { return k % ny; };

    DerivativeMatrices d;
    if (nx == 1) {
        d[kDxf] = empty_square(total);
        d[kDxb] = empty_square(total);
    } else {
        d[kDxf] = forward_difference(total, nx, ny, ix_of, forward.x, pmc_x);
        d[kDxb] = backward_difference(total, ny, ix_of, backward.x, pmc_x);
    }
    if (ny == 1) {
        d[kDyf] = empty_square(total);
        d[kDyb] = empty_square(total);
    } else {
        d[kDyf] = forward_difference(total, ny, 1, iy_of, forward.y, pmc_y);
        d[kDyb] = backward_difference(total, 1, iy_of, backward.y, pmc_y);
    }
    return d;
}

}  // namespace quorvane
