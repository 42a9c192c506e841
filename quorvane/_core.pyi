"""Types of the compiled core's entry points (the extension itself carries none).

Each solve returns the 9-tuple: effective indices as (re, im) pairs; the six
field components Ex ... Hz, each one grid vector of (re, im) pairs per mode;
the eigen residuals; the modal powers; the Lorentz self-overlaps; the largest
normalised cross-overlap; the eigen backend's label; the operator's row count
and stored-entry count.
"""

from collections.abc import Sequence
from typing import Any, Literal

_Pair = tuple[float, float]
_Tensor = Sequence[Sequence[_Pair]]
_Result = tuple[list[_Pair], list[list[list[_Pair]]], list[float], list[float], list[_Pair], float, str, int,
                int]

def solve_diagonal_sparse_py(
    nx: int, ny: int, dlf_x: Sequence[float], dlf_y: Sequence[float], dlb_x: Sequence[float],
    dlb_y: Sequence[float], pmc_x: bool, pmc_y: bool, eps_tensor: _Tensor, mu_tensor: _Tensor, num_modes: int,
    neff_guess: float, direction: str, derivative_scale: float | None = None, npml_x: int = 0, npml_y: int = 0,
    pml_sigma_max: float = 2.0, pml_kappa_min: float = 1.0, pml_kappa_max: float = 3.0, pml_order: int = 3,
    dmin_pml_x: bool = True, dmin_pml_y: bool = True, omega: float | None = None, krylov_dim: int = 32,
    initial_vector: Sequence[_Pair] | None = None,
) -> _Result: ...

def solve_tensorial_sparse_py(
    nx: int, ny: int, dlf_x: Sequence[float], dlf_y: Sequence[float], dlb_x: Sequence[float],
    dlb_y: Sequence[float], pmc_x: bool, pmc_y: bool, eps_tensor: _Tensor, mu_tensor: _Tensor, num_modes: int,
    neff_guess: float, direction: str, derivative_scale: float | None = None, npml_x: int = 0, npml_y: int = 0,
    pml_sigma_max: float = 2.0, pml_kappa_min: float = 1.0, pml_kappa_max: float = 3.0, pml_order: int = 3,
    dmin_pml_x: bool = True, dmin_pml_y: bool = True, omega: float | None = None, krylov_dim: int = 32,
    initial_vector: Sequence[_Pair] | None = None,
) -> _Result: ...

def solve_diagonal_sparse_real_py(
    nx: int, ny: int, dlf_x: Any, dlf_y: Any, dlb_x: Any, dlb_y: Any, pmc_x: bool, pmc_y: bool, eps_tensor: Any,
    mu_tensor: Any, num_modes: int, neff_guess: float, direction: str, derivative_scale: float | None = None,
    npml_x: int = 0, npml_y: int = 0, pml_sigma_max: float = 2.0, pml_kappa_min: float = 1.0,
    pml_kappa_max: float = 3.0, pml_order: int = 3, dmin_pml_x: bool = True, dmin_pml_y: bool = True,
    omega: float | None = None, krylov_dim: int = 32, initial_vector: Any = None, *,
    complex_path: Literal["refuse", "unrefined", "refined"] = "refuse", arrays: bool = False,
) -> _Result: ...

def has_umfpack_backend_py() -> bool: ...
