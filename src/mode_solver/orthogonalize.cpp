// src/mode_solver/orthogonalize.cpp: Lorentz orthogonalisation, unit power and phase of the modes.
//
// Modified Gram-Schmidt under the unconjugated Lorentz overlap L(a, b), in
// mode order: mode i loses its component along every final mode j < i,
//   mode_i += c * mode_j,  c = -L(j, i) / L(j, j),
// is normalised to unit power, and is turned so that its largest electric
// entry is real and positive.  Every degeneracy test compares with the
// double machine epsilon.
#include <algorithm>
#include <array>
#include <cmath>

#include "mode_solver.h"

namespace quorvane {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

std::array<std::vector<Complex>*, 6> components(ModeFields& m) {
    return {&m.ex, &m.ey, &m.ez, &m.hx, &m.hy, &m.hz};
}

std::array<const std::vector<Complex>*, 6> components(const ModeFields& m) {
    return {&m.ex, &m.ey, &m.ez, &m.hx, &m.hy, &m.hz};
}

// target += c * source, component by component over the common length.
void add_multiple(ModeFields& target, Complex c, const ModeFields& source) {
    const auto dst = components(target);
    const auto src = components(source);
    for (std::size_t comp = 0; comp < dst.size(); ++comp) {
        std::vector<Complex>& t = *dst[comp];
        const std::vector<Complex>& s = *src[comp];
        const std::size_t n = std::min(t.size(), s.size());
        for (std::size_t k = 0; k < n; ++k) t[k] = t[k] + c * s[k];
    }
}

// Makes the electric entry of largest squared modulus (first one met in
// Ex, Ey, Ez order) real and positive by the unit factor conj(z)/|z|.
void fix_phase(ModeFields& mode) {
    Complex largest{0.0, 0.0};
    double largest_sq = 0.0;
    for (const std::vector<Complex>* v : {&mode.ex, &mode.ey, &mode.ez}) {
        for (const Complex& z : *v) {
            const double sq = norm_sq(z);
            if (sq > largest_sq) {
                largest_sq = sq;
                largest = z;
            }
        }
    }
    if (!(largest_sq > kEpsilon)) return;
    const double r = std::sqrt(largest_sq);
    const double r2 = r * r;
    const Complex f{(largest.re * r) / r2, (-largest.im * r) / r2};
    for (std::vector<Complex>* v : components(mode)) {
        for (Complex& z : *v) z = z * f;
    }
}

}  // namespace

OrthogonalizationDiagnostics lorentz_orthogonalize_and_normalize(std::vector<ModeFields>& modes,
                                                                 std::span<const double> cell_areas) {
    for (ModeFields& mode : modes) normalize_to_unit_power(mode, cell_areas);

    for (std::size_t i = 0; i < modes.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const Complex l_jj = lorentz_overlap(modes[j], modes[j], cell_areas);
            if (abs(l_jj) <= kEpsilon) continue;
            const Complex l_ji = lorentz_overlap(modes[j], modes[i], cell_areas);
            // c = -L_ji conj(L_jj) / |L_jj|^2
            const double d = l_jj.re * l_jj.re + l_jj.im * l_jj.im;
            const Complex num = negate(l_ji) * conj(l_jj);
            add_multiple(modes[i], Complex{num.re / d, num.im / d}, modes[j]);
        }
        normalize_to_unit_power(modes[i], cell_areas);
        fix_phase(modes[i]);
    }

    OrthogonalizationDiagnostics diagnostics;
    diagnostics.mode_powers.reserve(modes.size());
    diagnostics.self_overlaps.reserve(modes.size());
    for (const ModeFields& mode : modes) diagnostics.mode_powers.push_back(modal_power(mode, cell_areas));
    for (const ModeFields& mode : modes) diagnostics.self_overlaps.push_back(lorentz_overlap(mode, mode, cell_areas));

    // Largest |L(a, b)| / sqrt(|L(a, a)| |L(b, b)|) over ordered pairs a != b.
    double max_cross = 0.0;
    for (std::size_t a = 0; a < modes.size(); ++a) {
        for (std::size_t b = 0; b < modes.size(); ++b) {
            if (a == b) continue;
            const double d = std::sqrt(abs(diagnostics.self_overlaps[a]) * abs(diagnostics.self_overlaps[b]));
            if (d <= kEpsilon) continue;
            const double ratio = abs(lorentz_overlap(modes[a], modes[b], cell_areas)) / d;
            if (ratio > max_cross) max_cross = ratio;  // a NaN ratio leaves it unchanged
        }
    }
    diagnostics.max_cross_overlap = max_cross;
    return diagnostics;
}

}  // namespace quorvane
