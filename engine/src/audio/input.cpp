#include "audio/input.hpp"

#include <alsa/asoundlib.h>
#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/band_analyzer.hpp"
#include "audio/capture_step.hpp"
#include "audio/log_target.hpp"
#include "audio/reopening.hpp"
#include "audio/sample_format.hpp"
#include "audio/stream_errors.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace zinth::engine::audio {

namespace {

// RtAudio has no "host default" buffer size: asking for 0 gives the PulseAudio backend empty
// buffers that fail every read. 512 frames is about 11 ms at 48 HZ.
constexpr unsigned int BUFFER_FRAMES = 512;

// How long a stream may go on failing before it counts as lost. A dead sound server fails every
// read at once and for ever; an upset that the stream recovers from ends within a few buffers.
constexpr std::chrono::milliseconds LOSS_GRACE{500};

// Probing a backend that has no server or no card makes ALSA and RtAudio complain on standard
// error, which carries the engine's start-up failure report; those complaints are expected and
// the failure that matters reaches the log and the metrics anyway.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// Mutes std::cerr for its lifetime. Only the audio libraries write there, and only this thread
// uses them.
class MutedCerr {
public:
    MutedCerr() : saved_(std::cerr.rdbuf(nullptr)) {}
    ~MutedCerr() { std::cerr.rdbuf(saved_); }
    MutedCerr(const MutedCerr&) = delete;
    MutedCerr& operator=(const MutedCerr&) = delete;

private:
    std::streambuf* saved_;
};

// RtAudio's error callback carries no user data; the engine opens one stream, whose errors go
// here.
std::atomic<StreamErrors*> g_stream_errors{nullptr};

void on_stream_error(RtAudioError::Type type, const std::string& text) {
    StreamErrors* errors = g_stream_errors.load(std::memory_order_acquire);
    if (errors == nullptr) return;
    const Severity kind = type == RtAudioError::DEBUG_WARNING ? Severity::Debug
                          : type == RtAudioError::WARNING     ? Severity::Warning
                                                              : Severity::Failure;
    try {
        errors->report(kind, text);
    } catch (...) {
        // Nothing may unwind into the audio library's thread.
    }
}

// The capture callback's state, owned by the callback alone once the stream is open.
struct Capture {
    state::SharedState shared;
    StreamErrors* errors;
    std::size_t channels;
    BandAnalyzer analyzer;
    std::vector<float> samples;  // the converted buffer, reused
};

template <class T>
int capture(void* /*output*/, void* input, unsigned int frames, double /*stream_time*/,
            RtAudioStreamStatus /*status*/, void* user) {
    auto& cap = *static_cast<Capture*>(user);
    try {
        if (input == nullptr || !cap.errors->buffer_arrived()) return 0;
        const std::span<const T> in(static_cast<const T*>(input), std::size_t{frames} * cap.channels);
        if (cap.samples.size() < in.size()) cap.samples.resize(in.size());
        std::transform(in.begin(), in.end(), cap.samples.begin(), [](T s) { return to_f32(s); });
        analyze_captured_buffer(cap.analyzer, cap.shared, std::span<const float>(cap.samples.data(), in.size()));
    } catch (...) {
        // Nothing may unwind into the audio library's thread.
    }
    return 0;
}

struct DefaultConfig {
    std::uint16_t channels;
    std::uint32_t sample_rate;
    std::optional<SampleFormat> format;
    unsigned long rtaudio_format;
};

Result<DefaultConfig> default_config(const RtAudio::DeviceInfo& info) {
    if (!info.probed) return fail("device could not be probed");
    if (info.inputChannels == 0) return fail("device has no input channels");
    std::uint32_t rate = info.preferredSampleRate;
    if (rate == 0 && !info.sampleRates.empty())
        rate = *std::max_element(info.sampleRates.begin(), info.sampleRates.end());
    if (rate == 0) return fail("device reports no sample rate");
    const auto format = choose_sample_format(info.nativeFormats);
    unsigned long rtaudio_format = 0;
    if (format == SampleFormat::F32) rtaudio_format = RTAUDIO_FLOAT32;
    if (format == SampleFormat::I32) rtaudio_format = RTAUDIO_SINT32;
    if (format == SampleFormat::I16) rtaudio_format = RTAUDIO_SINT16;
    return DefaultConfig{
        static_cast<std::uint16_t>(std::min<unsigned int>(info.inputChannels, std::numeric_limits<std::uint16_t>::max())),
        rate, format, rtaudio_format};
}

// Opens the stream for one sample type with a new analyzer, the capture callback and the error
// callback. The library's failure comes back unchanged.
template <class T>
Result<std::unique_ptr<Capture>> build_stream(RtAudio& audio, unsigned int device_id, const state::SharedState& shared,
                                              const std::string& device, const DefaultConfig& config,
                                              StreamErrors& errors) {
    auto cap = std::unique_ptr<Capture>(new Capture{
        shared, &errors, config.channels,
        BandAnalyzer(device, config.channels, static_cast<float>(config.sample_rate),
                     [shared](protocol::AudioMetrics metrics) { shared.publish_audio(std::move(metrics)); }),
        std::vector<float>(std::size_t{BUFFER_FRAMES} * config.channels)});
    RtAudio::StreamParameters params;
    params.deviceId = device_id;
    params.nChannels = config.channels;
    unsigned int frames = BUFFER_FRAMES;
    try {
        audio.openStream(nullptr, &params, config.rtaudio_format, config.sample_rate, &frames, &capture<T>, cap.get(),
                         nullptr, &on_stream_error);
    } catch (const RtAudioError& e) {
        return fail(e.what());
    }
    if (auto early = errors.take_early_error()) return fail(*early);
    return cap;
}

// Opens and starts the stream, then keeps it running until `stop` is requested or the stream
// is lost; either way it is closed before this returns. Comes back with the failure that kept
// the stream from running.
Result<void> run_stream(const state::SharedState& shared, const std::stop_token& stop, Reopening& reopening) {
    // Declared first so that they outlive the stream, which RtAudio closes on destruction.
    std::optional<StreamErrors> errors;
    std::unique_ptr<Capture> cap;
    std::optional<RtAudio> audio;
    struct Unregister {
        ~Unregister() { g_stream_errors.store(nullptr, std::memory_order_release); }
    } unregister;

    unsigned int device_id = 0;
    try {
        snd_lib_error_set_handler(&ignore_alsa_message);
        {
            // The constructor probes every backend before warnings can be turned off.
            MutedCerr muted;
            audio.emplace();
        }
        audio->showWarnings(false);
        // With no sound server RtAudio finds no device yet still names device 0 the default.
        const unsigned int count = audio->getDeviceCount();
        device_id = audio->getDefaultInputDevice();
        if (count == 0 || device_id >= count) return fail("no default audio input device");
    } catch (const RtAudioError& e) {
        return fail(Error(e.what()).context("no default audio input device"));
    }

    RtAudio::DeviceInfo info;
    try {
        info = audio->getDeviceInfo(device_id);
    } catch (const RtAudioError& e) {
        return fail(e.what());
    }
    const std::string device = info.name;

    ZINTH_TRY_ASSIGN_CONTEXT(const DefaultConfig config, default_config(info), "read default audio input configuration");

    const std::string_view format_name = config.format ? upper_name(*config.format) : std::string_view("NONE");
    if (reopening.selection_changed(device + " " + std::to_string(config.channels) + " " +
                                    std::to_string(config.sample_rate) + " " + std::string(format_name)))
        log::info(LOG_TARGET, "audio input selected",
                  {{"device", device},
                   {"channels", config.channels},
                   {"sample_rate", config.sample_rate},
                   {"sample_format", format_name}});

    errors.emplace([shared, device](std::string_view error) {
        log::warn(LOG_TARGET, "audio stream error", {{"error", error}, {"device", device}});
        shared.publish_audio(without_input("Disconnected: " + device));
    });
    g_stream_errors.store(&*errors, std::memory_order_release);
    Result<std::unique_ptr<Capture>> built = fail("unsupported audio sample format: " +
                                                  (config.format ? lower_name(*config.format) : std::string("none")));
    switch (config.format.value_or(SampleFormat::F64)) {
        case SampleFormat::F32: built = build_stream<float>(*audio, device_id, shared, device, config, *errors); break;
        case SampleFormat::I16: built = build_stream<std::int16_t>(*audio, device_id, shared, device, config, *errors); break;
        case SampleFormat::I32: built = build_stream<std::int32_t>(*audio, device_id, shared, device, config, *errors); break;
        default: break;
    }
    ZINTH_TRY_ASSIGN(cap, std::move(built));

    try {
        audio->startStream();
    } catch (const RtAudioError& e) {
        return fail(Error(e.what()).context("start audio input stream"));
    }
    if (auto early = errors->take_early_error()) return fail(Error(*early).context("start audio input stream"));
    errors->mark_running();
    reopening.running(device);

    const bool lost = errors->wait_for_loss(stop, LOSS_GRACE);
    // Closing waits for the library's capture thread, so no callback runs once this returns. A
    // stream whose server is gone closes at once: its reads fail rather than block.
    try {
        audio->closeStream();
    } catch (const RtAudioError&) {
        // A stream that is already broken closes all the same.
    }
    if (lost) reopening.lost(device);
    return ok();
}

Result<void> run(const state::SharedState& shared, const std::stop_token& stop, Reopening& reopening) {
    try {
        return run_stream(shared, stop, reopening);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Opens the input and, whenever the open fails or the stream is lost, opens it again after a
// back-off, until stopped.
void input_thread(const state::SharedState& shared, const std::stop_token& stop) {
    Reopening reopening([&shared](protocol::AudioMetrics metrics) { shared.publish_audio(std::move(metrics)); });
    for (;;) {
        if (Result<void> ran = run(shared, stop, reopening); !ran) reopening.failed(ran.error());
        if (stop.stop_requested() || wait_for_stop(stop, reopening.next_wait())) return;
    }
}

}  // namespace

Result<AudioInput> AudioInput::spawn(state::SharedState shared) {
    auto body = [shared = std::move(shared)](std::stop_token stop) {
        try {
            input_thread(shared, stop);
        } catch (...) {
            // The engine goes on without audio; the metrics keep what was last published.
        }
    };
    ZINTH_TRY_ASSIGN(std::jthread thread, spawn_named("zinth-audio-input", std::move(body)));
    return AudioInput(std::move(thread));
}

AudioInput::AudioInput(std::jthread thread) : thread_(std::move(thread)) {}

AudioInput::~AudioInput() { stop(); }

void AudioInput::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace zinth::engine::audio
