#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace zinth::test {

// Collects every log event while it lives (installs the logger's test sink).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Event> events() const;
    // The events with this message, in order.
    std::vector<log::Event> with_message(std::string_view message) const;

private:
    mutable std::mutex mutex_;
    std::vector<log::Event> events_;
};

// The text of a field of an event ("" when absent or not text).
std::string field_text(const log::Event& event, std::string_view name);

}  // namespace zinth::test
