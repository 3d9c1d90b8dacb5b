/*
 * Prints the source location, the failed condition and the message to standard error, flushes it,
 * then aborts the process; it never returns.
 */
#include "zinth/protocol/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace zinth::protocol::detail {

void assertion_failed(const char* file, int line, const char* condition, std::string_view message) noexcept {
    std::fprintf(stderr, "%s:%d: assertion failed: %s: %.*s\n", file, line, condition,
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace zinth::protocol::detail
