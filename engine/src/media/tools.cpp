/*
 * Holds the deadlines in force for the FFmpeg tools and the helpers that shape their input options
 * and their failure reasons. The two deadline getters multiply fixed constants by one process-wide
 * factor that stretch_tool_deadlines sets. no_answer_within and first_error_line turn a killed or
 * failing run into the text reported for it.
 */
#include "media/tools.hpp"

#include <atomic>

#include "media/library.hpp"

namespace zinth::engine::media {
namespace {

// Atomic so that the factor can be changed while other threads read deadlines; relaxed order
// because no other data is published with it.
std::atomic<double> g_deadline_factor{1.0};

// The product is computed in double milliseconds and truncated by the cast: 20 000 ms stretched by
// 1.5 gives 30 000 ms.
std::chrono::milliseconds stretched(std::chrono::milliseconds deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>(deadline) * g_deadline_factor.load(std::memory_order_relaxed));
}

}  // namespace

std::chrono::milliseconds probe_deadline() { return stretched(PROBE_DEADLINE); }
std::chrono::milliseconds thumbnail_deadline() { return stretched(THUMBNAIL_DEADLINE); }
void stretch_tool_deadlines(double factor) { g_deadline_factor.store(factor, std::memory_order_relaxed); }

std::vector<std::string> input_restrictions() {
    // Demuxer names: "mov" reads mp4, mov and m4v; "matroska" mkv and webm.
    return {"-protocol_whitelist", "file", "-format_whitelist", "mov,mp4,m4a,matroska,webm,avi"};
}

// The deadline is shown in seconds through plain_decimal, so 20 000 ms is shown as 20 s.
std::string no_answer_within(std::chrono::milliseconds deadline) {
    return "no answer within " + plain_decimal(static_cast<double>(deadline.count()) / 1000.0) + " s";
}

// Walks err one line at a time; empty text, or text holding only blank lines, gives an empty
// string.
std::string first_error_line(std::string_view err, std::string_view input) {
    while (!err.empty()) {
        std::size_t end = err.find('\n');
        std::string_view line = err.substr(0, end);
        err = end == std::string_view::npos ? std::string_view() : err.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        // Only an exact "{input}: " prefix is cut; a line that starts with the path but lacks the
        // colon and space is kept whole.
        if (!input.empty() && line.starts_with(input) && line.substr(input.size()).starts_with(": "))
            line.remove_prefix(input.size() + 2);
        // "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55de81e036c0] moov atom not found": the component and its
        // address say nothing to the user.
        if (line.starts_with('[')) {
            // The bracket is dropped only when its text holds " @ 0x", so a bracketed message of
            // any other form stays as it is.
            std::size_t close = line.find("] ");
            if (close != std::string_view::npos && line.substr(0, close).find(" @ 0x") != std::string_view::npos)
                line.remove_prefix(close + 2);
        }
        // Returning from inside the loop leaves every later line unread.
        return std::string(line);
    }
    return {};
}

}  // namespace zinth::engine::media
