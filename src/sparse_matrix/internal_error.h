// src/sparse_matrix/internal_error.h: violated internal preconditions.
//
// An InternalError abandons the whole call; the Python boundary turns it into
// the module's internal-error exception (a BaseException subclass).  Valid
// calls never meet one: the input checks keep them out.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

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

// Index-out-of-range stop: "index out of range: the len is <len> but the index is <index>".
inline void check_index(std::uint64_t index, std::uint64_t len) {
    if (index >= len) {
        throw InternalError("index out of range: the len is " + std::to_string(len) + " but the index is " +
                            std::to_string(index));
    }
}

}  // namespace quorvane
