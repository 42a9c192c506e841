// src/eigensolve/umfpack_lu.cpp: S = P*R\L*U*Q by UMFPACK, complex packed layout.
#include "umfpack_lu.h"

#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <umfpack.h>

#include "../sparse_matrix/internal_error.h"
#include "lu_solve.h"

namespace quorvane {

static_assert(sizeof(Complex) == 2 * sizeof(double) && std::is_standard_layout_v<Complex>,
              "Complex is UMFPACK's packed complex entry: (re, im) side by side");
static_assert(UMFPACK_CONTROL == 20 && UMFPACK_INFO == 90, "UMFPACK control/info sizes changed");
static_assert(kUmfpackInfoLowerNonzeros == UMFPACK_LNZ && kUmfpackInfoUpperNonzeros == UMFPACK_UNZ &&
                  kUmfpackInfoRefinementSteps == UMFPACK_IR_TAKEN,
              "UMFPACK info positions changed");

UmfpackLu::UmfpackLu(UmfpackLu&& other) noexcept
    : ap(std::move(other.ap)),
      ai(std::move(other.ai)),
      ax(std::move(other.ax)),
      control(other.control),
      info(other.info),
      solve_iwork(std::move(other.solve_iwork)),
      solve_work(std::move(other.solve_work)),
      symbolic(std::exchange(other.symbolic, nullptr)),
      numeric(std::exchange(other.numeric, nullptr)),
      n(other.n),
      nnz(other.nnz),
      symbolic_done(std::exchange(other.symbolic_done, false)),
      numeric_done(std::exchange(other.numeric_done, false)) {}

UmfpackLu& UmfpackLu::operator=(UmfpackLu&& other) noexcept {
    if (this != &other) {
        UmfpackLu dropped(std::move(*this));
        ap = std::move(other.ap);
        ai = std::move(other.ai);
        ax = std::move(other.ax);
        control = other.control;
        info = other.info;
        solve_iwork = std::move(other.solve_iwork);
        solve_work = std::move(other.solve_work);
        symbolic = std::exchange(other.symbolic, nullptr);
        numeric = std::exchange(other.numeric, nullptr);
        n = other.n;
        nnz = other.nnz;
        symbolic_done = std::exchange(other.symbolic_done, false);
        numeric_done = std::exchange(other.numeric_done, false);
    }
    return *this;
}

UmfpackLu::~UmfpackLu() {
    if (symbolic != nullptr) umfpack_zi_free_symbolic(&symbolic);
    if (numeric != nullptr) umfpack_zi_free_numeric(&numeric);
}

Result<UmfpackLu> UmfpackLu::factor(const SparseMatrix& matrix) { return factor(SparseMatrix(matrix)); }

Result<UmfpackLu> UmfpackLu::factor(SparseMatrix&& matrix) {
    if (matrix.nrows != matrix.ncols) return Error{"LU factorization requires a square matrix"};
    const std::uint64_t n = matrix.nrows;
    const std::uint64_t nnz = matrix.nnz();
    if (n == 0 || nnz == 0) return Error{"UMFPACK needs a nonempty matrix"};
    if (n > static_cast<std::uint64_t>(INT_MAX) || nnz > static_cast<std::uint64_t>(INT_MAX)) {
        return Error{"matrix too large for UMFPACK int indices"};
    }

    UmfpackLu lu;
    lu.n = n;
    lu.nnz = nnz;
    // The matrix is already compressed by columns with increasing rows and no
    // duplicates, so its coordinate list compresses to its own arrays: the
    // indices narrowed to UMFPACK's int, the values taken over unchanged
    // (Complex is two adjacent doubles, UMFPACK's packed complex entry).
    lu.ap.resize(n + 1);
    for (std::uint64_t j = 0; j <= n; ++j) lu.ap[j] = static_cast<int>(matrix.col_ptr[j]);
    std::vector<std::uint64_t>().swap(matrix.col_ptr);
    lu.ai.resize(nnz);
    for (std::uint64_t p = 0; p < nnz; ++p) lu.ai[p] = static_cast<int>(matrix.row_indices[p]);
    std::vector<std::uint64_t>().swap(matrix.row_indices);
    lu.ax = std::move(matrix.values);
    matrix = SparseMatrix{};
    const double* ax = reinterpret_cast<const double*>(lu.ax.data());

    umfpack_zi_defaults(lu.control.data());
    lu.control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_AUTO;
    lu.control[UMFPACK_ORDERING] = UMFPACK_ORDERING_AMD;
    lu.control[UMFPACK_SCALE] = UMFPACK_SCALE_SUM;
    lu.control[UMFPACK_PRL] = 0;

    const int ni = static_cast<int>(n);
    int status = umfpack_zi_symbolic(ni, ni, lu.ap.data(), lu.ai.data(), ax, nullptr, &lu.symbolic,
                                     lu.control.data(), lu.info.data());
    if (status != UMFPACK_OK) return Error{"UMFPACK symbolic analysis failed with status=" + std::to_string(status)};
    lu.symbolic_done = true;

    // Any nonzero status fails, the singular-matrix warning included: a zero
    // pivot is not accepted here, the native LU gets the matrix instead.
    status = umfpack_zi_numeric(lu.ap.data(), lu.ai.data(), ax, nullptr, lu.symbolic, &lu.numeric,
                                lu.control.data(), lu.info.data());
    if (status != UMFPACK_OK) return Error{"UMFPACK numeric factorization failed with status=" + std::to_string(status)};
    lu.numeric_done = true;
    // Workspace of the complex solve with iterative refinement: n ints, 10 n doubles.
    lu.solve_iwork.resize(n);
    lu.solve_work.resize(10 * n);
    return lu;
}

Status UmfpackLu::solve_into(const UmfpackLu& lu, std::span<const Complex> b, std::span<Complex> y) {
    if (b.size() != lu.n) return Error{"right-hand side length does not match LU size"};
    check(lu.numeric_done, "UMFPACK numeric factorization done");
    check_eq(y.size(), lu.n, "solve output length == LU size");
    for (Complex& v : y) v = Complex{};
    // The solve of S*y = b with default refinement, in the record's workspace
    // (umfpack_zi_solve would allocate the same workspace on every call).
    const int status = umfpack_zi_wsolve(UMFPACK_A, lu.ap.data(), lu.ai.data(),
                                         reinterpret_cast<const double*>(lu.ax.data()), nullptr,
                                         reinterpret_cast<double*>(y.data()), nullptr,
                                         reinterpret_cast<const double*>(b.data()), nullptr, lu.numeric,
                                         lu.control.data(), lu.info.data(), lu.solve_iwork.data(),
                                         lu.solve_work.data());
    if (status != UMFPACK_OK) return Error{"UMFPACK solve failed with status=" + std::to_string(status)};
    return ok_status();
}

Result<std::vector<Complex>> UmfpackLu::solve(const UmfpackLu& lu, std::span<const Complex> b) {
    return solve_into_new_vector(lu, b);
}

}  // namespace quorvane
