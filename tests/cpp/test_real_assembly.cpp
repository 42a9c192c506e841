// tests/cpp/test_real_assembly.cpp: the diagonal-medium operators formed on
// real parts against the complex assembly, and the driver's real solve
// against the solve on the complex assembly's real operator.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "eigen_fixtures.h"
#include "eigensolve/real_eigensolve.h"
#include "operators/operators.h"
#include "operators/real_operators.h"
#include "python_api/solve_entry.h"

using quorvane::Complex;
using quorvane::DerivativeMatrices;
using quorvane::MaterialTensor;
using quorvane::RealSparseMatrix;
using quorvane::SolveArguments;
using quorvane::SolveKind;
using quorvane::SparseMatrix;
using quorvane_test::error_text;

namespace {

constexpr double kPi = 3.14159265358979323846;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// A (complex, imaginary parts all zero) against R: the same pattern and
// the very real parts, bit for bit.
bool real_parts_of(const SparseMatrix& a, const RealSparseMatrix& r) {
    if (a.nrows != r.n || a.ncols != r.n || a.nnz() != r.nnz()) return false;
    for (std::uint64_t j = 0; j <= r.n; ++j)
        if (a.col_ptr[j] != static_cast<std::uint64_t>(r.col_ptr[j])) return false;
    for (std::uint64_t p = 0; p < r.nnz(); ++p) {
        if (a.row_indices[p] != static_cast<std::uint64_t>(r.row_indices[p])) return false;
        if (!same_bits(a.values[p].re, r.values[p]) || a.values[p].im != 0.0) return false;
    }
    return true;
}

bool same_vectors(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (!same_bits(a[k].re, b[k].re) || !same_bits(a[k].im, b[k].im)) return false;
    return true;
}

std::vector<std::vector<Complex>> isotropic(std::size_t n, Complex value) {
    std::vector<std::vector<Complex>> t(9, std::vector<Complex>(n));
    for (const int c : {0, 4, 8}) t[static_cast<std::size_t>(c)].assign(n, value);
    return t;
}

// A high-index core, with an anisotropic diagonal cladding, on a graded grid
// whose dual steps differ from the primal ones: 22 x 17 cells.
SolveArguments strip(bool pmc_x, bool pmc_y, double scale = 1.55 / (2.0 * kPi)) {
    SolveArguments a;
    a.nx = 22;
    a.ny = 17;
    // Irregular steps and media, so that a term taken in another order, or a
    // reciprocal formed otherwise, rounds differently somewhere.
    for (std::uint64_t i = 0; i < a.nx; ++i) a.dlf_x.push_back(0.07 + 0.011 * std::sin(1.7 * static_cast<double>(i)));
    for (std::uint64_t i = 0; i < a.ny; ++i) a.dlf_y.push_back(0.05 + 0.009 * std::sin(2.3 * static_cast<double>(i)));
    for (std::uint64_t i = 0; i < a.nx; ++i) a.dlb_x.push_back(0.071 + 0.013 * std::cos(1.1 * static_cast<double>(i)));
    for (std::uint64_t i = 0; i < a.ny; ++i) a.dlb_y.push_back(0.052 + 0.007 * std::cos(2.9 * static_cast<double>(i)));
    a.pmc_x = pmc_x;
    a.pmc_y = pmc_y;
    const std::size_t n = a.nx * a.ny;
    a.eps_tensor = isotropic(n, {0.0, 0.0});
    a.mu_tensor = isotropic(n, {0.0, 0.0});
    for (std::size_t k = 0; k < n; ++k) {
        const bool core = k / a.ny < 8 && k % a.ny < 6;
        const double t = static_cast<double>(k);
        a.eps_tensor[0][k] = {(core ? 12.1 : 2.085) + 0.013 * std::sin(0.9 * t), 0.0};
        a.eps_tensor[4][k] = {(core ? 12.1 : 2.1) + 0.017 * std::cos(1.3 * t), 0.0};
        a.eps_tensor[8][k] = {(core ? 12.1 : 2.09) + 0.011 * std::sin(2.1 * t), 0.0};
        a.mu_tensor[0][k] = {1.0 + 0.003 * std::cos(0.7 * t), 0.0};
        a.mu_tensor[4][k] = {1.0 + 0.002 * std::sin(1.9 * t), 0.0};
        a.mu_tensor[8][k] = {1.3 + 0.004 * std::cos(2.7 * t), 0.0};
    }
    a.num_modes = 2;
    a.neff_guess = 3.3;
    a.direction = std::string(1, '+');
    a.derivative_scale = scale;
    a.omega = 1.2e15;
    a.krylov_dim = 12;
    return a;
}

struct Inputs {
    MaterialTensor eps, mu;
    DerivativeMatrices d;
};

Inputs inputs_of(const SolveArguments& a) {
    const std::uint64_t n = a.nx * a.ny;
    quorvane::Result<MaterialTensor> eps = quorvane::tensor_from_flat(a.eps_tensor, n);
    quorvane::Result<MaterialTensor> mu = quorvane::tensor_from_flat(a.mu_tensor, n);
    CHECK(eps.ok() && mu.ok());
    Inputs in{eps ? *eps : MaterialTensor{}, mu ? *mu : MaterialTensor{}, {}};
    auto d = quorvane::sparse_derivative_matrices_for_solve(
        a.nx, a.ny, {a.dlf_x, a.dlf_y}, {a.dlb_x, a.dlb_y}, a.pmc_x, a.omega, a.derivative_scale, a.pmc_y, in.eps,
        in.mu, a.npml_x, a.npml_y, a.profile, a.dmin_pml_x, a.dmin_pml_y);
    CHECK(d.ok());
    if (d) in.d = *d;
    return in;
}

}  // namespace

TEST_CASE("the real assembly gives the real parts of the complex assembly's operators, bit for bit") {
    struct Row {
        const char* id;
        SolveArguments args;
    };
    const Row rows[] = {
        {"zero-field walls", strip(false, false)},
        {"mirror x, zero-field y", strip(true, false)},
        {"zero-field x, mirror y", strip(false, true)},
        {"mirror walls", strip(true, true)},
        // Scaled by zero, the differences keep their positions as stored zeros.
        {"derivative_scale 0", strip(true, false, 0.0)},
    };
    for (const Row& row : rows) {
        std::fprintf(stderr, "  %s\n", row.id);
        const Inputs in = inputs_of(row.args);
        const quorvane::SparseDiagonalOperators complex = quorvane::assemble_sparse_diagonal_operators(in.eps, in.mu, in.d);
        const std::optional<quorvane::RealDiagonalOperators> real =
            quorvane::assemble_real_diagonal_operators(in.eps, in.mu, in.d);
        CHECK(real.has_value());
        if (!real) continue;
        CHECK(real_parts_of(complex.eigen_operator, real->eigen_operator));
        CHECK(real_parts_of(complex.q, real->q));
        CHECK(real_parts_of(complex.q_material, real->q_material));
        // H and Ez are rebuilt from q x and q_material x: the real matrices
        // give the complex matvec's values, zero signs included.
        std::vector<Complex> x(complex.q.ncols);
        for (std::size_t k = 0; k < x.size(); ++k) {
            x[k] = k % 5 == 0 ? Complex{0.0, 0.0} : Complex{std::sin(0.3 * k), k % 3 == 0 ? 0.0 : std::cos(0.7 * k)};
        }
        CHECK(same_vectors(quorvane::matvec(complex.q, x), quorvane::real_matvec(real->q, x)));
        CHECK(same_vectors(quorvane::matvec(complex.q_material, x), quorvane::real_matvec(real->q_material, x)));
    }
}

TEST_CASE("inputs that are not real, or a reciprocal that is not finite, are left to the complex assembly") {
    SolveArguments lossy = strip(false, false);
    lossy.eps_tensor[0][40] = {12.1, 1e-3};
    SolveArguments lossy_zz = strip(false, false);
    lossy_zz.mu_tensor[8][3] = {1.0, -1e-9};
    SolveArguments pml = strip(false, false);
    pml.npml_x = 3;
    SolveArguments zero_zz = strip(false, false);
    zero_zz.eps_tensor[8][7] = {0.0, 0.0};
    for (const SolveArguments* a : {&lossy, &lossy_zz, &pml, &zero_zz}) {
        const Inputs in = inputs_of(*a);
        CHECK(!quorvane::assemble_real_diagonal_operators(in.eps, in.mu, in.d).has_value());
    }
    // A zero eps_zz keeps the complex assembly's error on the real path.
    SolveArguments real_path = zero_zz;
    real_path.eigen_path = quorvane::DiagonalEigenPath::RealOrRefuse;
    const auto standard = quorvane::run_solve(zero_zz, SolveKind::Diagonal);
    const auto real = quorvane::run_solve(real_path, SolveKind::Diagonal);
    CHECK(!standard.ok() && !real.ok());
    CHECK_EQ(error_text(real), error_text(standard));
    CHECK(error_text(real).find("non-finite entries") != std::string::npos);
}

TEST_CASE("the driver's real solve is the real eigen solve of the complex assembly's operator, bit for bit") {
    for (const bool pmc_x : {false, true}) {
        SolveArguments a = strip(pmc_x, false);
        a.eigen_path = quorvane::DiagonalEigenPath::RealOrRefuse;
        const quorvane::Result<quorvane::ModeSolveResult> solved = quorvane::run_solve(a, SolveKind::Diagonal);
        CHECK(solved.ok());
        if (!solved) continue;
        CHECK_EQ(solved->method, std::string("umfpack_arpack_real"));

        // The same eigen solve on the real parts of the complex assembly.
        const Inputs in = inputs_of(a);
        const quorvane::SparseDiagonalOperators complex = quorvane::assemble_sparse_diagonal_operators(in.eps, in.mu, in.d);
        const std::optional<RealSparseMatrix> op = quorvane::real_operator(complex.eigen_operator);
        CHECK(op.has_value());
        if (!op) continue;
        const double sigma = -(a.neff_guess * a.neff_guess);
        auto pairs = quorvane::real_shift_invert_eigenpairs(*op, a.num_modes, std::nullopt, a.krylov_dim, sigma,
                                                            quorvane::kEigenTolerance);
        CHECK(pairs.ok());
        CHECK_EQ(solved->matrix_nnz, complex.eigen_operator.nnz());
        if (!pairs || pairs->size() != solved->neff.size()) continue;
        // Each index is sqrt(-lambda) of one of the pairs, exactly.
        for (const Complex neff : solved->neff) {
            bool found = false;
            for (const quorvane::Eigenpair& p : *pairs) {
                const double lambda = -(neff.re * neff.re);
                found = found || std::fabs(p.eigenvalue.re - lambda) <= 4e-16 * std::fabs(lambda);
            }
            CHECK(found);
        }
    }
}

QUORVANE_TEST_MAIN()
