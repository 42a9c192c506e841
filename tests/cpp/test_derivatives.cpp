// Finite differences, PML stretching, material tensors and the derivative
// operators of a solve.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "derivatives/derivatives.h"
#include "material_fixture.h"
#include "matrix_probe.h"
#include "python_api/solve_entry.h"

using namespace quorvane;
using quorvane_test::EntryMap;
using quorvane_test::stored_entries;
using quorvane_test::uniform_tensor;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps0 = 8.854187812800384e-18;
constexpr double kEta0 = 376.7303136668535;

struct Entry {
    std::uint64_t row, col;
    double value;
};

EntryMap as_map(const std::vector<Entry>& entries) {
    EntryMap out;
    for (const Entry& e : entries) out[{e.row, e.col}] = Complex{e.value, 0.0};
    return out;
}

void check_entries(const SparseMatrix& m, std::uint64_t n, const std::vector<Entry>& expected, const char* what) {
    const EntryMap got = stored_entries(m);
    const EntryMap want = as_map(expected);
    bool same = m.nrows == n && m.ncols == n && got.size() == want.size();
    for (const auto& [rc, v] : want) {
        const auto it = got.find(rc);
        same = same && it != got.end() && it->second.re == v.re && it->second.im == v.im;
    }
    if (!same) {
        std::string text = std::string(what) + ": got";
        for (const auto& [rc, v] : got)
            text += " (" + std::to_string(rc.first) + "," + std::to_string(rc.second) + ")=" + std::to_string(v.re);
        quorvane_test::report(__FILE__, __LINE__, text);
    }
}

}  // namespace

// ---- difference matrices ---------------------------------------------------

// 3 x 2 grid; steps are powers of two so that every reciprocal is exact, and
// distinct per cell so that a row reading the wrong step shows.
TEST_CASE("difference matrices of a 3 x 2 grid for both lower walls") {
    const std::vector<double> dlf_x{1, 2, 4}, dlb_x{8, 16, 32}, dlf_y{2, 4}, dlb_y{8, 16};
    const StepPair fwd{dlf_x, dlf_y}, bwd{dlb_x, dlb_y};
    // Rows 4 and 5 (upper x end) and the odd rows of y (upper y end) are the same for both flags.
    const std::vector<Entry> dxf_zero{{0, 2, 1},     {1, 3, 1},    {2, 2, -0.5}, {2, 4, 0.5},
                                      {3, 3, -0.5},  {3, 5, 0.5},  {4, 4, -0.25}, {5, 5, -0.25}};
    const std::vector<Entry> dxb_zero{{2, 2, 1.0 / 16}, {2, 0, -1.0 / 16}, {3, 3, 1.0 / 16}, {3, 1, -1.0 / 16},
                                      {4, 4, 1.0 / 32}, {4, 2, -1.0 / 32}, {5, 5, 1.0 / 32}, {5, 3, -1.0 / 32}};
    const std::vector<Entry> dyf_zero{{0, 1, 0.5}, {1, 1, -0.25}, {2, 3, 0.5}, {3, 3, -0.25}, {4, 5, 0.5}, {5, 5, -0.25}};
    const std::vector<Entry> dyb_zero{{1, 1, 1.0 / 16}, {1, 0, -1.0 / 16}, {3, 3, 1.0 / 16},
                                      {3, 2, -1.0 / 16}, {5, 5, 1.0 / 16}, {5, 4, -1.0 / 16}};
    auto with = [](std::vector<Entry> base, const std::vector<Entry>& extra) {
        base.insert(base.end(), extra.begin(), extra.end());
        return base;
    };

    const DerivativeMatrices zero = create_d_matrices_sparse(3, 2, fwd, bwd, false, false);
    check_entries(zero[kDxf], 6, dxf_zero, "dxf, zero-field wall");
    check_entries(zero[kDxb], 6, dxb_zero, "dxb, zero-field wall");
    check_entries(zero[kDyf], 6, dyf_zero, "dyf, zero-field wall");
    check_entries(zero[kDyb], 6, dyb_zero, "dyb, zero-field wall");

    // The mirror keeps the first forward diagonal and doubles the first backward one.
    const DerivativeMatrices mirror = create_d_matrices_sparse(3, 2, fwd, bwd, true, true);
    check_entries(mirror[kDxf], 6, with(dxf_zero, {{0, 0, -1}, {1, 1, -1}}), "dxf, mirror");
    check_entries(mirror[kDxb], 6, with(dxb_zero, {{0, 0, 0.25}, {1, 1, 0.25}}), "dxb, mirror");
    check_entries(mirror[kDyf], 6, with(dyf_zero, {{0, 0, -0.5}, {2, 2, -0.5}, {4, 4, -0.5}}), "dyf, mirror");
    check_entries(mirror[kDyb], 6, with(dyb_zero, {{0, 0, 0.25}, {2, 2, 0.25}, {4, 4, 0.25}}), "dyb, mirror");

    // An infinite step has a zero reciprocal: the rows of that cell store nothing.
    const std::vector<double> dlf_x_inf{1, kInf, 4};
    const DerivativeMatrices open = create_d_matrices_sparse(3, 2, {dlf_x_inf, dlf_y}, bwd, false, false);
    check_entries(open[kDxf], 6, {{0, 2, 1}, {1, 3, 1}, {4, 4, -0.25}, {5, 5, -0.25}}, "dxf, infinite step");
}

TEST_CASE("degenerate axes give empty matrices and read no steps of that axis") {
    const std::vector<double> none, ones{1, 1, 1, 1};
    const DerivativeMatrices line = create_d_matrices_sparse(1, 4, {none, ones}, {none, ones}, true, false);
    check_entries(line[kDxf], 4, {}, "dxf, nx = 1");
    check_entries(line[kDxb], 4, {}, "dxb, nx = 1");
    CHECK(line[kDxf].col_ptr == std::vector<std::uint64_t>(5, 0));
    check_entries(line[kDyf], 4, {{0, 1, 1}, {1, 1, -1}, {1, 2, 1}, {2, 2, -1}, {2, 3, 1}, {3, 3, -1}}, "dyf, nx = 1");
    check_entries(line[kDyb], 4, {{1, 1, 1}, {1, 0, -1}, {2, 2, 1}, {2, 1, -1}, {3, 3, 1}, {3, 2, -1}}, "dyb, nx = 1");

    const DerivativeMatrices column = create_d_matrices_sparse(4, 1, {ones, none}, {ones, none}, false, true);
    check_entries(column[kDyf], 4, {}, "dyf, ny = 1");
    check_entries(column[kDyb], 4, {}, "dyb, ny = 1");
    CHECK_EQ(column[kDxb].nnz(), 6u);

    for (const DerivativeMatrices& d : {create_d_matrices_sparse(0, 3, {none, none}, {none, none}, true, true),
                                        create_d_matrices_sparse(3, 0, {none, none}, {none, none}, true, true)}) {
        for (const SparseMatrix& m : d) check_entries(m, 0, {}, "empty grid");
    }
}

TEST_CASE("a step sequence shorter than its axis stops with an index error") {
    const std::vector<double> two{1, 1}, three{1, 1, 1};
    CHECK_INTERNAL_ERROR(create_d_matrices_sparse(3, 1, {two, three}, {three, three}, false, false),
                         "index out of range: the len is 2 but the index is 2");
}

// ---- PML -------------------------------------------------------------------

TEST_CASE("worked stretching factors at the upper edge") {
    const std::vector<double> steps(10, 0.1);
    const PmlProfile profile{2.0, 1.0, 3.0, 3};
    const Complex one{1.0, 0.0};
    const std::vector<Complex> f = create_sfactor("f", steps, 10, 10, 1.2e15, false, one, one, profile);
    const std::vector<Complex> b = create_sfactor("b", steps, 10, 10, 1.2e15, false, one, one, profile);
    // d = 9.5 (forward) and d = 9 (backward) in a ten-cell layer.
    CHECK_NEAR(f[9].re, 2.71475, 1e-12);
    CHECK_NEAR(f[9].im, 4.28391, 1e-5);
    CHECK_NEAR(b[9].re, 2.458, 1e-12);
    CHECK_NEAR(b[9].im, 3.64248, 1e-5);
}

// With kappa from 0 to 1, order 1, sigma_max = eta0 and omega*eps0 = 1, a
// stretched cell has s = d/npml + i (d/npml) g / step, which exposes the
// distance d, the edge step and the side factor of every cell.
TEST_CASE("stretched cells, distances and sides of a layer") {
    const double omega = 1.0 / kEps0;
    const PmlProfile linear{kEta0, 0.0, 1.0, 1};
    std::vector<double> steps(10, 7.0);
    steps.front() = 1.0;
    steps.back() = 0.5;
    const Complex g_lower{1.0, 0.0}, g_upper{3.0, 0.0};
    struct Cell {
        double d;
        int side;  // 0 unstretched, 1 lower, 2 upper
    };
    struct Case {
        const char* direction;
        std::uint64_t n, npml;
        bool dmin;
        PmlProfile profile;
        std::vector<Cell> cells;
    };
    const std::vector<Case> cases{
        {"f", 10, 3, true, linear,
         {{2.5, 1}, {1.5, 1}, {0.5, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.5, 2}, {1.5, 2}, {2.5, 2}}},
        {"b", 10, 3, true, linear,
         {{3, 1}, {2, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 2}, {2, 2}}},
        {"f", 10, 3, false, linear,
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.5, 2}, {1.5, 2}, {2.5, 2}}},
        {"b", 10, 3, false, linear,
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 2}, {2, 2}}},
        // One layer cell: only the last forward cell and the first cells are stretched.
        {"f", 10, 1, true, linear, {{0.5, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.5, 2}}},
        {"b", 10, 1, false, linear, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        const std::vector<Complex> s =
            create_sfactor(c.direction, steps, c.n, c.npml, omega, c.dmin, g_lower, g_upper, c.profile);
        CHECK_EQ(s.size(), c.n);
        for (std::size_t i = 0; i < c.n && i < s.size(); ++i) {
            const Cell cell = c.cells[i];
            if (cell.side == 0) {
                CHECK_COMPLEX_EQ(s[i], (Complex{1.0, 0.0}));
                continue;
            }
            const double p = cell.d / static_cast<double>(c.npml);
            const double im = cell.side == 1 ? p * 1.0 / 1.0 : p * 3.0 / 0.5;
            CHECK_NEAR(s[i].re, p, 1e-15);
            CHECK_NEAR(s[i].im, im, 1e-13);
        }
    }
}

TEST_CASE("grading exponent: zero, positive and negative powers") {
    const double omega = 1.0 / kEps0;
    const std::vector<double> steps(4, 1.0);
    const Complex one{1.0, 0.0};
    // One layer cell at the upper forward end has d / npml = 0.5.
    struct Case {
        std::int32_t order;
        double p;
    };
    for (const Case c : {Case{0, 1.0}, Case{3, 0.125}, Case{-2, 4.0}, Case{1, 0.5}}) {
        const PmlProfile profile{kEta0, 1.0, 3.0, c.order};
        const std::vector<Complex> s = create_sfactor("f", steps, 4, 1, omega, false, one, one, profile);
        CHECK_EQ(s[3].re, 2.0 * c.p + 1.0);
        CHECK_NEAR(s[3].im, c.p, 1e-14);
        CHECK_COMPLEX_EQ(s[2], one);
    }
}

TEST_CASE("a direction other than f or b is a programming error") {
    const std::vector<double> steps(4, 1.0);
    CHECK_INTERNAL_ERROR(create_sfactor("x", steps, 4, 1, 1e15, true, {1, 0}, {1, 0}, PmlProfile{}),
                         "direction value x not recognized");
    // Without a layer nothing is stretched and the direction is not examined.
    CHECK_EQ(create_sfactor("x", steps, 4, 0, 1e15, true, {1, 0}, {1, 0}, PmlProfile{}).size(), 4u);
}

TEST_CASE("side averages cover npml lower and npml - 1 upper columns") {
    // 4 x 3 grid, k = 3 ix + iy; xx = k, yy = i k, zz = 1 + i.
    MaterialTensor t = uniform_tensor(12, {}, {}, {1.0, 1.0});
    for (std::uint64_t k = 0; k < 12; ++k) {
        t.xx[k] = {static_cast<double>(k), 0.0};
        t.yy[k] = {0.0, static_cast<double>(k)};
    }
    const std::array<Complex, 4> avg = pml_average_all_sides(4, 3, 2, 1, t);
    CHECK_COMPLEX_EQ(avg[0], (Complex{21.0 / 18.0, 21.0 / 18.0}));  // ix in {0, 1}
    CHECK_COMPLEX_EQ(avg[1], (Complex{33.0 / 9.0, 33.0 / 9.0}));    // ix = 3 only
    CHECK_COMPLEX_EQ(avg[2], (Complex{22.0 / 12.0, 22.0 / 12.0}));  // iy = 0
    CHECK_COMPLEX_EQ(avg[3], (Complex{1.0, 0.0}));                  // no cell past ny - 1
}

TEST_CASE("principal square root and its branch cut") {
    struct Case {
        Complex z, root;
    };
    const std::vector<Case> cases{
        {{-4.0, 0.0}, {0.0, 2.0}}, {{-4.0, -0.0}, {0.0, -2.0}}, {{4.0, 0.0}, {2.0, 0.0}}, {{0.0, 0.0}, {0.0, 0.0}},
        {{0.0, 2.0}, {1.0, 1.0}},  {{-3.0, 4.0}, {1.0, 2.0}},   {{3.0, -4.0}, {2.0, -1.0}}, {{-3.0, -4.0}, {1.0, -2.0}},
    };
    for (const Case& c : cases) {
        const Complex r = principal_sqrt_polar(c.z);
        CHECK_NEAR(r.re, c.root.re, 1e-15);
        CHECK_NEAR(r.im, c.root.im, 1e-15);
    }
    // On the cut the real part is exactly zero, not the cosine of pi/2.
    CHECK_COMPLEX_EQ(principal_sqrt_polar({-9.0, 0.0}), (Complex{0.0, 3.0}));
}

// The factor of every cell depends only on its x (or y) index, and the layer
// conductivity is divided by the side index sqrt(eps mu): s(eps) relates to
// s(vacuum) = kappa + i v as kappa + i v g with g = 1/sqrt(eps).
TEST_CASE("stretching matrices follow the cell index and the side medium") {
    const std::uint64_t nx = 4, ny = 3, n = nx * ny;
    const std::vector<double> fx{0.1, 0.2, 0.2, 0.3}, bx{0.15, 0.2, 0.2, 0.25}, fy{0.1, 0.1, 0.1}, by{0.1, 0.1, 0.1};
    const PmlProfile profile{};
    const double omega = 1.2e15;
    const MaterialTensor vacuum = uniform_tensor(n, {1, 0}, {1, 0}, {1, 0});
    const DerivativeMatrices s_vac =
        create_s_matrices_sparse_with_profile(nx, ny, 2, 0, {fx, fy}, omega, {bx, by}, vacuum, vacuum, true, true,
                                              profile);
    const std::vector<Complex> sxf = create_sfactor("f", fx, nx, 2, omega, true, {1, 0}, {1, 0}, profile);
    const std::vector<Complex> sxb = create_sfactor("b", bx, nx, 2, omega, true, {1, 0}, {1, 0}, profile);
    const EntryMap xf = stored_entries(s_vac[kDxf]), xb = stored_entries(s_vac[kDxb]);
    CHECK_EQ(xf.size(), n);
    for (std::uint64_t k = 0; k < n; ++k) {
        CHECK_COMPLEX_EQ(xf.at({k, k}), reciprocal(sxf[k / ny]));
        CHECK_COMPLEX_EQ(xb.at({k, k}), reciprocal(sxb[k / ny]));
    }
    // No layer along y: identities.
    for (const SparseMatrix* m : {&s_vac[kDyf], &s_vac[kDyb]}) {
        const EntryMap e = stored_entries(*m);
        CHECK_EQ(e.size(), n);
        for (std::uint64_t k = 0; k < n; ++k) CHECK_COMPLEX_EQ(e.at({k, k}), (Complex{1.0, 0.0}));
    }

    // Lossy medium eps = 3 + 4i on both x sides: sqrt = 2 + i, g = 0.4 - 0.2i,
    // so the real part of s grows beyond kappa.
    const MaterialTensor lossy = uniform_tensor(n, {3, 4}, {3, 4}, {3, 4});
    const DerivativeMatrices s_lossy =
        create_s_matrices_sparse_with_profile(nx, ny, 2, 0, {fx, fy}, omega, {bx, by}, lossy, vacuum, true, true,
                                              profile);
    const EntryMap lf = stored_entries(s_lossy[kDxf]);
    for (std::uint64_t k = 0; k < n; ++k) {
        const Complex s_v = reciprocal(xf.at({k, k}));
        const Complex s_l = reciprocal(lf.at({k, k}));
        CHECK_NEAR(s_l.re, s_v.re + 0.2 * s_v.im, 1e-12);
        CHECK_NEAR(s_l.im, 0.4 * s_v.im, 1e-12);
    }
}

// ---- material tensors ------------------------------------------------------

TEST_CASE("tensor_from_flat checks the count, then each length") {
    auto comps = [](std::size_t count, std::size_t len) {
        std::vector<std::vector<Complex>> c(count);
        for (std::size_t i = 0; i < count; ++i) c[i].assign(len, Complex{static_cast<double>(i), -1.0});
        return c;
    };
    for (std::size_t count : {0u, 8u, 10u}) {
        const Result<MaterialTensor> r = tensor_from_flat(comps(count, 7), 6);
        CHECK(!r.ok());
        CHECK_EQ(r.error(), std::string("tensor must contain 9 flattened components"));
    }
    std::vector<std::vector<Complex>> short_last = comps(9, 6);
    short_last[8].pop_back();
    const Result<MaterialTensor> bad = tensor_from_flat(short_last, 6);
    CHECK(!bad.ok());
    CHECK_EQ(bad.error(), std::string("tensor component length does not match grid shape"));

    CHECK(tensor_from_flat(comps(9, 0), 0).ok());

    // Component 3r + c is row r, column c.
    const Result<MaterialTensor> t = tensor_from_flat(comps(9, 6), 6);
    CHECK(t.ok());
    if (t.ok()) {
        const MaterialTensor& m = t.value();
        const std::vector<Complex>* order[9] = {&m.xx, &m.xy, &m.xz, &m.yx, &m.yy, &m.yz, &m.zx, &m.zy, &m.zz};
        for (std::size_t i = 0; i < 9; ++i) {
            CHECK_EQ(order[i]->size(), 6u);
            CHECK_COMPLEX_EQ(order[i]->at(5), (Complex{static_cast<double>(i), -1.0}));
        }
    }
}

// ---- derivative operators of a solve --------------------------------------

namespace {

struct SolveSetup {
    std::uint64_t nx = 4, ny = 3;
    std::vector<double> dlf_x{0.1, 0.2, 0.2, 0.1}, dlb_x{0.15, 0.2, 0.15, 0.1}, dlf_y{0.1, 0.3, 0.1},
        dlb_y{0.1, 0.2, 0.2};
    bool pmc_x = true, pmc_y = false;
    std::optional<double> omega = 1.2e15, scale;
    std::uint64_t npml_x = 0, npml_y = 0;
    MaterialTensor eps = uniform_tensor(12, {1, 0}, {1, 0}, {1, 0});
    MaterialTensor mu = uniform_tensor(12, {1, 0}, {1, 0}, {1, 0});

    Result<DerivativeMatrices> run() const {
        return sparse_derivative_matrices_for_solve(nx, ny, {dlf_x, dlf_y}, {dlb_x, dlb_y}, pmc_x, omega, scale,
                                                    pmc_y, eps, mu, npml_x, npml_y, PmlProfile{}, true, true);
    }
    DerivativeMatrices plain() const {
        return create_d_matrices_sparse(nx, ny, {dlf_x, dlf_y}, {dlb_x, dlb_y}, pmc_x, pmc_y);
    }
};

void check_same(const SparseMatrix& a, const SparseMatrix& b) {
    const EntryMap ea = stored_entries(a), eb = stored_entries(b);
    CHECK_EQ(ea.size(), eb.size());
    for (const auto& [rc, v] : eb) {
        const auto it = ea.find(rc);
        CHECK(it != ea.end());
        if (it != ea.end()) CHECK_COMPLEX_EQ(it->second, v);
    }
}

}  // namespace

TEST_CASE("solve operators refuse short steps, oversized layers and a missing omega") {
    struct Case {
        const char* name;
        void (*edit)(SolveSetup&);
        const char* error;
    };
    const std::vector<Case> cases{
        {"short dlf_x", [](SolveSetup& s) { s.dlf_x.pop_back(); }, "dlf_x has 3 values but nx is 4"},
        {"short dlb_x", [](SolveSetup& s) { s.dlb_x.resize(2); }, "dlb_x has 2 values but nx is 4"},
        {"short dlf_y", [](SolveSetup& s) { s.dlf_y.pop_back(); }, "dlf_y has 2 values but ny is 3"},
        {"empty dlb_y", [](SolveSetup& s) { s.dlb_y.clear(); }, "dlb_y has 0 values but ny is 3"},
        {"npml_x > nx", [](SolveSetup& s) { s.npml_x = 5; }, "npml_x (5) exceeds nx (4)"},
        {"npml_y > ny", [](SolveSetup& s) { s.npml_y = 4; }, "npml_y (4) exceeds ny (3)"},
        {"no omega", [](SolveSetup& s) { s.npml_x = 2; s.omega.reset(); }, "omega is required when num_pml is nonzero"},
        {"steps before omega",
         [](SolveSetup& s) { s.npml_x = 2; s.omega.reset(); s.dlf_y.pop_back(); }, "dlf_y has 2 values but ny is 3"},
    };
    for (const Case& c : cases) {
        SolveSetup setup;
        c.edit(setup);
        const Result<DerivativeMatrices> r = setup.run();
        CHECK(!r.ok());
        if (r.error() != c.error) quorvane_test::report(__FILE__, __LINE__, std::string(c.name) + ": " + r.error());
    }
    // A layer as wide as the axis, and longer step sequences, are accepted.
    SolveSetup full;
    full.npml_x = 4;
    full.dlf_y.push_back(9.0);
    CHECK(full.run().ok());
}

TEST_CASE("solve operators: no layer, a layer along y, and the derivative scale") {
    SolveSetup setup;
    setup.omega.reset();
    const DerivativeMatrices plain = setup.plain();
    {
        const Result<DerivativeMatrices> r = setup.run();
        CHECK(r.ok());
        for (std::size_t i = 0; i < 4 && r.ok(); ++i) check_same(r.value()[i], plain[i]);
    }

    // Layer along y only: the x operators pass through identities unchanged,
    // each y row k is divided by the factor of its iy.
    setup.omega = 1.2e15;
    setup.npml_y = 1;
    const Result<DerivativeMatrices> r = setup.run();
    CHECK(r.ok());
    if (r.ok()) {
        check_same(r.value()[kDxf], plain[kDxf]);
        check_same(r.value()[kDxb], plain[kDxb]);
        const Complex one{1, 0};
        const std::vector<Complex> syf = create_sfactor("f", setup.dlf_y, 3, 1, 1.2e15, true, one, one, PmlProfile{});
        const std::vector<Complex> syb = create_sfactor("b", setup.dlb_y, 3, 1, 1.2e15, true, one, one, PmlProfile{});
        for (const auto& [index, factors] : {std::pair{kDyf, syf}, std::pair{kDyb, syb}}) {
            const EntryMap got = stored_entries(r.value()[index]);
            const EntryMap want = stored_entries(plain[index]);
            CHECK_EQ(got.size(), want.size());
            for (const auto& [rc, v] : want) {
                const Complex expected = reciprocal(factors[rc.first % 3]) * v;
                CHECK_NEAR(got.at(rc).re, expected.re, 1e-9 * abs(v));
                CHECK_NEAR(got.at(rc).im, expected.im, 1e-9 * abs(v));
            }
        }
        CHECK(!is_zero(syf[0] - one));  // the y layer does stretch something
    }

    // A scale of 1 changes nothing; a scale of 0 keeps every position as an explicit zero.
    SolveSetup unit = setup;
    unit.scale = 1.0;
    SolveSetup zero = setup;
    zero.scale = 0.0;
    const Result<DerivativeMatrices> r1 = unit.run(), r0 = zero.run();
    CHECK(r1.ok() && r0.ok() && r.ok());
    for (std::size_t i = 0; i < 4 && r1.ok() && r0.ok() && r.ok(); ++i) {
        check_same(r1.value()[i], r.value()[i]);
        CHECK(r0.value()[i].row_indices == r.value()[i].row_indices);
        for (const Complex& v : r0.value()[i].values) CHECK(is_zero(v));
    }
}

QUORVANE_TEST_MAIN()
