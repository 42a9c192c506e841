// src/sparse_matrix/complex.h: the complex double of the whole core.
//
// Every product, reciprocal and quotient is written with the plain textbook
// formula: no scaling against overflow, no recovery of infinities, no test for
// a zero divisor.  The numerics of the solver are bit-exact by design, and the
// library versions (std::complex, C99 _Complex) take other paths on special
// values, so they are not used for arithmetic.
#pragma once

#include <cmath>

namespace quorvane {

struct Complex {
    double re = 0.0;
    double im = 0.0;
};

static_assert(sizeof(Complex) == 2 * sizeof(double), "Complex must be layout-compatible with double[2]");

inline Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline Complex& operator+=(Complex& a, Complex b) { a.re += b.re; a.im += b.im; return a; }
inline Complex& operator-=(Complex& a, Complex b) { a.re -= b.re; a.im -= b.im; return a; }

// (a.re*b.re - a.im*b.im, a.re*b.im + a.im*b.re)
inline Complex operator*(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline Complex conj(Complex z) { return {z.re, -z.im}; }
inline Complex negate(Complex z) { return {-z.re, -z.im}; }

// Squared modulus re^2 + im^2 (no scaling).
inline double norm_sq(Complex z) { return z.re * z.re + z.im * z.im; }
// Modulus through hypot, as every magnitude comparison of the core uses it.
inline double abs(Complex z) { return std::hypot(z.re, z.im); }

// A value is zero when both parts compare equal to 0.0: -0.0 is zero, NaN never is.
inline bool is_zero(Complex z) { return z.re == 0.0 && z.im == 0.0; }

// 1/z = (re, -im) / (re^2 + im^2).  A zero z gives NaN parts (0/0), not infinities.
inline Complex reciprocal(Complex z) {
    const double d = z.re * z.re + z.im * z.im;
    return {z.re / d, -z.im / d};
}

// u/w = ((a*c + b*d) + i*(b*c - a*d)) / (c^2 + d^2) for u = a + bi, w = c + di.
inline Complex divide(Complex u, Complex w) {
    const double d = w.re * w.re + w.im * w.im;
    return {(u.re * w.re + u.im * w.im) / d, (u.im * w.re - u.re * w.im) / d};
}

// Multiplication by a real factor, part by part.
inline Complex scale_real(Complex z, double s) { return {z.re * s, z.im * s}; }

}  // namespace quorvane
