// src/mode_solver/drivers.cpp: the diagonal-medium and tensorial-medium mode solves.
//
// Both drivers: check the cell areas, the material values and the guess,
// assemble the eigen operator and check that it is finite, solve the
// shift-invert eigenproblem near the guess, turn eigenvalues into effective
// indices ordered by Re n descending, rebuild the six field components of
// every mode, scale H by -i/eta0, apply the direction, then orthogonalise and
// normalise the modes and regroup them per component.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../eigensolve/eigensolve.h"
#include "../eigensolve/grid_ordering.h"
#include "../eigensolve/real_eigensolve.h"
#include "../operators/operators.h"
#include "../operators/real_operators.h"
#include "mode_solver.h"

namespace quorvane {

namespace {

// 1/eta0, eta0 = 376.73031366685353 ohm the impedance of free space.
constexpr double kInvEta0 = 0.002654418727993071;

struct ModeCandidate {
    std::vector<Complex> vector;
    Complex neff;
    double residual;
    const char* method;
};

Status check_cell_areas(std::span<const double> cell_areas, std::size_t n) {
    if (cell_areas.size() != n) {
        return Error{"cell area vector length " + std::to_string(cell_areas.size()) + " does not match grid size " +
                     std::to_string(n)};
    }
    for (const double area : cell_areas) {
        if (!(std::isfinite(area) && area > 0.0)) return Error{"cell areas must be finite and positive"};
    }
    return ok_status();
}

bool is_finite(Complex z) { return std::isfinite(z.re) && std::isfinite(z.im); }

// A NaN or infinite material value can never give a meaningful mode: it is
// named here rather than left to surface as a failed eigen solve.  The
// diagonal driver reads xx, yy and zz only, the tensorial one all nine.
Status check_finite_tensor(const char* name, const MaterialTensor& t, bool all_components) {
    struct Named {
        const char* label;
        const std::vector<Complex>* values;
    };
    const Named diagonal_components[] = {{"xx", &t.xx}, {"yy", &t.yy}, {"zz", &t.zz}};
    const Named all[] = {{"xx", &t.xx}, {"xy", &t.xy}, {"xz", &t.xz}, {"yx", &t.yx}, {"yy", &t.yy},
                         {"yz", &t.yz}, {"zx", &t.zx}, {"zy", &t.zy}, {"zz", &t.zz}};
    const std::span<const Named> read = all_components ? std::span<const Named>(all)
                                                       : std::span<const Named>(diagonal_components);
    for (const Named& c : read) {
        for (std::size_t k = 0; k < c.values->size(); ++k) {
            if (!is_finite((*c.values)[k])) {
                return Error{std::string(name) + " component " + c.label + " is not finite in cell " +
                             std::to_string(k)};
            }
        }
    }
    return ok_status();
}

// The shift must be a finite number for the shifted operator to be.
Status check_guess(double neff_guess, bool squared) {
    if (!std::isfinite(neff_guess)) return Error{"neff_guess must be finite"};
    if (squared && !std::isfinite(neff_guess * neff_guess)) return Error{"neff_guess squared overflows"};
    return ok_status();
}

// Safety net after assembly: whatever made an entry of the eigen operator NaN
// or infinite, no eigen solver may see it.  Such data would make the sparse
// LU pivot on NaN (with fill that can grow to a dense factor) and could only
// end in a failed solve.
Status check_finite_operator(const SparseMatrix& a) {
    for (const Complex& z : a.values) {
        if (!is_finite(z)) {
            return Error{"the eigen operator has non-finite entries: a zero eps_zz or mu_zz, a zero or non-finite "
                         "step, or PML parameters that make a stretching factor zero or non-finite"};
        }
    }
    return ok_status();
}

// Principal square root of z = (a, b) as the diagonal driver takes it:
// the real axis by sign bit, the imaginary axis in closed form, polar otherwise.
Complex principal_sqrt(Complex z) {
    const double a = z.re;
    const double b = z.im;
    if (b == 0.0) {
        if (!std::signbit(a)) return {std::sqrt(a), 0.0};
        return {0.0, std::sqrt(-a)};
    }
    if (a == 0.0) {
        const double s = std::sqrt(std::fabs(b) / 2.0);
        return b > 0.0 ? Complex{s, s} : Complex{s, -s};
    }
    const double r = std::hypot(a, b);
    const double theta = std::atan2(b, a);
    const double sr = std::sqrt(r);
    return {sr * std::cos(theta / 2.0), sr * std::sin(theta / 2.0)};
}

// 1/z written ((a + 0 b)/(a^2 + b^2), (0 a - b)/(a^2 + b^2)); zero gives NaN parts.
Complex reciprocal_of_entry(Complex z) {
    const double a = z.re;
    const double b = z.im;
    const double d = a * a + b * b;
    return {(a + 0.0 * b) / d, (0.0 * a - b) / d};
}

SparseMatrix reciprocal_diagonal(const std::vector<Complex>& values) {
    std::vector<Complex> inv(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) inv[k] = reciprocal_of_entry(values[k]);
    return diagonal(inv);
}

// a - b entry by entry over the shorter length.
std::vector<Complex> difference(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = a[k] - b[k];
    return out;
}

// out[k] = (d1[k] - d2[k]) - t1[k] f1[k] - t2[k] f2[k], over the shortest input:
// the longitudinal-field source of the tensorial medium.
std::vector<Complex> longitudinal_source(const std::vector<Complex>& d1, const std::vector<Complex>& d2,
                                         const std::vector<Complex>& t1, std::span<const Complex> f1,
                                         const std::vector<Complex>& t2, std::span<const Complex> f2) {
    const std::size_t n = std::min({d1.size(), d2.size(), t1.size(), f1.size(), t2.size(), f2.size()});
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = d1[k] - d2[k] - t1[k] * f1[k] - t2[k] * f2[k];
    return out;
}

std::vector<Complex> slice(std::span<const Complex> x, std::size_t begin, std::size_t end) {
    begin = std::min(begin, x.size());
    end = std::min(std::max(end, begin), x.size());
    return std::vector<Complex>(x.begin() + static_cast<std::ptrdiff_t>(begin),
                                x.begin() + static_cast<std::ptrdiff_t>(end));
}

// Every entry divided by i*neff = (-Im neff, Re neff).
void divide_by_i_neff(std::vector<Complex>& v, Complex neff) {
    const Complex i_neff{-neff.im, neff.re};
    for (Complex& z : v) z = divide(z, i_neff);
}

// H <- -i H / eta0: (a, b) -> (c b, -c a); then the backward direction flips Hx, Hy and Ez.
void finish_mode(ModeFields& mode, bool backward) {
    for (std::vector<Complex>* v : {&mode.hx, &mode.hy, &mode.hz}) {
        for (Complex& z : *v) z = Complex{kInvEta0 * z.im, -kInvEta0 * z.re};
    }
    if (!backward) return;
    for (std::vector<Complex>* v : {&mode.hx, &mode.hy, &mode.ez}) {
        for (Complex& z : *v) z = negate(z);
    }
}

// Eigenvalues to effective indices, ordered by Re n descending; ties (and NaN) keep the solver's order.
template <class ToNeff>
std::vector<ModeCandidate> make_candidates(std::vector<Eigenpair> pairs, ToNeff to_neff) {
    std::vector<ModeCandidate> candidates;
    candidates.reserve(pairs.size());
    for (Eigenpair& pair : pairs) {
        candidates.push_back({std::move(pair.vector), to_neff(pair.eigenvalue), pair.residual, pair.method});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ModeCandidate& a, const ModeCandidate& b) { return a.neff.re > b.neff.re; });
    return candidates;
}

// The size and stored-entry count of the eigen operator a result reports.
struct OperatorShape {
    std::uint64_t rows = 0;
    std::uint64_t nnz = 0;
};

OperatorShape shape_of(const SparseMatrix& a) { return {a.nrows, a.nnz()}; }

// Common tail: orthogonalise, regroup, and fill the result.
ModeSolveResult finish_solve(std::vector<ModeFields> modes, std::vector<Complex> neff, std::vector<double> residuals,
                             const std::vector<ModeCandidate>& candidates, std::span<const double> cell_areas,
                             OperatorShape a) {
    ModeSolveResult result;
    result.diagnostics = lorentz_orthogonalize_and_normalize(modes, cell_areas);
    result.fields = collect_mode_fields(std::move(modes));
    result.neff = std::move(neff);
    result.residuals = std::move(residuals);
    result.method = candidates.empty() ? std::string("sparse_shift_invert") : std::string(candidates.front().method);
    result.matrix_size = a.rows;
    result.matrix_nnz = a.nnz;
    return result;
}

// Rebuilds the six fields of every candidate in order (rebuild returns the
// mode or an error text), scales H and applies the direction, then runs the
// common tail.
template <class Rebuild>
Result<ModeSolveResult> build_modes(std::vector<ModeCandidate>& candidates, bool backward,
                                    std::span<const double> cell_areas, OperatorShape a, Rebuild rebuild) {
    std::vector<ModeFields> modes;
    std::vector<Complex> neff;
    std::vector<double> residuals;
    modes.reserve(candidates.size());
    for (ModeCandidate& c : candidates) {
        Result<ModeFields> mode = rebuild(c);
        if (!mode) return Error{mode.error()};
        finish_mode(mode.value(), backward);
        neff.push_back(c.neff);
        residuals.push_back(c.residual);
        modes.push_back(std::move(mode).value());
    }
    return finish_solve(std::move(modes), std::move(neff), std::move(residuals), candidates, cell_areas, a);
}

// Real operators of at least this many unknowns are factored in the grid's
// nested-dissection order (see diagonal_eigenpairs).
constexpr std::uint64_t kDissectionUnknowns = 30000;

// The real attempt of the diagonal driver on a real operator (released on
// return), and the standard chain on its complex copy when the attempt fails.
Result<std::vector<Eigenpair>> real_diagonal_eigenpairs(RealSparseMatrix& real, Complex sigma,
                                                        const DriverOptions& options) {
    // Ex and Ey at every cell of the grid: on a large grid its nested
    // dissection orders the LU (1.2-1.3x faster factor and solves from 4.5e4
    // unknowns on).  Below kDissectionUnknowns the gain is within 0-12 %, the
    // factors hold 15-25 % more entries, and the minimum-degree order of
    // before is kept, so that a small solve rounds as it did: which partner
    // of an exactly degenerate pair a warm-started iteration finds depends
    // on that rounding.
    std::vector<int> order;
    if (real.n >= kDissectionUnknowns && options.grid_nx != 0 && options.grid_ny != 0 &&
        real.n / 2 / options.grid_ny == options.grid_nx && real.n == 2 * options.grid_nx * options.grid_ny) {
        order = grid_nested_dissection(options.grid_nx, options.grid_ny, 2);
    }
    const bool klu = options.real_lu == RealLuChoice::Klu ||
                     (options.real_lu == RealLuChoice::Auto && real.n < kKluRealUnknowns);
    Result<std::vector<Eigenpair>> pairs = real_shift_invert_eigenpairs(
        real, options.num_modes, options.initial_vector, options.krylov_dim, sigma.re,
        options.single_attempt_tolerance, order, klu ? RealLu::Klu : RealLu::Umfpack);
    if (pairs) return pairs;
    SparseMatrix a = complex_operator(real);
    real = RealSparseMatrix{};
    return selected_sparse_shift_invert_eigenpairs(a, options.num_modes, options.initial_vector, options.krylov_dim,
                                                   sigma, options.tolerance);
}

// The eigen solve of the diagonal driver along options.eigen_path.  The real
// path converts the operator to real storage and releases the complex one
// before factoring, so the complex entries and their factors never coexist
// with the real ones; a failed real attempt rebuilds the complex operator for
// the standard chain.
Result<std::vector<Eigenpair>> diagonal_eigenpairs(SparseMatrix& a, Complex sigma, const DriverOptions& options) {
    auto standard = [&](const SparseMatrix& m) {
        return selected_sparse_shift_invert_eigenpairs(m, options.num_modes, options.initial_vector,
                                                       options.krylov_dim, sigma, options.tolerance);
    };
    if (options.eigen_path == DiagonalEigenPath::Standard) return standard(a);
    std::optional<RealSparseMatrix> real = real_operator(a);
    if (!real) {
        switch (options.eigen_path) {
            case DiagonalEigenPath::RealOrRefuse:
                return Error{"the eigen operator is not real (a PML, a lossy or active medium, or complex steps "
                             "make it complex): use solve_diagonal_sparse_py, or pass complex_path='refined' "
                             "or 'unrefined'"};
            case DiagonalEigenPath::RealOrUnrefined:
                if (single_attempt_arguments(a.nrows, options.num_modes, options.initial_vector)) {
                    Result<std::vector<Eigenpair>> pairs = unrefined_shift_invert_eigenpairs(
                        a, options.num_modes, options.initial_vector, options.krylov_dim, sigma,
                        options.single_attempt_tolerance);
                    if (pairs) return pairs;
                }
                return standard(a);
            default:
                return standard(a);
        }
    }
    if (!single_attempt_arguments(real->n, options.num_modes, options.initial_vector)) return standard(a);
    a = SparseMatrix{};
    return real_diagonal_eigenpairs(*real, sigma, options);
}

bool finite_values(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// The modes of a diagonal-media solve from its eigenpairs: n = sqrt(-lambda) and
// the fields rebuilt from x = [Ex; Ey] with q and q_material, each applied by
// the given product (the complex operators' matvec, or the real ones').
template <class ApplyQ, class ApplyQMaterial>
Result<ModeSolveResult> diagonal_modes(std::vector<Eigenpair> pairs, const MaterialTensor& eps, const MaterialTensor& mu,
                                       const DerivativeMatrices& d, std::span<const double> cell_areas,
                                       const OperatorShape& a, const DriverOptions& options, ApplyQ apply_q,
                                       ApplyQMaterial apply_q_material) {
    const std::size_t n = eps.xx.size();
    // n = sqrt(-lambda), -lambda formed as (0 - Re, 0 - Im) so a zero part stays +0.0.
    std::vector<ModeCandidate> candidates = make_candidates(std::move(pairs), [](Complex lambda) {
        return principal_sqrt(Complex{0.0 - lambda.re, 0.0 - lambda.im});
    });

    const SparseMatrix inv_eps_zz = reciprocal_diagonal(eps.zz);
    const SparseMatrix inv_mu_zz = reciprocal_diagonal(mu.zz);
    const bool backward = options.direction == "-";

    return build_modes(candidates, backward, cell_areas, a, [&](ModeCandidate& c) -> Result<ModeFields> {
        std::vector<Complex> x = std::move(c.vector);
        ModeFields mode;
        mode.ex = slice(x, 0, n);
        mode.ey = slice(x, n, x.size());

        // [Hx; Hy] = q x / (i n)
        std::vector<Complex> h = apply_q(x);
        divide_by_i_neff(h, c.neff);
        mode.hx = slice(h, 0, n);
        mode.hy = slice(h, n, h.size());

        // Hz = (dxf Ey - dyf Ex) / mu_zz
        mode.hz = matvec(inv_mu_zz, difference(matvec(d[kDxf], mode.ey), matvec(d[kDyf], mode.ex)));

        // Ez = (dxb gy - dyb gx) / eps_zz with g = q_material x / (i n)
        std::vector<Complex> g = apply_q_material(x);
        divide_by_i_neff(g, c.neff);
        const std::vector<Complex> gx = slice(g, 0, n);
        const std::vector<Complex> gy = slice(g, n, g.size());
        mode.ez = matvec(inv_eps_zz, difference(matvec(d[kDxb], gy), matvec(d[kDyb], gx)));
        return mode;
    });
}

// The diagonal driver's solve when its operators are real (see
// real_operators.h): the same eigen solve, modes and fields as the complex
// assembly's real path gives, without the complex operators.  The fields are
// rebuilt with the real q and q_material: each complex product (v + 0i) x of
// the complex matvec differs from (v, +-0) x only in the sign of a zero part,
// which the +0 the sums start from absorbs, so H and Ez come out the same.
Result<ModeSolveResult> solve_real_diagonal(RealDiagonalOperators ops, const MaterialTensor& eps,
                                            const MaterialTensor& mu, const DerivativeMatrices& d,
                                            std::span<const double> cell_areas, const DriverOptions& options) {
    const OperatorShape a{ops.eigen_operator.n, ops.eigen_operator.nnz()};
    const Complex sigma{-(options.neff_guess * options.neff_guess), 0.0};
    Result<std::vector<Eigenpair>> pairs = real_diagonal_eigenpairs(ops.eigen_operator, sigma, options);
    if (!pairs) return Error{pairs.error()};

    return diagonal_modes(std::move(pairs).value(), eps, mu, d, cell_areas, a, options,
                          [&](std::span<const Complex> x) { return real_matvec(ops.q, x); },
                          [&](std::span<const Complex> x) { return real_matvec(ops.q_material, x); });
}

}  // namespace

Result<ModeSolveResult> solve_diagonal_sparse(const MaterialTensor& eps, const MaterialTensor& mu,
                                              const DerivativeMatrices& d, std::span<const double> cell_areas,
                                              const DriverOptions& options) {
    const std::size_t n = eps.xx.size();
    if (Status s = check_cell_areas(cell_areas, n); !s) return Error{s.error()};
    if (Status s = check_finite_tensor("eps_tensor", eps, false); !s) return Error{s.error()};
    if (Status s = check_finite_tensor("mu_tensor", mu, false); !s) return Error{s.error()};
    if (Status s = check_guess(options.neff_guess, true); !s) return Error{s.error()};

    if (options.eigen_path != DiagonalEigenPath::Standard &&
        single_attempt_arguments(2 * static_cast<std::uint64_t>(n), options.num_modes, options.initial_vector)) {
        std::optional<RealDiagonalOperators> real = assemble_real_diagonal_operators(eps, mu, d);
        if (real && finite_values(real->eigen_operator.values)) {
            return solve_real_diagonal(std::move(*real), eps, mu, d, cell_areas, options);
        }
    }

    SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(eps, mu, d);
    // Only the eigen operator and the two parts of q that rebuild H and Ez
    // are used from here on; the other three are released before the
    // factorisation, whose peak memory they would otherwise add to.
    ops.p_material = SparseMatrix{};
    ops.p_curl = SparseMatrix{};
    ops.q_curl = SparseMatrix{};
    if (Status s = check_finite_operator(ops.eigen_operator); !s) return Error{s.error()};
    const OperatorShape a = shape_of(ops.eigen_operator);
    const Complex sigma{-(options.neff_guess * options.neff_guess), 0.0};
    Result<std::vector<Eigenpair>> pairs = diagonal_eigenpairs(ops.eigen_operator, sigma, options);
    if (!pairs) return Error{pairs.error()};

    return diagonal_modes(std::move(pairs).value(), eps, mu, d, cell_areas, a, options,
                          [&](std::span<const Complex> x) { return matvec(ops.q, x); },
                          [&](std::span<const Complex> x) { return matvec(ops.q_material, x); });
}

Result<ModeSolveResult> solve_tensorial_sparse(const MaterialTensor& eps, const MaterialTensor& mu,
                                               const DerivativeMatrices& d, std::span<const double> cell_areas,
                                               const DriverOptions& options) {
    const std::size_t n = eps.xx.size();
    if (Status s = check_cell_areas(cell_areas, n); !s) return Error{s.error()};
    if (Status s = check_finite_tensor("eps_tensor", eps, true); !s) return Error{s.error()};
    if (Status s = check_finite_tensor("mu_tensor", mu, true); !s) return Error{s.error()};
    if (Status s = check_guess(options.neff_guess, false); !s) return Error{s.error()};

    const SparseMatrix a = assemble_sparse_tensorial_operator(eps, mu, d);
    if (Status s = check_finite_operator(a); !s) return Error{s.error()};
    const Complex sigma{options.neff_guess, 0.0};
    Result<std::vector<Eigenpair>> pairs = selected_sparse_shift_invert_eigenpairs(
        a, options.num_modes, options.initial_vector, options.krylov_dim, sigma, options.tolerance);
    if (!pairs) return Error{pairs.error()};

    std::vector<ModeCandidate> candidates =
        make_candidates(std::move(pairs).value(), [](Complex lambda) { return lambda; });

    const SparseMatrix inv_eps_zz = reciprocal_diagonal(eps.zz);
    const SparseMatrix inv_mu_zz = reciprocal_diagonal(mu.zz);
    const bool backward = options.direction == "-";

    return build_modes(candidates, backward, cell_areas, shape_of(a), [&](ModeCandidate& c) -> Result<ModeFields> {
        std::vector<Complex> x = std::move(c.vector);
        if (x.size() != 4 * n) return Error{"tensorial eigenvector has an unexpected length"};
        ModeFields mode;
        mode.ex = slice(x, 0, n);
        mode.ey = slice(x, n, 2 * n);
        mode.hx = slice(x, 2 * n, 3 * n);
        mode.hy = slice(x, 3 * n, 4 * n);
        x = {};

        // Hz = (dxf Ey - dyf Ex - mu_zx Hx - mu_zy Hy) / mu_zz
        mode.hz = matvec(inv_mu_zz, longitudinal_source(matvec(d[kDxf], mode.ey), matvec(d[kDyf], mode.ex), mu.zx,
                                                        mode.hx, mu.zy, mode.hy));
        // Ez = (dxb Hy - dyb Hx - eps_zx Ex - eps_zy Ey) / eps_zz
        mode.ez = matvec(inv_eps_zz, longitudinal_source(matvec(d[kDxb], mode.hy), matvec(d[kDyb], mode.hx), eps.zx,
                                                         mode.ex, eps.zy, mode.ey));
        return mode;
    });
}

}  // namespace quorvane
