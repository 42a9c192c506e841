// tests/cpp/test_sparse_matrix.cpp: construction, algebra and block joins of SparseMatrix.
//
// Values are compared bit for bit (sign of zero and NaN included): the
// summation order and the dropping of exact zeros are part of the contract.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "sparse_matrix/sparse_matrix.h"

using quorvane::Complex;
using quorvane::SparseMatrix;
using quorvane::Triplet;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool same_bits(Complex a, Complex b) {
    return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
           std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

std::string show_entries(const std::vector<Triplet>& entries) {
    std::string s;
    for (const Triplet& t : entries)
        s.append("(").append(std::to_string(t.row)).append(",").append(std::to_string(t.col)).append(")=")
            .append(quorvane_test::show(t.value)).append(" ");
    return s.empty() ? "(none)" : s;
}

// The stored entries in CSC order, as (row, col, value).
std::vector<Triplet> stored(const SparseMatrix& m) {
    std::vector<Triplet> out;
    for (std::uint64_t j = 0; j < m.ncols; ++j)
        for (std::uint64_t p = m.col_ptr[j]; p < m.col_ptr[j + 1]; ++p) out.push_back({m.row_indices[p], j, m.values[p]});
    return out;
}

// Shape, column pointers and every stored entry equal, values bit for bit.
void expect_matrix(const SparseMatrix& m, std::uint64_t rows, std::uint64_t cols, const std::vector<Triplet>& want,
                   const std::string& label) {
    bool ok = m.nrows == rows && m.ncols == cols && m.col_ptr.size() == cols + 1 && m.col_ptr[0] == 0 &&
              m.row_indices.size() == m.nnz() && m.values.size() == m.nnz();
    for (std::uint64_t j = 0; ok && j < cols; ++j) ok = m.col_ptr[j] <= m.col_ptr[j + 1];
    const std::vector<Triplet> got = ok ? stored(m) : std::vector<Triplet>{};
    ok = ok && got.size() == want.size();
    for (std::size_t k = 0; ok && k < want.size(); ++k)
        ok = got[k].row == want[k].row && got[k].col == want[k].col && same_bits(got[k].value, want[k].value);
    if (!ok) {
        quorvane_test::report(__FILE__, __LINE__,
                              label + ": got " + std::to_string(m.nrows) + "x" + std::to_string(m.ncols) + " " +
                                  show_entries(got) + " want " + std::to_string(rows) + "x" + std::to_string(cols) +
                                  " " + show_entries(want));
    }
}

// Every constructed matrix: rows strictly increasing and in range, no stored zero.
void expect_invariants(const SparseMatrix& m, const std::string& label) {
    bool ok = m.col_ptr.size() == m.ncols + 1 && m.col_ptr[0] == 0 && m.row_indices.size() == m.nnz() &&
              m.values.size() == m.nnz();
    for (std::uint64_t j = 0; ok && j < m.ncols; ++j) {
        ok = m.col_ptr[j] <= m.col_ptr[j + 1];
        for (std::uint64_t p = m.col_ptr[j]; ok && p < m.col_ptr[j + 1]; ++p)
            ok = m.row_indices[p] < m.nrows && !quorvane::is_zero(m.values[p]) &&
                 (p == m.col_ptr[j] || m.row_indices[p - 1] < m.row_indices[p]);
    }
    if (!ok) quorvane_test::report(__FILE__, __LINE__, label + ": invariant broken: " + show_entries(stored(m)));
}

SparseMatrix from(std::uint64_t rows, std::uint64_t cols, std::vector<Triplet> t) {
    return quorvane::from_triplets(rows, cols, std::move(t));
}

// A small 3 x 3 matrix holding a -0.0 part in its stored values (column maps copy values as they are).
SparseMatrix sample() {
    return quorvane::from_column_maps(
        3, 3, {{{0, {1, 2}}, {2, {-3, 0.5}}}, {{1, {0, -4}}}, {{0, {5, 0}}, {2, {-0.0, 7}}}});
}

}  // namespace

// ---- construction -----------------------------------------------------------

TEST_CASE("from_triplets: zero dropping, summation in list order, sorting") {
    struct Case {
        const char* name;
        std::uint64_t rows, cols;
        std::vector<Triplet> in;
        std::vector<Triplet> want;
    };
    const std::vector<Case> cases = {
        {"empty list", 3, 2, {}, {}},
        {"0 x 0", 0, 0, {}, {}},
        {"a and -a cancel, not stored", 3, 2, {{2, 1, {1.5, -2}}, {2, 1, {-1.5, 2}}}, {}},
        {"a and b summed", 3, 2, {{2, 1, {1.5, -2}}, {2, 1, {0.25, 3}}}, {{2, 1, {1.75, 1}}}},
        {"(-0.0, 0.0) skipped, NaN kept", 2, 2, {{0, 0, {-0.0, 0.0}}, {1, 1, {kNan, 0.0}}, {0, 1, {0.0, kNan}}},
         {{0, 1, {0.0, kNan}}, {1, 1, {kNan, 0.0}}}},
        // ((0 + 1e16) + 1) + -1e16 is 0, whereas (1e16 + -1e16) + 1 is 1: the list order decides.
        {"duplicates summed in list order",
         4,
         2,
         {{1, 0, {1e16, 0}}, {3, 1, {1e16, 0}}, {1, 0, {1, 0}}, {3, 1, {-1e16, 0}}, {1, 0, {-1e16, 0}}, {3, 1, {1, 0}}},
         {{3, 1, {1, 0}}}},
        {"unsorted triplets come out sorted",
         4,
         3,
         {{3, 2, {1, 0}}, {0, 2, {2, 0}}, {2, 0, {3, 0}}, {1, 2, {4, 0}}, {0, 0, {5, 0}}},
         {{0, 0, {5, 0}}, {2, 0, {3, 0}}, {0, 2, {2, 0}}, {1, 2, {4, 0}}, {3, 2, {1, 0}}}},
        // The first contribution is added to 0 + 0i, which turns a -0.0 part into +0.0,
        // in a column that is already ordered and in one that needs sorting.
        {"first contribution added to +0",
         3,
         2,
         {{1, 0, {-0.0, 1}}, {2, 1, {-0.0, 2}}, {0, 1, {3, -0.0}}},
         {{1, 0, {0.0, 1}}, {0, 1, {3, 0.0}}, {2, 1, {0.0, 2}}}},
    };
    for (const Case& c : cases) {
        const SparseMatrix m = from(c.rows, c.cols, c.in);
        expect_matrix(m, c.rows, c.cols, c.want, c.name);
        expect_invariants(m, c.name);
    }
}

TEST_CASE("from_triplets: index assertions run in list order, before the zero skip") {
    CHECK_INTERNAL_ERROR(from(2, 2, {{2, 0, {1, 0}}}), "assertion failed: row < rows");
    CHECK_INTERNAL_ERROR(from(2, 2, {{0, 2, {1, 0}}}), "assertion failed: col < cols");
    CHECK_INTERNAL_ERROR(from(2, 2, {{0, 0, {1, 0}}, {0, 5, {0, 0}}}), "assertion failed: col < cols");
    CHECK_INTERNAL_ERROR(from(2, 2, {{7, 7, {1, 0}}}), "assertion failed: row < rows");
    CHECK_INTERNAL_ERROR(from(2, 2, {{0, 3, {1, 0}}, {3, 0, {1, 0}}}), "assertion failed: col < cols");
    CHECK_INTERNAL_ERROR(from(0, 0, {{0, 0, {0, 0}}}), "assertion failed: row < rows");
}

TEST_CASE("from_column_maps: values copied bit for bit, zeros dropped, map count and order checked") {
    std::vector<quorvane::ColumnMap> maps = {{{0, {-0.0, 1}}, {2, {0, 0}}, {3, {kNan, 0}}}, {}, {{1, {-0.0, -0.0}}}};
    expect_matrix(quorvane::from_column_maps(4, 3, maps), 4, 3, {{0, 0, {-0.0, 1}}, {3, 0, {kNan, 0}}},
                  "maps with zeros");
    CHECK_INTERNAL_ERROR(quorvane::from_column_maps(4, 2, {{}}), "assertion failed: maps.size() == cols (left: 1, right: 2)");
    CHECK_INTERNAL_ERROR(quorvane::from_column_maps(4, 1, {{{2, {1, 0}}, {1, {1, 0}}}}),
                         "assertion failed: column map rows strictly increasing");
}

TEST_CASE("column_entries: the stretch of one column, index stops past the end") {
    const SparseMatrix m = sample();
    const quorvane::ColumnEntries c0 = quorvane::column_entries(m, 0);
    CHECK_EQ(c0.rows.size(), 2u);
    CHECK_EQ(c0.values.size(), 2u);
    CHECK_EQ(c0.rows[1], 2u);
    CHECK_COMPLEX_EQ(c0.values[1], (Complex{-3, 0.5}));
    CHECK_EQ(quorvane::column_entries(m, 1).rows[0], 1u);
    CHECK_INTERNAL_ERROR(quorvane::column_entries(m, 3), "index out of range: the len is 4 but the index is 4");
    CHECK_INTERNAL_ERROR(quorvane::column_entries(m, 9), "index out of range: the len is 4 but the index is 9");
    CHECK_INTERNAL_ERROR(quorvane::column_entries(SparseMatrix{}, 0),
                         "index out of range: the len is 1 but the index is 1");
}

TEST_CASE("diagonal: zero values left out") {
    expect_matrix(quorvane::diagonal({}), 0, 0, {}, "empty");
    const std::vector<Complex> d = {{1, 0}, {-0.0, 0}, {2, -0.0}};
    expect_matrix(quorvane::diagonal(d), 3, 3, {{0, 0, {1, 0}}, {2, 2, {2, 0}}}, "[1, 0, 2]");
}

TEST_CASE("shifted_diagonal: A - sigma*I") {
    const Complex sigma{0.5, -2};
    // Off-diagonal entries only: -sigma lands on every diagonal position, computed as 0 - sigma.
    const SparseMatrix off = from(3, 3, {{1, 0, {4, 0}}, {0, 2, {-1, 1}}});
    expect_matrix(quorvane::shifted_diagonal(off, sigma), 3, 3,
                  {{0, 0, {-0.5, 2}}, {1, 0, {4, 0}}, {1, 1, {-0.5, 2}}, {0, 2, {-1, 1}}, {2, 2, {-0.5, 2}}},
                  "empty diagonal");
    // sigma = 0 returns A unchanged, -0.0 parts of stored values included.
    const SparseMatrix a = sample();
    expect_matrix(quorvane::shifted_diagonal(a, {0, 0}), 3, 3, stored(a), "sigma = 0");
    // A diagonal entry equal to sigma vanishes.
    expect_matrix(quorvane::shifted_diagonal(a, {1, 2}), 3, 3,
                  {{2, 0, {-3, 0.5}}, {1, 1, {-1, -6}}, {0, 2, {5, 0}}, {2, 2, {-1, 5}}}, "diagonal equal to sigma");
    // Explicit zeros of a scaled matrix are dropped.
    expect_matrix(quorvane::shifted_diagonal(quorvane::scale(a, {0, 0}), {0, 0}), 3, 3, {}, "scaled by zero");
    CHECK_INTERNAL_ERROR(quorvane::shifted_diagonal(from(2, 3, {}), sigma),
                         "assertion failed: A.nrows == A.ncols (left: 2, right: 3)");
}

// ---- algebra ----------------------------------------------------------------

TEST_CASE("add, sub and scale: cancellation, explicit zeros, complex negation") {
    const SparseMatrix a = sample();
    const SparseMatrix minus_a = quorvane::scale(a, {-1, 0});
    expect_matrix(quorvane::add(a, minus_a), 3, 3, {}, "A + (-A)");
    expect_matrix(quorvane::sub(a, a), 3, 3, {}, "A - A");

    // scale keeps the structure, zeros included; add then drops them.
    const SparseMatrix zero_a = quorvane::scale(a, {0, 0});
    CHECK_EQ(zero_a.nnz(), a.nnz());
    CHECK(zero_a.row_indices == a.row_indices && zero_a.col_ptr == a.col_ptr);
    const SparseMatrix b = from(3, 3, {{1, 0, {2, 0}}, {1, 1, {0, 3}}});
    expect_matrix(quorvane::add(zero_a, b), 3, 3, stored(b), "0*A + B");

    // Entries present in both: (0 + a) + b; in one only: 0 + a, so -0.0 parts become +0.0.
    expect_matrix(quorvane::add(a, b), 3, 3,
                  {{0, 0, {1, 2}}, {1, 0, {2, 0}}, {2, 0, {-3, 0.5}}, {1, 1, {0, -1}}, {0, 2, {5, 0}}, {2, 2, {0.0, 7}}},
                  "A + B");

    // The scale product is the plain complex product: (inf + 0i)*(-1 + 0i) = (-inf, inf*0 + 0*(-1)) = (-inf, NaN).
    const SparseMatrix inf = from(1, 1, {{0, 0, {kInf, 0}}});
    const Complex negated = quorvane::sub(from(1, 1, {}), inf).values.at(0);
    CHECK(negated.re == -kInf && std::isnan(negated.im));
    const Complex scaled = quorvane::scale(inf, {2, 0}).values.at(0);
    CHECK(scaled.re == kInf && std::isnan(scaled.im));

    CHECK_INTERNAL_ERROR(quorvane::add(a, from(3, 2, {})),
                         "assertion failed: (A.nrows, A.ncols) == (B.nrows, B.ncols) (left: (3, 3), right: (3, 2))");
    CHECK_INTERNAL_ERROR(quorvane::sub(from(2, 3, {}), a),
                         "assertion failed: (A.nrows, A.ncols) == (B.nrows, B.ncols) (left: (2, 3), right: (3, 3))");
}

TEST_CASE("matmul: empty inner dimension, cancellation, row scaling by a diagonal") {
    expect_matrix(quorvane::matmul(from(4, 0, {}), from(0, 3, {})), 4, 3, {}, "4x0 * 0x3");
    // ((0 + 1e16) + 1) + (-1e16) = 0 in k order: the entry is not stored.
    const SparseMatrix row = from(1, 3, {{0, 0, {1e16, 0}}, {0, 1, {1, 0}}, {0, 2, {-1e16, 0}}});
    const SparseMatrix ones = from(3, 2, {{0, 0, {1, 0}}, {1, 0, {1, 0}}, {2, 0, {1, 0}}, {1, 1, {1, 0}}});
    expect_matrix(quorvane::matmul(row, ones), 1, 2, {{0, 1, {1, 0}}}, "cancelling products");
    // diag(d)*B scales row i of B by d(i).
    const std::vector<Complex> d = {{2, 0}, {0, 1}, {0, 0}};
    expect_matrix(quorvane::matmul(quorvane::diagonal(d), sample()), 3, 3,
                  {{0, 0, {2, 4}}, {1, 1, {4, 0}}, {0, 2, {10, 0}}}, "diag * B");
    CHECK_INTERNAL_ERROR(quorvane::matmul(from(2, 3, {}), from(2, 3, {})),
                         "assertion failed: A.ncols == B.nrows (left: 3, right: 2)");
}

TEST_CASE("matvec: zero x entries skip their column, NaN matrix values included") {
    const SparseMatrix nan = from(2, 2, {{0, 0, {kNan, 0}}, {1, 0, {kInf, 0}}, {1, 1, {1, 2}}});
    const std::vector<Complex> zeros = {{0, 0}, {-0.0, 0}};
    const std::vector<Complex> y0 = quorvane::matvec(nan, zeros);
    CHECK_EQ(y0.size(), 2u);
    for (const Complex& v : y0) CHECK(same_bits(v, {0, 0}));
    const std::vector<Complex> x = {{0, 0}, {1, -1}};
    const std::vector<Complex> y = quorvane::matvec(nan, x);
    CHECK(same_bits(y.at(0), {0, 0}));
    CHECK_COMPLEX_EQ(y.at(1), (Complex{3, 1}));
    CHECK_EQ(quorvane::matvec(from(3, 0, {}), {}).size(), 3u);
    CHECK_INTERNAL_ERROR(quorvane::matvec(nan, std::vector<Complex>(3)),
                         "assertion failed: x.size() == A.ncols (left: 3, right: 2)");
}

// ---- block joins ------------------------------------------------------------

TEST_CASE("block_2x2: layout and the four size checks in order") {
    const SparseMatrix e = from(2, 2, {});
    expect_matrix(quorvane::block_2x2(e, e, e, e), 4, 4, {}, "four empty blocks");

    const SparseMatrix tl = from(1, 2, {{0, 1, {1, 0}}});
    const SparseMatrix tr = from(1, 1, {{0, 0, {2, 0}}});
    const SparseMatrix bl = from(2, 2, {{1, 0, {3, 0}}, {0, 1, {-0.0, 4}}});
    const SparseMatrix br = from(2, 1, {{0, 0, {5, 0}}, {1, 0, {6, 0}}});
    expect_matrix(quorvane::block_2x2(tl, tr, bl, br), 3, 3,
                  {{2, 0, {3, 0}}, {0, 1, {1, 0}}, {1, 1, {0, 4}}, {0, 2, {2, 0}}, {1, 2, {5, 0}}, {2, 2, {6, 0}}},
                  "layout");

    const SparseMatrix m23 = from(2, 3, {}), m31 = from(3, 1, {}), m21 = from(2, 1, {}), m11 = from(1, 1, {});
    CHECK_INTERNAL_ERROR(quorvane::block_2x2(m23, m31, m23, m31),
                         "assertion failed: TL.nrows == TR.nrows (left: 2, right: 3)");
    CHECK_INTERNAL_ERROR(quorvane::block_2x2(m23, m21, m23, m11),
                         "assertion failed: BL.nrows == BR.nrows (left: 2, right: 1)");
    CHECK_INTERNAL_ERROR(quorvane::block_2x2(m23, m21, m21, m21),
                         "assertion failed: TL.ncols == BL.ncols (left: 3, right: 1)");
    CHECK_INTERNAL_ERROR(quorvane::block_2x2(m21, m23, m21, m21),
                         "assertion failed: TR.ncols == BR.ncols (left: 3, right: 1)");
}

TEST_CASE("block_grid: layout, copy of a single block, every assertion") {
    const SparseMatrix a = sample();
    // A single block comes back as a copy, its values passed through 0 + v (the -0.0 part turns +0.0).
    const std::vector<Triplet> a_plus_zero = {
        {0, 0, {1, 2}}, {2, 0, {-3, 0.5}}, {1, 1, {0, -4}}, {0, 2, {5, 0}}, {2, 2, {0.0, 7}}};
    expect_matrix(quorvane::block_grid({{&a}}), 3, 3, a_plus_zero, "single block");
    const SparseMatrix e12 = from(1, 2, {}), e31 = from(3, 1, {});
    const SparseMatrix c = from(1, 1, {{0, 0, {9, 0}}});
    // [[a, e31], [bottom, c]] as a 4 x 4 matrix.
    const SparseMatrix bottom = from(1, 3, {{0, 2, {8, 0}}});
    expect_matrix(quorvane::block_grid({{&a, &e31}, {&bottom, &c}}), 4, 4,
                  {{0, 0, {1, 2}}, {2, 0, {-3, 0.5}}, {1, 1, {0, -4}}, {0, 2, {5, 0}}, {2, 2, {0.0, 7}},
                   {3, 2, {8, 0}}, {3, 3, {9, 0}}},
                  "2 x 2 grid");
    const SparseMatrix two_by_two = quorvane::block_2x2(a, e31, bottom, c);
    expect_matrix(quorvane::block_grid({{&a, &e31}, {&bottom, &c}}), 4, 4, stored(two_by_two), "grid == block_2x2");

    // A hand-built block with unordered, repeated and out-of-range rows is joined exactly as its
    // shifted triplets would be: sorted, summed in list order, colliding with the block below.
    SparseMatrix unordered;
    unordered.nrows = 2;
    unordered.ncols = 1;
    unordered.col_ptr = {0, 4};
    unordered.row_indices = {1, 0, 2, 1};
    unordered.values = {{1, 0}, {2, 0}, {8, 0}, {3, 0}};
    const SparseMatrix low = from(1, 1, {{0, 0, {4, 0}}});
    expect_matrix(quorvane::block_grid({{&unordered}, {&low}}), 3, 1, {{0, 0, {2, 0}}, {1, 0, {4, 0}}, {2, 0, {12, 0}}},
                  "unordered block");

    CHECK_INTERNAL_ERROR(quorvane::block_grid({}), "assertion failed: !blocks.is_empty()");
    CHECK_INTERNAL_ERROR(quorvane::block_grid({{}}), "assertion failed: !blocks[0].is_empty()");
    CHECK_INTERNAL_ERROR(quorvane::block_grid({{&c, &c}, {&c, &c, &c}}),
                         "assertion failed: every block row has block_cols blocks");
    CHECK_INTERNAL_ERROR(quorvane::block_grid({{&c, &c}, {&c}}),
                         "assertion failed: every block row has block_cols blocks");
    CHECK_INTERNAL_ERROR(quorvane::block_grid({{&c, &c}, {&e12, &c}}),
                         "assertion failed: block ncols == block column width (left: 2, right: 1)");
    CHECK_INTERNAL_ERROR(quorvane::block_grid({{&c, &c}, {&e31, &c}}),
                         "assertion failed: block nrows == block row height (left: 1, right: 3)");
}

// ---- randomized cross-check against dense references -------------------------

namespace {

struct Dense {
    std::uint64_t rows = 0, cols = 0;
    std::vector<Complex> v;        // column major
    std::vector<unsigned char> s;  // 1 where the sparse matrix stores an entry
    Complex at(std::uint64_t i, std::uint64_t j) const { return v[j * rows + i]; }
};

Dense to_dense(const SparseMatrix& m) {
    Dense d{m.nrows, m.ncols, std::vector<Complex>(m.nrows * m.ncols), std::vector<unsigned char>(m.nrows * m.ncols)};
    for (const Triplet& t : stored(m)) {
        d.v[t.col * d.rows + t.row] = t.value;
        d.s[t.col * d.rows + t.row] = 1;
    }
    return d;
}

// The entries of a dense result that are not zero, in CSC order.
std::vector<Triplet> nonzero_entries(const std::vector<Complex>& v, std::uint64_t rows, std::uint64_t cols) {
    std::vector<Triplet> out;
    for (std::uint64_t j = 0; j < cols; ++j)
        for (std::uint64_t i = 0; i < rows; ++i)
            if (!quorvane::is_zero(v[j * rows + i])) out.push_back({i, j, v[j * rows + i]});
    return out;
}

// Small integers (so that cancellations happen), fractions and a few signed zeros.
Complex random_value(std::mt19937_64& rng) {
    const double parts[] = {-2, -1, -0.0, 0, 1, 2, 3, 0.1, -0.7, 1e16};
    return {parts[rng() % 10], parts[rng() % 10]};
}

SparseMatrix random_matrix(std::mt19937_64& rng, std::uint64_t rows, std::uint64_t cols) {
    std::vector<Triplet> t;
    const std::uint64_t count = rows * cols == 0 ? 0 : rng() % (2 * rows * cols + 1);
    for (std::uint64_t k = 0; k < count; ++k) t.push_back({rng() % rows, rng() % cols, random_value(rng)});
    SparseMatrix m = from(rows, cols, std::move(t));
    return rng() % 5 == 0 ? quorvane::scale(m, {0, 0}) : m;  // sometimes explicit zeros
}

}  // namespace

TEST_CASE("randomized: add, sub, matmul, matvec and block_grid equal dense references bit for bit") {
    std::mt19937_64 rng(20240611);
    for (int trial = 0; trial < 300; ++trial) {
        const std::uint64_t m = rng() % 5, k = rng() % 5, n = rng() % 5;
        const SparseMatrix a = random_matrix(rng, m, k), b = random_matrix(rng, k, n), c = random_matrix(rng, m, k);
        const Dense da = to_dense(a), db = to_dense(b), dc = to_dense(c);
        const std::string id = "trial " + std::to_string(trial);

        // C(i, j) = sum over stored A(i, p), B(p, j) with p ascending, from 0 + 0i.
        std::vector<Complex> prod(m * n);
        for (std::uint64_t j = 0; j < n; ++j)
            for (std::uint64_t i = 0; i < m; ++i)
                for (std::uint64_t p = 0; p < k; ++p)
                    if (da.s[p * m + i] && db.s[j * k + p]) prod[j * m + i] += da.at(i, p) * db.at(p, j);
        const SparseMatrix ab = quorvane::matmul(a, b);
        expect_matrix(ab, m, n, nonzero_entries(prod, m, n), id + " matmul");
        expect_invariants(ab, id + " matmul");

        // (0 + A(i, j)) + B(i, j) over the stored entries; sub adds B*(-1 + 0i).
        std::vector<Complex> sum(m * k), diff(m * k);
        for (std::uint64_t p = 0; p < m * k; ++p) {
            if (da.s[p]) {
                sum[p] += da.v[p];
                diff[p] += da.v[p];
            }
            if (dc.s[p]) {
                sum[p] += dc.v[p];
                diff[p] += dc.v[p] * Complex{-1, 0};
            }
        }
        expect_matrix(quorvane::add(a, c), m, k, nonzero_entries(sum, m, k), id + " add");
        expect_matrix(quorvane::sub(a, c), m, k, nonzero_entries(diff, m, k), id + " sub");

        // y(i) = sum over j ascending with x(j) != 0 of A(i, j)*x(j).
        std::vector<Complex> x(k);
        for (Complex& z : x) z = rng() % 3 == 0 ? Complex{} : random_value(rng);
        std::vector<Complex> y(m);
        for (std::uint64_t j = 0; j < k; ++j)
            for (std::uint64_t i = 0; i < m; ++i)
                if (!quorvane::is_zero(x[j]) && da.s[j * m + i]) y[i] += da.at(i, j) * x[j];
        const std::vector<Complex> got = quorvane::matvec(a, x);
        bool same = got.size() == y.size();
        for (std::size_t i = 0; same && i < y.size(); ++i) same = same_bits(got[i], y[i]);
        if (!same) quorvane_test::report(__FILE__, __LINE__, id + " matvec differs");

        // The grid [[A, C], [C, A]]: every stored value lands at its shifted place as 0 + v.
        std::vector<Complex> grid(4 * m * k);
        auto place = [&](const Dense& d, std::uint64_t r0, std::uint64_t c0) {
            for (std::uint64_t j = 0; j < d.cols; ++j)
                for (std::uint64_t i = 0; i < d.rows; ++i)
                    if (d.s[j * d.rows + i]) grid[(j + c0) * 2 * m + i + r0] = Complex{} + d.at(i, j);
        };
        place(da, 0, 0), place(dc, 0, k), place(dc, m, 0), place(da, m, k);
        const SparseMatrix g = quorvane::block_grid({{&a, &c}, {&c, &a}});
        expect_matrix(g, 2 * m, 2 * k, nonzero_entries(grid, 2 * m, 2 * k), id + " block_grid");
        expect_invariants(g, id + " block_grid");
    }
}

QUORVANE_TEST_MAIN()
