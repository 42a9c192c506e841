// bench/tools/stage_clock.h: a clock on the dependency entry points of a solve.
//
// Defines umfpack_zi_symbolic, umfpack_zi_numeric, umfpack_zi_solve,
// umfpack_zi_wsolve, znaupd_c and zneupd_c, and the real counterparts
// umfpack_di_symbolic, umfpack_di_numeric, umfpack_di_wsolve, dnaupd_c and
// dneupd_c (both families add to the same record), and KLU's klu_analyze,
// klu_analyze_given, klu_factor and klu_solve (the small real operators' LU:
// its analysis counts as the symbolic phase, its factorisation as the
// numeric one).  Linked into a program (or
// preloaded into a process) ahead of UMFPACK and ARPACK-ng, these definitions
// take the calls of the solver; each forwards to the library's own function
// (dlsym(RTLD_NEXT)) and adds the time it took to one process-wide record.
// The call path under measurement is the unmodified one: no timing code lives
// in the solver.
//
// Times are seconds of CLOCK_MONOTONIC, the clock of Python's
// time.monotonic() and time.perf_counter() on Linux, so a Python caller can
// place them inside its own measurement of the call.
//
// Include this file in exactly one translation unit.
#pragma once

#include <arpack/arpack.h>
#include <dlfcn.h>
#include <link.h>
#include <suitesparse/klu.h>
#include <suitesparse/umfpack.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {

// Plain C layout, read field by field with ctypes by bench/run.py.
struct StageClock {
    double first_symbolic_start;  // start of the first UMFPACK call, or 0
    double last_numeric_end;      // end of the last numeric factorisation
    double last_eupd_end;         // end of the last zneupd call, or 0
    double symbolic_s;
    double numeric_s;
    double solve_s;
    double refinement_steps;  // summed over the solves (UMFPACK's Info[UMFPACK_IR_TAKEN])
    double naupd_s;
    double neupd_s;
    std::int64_t solves;
    std::int64_t naupd_calls;
    std::int64_t arpack_iterations;  // restarts ARPACK reported (iparam[2]), summed over sequences
    std::int64_t arpack_op_count;    // OP applications ARPACK reported (iparam[8]), summed
    // Of the latest numeric factorisation (UMFPACK's Info): entries of L + U
    // (diagonal counted once), floating-point operations, the strategy used.
    double lu_entries;
    double lu_flops;
    double strategy_used;
};

}  // extern "C"

namespace stage_clock {

inline StageClock record{};

inline double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Lookup {
    const char* name;
    void* self;
    void* found;
};

// Searches every loaded object for `name`, skipping this file's own
// definition: a library loaded with RTLD_LOCAL (an extension module's
// dependencies) is not in the scope RTLD_NEXT looks in.
inline int search_object(dl_phdr_info* info, std::size_t, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    if (lookup->found != nullptr || info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
    void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    void* f = dlsym(handle, lookup->name);
    if (f != nullptr && f != lookup->self) lookup->found = f;
    dlclose(handle);
    return lookup->found != nullptr ? 1 : 0;
}

template <class F>
F real_entry(const char* name, F self) {
    void* f = dlsym(RTLD_NEXT, name);
    if (f == nullptr || f == reinterpret_cast<void*>(self)) {
        Lookup lookup{name, reinterpret_cast<void*>(self), nullptr};
        dl_iterate_phdr(search_object, &lookup);
        f = lookup.found;
    }
    if (f == nullptr) {
        std::fprintf(stderr, "stage clock: no library defines %s\n", name);
        std::exit(3);  // without the real entry there is nothing to forward to
    }
    return reinterpret_cast<F>(f);
}

}  // namespace stage_clock

extern "C" {

StageClock* quorvane_stage_clock() { return &stage_clock::record; }

void quorvane_stage_clock_reset() { stage_clock::record = StageClock{}; }

int umfpack_zi_symbolic(int n_row, int n_col, const int Ap[], const int Ai[], const double Ax[], const double Az[],
                        void** Symbolic, const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO]) {
    using Fn = int (*)(int, int, const int*, const int*, const double*, const double*, void**, const double*,
                       double*);
    static const Fn real = stage_clock::real_entry<Fn>("umfpack_zi_symbolic", umfpack_zi_symbolic);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    if (r.first_symbolic_start == 0.0) r.first_symbolic_start = t0;
    const int status = real(n_row, n_col, Ap, Ai, Ax, Az, Symbolic, Control, Info);
    r.symbolic_s += stage_clock::now() - t0;
    return status;
}

int umfpack_zi_numeric(const int Ap[], const int Ai[], const double Ax[], const double Az[], void* Symbolic,
                       void** Numeric, const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO]) {
    using Fn = int (*)(const int*, const int*, const double*, const double*, void*, void**, const double*, double*);
    static const Fn real = stage_clock::real_entry<Fn>("umfpack_zi_numeric", umfpack_zi_numeric);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    const int status = real(Ap, Ai, Ax, Az, Symbolic, Numeric, Control, Info);
    r.last_numeric_end = stage_clock::now();
    r.numeric_s += r.last_numeric_end - t0;
    if (Info != nullptr) {
        r.lu_entries = Info[UMFPACK_LNZ] + Info[UMFPACK_UNZ] - Info[UMFPACK_NROW];
        r.lu_flops = Info[UMFPACK_FLOPS];
        r.strategy_used = Info[UMFPACK_STRATEGY_USED];
    }
    return status;
}

int umfpack_zi_wsolve(int sys, const int Ap[], const int Ai[], const double Ax[], const double Az[], double Xx[],
                      double Xz[], const double Bx[], const double Bz[], void* Numeric,
                      const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO], int Wi[], double W[]) {
    using Fn = int (*)(int, const int*, const int*, const double*, const double*, double*, double*, const double*,
                       const double*, void*, const double*, double*, int*, double*);
    static const Fn real = stage_clock::real_entry<Fn>("umfpack_zi_wsolve", umfpack_zi_wsolve);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    const int status = real(sys, Ap, Ai, Ax, Az, Xx, Xz, Bx, Bz, Numeric, Control, Info, Wi, W);
    r.solve_s += stage_clock::now() - t0;
    ++r.solves;
    if (Info != nullptr) r.refinement_steps += Info[UMFPACK_IR_TAKEN];
    return status;
}

int umfpack_zi_solve(int sys, const int Ap[], const int Ai[], const double Ax[], const double Az[], double Xx[],
                     double Xz[], const double Bx[], const double Bz[], void* Numeric,
                     const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO]) {
    using Fn = int (*)(int, const int*, const int*, const double*, const double*, double*, double*, const double*,
                       const double*, void*, const double*, double*);
    static const Fn real = stage_clock::real_entry<Fn>("umfpack_zi_solve", umfpack_zi_solve);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    const int status = real(sys, Ap, Ai, Ax, Az, Xx, Xz, Bx, Bz, Numeric, Control, Info);
    r.solve_s += stage_clock::now() - t0;
    ++r.solves;
    if (Info != nullptr) r.refinement_steps += Info[UMFPACK_IR_TAKEN];
    return status;
}

klu_symbolic* klu_analyze(int n, int Ap[], int Ai[], klu_common* Common) {
    using Fn = klu_symbolic* (*)(int, int*, int*, klu_common*);
    static const Fn real = stage_clock::real_entry<Fn>("klu_analyze", klu_analyze);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    if (r.first_symbolic_start == 0.0) r.first_symbolic_start = t0;
    klu_symbolic* out = real(n, Ap, Ai, Common);
    r.symbolic_s += stage_clock::now() - t0;
    return out;
}

klu_symbolic* klu_analyze_given(int n, int Ap[], int Ai[], int P[], int Q[], klu_common* Common) {
    using Fn = klu_symbolic* (*)(int, int*, int*, int*, int*, klu_common*);
    static const Fn real = stage_clock::real_entry<Fn>("klu_analyze_given", klu_analyze_given);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    if (r.first_symbolic_start == 0.0) r.first_symbolic_start = t0;
    klu_symbolic* out = real(n, Ap, Ai, P, Q, Common);
    r.symbolic_s += stage_clock::now() - t0;
    return out;
}

klu_numeric* klu_factor(int Ap[], int Ai[], double Ax[], klu_symbolic* Symbolic, klu_common* Common) {
    using Fn = klu_numeric* (*)(int*, int*, double*, klu_symbolic*, klu_common*);
    static const Fn real = stage_clock::real_entry<Fn>("klu_factor", klu_factor);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    klu_numeric* out = real(Ap, Ai, Ax, Symbolic, Common);
    r.last_numeric_end = stage_clock::now();
    r.numeric_s += r.last_numeric_end - t0;
    if (out != nullptr) {
        r.lu_entries = static_cast<double>(out->lnz + out->unz - out->n);
        r.lu_flops = Common != nullptr ? Common->flops : 0.0;
    }
    return out;
}

int klu_solve(klu_symbolic* Symbolic, klu_numeric* Numeric, int ldim, int nrhs, double B[], klu_common* Common) {
    using Fn = int (*)(klu_symbolic*, klu_numeric*, int, int, double*, klu_common*);
    static const Fn real = stage_clock::real_entry<Fn>("klu_solve", klu_solve);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    const int out = real(Symbolic, Numeric, ldim, nrhs, B, Common);
    r.solve_s += stage_clock::now() - t0;
    ++r.solves;
    return out;
}

void znaupd_c(a_int* ido, char const* bmat, a_int n, char const* which, a_int nev, double tol,
              double _Complex* resid, a_int ncv, double _Complex* v, a_int ldv, a_int* iparam, a_int* ipntr,
              double _Complex* workd, double _Complex* workl, a_int lworkl, double* rwork, a_int* info) {
    using Fn = void (*)(a_int*, char const*, a_int, char const*, a_int, double, double _Complex*, a_int,
                        double _Complex*, a_int, a_int*, a_int*, double _Complex*, double _Complex*, a_int, double*,
                        a_int*);
    static const Fn real = stage_clock::real_entry<Fn>("znaupd_c", znaupd_c);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    real(ido, bmat, n, which, nev, tol, resid, ncv, v, ldv, iparam, ipntr, workd, workl, lworkl, rwork, info);
    r.naupd_s += stage_clock::now() - t0;
    ++r.naupd_calls;
    if (*ido == 99) {
        r.arpack_iterations += iparam[2];
        r.arpack_op_count += iparam[8];
    }
}

void zneupd_c(a_int rvec, char const* howmny, a_int const* select, double _Complex* d, double _Complex* z, a_int ldz,
              double _Complex sigma, double _Complex* workev, char const* bmat, a_int n, char const* which, a_int nev,
              double tol, double _Complex* resid, a_int ncv, double _Complex* v, a_int ldv, a_int* iparam,
              a_int* ipntr, double _Complex* workd, double _Complex* workl, a_int lworkl, double* rwork,
              a_int* info) {
    using Fn = void (*)(a_int, char const*, a_int const*, double _Complex*, double _Complex*, a_int, double _Complex,
                        double _Complex*, char const*, a_int, char const*, a_int, double, double _Complex*, a_int,
                        double _Complex*, a_int, a_int*, a_int*, double _Complex*, double _Complex*, a_int, double*,
                        a_int*);
    static const Fn real = stage_clock::real_entry<Fn>("zneupd_c", zneupd_c);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    real(rvec, howmny, select, d, z, ldz, sigma, workev, bmat, n, which, nev, tol, resid, ncv, v, ldv, iparam, ipntr,
         workd, workl, lworkl, rwork, info);
    r.last_eupd_end = stage_clock::now();
    r.neupd_s += r.last_eupd_end - t0;
}

// ---- the real family: the same record --------------------------------------

int umfpack_di_symbolic(int n_row, int n_col, const int Ap[], const int Ai[], const double Ax[], void** Symbolic,
                        const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO]) {
    using Fn = int (*)(int, int, const int*, const int*, const double*, void**, const double*, double*);
    static const Fn real = stage_clock::real_entry<Fn>("umfpack_di_symbolic", umfpack_di_symbolic);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    if (r.first_symbolic_start == 0.0) r.first_symbolic_start = t0;
    const int status = real(n_row, n_col, Ap, Ai, Ax, Symbolic, Control, Info);
    r.symbolic_s += stage_clock::now() - t0;
    return status;
}

int umfpack_di_numeric(const int Ap[], const int Ai[], const double Ax[], void* Symbolic, void** Numeric,
                       const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO]) {
    using Fn = int (*)(const int*, const int*, const double*, void*, void**, const double*, double*);
    static const Fn real = stage_clock::real_entry<Fn>("umfpack_di_numeric", umfpack_di_numeric);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    const int status = real(Ap, Ai, Ax, Symbolic, Numeric, Control, Info);
    r.last_numeric_end = stage_clock::now();
    r.numeric_s += r.last_numeric_end - t0;
    if (Info != nullptr) {
        r.lu_entries = Info[UMFPACK_LNZ] + Info[UMFPACK_UNZ] - Info[UMFPACK_NROW];
        r.lu_flops = Info[UMFPACK_FLOPS];
        r.strategy_used = Info[UMFPACK_STRATEGY_USED];
    }
    return status;
}

int umfpack_di_wsolve(int sys, const int Ap[], const int Ai[], const double Ax[], double X[], const double B[],
                      void* Numeric, const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO], int Wi[],
                      double W[]) {
    using Fn = int (*)(int, const int*, const int*, const double*, double*, const double*, void*, const double*,
                       double*, int*, double*);
    static const Fn real = stage_clock::real_entry<Fn>("umfpack_di_wsolve", umfpack_di_wsolve);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    const int status = real(sys, Ap, Ai, Ax, X, B, Numeric, Control, Info, Wi, W);
    r.solve_s += stage_clock::now() - t0;
    ++r.solves;
    if (Info != nullptr) r.refinement_steps += Info[UMFPACK_IR_TAKEN];
    return status;
}

void dnaupd_c(a_int* ido, char const* bmat, a_int n, char const* which, a_int nev, double tol, double* resid,
              a_int ncv, double* v, a_int ldv, a_int* iparam, a_int* ipntr, double* workd, double* workl,
              a_int lworkl, a_int* info) {
    using Fn = void (*)(a_int*, char const*, a_int, char const*, a_int, double, double*, a_int, double*, a_int,
                        a_int*, a_int*, double*, double*, a_int, a_int*);
    static const Fn real = stage_clock::real_entry<Fn>("dnaupd_c", dnaupd_c);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    real(ido, bmat, n, which, nev, tol, resid, ncv, v, ldv, iparam, ipntr, workd, workl, lworkl, info);
    r.naupd_s += stage_clock::now() - t0;
    ++r.naupd_calls;
    if (*ido == 99) {
        r.arpack_iterations += iparam[2];
        r.arpack_op_count += iparam[8];
    }
}

void dneupd_c(a_int rvec, char const* howmny, a_int const* select, double* dr, double* di, double* z, a_int ldz,
              double sigmar, double sigmai, double* workev, char const* bmat, a_int n, char const* which, a_int nev,
              double tol, double* resid, a_int ncv, double* v, a_int ldv, a_int* iparam, a_int* ipntr,
              double* workd, double* workl, a_int lworkl, a_int* info) {
    using Fn = void (*)(a_int, char const*, a_int const*, double*, double*, double*, a_int, double, double, double*,
                        char const*, a_int, char const*, a_int, double, double*, a_int, double*, a_int, a_int*,
                        a_int*, double*, double*, a_int, a_int*);
    static const Fn real = stage_clock::real_entry<Fn>("dneupd_c", dneupd_c);
    StageClock& r = stage_clock::record;
    const double t0 = stage_clock::now();
    real(rvec, howmny, select, dr, di, z, ldz, sigmar, sigmai, workev, bmat, n, which, nev, tol, resid, ncv, v, ldv,
         iparam, ipntr, workd, workl, lworkl, info);
    r.last_eupd_end = stage_clock::now();
    r.neupd_s += r.last_eupd_end - t0;
}

}  // extern "C"
