// src/eigensolve/blas_workspace.h: the BLAS library's own work buffer, taken
// while memory is still there.
//
// The BLAS under UMFPACK, ARPACK and LAPACK allocates a large work buffer on
// its first level-3 call and keeps it for the life of the process.  If that
// first allocation fails it retries without end: a solve that ran into an
// address-space limit would then hang instead of failing.  Taking the buffer
// once, when the module is loaded, leaves only allocations of our own (which
// fail as MemoryError) and of UMFPACK (which fail as a status) to meet a limit.
#pragma once

namespace quorvane {

// One 1 x 1 complex matrix product; afterwards the BLAS reuses its buffer.
void reserve_blas_workspace();

}  // namespace quorvane
