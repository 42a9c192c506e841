// src/eigensolve/blas_workspace.cpp: c = a*b on 1 x 1 complex matrices, for the BLAS buffer alone.
#include "blas_workspace.h"

#include <cstddef>

extern "C" {
// BLAS (Fortran calling convention, hidden lengths of the character arguments).
void zgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t transa_len, std::size_t transb_len);
}

namespace quorvane {

void reserve_blas_workspace() {
    const int one = 1;
    const double alpha[2] = {1.0, 0.0};
    const double beta[2] = {0.0, 0.0};
    const double a[2] = {1.0, 0.0};
    const double b[2] = {1.0, 0.0};
    double c[2] = {0.0, 0.0};
    zgemm_("N", "N", &one, &one, &one, alpha, a, &one, b, &one, beta, c, &one, 1, 1);
}

}  // namespace quorvane
