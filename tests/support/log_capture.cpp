/*
 * Collects every log event through the log's test sink while the object lives, behind a mutex
 * because events can arrive from other threads, and gives copies to look through, whole or by
 * message or field.
 */
#include "log_capture.hpp"

#include <sstream>
#include <variant>

namespace zinth::test {

LogCapture::LogCapture() {
    log::set_test_sink([this](const log::Event& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    });
}

// Clears the sink so that no event reaches the destroyed object.
LogCapture::~LogCapture() { log::set_test_sink({}); }

std::vector<log::Event> LogCapture::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<log::Event> LogCapture::with_message(std::string_view message) const {
    std::vector<log::Event> out;
    // Filters a snapshot, so events logged meanwhile are not seen.
    for (const auto& event : events()) {
        if (event.message == message) out.push_back(event);
    }
    return out;
}

std::string field_text(const log::Event& event, std::string_view name) {
    for (const auto& field : event.fields) {
        if (field.name != name) continue;
        // String fields come back unchanged; other values are streamed, with bools as true or
        // false. An absent field gives "".
        if (const auto* text = std::get_if<std::string>(&field.value)) return *text;
        std::ostringstream out;
        out << std::boolalpha;
        std::visit([&](const auto& v) { out << v; }, field.value);
        return out.str();
    }
    return "";
}

}  // namespace zinth::test
