// src/eigensolve/start_vector.cpp: v_i = (sin(0.37 (i+1)), cos(0.53 (i+1))), v <- v / ||v||.
#include "start_vector.h"

#include <cmath>

#include "candidates.h"

namespace quorvane {

std::vector<Complex> default_start_vector(std::uint64_t n) {
    std::vector<Complex> v(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i + 1);
        v[i] = {std::sin(0.37 * t), std::cos(0.53 * t)};
    }
    return v;
}

std::vector<Complex> unit_default_start_vector(std::uint64_t n) {
    std::vector<Complex> v = default_start_vector(n);
    normalize_in_place(v);
    return v;
}

std::vector<double> unit_real_default_start_vector(std::uint64_t n) {
    std::vector<double> v(n);
    double s = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i + 1);
        v[i] = std::sin(0.37 * t) + std::cos(0.53 * t);
        s += v[i] * v[i];
    }
    if (s > 0.0) {
        const double inv = 1.0 / std::sqrt(s);
        for (double& x : v) x *= inv;
    }
    return v;
}

Status check_start_vector(std::span<const Complex> v) {
    double s = 0.0;
    for (const Complex& z : v) s += norm_sq(z);
    if (std::isfinite(s) && s > 0.0) return ok_status();
    return Error{"initial vector must have a finite, nonzero norm"};
}

}  // namespace quorvane
