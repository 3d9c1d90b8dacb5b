#pragma once

// Records in which the engine reports on itself and on its media library. They are only ever
// written (as JSON), never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "zinth/protocol/reflect.hpp"

namespace zinth::protocol {

// State of the autosave.
struct ProjectMetrics {
    std::uint64_t saved_revision = 0;    // revision of the last state written to the project file
    std::uint64_t pending_revision = 0;  // revision of the last state handed to the autosave
    std::optional<std::string> last_error;  // text of the last failed save; none after a success

    static constexpr auto fields() {
        return std::tuple{
            Field{"saved_revision", &ProjectMetrics::saved_revision},
            Field{"pending_revision", &ProjectMetrics::pending_revision},
            Field{"last_error", &ProjectMetrics::last_error},
        };
    }
    bool operator==(const ProjectMetrics&) const = default;
};

// State of the audio input and the beat detection; levels are 0 to 1.
struct AudioMetrics {
    bool available = false;
    std::string device = "No input";  // device name, or why there is no input
    float rms = 0.0f;
    float peak = 0.0f;
    float low = 0.0f;   // below 220 Hz
    float mid = 0.0f;   // 220 Hz to 2400 Hz
    float high = 0.0f;  // above 2400 Hz
    float detected_bpm = 0.0f;  // 0 until estimated
    float beat_confidence = 0.0f;
    float beat_pulse = 0.0f;  // 1 at a beat, decaying towards 0
    std::uint64_t beat_count = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"available", &AudioMetrics::available},
            Field{"device", &AudioMetrics::device},
            Field{"rms", &AudioMetrics::rms},
            Field{"peak", &AudioMetrics::peak},
            Field{"low", &AudioMetrics::low},
            Field{"mid", &AudioMetrics::mid},
            Field{"high", &AudioMetrics::high},
            Field{"detected_bpm", &AudioMetrics::detected_bpm},
            Field{"beat_confidence", &AudioMetrics::beat_confidence},
            Field{"beat_pulse", &AudioMetrics::beat_pulse},
            Field{"beat_count", &AudioMetrics::beat_count},
        };
    }
    bool operator==(const AudioMetrics&) const = default;
};

// State of the OSC input.
struct OscMetrics {
    bool available = false;
    std::string bind = "127.0.0.1:9000";  // configured address, reported also when binding failed
    std::uint64_t received = 0;           // messages, each message of a bundle counted
    std::string last_address;             // "" before the first message

    static constexpr auto fields() {
        return std::tuple{
            Field{"available", &OscMetrics::available},
            Field{"bind", &OscMetrics::bind},
            Field{"received", &OscMetrics::received},
            Field{"last_address", &OscMetrics::last_address},
        };
    }
    bool operator==(const OscMetrics&) const = default;
};

// The engine's status as the control surfaces see it. A default-constructed value holds the
// start-up defaults.
struct EngineMetrics {
    float fps = 0.0f;
    float frame_time_ms = 0.0f;  // 1000 / fps, 0 when fps is 0
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string adapter = "initializing";
    ProjectMetrics project;
    AudioMetrics audio;
    OscMetrics osc;

    static constexpr auto fields() {
        return std::tuple{
            Field{"fps", &EngineMetrics::fps},
            Field{"frame_time_ms", &EngineMetrics::frame_time_ms},
            Field{"width", &EngineMetrics::width},
            Field{"height", &EngineMetrics::height},
            Field{"adapter", &EngineMetrics::adapter},
            Field{"project", &EngineMetrics::project},
            Field{"audio", &EngineMetrics::audio},
            Field{"osc", &EngineMetrics::osc},
        };
    }
    bool operator==(const EngineMetrics&) const = default;
};

// One clip of the media library as the control surface sees it.
struct MediaClip {
    std::string id;  // unique in the library; layers name the clip by it
    std::string name;
    std::string path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double duration_seconds = 0.0;  // 0 when unknown
    float fps = 0.0f;               // 0 when unknown
    std::string codec;
    std::string thumbnail_url;

    static constexpr auto fields() {
        return std::tuple{
            Field{"id", &MediaClip::id},
            Field{"name", &MediaClip::name},
            Field{"path", &MediaClip::path},
            Field{"width", &MediaClip::width},
            Field{"height", &MediaClip::height},
            Field{"duration_seconds", &MediaClip::duration_seconds},
            Field{"fps", &MediaClip::fps},
            Field{"codec", &MediaClip::codec},
            Field{"thumbnail_url", &MediaClip::thumbnail_url},
        };
    }
    bool operator==(const MediaClip&) const = default;
};

}  // namespace zinth::protocol
