// src/python_api/py_convert.h: Python values <-> the native values of a solve.
//
// One converter per value form.  Each returns true on success; on failure it
// returns false with a Python exception set:
//   - TypeError "argument '<name>': <reason>" when the value has the wrong form,
//   - whatever an object's own __index__ / __float__ raised, unchanged,
//   - OverflowError for a count that is negative or does not fit.
// Python code may run inside a converter (__index__, __float__, __iter__), so
// every reference a converter takes is held by a Ref and released on every path.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../mode_solver/mode_solver.h"
#include "../sparse_matrix/complex.h"

// Everything of the extension but its init function stays inside the shared object.
namespace quorvane {
namespace [[gnu::visibility("hidden")]] py {

// Owns one strong reference (or none).
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference over to the caller.
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_ = nullptr;
};

// count: int or any object with __index__ -> unsigned 64-bit.
bool convert_count(PyObject* obj, const char* name, std::uint64_t& out);
// A count that must fit a signed 32-bit integer.
bool convert_int32(PyObject* obj, const char* name, std::int32_t& out);
// real: anything the float conversion accepts; an exact float is read directly.
bool convert_real(PyObject* obj, const char* name, double& out);
// flag: bool, or a numpy boolean scalar; int 0 and 1 are not flags.
bool convert_flag(PyObject* obj, const char* name, bool& out);
// text: str.
bool convert_text(PyObject* obj, const char* name, std::string& out);
// real sequence: a sequence other than str whose every item is a real.
bool convert_real_sequence(PyObject* obj, const char* name, std::vector<double>& out);
// complex sequence: a sequence other than str of (re, im) tuples.
bool convert_complex_sequence(PyObject* obj, const char* name, std::vector<Complex>& out);
// tensor: a sequence other than str of complex sequences (count and lengths
// are checked later, against the grid).
bool convert_tensor(PyObject* obj, const char* name, std::vector<std::vector<Complex>>& out);

// The 9-tuple of a solve: (neff, fields, residuals, mode_powers, self_overlaps,
// max_cross_overlap, method, matrix_size, matrix_nnz).  New reference, or
// nullptr with MemoryError set.
PyObject* pack_result(const ModeSolveResult& result);

// The same 9-tuple with numpy arrays in place of the lists: neff and
// self_overlaps complex128 of shape (k,), fields one complex128 block of shape
// (6, k, nx, ny) (component, mode, cell), residuals and mode_powers float64 of
// shape (k,), for k modes.  The values are the solve's doubles, copied once.
// New reference, or nullptr with an exception set (MemoryError, or the
// ImportError of numpy itself).
PyObject* pack_result_arrays(const ModeSolveResult& result, std::uint64_t nx, std::uint64_t ny);

}  // namespace py
}  // namespace quorvane
