// src/python_api/py_module.cpp: the extension module quorvane._core.
//
// What it offers, written as Python:
//
//   def solve_diagonal_sparse_py(nx, ny, dlf_x, dlf_y, dlb_x, dlb_y, pmc_x, pmc_y,
//                                eps_tensor, mu_tensor, num_modes, neff_guess, direction,
//                                derivative_scale=None, npml_x=0, npml_y=0,
//                                pml_sigma_max=2.0, pml_kappa_min=1.0, pml_kappa_max=3.0,
//                                pml_order=3, dmin_pml_x=True, dmin_pml_y=True,
//                                omega=None, krylov_dim=32, initial_vector=None):
//       args = convert(...)            # TypeError / OverflowError, nothing computed
//       result = run_solve(args)       # error text -> ValueError(text)
//       return pack(result)            # 9-tuple of new lists, floats, ints, str
//   solve_tensorial_sparse_py = ...     # the same with the anisotropic driver
//   def has_umfpack_backend_py(): return True
//
// A violated internal precondition surfaces as quorvane._core.InternalError, a
// direct subclass of BaseException, so that `except Exception` does not hide a
// programming error; its text also goes to standard error.  No C++ exception
// leaves a function of this file.
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "../eigensolve/blas_workspace.h"
#include "../sparse_matrix/internal_error.h"
#include "py_array_solve.h"
#include "py_convert.h"
#include "solve_entry.h"

namespace quorvane::py {
namespace {

constexpr int kParameterCount = 25;

// Parameter names in binding order; the first 13 are required.
const char* const kKeywords[kParameterCount + 1] = {
    "nx",           "ny",           "dlf_x",         "dlf_y",         "dlb_x",          "dlb_y",     "pmc_x",
    "pmc_y",        "eps_tensor",   "mu_tensor",     "num_modes",     "neff_guess",     "direction", "derivative_scale",
    "npml_x",       "npml_y",       "pml_sigma_max", "pml_kappa_min", "pml_kappa_max",  "pml_order", "dmin_pml_x",
    "dmin_pml_y",   "omega",        "krylov_dim",    "initial_vector", nullptr,
};

#define QUORVANE_SOLVE_SIGNATURE(name)                                                                           \
    name "(nx, ny, dlf_x, dlf_y, dlb_x, dlb_y, pmc_x, pmc_y, eps_tensor, mu_tensor, num_modes, neff_guess, "    \
         "direction, derivative_scale=None, npml_x=0, npml_y=0, pml_sigma_max=2.0, pml_kappa_min=1.0, "         \
         "pml_kappa_max=3.0, pml_order=3, dmin_pml_x=True, dmin_pml_y=True, omega=None, krylov_dim=32, "         \
         "initial_vector=None)\n--\n\n"

}  // namespace

// The internal-error type, made on first use and kept for the life of the process.
PyObject* internal_error_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyErr_NewException("quorvane._core.InternalError", PyExc_BaseException, nullptr);
    return type;
}

void raise_internal_error(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    PyObject* type = internal_error_type();
    if (type != nullptr) PyErr_SetString(type, text);  // otherwise the failure to make it is set
}

namespace {

// Slots 13..24 are nullptr when the argument was omitted.
bool convert_arguments(PyObject* const (&o)[kParameterCount], SolveArguments& a) {
    auto given = [&](int i) { return o[i] != nullptr; };
    auto optional = [&](int i) { return o[i] != nullptr && o[i] != Py_None; };
    const char* const* k = kKeywords;

    if (!convert_count(o[0], k[0], a.nx) || !convert_count(o[1], k[1], a.ny) ||
        !convert_real_sequence(o[2], k[2], a.dlf_x) || !convert_real_sequence(o[3], k[3], a.dlf_y) ||
        !convert_real_sequence(o[4], k[4], a.dlb_x) || !convert_real_sequence(o[5], k[5], a.dlb_y) ||
        !convert_flag(o[6], k[6], a.pmc_x) || !convert_flag(o[7], k[7], a.pmc_y) ||
        !convert_tensor(o[8], k[8], a.eps_tensor) || !convert_tensor(o[9], k[9], a.mu_tensor) ||
        !convert_count(o[10], k[10], a.num_modes) || !convert_real(o[11], k[11], a.neff_guess) ||
        !convert_text(o[12], k[12], a.direction)) {
        return false;
    }
    if (optional(13)) {
        double scale = 0.0;
        if (!convert_real(o[13], k[13], scale)) return false;
        a.derivative_scale = scale;
    }
    if ((given(14) && !convert_count(o[14], k[14], a.npml_x)) ||
        (given(15) && !convert_count(o[15], k[15], a.npml_y)) ||
        (given(16) && !convert_real(o[16], k[16], a.profile.pml_sigma_max)) ||
        (given(17) && !convert_real(o[17], k[17], a.profile.pml_kappa_min)) ||
        (given(18) && !convert_real(o[18], k[18], a.profile.pml_kappa_max)) ||
        (given(19) && !convert_int32(o[19], k[19], a.profile.pml_order)) ||
        (given(20) && !convert_flag(o[20], k[20], a.dmin_pml_x)) ||
        (given(21) && !convert_flag(o[21], k[21], a.dmin_pml_y))) {
        return false;
    }
    if (optional(22)) {
        double omega = 0.0;
        if (!convert_real(o[22], k[22], omega)) return false;
        a.omega = omega;
    }
    if (given(23) && !convert_count(o[23], k[23], a.krylov_dim)) return false;
    if (optional(24)) {
        a.initial_vector.emplace();
        if (!convert_complex_sequence(o[24], k[24], *a.initial_vector)) return false;
    }
    return true;
}

PyObject* solve(PyObject* args, PyObject* kwargs, SolveKind kind, const char* format) {
    // Borrowed from args / kwargs for the length of the call.
    PyObject* o[kParameterCount] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kKeywords), &o[0], &o[1], &o[2],
                                     &o[3], &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11], &o[12],
                                     &o[13], &o[14], &o[15], &o[16], &o[17], &o[18], &o[19], &o[20], &o[21],
                                     &o[22], &o[23], &o[24])) {
        return nullptr;
    }
    try {
        SolveArguments converted;
        if (!convert_arguments(o, converted)) return nullptr;
        const Result<ModeSolveResult> result = run_solve(converted, kind);
        if (!result) {
            PyErr_SetString(PyExc_ValueError, result.error().c_str());
            return nullptr;
        }
        return pack_result(result.value());
    } catch (const InternalError& e) {
        raise_internal_error(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A vector asked for more than it can ever hold, e.g. reserved to the
        // length a user sequence reports: out of memory all the same.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown C++ exception");
    }
    return nullptr;
}

PyObject* solve_diagonal_sparse_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return solve(args, kwargs, SolveKind::Diagonal,
                 "OOOOOOOOOOOOO|OOOOOOOOOOOO:solve_diagonal_sparse_py");
}

PyObject* solve_tensorial_sparse_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return solve(args, kwargs, SolveKind::Tensorial,
                 "OOOOOOOOOOOOO|OOOOOOOOOOOO:solve_tensorial_sparse_py");
}

// The UMFPACK backend is linked into every build.
PyObject* has_umfpack_backend_py(PyObject*, PyObject*) { Py_RETURN_TRUE; }

PyMethodDef methods[] = {
    {"solve_diagonal_sparse_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(solve_diagonal_sparse_py)),
     METH_VARARGS | METH_KEYWORDS, QUORVANE_SOLVE_SIGNATURE("solve_diagonal_sparse_py")},
    {"solve_tensorial_sparse_py",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(solve_tensorial_sparse_py)),
     METH_VARARGS | METH_KEYWORDS, QUORVANE_SOLVE_SIGNATURE("solve_tensorial_sparse_py")},
    {"has_umfpack_backend_py", has_umfpack_backend_py, METH_NOARGS, "has_umfpack_backend_py()\n--\n\n"},
    {"solve_diagonal_sparse_real_py",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(solve_diagonal_sparse_real_py)),
     METH_VARARGS | METH_KEYWORDS, kSolveDiagonalRealDoc},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 rather than -1: the import machinery then calls the init function
// again in every interpreter instead of copying the first module's dict, so
// the main-interpreter check below sees each import.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvane::py

PyMODINIT_FUNC PyInit__core(void) {
    // Module state is not per interpreter, and the solver keeps process-wide
    // locks: only the main interpreter may load it.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "quorvane._core supports only the main interpreter");
        return nullptr;
    }
    // The BLAS takes its work buffer now, while memory is there: taken later,
    // under an exhausted address space, it would retry for ever.
    quorvane::reserve_blas_workspace();
    return PyModule_Create(&quorvane::py::module_def);
}
