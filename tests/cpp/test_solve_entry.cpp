// tests/cpp/test_solve_entry.cpp: cell areas and the guard in front of a solve.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "check.h"
#include "python_api/solve_entry.h"

using quorvane::cell_areas_from_steps;

TEST_CASE("cell areas run x slow, y fast, over every step given, as |dx*dy|") {
    struct Row {
        const char* id;
        std::vector<double> dx, dy, areas;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {"2x2 with a negative step", {1, 2}, {3, -4}, {3, 4, 6, 8}},
        {"3x1", {0.5, -0.25, 2}, {2}, {1, 0.5, 4}},
        {"negative zero", {-0.0}, {5}, {0.0}},
        {"no x steps", {}, {1, 2}, {}},
    };
    for (const Row& row : rows) {
        const std::vector<double> areas = cell_areas_from_steps(row.dx, row.dy);
        CHECK_EQ(areas.size(), row.areas.size());
        for (std::size_t k = 0; k < areas.size() && k < row.areas.size(); ++k) {
            if (areas[k] != row.areas[k] || std::signbit(areas[k])) {
                std::fprintf(stderr, "  %s: area %zu is %.17g, expected %.17g\n", row.id, k, areas[k], row.areas[k]);
                CHECK(false);
            }
        }
    }
    // A NaN step gives NaN areas across its row and column, for the driver to reject.
    const std::vector<double> areas = cell_areas_from_steps(std::vector<double>{1, nan}, std::vector<double>{2, 3});
    CHECK(areas.size() == 4 && areas[0] == 2 && areas[1] == 3 && std::isnan(areas[2]) && std::isnan(areas[3]));
}

TEST_CASE("a grid whose cell count overflows 64 bits is refused before the tensors are read") {
    quorvane::SolveArguments args;
    args.nx = std::uint64_t{1} << 32;
    args.ny = std::uint64_t{1} << 32;
    args.num_modes = 1;
    // Malformed tensors: their error would come first if the size were not checked.
    const auto result = quorvane::run_solve(args, quorvane::SolveKind::Diagonal);
    CHECK(!result.ok());
    CHECK_EQ(result.error(), std::string("grid size nx * ny = 4294967296 * 4294967296 does not fit in 64 bits"));

    args.ny = 1;
    const auto fits = quorvane::run_solve(args, quorvane::SolveKind::Tensorial);
    CHECK_EQ(fits.error(), std::string("tensor must contain 9 flattened components"));
}

QUORVANE_TEST_MAIN()
