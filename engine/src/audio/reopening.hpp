#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/band_analyzer.hpp"
#include "core/error.hpp"
#include "zinth/protocol/metrics.hpp"

// The audio input's way back after an open that failed or a stream that was lost: the wait
// before each further try, what the metrics say meanwhile and which tries are logged. A sound
// server that restarts (an interface plugged in, a session that recovers) takes every client's
// stream with it, and the input must follow it back without flooding the log.
namespace zinth::engine::audio {

// The metrics of an input that is missing: `available` false, every figure 0, and `device`
// saying why ("Unavailable: ..." or "Disconnected: ...").
protocol::AudioMetrics without_input(std::string device);

class Reopening {
public:
    using Publish = std::function<void(protocol::AudioMetrics)>;
    using Now = std::function<TimePoint()>;

    static constexpr std::chrono::milliseconds FIRST_WAIT{500};
    static constexpr std::chrono::milliseconds LONGEST_WAIT{2000};
    // A failed try is logged when none was logged for this long.
    static constexpr std::chrono::seconds LOG_SPACING{5};

    explicit Reopening(Publish publish, Now now = Clock::now);

    // A try ended before its stream ran. Without input so far this is the start-up failure,
    // reported as "Unavailable: {error}"; after a loss the metrics go on saying "Disconnected".
    void failed(const Error& error);
    // The running stream of `device` was lost.
    void lost(const std::string& device);
    // A stream runs on `device` again.
    void running(const std::string& device);

    // True when `selection` (device and configuration) differs from the one of the last try, so
    // that "audio input selected" is logged once per choice rather than once per try.
    bool selection_changed(std::string selection);

    // The wait before the next try: doubles from FIRST_WAIT up to LONGEST_WAIT, and starts over
    // once a stream runs or is lost.
    std::chrono::milliseconds next_wait();

private:
    void start_over();

    Publish publish_;
    Now now_;
    std::chrono::milliseconds wait_ = FIRST_WAIT;
    std::uint64_t failed_tries_ = 0;  // since a stream last ran or was lost
    bool reported_unavailable_ = false;
    std::optional<std::string> lost_device_;
    std::string shown_;  // the device text last published while without input
    std::optional<TimePoint> last_logged_;
    std::string selection_;
};

}  // namespace zinth::engine::audio
