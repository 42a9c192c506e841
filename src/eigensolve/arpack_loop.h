// src/eigensolve/arpack_loop.h: ARPACK's implicitly restarted Arnoldi method on
// a shift-invert operator, driven by reverse communication.
//
// ARPACK runs in regular mode on the standard problem OP*z = nu*z and returns
// the nev values of largest magnitude; OP = (A - sigma*I)^-1 is applied by the
// caller through a factorisation, so nu = 1/(lambda - sigma).  ARPACK keeps
// internal state between its calls, so one sequence runs at a time in the
// process, under ARPACK_MUTEX.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../sparse_matrix/complex.h"
#include "../sparse_matrix/result.h"

namespace quorvane {

struct SparseLu;
struct UmfpackLu;

// The shift-invert operator as ARPACK sees it: y = OP x for x of `rows`
// values, written into a caller-owned y of `rows` values.  A plain record: the
// factorisation it applies and the function that applies it.
struct ShiftInvertOp {
    std::uint64_t rows = 0;
    const void* factorization = nullptr;
    Status (*apply)(const void* factorization, std::span<const Complex> x, std::span<Complex> y) = nullptr;
};

ShiftInvertOp shift_invert_op(const SparseLu& lu);
ShiftInvertOp shift_invert_op(const UmfpackLu& lu);

// One eigenpair of OP as ARPACK returns it: nu and its Ritz vector.
struct RawEigenpair {
    Complex value;
    std::vector<Complex> vector;
};

// The nev raw pairs of OP of largest magnitude, in ARPACK's order, or an error
// text.  Slots ARPACK did not fill keep value 0.
Result<std::vector<RawEigenpair>> arpack_shift_invert_vectors(const ShiftInvertOp& op, std::uint64_t n,
                                                              std::uint64_t nev, std::uint64_t ncv,
                                                              std::optional<std::span<const Complex>> initial_vector,
                                                              double tol);

// The real shift-invert operator: y = OP x for real x and y of `rows` values.
struct RealShiftInvertOp {
    std::uint64_t rows = 0;
    const void* factorization = nullptr;
    Status (*apply)(const void* factorization, std::span<const double> x, std::span<double> y) = nullptr;
};

struct UmfpackRealLu;
struct KluRealLu;
RealShiftInvertOp shift_invert_op(const UmfpackRealLu& lu);
RealShiftInvertOp shift_invert_op(const KluRealLu& lu);

// The same iteration in real arithmetic (dnaupd/dneupd) for a real OP: the
// raw pairs of largest magnitude, complex-conjugate pairs unpacked into two
// complex pairs (nu, z) and (conj nu, conj z).  Up to nev + 1 pairs come back
// when the last wanted value has its conjugate partner beyond nev; the caller
// ranks and keeps what it needs.  The start vector is real: a given one is
// used as it is, otherwise the real default start vector.
Result<std::vector<RawEigenpair>> arpack_real_shift_invert_vectors(const RealShiftInvertOp& op, std::uint64_t n,
                                                                   std::uint64_t nev, std::uint64_t ncv,
                                                                   std::optional<std::span<const double>> initial_vector,
                                                                   double tol);

// Iteration limit handed to ARPACK: min(max(10 n, 300), 2^31 - 1).
std::int32_t arpack_max_iterations(std::uint64_t n);

// True once an exception escaped while ARPACK_MUTEX was held.  The state is
// never cleared: ARPACK's internal state may be left mid-sequence, so every
// later ARPACK attempt fails with "failed to lock ARPACK mutex".
bool arpack_mutex_poisoned();

}  // namespace quorvane
