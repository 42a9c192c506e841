// src/python_api/py_result.cpp: ModeSolveResult -> the 9-tuple of a solve.
//
//   (neff, [Ex, Ey, Ez, Hx, Hy, Hz], residuals, mode_powers, self_overlaps,
//    max_cross_overlap, method, matrix_size, matrix_nnz)
//
// Every list is created at its final length and filled in place; a complex
// value becomes a new (float, float) tuple.  A partly filled list or tuple is
// safe to release: its empty slots are NULL.
#include "py_convert.h"

#include <span>

namespace quorvane::py {
namespace {

PyObject* complex_tuple(Complex z) {
    Ref tuple(PyTuple_New(2));
    if (!tuple) return nullptr;
    PyObject* re = PyFloat_FromDouble(z.re);
    if (re == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), 0, re);
    PyObject* im = PyFloat_FromDouble(z.im);
    if (im == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), 1, im);
    return tuple.release();
}

PyObject* complex_list(std::span<const Complex> values) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = complex_tuple(values[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* real_list(std::span<const double> values) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// fields[c][m] -> [[[(re, im), ...] per mode] per component].
PyObject* fields_list(const CollectedFields& fields) {
    Ref components(PyList_New(static_cast<Py_ssize_t>(fields.size())));
    if (!components) return nullptr;
    for (std::size_t c = 0; c < fields.size(); ++c) {
        Ref modes(PyList_New(static_cast<Py_ssize_t>(fields[c].size())));
        if (!modes) return nullptr;
        for (std::size_t m = 0; m < fields[c].size(); ++m) {
            PyObject* values = complex_list(fields[c][m]);
            if (values == nullptr) return nullptr;
            PyList_SET_ITEM(modes.get(), static_cast<Py_ssize_t>(m), values);
        }
        PyList_SET_ITEM(components.get(), static_cast<Py_ssize_t>(c), modes.release());
    }
    return components.release();
}

}  // namespace

PyObject* pack_result(const ModeSolveResult& result) {
    Ref tuple(PyTuple_New(9));
    if (!tuple) return nullptr;
    // Each item goes into the tuple as soon as it exists, so a later failure
    // releases it with the tuple.
    Py_ssize_t next = 0;
    auto put = [&](PyObject* item) {
        if (item == nullptr) return false;
        PyTuple_SET_ITEM(tuple.get(), next++, item);
        return true;
    };
    const OrthogonalizationDiagnostics& diag = result.diagnostics;
    const bool packed =
        put(complex_list(result.neff)) && put(fields_list(result.fields)) && put(real_list(result.residuals)) &&
        put(real_list(diag.mode_powers)) && put(complex_list(diag.self_overlaps)) &&
        put(PyFloat_FromDouble(diag.max_cross_overlap)) &&
        put(PyUnicode_FromStringAndSize(result.method.data(), static_cast<Py_ssize_t>(result.method.size()))) &&
        put(PyLong_FromUnsignedLongLong(result.matrix_size)) && put(PyLong_FromUnsignedLongLong(result.matrix_nnz));
    if (!packed) return nullptr;
    return tuple.release();
}

}  // namespace quorvane::py
