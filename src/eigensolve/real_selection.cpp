// src/eigensolve/real_selection.cpp: one-attempt shift-invert solves without
// iterative refinement, in real arithmetic for a real operator.
//
// For a real A and a real shift sigma, OP = (A - sigma I)^-1 is real and its
// eigenvalues nu are real or come in conjugate pairs, as do lambda = sigma +
// 1/nu.  The real iteration returns each pair once, with one complex vector
// whose conjugate belongs to the partner: both are handed on, so a pair of
// complex modes n +- ik of a lossless guide comes out whole.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "arpack_loop.h"
#include "candidates.h"
#include "klu_real_lu.h"
#include "real_eigensolve.h"
#include "start_vector.h"
#include "umfpack_lu.h"
#include "umfpack_real_lu.h"

#include <umfpack.h>

namespace quorvane {
namespace {

constexpr double kResidualFloor = 2.220446049250313e-16;  // 2^-52

// Without refinement each solve is only as accurate as the pivoted LU is
// backward stable; a Ritz pair whose residual on the unshifted A is above
// this bound (times max(1, |lambda|)) fails the attempt, and the refined
// chain answers instead.  The chain's own pairs, at the eigen tolerance
// 1e-10, stay below it by an order of magnitude or more.
constexpr double kAcceptedResidual = 1e-8;

// The eigen tolerance kAcceptedResidual is set for.  A looser tolerance
// (a caller that only ranks the pairs, or reads their decay) scales the
// bound with it, so that pairs converged as far as asked are accepted; a
// tighter one keeps the bound.  Raw values of magnitude at most
// min(tol, kBaseTolerance) are ARPACK's unfilled slots or the operator's
// null space, never a mode: a loose tolerance must not drop the far modes
// with it.
constexpr double kBaseTolerance = 1e-10;

double accepted_residual(double tol) {
    return tol > kBaseTolerance ? kAcceptedResidual * (tol / kBaseTolerance) : kAcceptedResidual;
}

std::string bound_text(double bound) {
    if (bound == kAcceptedResidual) return "1e-8";
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", bound);
    return text;
}

std::uint64_t krylov_size(std::uint64_t n, std::uint64_t num_modes, std::uint64_t krylov_dim) {
    const std::uint64_t clamped = krylov_dim < n ? krylov_dim : n;
    return clamped > num_modes + 2 ? clamped : num_modes + 2;
}

template <class Residual>
Result<std::vector<Eigenpair>> ranked_pairs(std::vector<RawEigenpair> raw, Complex shift, double tol,
                                            std::uint64_t num_modes, const char* backend, const char* method,
                                            Residual residual) {
    const double negligible = tol < kBaseTolerance ? tol : kBaseTolerance;
    const double accepted = accepted_residual(tol);
    std::vector<EigenCandidate> candidates;
    for (RawEigenpair& pair : raw) {
        if (abs(pair.value) <= negligible) continue;
        std::vector<Complex> x = std::move(pair.vector);
        normalize_in_place(x);
        const Complex lambda = shift_invert_eigenvalue(pair.value, shift);
        const double r = residual(x, lambda);
        candidates.push_back({lambda, std::move(x), r});
    }
    sort_candidates(candidates, shift);
    if (candidates.size() < num_modes) {
        return Error{std::string(backend) + " returned " + std::to_string(candidates.size()) +
                     " usable eigenpairs, expected " + std::to_string(num_modes)};
    }
    for (std::size_t i = 0; i < num_modes; ++i) {
        const double scale = std::max(1.0, abs(candidates[i].eigenvalue));
        if (!(candidates[i].residual <= accepted * scale)) {
            return Error{std::string(backend) + " pair " + std::to_string(i) + " has residual " +
                         std::to_string(candidates[i].residual) + " above the accepted " + bound_text(accepted) +
                         " max(1, |lambda|)"};
        }
    }
    std::vector<Eigenpair> pairs;
    pairs.reserve(num_modes);
    for (std::size_t i = 0; i < num_modes; ++i) {
        pairs.push_back({std::move(candidates[i].vector), method, candidates[i].eigenvalue, candidates[i].residual});
    }
    return pairs;
}

}  // namespace

bool single_attempt_arguments(std::uint64_t n, std::uint64_t num_modes,
                              std::optional<std::span<const Complex>> initial_vector) {
    if (num_modes == 0 || num_modes > n || n - num_modes < 2) return false;
    if (initial_vector) {
        if (initial_vector->size() != n) return false;
        if (!check_start_vector(*initial_vector)) return false;
    }
    return true;
}

std::vector<double> real_start_vector(std::span<const Complex> v) {
    // sum v_i^2 = e^{2 i phi} |w|^2 when v = e^{i phi} w with w real.
    Complex s{};
    for (const Complex& z : v) s += z * z;
    const double phi = 0.5 * std::atan2(s.im, s.re);
    const double c = std::cos(phi);
    const double sn = std::sin(phi);
    // Re(e^{-i phi} z) = c re + s im
    std::vector<double> w(v.size());
    double norm2 = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        w[i] = c * v[i].re + sn * v[i].im;
        norm2 += w[i] * w[i];
    }
    // The turned real part keeps at least half of |v|^2, so it is never zero
    // for a vector that passed check_start_vector.
    if (norm2 > 0.0 && std::isfinite(norm2)) {
        const double inv = 1.0 / std::sqrt(norm2);
        for (double& x : w) x *= inv;
    }
    return w;
}

double real_residual_norm(const RealSparseMatrix& a, std::span<const Complex> vector, Complex eigenvalue) {
    const std::vector<Complex> y = real_matvec(a, vector);
    double r2 = 0.0;
    double x2 = 0.0;
    for (std::size_t i = 0; i < vector.size(); ++i) {
        r2 += norm_sq(y[i] - eigenvalue * vector[i]);
        x2 += norm_sq(vector[i]);
    }
    const double x_norm = std::sqrt(x2);
    return std::sqrt(r2) / (x_norm > kResidualFloor ? x_norm : kResidualFloor);
}

Result<std::vector<Eigenpair>> real_shift_invert_eigenpairs(const RealSparseMatrix& a, std::uint64_t num_modes,
                                                            std::optional<std::span<const Complex>> initial_vector,
                                                            std::uint64_t krylov_dim, double shift, double tol,
                                                            std::span<const int> column_order, RealLu lu_kind) {
    const std::uint64_t n = a.n;
    if (!single_attempt_arguments(n, num_modes, initial_vector)) {
        return Error{"arguments outside the single-attempt solve"};
    }
    const std::uint64_t ncv = krylov_size(n, num_modes, krylov_dim);
    std::optional<std::vector<double>> start;
    if (initial_vector) start = real_start_vector(*initial_vector);
    const std::optional<std::span<const double>> start_span =
        start ? std::optional<std::span<const double>>(*start) : std::nullopt;
    // The factors go before the residuals are formed.
    Result<std::vector<RawEigenpair>> raw = Error{"no factorisation"};
    if (lu_kind == RealLu::Klu) {
        Result<KluRealLu> lu = KluRealLu::factor(real_shifted(a, shift), column_order);
        if (!lu) return Error{lu.error()};
        raw = arpack_real_shift_invert_vectors(shift_invert_op(lu.value()), n, num_modes, ncv, start_span, tol);
    } else {
        Result<UmfpackRealLu> lu = UmfpackRealLu::factor(real_shifted(a, shift), column_order);
        if (!lu) return Error{lu.error()};
        raw = arpack_real_shift_invert_vectors(shift_invert_op(lu.value()), n, num_modes, ncv, start_span, tol);
    }
    if (!raw) return Error{raw.error()};
    const bool klu = lu_kind == RealLu::Klu;
    return ranked_pairs(std::move(raw).value(), Complex{shift, 0.0}, tol, num_modes,
                        klu ? "real KLU/ARPACK" : "real UMFPACK/ARPACK", klu ? "klu_arpack_real" : "umfpack_arpack_real",
                        [&](std::span<const Complex> x, Complex lambda) { return real_residual_norm(a, x, lambda); });
}

Result<std::vector<Eigenpair>> unrefined_shift_invert_eigenpairs(const SparseMatrix& a, std::uint64_t num_modes,
                                                                 std::optional<std::span<const Complex>> initial_vector,
                                                                 std::uint64_t krylov_dim, Complex shift, double tol) {
    if (a.nrows != a.ncols) return Error{"eigenvalue matrix must be square"};
    const std::uint64_t n = a.nrows;
    if (!single_attempt_arguments(n, num_modes, initial_vector)) {
        return Error{"arguments outside the single-attempt solve"};
    }
    const std::uint64_t ncv = krylov_size(n, num_modes, krylov_dim);
    Result<UmfpackLu> lu = UmfpackLu::factor(shifted_diagonal(a, shift));
    if (!lu) return Error{lu.error()};
    lu->control[UMFPACK_IRSTEP] = 0;
    Result<std::vector<RawEigenpair>> raw =
        arpack_shift_invert_vectors(shift_invert_op(lu.value()), n, num_modes, ncv, initial_vector, tol);
    if (!raw) return Error{raw.error()};
    lu = Error{"released"};
    return ranked_pairs(std::move(raw).value(), shift, tol, num_modes, "unrefined UMFPACK/ARPACK",
                        "umfpack_arpack_unrefined", [&](std::span<const Complex> x, Complex lambda) {
                            return sparse_residual_norm(a, x, lambda);
                        });
}

}  // namespace quorvane
