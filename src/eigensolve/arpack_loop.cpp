// src/eigensolve/arpack_loop.cpp: the reverse-communication loop of znaupd and
// the extraction of Ritz pairs by zneupd, under ARPACK_MUTEX.
#include "arpack_loop.h"

#include <arpack/arpack.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "klu_real_lu.h"
#include "sparse_lu.h"
#include "start_vector.h"
#include "umfpack_lu.h"
#include "umfpack_real_lu.h"

namespace quorvane {
namespace {

constexpr std::uint64_t kIntMax = 2147483647;  // 2^31 - 1: ARPACK's integers are 32-bit

// A process-wide lock with a poisoned state: set when an exception leaves the
// locked region, never cleared.  ARPACK keeps state in its own statics between
// the calls of one sequence, and a sequence abandoned half way may leave it
// inconsistent, so no later sequence is started.
struct ArpackMutex {
    std::mutex mutex;
    bool poisoned = false;  // written and read only while `mutex` is held
};

ArpackMutex ARPACK_MUTEX;

// Holds ARPACK_MUTEX; poisons it when the scope is left by an exception.
class ArpackLock {
public:
    ArpackLock() : lock_(ARPACK_MUTEX.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}
    ~ArpackLock() {
        if (std::uncaught_exceptions() > exceptions_at_entry_) ARPACK_MUTEX.poisoned = true;
    }
    ArpackLock(const ArpackLock&) = delete;
    ArpackLock& operator=(const ArpackLock&) = delete;
    bool poisoned() const { return ARPACK_MUTEX.poisoned; }

private:
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

// Our Complex has the layout of double[2], as does C's double _Complex.
double _Complex* as_c(std::vector<Complex>& v) { return reinterpret_cast<double _Complex*>(v.data()); }

bool all_finite(std::span<const Complex> v) {
    for (const Complex& z : v) {
        if (!std::isfinite(z.re) || !std::isfinite(z.im)) return false;
    }
    return true;
}

Status apply_sparse_lu(const void* factorization, std::span<const Complex> x, std::span<Complex> y) {
    return SparseLu::solve_into(*static_cast<const SparseLu*>(factorization), x, y);
}

Status apply_umfpack(const void* factorization, std::span<const Complex> x, std::span<Complex> y) {
    return UmfpackLu::solve_into(*static_cast<const UmfpackLu*>(factorization), x, y);
}

Status apply_umfpack_real(const void* factorization, std::span<const double> x, std::span<double> y) {
    return UmfpackRealLu::solve_into(*static_cast<const UmfpackRealLu*>(factorization), x, y);
}

Status apply_klu_real(const void* factorization, std::span<const double> x, std::span<double> y) {
    return KluRealLu::solve_into(*static_cast<const KluRealLu*>(factorization), x, y);
}

bool all_finite_real(std::span<const double> v) {
    for (const double x : v) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}

}  // namespace

RealShiftInvertOp shift_invert_op(const UmfpackRealLu& lu) { return {lu.n, &lu, apply_umfpack_real}; }
RealShiftInvertOp shift_invert_op(const KluRealLu& lu) { return {lu.n, &lu, apply_klu_real}; }

ShiftInvertOp shift_invert_op(const SparseLu& lu) { return {lu.n, &lu, apply_sparse_lu}; }
ShiftInvertOp shift_invert_op(const UmfpackLu& lu) { return {lu.n, &lu, apply_umfpack}; }

std::int32_t arpack_max_iterations(std::uint64_t n) {
    if (n > kIntMax / 10) return static_cast<std::int32_t>(kIntMax);
    const std::uint64_t limit = 10 * n;
    return static_cast<std::int32_t>(limit < 300 ? 300 : limit);
}

bool arpack_mutex_poisoned() {
    std::lock_guard<std::mutex> guard(ARPACK_MUTEX.mutex);
    return ARPACK_MUTEX.poisoned;
}

Result<std::vector<RawEigenpair>> arpack_shift_invert_vectors(const ShiftInvertOp& op, std::uint64_t n,
                                                              std::uint64_t nev, std::uint64_t ncv,
                                                              std::optional<std::span<const Complex>> initial_vector,
                                                              double tol) {
    if (n > kIntMax) return Error{"matrix size exceeds ARPACK c_int"};
    if (nev > kIntMax) return Error{"num_modes exceeds ARPACK c_int"};
    if (ncv > kIntMax) return Error{"krylov_dim exceeds ARPACK c_int"};
    const std::uint64_t lworkl = ncv * (3 * ncv + 6);
    if (lworkl > kIntMax) return Error{"ARPACK workl exceeds c_int"};
    const a_int ni = static_cast<a_int>(n);
    const a_int nevi = static_cast<a_int>(nev);
    const a_int ncvi = static_cast<a_int>(ncv);
    const a_int lworkli = static_cast<a_int>(lworkl);

    // info = 1: ARPACK starts from resid.  Without a given vector resid is the
    // fixed unit start vector of the native iteration, never ARPACK's own
    // draw (info = 0), whose seed lives on between calls and would make two
    // identical solves differ in their last bits.
    std::vector<Complex> resid;
    if (initial_vector) {
        if (initial_vector->size() != n) return Error{"initial vector length does not match matrix size"};
        if (Status usable = check_start_vector(*initial_vector); !usable) return Error{usable.error()};
        resid.assign(initial_vector->begin(), initial_vector->end());
    } else {
        resid = unit_default_start_vector(n);
    }
    a_int info = 1;

    std::vector<Complex> v(n * ncv);
    a_int iparam[11] = {};
    iparam[0] = 1;                         // exact shifts
    iparam[2] = arpack_max_iterations(n);  // restart limit
    iparam[3] = 1;                         // block size
    iparam[6] = 1;                         // regular mode: OP applied here, no B
    a_int ipntr[14] = {};
    std::vector<Complex> workd(3 * n);
    std::vector<Complex> workl(lworkl);
    std::vector<double> rwork(ncv);
    std::vector<a_int> select(ncv);
    std::vector<Complex> d(nev + 1);
    std::vector<Complex> z(n * nev);
    std::vector<Complex> workev(2 * ncv);
    // Operator buffers, used only when ARPACK's input and output windows of
    // workd overlap (they never do in ARPACK-ng) or the operator is not n x n.
    std::vector<Complex> x;
    std::vector<Complex> y;

    std::vector<RawEigenpair> pairs;
    {
        ArpackLock lock;
        if (lock.poisoned()) return Error{"failed to lock ARPACK mutex"};

        a_int ido = 0;
        for (;;) {
            znaupd_c(&ido, "I", ni, "LM", nevi, tol, as_c(resid), ncvi, as_c(v), ni, iparam, ipntr, as_c(workd),
                     as_c(workl), lworkli, rwork.data(), &info);
            if (ido == -1 || ido == 1) {
                // y = OP x with x = workd[xo .. xo+n), y = workd[yo .. yo+n)
                const std::int64_t xo = static_cast<std::int64_t>(ipntr[0]) - 1;
                if (xo < 0) return Error{"ARPACK returned invalid input pointer"};
                const std::int64_t yo = static_cast<std::int64_t>(ipntr[1]) - 1;
                if (yo < 0) return Error{"ARPACK returned invalid output pointer"};
                const std::uint64_t x_at = static_cast<std::uint64_t>(xo);
                const std::uint64_t y_at = static_cast<std::uint64_t>(yo);
                if (x_at + n > workd.size() || y_at + n > workd.size()) {
                    return Error{"ARPACK work pointer out of bounds"};
                }
                const std::span<Complex> x_window(workd.data() + x_at, n);
                const std::span<Complex> y_window(workd.data() + y_at, n);
                if (op.rows == n && (x_at + n <= y_at || y_at + n <= x_at)) {
                    // The solve reads ARPACK's input window and writes its output
                    // window directly: the same values as through a copy of each,
                    // without two vector copies per application.
                    Status applied = op.apply(op.factorization, x_window, y_window);
                    if (!applied) return Error{applied.error()};
                } else {
                    x.assign(x_window.begin(), x_window.end());
                    y.resize(op.rows);
                    Status applied = op.apply(op.factorization, x, y);
                    if (!applied) return Error{applied.error()};
                    if (y.size() != n) return Error{"ARPACK operator returned vector with wrong length"};
                    std::copy(y.begin(), y.end(), y_window.begin());
                }
                // A NaN or infinity (a zero pivot, non-finite operator data) would
                // reach LAPACK inside ARPACK, which rejects it only after printing
                // its own complaint; the attempt ends here instead.
                if (!all_finite(y_window)) return Error{"ARPACK operator returned a non-finite value"};
                continue;
            }
            if (ido == 99) break;
            return Error{"ARPACK returned unsupported ido=" + std::to_string(ido)};
        }
        // 1 (restart limit reached) is accepted: fewer values may have converged.
        if (static_cast<a_uint>(info) >= 3) return Error{"ARPACK znaupd failed with info=" + std::to_string(info)};

        a_int eupd_info = 0;
        const double _Complex sigma = 0.0;  // unused in regular mode
        zneupd_c(1, "A", select.data(), as_c(d), as_c(z), ni, sigma, as_c(workev), "I", ni, "LM", nevi, tol,
                 as_c(resid), ncvi, as_c(v), ni, iparam, ipntr, as_c(workd), as_c(workl), lworkli, rwork.data(),
                 &eupd_info);
        if (eupd_info != 0) return Error{"ARPACK zneupd failed with info=" + std::to_string(eupd_info)};

        pairs.reserve(nev);
        for (std::uint64_t j = 0; j < nev; ++j) {
            pairs.push_back({d[j], std::vector<Complex>(z.begin() + static_cast<std::ptrdiff_t>(j * n),
                                                        z.begin() + static_cast<std::ptrdiff_t>((j + 1) * n))});
        }
    }
    return pairs;
}

Result<std::vector<RawEigenpair>> arpack_real_shift_invert_vectors(const RealShiftInvertOp& op, std::uint64_t n,
                                                                   std::uint64_t nev, std::uint64_t ncv,
                                                                   std::optional<std::span<const double>> initial_vector,
                                                                   double tol) {
    if (n > kIntMax) return Error{"matrix size exceeds ARPACK c_int"};
    if (nev > kIntMax - 1) return Error{"num_modes exceeds ARPACK c_int"};
    if (ncv > kIntMax) return Error{"krylov_dim exceeds ARPACK c_int"};
    const std::uint64_t lworkl = ncv * (3 * ncv + 6);
    if (lworkl > kIntMax) return Error{"ARPACK workl exceeds c_int"};
    if (op.rows != n) return Error{"ARPACK operator size does not match matrix size"};
    const a_int ni = static_cast<a_int>(n);
    const a_int nevi = static_cast<a_int>(nev);
    const a_int ncvi = static_cast<a_int>(ncv);
    const a_int lworkli = static_cast<a_int>(lworkl);

    // info = 1: ARPACK starts from resid, never from its own random draw.
    std::vector<double> resid;
    if (initial_vector) {
        if (initial_vector->size() != n) return Error{"initial vector length does not match matrix size"};
        resid.assign(initial_vector->begin(), initial_vector->end());
    } else {
        resid = unit_real_default_start_vector(n);
    }
    a_int info = 1;

    std::vector<double> v(n * ncv);
    a_int iparam[11] = {};
    iparam[0] = 1;                         // exact shifts
    iparam[2] = arpack_max_iterations(n);  // restart limit
    iparam[3] = 1;                         // block size
    iparam[6] = 1;                         // OP = (A - sigma I)^-1 applied here, no B
    a_int ipntr[14] = {};
    std::vector<double> workd(3 * n);
    std::vector<double> workl(lworkl);
    // A conjugate pair may straddle the nev-th value: room for one more.
    std::vector<a_int> select(ncv);
    std::vector<double> dr(nev + 1);
    std::vector<double> di(nev + 1);
    std::vector<double> z(n * (nev + 1));
    std::vector<double> workev(3 * ncv);

    std::vector<RawEigenpair> pairs;
    {
        ArpackLock lock;
        if (lock.poisoned()) return Error{"failed to lock ARPACK mutex"};

        a_int ido = 0;
        for (;;) {
            dnaupd_c(&ido, "I", ni, "LM", nevi, tol, resid.data(), ncvi, v.data(), ni, iparam, ipntr, workd.data(),
                     workl.data(), lworkli, &info);
            if (ido == -1 || ido == 1) {
                const std::int64_t xo = static_cast<std::int64_t>(ipntr[0]) - 1;
                if (xo < 0) return Error{"ARPACK returned invalid input pointer"};
                const std::int64_t yo = static_cast<std::int64_t>(ipntr[1]) - 1;
                if (yo < 0) return Error{"ARPACK returned invalid output pointer"};
                const std::uint64_t x_at = static_cast<std::uint64_t>(xo);
                const std::uint64_t y_at = static_cast<std::uint64_t>(yo);
                if (x_at + n > workd.size() || y_at + n > workd.size() || !(x_at + n <= y_at || y_at + n <= x_at)) {
                    return Error{"ARPACK work pointer out of bounds"};
                }
                const std::span<double> y_window(workd.data() + y_at, n);
                Status applied = op.apply(op.factorization, std::span<const double>(workd.data() + x_at, n), y_window);
                if (!applied) return Error{applied.error()};
                if (!all_finite_real(y_window)) return Error{"ARPACK operator returned a non-finite value"};
                continue;
            }
            if (ido == 99) break;
            return Error{"ARPACK returned unsupported ido=" + std::to_string(ido)};
        }
        if (static_cast<a_uint>(info) >= 3) return Error{"ARPACK dnaupd failed with info=" + std::to_string(info)};

        a_int eupd_info = 0;
        dneupd_c(1, "A", select.data(), dr.data(), di.data(), z.data(), ni, 0.0, 0.0, workev.data(), "I", ni, "LM",
                 nevi, tol, resid.data(), ncvi, v.data(), ni, iparam, ipntr, workd.data(), workl.data(), lworkli,
                 &eupd_info);
        if (eupd_info != 0) return Error{"ARPACK dneupd failed with info=" + std::to_string(eupd_info)};

        // Converged Ritz values; a real one has its own real vector, a
        // complex pair nu = dr + i di (di > 0 first) shares two columns:
        // z_j = Z(:, j) + i Z(:, j+1) and its conjugate for the partner.
        const std::uint64_t nconv = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<a_int>(iparam[4], 0)),
                                                            nev + 1);
        auto column = [&](std::uint64_t j) { return z.data() + j * n; };
        pairs.reserve(nconv);
        for (std::uint64_t j = 0; j < nconv;) {
            if (di[j] == 0.0) {
                std::vector<Complex> x(n);
                const double* c = column(j);
                for (std::uint64_t i = 0; i < n; ++i) x[i] = Complex{c[i], 0.0};
                pairs.push_back({Complex{dr[j], 0.0}, std::move(x)});
                ++j;
                continue;
            }
            if (j + 1 >= nconv) break;  // the partner column was not computed
            const double* re = column(j);
            const double* im = column(j + 1);
            std::vector<Complex> x(n);
            std::vector<Complex> x_conj(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                x[i] = Complex{re[i], im[i]};
                x_conj[i] = Complex{re[i], -im[i]};
            }
            pairs.push_back({Complex{dr[j], di[j]}, std::move(x)});
            pairs.push_back({Complex{dr[j], -di[j]}, std::move(x_conj)});
            j += 2;
        }
    }
    return pairs;
}

}  // namespace quorvane
