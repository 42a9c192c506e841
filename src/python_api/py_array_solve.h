// src/python_api/py_array_solve.h: the array entry point of the diagonal solve.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvane {
namespace [[gnu::visibility("hidden")]] py {

// solve_diagonal_sparse_real_py(...): see py_array_solve.cpp.
PyObject* solve_diagonal_sparse_real_py(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kSolveDiagonalRealDoc[];

// Sets quorvane._core.InternalError with `text` (and writes it to standard error).
void raise_internal_error(const char* text);

}  // namespace py
}  // namespace quorvane
