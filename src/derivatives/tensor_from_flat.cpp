// src/derivatives/tensor_from_flat.cpp: nine flattened components -> MaterialTensor.
#include <cstdint>
#include <vector>

#include "derivatives.h"

namespace quorvane {

Result<MaterialTensor> tensor_from_flat(const std::vector<std::vector<Complex>>& components, std::uint64_t n) {
    if (components.size() != 9) return Error{"tensor must contain 9 flattened components"};
    MaterialTensor tensor;
    // Component 3*r + c is row r, column c.
    std::vector<Complex>* const slots[9] = {&tensor.xx, &tensor.xy, &tensor.xz, &tensor.yx, &tensor.yy,
                                            &tensor.yz, &tensor.zx, &tensor.zy, &tensor.zz};
    for (std::size_t c = 0; c < 9; ++c) {
        if (components[c].size() != n) return Error{"tensor component length does not match grid shape"};
        *slots[c] = components[c];
    }
    return tensor;
}

}  // namespace quorvane
