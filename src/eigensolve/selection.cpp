// src/eigensolve/selection.cpp: eigenpairs of A nearest sigma by shift-invert,
// with the fallback chain UMFPACK+ARPACK -> native LU+ARPACK -> native LU+Arnoldi.
//
// Each backend finds the eigenvalues nu of (A - sigma*I)^-1 of largest
// magnitude; lambda = sigma + 1/nu are then the eigenvalues of A nearest sigma.
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "../sparse_matrix/internal_error.h"
#include "arpack_loop.h"
#include "candidates.h"
#include "eigensolve.h"
#include "native_arnoldi.h"
#include "sparse_lu.h"
#include "start_vector.h"
#include "umfpack_lu.h"

namespace quorvane {
namespace {

constexpr double kResidualFloor = 2.220446049250313e-16;  // 2^-52

// Usable raw pairs (|nu| > tol; a NaN magnitude is usable) as candidates of A.
std::vector<EigenCandidate> candidates_from_raw(std::vector<RawEigenpair> raw, const SparseMatrix& matrix,
                                                Complex shift, double tol) {
    std::vector<EigenCandidate> candidates;
    for (RawEigenpair& pair : raw) {
        if (abs(pair.value) <= tol) continue;
        std::vector<Complex> x = std::move(pair.vector);
        normalize_in_place(x);
        const Complex lambda = shift_invert_eigenvalue(pair.value, shift);
        const double residual = sparse_residual_norm(matrix, x, lambda);
        candidates.push_back({lambda, std::move(x), residual});
    }
    sort_candidates(candidates, shift);
    return candidates;
}

std::vector<Eigenpair> labelled(std::vector<EigenCandidate> candidates, std::uint64_t num_modes,
                                const char* method) {
    std::vector<Eigenpair> pairs;
    const std::size_t keep = candidates.size() < num_modes ? candidates.size() : static_cast<std::size_t>(num_modes);
    pairs.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        pairs.push_back({std::move(candidates[i].vector), method, candidates[i].eigenvalue, candidates[i].residual});
    }
    return pairs;
}

struct Request {
    const SparseMatrix& matrix;
    std::uint64_t num_modes;
    std::optional<std::span<const Complex>> initial_vector;
    std::uint64_t ncv;
    Complex shift;
    double tol;
};

// Shared front of both ARPACK attempts.
Status arpack_preconditions(const Request& q) {
    if (q.matrix.nrows != q.matrix.ncols) return Error{"eigenvalue matrix must be square"};
    if (q.num_modes == 0) return Error{"num_modes must be positive"};
    if (q.matrix.nrows < q.num_modes + 2) {
        return Error{"krylov_dim must satisfy num_modes + 2 <= krylov_dim <= matrix size"};
    }
    return ok_status();
}

Result<std::vector<Eigenpair>> arpack_attempt(const Request& q, const ShiftInvertOp& op, const char* backend,
                                              const char* method) {
    Result<std::vector<RawEigenpair>> raw =
        arpack_shift_invert_vectors(op, q.matrix.nrows, q.num_modes, q.ncv, q.initial_vector, q.tol);
    if (!raw) return Error{raw.error()};
    std::vector<EigenCandidate> candidates = candidates_from_raw(std::move(raw).value(), q.matrix, q.shift, q.tol);
    if (candidates.size() < q.num_modes) {
        return Error{std::string(backend) + " returned " + std::to_string(candidates.size()) +
                     " usable eigenpairs, expected " + std::to_string(q.num_modes)};
    }
    return labelled(std::move(candidates), q.num_modes, method);
}

// Attempt 1: UMFPACK factorisation, released when the attempt ends.
Result<std::vector<Eigenpair>> umfpack_arpack_attempt(const Request& q) {
    Status valid = arpack_preconditions(q);
    if (!valid) return Error{valid.error()};
    Result<UmfpackLu> lu = UmfpackLu::factor(shifted_diagonal(q.matrix, q.shift));
    if (!lu) return Error{lu.error()};
    return arpack_attempt(q, shift_invert_op(lu.value()), "UMFPACK/ARPACK", "umfpack_arpack");
}

}  // namespace

double sparse_residual_norm(const SparseMatrix& matrix, std::span<const Complex> vector, Complex eigenvalue) {
    const std::vector<Complex> y = matvec(matrix, vector);
    check_eq(y.size(), vector.size(), "residual of a square matrix");
    double r2 = 0.0;
    double x2 = 0.0;
    for (std::size_t i = 0; i < vector.size(); ++i) {
        r2 += norm_sq(y[i] - eigenvalue * vector[i]);
        x2 += norm_sq(vector[i]);
    }
    const double x_norm = std::sqrt(x2);
    return std::sqrt(r2) / (x_norm > kResidualFloor ? x_norm : kResidualFloor);
}

Result<std::vector<Eigenpair>> selected_sparse_shift_invert_eigenpairs(
    const SparseMatrix& matrix, std::uint64_t num_modes, std::optional<std::span<const Complex>> initial_vector,
    std::uint64_t krylov_dim, Complex shift, double tol) {
    const std::uint64_t n = matrix.nrows;
    // Clamped into [num_modes + 2, n]; above n when n < num_modes + 2.
    const std::uint64_t clamped = krylov_dim < n ? krylov_dim : n;
    const std::uint64_t ncv = clamped > num_modes + 2 ? clamped : num_modes + 2;
    const Request q{matrix, num_modes, initial_vector, ncv, shift, tol};

    // Errors of the arguments that every attempt meets, reported before any
    // factorisation: on a large grid each factorisation can take far longer
    // than the caller should wait for a message about an argument.  The texts
    // are those attempt 3 would return; the only difference is that a start
    // vector error now wins over a factorisation error of the native LU.
    if (matrix.nrows == matrix.ncols && num_modes != 0) {
        if (ncv < num_modes) return Error{"krylov_dim must be at least num_modes"};
        if (initial_vector) {
            if (initial_vector->size() != n) return Error{"initial vector length does not match matrix size"};
            if (Status usable = check_start_vector(*initial_vector); !usable) return Error{usable.error()};
        }
    }

    // Attempt 1; its failure text is dropped.
    {
        Result<std::vector<Eigenpair>> pairs = umfpack_arpack_attempt(q);
        if (pairs) return pairs;
    }

    // Attempt 2.  Its factorisation (or factorisation failure) is kept for
    // attempt 3, which would factor the same matrix to the same result.
    std::optional<Result<SparseLu>> native_lu;
    if (arpack_preconditions(q)) {
        native_lu.emplace(SparseLu::factor(shifted_diagonal(matrix, shift)));
        if (native_lu->ok()) {
            Result<std::vector<Eigenpair>> pairs =
                arpack_attempt(q, shift_invert_op(native_lu->value()), "ARPACK", "arpack");
            if (pairs) return pairs;
        }
    }

    // Attempt 3: its failures are the caller's.
    if (matrix.nrows != matrix.ncols) return Error{"eigenvalue matrix must be square"};
    if (num_modes == 0) return Error{"num_modes must be positive"};
    if (ncv < num_modes) return Error{"krylov_dim must be at least num_modes"};
    if (!native_lu) native_lu.emplace(SparseLu::factor(shifted_diagonal(matrix, shift)));
    if (!native_lu->ok()) return Error{native_lu->error()};
    Result<std::vector<EigenCandidate>> candidates =
        native_shift_invert_candidates(native_lu->value(), matrix, ncv, initial_vector, shift, tol);
    if (!candidates) return Error{candidates.error()};
    sort_candidates(candidates.value(), shift);
    return labelled(std::move(candidates).value(), num_modes, "native_shift_invert");
}

}  // namespace quorvane
