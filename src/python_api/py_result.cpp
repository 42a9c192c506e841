// src/python_api/py_result.cpp: ModeSolveResult -> the 9-tuple of a solve.
//
//   (neff, [Ex, Ey, Ez, Hx, Hy, Hz], residuals, mode_powers, self_overlaps,
//    max_cross_overlap, method, matrix_size, matrix_nnz)
//
// Every list is created at its final length and filled in place; a complex
// value becomes a new (float, float) tuple.  A partly filled list or tuple is
// safe to release: its empty slots are NULL.  pack_result_arrays builds the
// same tuple with numpy arrays (numpy.empty, filled through the buffer
// protocol): no Python object per value.
#include "py_convert.h"

#include <cstring>
#include <initializer_list>
#include <span>

#include "../sparse_matrix/internal_error.h"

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

// ---- the array form ---------------------------------------------------------

namespace quorvane::py {
namespace {

// numpy.empty(shape, dtype), filled from `count` values of `bytes_each` bytes
// that `fill` writes into the array's own buffer.
template <class Fill>
PyObject* filled_array(PyObject* empty, std::initializer_list<std::uint64_t> shape, const char* dtype,
                       std::size_t bytes_each, Fill fill) {
    Ref dims(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!dims) return nullptr;
    Py_ssize_t i = 0;
    std::uint64_t count = 1;
    for (std::uint64_t d : shape) {
        PyObject* n = PyLong_FromUnsignedLongLong(d);
        if (n == nullptr) return nullptr;
        PyTuple_SET_ITEM(dims.get(), i++, n);
        count *= d;
    }
    Ref array(PyObject_CallFunction(empty, "Os", dims.get(), dtype));
    if (!array) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) return nullptr;
    const bool sized = static_cast<std::uint64_t>(view.len) == count * bytes_each;
    if (sized) fill(static_cast<char*>(view.buf));
    PyBuffer_Release(&view);
    if (!sized) {
        PyErr_SetString(PyExc_SystemError, "numpy.empty returned a buffer of an unexpected size");
        return nullptr;
    }
    return array.release();
}

PyObject* complex_array(PyObject* empty, std::span<const Complex> values) {
    return filled_array(empty, {values.size()}, "complex128", sizeof(Complex), [&](char* out) {
        if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(Complex));
    });
}

PyObject* real_array(PyObject* empty, std::span<const double> values) {
    return filled_array(empty, {values.size()}, "float64", sizeof(double), [&](char* out) {
        if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(double));
    });
}

// fields[c][m] -> one (6, k, nx, ny) block; every mode vector holds nx * ny cells.
PyObject* fields_array(PyObject* empty, const CollectedFields& fields, std::uint64_t modes, std::uint64_t cells,
                       std::uint64_t nx, std::uint64_t ny) {
    for (const auto& component : fields) {
        check_eq(component.size(), modes, "one field per mode and component");
        for (const auto& mode : component) check_eq(mode.size(), cells, "one field value per cell");
    }
    return filled_array(empty, {fields.size(), modes, nx, ny}, "complex128", sizeof(Complex), [&](char* out) {
        for (const auto& component : fields) {
            for (const auto& mode : component) {
                if (cells == 0) continue;
                std::memcpy(out, mode.data(), cells * sizeof(Complex));
                out += cells * sizeof(Complex);
            }
        }
    });
}

}  // namespace

PyObject* pack_result_arrays(const ModeSolveResult& result, std::uint64_t nx, std::uint64_t ny) {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    Ref empty(PyObject_GetAttrString(numpy.get(), "empty"));
    if (!empty) return nullptr;
    Ref tuple(PyTuple_New(9));
    if (!tuple) return nullptr;
    Py_ssize_t next = 0;
    auto put = [&](PyObject* item) {
        if (item == nullptr) return false;
        PyTuple_SET_ITEM(tuple.get(), next++, item);
        return true;
    };
    const OrthogonalizationDiagnostics& diag = result.diagnostics;
    const std::uint64_t modes = result.neff.size();
    const bool packed =
        put(complex_array(empty.get(), result.neff)) &&
        put(fields_array(empty.get(), result.fields, modes, nx * ny, nx, ny)) &&
        put(real_array(empty.get(), result.residuals)) && put(real_array(empty.get(), diag.mode_powers)) &&
        put(complex_array(empty.get(), diag.self_overlaps)) && put(PyFloat_FromDouble(diag.max_cross_overlap)) &&
        put(PyUnicode_FromStringAndSize(result.method.data(), static_cast<Py_ssize_t>(result.method.size()))) &&
        put(PyLong_FromUnsignedLongLong(result.matrix_size)) && put(PyLong_FromUnsignedLongLong(result.matrix_nnz));
    if (!packed) return nullptr;
    return tuple.release();
}

}  // namespace quorvane::py
