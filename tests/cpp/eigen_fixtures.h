// tests/cpp/eigen_fixtures.h: matrices with known spectra for the eigen solver tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sparse_matrix/complex.h"
#include "sparse_matrix/result.h"
#include "sparse_matrix/sparse_matrix.h"

namespace quorvane_test {

using quorvane::Complex;
using quorvane::SparseMatrix;
using quorvane::Triplet;

// The error text of a result, by value (a temporary Result must not be
// borrowed from), or "<ok>" for a success.
template <class T>
std::string error_text(const quorvane::Result<T>& r) {
    return r.ok() ? std::string("<ok>") : r.error();
}

inline constexpr double kPi = 3.14159265358979323846;

// Five-point Dirichlet Laplacian -(d2/dx2 + d2/dy2) on an nx x ny grid (unit
// steps, flat index ix*ny + iy) plus c*I.  Normal but non-Hermitian for a
// complex c; eigenvalues c + 4 - 2cos(p pi/(nx+1)) - 2cos(q pi/(ny+1)).
inline SparseMatrix laplacian_2d(std::uint64_t nx, std::uint64_t ny, Complex c) {
    std::vector<Triplet> t;
    for (std::uint64_t ix = 0; ix < nx; ++ix) {
        for (std::uint64_t iy = 0; iy < ny; ++iy) {
            const std::uint64_t k = ix * ny + iy;
            t.push_back({k, k, Complex{4.0 + c.re, c.im}});
            if (ix > 0) t.push_back({k, k - ny, {-1.0, 0.0}});
            if (ix + 1 < nx) t.push_back({k, k + ny, {-1.0, 0.0}});
            if (iy > 0) t.push_back({k, k - 1, {-1.0, 0.0}});
            if (iy + 1 < ny) t.push_back({k, k + 1, {-1.0, 0.0}});
        }
    }
    return quorvane::from_triplets(nx * ny, nx * ny, std::move(t));
}

inline std::vector<Complex> laplacian_2d_eigenvalues(std::uint64_t nx, std::uint64_t ny, Complex c) {
    std::vector<Complex> out;
    for (std::uint64_t p = 1; p <= nx; ++p) {
        for (std::uint64_t q = 1; q <= ny; ++q) {
            const double e = 4.0 - 2.0 * std::cos(static_cast<double>(p) * kPi / static_cast<double>(nx + 1)) -
                             2.0 * std::cos(static_cast<double>(q) * kPi / static_cast<double>(ny + 1));
            out.push_back({e + c.re, c.im});
        }
    }
    return out;
}

// Upper triangular, non-normal: diagonal d_k = (1 + k, 0.3 k - 2), two
// complex superdiagonals.  Its eigenvalues are exactly the diagonal.
inline SparseMatrix upper_triangular(std::uint64_t n) {
    std::vector<Triplet> t;
    for (std::uint64_t k = 0; k < n; ++k) {
        t.push_back({k, k, {1.0 + static_cast<double>(k), 0.3 * static_cast<double>(k) - 2.0}});
        if (k + 1 < n) t.push_back({k, k + 1, {0.5, -0.25}});
        if (k + 3 < n) t.push_back({k, k + 3, {-0.2, 0.4}});
    }
    return quorvane::from_triplets(n, n, std::move(t));
}

inline std::vector<Complex> upper_triangular_eigenvalues(std::uint64_t n) {
    std::vector<Complex> out;
    for (std::uint64_t k = 0; k < n; ++k) out.push_back({1.0 + static_cast<double>(k), 0.3 * static_cast<double>(k) - 2.0});
    return out;
}

inline SparseMatrix diagonal_matrix(const std::vector<Complex>& d) { return quorvane::diagonal(d); }

// Builds a matrix from a row-major dense table; zeros are not stored.
inline SparseMatrix from_dense(std::uint64_t rows, std::uint64_t cols, const std::vector<Complex>& a) {
    std::vector<Triplet> t;
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < cols; ++c) t.push_back({r, c, a[r * cols + c]});
    }
    return quorvane::from_triplets(rows, cols, std::move(t));
}

inline double distance(Complex a, Complex b) { return std::hypot(a.re - b.re, a.im - b.im); }

// The `count` values nearest `shift`, nearest first.
inline std::vector<Complex> nearest(std::vector<Complex> values, Complex shift, std::size_t count) {
    std::sort(values.begin(), values.end(),
              [&](Complex a, Complex b) { return distance(a, shift) < distance(b, shift); });
    values.resize(std::min(count, values.size()));
    return values;
}

inline double norm2(std::span<const Complex> v) {
    double s = 0.0;
    for (const Complex& z : v) s += quorvane::norm_sq(z);
    return std::sqrt(s);
}

// ||S y - b|| / ||b||
inline double relative_solve_residual(const SparseMatrix& s, std::span<const Complex> y, std::span<const Complex> b) {
    const std::vector<Complex> sy = quorvane::matvec(s, y);
    double r = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) r += quorvane::norm_sq(sy[i] - b[i]);
    return std::sqrt(r) / norm2(b);
}

// A fixed right-hand side with no special structure.
inline std::vector<Complex> test_vector(std::uint64_t n) {
    std::vector<Complex> b(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        b[i] = {std::cos(1.3 * t + 0.2), std::sin(0.7 * t - 0.4)};
    }
    return b;
}

}  // namespace quorvane_test
