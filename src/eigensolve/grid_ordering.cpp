// src/eigensolve/grid_ordering.cpp: nested dissection of the cell grid.
#include "grid_ordering.h"

#include <climits>

namespace quorvane {
namespace {

constexpr std::uint64_t kLeafCells = 4;

struct Box {
    std::uint64_t x0, x1, y0, y1;
};

class Dissection {
public:
    Dissection(std::uint64_t ny, std::uint64_t cells, std::uint64_t components, std::vector<int>& out)
        : ny_(ny), cells_(cells), components_(components), out_(out) {}

    // Depth-first on an explicit stack, so a long thin grid cannot exhaust the
    // call stack: a box is split into (first half, second half, separator),
    // pushed in reverse so that they come out in that order.
    void run(Box whole) {
        struct Item {
            Box box;
            bool leaf;  // emit as it is, do not split
        };
        std::vector<Item> stack{{whole, false}};
        while (!stack.empty()) {
            const Item item = stack.back();
            stack.pop_back();
            const Box b = item.box;
            const std::uint64_t w = b.x1 - b.x0;
            const std::uint64_t h = b.y1 - b.y0;
            if (w == 0 || h == 0) continue;
            if (item.leaf || w * h <= kLeafCells || (w < 3 && h < 3)) {
                emit(b);
                continue;
            }
            if (w >= h) {
                const std::uint64_t mid = b.x0 + w / 2;
                stack.push_back({{mid, mid + 1, b.y0, b.y1}, true});
                stack.push_back({{mid + 1, b.x1, b.y0, b.y1}, false});
                stack.push_back({{b.x0, mid, b.y0, b.y1}, false});
            } else {
                const std::uint64_t mid = b.y0 + h / 2;
                stack.push_back({{b.x0, b.x1, mid, mid + 1}, true});
                stack.push_back({{b.x0, b.x1, mid + 1, b.y1}, false});
                stack.push_back({{b.x0, b.x1, b.y0, mid}, false});
            }
        }
    }

private:
    void emit(Box b) {
        for (std::uint64_t ix = b.x0; ix < b.x1; ++ix) {
            for (std::uint64_t iy = b.y0; iy < b.y1; ++iy) {
                const std::uint64_t k = ix * ny_ + iy;
                for (std::uint64_t c = 0; c < components_; ++c) out_.push_back(static_cast<int>(c * cells_ + k));
            }
        }
    }

    std::uint64_t ny_, cells_, components_;
    std::vector<int>& out_;
};

}  // namespace

std::vector<int> grid_nested_dissection(std::uint64_t nx, std::uint64_t ny, std::uint64_t components) {
    std::vector<int> order;
    if (nx == 0 || ny == 0 || components == 0) return order;
    if (nx > static_cast<std::uint64_t>(INT_MAX) / ny) return order;
    const std::uint64_t cells = nx * ny;
    if (cells > static_cast<std::uint64_t>(INT_MAX) / components) return order;
    order.reserve(cells * components);
    Dissection(ny, cells, components, order).run({0, nx, 0, ny});
    return order;
}

}  // namespace quorvane
