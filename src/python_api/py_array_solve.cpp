// src/python_api/py_array_solve.cpp: solve_diagonal_sparse_real_py, the
// diagonal-medium solve with array arguments and the real eigen path.
//
// The same 25 parameters as solve_diagonal_sparse_py, with the same defaults
// and the same meaning, but the sequences are arrays read through the buffer
// protocol, each copied once with no Python object per value:
//   dlf_x, dlf_y, dlb_x, dlb_y   C-contiguous float64, one dimension
//   eps_tensor, mu_tensor        C-contiguous complex128 of shape (9, nx, ny)
//                                or (9, nx*ny): the first axis is the tensor
//                                component, the others are the cells
//   initial_vector               C-contiguous complex128, one dimension
// and one keyword-only parameter, complex_path, that says what happens when
// the eigen operator is not real (a PML, a lossy or active medium):
//   "refuse"     (default) ValueError naming the fix
//   "refined"    the complex chain of solve_diagonal_sparse_py, bit for bit
//   "unrefined"  complex LU without iterative refinement
// A real operator is always solved in real arithmetic (label
// "umfpack_arpack_real").  The result is the 9-tuple of the other entry
// points; the value errors of the 25 parameters are theirs, word for word.
// A second keyword-only parameter, arrays (default False), hands the tuple's
// sequences back as numpy arrays instead of lists (see pack_result_arrays):
// the same doubles, without a Python object per value.
// A third, eigen_tolerance (default 1e-10, the tolerance of every solve), is
// ARPACK's convergence tolerance of the real and the unrefined attempt: a
// float in (0, 1).  A looser one suits a caller that only ranks the pairs
// or reads their decay; the residual bound of the attempts scales with it
// (1e-8 max(1, eigen_tolerance / 1e-10) max(1, |lambda|)), and the refined
// chain, where an attempt fails, keeps 1e-10.
// A fourth, real_lu (default 'umfpack'), is the real attempt's LU: 'umfpack'
// (label "umfpack_arpack_real"), 'klu' (label "klu_arpack_real"), or 'auto',
// KLU below 4,000 unknowns and UMFPACK from there on.
// The interpreter lock is held for the whole call, as in every solve.
#include "py_array_solve.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "../sparse_matrix/internal_error.h"
#include "py_convert.h"
#include "solve_entry.h"

namespace quorvane::py {

const char kSolveDiagonalRealDoc[] =
    "solve_diagonal_sparse_real_py(nx, ny, dlf_x, dlf_y, dlb_x, dlb_y, pmc_x, pmc_y, eps_tensor, mu_tensor, "
    "num_modes, neff_guess, direction, derivative_scale=None, npml_x=0, npml_y=0, pml_sigma_max=2.0, "
    "pml_kappa_min=1.0, pml_kappa_max=3.0, pml_order=3, dmin_pml_x=True, dmin_pml_y=True, omega=None, "
    "krylov_dim=32, initial_vector=None, *, complex_path='refuse', arrays=False, eigen_tolerance=1e-10, "
    "real_lu='umfpack')\n--\n\n"
    "The diagonal-medium solve of solve_diagonal_sparse_py with numpy arrays (float64 steps, complex128\n"
    "tensors of shape (9, nx, ny), complex128 start vector) and, for a real eigen operator, real\n"
    "arithmetic without iterative refinement.  complex_path: 'refuse', 'refined' or 'unrefined' for an\n"
    "operator that is not real.  arrays=True: numpy arrays in place of the result's lists (fields as one\n"
    "complex128 block of shape (6, modes, nx, ny)).  eigen_tolerance: ARPACK's tolerance in (0, 1) of the real\n"
    "and the unrefined solve (the refined fallback keeps 1e-10).  real_lu: 'umfpack', 'klu' or 'auto' (KLU below\n"
    "4,000 unknowns) for the LU of a real operator.";

namespace {

constexpr int kParameterCount = 29;

const char* const kKeywords[kParameterCount + 1] = {
    "nx",           "ny",           "dlf_x",         "dlf_y",         "dlb_x",          "dlb_y",     "pmc_x",
    "pmc_y",        "eps_tensor",   "mu_tensor",     "num_modes",     "neff_guess",     "direction", "derivative_scale",
    "npml_x",       "npml_y",       "pml_sigma_max", "pml_kappa_min", "pml_kappa_max",  "pml_order", "dmin_pml_x",
    "dmin_pml_y",   "omega",        "krylov_dim",    "initial_vector", "complex_path",  "arrays",
    "eigen_tolerance", "real_lu", nullptr,
};

// A buffer view released on every path.
class View {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (held_) PyBuffer_Release(&view_);
    }
    Py_buffer* get() { return &view_; }
    void mark_held() { held_ = true; }
    const Py_buffer& operator*() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// "d" (float64) or "Zd" (complex128) in native byte order, with or without
// the '@' / '=' prefix ('<' too on a little-endian machine).
bool has_format(const char* format, const char* code) {
    if (format == nullptr) return false;
    if (*format == '@' || *format == '=') ++format;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    else if (*format == '<') ++format;
#endif
    return std::strcmp(format, code) == 0;
}

const char* type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// Takes a C-contiguous view of `obj` whose items are `code` ("d" or "Zd") of
// `itemsize` bytes; TypeError naming the argument and the fix otherwise.
bool get_view(PyObject* obj, const char* name, const char* code, Py_ssize_t itemsize, const char* expected,
              View& view) {
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': must be %s, not '%.200s'", name, expected, type_name(obj));
        return false;
    }
    if (PyObject_GetBuffer(obj, view.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': must be %s; this '%.200s' is not C-contiguous "
                     "(numpy.ascontiguousarray makes it so)",
                     name, expected, type_name(obj));
        return false;
    }
    view.mark_held();
    const Py_buffer& v = *view;
    if (!has_format(v.format, code) || v.itemsize != itemsize) {
        PyErr_Format(PyExc_TypeError, "argument '%s': must be %s, not an array of format '%.20s' (convert it with "
                     "numpy.ascontiguousarray(x, dtype=%s))", name, expected, v.format ? v.format : "B",
                     code[0] == 'Z' ? "complex" : "float");
        return false;
    }
    return true;
}

bool convert_real_array(PyObject* obj, const char* name, std::vector<double>& out) {
    View view;
    if (!get_view(obj, name, "d", 8, "a one-dimensional float64 array", view)) return false;
    const Py_buffer& v = *view;
    if (v.ndim != 1) {
        PyErr_Format(PyExc_TypeError, "argument '%s': must be a one-dimensional float64 array, not %d-dimensional",
                     name, v.ndim);
        return false;
    }
    const auto* data = static_cast<const double*>(v.buf);
    out.assign(data, data + v.len / 8);
    return true;
}

bool convert_complex_array(PyObject* obj, const char* name, std::vector<Complex>& out) {
    View view;
    if (!get_view(obj, name, "Zd", 16, "a one-dimensional complex128 array", view)) return false;
    const Py_buffer& v = *view;
    if (v.ndim != 1) {
        PyErr_Format(PyExc_TypeError, "argument '%s': must be a one-dimensional complex128 array, not %d-dimensional",
                     name, v.ndim);
        return false;
    }
    const auto* data = static_cast<const Complex*>(v.buf);
    out.assign(data, data + v.len / 16);
    return true;
}

// (components, cells...) -> one vector per component; the counts are checked
// against the grid later, with the texts of every solve.
bool convert_tensor_array(PyObject* obj, const char* name, std::vector<std::vector<Complex>>& out) {
    View view;
    const char* expected = "a complex128 array of shape (9, nx, ny) or (9, nx*ny)";
    if (!get_view(obj, name, "Zd", 16, expected, view)) return false;
    const Py_buffer& v = *view;
    if (v.ndim < 2 || v.shape == nullptr) {
        PyErr_Format(PyExc_TypeError, "argument '%s': must be %s, not %d-dimensional", name, expected, v.ndim);
        return false;
    }
    const Py_ssize_t components = v.shape[0];
    const Py_ssize_t cells = components > 0 ? v.len / 16 / components : 0;
    const auto* data = static_cast<const Complex*>(v.buf);
    out.assign(static_cast<std::size_t>(components), {});
    for (Py_ssize_t c = 0; c < components; ++c) {
        out[static_cast<std::size_t>(c)].assign(data + c * cells, data + (c + 1) * cells);
    }
    return true;
}

bool convert_complex_path(PyObject* obj, DiagonalEigenPath& out) {
    std::string text;
    if (!convert_text(obj, "complex_path", text)) return false;
    if (text == "refuse") {
        out = DiagonalEigenPath::RealOrRefuse;
    } else if (text == "refined") {
        out = DiagonalEigenPath::RealOrRefined;
    } else if (text == "unrefined") {
        out = DiagonalEigenPath::RealOrUnrefined;
    } else {
        PyErr_Format(PyExc_ValueError, "argument 'complex_path': must be 'refuse', 'refined' or 'unrefined', not '%.100s'",
                     text.c_str());
        return false;
    }
    return true;
}

// A float strictly between 0 and 1: ARPACK stops when every Ritz estimate is
// within it (relative), so 0 would never stop and 1 would stop at once.
bool convert_eigen_tolerance(PyObject* obj, double& out) {
    if (!convert_real(obj, "eigen_tolerance", out)) return false;
    if (!(out > 0.0 && out < 1.0)) {
        PyErr_Format(PyExc_ValueError,
                     "argument 'eigen_tolerance': must be a number between 0 and 1 (exclusive), not %R; "
                     "1e-10 (the default) converges the pairs fully, 1e-6 is enough to rank them",
                     obj);
        return false;
    }
    return true;
}

bool convert_real_lu(PyObject* obj, RealLuChoice& out) {
    std::string text;
    if (!convert_text(obj, "real_lu", text)) return false;
    if (text == "umfpack") {
        out = RealLuChoice::Umfpack;
    } else if (text == "klu") {
        out = RealLuChoice::Klu;
    } else if (text == "auto") {
        out = RealLuChoice::Auto;
    } else {
        PyErr_Format(PyExc_ValueError, "argument 'real_lu': must be 'umfpack', 'klu' or 'auto', not '%.100s'",
                     text.c_str());
        return false;
    }
    return true;
}

bool convert_arguments(PyObject* const (&o)[kParameterCount], SolveArguments& a, bool& arrays) {
    auto given = [&](int i) { return o[i] != nullptr; };
    auto optional = [&](int i) { return o[i] != nullptr && o[i] != Py_None; };
    const char* const* k = kKeywords;

    if (!convert_count(o[0], k[0], a.nx) || !convert_count(o[1], k[1], a.ny) ||
        !convert_real_array(o[2], k[2], a.dlf_x) || !convert_real_array(o[3], k[3], a.dlf_y) ||
        !convert_real_array(o[4], k[4], a.dlb_x) || !convert_real_array(o[5], k[5], a.dlb_y) ||
        !convert_flag(o[6], k[6], a.pmc_x) || !convert_flag(o[7], k[7], a.pmc_y) ||
        !convert_tensor_array(o[8], k[8], a.eps_tensor) || !convert_tensor_array(o[9], k[9], a.mu_tensor) ||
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
        if (!convert_complex_array(o[24], k[24], *a.initial_vector)) return false;
    }
    a.eigen_path = DiagonalEigenPath::RealOrRefuse;
    if (given(25) && !convert_complex_path(o[25], a.eigen_path)) return false;
    arrays = false;
    if (given(26) && !convert_flag(o[26], k[26], arrays)) return false;
    if (given(27) && !convert_eigen_tolerance(o[27], a.eigen_tolerance)) return false;
    if (given(28) && !convert_real_lu(o[28], a.real_lu)) return false;
    return true;
}

}  // namespace

PyObject* solve_diagonal_sparse_real_py(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* o[kParameterCount] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOOOOO|OOOOOOOOOOOO$OOOO:solve_diagonal_sparse_real_py",
                                     const_cast<char**>(kKeywords), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6],
                                     &o[7], &o[8], &o[9], &o[10], &o[11], &o[12], &o[13], &o[14], &o[15], &o[16],
                                     &o[17], &o[18], &o[19], &o[20], &o[21], &o[22], &o[23], &o[24], &o[25], &o[26],
                                     &o[27], &o[28])) {
        return nullptr;
    }
    try {
        SolveArguments converted;
        bool arrays = false;
        if (!convert_arguments(o, converted, arrays)) return nullptr;
        const Result<ModeSolveResult> result = run_solve(converted, SolveKind::Diagonal);
        if (!result) {
            PyErr_SetString(PyExc_ValueError, result.error().c_str());
            return nullptr;
        }
        if (arrays) return pack_result_arrays(result.value(), converted.nx, converted.ny);
        return pack_result(result.value());
    } catch (const InternalError& e) {
        raise_internal_error(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown C++ exception");
    }
    return nullptr;
}

}  // namespace quorvane::py
