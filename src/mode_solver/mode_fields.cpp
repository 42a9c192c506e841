// src/mode_solver/mode_fields.cpp: regrouping the modes of a solve per field component.
#include <utility>

#include "mode_solver.h"

namespace quorvane {

// fields[c][m] = component c of mode m, the vectors moved rather than copied.
CollectedFields collect_mode_fields(std::vector<ModeFields> modes) {
    CollectedFields fields;
    for (auto& component : fields) component.reserve(modes.size());
    for (ModeFields& mode : modes) {
        fields[0].push_back(std::move(mode.ex));
        fields[1].push_back(std::move(mode.ey));
        fields[2].push_back(std::move(mode.ez));
        fields[3].push_back(std::move(mode.hx));
        fields[4].push_back(std::move(mode.hy));
        fields[5].push_back(std::move(mode.hz));
    }
    return fields;
}

}  // namespace quorvane
