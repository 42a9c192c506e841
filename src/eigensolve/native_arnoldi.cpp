// src/eigensolve/native_arnoldi.cpp: Arnoldi with two-pass modified Gram-Schmidt
// on OP = (A - sigma*I)^-1, Ritz values from the Schur form of H_k and Ritz
// vectors from the smallest right singular vector of H_k - theta*I.
#include "native_arnoldi.h"

#include <climits>
#include <cmath>
#include <cstddef>

#include "candidates.h"
#include "start_vector.h"

namespace quorvane {

extern "C" {
// LAPACK (Fortran calling convention, hidden lengths of the character arguments).
void zhseqr_(const char* job, const char* compz, const int* n, const int* ilo, const int* ihi, double* h,
             const int* ldh, double* w, double* z, const int* ldz, double* work, const int* lwork, int* info,
             std::size_t job_len, std::size_t compz_len);
void zgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, double* rwork,
             int* info, std::size_t jobu_len, std::size_t jobvt_len);
}

namespace {

const char* const kHessenbergFailed = "failed to compute Hessenberg eigenvalues";
const char* const kSvdFailed = "failed to compute null vector SVD";

double* as_doubles(std::vector<Complex>& v) { return reinterpret_cast<double*>(v.data()); }

// Non-finite input can make the dense LAPACK iterations misbehave; it never reaches them.
bool all_finite(const std::vector<Complex>& a) {
    for (const Complex& z : a) {
        if (!std::isfinite(z.re) || !std::isfinite(z.im)) return false;
    }
    return true;
}

// h = v^H w = sum_t conj(v[t]) * w[t], in increasing t.
Complex inner(const std::vector<Complex>& v, const std::vector<Complex>& w) {
    Complex h{};
    for (std::size_t t = 0; t < w.size(); ++t) h += conj(v[t]) * w[t];
    return h;
}

// w <- w - h*v
void subtract_multiple(std::vector<Complex>& w, Complex h, const std::vector<Complex>& v) {
    for (std::size_t t = 0; t < w.size(); ++t) w[t] -= h * v[t];
}

double sum_of_squares(std::span<const Complex> v) {
    double s = 0.0;
    for (const Complex& z : v) s += norm_sq(z);
    return s;
}

// Eigenvalues of the k x k upper Hessenberg h (column-major), in the order of
// the diagonal of its Schur factor.
Result<std::vector<Complex>> hessenberg_eigenvalues(std::vector<Complex> h, int k) {
    if (!all_finite(h)) return Error{kHessenbergFailed};
    std::vector<Complex> w(static_cast<std::size_t>(k));
    std::vector<Complex> work(static_cast<std::size_t>(k));
    Complex z_unused{};
    const int one = 1;
    int info = 0;
    zhseqr_("E", "N", &k, &one, &k, as_doubles(h), &k, as_doubles(w), &z_unused.re, &one, as_doubles(work), &k,
            &info, 1, 1);
    if (info != 0) return Error{kHessenbergFailed};
    return w;
}

// Workspace of zgesvd for k x k with right singular vectors only, from its own query.
int svd_workspace(int k) {
    Complex query{};
    const int minus_one = -1;
    const int one = 1;
    double s_unused = 0.0;
    double rwork_unused = 0.0;
    Complex a_unused{};
    Complex u_unused{};
    Complex vt_unused{};
    int info = 0;
    zgesvd_("N", "A", &k, &k, &a_unused.re, &k, &s_unused, &u_unused.re, &one, &vt_unused.re, &k, &query.re,
            &minus_one, &rwork_unused, &info, 1, 1);
    const int minimum = 3 * k;  // 2 min(m, n) + max(m, n)
    const int suggested = info == 0 ? static_cast<int>(query.re) : 0;
    return suggested > minimum ? suggested : minimum;
}

}  // namespace

Result<std::vector<EigenCandidate>> native_shift_invert_candidates(
    const SparseLu& lu, const SparseMatrix& matrix, std::uint64_t krylov_dim,
    std::optional<std::span<const Complex>> initial_vector, Complex shift, double tol) {
    const std::uint64_t n = matrix.nrows;
    const std::uint64_t m = krylov_dim;

    // --- v0: the given start vector or the deterministic one, unit norm
    std::vector<Complex> v0;
    if (initial_vector) {
        if (initial_vector->size() != n) return Error{"initial vector length does not match matrix size"};
        if (Status usable = check_start_vector(*initial_vector); !usable) return Error{usable.error()};
        v0.assign(initial_vector->begin(), initial_vector->end());
    } else {
        v0 = default_start_vector(n);
    }
    normalize_in_place(v0);

    // --- Arnoldi: OP v_j = sum_{i<=j+1} H[i][j] v_i.  Column j of H is kept
    //     with its j + 2 entries only, so memory follows the steps taken.
    std::vector<std::vector<Complex>> basis;
    basis.push_back(std::move(v0));
    std::vector<std::vector<Complex>> h_columns;
    for (std::uint64_t j = 0;; ++j) {
        std::vector<Complex> w(n);
        Status solved = SparseLu::solve_into(lu, basis[j], w);
        if (!solved) return Error{solved.error()};
        // A non-finite entry of w (a zero pivot of the LU) makes H[0][j] non-finite,
        // which the Hessenberg step refuses; stop now instead of after m - j more solves.
        if (!all_finite(w)) return Error{kHessenbergFailed};

        std::vector<Complex> h(j + 2);
        for (std::uint64_t i = 0; i <= j; ++i) {
            const Complex c = inner(basis[i], w);
            h[i] = c;
            subtract_multiple(w, c, basis[i]);
        }
        // Second pass: recovers the orthogonality the first one lost to cancellation.
        for (std::uint64_t i = 0; i <= j; ++i) {
            const Complex c = inner(basis[i], w);
            h[i] += c;
            subtract_multiple(w, c, basis[i]);
        }
        const double beta = std::sqrt(sum_of_squares(w));
        h[j + 1] = {beta, 0.0};
        h_columns.push_back(std::move(h));

        // Absolute breakdown test: the Krylov space is (numerically) invariant.
        if (j + 1 == m || beta <= tol) break;
        const double inv = 1.0 / beta;
        for (Complex& z : w) z = scale_real(z, inv);
        basis.push_back(std::move(w));
    }
    const std::uint64_t steps = basis.size();
    if (steps > static_cast<std::uint64_t>(INT_MAX)) return Error{kHessenbergFailed};
    const int k = static_cast<int>(steps);
    const std::size_t ks = steps;

    // --- H_k, column-major k x k
    std::vector<Complex> hk(ks * ks);
    for (std::size_t j = 0; j < ks; ++j) {
        const std::size_t rows = j + 2 < ks ? j + 2 : ks;
        for (std::size_t i = 0; i < rows; ++i) hk[i + j * ks] = h_columns[j][i];
    }

    Result<std::vector<Complex>> ritz = hessenberg_eigenvalues(hk, k);
    if (!ritz) return Error{ritz.error()};

    const int lwork = svd_workspace(k);
    std::vector<Complex> work(static_cast<std::size_t>(lwork));
    std::vector<double> rwork(5 * ks);
    std::vector<double> singular(ks);
    std::vector<Complex> vt(ks * ks);
    std::vector<Complex> mat(ks * ks);
    std::vector<Complex> y(ks);

    std::vector<EigenCandidate> candidates;
    for (const Complex theta : ritz.value()) {
        if (abs(theta) <= tol) continue;  // an effectively infinite eigenvalue of A - sigma*I

        // y: right singular vector of the smallest singular value of H_k - theta*I
        mat = hk;
        for (std::size_t i = 0; i < ks; ++i) mat[i + i * ks] -= theta;
        if (!all_finite(mat)) return Error{kSvdFailed};
        Complex u_unused{};
        const int one = 1;
        int info = 0;
        zgesvd_("N", "A", &k, &k, as_doubles(mat), &k, singular.data(), &u_unused.re, &one, as_doubles(vt), &k,
                as_doubles(work), &lwork, rwork.data(), &info, 1, 1);
        if (info != 0) return Error{kSvdFailed};
        for (std::size_t i = 0; i < ks; ++i) y[i] = conj(vt[(ks - 1) + i * ks]);
        normalize_in_place(y);

        // x = V_k y, accumulated in increasing i
        std::vector<Complex> x(n);
        for (std::size_t i = 0; i < ks; ++i) {
            const Complex yi = y[i];
            const std::vector<Complex>& vi = basis[i];
            for (std::uint64_t t = 0; t < n; ++t) x[t] += yi * vi[t];
        }
        normalize_in_place(x);

        const Complex lambda = shift_invert_eigenvalue(theta, shift);
        const double residual = sparse_residual_norm(matrix, x, lambda);
        candidates.push_back({lambda, std::move(x), residual});
    }
    return candidates;
}

}  // namespace quorvane
