"""Reliability of quorvane._core under whatever a caller passes.

Wrong arguments give TypeError, OverflowError or ValueError and nothing else;
degenerate problems give a clear ValueError or their documented result, fast
and silently; thousands of calls leave memory and the arguments' reference
counts as they were; memory exhaustion is a MemoryError; and the same solve
gives the same bits every time, from any thread.

Everything that could crash the interpreter (the fuzzing, the degenerate
problems, the lowered address-space limit) runs in a child interpreter, so a
crash or a hang is seen as a failed test rather than taking pytest down.
"""

import concurrent.futures
import json
import pickle
import subprocess
import sys
import tempfile
import textwrap

import pytest

import quorvane._core as core

# Shared by this module and every child interpreter: argument sets of small,
# valid solves.  A box of eps = 2.25 with a 2 x 2 core of eps = 12 and a
# one-cell PML on every side (steps 0.1 µm, wavelength 1.55 µm).
ARGUMENTS = textwrap.dedent(
    """
    import math
    import quorvane._core as core

    SOLVERS = {"diagonal": core.solve_diagonal_sparse_py, "tensorial": core.solve_tensorial_sparse_py}
    ROWS = {"diagonal": 2, "tensorial": 4}  # operator rows per cell

    def tensor(diagonal):
        n = len(diagonal)
        zero = [(0.0, 0.0)] * n
        d = [(v, 0.0) for v in diagonal]
        return [d, list(zero), list(zero), list(zero), list(d), list(zero), list(zero), list(zero), list(d)]

    def arguments(nx=8, ny=6, npml=1, num_modes=2, guess=2.5, core_eps=12.0):
        n = nx * ny
        eps = [2.25] * n
        for ix in range(nx // 2 - 1, nx // 2 + 1):
            for iy in range(ny // 2 - 1, ny // 2 + 1):
                if 0 <= ix < nx and 0 <= iy < ny:
                    eps[ix * ny + iy] = core_eps
        step = 0.1
        return dict(nx=nx, ny=ny, dlf_x=[step] * nx, dlf_y=[step] * ny, dlb_x=[step] * nx, dlb_y=[step] * ny,
                    pmc_x=False, pmc_y=False, eps_tensor=tensor(eps), mu_tensor=tensor([1.0] * n),
                    num_modes=num_modes, neff_guess=guess, direction="+", derivative_scale=1.55 / (2 * math.pi),
                    npml_x=npml, npml_y=npml, omega=2 * math.pi * 299792458.0 / 1.55e-6)

    def with_value(args, name, index, value, component=None):
        # A copy of args whose sequence `name` has `value` at `index` (of `component` for a tensor).
        args = dict(args)
        if component is None:
            args[name] = list(args[name])
            args[name][index] = value
        else:
            args[name] = [list(c) for c in args[name]]
            args[name][component][index] = value
        return args
    """
)
exec(ARGUMENTS)

NAN = float("nan")
INF = float("inf")
OPERATOR_TEXT = ("the eigen operator has non-finite entries: a zero eps_zz or mu_zz, a zero or non-finite step, "
                 "or PML parameters that make a stretching factor zero or non-finite")


def run_child(body, timeout):
    """Runs ARGUMENTS + body in a fresh interpreter; returns (exit code, stdout, stderr).

    The child starts in the temporary directory, so that `import quorvane`
    finds the installed package and not a source tree in the working directory.
    """
    done = subprocess.run([sys.executable, "-c", ARGUMENTS + textwrap.dedent(body)], capture_output=True,
                          text=True, timeout=timeout, cwd=tempfile.gettempdir())
    return done.returncode, done.stdout, done.stderr


def child_json(body, timeout=120):
    """The JSON value printed by a child that must exit 0 and print nothing else."""
    code, out, err = run_child(body, timeout)
    assert code == 0, f"child exited with {code}\nstdout: {out[-3000:]}\nstderr: {err[-3000:]}"
    assert err == "", err[-3000:]
    return json.loads(out)


# ---------------------------------------------------------------------------
# Determinism


@pytest.mark.parametrize("kind", ["diagonal", "tensorial"])
def test_identical_calls_and_threads_give_identical_bits(kind):
    # No start vector: the backends start from their fixed vector, never from
    # a random draw whose seed lives on between calls.
    solve = SOLVERS[kind]
    args = arguments(16, 12)
    reference = pickle.dumps(solve(**args))  # pickle keeps every bit of every float, -0.0 included
    assert pickle.loads(reference)[6] == "umfpack_arpack"
    assert pickle.dumps(solve(**args)) == reference

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda _: pickle.dumps(solve(**args)), range(18)))
    assert all(r == reference for r in results)


# ---------------------------------------------------------------------------
# Degenerate and non-finite problems

# (name, overrides applied to arguments(), expected ValueError text)
REFUSED = [
    ("NaN guess", dict(neff_guess=NAN), "neff_guess must be finite"),
    ("infinite guess", dict(neff_guess=-INF), "neff_guess must be finite"),
    ("NaN derivative_scale", dict(derivative_scale=NAN), "derivative_scale must be finite"),
    ("infinite derivative_scale", dict(derivative_scale=INF), "derivative_scale must be finite"),
    ("omega 0 with a PML", dict(omega=0.0), "omega must be finite and nonzero when num_pml is nonzero"),
    ("infinite omega", dict(omega=INF), "omega must be finite and nonzero when num_pml is nonzero"),
    ("NaN pml_sigma_max", dict(pml_sigma_max=NAN), "pml_sigma_max, pml_kappa_min and pml_kappa_max must be finite"),
    ("infinite pml_kappa_max", dict(pml_kappa_max=INF),
     "pml_sigma_max, pml_kappa_min and pml_kappa_max must be finite"),
    ("zero stretching factor", dict(pml_sigma_max=0.0, pml_kappa_min=0.0, pml_kappa_max=0.0), OPERATOR_TEXT),
    ("NaN start vector", "initial_vector", "initial vector must have a finite, nonzero norm"),
    ("zero start vector", "zero_initial_vector", "initial vector must have a finite, nonzero norm"),
]
# (name, sequence, index, value, tensor component or None, expected text)
REFUSED_VALUES = [
    ("NaN primal step", "dlf_x", 2, NAN, None, "cell areas must be finite and positive"),
    ("infinite primal step", "dlf_y", 0, INF, None, "cell areas must be finite and positive"),
    ("NaN dual step", "dlb_x", 3, NAN, None, "dlb_x values must be finite and nonzero"),
    ("zero dual step", "dlb_y", 5, 0.0, None, "dlb_y values must be finite and nonzero"),
    ("infinite dual step", "dlb_y", 1, -INF, None, "dlb_y values must be finite and nonzero"),
    ("NaN eps_xx", "eps_tensor", 7, (NAN, 0.0), 0, "eps_tensor component xx is not finite in cell 7"),
    ("infinite mu_yy", "mu_tensor", 40, (1.0, INF), 4, "mu_tensor component yy is not finite in cell 40"),
    ("zero eps_zz", "eps_tensor", 20, (0.0, 0.0), 8, OPERATOR_TEXT),
    ("zero mu_zz", "mu_tensor", 0, (0.0, 0.0), 8, OPERATOR_TEXT),
]


def test_degenerate_problems_are_refused_or_answered_silently():
    table = json.dumps({"refused": REFUSED, "values": REFUSED_VALUES})
    results = child_json(f"""
        import json
        table = json.loads({table!r})

        def outcome(solve, args):
            try:
                out = solve(**args)
            except ValueError as error:
                return "ValueError: " + str(error)
            return {{"count": len(out[0]), "method": out[6], "neff": out[0], "rows": out[7]}}

        results = {{}}
        for kind, solve in SOLVERS.items():
            rows = ROWS[kind] * 48
            for name, overrides, _ in table["refused"]:
                args = arguments()
                if overrides == "initial_vector":
                    args["initial_vector"] = [(1.0, 0.0)] * (rows - 1) + [(float("nan"), 0.0)]
                elif overrides == "zero_initial_vector":
                    args["initial_vector"] = [(0.0, 0.0)] * rows
                else:
                    args.update(overrides)
                results[kind + ": " + name] = outcome(solve, args)
            for name, sequence, index, value, component, _ in table["values"]:
                if isinstance(value, list):
                    value = tuple(value)
                results[kind + ": " + name] = outcome(solve, with_value(arguments(), sequence, index, value,
                                                                        component))
            # Problems with an answer.
            empty = arguments(nx=0, npml=0)
            results[kind + ": no cells"] = outcome(solve, empty)
            results[kind + ": more modes than rows"] = outcome(solve, arguments(3, 2, npml=0, num_modes=40))
            results[kind + ": guess 50 with a PML"] = outcome(solve, arguments(guess=50.0))
            results[kind + ": guess 1e6 in a closed box"] = outcome(solve, arguments(npml=0, guess=1e6))
        # One cell: the diagonal operator has no derivative, so a zero eps_zz leaves it finite.
        one = arguments(1, 1, npml=0, num_modes=1, core_eps=2.25)
        one["eps_tensor"][8] = [(0.0, 0.0)]
        results["diagonal: one cell, zero eps_zz"] = outcome(SOLVERS["diagonal"], one)
        print(json.dumps(results))
    """)
    for kind in SOLVERS:
        for name, _, text in REFUSED:
            assert results[f"{kind}: {name}"] == "ValueError: " + text, name
        for name, *_, text in REFUSED_VALUES:
            assert results[f"{kind}: {name}"] == "ValueError: " + text, name

        empty = results[f"{kind}: no cells"]
        assert (empty["count"], empty["method"], empty["rows"]) == (0, "sparse_shift_invert", 0)

        # 6 cells: the ARPACK backends need num_modes + 2 <= rows, the native iteration
        # returns what its Krylov space holds.
        many = results[f"{kind}: more modes than rows"]
        assert many["method"] == "native_shift_invert"
        assert 0 < many["count"] <= ROWS[kind] * 6

        # A far guess still finds the modes nearest it, unless every 1/(lambda - sigma)
        # is below the solver tolerance: then there is no mode at all.
        far = results[f"{kind}: guess 50 with a PML"]
        assert far["count"] == 2 and far["method"] == "umfpack_arpack"
    assert results["diagonal: guess 1e6 in a closed box"]["method"] == "sparse_shift_invert"
    single = results["diagonal: one cell, zero eps_zz"]
    assert single["count"] == 1 and single["neff"][0][0] == pytest.approx(1.5)


# ---------------------------------------------------------------------------
# Leaks

# Failing calls: one per error text a caller can meet and per argument-form error.
FAILING_CALLS = textwrap.dedent(
    """
    def failing_calls():
        a = arguments
        calls = [
            (dict(a(), eps_tensor=a()["eps_tensor"][:8]), ValueError),           # 9 components
            (dict(a(), mu_tensor=[c[:-1] for c in a()["mu_tensor"]]), ValueError),  # component length
            (dict(a(), omega=None), ValueError),                                 # omega required
            (dict(a(), dlf_x=[0.1] * 9), ValueError),                            # cell area count
            (with_value(a(), "dlf_x", 0, 0.0), ValueError),                      # cell areas positive
            (dict(a(), num_modes=0), ValueError),                                # num_modes positive
            (dict(a(), initial_vector=[(1.0, 0.0)] * 3), ValueError),            # start vector length
            (dict(a(), num_modes=2**64 - 1), ValueError),                        # krylov_dim >= num_modes
            # One cell, guess on its eigenvalue: A - sigma*I is exactly zero (diagonal operator only).
            (dict(a(1, 1, npml=0, num_modes=1, guess=1.5, core_eps=2.25)), ValueError, "diagonal"),  # pivot set
            (dict(a(), dlb_x=[0.1] * 7), ValueError),                            # step sequence short
            (dict(a(), npml_x=9), ValueError),                                   # layer wider than grid
            (dict(a(), nx=2**32, ny=2**32), ValueError),                         # grid size overflow
            (dict(a(), neff_guess=float("nan")), ValueError),
            (dict(a(), derivative_scale=float("inf")), ValueError),
            (dict(a(), omega=0.0), ValueError),
            (with_value(a(), "eps_tensor", 3, (0.0, 0.0), 8), ValueError),       # non-finite operator
            (dict(a(), nx=1.5), TypeError),                                      # count
            (dict(a(), dlf_y="0.1"), TypeError),                                 # real sequence
            (with_value(a(), "dlb_y", 1, "x"), TypeError),                       # real item
            (dict(a(), pmc_x=1), TypeError),                                     # flag
            (dict(a(), eps_tensor=3.0), TypeError),                              # tensor
            (with_value(a(), "mu_tensor", 0, [1.0, 0.0], 0), TypeError),         # complex as list
            (with_value(a(), "mu_tensor", 0, (1.0, 0.0, 0.0), 0), TypeError),    # complex of length 3
            (with_value(a(), "eps_tensor", 2, 2.0 + 0j, 4), TypeError),          # Python complex
            (dict(a(), neff_guess="2.5"), TypeError),                            # real
            (dict(a(), direction=b"-"), TypeError),                              # text
            (dict(a(), initial_vector=7), TypeError),                            # complex sequence
            (dict(a(), num_modes=-1), OverflowError),                            # negative count
            (dict(a(), krylov_dim=2**64), OverflowError),                        # count too large
            (dict(a(), pml_order=2**31), OverflowError),                         # 32-bit count
            (dict(a(), unknown=1), TypeError),                                   # unknown keyword
        ]
        missing = a()
        del missing["direction"]
        calls.append((missing, TypeError))                                       # missing argument
        # (arguments, exception, solver): both solvers alternate unless one is named.
        return [c if len(c) == 3 else c + (None,) for c in calls]
    """
)


def test_repeated_solves_and_failures_keep_memory_and_reference_counts():
    result = child_json(FAILING_CALLS + textwrap.dedent("""
        import gc, json, os, sys

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        def objects(args):
            # Every container of the arguments and one item of each: what a leaked
            # or over-released reference would show on.
            out = []
            for value in args.values():
                if isinstance(value, (list, tuple)):
                    out.append(value)
                    for item in value[:2]:
                        out.append(item)
                        if isinstance(item, list) and item:
                            out.append(item[0])
            return out

        good = {kind: arguments() for kind in SOLVERS}
        calls = failing_calls()
        probes = [o for args in good.values() for o in objects(args)]
        probes += [o for args, _, _ in calls for o in objects(args)]

        def one_round(count):
            wrong = []
            for i in range(count):
                kind = "diagonal" if i % 2 == 0 else "tensorial"
                SOLVERS[kind](**good[kind])
                args, expected, only = calls[i % len(calls)]
                try:
                    SOLVERS[only or kind](**args)
                    wrong.append("no error for call %d" % (i % len(calls)))
                except expected:
                    pass
                except BaseException as error:
                    wrong.append("call %d: %r" % (i % len(calls), error))
            return wrong

        wrong = one_round(2 * len(calls))  # every allocator pool and cache warmed
        gc.collect()
        before_refs = [sys.getrefcount(o) for o in probes]
        before = rss()
        wrong += one_round(400)
        gc.collect()
        after = rss()
        after_refs = [sys.getrefcount(o) for o in probes]
        changed = sum(1 for b, a in zip(before_refs, after_refs) if b != a)
        print(json.dumps({"growth": after - before, "changed_refs": changed, "probes": len(probes),
                          "wrong": wrong}))
    """))
    assert result["wrong"] == []
    assert result["changed_refs"] == 0 and result["probes"] > 500
    assert result["growth"] < 2 * 2**20, result
    print("leak loop:", result)


# ---------------------------------------------------------------------------
# Memory exhaustion


def test_exhausted_address_space_is_a_memory_error_and_the_module_recovers():
    # The limits are set right after import, before any solve.  A small solve
    # needs far less than 24 MB, but the BLAS buffer of a first BLAS call
    # would not fit: taken then, it would retry for ever.  A large solve
    # fails at whichever allocation meets the limit first.
    result = child_json("""
        import json, resource

        def address_space():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        large = arguments(140, 110, npml=6)  # needs well over 100 MB more than the limits below
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + 24 * 2**20, hard))
        outcomes = [len(SOLVERS[kind](**arguments())[0]) for kind in SOLVERS]
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        for kind, solve in SOLVERS.items():
            for margin in (4, 16, 48):  # MB: the failure meets a different allocation each time
                limit = address_space() + margin * 2**20
                resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
                try:
                    solve(**large)
                    outcomes.append("solved")
                except MemoryError:
                    outcomes.append("MemoryError")
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
                outcomes.append(len(solve(**arguments())[0]))
        print(json.dumps(outcomes))
    """, timeout=60)
    assert result == [2, 2] + ["MemoryError", 2] * 6


# ---------------------------------------------------------------------------
# Fuzzing the boundary

FUZZ = textwrap.dedent(
    """
    import collections, json, sys
    from hypothesis import HealthCheck, Phase, given, settings, strategies as st

    NAMES = ["nx", "ny", "dlf_x", "dlf_y", "dlb_x", "dlb_y", "pmc_x", "pmc_y", "eps_tensor", "mu_tensor",
             "num_modes", "neff_guess", "direction", "derivative_scale", "npml_x", "npml_y", "pml_sigma_max",
             "pml_kappa_min", "pml_kappa_max", "pml_order", "dmin_pml_x", "dmin_pml_y", "omega", "krylov_dim",
             "initial_vector"]
    ALLOWED = {"TypeError", "OverflowError", "ValueError"}
    MISSING = object()

    special = st.sampled_from([float("nan"), float("inf"), float("-inf"), 0.0, -0.0, 1e308, -1e308, 5e-324])
    reals = st.one_of(st.floats(), special)
    counts = st.one_of(st.integers(-3, 40), st.integers(-2**70, 2**70),
                       st.sampled_from([2**31 - 1, 2**31, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63]))
    junk = st.one_of(st.none(), st.booleans(), st.text(max_size=3), st.binary(max_size=3), st.complex_numbers(),
                     st.just(object()), st.dictionaries(st.text(max_size=1), st.integers(), max_size=2),
                     st.just(MISSING))
    scalars = st.one_of(reals, counts, junk)
    pairs = st.one_of(st.tuples(st.one_of(reals, counts), st.one_of(reals, counts)), st.tuples(scalars),
                      st.tuples(scalars, scalars, scalars), st.lists(reals, max_size=3), scalars)
    real_sequences = st.one_of(st.lists(scalars, max_size=12), st.tuples(reals, reals),
                               st.lists(reals, min_size=6, max_size=10))
    complex_sequences = st.one_of(st.lists(pairs, max_size=60), st.lists(st.tuples(reals, reals), max_size=60))
    tensors = st.one_of(st.lists(complex_sequences, max_size=10), st.lists(scalars, max_size=10))
    anything = st.one_of(scalars, real_sequences, complex_sequences, tensors)

    def changed_items(name, item):
        # The valid value of a sequence parameter with a few of its entries replaced.
        base = arguments()
        if name not in base or not isinstance(base[name], list):
            return anything
        value = base[name]
        if name.endswith("_tensor"):
            return st.builds(lambda c, k, v: with_value(base, name, k, v, c)[name],
                             st.integers(0, 8), st.integers(0, len(value[0]) - 1), item)
        return st.builds(lambda k, v: with_value(base, name, k, v)[name], st.integers(0, len(value) - 1), item)

    def strategy(name):
        if name.endswith("_tensor"):
            return st.one_of(anything, changed_items(name, pairs), changed_items(name, st.tuples(special, reals)))
        if name.startswith("dl"):
            return st.one_of(anything, changed_items(name, st.one_of(reals, scalars)))
        if name == "initial_vector":
            return st.one_of(anything, *(st.lists(st.tuples(reals, reals), min_size=rows, max_size=rows)
                                         for rows in (24, 48)))
        return st.one_of(anything, reals, counts)

    outcomes = collections.Counter()
    unexpected = []

    def call(kind, changes):
        args = arguments(4, 3, num_modes=1)
        for name, value in changes.items():
            if value is MISSING:
                args.pop(name, None)
            else:
                args[name] = value
        try:
            out = SOLVERS[kind](**args)
        except BaseException as error:
            name = type(error).__name__
            outcomes[name] += 1
            if name not in ALLOWED:
                unexpected.append("%s %r: %r" % (kind, changes, error))
            return
        outcomes["result"] += 1
        if not (type(out) is tuple and len(out) == 9 and out[6] in
                ("umfpack_arpack", "arpack", "native_shift_invert", "sparse_shift_invert")):
            unexpected.append("%s %r: malformed result" % (kind, changes))

    fuzz_settings = settings(max_examples=int(sys.argv[1]), derandomize=True, database=None, deadline=None,
                             phases=[Phase.generate], suppress_health_check=list(HealthCheck))

    for name in NAMES:
        @fuzz_settings
        @given(kind=st.sampled_from(sorted(SOLVERS)), value=strategy(name))
        def one_parameter(kind, value):
            call(kind, {name: value})
        one_parameter()

    @fuzz_settings
    @given(kind=st.sampled_from(sorted(SOLVERS)),
           changes=st.dictionaries(st.sampled_from(NAMES), anything, min_size=2, max_size=4))
    def several_parameters(kind, changes):
        call(kind, changes)
    several_parameters()

    print(json.dumps({"outcomes": outcomes, "unexpected": unexpected[:20]}))
    """
)


def test_fuzzed_arguments_raise_only_the_documented_exceptions():
    examples = 250  # per parameter, and once more for several parameters at a time
    code, out, err = run_child("import sys; sys.argv[1:] = [%d]\n" % examples + FUZZ, timeout=600)
    assert code == 0, f"fuzzing child exited with {code}\nstderr: {err[-3000:]}"
    report = json.loads(out)
    assert report["unexpected"] == []
    outcomes = report["outcomes"]
    assert sum(outcomes.values()) >= 20 * examples  # the generator may end a small space early
    # Every kind of outcome was reached: the fuzzing got past the argument checks too.
    assert all(outcomes.get(k, 0) > 0 for k in ("TypeError", "OverflowError", "ValueError", "result")), outcomes
    print("fuzz outcomes:", dict(sorted(outcomes.items())))
