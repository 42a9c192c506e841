// src/eigensolve/grid_ordering.h: a nested-dissection order of the unknowns
// of an operator on the nx x ny cell grid.
//
// The diagonal-medium eigen operator has `components` unknowns per cell
// (Ex and Ey), unknown c of cell k = ix * ny + iy at c * nx * ny + k, and
// its staggered stencil couples a cell to its four neighbours and to the
// two diagonal ones at (+1, -1) and (-1, +1) only.  One line of cells
// therefore separates the two halves of a box: the box is halved across
// its longer side, each half ordered recursively, the separating line
// last, and boxes of at most four cells (or narrower than three) are kept
// in natural order.  A cell's components stay next to each other.
//
// Given to the LU as its column pre-order this needs no graph analysis at
// all, where a minimum-degree ordering of S + S^T costs about a fifth of the
// factorisation on these operators, and its fill grows as n log n.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane {

// The order (a permutation of 0 .. components * nx * ny - 1: entry i is the
// unknown eliminated i-th).  Empty when the size does not fit an int.
std::vector<int> grid_nested_dissection(std::uint64_t nx, std::uint64_t ny, std::uint64_t components);

}  // namespace quorvane
