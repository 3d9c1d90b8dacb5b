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
    std::size_t count(std::string_view message) const { return with_message(message).size(); }

private:
    mutable std::mutex mutex_;
    std::vector<log::Event> events_;
};

// The text of a field of an event, numbers and flags in their decimal or true/false form ("" when
// absent).
std::string field_text(const log::Event& event, std::string_view name);

}  // namespace zinth::test
