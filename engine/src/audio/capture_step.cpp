/*
 * Once per buffer, reads gain and gate from the shared controls, analyses the samples with them
 * and stores the analyzer's figures in the audio feed.
 */
#include "audio/capture_step.hpp"

namespace zinth::engine::audio {

void analyze_captured_buffer(BandAnalyzer& analyzer, const state::SharedState& shared,
                             std::span<const float> samples) {
    const AudioControls controls = shared.controls->read(
        [](const protocol::ControlState& c) { return AudioControls{c.audio_gain, c.audio_gate}; });
    analyzer.analyze_buffer(samples, controls);
    shared.audio_feed->store(analyzer.figures());
}

}  // namespace zinth::engine::audio
