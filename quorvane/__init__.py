"""Guided electromagnetic modes of a waveguide cross-section.

The native core ``quorvane._core`` discretises Maxwell's equations on a
staggered finite-difference grid with an absorbing PML, solves a shift-invert
sparse eigenproblem and returns every mode's complex effective index and six
field components, normalised to unit power and Lorentz-orthogonal.
"""

from ._core import has_umfpack_backend_py, solve_diagonal_sparse_py, solve_tensorial_sparse_py

__all__ = ["has_umfpack_backend_py", "solve_diagonal_sparse_py", "solve_tensorial_sparse_py"]
__version__ = "0.1.0"
