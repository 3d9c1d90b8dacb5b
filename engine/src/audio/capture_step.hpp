#pragma once

#include <span>

#include "audio/band_analyzer.hpp"
#include "state/shared_state.hpp"

namespace zinth::engine::audio {

// The capture callback's work on one buffer already converted to f32, apart from the audio
// library: the live controls read once, the analysis (which publishes the metrics at most every
// 40 ms), and the buffer's figures handed to the renderer at once through the audio feed.
void analyze_captured_buffer(BandAnalyzer& analyzer, const state::SharedState& shared,
                             std::span<const float> samples);

}  // namespace zinth::engine::audio
