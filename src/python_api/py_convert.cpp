// src/python_api/py_convert.cpp: arguments of a solve call -> native values.
//
// Each Python sequence is read once, straight into a native vector reserved to
// the sequence's reported size: lists and tuples by direct item access,
// anything else (numpy arrays, user sequences) through its iterator.
#include "py_convert.h"

#include <climits>
#include <cstdio>

namespace quorvane::py {
namespace {

const char* type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// Where in an argument a bad value sits, for the TypeError text:
// "", "item 4 ", "component 2 ", "component 2 item 4 ".
struct Place {
    Py_ssize_t component = -1;
    Py_ssize_t item = -1;

    void format(char* buffer, std::size_t size) const {
        if (component >= 0 && item >= 0) {
            std::snprintf(buffer, size, "component %zd item %zd ", component, item);
        } else if (component >= 0) {
            std::snprintf(buffer, size, "component %zd ", component);
        } else if (item >= 0) {
            std::snprintf(buffer, size, "item %zd ", item);
        } else {
            buffer[0] = '\0';
        }
    }
};

// TypeError "argument '<name>': <place><what>must be <expected>, not '<type>'"
// (place and what are empty or end in a space).
bool form_error(const char* name, const Place& place, const char* what, const char* expected, PyObject* got) {
    char where[96];
    place.format(where, sizeof where);
    PyErr_Format(PyExc_TypeError, "argument '%s': %s%smust be %s, not '%.200s'", name, where, what, expected,
                 type_name(got));
    return false;
}

// True when float() would try the object at all: a float (or subclass), or a
// type with __float__ or __index__.  Anything else is a form error of ours;
// what a present __float__ / __index__ raises is the object's own error.
bool has_float_conversion(PyObject* obj) {
    if (PyFloat_Check(obj)) return true;
    const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    return nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr);
}

bool read_real(PyObject* obj, const char* name, const Place& place, const char* what, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    if (!has_float_conversion(obj)) return form_error(name, place, what, "a real number", obj);
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// (re, im): a tuple (or subclass) of exactly two reals.
bool read_complex(PyObject* obj, const char* name, const Place& place, Complex& out) {
    if (!PyTuple_Check(obj)) return form_error(name, place, "", "a (re, im) tuple", obj);
    const Py_ssize_t size = PyTuple_GET_SIZE(obj);
    if (size != 2) {
        char where[96];
        place.format(where, sizeof where);
        PyErr_Format(PyExc_TypeError, "argument '%s': %smust be a (re, im) tuple of length 2, not of length %zd",
                     name, where, size);
        return false;
    }
    return read_real(PyTuple_GET_ITEM(obj, 0), name, place, "real part ", out.re) &&
           read_real(PyTuple_GET_ITEM(obj, 1), name, place, "imaginary part ", out.im);
}

bool is_sequence(PyObject* obj) { return PySequence_Check(obj) && !PyUnicode_Check(obj); }

// Calls read(item, index) for every item of a sequence that passed is_sequence,
// in order, after reserving `out` to the sequence's size.
template <class Vector, class Read>
bool read_items(PyObject* seq, Vector& out, Read read) {
    // Exact lists and tuples only: a subclass may override iteration.
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        Ref fast(PySequence_Fast(seq, ""));
        if (!fast) return false;
        out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get())));
        // The size is read again every step: an item's __float__ may resize a list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
            Py_INCREF(item);
            const Ref hold(item);
            if (!read(item, i)) return false;
        }
        return true;
    }
    const Py_ssize_t hint = PyObject_LengthHint(seq, 0);
    if (hint < 0) return false;
    Ref iterator(PyObject_GetIter(seq));
    if (!iterator) return false;
    out.reserve(static_cast<std::size_t>(hint));
    for (Py_ssize_t i = 0;; ++i) {
        Ref item(PyIter_Next(iterator.get()));
        if (!item) return !PyErr_Occurred();
        if (!read(item.get(), i)) return false;
    }
}

bool read_complex_sequence(PyObject* obj, const char* name, Py_ssize_t component, std::vector<Complex>& out) {
    if (!is_sequence(obj)) {
        return form_error(name, Place{component, -1}, "", "a sequence of (re, im) tuples", obj);
    }
    return read_items(obj, out, [&](PyObject* item, Py_ssize_t i) {
        Complex z;
        if (!read_complex(item, name, Place{component, i}, z)) return false;
        out.push_back(z);
        return true;
    });
}

bool is_numpy_bool(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    const Ref module(PyObject_GetAttrString(type, "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
    const Ref type_name(PyObject_GetAttrString(type, "__name__"));
    if (!type_name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(type_name.get()) && (PyUnicode_CompareWithASCIIString(type_name.get(), "bool_") == 0 ||
                                                PyUnicode_CompareWithASCIIString(type_name.get(), "bool") == 0);
}

}  // namespace

bool convert_count(PyObject* obj, const char* name, std::uint64_t& out) {
    if (!PyIndex_Check(obj)) return form_error(name, Place{}, "", "an integer", obj);
    const Ref index(PyNumber_Index(obj));
    if (!index) return false;
    // OverflowError for negative and too large values, passed on as raised.
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool convert_int32(PyObject* obj, const char* name, std::int32_t& out) {
    if (!PyIndex_Check(obj)) return form_error(name, Place{}, "", "an integer", obj);
    const Ref index(PyNumber_Index(obj));
    if (!index) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && overflow == 0 && PyErr_Occurred()) return false;
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

bool convert_real(PyObject* obj, const char* name, double& out) { return read_real(obj, name, Place{}, "", out); }

bool convert_flag(PyObject* obj, const char* name, bool& out) {
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    if (is_numpy_bool(obj)) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    return form_error(name, Place{}, "", "a bool", obj);
}

bool convert_text(PyObject* obj, const char* name, std::string& out) {
    if (!PyUnicode_Check(obj)) return form_error(name, Place{}, "", "a str", obj);
    // Any text is a valid direction, lone surrogates included: encode them as
    // they are instead of failing.
    const Ref bytes(PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

bool convert_real_sequence(PyObject* obj, const char* name, std::vector<double>& out) {
    if (!is_sequence(obj)) return form_error(name, Place{}, "", "a sequence of real numbers", obj);
    return read_items(obj, out, [&](PyObject* item, Py_ssize_t i) {
        double value = 0.0;
        if (!read_real(item, name, Place{-1, i}, "", value)) return false;
        out.push_back(value);
        return true;
    });
}

bool convert_complex_sequence(PyObject* obj, const char* name, std::vector<Complex>& out) {
    return read_complex_sequence(obj, name, -1, out);
}

bool convert_tensor(PyObject* obj, const char* name, std::vector<std::vector<Complex>>& out) {
    if (!is_sequence(obj)) return form_error(name, Place{}, "", "a sequence of complex sequences", obj);
    return read_items(obj, out, [&](PyObject* item, Py_ssize_t c) {
        out.emplace_back();
        return read_complex_sequence(item, name, c, out.back());
    });
}

}  // namespace quorvane::py
