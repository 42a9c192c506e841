// src/eigensolve/sparse_lu.cpp: left-looking sparse LU (P*S = L*U) and its solve.
//
// Column k of the factors is x = L \ S(:,k) restricted to the reach of the
// nonzeros of S(:,k) in the graph of L: row r leads to the rows of L column
// pivot(r) once r has been chosen as a pivot.  The reach in topological order
// is exactly the order in which the sparse triangular solve may run, so the
// work of a column is proportional to its flops plus the size of its reach.
#include "sparse_lu.h"

#include <cstddef>

#include "../sparse_matrix/internal_error.h"
#include "lu_solve.h"

namespace quorvane {
namespace {

const char* const kIncompletePivots = "sparse LU failed to find a complete pivot set";

// Work arrays of one factorisation, allocated once and reused by every column.
// Between columns x is all zero and no node is marked.
struct LuWork {
    std::vector<Complex> x;              // dense accumulator of the current column
    std::vector<unsigned char> marked;   // search marks, cleared over the reach after each search
    std::vector<std::uint64_t> stack;    // nodes on the search stack
    std::vector<std::uint64_t> resume;   // per stack slot: next successor position to look at
    std::vector<std::uint64_t> reach;    // output of the search, filled from the back
    std::size_t top = 0;                 // reach is reach[top .. n)

    explicit LuWork(std::uint64_t n) : x(n), marked(n, 0), stack(n), resume(n), reach(n), top(n) {}
};

// Depth-first search from `start` without recursion: the explicit stack holds
// each open node with the position in its successor list where it resumes.  A
// node is finished when all its successors are, and is then put in front of
// the reach, so the reach lists every node before all the nodes it leads to.
void search_from(std::uint64_t start, const std::vector<std::vector<LuEntry>>& l,
                 const std::vector<std::optional<std::uint64_t>>& pivot, LuWork& w) {
    std::size_t depth = 1;
    w.stack[0] = start;
    w.resume[0] = 0;
    w.marked[start] = 1;
    while (depth > 0) {
        const std::uint64_t node = w.stack[depth - 1];
        bool descended = false;
        if (pivot[node]) {
            const std::vector<LuEntry>& successors = l[*pivot[node]];
            for (std::size_t pos = w.resume[depth - 1]; pos < successors.size(); ++pos) {
                const std::uint64_t next = successors[pos].first;
                if (w.marked[next]) continue;
                w.resume[depth - 1] = pos + 1;
                w.marked[next] = 1;
                w.stack[depth] = next;
                w.resume[depth] = 0;
                ++depth;
                descended = true;
                break;
            }
        }
        if (!descended) {
            --depth;
            w.reach[--w.top] = node;
        }
    }
}

}  // namespace

Result<SparseLu> SparseLu::factor(const SparseMatrix& matrix) {
    if (matrix.nrows != matrix.ncols) return Error{"LU factorization requires a square matrix"};
    const std::uint64_t n = matrix.nrows;

    SparseLu lu;
    lu.n = n;
    lu.l.resize(n);
    lu.u.resize(n);
    lu.pivot.assign(n, std::nullopt);
    LuWork w(n);

    for (std::uint64_t k = 0; k < n; ++k) {
        const ColumnEntries col = column_entries(matrix, k);

        // --- reach of S(:,k) in the graph of L, topologically ordered
        w.top = n;
        for (const std::uint64_t r : col.rows) {
            if (!w.marked[r]) search_from(r, lu.l, lu.pivot, w);
        }
        for (std::size_t p = w.top; p < n; ++p) w.marked[w.reach[p]] = 0;

        // --- x = L \ S(:,k) over the reach
        for (std::size_t p = 0; p < col.rows.size(); ++p) w.x[col.rows[p]] = col.values[p];
        for (std::size_t p = w.top; p < n; ++p) {
            const std::uint64_t r = w.reach[p];
            if (!lu.pivot[r]) continue;
            const Complex xr = w.x[r];
            for (const LuEntry& e : lu.l[*lu.pivot[r]]) w.x[e.first] -= e.second * xr;
        }

        // --- pivot: largest |x| among free rows, later in reach order on ties,
        //     row k itself when it is free and at least as large.  Comparisons
        //     with a NaN magnitude are false, so NaN never stops the scan.
        bool have_candidate = false;
        std::uint64_t candidate = 0;
        double largest = 0.0;
        std::uint64_t free_rows = 0;
        for (std::size_t p = w.top; p < n; ++p) {
            const std::uint64_t r = w.reach[p];
            if (lu.pivot[r]) continue;
            ++free_rows;
            const double magnitude = abs(w.x[r]);
            if (!have_candidate || magnitude >= largest) {
                have_candidate = true;
                candidate = r;
                largest = magnitude;
            }
        }
        if (!have_candidate) return Error{kIncompletePivots};
        const std::uint64_t pivot_row = (!lu.pivot[k] && abs(w.x[k]) >= largest) ? k : candidate;
        const Complex d = w.x[pivot_row];

        // --- U(:,k): rows already pivoted, in reach order, then the diagonal
        const std::uint64_t reach_size = n - w.top;
        std::vector<LuEntry>& ucol = lu.u[k];
        ucol.reserve(reach_size - free_rows + 1);
        for (std::size_t p = w.top; p < n; ++p) {
            const std::uint64_t r = w.reach[p];
            if (lu.pivot[r]) ucol.emplace_back(*lu.pivot[r], w.x[r]);
        }
        ucol.emplace_back(k, d);
        lu.pivot[pivot_row] = k;

        // --- L(:,k) = x / d over the rows still free (numbered as rows of S for now)
        std::uint64_t l_count = 0;
        for (std::size_t p = w.top; p < n; ++p) {
            if (!lu.pivot[w.reach[p]]) ++l_count;
        }
        std::vector<LuEntry>& lcol = lu.l[k];
        lcol.reserve(l_count);
        for (std::size_t p = w.top; p < n; ++p) {
            const std::uint64_t r = w.reach[p];
            if (!lu.pivot[r]) lcol.emplace_back(r, divide(w.x[r], d));
        }

        for (std::size_t p = w.top; p < n; ++p) w.x[w.reach[p]] = Complex{};
    }

    for (const std::optional<std::uint64_t>& p : lu.pivot) {
        if (!p) return Error{kIncompletePivots};
    }
    // Rows of L become pivot positions, so that L is lower triangular in P*S = L*U.
    for (std::vector<LuEntry>& lcol : lu.l) {
        for (LuEntry& e : lcol) e.first = *lu.pivot[e.first];
    }
    return lu;
}

Status SparseLu::solve_into(const SparseLu& lu, std::span<const Complex> b, std::span<Complex> y) {
    if (b.size() != lu.n) return Error{"right-hand side length does not match LU size"};
    check_eq(y.size(), lu.n, "solve output length == LU size");
    const std::uint64_t n = lu.n;

    // y = P*b; the pivot map is a bijection, so every element is written.
    for (std::uint64_t i = 0; i < n; ++i) y[*lu.pivot[i]] = b[i];
    // y = L \ y, unit diagonal, by columns.
    for (std::uint64_t j = 0; j < n; ++j) {
        const Complex yj = y[j];
        for (const LuEntry& e : lu.l[j]) y[e.first] -= e.second * yj;
    }
    // y = U \ y, by columns from the last; the diagonal is the last entry of a column.
    for (std::uint64_t j = n; j-- > 0;) {
        const std::vector<LuEntry>& ucol = lu.u[j];
        y[j] = divide(y[j], ucol.back().second);
        const Complex yj = y[j];
        for (std::size_t p = ucol.size() - 1; p-- > 0;) y[ucol[p].first] -= ucol[p].second * yj;
    }
    return ok_status();
}

Result<std::vector<Complex>> SparseLu::solve(const SparseLu& lu, std::span<const Complex> b) {
    return solve_into_new_vector(lu, b);
}

}  // namespace quorvane
