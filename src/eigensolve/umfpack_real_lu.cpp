// src/eigensolve/umfpack_real_lu.cpp: S = P R\ L U Q by UMFPACK, real entries, no refinement.
#include "umfpack_real_lu.h"

#include <string>
#include <utility>
#include <vector>

#include <umfpack.h>

#include "../sparse_matrix/internal_error.h"

namespace quorvane {

static_assert(kUmfpackInfoOrderingUsed == UMFPACK_ORDERING_USED);
static_assert(kUmfpackOrderingAmd == UMFPACK_ORDERING_AMD && kUmfpackOrderingGiven == UMFPACK_ORDERING_GIVEN);

UmfpackRealLu::UmfpackRealLu(UmfpackRealLu&& other) noexcept
    : matrix(std::move(other.matrix)),
      control(other.control),
      info(other.info),
      solve_iwork(std::move(other.solve_iwork)),
      solve_work(std::move(other.solve_work)),
      symbolic(std::exchange(other.symbolic, nullptr)),
      numeric(std::exchange(other.numeric, nullptr)),
      n(std::exchange(other.n, 0)) {}

UmfpackRealLu& UmfpackRealLu::operator=(UmfpackRealLu&& other) noexcept {
    if (this != &other) {
        UmfpackRealLu dropped(std::move(*this));
        matrix = std::move(other.matrix);
        control = other.control;
        info = other.info;
        solve_iwork = std::move(other.solve_iwork);
        solve_work = std::move(other.solve_work);
        symbolic = std::exchange(other.symbolic, nullptr);
        numeric = std::exchange(other.numeric, nullptr);
        n = std::exchange(other.n, 0);
    }
    return *this;
}

UmfpackRealLu::~UmfpackRealLu() {
    if (symbolic != nullptr) umfpack_di_free_symbolic(&symbolic);
    if (numeric != nullptr) umfpack_di_free_numeric(&numeric);
}

Result<UmfpackRealLu> UmfpackRealLu::factor(RealSparseMatrix&& s, std::span<const int> column_order) {
    if (s.n == 0 || s.nnz() == 0) return Error{"UMFPACK needs a nonempty matrix"};
    check_eq(s.col_ptr.size(), s.n + 1, "col_ptr.size() == n + 1");
    UmfpackRealLu lu;
    lu.n = s.n;
    lu.matrix = std::move(s);

    umfpack_di_defaults(lu.control.data());
    lu.control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_AUTO;
    lu.control[UMFPACK_ORDERING] = UMFPACK_ORDERING_AMD;
    lu.control[UMFPACK_SCALE] = UMFPACK_SCALE_SUM;
    lu.control[UMFPACK_PRL] = 0;
    lu.control[UMFPACK_IRSTEP] = 0;

    const int ni = static_cast<int>(lu.n);
    const RealSparseMatrix& m = lu.matrix;
    int status = 0;
    if (column_order.empty()) {
        status = umfpack_di_symbolic(ni, ni, m.col_ptr.data(), m.row_indices.data(), m.values.data(), &lu.symbolic,
                                     lu.control.data(), lu.info.data());
    } else {
        check_eq(column_order.size(), lu.n, "column order length == n");
        std::vector<char> seen(lu.n, 0);
        for (const int j : column_order) {
            check(j >= 0 && static_cast<std::uint64_t>(j) < lu.n && seen[static_cast<std::size_t>(j)] == 0,
                  "column order is a permutation");
            seen[static_cast<std::size_t>(j)] = 1;
        }
        // The grid's operators are near-symmetric in pattern (the automatic
        // strategy picks the symmetric one for them anyway): the symmetric
        // strategy keeps the given order and prefers diagonal pivots.
        lu.control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_SYMMETRIC;
        lu.control[UMFPACK_ORDERING] = UMFPACK_ORDERING_GIVEN;
        status = umfpack_di_qsymbolic(ni, ni, m.col_ptr.data(), m.row_indices.data(), m.values.data(),
                                      column_order.data(), &lu.symbolic, lu.control.data(), lu.info.data());
    }
    if (status != UMFPACK_OK) return Error{"UMFPACK symbolic analysis failed with status=" + std::to_string(status)};
    status = umfpack_di_numeric(m.col_ptr.data(), m.row_indices.data(), m.values.data(), lu.symbolic, &lu.numeric,
                                lu.control.data(), lu.info.data());
    if (status != UMFPACK_OK) return Error{"UMFPACK numeric factorization failed with status=" + std::to_string(status)};
    // The analysis is no longer needed once the numeric factors exist.
    umfpack_di_free_symbolic(&lu.symbolic);
    lu.symbolic = nullptr;
    lu.solve_iwork.resize(lu.n);
    lu.solve_work.resize(5 * lu.n);
    return lu;
}

Status UmfpackRealLu::solve_into(const UmfpackRealLu& lu, std::span<const double> b, std::span<double> y) {
    if (b.size() != lu.n) return Error{"right-hand side length does not match LU size"};
    check(lu.numeric != nullptr, "UMFPACK numeric factorization done");
    check_eq(y.size(), lu.n, "solve output length == LU size");
    const RealSparseMatrix& m = lu.matrix;
    const int status = umfpack_di_wsolve(UMFPACK_A, m.col_ptr.data(), m.row_indices.data(), m.values.data(), y.data(),
                                         b.data(), lu.numeric, lu.control.data(), lu.info.data(),
                                         lu.solve_iwork.data(), lu.solve_work.data());
    if (status != UMFPACK_OK) return Error{"UMFPACK solve failed with status=" + std::to_string(status)};
    return ok_status();
}

}  // namespace quorvane
