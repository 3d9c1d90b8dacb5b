#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zinth::test {

// The audio part of a running engine's metrics as GET /api/state shows it.
struct AudioSeen {
    bool available = false;
    std::string device;
    double detected_bpm = 0;
    unsigned long long beat_count = 0;

    std::string describe() const;
};

// None while the engine does not answer yet.
std::optional<AudioSeen> audio_metrics(std::uint16_t port);

}  // namespace zinth::test
