"""The Python boundary of quorvane._core: binding, value forms, errors, result packing."""

import inspect
import math
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvane._core as core

SOLVERS = [
    pytest.param(core.solve_diagonal_sparse_py, id="diagonal"),
    pytest.param(core.solve_tensorial_sparse_py, id="tensorial"),
]

NX, NY = 4, 3
N = NX * NY
EPS, MU = 2.0, 1.5  # uniform medium: every mode has neff = sqrt(EPS * MU)
GUESS = 1.8  # slightly above sqrt(3)


def uniform_tensor(value, n=N, components=9):
    diagonal = {0, 4, 8}
    return [[(value, 0.0) if c in diagonal else (0.0, 0.0)] * n for c in range(components)]


def start_vector(rows):
    """A fixed start vector of our own, so results do not depend on the solver's default one."""
    return [(1.0 + 0.125 * k, 0.0625 * (k % 5)) for k in range(rows)]


def rows_of(solve):
    return 4 * N if solve is core.solve_tensorial_sparse_py else 2 * N


def arguments(solve=core.solve_diagonal_sparse_py, **overrides):
    """Keyword arguments of a valid 4 x 3 solve in a uniform medium, one mode."""
    args = dict(
        nx=NX,
        ny=NY,
        dlf_x=[1.0] * NX,
        dlf_y=[1.0] * NY,
        dlb_x=[1.0] * NX,
        dlb_y=[1.0] * NY,
        pmc_x=False,
        pmc_y=False,
        eps_tensor=uniform_tensor(EPS),
        mu_tensor=uniform_tensor(MU),
        num_modes=1,
        neff_guess=GUESS,
        direction="+",
        initial_vector=start_vector(rows_of(solve)),
    )
    args.update(overrides)
    return args


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Raises:
    """__index__ and __float__ raise the given exception."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


class Sequence:
    """A sequence that is neither list nor tuple: read through its iterator."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Claims(Sequence):
    """A sequence that reports a length it does not have."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


class Pair(tuple):
    pass


# ---- module and binding -------------------------------------------------------

SIGNATURE = (
    "(nx, ny, dlf_x, dlf_y, dlb_x, dlb_y, pmc_x, pmc_y, eps_tensor, mu_tensor, num_modes, neff_guess, "
    "direction, derivative_scale=None, npml_x=0, npml_y=0, pml_sigma_max=2.0, pml_kappa_min=1.0, "
    "pml_kappa_max=3.0, pml_order=3, dmin_pml_x=True, dmin_pml_y=True, omega=None, krylov_dim=32, "
    "initial_vector=None)"
)


def test_module_holds_exactly_its_functions_in_order():
    # The three list entry points, then the array entry point of the diagonal solve (tests/python/test_native.py).
    assert core.__doc__ == ""
    public = [name for name in vars(core) if not name.startswith("__")]
    assert public == ["solve_diagonal_sparse_py", "solve_tensorial_sparse_py", "has_umfpack_backend_py",
                      "solve_diagonal_sparse_real_py"]


@pytest.mark.parametrize("solve", SOLVERS)
def test_signature(solve):
    signature = inspect.signature(solve)
    assert str(signature) == SIGNATURE
    assert solve.__doc__ is None  # the docstring is the signature line and nothing else
    assert solve.__text_signature__ == SIGNATURE


def test_has_umfpack_backend():
    assert core.has_umfpack_backend_py() is True
    assert str(inspect.signature(core.has_umfpack_backend_py)) == "()"
    with pytest.raises(TypeError, match=r"has_umfpack_backend_py\(\) takes no arguments"):
        core.has_umfpack_backend_py(1)


def _positional():
    """The 13 required arguments, by position."""
    return list(arguments().values())[:13]


BINDING_ERRORS = [
    pytest.param(lambda f: f(*_positional()[:12]), r"missing required argument 'direction' \(pos 13\)", id="missing"),
    pytest.param(lambda f: f(**arguments(bogus=1)), r"'bogus' is an invalid keyword argument for {name}\(\)",
                 id="unknown-keyword"),
    pytest.param(lambda f: f(*_positional(), nx=NX), r"argument for {name}\(\) given by name \('nx'\) and position",
                 id="duplicate"),
    pytest.param(lambda f: f(*_positional(), *range(13)), r"{name}\(\) takes at most 25 arguments \(26 given\)",
                 id="too-many"),
]


@pytest.mark.parametrize("solve", SOLVERS)
@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors_name_the_function(solve, call, message):
    with pytest.raises(TypeError, match=message.format(name=solve.__name__)):
        call(solve)


# ---- value forms ----------------------------------------------------------------

OMITTED = object()
LAYER = dict(npml_x=1, npml_y=1, omega=2.0)  # a thin PML, so its parameters take effect

# (parameter, alternative form, plain value it stands for, other arguments): both
# calls must agree exactly.  OMITTED leaves the parameter to its default.
ACCEPTED = [
    ("nx", Index(NX), NX, {}),
    ("ny", Index(NY), NY, {}),
    ("num_modes", True, 1, {}),
    ("krylov_dim", Index(12), 12, {}),
    ("pml_order", Index(2), 2, LAYER),
    ("pml_order", Index(-2**31), -2**31, {}),
    ("npml_y", Index(1), 1, dict(omega=2.0)),
    ("neff_guess", Real(GUESS), GUESS, {}),
    ("neff_guess", np.float32(1.75), 1.75, {}),
    ("neff_guess", 2, 2.0, {}),
    ("pml_sigma_max", Index(4), 4.0, LAYER),
    ("omega", Real(3.0), 3.0, LAYER),
    ("dlf_x", np.linspace(1.0, 1.5, NX), np.linspace(1.0, 1.5, NX).tolist(), {}),
    ("dlf_y", (1, 2, 1), [1.0, 2.0, 1.0], {}),
    ("dlb_y", Sequence([1.0, 0.5, 1.0]), [1.0, 0.5, 1.0], {}),
    ("pmc_x", np.bool_(True), True, {}),
    ("pmc_y", np.bool_(False), False, {}),
    ("dmin_pml_x", np.bool_(False), False, LAYER),
    ("eps_tensor", tuple(tuple(Pair(z) for z in c) for c in uniform_tensor(EPS)), uniform_tensor(EPS), {}),
    ("mu_tensor", [[(1, 0) if z[0] else (0, 0) for z in c] for c in uniform_tensor(1.0)], uniform_tensor(1.0), {}),
    ("derivative_scale", None, OMITTED, {}),
    ("omega", None, OMITTED, {}),
    ("initial_vector", [(k, 1) for k in range(2 * N)], [(float(k), 1.0) for k in range(2 * N)], {}),
    ("initial_vector", tuple(Pair(z) for z in start_vector(2 * N)), start_vector(2 * N), {}),
]


@pytest.mark.parametrize("name, value, plain, context", ACCEPTED,
                         ids=lambda v: v if isinstance(v, str) else type(v).__name__)
def test_accepted_forms_match_the_plain_value(name, value, plain, context):
    solve = core.solve_diagonal_sparse_py
    if plain is OMITTED:
        omitted = arguments(**context)
        omitted.pop(name, None)
        expected = solve(**omitted)
    else:
        expected = solve(**arguments(**{**context, name: plain}))
    assert solve(**arguments(**{**context, name: value})) == expected


INDEX_TYPE_ERROR = "'Raises' object cannot be interpreted"
COMPLEX_ITEM = r"must be a \(re, im\) tuple, not"

# (parameter, value, exception, exact message or None to skip the text).
REJECTED = [
    ("nx", 4.0, TypeError, "argument 'nx': must be an integer, not 'float'"),
    ("ny", "3", TypeError, "argument 'ny': must be an integer, not 'str'"),
    ("nx", -1, OverflowError, "can't convert negative int to unsigned"),
    ("num_modes", Index(-1), OverflowError, "can't convert negative int to unsigned"),
    ("krylov_dim", 2**64, OverflowError, "int too big to convert"),
    ("npml_x", None, TypeError, "argument 'npml_x': must be an integer, not 'NoneType'"),
    ("pml_order", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("pml_order", -2**31 - 1, OverflowError, "out of range integral type conversion attempted"),
    ("pml_order", 2**80, OverflowError, "out of range integral type conversion attempted"),
    ("pml_order", 3.0, TypeError, "argument 'pml_order': must be an integer, not 'float'"),
    ("neff_guess", "1.8", TypeError, "argument 'neff_guess': must be a real number, not 'str'"),
    ("neff_guess", 1.8 + 0j, TypeError, "argument 'neff_guess': must be a real number, not 'complex'"),
    ("omega", [1.0], TypeError, "argument 'omega': must be a real number, not 'list'"),
    ("pmc_x", 1, TypeError, "argument 'pmc_x': must be a bool, not 'int'"),
    ("pmc_y", 0, TypeError, "argument 'pmc_y': must be a bool, not 'int'"),
    ("dmin_pml_y", None, TypeError, "argument 'dmin_pml_y': must be a bool, not 'NoneType'"),
    ("direction", b"+", TypeError, "argument 'direction': must be a str, not 'bytes'"),
    ("direction", None, TypeError, "argument 'direction': must be a str, not 'NoneType'"),
    ("dlf_x", "1111", TypeError, "argument 'dlf_x': must be a sequence of real numbers, not 'str'"),
    ("dlb_x", 1.0, TypeError, "argument 'dlb_x': must be a sequence of real numbers, not 'float'"),
    ("dlf_y", [1.0, None, 1.0], TypeError, "argument 'dlf_y': item 1 must be a real number, not 'NoneType'"),
    ("initial_vector", [(1.0, 0.0), [1.0, 0.0]], TypeError,
     "argument 'initial_vector': item 1 must be a (re, im) tuple, not 'list'"),
    ("initial_vector", [1.0 + 0j], TypeError, "argument 'initial_vector': item 0 must be a (re, im) tuple, not 'complex'"),
    ("initial_vector", [(1.0, 0.0, 0.0)], TypeError,
     "argument 'initial_vector': item 0 must be a (re, im) tuple of length 2, not of length 3"),
    ("initial_vector", [(1.0, "0")], TypeError,
     "argument 'initial_vector': item 0 imaginary part must be a real number, not 'str'"),
    ("initial_vector", "ab", TypeError, "argument 'initial_vector': must be a sequence of (re, im) tuples, not 'str'"),
    ("eps_tensor", "x" * 9, TypeError, "argument 'eps_tensor': must be a sequence of complex sequences, not 'str'"),
    ("mu_tensor", [[(1.0, 0.0)]] * 3 + ["xx"], TypeError,
     "argument 'mu_tensor': component 3 must be a sequence of (re, im) tuples, not 'str'"),
    ("eps_tensor", [[(1.0, 0.0)]] * 2 + [[(1.0, 0.0), ("re", 0.0)]], TypeError,
     "argument 'eps_tensor': component 2 item 1 real part must be a real number, not 'str'"),
    # What an object's own __index__ / __float__ raises is passed on untouched.
    ("nx", Raises(ValueError("index boom")), ValueError, "index boom"),
    ("pml_order", Raises(TypeError("own text")), TypeError, "own text"),
    ("neff_guess", Raises(ZeroDivisionError("float boom")), ZeroDivisionError, "float boom"),
    ("dlf_x", [1.0, Raises(KeyError("k"))], KeyError, None),
    ("nx", Real(4.0), TypeError, "argument 'nx': must be an integer, not 'Real'"),
    # The reported length sizes the native vector up front.
    ("dlb_x", Claims([1.0] * NX, 2**62), MemoryError, None),
]


def _id(value):
    return value if isinstance(value, str) and len(value) < 20 else type(value).__name__


@pytest.mark.parametrize("solve", SOLVERS)
@pytest.mark.parametrize("name, value, error, message", REJECTED, ids=_id)
def test_rejected_forms(solve, name, value, error, message):
    with pytest.raises(error) as info:
        solve(**arguments(**{name: value}))
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_first_bad_argument_in_parameter_order_wins():
    # Binding order, not keyword order, decides; and form errors come before any solve error.
    bad = dict(direction=None, nx=4.5, eps_tensor=[[]] * 8)
    with pytest.raises(TypeError, match="^argument 'nx'"):
        core.solve_diagonal_sparse_py(**arguments(**bad))
    with pytest.raises(TypeError, match="^argument 'direction'"):
        core.solve_diagonal_sparse_py(**arguments(direction=None, eps_tensor=[[]] * 8, krylov_dim=1.0))


def test_arguments_are_not_kept_and_no_reference_leaks():
    step = float("1.0")  # a float object of our own
    count = Index(NX)
    pair = (EPS, 0.0)
    eps = [[pair if c in (0, 4, 8) else (0.0, 0.0)] * N for c in range(9)]
    calls = [
        arguments(nx=count, dlf_x=[step] * NX, eps_tensor=eps),  # success
        arguments(nx=count, dlf_x=[step] * NX, eps_tensor=eps, initial_vector=[pair, 1]),  # late TypeError
        arguments(nx=count, dlf_x=[step] * (NX + 1), eps_tensor=eps),  # ValueError after the derivatives
    ]
    for kwargs in calls:
        for _ in range(3):  # warm up any lazily created interpreter objects
            try:
                core.solve_diagonal_sparse_py(**kwargs)
            except (TypeError, ValueError):
                pass
        before = [sys.getrefcount(o) for o in (step, count, pair)]
        for _ in range(5):
            try:
                core.solve_diagonal_sparse_py(**kwargs)
            except (TypeError, ValueError):
                pass
        assert [sys.getrefcount(o) for o in (step, count, pair)] == before


# ---- the solve sequence and its error texts ------------------------------------

# Several faults at once check the order: tensors (eps first), PML, cell areas, eigen solve.
SOLVE_ERRORS = [
    pytest.param(dict(eps_tensor=uniform_tensor(EPS, components=8), mu_tensor=uniform_tensor(MU, n=N - 1)),
                 "tensor must contain 9 flattened components", id="eps-8-components-before-mu"),
    pytest.param(dict(mu_tensor=uniform_tensor(MU, components=10)), "tensor must contain 9 flattened components",
                 id="mu-10-components"),
    pytest.param(dict(mu_tensor=uniform_tensor(MU)[:8] + [[(MU, 0.0)] * (N - 1)], npml_x=2),
                 "tensor component length does not match grid shape", id="last-component-short-before-pml"),
    pytest.param(dict(npml_x=2, dlf_x=[1.0] * (NX + 1)), "omega is required when num_pml is nonzero",
                 id="pml-without-omega-before-areas"),
    pytest.param(dict(dlf_x=[1.0] * (NX + 1), num_modes=0), "cell area vector length 15 does not match grid size 12",
                 id="extra-step-before-eigen"),
    pytest.param(dict(dlf_y=[1.0, 0.0, 1.0], num_modes=0), "cell areas must be finite and positive", id="zero-step"),
    pytest.param(dict(dlf_x=[1.0, 1.0, float("nan"), 1.0]), "cell areas must be finite and positive", id="nan-step"),
    pytest.param(dict(num_modes=0), "num_modes must be positive", id="no-modes"),
    pytest.param(dict(initial_vector=[(1.0, 0.0)] * 5), "initial vector length does not match matrix size",
                 id="initial-vector-length"),
    pytest.param(dict(nx=2**32, ny=2**32, dlf_x=[]),
                 "grid size nx * ny = 4294967296 * 4294967296 does not fit in 64 bits", id="grid-overflow"),
]


@pytest.mark.parametrize("solve", SOLVERS)
@pytest.mark.parametrize("overrides, message", SOLVE_ERRORS)
def test_solve_error_texts(solve, overrides, message):
    with pytest.raises(ValueError) as info:
        solve(**arguments(**overrides))
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_short_step_sequence_is_a_value_error_before_any_matrix():
    with pytest.raises(ValueError, match="dlf_x"):
        core.solve_diagonal_sparse_py(**arguments(dlf_x=[1.0] * (NX - 1)))


def test_omega_ignored_without_layers():
    solve = core.solve_diagonal_sparse_py
    assert solve(**arguments(omega=7.0)) == solve(**arguments())


def _is_complex(value):
    return type(value) is tuple and len(value) == 2 and all(type(part) is float for part in value)


@pytest.mark.parametrize("solve", SOLVERS)
def test_result_tuple(solve):
    # initial_vector=None: the solver starts from its own fixed vector.
    result = solve(**arguments(solve, initial_vector=None))
    assert type(result) is tuple and len(result) == 9
    neff, fields, residuals, powers, overlaps, cross, method, size, nnz = result
    m = len(neff)
    assert m == 1
    assert all(_is_complex(z) for z in neff)
    for z in neff:
        assert z[0] == pytest.approx(math.sqrt(EPS * MU), abs=1e-9)
        assert z[1] == pytest.approx(0.0, abs=1e-9)
    assert type(fields) is list and len(fields) == 6
    for component in fields:
        assert type(component) is list and len(component) == m
        for mode in component:
            assert type(mode) is list and len(mode) == N and all(_is_complex(z) for z in mode)
    assert type(residuals) is list and len(residuals) == m and all(type(r) is float and r < 1e-6 for r in residuals)
    assert powers == pytest.approx([1.0] * m)
    assert type(overlaps) is list and len(overlaps) == m and all(_is_complex(z) for z in overlaps)
    assert type(cross) is float
    assert method in ("umfpack_arpack", "arpack", "native_shift_invert")
    rows = rows_of(solve)
    assert type(size) is int and size == rows
    assert type(nnz) is int and 0 < nnz <= rows * rows


@pytest.mark.parametrize("solve", SOLVERS)
def test_empty_grid_gives_empty_lists(solve):
    result = solve(**arguments(nx=0, dlf_x=[], dlb_x=[], eps_tensor=[[]] * 9, mu_tensor=[[]] * 9,
                               initial_vector=None))
    assert result == ([], [[], [], [], [], [], []], [], [], [], 0.0, "sparse_shift_invert", 0, 0)


@pytest.mark.parametrize("solve", SOLVERS)
def test_only_a_single_minus_selects_the_backward_direction(solve):
    forward = solve(**arguments(solve, direction="+"))
    for text in ("forward", "", "--", "- ", "+-", "\ud800"):
        assert solve(**arguments(solve, direction=text)) == forward, text
    backward = solve(**arguments(solve, direction="-"))
    assert backward[0] == forward[0]
    ex, ey, ez, hx, hy, hz = (f[0] for f in backward[1])
    fex, fey, fez, fhx, fhy, fhz = (f[0] for f in forward[1])
    negated = lambda values: [(-re, -im) for re, im in values]
    assert (ex, ey, hz) == (fex, fey, fhz)
    assert (ez, hx, hy) == (negated(fez), negated(fhx), negated(fhy))


# ---- interpreter-level behaviour --------------------------------------------------

def _run_python(code, cwd):
    # Run away from the source tree, whose quorvane/ has no built extension.
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, cwd=cwd)


def test_import_from_a_subinterpreter_is_an_import_error():
    subinterpreters = pytest.importorskip("_xxsubinterpreters", reason="no sub-interpreter support in this Python")
    read_end, write_end = os.pipe()
    try:
        interp = subinterpreters.create()
        try:
            subinterpreters.run_string(interp, textwrap.dedent("""
                import os
                try:
                    import quorvane._core
                    outcome = "imported"
                except ImportError as error:
                    outcome = "ImportError: " + str(error)
                os.write(fd, outcome.encode())
            """), shared={"fd": write_end})
        finally:
            subinterpreters.destroy(interp)
        outcome = os.read(read_end, 4096).decode()
    finally:
        os.close(read_end)
        os.close(write_end)
    assert outcome == "ImportError: quorvane._core supports only the main interpreter"


def test_internal_error_type_is_not_prepared_at_import(tmp_path):
    # The type is created the first time an internal failure is raised; no
    # valid call reaches one, so after import and a failing call it must not exist.
    process = _run_python("""
        import quorvane._core as core
        try:
            core.solve_diagonal_sparse_py(0, 0, [], [], [], [], False, False, [], [], 1, 1.0, "+")
        except ValueError:
            pass
        names = [t.__module__ + "." + t.__qualname__ for t in BaseException.__subclasses__()]
        print("quorvane._core.InternalError" in names)
    """, tmp_path)
    assert process.returncode == 0, process.stderr
    assert process.stdout.strip() == "False"


# A preloaded library replaces the tensor conversion of the core, the first
# native stage of every solve, with one that fails the way a violated internal
# precondition or an exhausted heap does.  This drives the real boundary through
# its C++-exception paths; no valid input can.
FAULT_LIBRARY = r"""
#include <new>
#include "derivatives/derivatives.h"
#include "sparse_matrix/internal_error.h"

namespace quorvane {
// n = 1: the heap is exhausted; any other grid: an internal precondition fails.
Result<MaterialTensor> tensor_from_flat(const std::vector<std::vector<Complex>>&, std::uint64_t n) {
    if (n == 1) throw std::bad_alloc();
    throw InternalError("assertion failed: row < rows");
}
}  // namespace quorvane
"""

FAULT_SCRIPT = """
import quorvane._core as core

def call(n):
    tensor = [[(1.0, 0.0)] * n] * 9
    steps = [1.0] * n
    core.solve_diagonal_sparse_py(n, 1, steps, [1.0], steps, [1.0], False, False, tensor, tensor, 1, 1.0, "+")

try:
    call(2)
except Exception as error:
    print("caught as Exception:", type(error))
except BaseException as error:
    first = type(error)
    print(first.__module__ + "." + first.__qualname__)
    print([c.__name__ for c in first.__mro__])
    print(str(error))
    try:
        call(3)
    except BaseException as again:
        print(type(again) is first)
else:
    print("no fault")
try:
    call(1)
except MemoryError as error:
    print("MemoryError", error.args)
"""


def test_internal_failures_and_memory_exhaustion_reach_python(tmp_path):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the fault library")
    source = tmp_path / "fault.cpp"
    source.write_text(FAULT_LIBRARY)
    library = tmp_path / "libfault.so"
    src = pathlib.Path(__file__).resolve().parents[2] / "src"
    subprocess.run([compiler, "-std=c++20", "-shared", "-fPIC", "-I", str(src), str(source), "-o", str(library)],
                   check=True, timeout=120)
    env = dict(os.environ, LD_PRELOAD=str(library))
    process = subprocess.run([sys.executable, "-c", FAULT_SCRIPT], capture_output=True, text=True, timeout=120,
                             cwd=tmp_path, env=env)
    assert process.returncode == 0, process.stderr
    lines = process.stdout.splitlines()
    if lines[:1] == ["no fault"]:
        pytest.skip("the core's functions are bound inside the extension in this build; nothing to interpose")
    assert lines == [
        "quorvane._core.InternalError",
        "['InternalError', 'BaseException', 'object']",
        "assertion failed: row < rows",
        "True",  # one type, created once and kept
        "MemoryError ()",
    ]
    # The failure text also goes to standard error, once per raise.
    assert process.stderr.count("assertion failed: row < rows\n") == 2
