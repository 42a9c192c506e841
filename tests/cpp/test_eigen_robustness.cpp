// The eigen solver on hostile input: repeatable results without a start
// vector, non-finite operator output kept away from ARPACK's LAPACK calls,
// and start vectors that cannot be normalised.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "eigen_fixtures.h"
#include "eigensolve/arpack_loop.h"
#include "eigensolve/eigensolve.h"
#include "eigensolve/native_arnoldi.h"
#include "eigensolve/sparse_lu.h"
#include "eigensolve/start_vector.h"

using quorvane::Complex;
using quorvane::Eigenpair;
using quorvane::RawEigenpair;
using quorvane::ShiftInvertOp;
using quorvane::SparseLu;
using quorvane::SparseMatrix;
using namespace quorvane_test;

namespace {

constexpr double kTol = 1e-10;

quorvane::Result<std::vector<Eigenpair>> select(const SparseMatrix& a, std::uint64_t num_modes, Complex shift,
                                                std::optional<std::span<const Complex>> start = std::nullopt) {
    return quorvane::selected_sparse_shift_invert_eigenpairs(a, num_modes, start, 32, shift, kTol);
}

bool same_bits(Complex a, Complex b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_pairs(const std::vector<Eigenpair>& a, const std::vector<Eigenpair>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (std::string(a[k].method) != b[k].method || !same_bits(a[k].eigenvalue, b[k].eigenvalue) ||
            a[k].residual != b[k].residual || a[k].vector.size() != b[k].vector.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a[k].vector.size(); ++i) {
            if (!same_bits(a[k].vector[i], b[k].vector[i])) return false;
        }
    }
    return true;
}

bool same_raw(const std::vector<RawEigenpair>& a, const std::vector<RawEigenpair>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!same_bits(a[k].value, b[k].value) || a[k].vector.size() != b[k].vector.size()) return false;
        for (std::size_t i = 0; i < a[k].vector.size(); ++i) {
            if (!same_bits(a[k].vector[i], b[k].vector[i])) return false;
        }
    }
    return true;
}

// Runs `body` with standard output and standard error sent to a temporary
// file and returns what was written there (LAPACK's error handler prints to
// standard output, C code to standard error).
template <class Body>
std::string captured_output(Body body) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    quorvane::check(sink != nullptr, "temporary file for captured output");
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(fileno(sink), 1);
    dup2(fileno(sink), 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    std::string text;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(sink);
    return text;
}

// 8 x 8 with the singular leading block [[1, 1], [1, 1]]: at shift 0 UMFPACK
// reports the singularity and the native LU keeps an exactly zero pivot, so
// every solve of attempt 2 and 3 yields infinities and NaNs.
SparseMatrix zero_pivot_matrix() {
    std::vector<quorvane::Triplet> t{{0, 0, {1.0, 0.0}}, {0, 1, {1.0, 0.0}}, {1, 0, {1.0, 0.0}}, {1, 1, {1.0, 0.0}}};
    for (std::uint64_t k = 2; k < 8; ++k) t.push_back({k, k, {1.0 + static_cast<double>(k), 0.25}});
    return quorvane::from_triplets(8, 8, std::move(t));
}

}  // namespace

TEST_CASE("without a start vector two identical solves agree bit for bit, whichever backend answers") {
    const Complex c{0.0, 0.2};
    const SparseMatrix a = laplacian_2d(12, 9, c);
    const Complex shift{1.9, 0.1};
    auto first = select(a, 4, shift);
    auto second = select(a, 4, shift);
    CHECK(first.ok() && second.ok());
    if (!first.ok() || !second.ok()) return;
    CHECK_EQ(std::string(first.value()[0].method), std::string("umfpack_arpack"));
    CHECK(same_pairs(first.value(), second.value()));

    // The ARPACK loop itself, on the native LU, started from the fixed unit
    // vector: the same as being handed that vector explicitly.
    auto lu = SparseLu::factor(quorvane::shifted_diagonal(a, shift));
    CHECK(lu.ok());
    if (!lu.ok()) return;
    const ShiftInvertOp op = quorvane::shift_invert_op(lu.value());
    const std::vector<Complex> start = quorvane::unit_default_start_vector(a.nrows);
    auto own = quorvane::arpack_shift_invert_vectors(op, a.nrows, 3, 20, std::nullopt, kTol);
    auto again = quorvane::arpack_shift_invert_vectors(op, a.nrows, 3, 20, std::nullopt, kTol);
    auto given = quorvane::arpack_shift_invert_vectors(op, a.nrows, 3, 20, start, kTol);
    CHECK(own.ok() && again.ok() && given.ok());
    if (own.ok() && again.ok() && given.ok()) {
        CHECK(same_raw(own.value(), again.value()));
        CHECK(same_raw(own.value(), given.value()));
    }
}

TEST_CASE("a non-finite operator result ends the ARPACK attempt before LAPACK sees it, silently") {
    const ShiftInvertOp nan_op{20, nullptr, [](const void*, std::span<const Complex> x, std::span<Complex> y) {
                                   for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i];
                                   y[7] = Complex{std::nan(""), 0.0};
                                   return quorvane::ok_status();
                               }};
    const ShiftInvertOp inf_op{20, nullptr, [](const void*, std::span<const Complex> x, std::span<Complex> y) {
                                   for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i];
                                   y[19] = Complex{0.0, -INFINITY};
                                   return quorvane::ok_status();
                               }};
    for (const ShiftInvertOp& op : {nan_op, inf_op}) {
        std::string text;
        const std::string printed = captured_output(
            [&] { text = error_text(quorvane::arpack_shift_invert_vectors(op, 20, 2, 8, std::nullopt, kTol)); });
        CHECK_EQ(text, std::string("ARPACK operator returned a non-finite value"));
        CHECK_EQ(printed, std::string());
    }

    // Through the whole chain: UMFPACK refuses the singular matrix, the native
    // LU's zero pivot poisons every solve, and the native iteration stops at
    // its first non-finite vector.  Nothing is printed on the way.
    const SparseMatrix a = zero_pivot_matrix();
    std::string text;
    const std::string printed = captured_output([&] { text = error_text(select(a, 2, {0.0, 0.0})); });
    CHECK_EQ(text, std::string("failed to compute Hessenberg eigenvalues"));
    CHECK_EQ(printed, std::string());
}

TEST_CASE("the native LU neither loops nor stops on NaN data, and the chain then fails with a text") {
    // NaN magnitudes never win a pivot comparison, so the scan always ends;
    // the factors carry the NaN into every solve.
    SparseMatrix a = laplacian_2d(5, 4, {0.0, 0.1});
    for (std::size_t p = 0; p < a.values.size(); p += 7) a.values[p] = Complex{std::nan(""), 0.0};
    auto lu = SparseLu::factor(a);
    CHECK(lu.ok());
    if (lu.ok()) {
        auto y = SparseLu::solve(lu.value(), test_vector(a.nrows));
        CHECK(y.ok());
        if (y.ok()) CHECK(std::isnan(y.value()[0].re) || std::isnan(y.value()[0].im));
    }
    std::string text;
    const std::string printed = captured_output([&] { text = error_text(select(a, 2, {1.0, 0.0})); });
    CHECK_EQ(text, std::string("failed to compute Hessenberg eigenvalues"));
    CHECK_EQ(printed, std::string());
}

TEST_CASE("a start vector that cannot be normalised is refused by every backend") {
    const Complex c{0.0, 0.1};
    const SparseMatrix a = laplacian_2d(6, 5, c);
    const std::uint64_t n = a.nrows;
    auto lu = SparseLu::factor(quorvane::shifted_diagonal(a, {1.0, 0.0}));
    CHECK(lu.ok());
    if (!lu.ok()) return;
    const std::string refused = "initial vector must have a finite, nonzero norm";

    struct Case {
        const char* name;
        std::size_t index;
        Complex value;
        bool zero_rest;
    };
    const Case cases[] = {
        {"NaN entry", 3, {std::nan(""), 0.0}, false},
        {"infinite entry", 0, {0.0, INFINITY}, false},
        {"square overflows", 5, {1e200, 0.0}, false},
        {"all zero", 0, {0.0, 0.0}, true},
    };
    for (const Case& k : cases) {
        std::vector<Complex> start = k.zero_rest ? std::vector<Complex>(n) : test_vector(n);
        start[k.index] = k.value;
        const std::string arpack = error_text(
            quorvane::arpack_shift_invert_vectors(quorvane::shift_invert_op(lu.value()), n, 2, 10, start, kTol));
        const std::string native = error_text(
            quorvane::native_shift_invert_candidates(lu.value(), a, 10, start, {1.0, 0.0}, kTol));
        const std::string chain = error_text(select(a, 2, {1.0, 0.0}, start));
        if (arpack != refused || native != refused || chain != refused) {
            std::fprintf(stderr, "  case %s: %s / %s / %s\n", k.name, arpack.c_str(), native.c_str(), chain.c_str());
        }
        CHECK_EQ(arpack, refused);
        CHECK_EQ(native, refused);
        CHECK_EQ(chain, refused);
    }
    // Reported before any factorisation: even a structurally singular shifted
    // operator (an empty column at this shift) never gets to be factored.
    const SparseMatrix singular = diagonal_matrix({{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}, {4.0, 0.0}, {5.0, 0.0}});
    CHECK_EQ(error_text(select(singular, 1, {2.0, 0.0})), std::string("sparse LU failed to find a complete pivot set"));
    CHECK_EQ(error_text(select(singular, 1, {2.0, 0.0}, std::vector<Complex>(5))), refused);
    CHECK_EQ(error_text(select(singular, 1, {2.0, 0.0}, std::vector<Complex>(4, Complex{1.0, 0.0}))),
             std::string("initial vector length does not match matrix size"));

    // A tiny but normalisable vector is fine.
    std::vector<Complex> tiny = test_vector(n);
    for (Complex& z : tiny) z = quorvane::scale_real(z, 1e-150);
    CHECK(select(a, 2, {1.0, 0.0}, tiny).ok());
}

QUORVANE_TEST_MAIN()
