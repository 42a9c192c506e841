// tests/cpp/check.h: a minimal test runner for the C++ unit tests.
//
// Each test file defines cases with TEST_CASE("name") { ... } and ends with
// QUORVANE_TEST_MAIN().  A failed CHECK prints the case, the expression and
// the location and marks the case failed; the program exits non-zero when
// any case failed and prints "N passed, M failed".
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sparse_matrix/complex.h"
#include "sparse_matrix/internal_error.h"

namespace quorvane_test {

struct Case {
    const char* name;
    std::function<void()> body;
};

inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

inline int& failures_in_case() {
    static int count = 0;
    return count;
}

struct Registrar {
    Registrar(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

inline void report(const char* file, int line, const std::string& what) {
    ++failures_in_case();
    std::fprintf(stderr, "  %s:%d: %s\n", file, line, what.c_str());
}

inline std::string show(quorvane::Complex z) {
    std::ostringstream out;
    out.precision(17);
    out << "(" << z.re << ", " << z.im << ")";
    return out.str();
}

inline int run_all() {
    int passed = 0;
    int failed = 0;
    for (const Case& c : registry()) {
        failures_in_case() = 0;
        try {
            c.body();
        } catch (const std::exception& e) {
            report(__FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
        }
        if (failures_in_case() == 0) {
            ++passed;
        } else {
            ++failed;
            std::fprintf(stderr, "FAILED: %s\n", c.name);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace quorvane_test

#define QT_CONCAT_INNER(a, b) a##b
#define QT_CONCAT(a, b) QT_CONCAT_INNER(a, b)
#define TEST_CASE(name)                                                                              \
    static void QT_CONCAT(quorvane_case_, __LINE__)();                                               \
    static const ::quorvane_test::Registrar QT_CONCAT(quorvane_registrar_, __LINE__)(               \
        name, QT_CONCAT(quorvane_case_, __LINE__));                                                  \
    static void QT_CONCAT(quorvane_case_, __LINE__)()

#define CHECK(expr)                                                                   \
    do {                                                                              \
        if (!(expr)) ::quorvane_test::report(__FILE__, __LINE__, "CHECK(" #expr ")"); \
    } while (0)

// Checks equality and prints both sides (anything streamable).
#define CHECK_EQ(a, b)                                                                          \
    do {                                                                                        \
        const auto& qt_a = (a);                                                                 \
        const auto& qt_b = (b);                                                                 \
        if (!(qt_a == qt_b)) {                                                                  \
            std::ostringstream qt_out;                                                          \
            qt_out.precision(17);                                                               \
            qt_out << "CHECK_EQ(" #a ", " #b "): " << qt_a << " != " << qt_b;                   \
            ::quorvane_test::report(__FILE__, __LINE__, qt_out.str());                          \
        }                                                                                       \
    } while (0)

// |a - b| <= tol (reals).
#define CHECK_NEAR(a, b, tol)                                                                   \
    do {                                                                                        \
        const double qt_a = (a);                                                                \
        const double qt_b = (b);                                                                \
        if (!(std::fabs(qt_a - qt_b) <= (tol))) {                                               \
            std::ostringstream qt_out;                                                          \
            qt_out.precision(17);                                                               \
            qt_out << "CHECK_NEAR(" #a ", " #b "): " << qt_a << " vs " << qt_b << " tol " << (tol); \
            ::quorvane_test::report(__FILE__, __LINE__, qt_out.str());                          \
        }                                                                                       \
    } while (0)

// Both parts bitwise-equal as doubles (NaN never equal; use CHECK with isnan for NaN).
#define CHECK_COMPLEX_EQ(a, b)                                                                    \
    do {                                                                                          \
        const ::quorvane::Complex qt_a = (a);                                                     \
        const ::quorvane::Complex qt_b = (b);                                                     \
        if (!(qt_a.re == qt_b.re && qt_a.im == qt_b.im)) {                                        \
            ::quorvane_test::report(__FILE__, __LINE__,                                           \
                                    "CHECK_COMPLEX_EQ(" #a ", " #b "): " + ::quorvane_test::show(qt_a) + \
                                        " != " + ::quorvane_test::show(qt_b));                    \
        }                                                                                         \
    } while (0)

// The statement must throw quorvane::InternalError whose text equals `text`.
#define CHECK_INTERNAL_ERROR(statement, text)                                                     \
    do {                                                                                          \
        bool qt_thrown = false;                                                                   \
        try {                                                                                     \
            statement;                                                                            \
        } catch (const ::quorvane::InternalError& qt_e) {                                         \
            qt_thrown = true;                                                                     \
            if (std::string(qt_e.what()) != std::string(text)) {                                  \
                ::quorvane_test::report(__FILE__, __LINE__,                                       \
                                        std::string("wrong internal error: '") + qt_e.what() +    \
                                            "' expected '" + (text) + "'");                       \
            }                                                                                     \
        }                                                                                         \
        if (!qt_thrown) ::quorvane_test::report(__FILE__, __LINE__, "no InternalError from " #statement); \
    } while (0)

#define QUORVANE_TEST_MAIN() \
    int main() { return ::quorvane_test::run_all(); }
