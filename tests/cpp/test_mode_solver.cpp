// tests/cpp/test_mode_solver.cpp: modal power, Lorentz overlap, orthogonalisation and the mode solve drivers.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "check.h"
#include "mode_solver/mode_solver.h"

using quorvane::Complex;
using quorvane::ModeFields;

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

// Component c of a mode, in the order Ex, Ey, Ez, Hx, Hy, Hz.
std::vector<Complex>& component(ModeFields& m, int c) {
    std::vector<Complex>* all[6] = {&m.ex, &m.ey, &m.ez, &m.hx, &m.hy, &m.hz};
    return *all[c];
}

const std::vector<Complex>& component(const ModeFields& m, int c) {
    return component(const_cast<ModeFields&>(m), c);
}

ModeFields random_mode(std::mt19937_64& rng, std::size_t n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    ModeFields m;
    for (int c = 0; c < 6; ++c) {
        component(m, c).resize(n);
        for (Complex& z : component(m, c)) z = {u(rng), u(rng)};
    }
    return m;
}

ModeFields scaled(const ModeFields& m, Complex f) {
    ModeFields out = m;
    for (int c = 0; c < 6; ++c) {
        for (Complex& z : component(out, c)) z = z * f;
    }
    return out;
}

double max_abs(const ModeFields& m) {
    double largest = 0.0;
    for (int c = 0; c < 6; ++c) {
        for (const Complex& z : component(m, c)) largest = std::max(largest, quorvane::abs(z));
    }
    return largest;
}

// The electric entry of largest modulus, first one met in Ex, Ey, Ez order.
Complex largest_electric(const ModeFields& m) {
    Complex best{0.0, 0.0};
    for (int c = 0; c < 3; ++c) {
        for (const Complex& z : component(m, c)) {
            if (quorvane::norm_sq(z) > quorvane::norm_sq(best)) best = z;
        }
    }
    return best;
}

}  // namespace

// ---- power and overlap -----------------------------------------------------

TEST_CASE("power conjugates H and overlap does not, both weighted by the cell areas") {
    // cell 0: Ex = Hy = 1 + i; cell 1: Ey = 2, Hx = i
    ModeFields m;
    m.ex = {{1, 1}, {0, 0}};
    m.hy = {{1, 1}, {0, 0}};
    m.ey = {{0, 0}, {2, 0}};
    m.hx = {{0, 0}, {0, 1}};
    m.ez = m.hz = {{0, 0}, {0, 0}};
    const std::vector<double> areas{2.0, 3.0};
    // P = |2 (1+i)(1-i) - 3 * 2 * conj(i)| = |4 + 6i|;  S = 2 (1+i)^2 - 3 * 2 * i = -2i
    CHECK_NEAR(quorvane::modal_power(m, areas), std::sqrt(52.0), 1e-15);
    CHECK_COMPLEX_EQ(quorvane::cross_term(m, m, areas), (Complex{0, -2}));
    CHECK_COMPLEX_EQ(quorvane::lorentz_overlap(m, m, areas), (Complex{0, -2}));
}

TEST_CASE("a mode without transverse power is left untouched") {
    ModeFields m;
    m.ex = m.ey = m.hx = m.hy = std::vector<Complex>(3);
    m.ez = {{1, 2}, {3, 4}, {5, 6}};
    m.hz = {{-1, 0}, {0, -1}, {7, 7}};
    const ModeFields before = m;
    const std::vector<double> areas{1.0, 1.0, 1.0};
    CHECK_EQ(quorvane::modal_power(m, areas), 0.0);
    CHECK_EQ(quorvane::normalize_to_unit_power(m, areas), 0.0);
    for (std::size_t k = 0; k < 3; ++k) {
        CHECK_COMPLEX_EQ(m.ez[k], before.ez[k]);
        CHECK_COMPLEX_EQ(m.hz[k], before.hz[k]);
    }
}

TEST_CASE("normalisation scales all six components by 1/sqrt(P) and returns the new power") {
    std::mt19937_64 rng(7);
    const std::vector<double> areas{0.5, 1.0, 1.5, 2.0, 0.25};
    ModeFields m = scaled(random_mode(rng, areas.size()), {3.0, -1.0});
    const ModeFields before = m;
    const double p = quorvane::modal_power(m, areas);
    const double returned = quorvane::normalize_to_unit_power(m, areas);
    CHECK_EQ(returned, quorvane::modal_power(m, areas));
    CHECK_NEAR(returned, 1.0, 1e-14);
    const double s = 1.0 / std::sqrt(p);
    for (int c = 0; c < 6; ++c) {
        for (std::size_t k = 0; k < areas.size(); ++k) {
            CHECK_COMPLEX_EQ(component(m, c)[k], quorvane::scale_real(component(before, c)[k], s));
        }
    }
}

TEST_CASE("a complex factor turns the self-overlap by its square and scales the power by its modulus squared") {
    std::mt19937_64 rng(11);
    const std::vector<double> areas{1.0, 2.0, 0.5, 1.25};
    const ModeFields m = random_mode(rng, areas.size());
    const double p = quorvane::modal_power(m, areas);
    const Complex l = quorvane::lorentz_overlap(m, m, areas);
    const double phi = 0.7;
    const Complex cases[] = {{std::cos(phi), std::sin(phi)}, {2.5, 0.0}, {-1.5 * std::sin(phi), 1.5 * std::cos(phi)}};
    for (const Complex f : cases) {
        const ModeFields g = scaled(m, f);
        const Complex f2 = f * f;
        const Complex expected = l * f2;
        CHECK_NEAR(quorvane::modal_power(g, areas), p * quorvane::norm_sq(f), 1e-14 * p * quorvane::norm_sq(f));
        const Complex got = quorvane::lorentz_overlap(g, g, areas);
        CHECK_NEAR(got.re, expected.re, 1e-13 * quorvane::abs(expected));
        CHECK_NEAR(got.im, expected.im, 1e-13 * quorvane::abs(expected));
    }
}

TEST_CASE("the Lorentz overlap is symmetric bit for bit") {
    std::mt19937_64 rng(3);
    const std::vector<double> areas{0.3, 1.7, 2.2, 0.9, 1.1, 0.6};
    for (int trial = 0; trial < 4; ++trial) {
        const ModeFields a = random_mode(rng, areas.size());
        const ModeFields b = random_mode(rng, areas.size());
        CHECK_COMPLEX_EQ(quorvane::lorentz_overlap(a, b, areas), quorvane::lorentz_overlap(b, a, areas));
    }
}

TEST_CASE("a short cell-area slice limits the sums but not the scaling") {
    std::mt19937_64 rng(5);
    const std::vector<double> areas{1.0, 0.5, 2.0};
    ModeFields m = random_mode(rng, 5);
    ModeFields head = m;
    for (int c = 0; c < 6; ++c) component(head, c).resize(areas.size());
    // the two cells past the areas must not count, whatever they hold
    for (int c = 3; c < 5; ++c) component(m, c)[4] = {1e6, -1e6};
    const ModeFields b = random_mode(rng, 5);
    CHECK_EQ(quorvane::modal_power(m, areas), quorvane::modal_power(head, areas));
    CHECK_COMPLEX_EQ(quorvane::lorentz_overlap(m, b, areas), quorvane::lorentz_overlap(head, b, areas));

    const ModeFields before = m;
    const double s = 1.0 / std::sqrt(quorvane::modal_power(m, areas));
    quorvane::normalize_to_unit_power(m, areas);
    for (int c = 0; c < 6; ++c) {
        CHECK_EQ(component(m, c).size(), std::size_t{5});
        CHECK_COMPLEX_EQ(component(m, c)[4], quorvane::scale_real(component(before, c)[4], s));
    }
}

// ---- orthogonalisation -----------------------------------------------------

TEST_CASE("orthogonalisation of no modes gives empty diagnostics") {
    std::vector<ModeFields> modes;
    const std::vector<double> areas{1.0, 1.0};
    const auto d = quorvane::lorentz_orthogonalize_and_normalize(modes, areas);
    CHECK(d.mode_powers.empty());
    CHECK(d.self_overlaps.empty());
    CHECK_EQ(d.max_cross_overlap, 0.0);
}

TEST_CASE("a single mode is normalised and turned so its largest electric entry is real and positive") {
    std::mt19937_64 rng(13);
    const std::vector<double> areas{1.0, 2.0, 0.5, 1.5, 0.75};
    const ModeFields original = scaled(random_mode(rng, areas.size()), {0.0, 4.0});
    std::vector<ModeFields> modes{original};
    const auto d = quorvane::lorentz_orthogonalize_and_normalize(modes, areas);
    const ModeFields& m = modes[0];

    CHECK_NEAR(d.mode_powers[0], 1.0, 1e-14);
    CHECK_EQ(d.mode_powers[0], quorvane::modal_power(m, areas));
    CHECK_COMPLEX_EQ(d.self_overlaps[0], quorvane::lorentz_overlap(m, m, areas));
    CHECK_EQ(d.max_cross_overlap, 0.0);

    const Complex big = largest_electric(m);
    CHECK(big.re > 0.0);
    CHECK_NEAR(big.im, 0.0, 1e-15);
    // the result is the original times one complex factor
    const Complex f = quorvane::divide(m.ex[0], original.ex[0]);
    for (int c = 0; c < 6; ++c) {
        for (std::size_t k = 0; k < areas.size(); ++k) {
            const Complex expected = component(original, c)[k] * f;
            CHECK_NEAR(component(m, c)[k].re, expected.re, 1e-14);
            CHECK_NEAR(component(m, c)[k].im, expected.im, 1e-14);
        }
    }
}

TEST_CASE("random modes become Lorentz-orthogonal, unit-power and phase-fixed") {
    std::mt19937_64 rng(17);
    const std::vector<double> areas{1.0, 0.5, 2.0, 1.5, 0.8, 1.2, 0.9, 1.1, 0.7, 1.3};
    std::vector<ModeFields> modes;
    for (int i = 0; i < 4; ++i) modes.push_back(random_mode(rng, areas.size()));
    const auto d = quorvane::lorentz_orthogonalize_and_normalize(modes, areas);

    CHECK(d.max_cross_overlap < 1e-13);
    double largest_ratio = 0.0;
    for (std::size_t a = 0; a < modes.size(); ++a) {
        CHECK_NEAR(d.mode_powers[a], 1.0, 1e-13);
        const Complex big = largest_electric(modes[a]);
        CHECK(big.re > 0.0);
        CHECK_NEAR(big.im, 0.0, 1e-15);
        for (std::size_t b = 0; b < modes.size(); ++b) {
            if (a == b) continue;
            const double ratio = quorvane::abs(quorvane::lorentz_overlap(modes[a], modes[b], areas)) /
                                 std::sqrt(quorvane::abs(d.self_overlaps[a]) * quorvane::abs(d.self_overlaps[b]));
            CHECK(ratio < 1e-13);
            largest_ratio = std::max(largest_ratio, ratio);
        }
    }
    CHECK_EQ(d.max_cross_overlap, largest_ratio);
}

TEST_CASE("a mode parallel to an earlier one is projected to rounding size and not rescaled") {
    std::mt19937_64 rng(19);
    const std::vector<double> areas{1.0, 0.5, 2.0, 1.5, 0.8, 1.2};
    const ModeFields a = random_mode(rng, areas.size());
    const ModeFields b = random_mode(rng, areas.size());
    std::vector<ModeFields> modes{a, scaled(a, {2.0, -3.0}), b};
    const auto d = quorvane::lorentz_orthogonalize_and_normalize(modes, areas);

    CHECK(max_abs(modes[1]) < 1e-14);
    CHECK(d.mode_powers[1] < 1e-26);
    // the degenerate mode is neither projected out of mode 2 nor counted in the cross overlaps
    CHECK_NEAR(d.mode_powers[2], 1.0, 1e-13);
    CHECK(quorvane::abs(quorvane::lorentz_overlap(modes[0], modes[2], areas)) < 1e-13);
    CHECK(d.max_cross_overlap < 1e-13);
}

TEST_CASE("equal largest electric entries: the first one in Ex, Ey, Ez order is made real") {
    ModeFields m;
    m.ex = {{0.0, 0.5}, {0.0, 0.0}, {-0.5, 0.0}};
    m.ey = {{0.0, 0.0}, {0.5, 0.0}, {0.0, 0.0}};
    m.ez = {{0.0, 0.0}, {0.0, 0.0}, {0.0, -0.5}};
    m.hx = std::vector<Complex>(3);
    m.hy = {{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}};
    m.hz = std::vector<Complex>(3);
    std::vector<ModeFields> modes{m};
    const std::vector<double> areas{1.0, 1.0, 1.0};
    quorvane::lorentz_orthogonalize_and_normalize(modes, areas);
    const ModeFields& r = modes[0];
    // the factor is -i: Ex[0] = i s -> s, Ex[2] = -s -> i s, Ey[1] = s -> -i s, Ez[2] = -i s -> -s
    CHECK(r.ex[0].re > 0.0);
    CHECK_EQ(r.ex[0].im, 0.0);
    CHECK(r.ex[2].im > 0.0 && r.ex[2].re == 0.0);
    CHECK(r.ey[1].im < 0.0 && r.ey[1].re == 0.0);
    CHECK(r.ez[2].re < 0.0 && r.ez[2].im == 0.0);
    CHECK_EQ(r.ex[0].re, r.ex[2].im);
}

QUORVANE_TEST_MAIN()
