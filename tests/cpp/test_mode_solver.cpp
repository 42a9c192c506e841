// tests/cpp/test_mode_solver.cpp: modal power, Lorentz overlap, orthogonalisation and the mode solve drivers.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "derivatives/derivatives.h"
#include "mode_solver/mode_solver.h"
#include "operators/operators.h"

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

// ---- drivers ------------------------------------------------------------------

namespace {

constexpr double kInvEta0 = 0.002654418727993071;

using Driver = quorvane::Result<quorvane::ModeSolveResult> (*)(
    const quorvane::MaterialTensor&, const quorvane::MaterialTensor&, const quorvane::DerivativeMatrices&,
    std::span<const double>, const quorvane::DriverOptions&);

struct NamedDriver {
    const char* name;
    Driver solve;
    std::uint64_t blocks;  // eigen operator size in units of N
};

const NamedDriver kDrivers[] = {{"diagonal", quorvane::solve_diagonal_sparse, 2},
                                {"tensorial", quorvane::solve_tensorial_sparse, 4}};

// Diagonal tensor with per-cell xx, yy, zz and zero off-diagonal components.
quorvane::MaterialTensor diagonal_tensor(std::vector<Complex> xx, std::vector<Complex> yy, std::vector<Complex> zz) {
    quorvane::MaterialTensor t;
    const std::vector<Complex> zero(xx.size());
    t.xy = t.xz = t.yx = t.yz = t.zx = t.zy = zero;
    t.xx = std::move(xx);
    t.yy = std::move(yy);
    t.zz = std::move(zz);
    return t;
}

quorvane::MaterialTensor isotropic(std::size_t n, double value) {
    const std::vector<Complex> v(n, Complex{value, 0.0});
    return diagonal_tensor(v, v, v);
}

quorvane::DerivativeMatrices empty_derivatives(std::uint64_t n) {
    quorvane::SparseMatrix empty;
    empty.nrows = empty.ncols = n;
    empty.col_ptr.assign(n + 1, 0);
    return {empty, empty, empty, empty};
}

quorvane::DriverOptions options(double guess, std::uint64_t num_modes, const char* direction = "+") {
    quorvane::DriverOptions o;
    o.neff_guess = guess;
    o.num_modes = num_modes;
    o.direction = direction;
    return o;
}

// An 8 x 6 grid of square cells (side 0.4 in units of 1/k0) with an
// off-centre high-index core, so that no two cells carry mirror-equal fields.
struct Waveguide {
    static constexpr std::uint64_t nx = 8, ny = 6, n = nx * ny;
    std::vector<double> steps_x = std::vector<double>(nx, 0.4);
    std::vector<double> steps_y = std::vector<double>(ny, 0.4);
    quorvane::MaterialTensor eps;
    quorvane::MaterialTensor mu = isotropic(n, 1.0);
    quorvane::DerivativeMatrices d;
    std::vector<double> areas = std::vector<double>(n, 0.16);

    Waveguide() {
        std::vector<Complex> e(n, Complex{2.25, 0.0});
        for (std::uint64_t ix = 2; ix < 5; ++ix) {
            for (std::uint64_t iy = 1; iy < 3; ++iy) e[ix * ny + iy] = {12.0, 0.0};
        }
        eps = diagonal_tensor(e, e, e);
        const quorvane::StepPair steps{steps_x, steps_y};
        d = quorvane::create_d_matrices_sparse(nx, ny, steps, steps, false, false);
    }
};

double max_abs_component(const quorvane::CollectedFields& f, int c, std::size_t mode) {
    double largest = 0.0;
    for (const Complex& z : f[c][mode]) largest = std::max(largest, quorvane::abs(z));
    return largest;
}

}  // namespace

TEST_CASE("drivers reject a cell-area list of the wrong length or with a non-positive or non-finite area") {
    constexpr std::size_t n = 6;
    const auto eps = isotropic(n, 2.25);
    const auto mu = isotropic(n, 1.0);
    const auto d = empty_derivatives(n);
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    const std::string bad = "cell areas must be finite and positive";
    struct Case {
        std::vector<double> areas;
        std::string error;
    };
    const Case cases[] = {
        {{1, 1, 1, 1, 1}, "cell area vector length 5 does not match grid size 6"},
        {{1, 1, 1, 1, 1, 1, 1}, "cell area vector length 7 does not match grid size 6"},
        {{nan, 1, 1, 1, 1}, "cell area vector length 5 does not match grid size 6"},  // length first
        {{1, 1, -0.0, 1, 1, 1}, bad},
        {{1, 1, 1, 0.0, 1, 1}, bad},
        {{1, -2, 1, 1, 1, 1}, bad},
        {{1, 1, 1, 1, 1, inf}, bad},
        {{nan, 1, 1, 1, 1, 1}, bad},
    };
    for (const NamedDriver& driver : kDrivers) {
        for (const Case& c : cases) {
            const auto r = driver.solve(eps, mu, d, c.areas, options(1.6, 1));
            CHECK(!r.ok());
            CHECK_EQ(r.error(), c.error);
        }
    }
}

TEST_CASE("uniform medium: every effective index is sqrt(eps mu)") {
    constexpr std::size_t n = 6;
    const auto eps = isotropic(n, 2.25);
    const auto mu = isotropic(n, 1.44);
    const auto d = empty_derivatives(n);
    const std::vector<double> areas(n, 1.0);
    for (const NamedDriver& driver : kDrivers) {
        const auto r = driver.solve(eps, mu, d, areas, options(1.81, 2));
        CHECK(r.ok());
        if (!r.ok()) continue;
        CHECK(!r->neff.empty());
        for (const Complex neff : r->neff) {
            CHECK_NEAR(neff.re, 1.8, 1e-10);
            CHECK_NEAR(neff.im, 0.0, 1e-10);
        }
        CHECK_EQ(r->matrix_size, driver.blocks * n);
    }
}

TEST_CASE("diagonal entries: indices nearest the guess, largest first, with plane-wave magnetic fields") {
    // Without derivatives the eigenvalues are -eps_xx[k] (Ex at k) and -eps_yy[k] (Ey at k).
    constexpr std::size_t n = 6;
    std::vector<Complex> xx(n), yy(n);
    for (std::size_t k = 0; k < n; ++k) {
        xx[k] = {2.0 + 0.1 * static_cast<double>(k), 0.0};
        yy[k] = {2.05 + 0.1 * static_cast<double>(k), 0.0};
    }
    const auto eps = diagonal_tensor(xx, yy, std::vector<Complex>(n, Complex{1.0, 0.0}));
    const auto mu = isotropic(n, 1.0);
    const auto d = empty_derivatives(n);
    const std::vector<double> areas(n, 0.5);
    // guess above every index: the three nearest are eps_yy[5], eps_xx[5], eps_yy[4]
    const double expected[] = {yy[5].re, xx[5].re, yy[4].re};
    for (const NamedDriver& driver : kDrivers) {
        const auto r = driver.solve(eps, mu, d, areas, options(1.6, 3));
        CHECK(r.ok());
        if (!r.ok()) continue;
        CHECK_EQ(r->neff.size(), std::size_t{3});
        if (r->neff.size() != 3) continue;
        for (std::size_t m = 0; m < 3; ++m) {
            const double neff = std::sqrt(expected[m]);
            CHECK_NEAR(r->neff[m].re, neff, 1e-10);
            CHECK_NEAR(r->neff[m].im, 0.0, 1e-10);
            const auto& f = r->fields;
            const std::size_t k = m == 2 ? 4 : 5;
            // y-polarised: Hx = -n Ey / eta0; x-polarised: Hy = n Ex / eta0
            const bool y_polarised = m != 1;
            const Complex e = y_polarised ? f[1][m][k] : f[0][m][k];
            const Complex h = y_polarised ? f[3][m][k] : f[4][m][k];
            const double sign = y_polarised ? -1.0 : 1.0;
            CHECK(e.re > 0.0);
            const double expected_h = sign * neff * kInvEta0 * e.re;
            CHECK_NEAR(h.re, expected_h, 1e-8 * std::fabs(expected_h));
            CHECK_NEAR(h.im, 0.0, 1e-8 * std::fabs(expected_h));
            CHECK_NEAR(r->diagnostics.mode_powers[m], 1.0, 1e-12);
            CHECK_EQ(max_abs_component(f, 2, m), 0.0);
            CHECK_EQ(max_abs_component(f, 5, m), 0.0);
        }
        CHECK(r->diagnostics.max_cross_overlap < 1e-9);
        CHECK(r->method == "umfpack_arpack" || r->method == "arpack" || r->method == "native_shift_invert");
    }
}

TEST_CASE("the backward direction flips exactly Hx, Hy and Ez") {
    // Both solves start from the same explicit vector, so their eigenpairs are identical.
    const Waveguide g;
    for (const NamedDriver& driver : kDrivers) {
        std::vector<Complex> start(driver.blocks * Waveguide::n);
        for (std::size_t i = 0; i < start.size(); ++i) start[i] = {1.0, 0.01 * static_cast<double>(i % 7)};
        quorvane::DriverOptions plus = options(3.2, 2, "+");
        quorvane::DriverOptions minus = options(3.2, 2, "-");
        plus.initial_vector = minus.initial_vector = std::span<const Complex>(start);
        const auto fwd = driver.solve(g.eps, g.mu, g.d, g.areas, plus);
        const auto bwd = driver.solve(g.eps, g.mu, g.d, g.areas, minus);
        CHECK(fwd.ok() && bwd.ok());
        if (!fwd.ok() || !bwd.ok()) continue;
        CHECK_EQ(fwd->neff.size(), bwd->neff.size());
        CHECK_EQ(fwd->method, bwd->method);
        CHECK_EQ(fwd->diagnostics.max_cross_overlap, bwd->diagnostics.max_cross_overlap);
        for (std::size_t m = 0; m < std::min(fwd->neff.size(), bwd->neff.size()); ++m) {
            CHECK_COMPLEX_EQ(fwd->neff[m], bwd->neff[m]);
            CHECK(max_abs_component(fwd->fields, 2, m) > 0.0);
            for (int c = 0; c < 6; ++c) {
                const bool flipped = c == 2 || c == 3 || c == 4;
                for (std::size_t k = 0; k < Waveguide::n; ++k) {
                    const Complex a = fwd->fields[c][m][k];
                    const Complex b = bwd->fields[c][m][k];
                    CHECK_COMPLEX_EQ(b, flipped ? quorvane::negate(a) : a);
                }
            }
        }
    }
}

TEST_CASE("on a diagonal medium the tensorial driver agrees with the diagonal one") {
    const Waveguide g;
    const auto diag = quorvane::solve_diagonal_sparse(g.eps, g.mu, g.d, g.areas, options(3.2, 2));
    const auto tens = quorvane::solve_tensorial_sparse(g.eps, g.mu, g.d, g.areas, options(3.2, 2));
    CHECK(diag.ok() && tens.ok());
    if (!diag.ok() || !tens.ok()) return;

    CHECK_EQ(diag->matrix_size, 2 * Waveguide::n);
    CHECK_EQ(tens->matrix_size, 4 * Waveguide::n);
    CHECK_EQ(diag->matrix_nnz, quorvane::assemble_sparse_diagonal_operators(g.eps, g.mu, g.d).eigen_operator.nnz());
    CHECK_EQ(tens->matrix_nnz, quorvane::assemble_sparse_tensorial_operator(g.eps, g.mu, g.d).nnz());

    CHECK_EQ(diag->neff.size(), std::size_t{2});
    CHECK_EQ(tens->neff.size(), std::size_t{2});
    if (diag->neff.size() != 2 || tens->neff.size() != 2) return;
    CHECK(diag->neff[0].re > diag->neff[1].re);
    CHECK(diag->neff[1].re > 1.5);  // guided: above the cladding index
    for (std::size_t m = 0; m < 2; ++m) {
        CHECK_NEAR(tens->neff[m].re, diag->neff[m].re, 1e-9);
        CHECK_NEAR(tens->neff[m].im, diag->neff[m].im, 1e-9);
        for (int c = 0; c < 6; ++c) {
            const double scale = std::max(max_abs_component(diag->fields, c, m), 1e-300);
            for (std::size_t k = 0; k < Waveguide::n; ++k) {
                const Complex a = diag->fields[c][m][k];
                const Complex b = tens->fields[c][m][k];
                CHECK(quorvane::abs(a - b) <= 1e-6 * scale);
            }
        }
    }
}

QUORVANE_TEST_MAIN()
