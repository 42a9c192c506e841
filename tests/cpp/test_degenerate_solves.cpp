// Whole solves (run_solve) on input that cannot give a meaningful mode: every
// such value is refused with its own text before any eigen solver runs, and
// the degenerate problems that do have an answer give it.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "check.h"
#include "python_api/solve_entry.h"

using quorvane::Complex;
using quorvane::SolveArguments;
using quorvane::SolveKind;

namespace {

const double kNan = std::nan("");
const double kInf = INFINITY;

std::vector<std::vector<Complex>> isotropic(std::size_t n, Complex value) {
    std::vector<std::vector<Complex>> t(9, std::vector<Complex>(n));
    for (const int c : {0, 4, 8}) t[static_cast<std::size_t>(c)].assign(n, value);
    return t;
}

// A 6 x 5 box of eps = 2.25 with a one-cell PML on every side, two modes near 1.4.
SolveArguments valid_arguments(std::uint64_t nx = 6, std::uint64_t ny = 5) {
    SolveArguments a;
    a.nx = nx;
    a.ny = ny;
    a.dlf_x = a.dlb_x = std::vector<double>(nx, 0.05);
    a.dlf_y = a.dlb_y = std::vector<double>(ny, 0.05);
    a.eps_tensor = isotropic(nx * ny, {2.25, 0.0});
    a.mu_tensor = isotropic(nx * ny, {1.0, 0.0});
    a.num_modes = 2;
    a.neff_guess = 1.4;
    a.direction.push_back('+');
    a.derivative_scale = 1.55 / (2.0 * 3.141592653589793);
    a.npml_x = a.npml_y = 1;
    a.omega = 1.2e15;
    return a;
}

std::string outcome(const SolveArguments& a, SolveKind kind) {
    const auto r = quorvane::run_solve(a, kind);
    return r.ok() ? std::string("<ok>") : r.error();
}

const char* const kNonFiniteOperator =
    "the eigen operator has non-finite entries: a zero eps_zz or mu_zz, a zero or non-finite step, or PML "
    "parameters that make a stretching factor zero or non-finite";

}  // namespace

TEST_CASE("values that can only give non-finite operators are refused with their own texts, by both drivers") {
    struct Case {
        const char* name;
        std::function<void(SolveArguments&)> change;
        const char* text;
    };
    const Case cases[] = {
        {"NaN guess", [](SolveArguments& a) { a.neff_guess = kNan; }, "neff_guess must be finite"},
        {"infinite guess", [](SolveArguments& a) { a.neff_guess = -kInf; }, "neff_guess must be finite"},
        {"NaN scale", [](SolveArguments& a) { a.derivative_scale = kNan; }, "derivative_scale must be finite"},
        {"infinite scale", [](SolveArguments& a) { a.derivative_scale = kInf; }, "derivative_scale must be finite"},
        {"omega 0 with a layer", [](SolveArguments& a) { a.omega = 0.0; },
         "omega must be finite and nonzero when num_pml is nonzero"},
        {"NaN omega", [](SolveArguments& a) { a.omega = kNan; },
         "omega must be finite and nonzero when num_pml is nonzero"},
        {"infinite sigma", [](SolveArguments& a) { a.profile.pml_sigma_max = kInf; },
         "pml_sigma_max, pml_kappa_min and pml_kappa_max must be finite"},
        {"NaN kappa_min", [](SolveArguments& a) { a.profile.pml_kappa_min = kNan; },
         "pml_sigma_max, pml_kappa_min and pml_kappa_max must be finite"},
        {"zero dual step", [](SolveArguments& a) { a.dlb_x[2] = 0.0; }, "dlb_x values must be finite and nonzero"},
        {"infinite dual step", [](SolveArguments& a) { a.dlb_y[4] = kInf; }, "dlb_y values must be finite and nonzero"},
        {"NaN primal step", [](SolveArguments& a) { a.dlf_y[1] = kNan; }, "cell areas must be finite and positive"},
        {"NaN eps_xx", [](SolveArguments& a) { a.eps_tensor[0][7] = {kNan, 0.0}; },
         "eps_tensor component xx is not finite in cell 7"},
        {"infinite mu_zz", [](SolveArguments& a) { a.mu_tensor[8][29] = {1.0, -kInf}; },
         "mu_tensor component zz is not finite in cell 29"},
        {"zero eps_zz", [](SolveArguments& a) { a.eps_tensor[8][12] = {0.0, 0.0}; }, kNonFiniteOperator},
        {"zero mu_zz", [](SolveArguments& a) { a.mu_tensor[8][0] = {0.0, 0.0}; }, kNonFiniteOperator},
        // kappa = 0 and sigma = 0 make the stretching factor of the layer zero.
        {"vanishing stretch", [](SolveArguments& a) {
             a.profile.pml_kappa_min = a.profile.pml_kappa_max = 0.0;
             a.profile.pml_sigma_max = 0.0;
         }, kNonFiniteOperator},
        {"zero start vector", [](SolveArguments& a) { a.initial_vector.emplace(60, Complex{}); },
         "initial vector must have a finite, nonzero norm"},
        // The stated check order still holds: the tensors come first.
        {"short tensor and NaN guess", [](SolveArguments& a) {
             a.eps_tensor.pop_back();
             a.neff_guess = kNan;
         }, "tensor must contain 9 flattened components"},
        {"omega missing and NaN scale", [](SolveArguments& a) {
             a.omega.reset();
             a.derivative_scale = kNan;
         }, "omega is required when num_pml is nonzero"},
    };
    for (const Case& c : cases) {
        for (const SolveKind kind : {SolveKind::Diagonal, SolveKind::Tensorial}) {
            SolveArguments a = valid_arguments();
            c.change(a);
            if (kind == SolveKind::Tensorial && a.initial_vector) a.initial_vector->resize(120);  // 4N rows
            const std::string got = outcome(a, kind);
            if (got != c.text) std::fprintf(stderr, "  case %s (%s)\n", c.name, kind == SolveKind::Diagonal ? "diagonal" : "tensorial");
            CHECK_EQ(got, std::string(c.text));
        }
    }
    // The diagonal driver reads only xx, yy and zz: a NaN elsewhere is not its business.
    SolveArguments off_diagonal = valid_arguments();
    off_diagonal.eps_tensor[1][3] = {kNan, kNan};
    CHECK_EQ(outcome(off_diagonal, SolveKind::Diagonal), std::string("<ok>"));
    CHECK_EQ(outcome(off_diagonal, SolveKind::Tensorial), std::string("eps_tensor component xy is not finite in cell 3"));
    // A negative grading order is unusual but finite; a guess whose square overflows is not.
    SolveArguments negative_order = valid_arguments();
    negative_order.profile.pml_order = -3;
    CHECK_EQ(outcome(negative_order, SolveKind::Diagonal), std::string("<ok>"));
    SolveArguments big_guess = valid_arguments();
    big_guess.neff_guess = 1e200;
    CHECK_EQ(outcome(big_guess, SolveKind::Diagonal), std::string("neff_guess squared overflows"));
}

TEST_CASE("degenerate problems with an answer give it") {
    for (const SolveKind kind : {SolveKind::Diagonal, SolveKind::Tensorial}) {
        const std::uint64_t blocks = kind == SolveKind::Diagonal ? 2 : 4;

        // No cells: nothing to solve, an empty result with its label.
        SolveArguments empty = valid_arguments(0, 5);
        empty.npml_x = 0;
        auto none = quorvane::run_solve(empty, kind);
        CHECK(none.ok());
        if (none.ok()) {
            CHECK(none->neff.empty());
            CHECK_EQ(none->method, std::string("sparse_shift_invert"));
            CHECK_EQ(none->matrix_size, 0u);
        }

        // A guess so far away that every 1/(lambda - sigma) is below the
        // tolerance: the ARPACK backends find no usable value, the native
        // iteration none either, and the solve returns no mode.
        SolveArguments far = valid_arguments();
        far.neff_guess = 1e6;
        far.npml_x = far.npml_y = 0;
        auto distant = quorvane::run_solve(far, SolveKind::Diagonal);
        CHECK(distant.ok());
        if (distant.ok()) CHECK_EQ(distant->method, std::string("sparse_shift_invert"));

        // More modes than the operator has rows: the native iteration returns what it finds.
        SolveArguments many = valid_arguments(2, 2);
        many.npml_x = many.npml_y = 0;
        many.num_modes = 50;
        auto all = quorvane::run_solve(many, kind);
        CHECK(all.ok());
        if (all.ok()) {
            CHECK_EQ(all->method, std::string("native_shift_invert"));
            CHECK(!all->neff.empty() && all->neff.size() <= 4 * blocks);
            for (const Complex n : all->neff) CHECK(std::isfinite(n.re) && std::isfinite(n.im));
        }
    }

    // One cell between zero-field walls has no derivative in the diagonal
    // operator: a zero eps_zz leaves it finite and the mode stands; Ez, whose
    // source is a derivative, is zero and never meets the NaN reciprocal.
    SolveArguments cell = valid_arguments(1, 1);
    cell.npml_x = cell.npml_y = 0;
    cell.num_modes = 1;
    cell.eps_tensor[8][0] = {0.0, 0.0};
    auto single = quorvane::run_solve(cell, SolveKind::Diagonal);
    CHECK(single.ok());
    if (single.ok() && single->neff.size() == 1) {
        CHECK_NEAR(single->neff[0].re, 1.5, 1e-12);
        CHECK_COMPLEX_EQ(single->fields[2][0][0], (Complex{0.0, 0.0}));  // Ez
        CHECK(std::isfinite(single->fields[0][0][0].re));                 // Ex
    } else {
        CHECK(false);
    }
}

QUORVANE_TEST_MAIN()
