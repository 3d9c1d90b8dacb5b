/*
 * Reads a running engine's GET /api/state and picks the audio object out of the JSON text with a
 * regex rather than a parser, giving none when the request throws, the status is not 200, or the
 * text does not match.
 */
#include "audio_metrics.hpp"

#include <regex>
#include <stdexcept>

#include "http_client.hpp"

namespace zinth::test {

std::string AudioSeen::describe() const {
    return device + ", " + std::to_string(detected_bpm) + " bpm, " + std::to_string(beat_count) + " beats";
}

std::optional<AudioSeen> audio_metrics(std::uint16_t port) {
    HttpReply reply;
    try {
        reply = http_request(port, "GET", "/api/state");
    } catch (const std::exception&) {
        return std::nullopt;  // not listening yet
    }
    if (reply.status != 200) return std::nullopt;
    // The keys must come in this order: available, then device right after it, then detected_bpm,
    // with beat_count closing the object; the lazy gaps keep the match on the nearest such keys.
    static const std::regex audio(
        R"re("audio":\{"available":(true|false),"device":"([^"]*)",.*?"detected_bpm":([-0-9.eE+]+),.*?"beat_count":([0-9]+)\})re");
    std::smatch m;
    if (!std::regex_search(reply.body, m, audio)) return std::nullopt;
    return AudioSeen{m[1] == "true", m[2], std::stod(m[3]), std::stoull(m[4])};
}

}  // namespace zinth::test
