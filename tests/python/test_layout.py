"""The package's shape: imports point down the layers, the public namespace, the staggering table.

Every ``import`` of a quorvane module is read from the source, including those
inside functions (a deferred import hides a cycle but does not remove it);
imports under ``if TYPE_CHECKING:`` are annotations only and are skipped.
Each module belongs to a layer, and a module may import only its own layer or
lower ones. A new module must be given its layer here.
"""

from __future__ import annotations

import ast
import importlib.util
import math
import re
from pathlib import Path

import numpy as np
import pytest

import quorvane as qv
import quorvane.errors
from quorvane import grid as grid_module

PACKAGE = Path(qv.__file__).resolve().parent
DOCS = PACKAGE.parent / "docs" / "api.rst"

# Lowest first. A module name matches the longest prefix listed (dotted, below "quorvane.").
# The results sit on two layers: the kernels on fields and files (overlaps, plots, mode matching, the
# netCDF writer), then the mode objects and readers that use them.
LAYERS: list[tuple[str, tuple[str, ...]]] = [
    ("foundation", ("errors", "constants", "_core", "checks", "processes", "_files")),
    ("description", ("materials", "material_library", "geometry", "serialize")),
    ("discretisation", ("grid", "raster", "core")),
    ("kernels", ("overlaps", "plotting", "metals", "perturbation", "tracking", "netcdf", "sweep_layout")),
    ("results", ("modes", "io", "sweep_dataset")),
    ("solve", ("solver", "bend.transform")),
    ("solve on top", ("bend",)),
    ("sweep", ("sweep",)),
    ("devices", ("devices", "eme", "pdk")),
]


def _modules() -> dict[str, Path]:
    out = {}
    for path in PACKAGE.rglob("*.py"):
        rel = path.relative_to(PACKAGE).with_suffix("")
        parts = list(rel.parts)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        out[".".join(parts)] = path          # "" is the top-level package
    return out


def _extensions() -> set[str]:
    """Compiled modules (the native core, wherever the install put it): they import nothing of the package."""
    out = set()
    for name in ("_core",):
        spec = importlib.util.find_spec(f"quorvane.{name}")
        if spec is not None and spec.origin and not spec.origin.endswith(".py"):
            out.add(name)
    return out


def _is_type_checking(node: ast.If) -> bool:
    t = node.test
    return (isinstance(t, ast.Name) and t.id == "TYPE_CHECKING") or \
        (isinstance(t, ast.Attribute) and t.attr == "TYPE_CHECKING")


def _imports(name: str, path: Path, known: set[str]) -> set[str]:
    """The quorvane modules that module ``name`` imports, at any depth of its source."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found: set[str] = set()

    def resolve(target: str) -> str | None:
        while target and target not in known:
            target = target.rpartition(".")[0]
        return target if target in known else None

    def visit(node: ast.AST) -> None:
        if isinstance(node, ast.If) and _is_type_checking(node):
            for child in node.orelse:
                visit(child)
            return
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".") if package else []
                base = base[: len(base) - (node.level - 1)] if node.level > 1 else base
                stem = ".".join(base + ([node.module] if node.module else []))
            elif node.module and (node.module == "quorvane" or node.module.startswith("quorvane.")):
                stem = node.module[len("quorvane."):] if node.module != "quorvane" else ""
            else:
                stem = None
            if stem is not None:
                for alias in node.names:
                    sub = f"{stem}.{alias.name}" if stem else alias.name
                    hit = resolve(sub) if sub in known else resolve(stem)
                    if hit is not None or stem == "":
                        found.add(hit if hit is not None else "")
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == "quorvane" or alias.name.startswith("quorvane."):
                    hit = resolve(alias.name[len("quorvane."):] if alias.name != "quorvane" else "")
                    found.add(hit if hit is not None else "")
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(tree)
    found.discard(name)
    # A package's __init__ re-exporting its own submodules is not an upward import.
    return {m for m in found if not (name and m.startswith(name + ".")) and not (name == "" and m)}


def _layer(name: str) -> int | None:
    best, level = -1, None
    for i, (_, prefixes) in enumerate(LAYERS):
        for p in prefixes:
            if (name == p or name.startswith(p + ".")) and len(p) > best:
                best, level = len(p), i
    return level


@pytest.fixture(scope="module")
def graph() -> dict[str, set[str]]:
    mods = _modules()
    known = set(mods) | _extensions()
    out = {name: _imports(name, path, known) for name, path in mods.items()}
    out.update({name: set() for name in _extensions()})
    return out


def test_every_module_has_a_layer(graph):
    missing = sorted(n for n in graph if n and _layer(n) is None)
    assert not missing, f"give these modules a layer in LAYERS: {missing}"


def test_imports_point_down(graph):
    upward = []
    for name, deps in graph.items():
        if not name:
            continue
        mine = _layer(name)
        for dep in deps:
            theirs = _layer(dep) if dep else len(LAYERS)
            if mine is not None and theirs is not None and theirs > mine:
                upward.append(f"{name} ({LAYERS[mine][0]}) imports {dep or 'quorvane'} ({LAYERS[theirs][0]})"
                              if theirs < len(LAYERS) else f"{name} imports the top-level package")
    assert not upward, "imports of a higher layer:\n" + "\n".join(sorted(upward))


def test_no_import_cycles(graph):
    # Depth-first search for a back edge; reports one cycle with its path.
    state: dict[str, int] = {}
    stack: list[str] = []

    def dfs(n: str) -> list[str] | None:
        state[n] = 1
        stack.append(n)
        for d in sorted(graph.get(n, ())):
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state:
                found = dfs(d)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n and n not in state:
            cycle = dfs(n)
            assert cycle is None, "import cycle: " + " -> ".join(c or "quorvane" for c in cycle)


def test_the_checker_sees_deferred_and_relative_imports(tmp_path):
    # The reader must find an import inside a function and a two-dot relative import,
    # and skip one that exists only for annotations.
    pkg = tmp_path / "pkg"
    (pkg / "sub").mkdir(parents=True)
    (pkg / "a.py").write_text("def f():\n    from .b import g\n")
    (pkg / "b.py").write_text("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .a import f\n")
    (pkg / "sub" / "c.py").write_text("from ..a import f\n")
    known = {"a", "b", "sub", "sub.c"}
    assert _imports("a", pkg / "a.py", known) == {"b"}
    assert _imports("b", pkg / "b.py", known) == set()
    assert _imports("sub.c", pkg / "sub" / "c.py", known) == {"a"}


def test_the_top_level_is_the_user_api_without_the_raw_bindings():
    for raw in ("solve_diagonal_sparse_py", "solve_tensorial_sparse_py", "has_umfpack_backend_py",
                "solve_diagonal_sparse_real_py"):
        assert raw not in qv.__all__ and not hasattr(qv, raw)
        assert callable(getattr(qv._core, raw))
    assert all(hasattr(qv, name) for name in qv.__all__)
    assert {"solve_on_grid", "CoreResult", "solve", "sweep", "material"} <= set(qv.__all__)


def test_the_constants_are_the_physical_ones():
    import scipy.constants as sc

    from quorvane import constants

    assert constants.SPEED_OF_LIGHT == sc.c
    assert constants.EPSILON_0 == pytest.approx(sc.epsilon_0, rel=1e-9)
    assert constants.ETA0 == pytest.approx(math.sqrt(sc.mu_0 / sc.epsilon_0), rel=1e-9)
    assert constants.H_SCALE == pytest.approx(1.0 / constants.ETA0, rel=1e-12)
    assert constants.DB_PER_NEPER == pytest.approx(10.0 * math.log10(math.e), rel=1e-15)


def test_every_error_and_warning_is_exported_and_rooted():
    for name in quorvane.errors.__all__:
        cls = getattr(qv, name)
        assert cls is getattr(quorvane.errors, name) and name in qv.__all__
        assert issubclass(cls, qv.QuorvaneWarning if issubclass(cls, Warning) else qv.QuorvaneError)
    assert issubclass(qv.InputError, ValueError) and issubclass(qv.GridTooLargeError, MemoryError)


def test_the_api_reference_lists_every_public_name():
    listed = set(re.findall(r"^   ([A-Za-z_][\w.]*)$", DOCS.read_text(encoding="utf-8"), flags=re.M))
    missing = sorted(set(qv.__all__) - listed)
    assert not missing, f"docs/api.rst does not list {missing}"


def test_the_staggering_table_of_the_grid_module_is_the_code():
    # The module docstring's table (component, x position, y position) against
    # MID_X / MID_Y, at_midpoint and the coordinates component_axes returns.
    rows = re.findall(r"^(E[xyz]|H[xyz])(?:, (E[xyz]|H[xyz]))?\s+(\S+)\s.*?\s(y_\S+)", grid_module.__doc__, re.M)
    assert len(rows) == 4
    g = qv.Grid([0.0, 1.0, 3.0], [0.0, 2.0, 2.5, 4.0])
    seen = set()
    for first, second, xpos, ypos in rows:
        for comp in filter(None, (first.lower(), second.lower())):
            seen.add(comp)
            mid_x, mid_y = "1/2" in xpos, "1/2" in ypos
            assert (comp in grid_module.MID_X, comp in grid_module.MID_Y) == (mid_x, mid_y)
            assert (grid_module.at_midpoint(comp, "x"), grid_module.at_midpoint(comp, "y")) == (mid_x, mid_y)
            xs, ys = g.component_axes(comp)
            np.testing.assert_array_equal(xs, g.x_mid if mid_x else g.x[:-1])
            np.testing.assert_array_equal(ys, g.y_mid if mid_y else g.y[:-1])
    assert seen == set(grid_module.COMPONENTS)


@pytest.mark.parametrize("component", grid_module.COMPONENTS)
def test_centre_values_are_the_linear_interpolation_with_zero_on_the_upper_wall(component):
    # A linear field sampled at the component's points comes out at the cell
    # centres exactly, except in the last cell along a node axis, whose upper
    # neighbour is the electric wall (zero).
    g = qv.Grid([0.0, 0.3, 1.0, 1.2, 2.0], [0.0, 0.5, 0.6, 1.5])
    xs, ys = g.component_axes(component)
    v = 1.0 + 2.0 * xs[:, None] - 3.0 * ys[None, :]
    out = grid_module.to_centres(v, component)
    node_x, node_y = not grid_module.at_midpoint(component, "x"), not grid_module.at_midpoint(component, "y")
    exact = 1.0 + 2.0 * g.x_mid[:, None] - 3.0 * g.y_mid[None, :]
    inner = (slice(None, -1 if node_x else None), slice(None, -1 if node_y else None))
    np.testing.assert_allclose(out[inner], exact[inner], rtol=0, atol=1e-14)
    if node_x and not node_y:
        np.testing.assert_allclose(out[-1], 0.5 * v[-1], rtol=0, atol=1e-14)
    if node_y and not node_x:
        np.testing.assert_allclose(out[:, -1], 0.5 * v[:, -1], rtol=0, atol=1e-14)
    if node_x and node_y:
        assert out[-1, -1] == pytest.approx(0.25 * v[-1, -1], abs=1e-14)
