// src/sparse_matrix/internal_error.h: violated internal preconditions.
//
// An InternalError abandons the whole call; the Python boundary turns it into
// the module's internal-error exception (a BaseException subclass).  Valid
// calls never meet one: the input checks keep them out.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvane {

class InternalError : public std::runtime_error {
public:
    explicit InternalError(const std::string& text) : std::runtime_error(text) {}
};

// Throws "assertion failed: <condition>" unless `holds`.
inline void check(bool holds, const char* condition) {
    if (!holds) throw InternalError(std::string("assertion failed: ") + condition);
}

// Equality assertion that shows both values:
// "assertion failed: <what> (left: <a>, right: <b>)".
inline void check_eq(std::uint64_t left, std::uint64_t right, const char* what) {
    if (left != right) {
        throw InternalError(std::string("assertion failed: ") + what + " (left: " + std::to_string(left) +
                            ", right: " + std::to_string(right) + ")");
    }
}

// Equality assertion on a pair of sizes (rows, cols), showing both pairs:
// "assertion failed: <what> (left: (<a.first>, <a.second>), right: (<b.first>, <b.second>))".
inline void check_eq(std::pair<std::uint64_t, std::uint64_t> left, std::pair<std::uint64_t, std::uint64_t> right,
                     const char* what) {
    if (left != right) {
        std::string text = std::string("assertion failed: ") + what;
        text.append(" (left: (").append(std::to_string(left.first)).append(", ");
        text.append(std::to_string(left.second)).append("), right: (").append(std::to_string(right.first));
        text.append(", ").append(std::to_string(right.second)).append("))");
        throw InternalError(text);
    }
}

// Index-out-of-range stop: "index out of range: the len is <len> but the index is <index>".
inline void check_index(std::uint64_t index, std::uint64_t len) {
    if (index >= len) {
        throw InternalError("index out of range: the len is " + std::to_string(len) + " but the index is " +
                            std::to_string(index));
    }
}

}  // namespace quorvane
