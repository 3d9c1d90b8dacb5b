#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace zinth::test {

// Captures every log event that passes the filter while it exists (from any thread).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Event> events() const;
    // Events with this message, in order.
    std::vector<log::Event> with_message(std::string_view message) const;
    std::size_t count(std::string_view message) const { return with_message(message).size(); }

private:
    mutable std::mutex mutex_;
    std::vector<log::Event> events_;
};

// The text of a named field of an event ("" when absent; numbers in decimal).
std::string field_text(const log::Event& event, std::string_view name);

}  // namespace zinth::test
