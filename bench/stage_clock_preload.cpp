// bench/stage_clock_preload.cpp: the stage clock as a shared library, for
// LD_PRELOAD into a Python process that calls quorvane._core.  bench/run.py
// compiles it (it is not part of the CMake build) and reads the record
// through quorvane_stage_clock() with ctypes.
#include "tools/stage_clock.h"
