// ARPACK_MUTEX poisoning.  Its own executable: once poisoned the lock stays
// poisoned for the life of the process.
#include <optional>
#include <string>

#include "check.h"
#include "eigen_fixtures.h"
#include "eigensolve/arpack_loop.h"
#include "eigensolve/eigensolve.h"

using quorvane::Complex;
using quorvane::ShiftInvertOp;
using namespace quorvane_test;

TEST_CASE("an exception inside the ARPACK loop poisons the mutex for good; selection falls back to the native iteration") {
    const Complex c{0.0, 0.1};
    const quorvane::SparseMatrix a = laplacian_2d(8, 6, c);
    const Complex shift{1.1, 0.0};
    const auto want = nearest(laplacian_2d_eigenvalues(8, 6, c), shift, 2);
    auto solve = [&] { return quorvane::selected_sparse_shift_invert_eigenpairs(a, 2, std::nullopt, 32, shift, 1e-10); };

    auto before = solve();
    CHECK(before.ok());
    CHECK(!quorvane::arpack_mutex_poisoned());
    if (before.ok()) CHECK_EQ(std::string(before.value()[0].method), std::string("umfpack_arpack"));

    // An operator that abandons the call from inside the locked region.
    const ShiftInvertOp throwing{48, nullptr, [](const void*, std::span<const Complex>, std::span<Complex>) -> quorvane::Status {
                                     throw quorvane::InternalError("operator abandoned");
                                 }};
    CHECK_INTERNAL_ERROR((void)quorvane::arpack_shift_invert_vectors(throwing, 48, 2, 8, std::nullopt, 1e-10),
                         "operator abandoned");
    CHECK(quorvane::arpack_mutex_poisoned());

    // Every later ARPACK sequence is refused, the first one and the next alike.
    const ShiftInvertOp identity{48, nullptr, [](const void*, std::span<const Complex> x, std::span<Complex> y) {
                                     for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i];
                                     return quorvane::ok_status();
                                 }};
    for (int attempt = 0; attempt < 2; ++attempt) {
        CHECK_EQ(error_text(quorvane::arpack_shift_invert_vectors(identity, 48, 2, 8, std::nullopt, 1e-10)),
                 std::string("failed to lock ARPACK mutex"));
    }

    auto after = solve();
    CHECK(after.ok());
    if (!after.ok()) return;
    CHECK_EQ(after->size(), 2u);
    for (std::size_t k = 0; k < after->size() && k < want.size(); ++k) {
        CHECK_EQ(std::string(after.value()[k].method), std::string("native_shift_invert"));
        CHECK_NEAR(distance(after.value()[k].eigenvalue, want[k]) / quorvane::abs(want[k]), 0.0, 1e-9);
        CHECK(after.value()[k].residual < 1e-8);
    }
    CHECK(quorvane::arpack_mutex_poisoned());
}

QUORVANE_TEST_MAIN()
