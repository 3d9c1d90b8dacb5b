/*
 * Keeps the process-wide header and progress deadlines as atomic millisecond counts that start at
 * the defaults. Any thread may set or read them without a lock, and each getter turns the stored
 * count back into a duration.
 */
#include "server/limits.hpp"

#include <atomic>

namespace zinth::engine::server {
namespace {

// Stores the raw count rather than the duration, so that the value fits a std::atomic of an
// integer type.
std::atomic<std::chrono::milliseconds::rep> header_timeout_ms{
    std::chrono::milliseconds(DEFAULT_HEADER_TIMEOUT).count()};
std::atomic<std::chrono::milliseconds::rep> progress_timeout_ms{
    std::chrono::milliseconds(DEFAULT_PROGRESS_TIMEOUT).count()};

}  // namespace

void set_header_timeout(std::chrono::milliseconds timeout) { header_timeout_ms = timeout.count(); }

std::chrono::milliseconds header_timeout() { return std::chrono::milliseconds(header_timeout_ms.load()); }

void set_progress_timeout(std::chrono::milliseconds timeout) { progress_timeout_ms = timeout.count(); }

std::chrono::milliseconds progress_timeout() { return std::chrono::milliseconds(progress_timeout_ms.load()); }

}  // namespace zinth::engine::server
