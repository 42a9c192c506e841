// tests/cpp/material_fixture.h: small material tensors for tests.
#pragma once

#include <cstdint>

#include "derivatives/derivatives.h"

namespace quorvane_test {

// All nine components zero in each of n cells.
inline quorvane::MaterialTensor zero_tensor(std::uint64_t n) {
    quorvane::MaterialTensor t;
    for (auto* c : {&t.xx, &t.xy, &t.xz, &t.yx, &t.yy, &t.yz, &t.zx, &t.zy, &t.zz}) c->assign(n, quorvane::Complex{});
    return t;
}

// The same diagonal (xx, yy, zz) in every cell, off-diagonal components zero.
inline quorvane::MaterialTensor uniform_tensor(std::uint64_t n, quorvane::Complex xx, quorvane::Complex yy,
                                               quorvane::Complex zz) {
    quorvane::MaterialTensor t = zero_tensor(n);
    t.xx.assign(n, xx);
    t.yy.assign(n, yy);
    t.zz.assign(n, zz);
    return t;
}

}  // namespace quorvane_test
