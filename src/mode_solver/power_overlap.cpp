// src/mode_solver/power_overlap.cpp: modal power, the Lorentz cross term and unit-power scaling.
//
// Only the transverse components enter: the flux through the cross-section
// is the z component of E x H, Ex Hy - Ey Hx.  Every sum runs over the
// shortest of the vectors it reads and the cell areas, in increasing k from
// 0 + 0i, each term multiplied by the area as the complex number A_k + 0i.
#include <algorithm>
#include <cmath>

#include "mode_solver.h"

namespace quorvane {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

std::size_t common_length(std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::size_t e) {
    return std::min({a, b, c, d, e});
}

void scale_all(std::vector<Complex>& v, double s) {
    for (Complex& z : v) z = scale_real(z, s);
}

}  // namespace

// P = | sum_k A_k (Ex[k] conj(Hy[k]) - Ey[k] conj(Hx[k])) |
double modal_power(const ModeFields& mode, std::span<const double> cell_areas) {
    const std::size_t n = common_length(mode.ex.size(), mode.ey.size(), mode.hx.size(), mode.hy.size(),
                                        cell_areas.size());
    Complex sum{0.0, 0.0};
    for (std::size_t k = 0; k < n; ++k) {
        const Complex flux = mode.ex[k] * conj(mode.hy[k]) - mode.ey[k] * conj(mode.hx[k]);
        sum += Complex{cell_areas[k], 0.0} * flux;
    }
    return abs(sum);
}

// S(a, b) = sum_k A_k (Ex_a[k] Hy_b[k] - Ey_a[k] Hx_b[k]), no conjugation.
Complex cross_term(const ModeFields& a, const ModeFields& b, std::span<const double> cell_areas) {
    const std::size_t n = common_length(a.ex.size(), a.ey.size(), b.hx.size(), b.hy.size(), cell_areas.size());
    Complex sum{0.0, 0.0};
    for (std::size_t k = 0; k < n; ++k) {
        const Complex term = a.ex[k] * b.hy[k] - a.ey[k] * b.hx[k];
        sum += Complex{cell_areas[k], 0.0} * term;
    }
    return sum;
}

// L(a, b) = (S(a, b) + S(b, a)) * 0.5: the same two sums in either order, so L(a, b) == L(b, a) bitwise.
Complex lorentz_overlap(const ModeFields& a, const ModeFields& b, std::span<const double> cell_areas) {
    const Complex s1 = cross_term(a, b, cell_areas);
    const Complex s2 = cross_term(b, a, cell_areas);
    return (s1 + s2) * Complex{0.5, 0.0};
}

// Scales all six components by 1/sqrt(P); a mode of power <= eps is left as it is.
// NaN power fails the <= test and so spreads NaN through the fields.
double normalize_to_unit_power(ModeFields& mode, std::span<const double> cell_areas) {
    const double power = modal_power(mode, cell_areas);
    if (power <= kEpsilon) return power;
    const double s = 1.0 / std::sqrt(power);
    for (std::vector<Complex>* v : {&mode.ex, &mode.ey, &mode.ez, &mode.hx, &mode.hy, &mode.hz}) scale_all(*v, s);
    return modal_power(mode, cell_areas);
}

}  // namespace quorvane
