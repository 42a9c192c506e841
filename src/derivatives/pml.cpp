// src/derivatives/pml.cpp: PML stretching factors and the diagonal 1/s matrices.
//
// Inside the layer the coordinate is stretched by s = kappa(d) + i sigma(d) / (omega eps0),
// graded as (d / npml)^order with the distance d (in cells) into the layer.
// The conductivity is divided by the refractive index averaged over the
// side's layer cells, so the absorption follows the medium the layer borders.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "derivatives.h"
#include "../sparse_matrix/internal_error.h"

namespace quorvane {
namespace {

// Permittivity of free space per micrometre of length, and the impedance of free space.
constexpr double kVacuumPermittivity = 8.854187812800384e-18;
constexpr double kFreeSpaceImpedance = 376.7303136668535;

// base^exponent by binary exponentiation (squarings from the lowest bit up);
// a negative exponent gives the reciprocal of the positive power.
double integer_power(double base, std::int32_t exponent) {
    std::uint64_t e = exponent < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(exponent))
                                   : static_cast<std::uint64_t>(exponent);
    double result = 1.0;
    double power = base;
    while (e > 0) {
        if (e & 1U) result *= power;
        power *= power;
        e >>= 1U;
    }
    return exponent < 0 ? 1.0 / result : result;
}

// The step at the edge of the layer: the first step at the lower end, the
// last element of the sequence at the upper end.
double edge_step(std::span<const double> steps, bool lower) {
    check_index(0, steps.size());
    return lower ? steps.front() : steps.back();
}

// Arithmetic mean, summed in list order; an empty list gives 1.
Complex mean_or_one(const std::vector<Complex>& values) {
    if (values.empty()) return {1.0, 0.0};
    Complex sum{0.0, 0.0};
    for (const Complex& v : values) sum += v;
    const double count = static_cast<double>(values.size());
    return {sum.re / count, sum.im / count};
}

}  // namespace

Complex principal_sqrt_polar(Complex z) {
    // On the cut the sign of the zero imaginary part picks the side.
    if (z.im == 0.0 && z.re < 0.0) {
        const double root = std::sqrt(-z.re);
        return {0.0, std::signbit(z.im) ? -root : root};
    }
    const double root = std::sqrt(abs(z));
    const double half_angle = std::atan2(z.im, z.re) / 2.0;
    return {root * std::cos(half_angle), root * std::sin(half_angle)};
}

std::array<Complex, 4> pml_average_all_sides(std::uint64_t nx, std::uint64_t ny, std::uint64_t npml_x,
                                             std::uint64_t npml_y, const MaterialTensor& tensor) {
    std::vector<Complex> lower_x, upper_x, lower_y, upper_y;
    if (nx != 0 && ny != 0) {
        // The upper side starts past n - npml: the cells whose backward factor is stretched.
        const std::uint64_t upper_x_from = npml_x > nx ? 0 : nx - npml_x;
        const std::uint64_t upper_y_from = npml_y > ny ? 0 : ny - npml_y;
        for (const std::vector<Complex>* component : {&tensor.xx, &tensor.yy, &tensor.zz}) {
            for (std::uint64_t ix = 0; ix < nx; ++ix) {
                for (std::uint64_t iy = 0; iy < ny; ++iy) {
                    const std::uint64_t k = ix * ny + iy;
                    check_index(k, component->size());
                    const Complex v = (*component)[k];
                    if (ix < npml_x) lower_x.push_back(v);
                    if (ix > upper_x_from) upper_x.push_back(v);
                    if (iy < npml_y) lower_y.push_back(v);
                    if (iy > upper_y_from) upper_y.push_back(v);
                }
            }
        }
    }
    return {mean_or_one(lower_x), mean_or_one(upper_x), mean_or_one(lower_y), mean_or_one(upper_y)};
}

std::vector<Complex> create_sfactor(const std::string& direction, std::span<const double> steps, std::uint64_t n,
                                    std::uint64_t npml, double omega, bool dmin, Complex g_lower, Complex g_upper,
                                    const PmlProfile& profile) {
    std::vector<Complex> s(n, Complex{1.0, 0.0});
    if (npml == 0) return s;
    const bool forward = direction == "f";
    if (!forward && direction != "b") throw InternalError("direction value " + direction + " not recognized");

    const std::uint64_t m = n - npml;  // wraps when npml > n: then no cell reaches the upper end
    const double w = omega * kVacuumPermittivity;
    const double layer = static_cast<double>(npml);

    for (std::uint64_t i = 0; i < n; ++i) {
        double d = 0.0;
        bool lower = false;
        if (dmin && i < npml) {
            lower = true;
            d = forward ? static_cast<double>(npml - i) - 0.5 : static_cast<double>(npml - i);
        } else if (forward && i >= m) {
            d = static_cast<double>(i - m) + 0.5;
        } else if (!forward && i > m) {
            d = static_cast<double>(i - m);
        } else {
            continue;
        }
        const double delta = edge_step(steps, lower);
        const Complex g = lower ? g_lower : g_upper;

        const double p = integer_power(d / layer, profile.pml_order);
        const double kappa = (profile.pml_kappa_max - profile.pml_kappa_min) * p + profile.pml_kappa_min;
        const double t = profile.pml_sigma_max / (delta * kFreeSpaceImpedance) * p;
        // s = kappa + i (t g) / w
        s[i] = {kappa - t * g.im / w, t * g.re / w};
    }
    return s;
}

DerivativeMatrices create_s_matrices_sparse_with_profile(std::uint64_t nx, std::uint64_t ny, std::uint64_t npml_x,
                                                         std::uint64_t npml_y, StepPair forward, double omega,
                                                         StepPair backward, const MaterialTensor& eps,
                                                         const MaterialTensor& mu, bool dmin_pml_x, bool dmin_pml_y,
                                                         const PmlProfile& profile) {
    const std::array<Complex, 4> eps_side = pml_average_all_sides(nx, ny, npml_x, npml_y, eps);
    const std::array<Complex, 4> mu_side = pml_average_all_sides(nx, ny, npml_x, npml_y, mu);
    // Side factor g = 1 / n_side with n_side = sqrt(eps mu) averaged over the side.
    std::array<Complex, 4> g;
    for (std::size_t j = 0; j < 4; ++j) g[j] = reciprocal(principal_sqrt_polar(eps_side[j] * mu_side[j]));

    const std::vector<Complex> sx_f =
        create_sfactor("f", forward.x, nx, npml_x, omega, dmin_pml_x, g[0], g[1], profile);
    const std::vector<Complex> sx_b =
        create_sfactor("b", backward.x, nx, npml_x, omega, dmin_pml_x, g[0], g[1], profile);
    const std::vector<Complex> sy_f =
        create_sfactor("f", forward.y, ny, npml_y, omega, dmin_pml_y, g[2], g[3], profile);
    const std::vector<Complex> sy_b =
        create_sfactor("b", backward.y, ny, npml_y, omega, dmin_pml_y, g[2], g[3], profile);

    const std::uint64_t total = nx * ny;
    std::array<std::vector<Complex>, 4> inverse;
    for (std::vector<Complex>& v : inverse) v.reserve(total);
    for (std::uint64_t ix = 0; ix < nx; ++ix) {
        for (std::uint64_t iy = 0; iy < ny; ++iy) {
            inverse[kDxf].push_back(reciprocal(sx_f[ix]));
            inverse[kDxb].push_back(reciprocal(sx_b[ix]));
            inverse[kDyf].push_back(reciprocal(sy_f[iy]));
            inverse[kDyb].push_back(reciprocal(sy_b[iy]));
        }
    }
    return {diagonal(inverse[kDxf]), diagonal(inverse[kDxb]), diagonal(inverse[kDyf]), diagonal(inverse[kDyb])};
}

}  // namespace quorvane
