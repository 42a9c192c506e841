// src/eigensolve/candidates.cpp: eigenvalue mapping, normalisation and ranking
// of shift-invert candidates.
#include "candidates.h"

#include <cmath>
#include <cstddef>
#include <utility>

namespace quorvane {
namespace {

// a before b: nearer to sigma; on equal or unordered (NaN) distances, smaller residual.
bool ranks_before(const EigenCandidate& a, double distance_a, const EigenCandidate& b, double distance_b) {
    if (distance_a < distance_b) return true;
    if (distance_b < distance_a) return false;
    return a.residual < b.residual;
}

}  // namespace

// Bottom-up merge sort by ranks_before.  Written out because the order is not
// a strict weak ordering once NaN distances appear, which the library sorts do
// not permit; a merge that takes from the right run only when its element
// ranks strictly before keeps delivery order for every tie.
void sort_candidates(std::vector<EigenCandidate>& candidates, Complex shift) {
    const std::size_t count = candidates.size();
    std::vector<double> distance(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Complex e = candidates[i].eigenvalue;
        distance[i] = std::hypot(e.re - shift.re, e.im - shift.im);
    }
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::vector<std::size_t> merged(count);
    for (std::size_t width = 1; width < count; width *= 2) {
        for (std::size_t lo = 0; lo < count; lo += 2 * width) {
            const std::size_t mid = lo + width < count ? lo + width : count;
            const std::size_t hi = lo + 2 * width < count ? lo + 2 * width : count;
            std::size_t left = lo;
            std::size_t right = mid;
            std::size_t out = lo;
            while (left < mid && right < hi) {
                const std::size_t a = order[left];
                const std::size_t b = order[right];
                if (ranks_before(candidates[b], distance[b], candidates[a], distance[a])) {
                    merged[out++] = b;
                    ++right;
                } else {
                    merged[out++] = a;
                    ++left;
                }
            }
            while (left < mid) merged[out++] = order[left++];
            while (right < hi) merged[out++] = order[right++];
        }
        order.swap(merged);
    }
    std::vector<EigenCandidate> sorted;
    sorted.reserve(count);
    for (const std::size_t i : order) sorted.push_back(std::move(candidates[i]));
    candidates = std::move(sorted);
}

Complex shift_invert_eigenvalue(Complex nu, Complex shift) {
    const double m2 = nu.re * nu.re + nu.im * nu.im;
    return Complex{nu.re / m2, -nu.im / m2} + shift;
}

void normalize_in_place(std::span<Complex> v) {
    double s = 0.0;
    for (const Complex& z : v) s += norm_sq(z);
    if (!(s > 0.0)) return;
    const double inv = 1.0 / std::sqrt(s);
    for (Complex& z : v) z = scale_real(z, inv);
}

}  // namespace quorvane
