"""Guided electromagnetic modes of waveguide cross-sections.

Describe a cross-section with shapes and materials (lengths in µm), solve it
at a wavelength, and get mode objects::

    import quorvane as qv
    strip = qv.CrossSection(background=qv.material("SiO2"),
                            shapes=[qv.Rectangle(center=(0, 0), size=(0.5, 0.22), material=qv.material("Si"))])
    modes = qv.solve(strip, wavelength=1.55, num_modes=2)
    print(modes)

The native core ``quorvane._core`` discretises Maxwell's equations on a
staggered finite-difference grid with an absorbing PML, solves a
shift-invert sparse eigenproblem and returns every mode's complex effective
index and six field components, normalised to unit power and
Lorentz-orthogonal. Experts reach it through :func:`solve_on_grid` (a grid and
tensors of their own, as arrays); its raw entry points stay in
``quorvane._core``.

Every error quorvane raises on purpose is a :class:`QuorvaneError` (bad
arguments an :class:`InputError`, also a ``ValueError``); every warning a
:class:`QuorvaneWarning`.
"""

# The compiled core first: its import refuses a sub-interpreter (or anything else it cannot serve) with its
# own message, before numpy is loaded. Its entry points stay in quorvane._core.
from . import _core  # noqa: F401
from .errors import (AccuracyWarning, BendNoiseFloorWarning, CheckpointError, CheckpointMismatchError,
                     FileFormatError, GridTooLargeError, InputError, ModeCountWarning, NoGuidedModeError,
                     QuorvaneError, QuorvaneWarning)
from .geometry import Circle, CrossSection, Polygon, Rectangle, Region, Shape
from .grid import Grid, graded_nodes
from .materials import Material, rotation_matrix
from .material_library import material
from .modes import Mode, ModeSet, RejectedMode
from .overlaps import GaussianBeam, field_overlap, gaussian_beam, lorentz_overlap, overlap
from .io import load
from .core import CoreResult, solve_on_grid
from .raster import Raster, rasterize
from .solver import SolveOptions, solve
from .sweep import sweep
from .bend import BendResult, JunctionLoss, junction_loss, solve_bend
from .perturbation import DeltaEpsilon, delta_epsilon
from .devices import (ElectrostaticField, ThermalField, electrostatic, p_pi, pockels_perturbation, thermal,
                      thermo_optic_perturbation, vpi_l)
from .devices.couplers import (CoupledModes, coupled_mode_theory, coupling_length, coupling_length_sweep,
                               plot_coupling_length, supermode_pair, transferred_power)
from .pdk import GdsfactoryCrossSection, from_gdsfactory
from .eme import CellCountWarning, EMEResult, Periodic, Taper, eme, eme_spectrum

__all__ = [
    "Circle", "CoreResult", "CrossSection", "Grid", "Material", "Mode", "ModeSet", "Polygon", "Raster", "Rectangle",
    "Region", "RejectedMode", "Shape", "graded_nodes", "material", "rasterize", "rotation_matrix", "solve",
    "solve_on_grid", "sweep", "SolveOptions",
    "GaussianBeam", "field_overlap", "gaussian_beam", "load", "lorentz_overlap", "overlap",
    "BendResult", "JunctionLoss", "junction_loss", "solve_bend",
    "QuorvaneError", "InputError", "NoGuidedModeError", "GridTooLargeError", "CheckpointError",
    "CheckpointMismatchError", "FileFormatError", "QuorvaneWarning", "AccuracyWarning", "ModeCountWarning",
    "BendNoiseFloorWarning",
    "DeltaEpsilon", "delta_epsilon",
    "ElectrostaticField", "ThermalField", "electrostatic", "thermal", "pockels_perturbation",
    "thermo_optic_perturbation", "vpi_l", "p_pi",
    "CoupledModes", "coupled_mode_theory", "coupling_length", "coupling_length_sweep", "plot_coupling_length",
    "supermode_pair", "transferred_power", "GdsfactoryCrossSection", "from_gdsfactory",
    "CellCountWarning", "EMEResult", "Periodic", "Taper", "eme", "eme_spectrum",
]
__version__ = "0.2.0"
