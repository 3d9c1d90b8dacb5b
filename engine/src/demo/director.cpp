#include "demo/director.hpp"

#include "core/smoothing.hpp"
#include "zinth/protocol/assert.hpp"
#include "zinth/protocol/ranges.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace zinth::engine::demo {

using protocol::ControlCommand;
using protocol::CrossfaderBus;
using protocol::EffectKind;
using protocol::ModulationSource;

const std::array<DeckPreset, DECK_COUNT> DECKS = {{
    {0, {0.3f, 0.62f, 1.0f}, 0.72f, 0.78f, std::nullopt},
    {1, {1.0f, 0.22f, 0.12f}, 0.82f, 0.88f, DeckEffect{EffectKind::ZoomPulse, 0.035f, 0.42f, ModulationSource::Beat, 0.055f}},
    {2, {0.18f, 0.54f, 1.0f}, 0.66f, 0.7f, DeckEffect{EffectKind::Vignette, 0.14f, 0.38f, ModulationSource::None, 0.0f}},
    {3, {0.16f, 1.0f, 0.72f}, 0.68f, 0.64f, std::nullopt},
    {4, {0.06f, 0.86f, 1.0f}, 0.78f, 0.86f, DeckEffect{EffectKind::ZoomPulse, 0.025f, 0.3f, ModulationSource::Beat, 0.045f}},
    {5, {1.0f, 0.2f, 0.72f}, 0.8f, 0.82f, std::nullopt},
    {6, {0.22f, 1.0f, 0.38f}, 0.65f, 0.62f, DeckEffect{EffectKind::EdgeGlow, 0.12f, 0.24f, ModulationSource::AudioMid, 0.08f}},
    {7, {0.32f, 0.54f, 1.0f}, 0.76f, 0.92f, DeckEffect{EffectKind::Chromatic, 0.045f, 0.18f, ModulationSource::AudioHigh, 0.055f}},
    {8, {0.44f, 0.62f, 1.0f}, 0.72f, 0.82f, std::nullopt},
    {9, {0.72f, 0.22f, 1.0f}, 0.62f, 0.58f, DeckEffect{EffectKind::Wave, 0.035f, 0.22f, ModulationSource::AudioLow, 0.04f}},
    {10, {1.0f, 0.3f, 0.54f}, 0.64f, 0.62f, std::nullopt},
    {11, {0.1f, 1.0f, 0.9f}, 0.76f, 0.86f, DeckEffect{EffectKind::ZoomPulse, 0.025f, 0.34f, ModulationSource::Beat, 0.04f}},
    {12, {1.0f, 0.28f, 0.08f}, 0.78f, 0.74f, std::nullopt},
    {13, {0.92f, 0.22f, 1.0f}, 0.68f, 0.66f, DeckEffect{EffectKind::Rotate, 0.018f, 0.53f, ModulationSource::LfoSine, 0.025f}},
    {14, {0.18f, 0.42f, 1.0f}, 0.62f, 0.52f, std::nullopt},
    {15, {1.0f, 0.24f, 0.04f}, 0.74f, 0.82f, DeckEffect{EffectKind::RgbSplit, 0.035f, 0.14f, ModulationSource::AudioHigh, 0.045f}},
}};

namespace {

constexpr float SPIKE_FADE_BEATS = 1.25f;
constexpr float DROPOUT_FADE_BEATS = 4.0f;

// The spike and dropout detector's tuning. It follows the energy with a fast and a slow
// envelope: a spike is the fast one jumping well above the slow one with a loud band, a dropout
// the fast one collapsing under what the slow one remembers. Each kind fires once, then re-arms
// only after the music has done the opposite for a while, so one long build-up or one long
// break is one trigger. Rates are per second (smooth_towards), times in seconds of audio frames.
struct DetectorTuning {
    // The energy: kick and bass carry a drop, so the low band counts almost fully, the mid band
    // less; the loudest of these and the raw level is taken.
    float low_weight = 0.92f;
    float mid_weight = 0.68f;
    // The fast envelope follows within a beat; the slow one over several seconds, rising twice
    // as fast as it falls so that a break is remembered long enough to be a dropout.
    float fast_rate = 12.0f;
    float slow_rise_rate = 0.24f;
    float slow_fall_rate = 0.12f;
    // Calm: the fast envelope near the slow one and no loud band, held this long, re-arms the
    // spike.
    float calm_ratio = 1.22f;
    float calm_margin = 0.018f;
    float calm_band_below = 0.38f;
    float calm_hold = 1.25f;
    // Sustained energy, held this long, re-arms the dropout.
    float sustain_ratio = 0.62f;
    float sustain_least = 0.075f;
    float sustain_hold = 0.8f;
    // Spike: the fast envelope nearly twice the slow one and above a floor of its own, with a
    // conditioned band near full, for a quarter of a second (not one loud frame).
    float spike_ratio = 1.9f;
    float spike_margin = 0.04f;
    float spike_least = 0.16f;
    float spike_band_above = 0.74f;
    float spike_hold = 0.24f;
    // Dropout: the slow envelope was clearly above the gate, the fast one fell under about a fifth of
    // it and the energy itself is near the gate, for most of a second.
    float dropout_slow_gate_ratio = 1.35f;
    float dropout_slow_least = 0.11f;
    float dropout_fast_ratio = 0.22f;
    float dropout_energy_gate_ratio = 1.05f;
    float dropout_energy_least = 0.025f;
    float dropout_hold = 0.85f;
    // No trigger while the envelopes settle after the audio (re)appears, and at most one per
    // this many seconds, so that a show does not flicker between decks.
    float warmup = 2.0f;
    float cooldown = 10.0f;
};
constexpr DetectorTuning DETECTOR;

CrossfaderBus side_bus(int side) { return side == 0 ? CrossfaderBus::A : CrossfaderBus::B; }

// Energy the detector listens to: the loudest of the raw level and the weighted low and mid
// bands, through the soft gate that the audio conditioning uses, so that the gate's noise never
// reads as music.
float detector_energy(const DemoFrame& frame) {
    // fmax takes the other operand when one is NaN.
    const DetectorTuning& k = DETECTOR;
    const float e = std::fmax(std::fmax(frame.rms, k.low_weight * frame.low), k.mid_weight * frame.mid);
    return soft_gate(e, frame.audio_gate);
}

}  // namespace

DemoFrame DemoFrame::from(const protocol::ControlState& first_snapshot, const state::AudioFigures& audio,
                          float dt, float tempo, std::array<float, 4> levels) {
    DemoFrame frame;
    frame.dt = dt;
    frame.tempo = tempo;
    frame.levels = levels;
    frame.demo_mode = first_snapshot.demo_mode;
    frame.playing = first_snapshot.playing;
    frame.audio_gate = first_snapshot.audio_gate;
    frame.audio_available = audio.available;
    frame.rms = audio.rms;
    frame.low = audio.low;
    frame.mid = audio.mid;
    return frame;
}

void DemoDirector::configure_deck(DemoCommands& commands, std::uint8_t layer, std::uint8_t deck,
                                  CrossfaderBus bus) {
    ZINTH_ASSERT(deck < DECK_COUNT, "deck " + std::to_string(deck) + " past the deck table");
    const DeckPreset& preset = DECKS[deck];

    std::vector<std::uint32_t> effect_ids;
    {
        const protocol::ControlState live = commands.live_controls();
        if (layer < live.layers.size()) {
            for (const protocol::EffectSlot& slot : live.layers[layer].effects) effect_ids.push_back(slot.id);
        }
    }
    for (std::uint32_t id : effect_ids) commands.apply(ControlCommand::RemoveLayerEffect{layer, id});

    commands.apply(ControlCommand::LaunchClip{layer, std::string(protocol::GENERATOR_IDS[preset.generator])});
    commands.apply(ControlCommand::SetLayerMuted{layer, false});
    commands.apply(ControlCommand::SetLayerOpacity{layer, 1.0f});
    commands.apply(ControlCommand::SetLayerBus{layer, bus});
    commands.apply(ControlCommand::SetLayerBlend{layer, protocol::BlendMode::Normal});
    commands.apply(ControlCommand::SetLayerColor{layer, preset.color});
    commands.apply(ControlCommand::SetLayerTransform{layer, protocol::LayerTransform{}});

    if (!preset.effect) return;
    const DeckEffect& effect = *preset.effect;
    const protocol::ControlState after = commands.apply(ControlCommand::AddLayerEffect{layer, effect.kind});
    if (layer >= after.layers.size() || after.layers[layer].effects.empty()) return;
    // Commands from elsewhere may have filled the chain in between; the last slot is ours either way
    // when the chain had room.
    const std::uint32_t id = after.layers[layer].effects.back().id;
    commands.apply(ControlCommand::SetLayerEffectAmount{layer, id, effect.amount});
    commands.apply(ControlCommand::SetLayerEffectParameter{layer, id, effect.parameter});
    commands.apply(ControlCommand::SetLayerEffectModulation{layer, id, effect.modulation, effect.modulation_amount});
}

float DemoDirector::update(DemoCommands& commands, const DemoFrame& frame) {
    if (!frame.demo_mode) {
        if (active) commands.restore_persisted_controls();
        idle_reset();
    } else if (!active) {
        start(commands);
    } else {
        frame_step(commands, frame);
    }
    return crossfader;
}

void DemoDirector::reset_detector() {
    fast_level = 0.0f;
    slow_level = 0.0f;
    warmup = 0.0f;
    cooldown = 0.0f;
    calm_time = 0.0f;
    sustain_time = 0.0f;
    spike_time = 0.0f;
    dropout_time = 0.0f;
    detector_ready = false;
    spike_armed = false;
    dropout_armed = false;
}

void DemoDirector::idle_reset() {
    active = false;
    fade.reset();
    reset_detector();
}

void DemoDirector::start(DemoCommands& commands) {
    active = true;
    fade.reset();
    crossfader = 0.0f;
    live_side = 0;
    live_deck = 0;
    spike_cursor = 0;
    dropout_cursor = 0;
    reset_detector();

    for (std::uint8_t i = 0; i < protocol::LAYER_COUNT; ++i) {
        commands.apply(ControlCommand::SetLayerMuted{i, i >= 2});
        commands.apply(ControlCommand::SetLayerSolo{i, false});
    }
    configure_deck(commands, 0, 0, CrossfaderBus::A);
    configure_deck(commands, 1, 0, CrossfaderBus::B);
    commands.apply(ControlCommand::SetIntensity{DECKS[0].intensity});
    commands.apply(ControlCommand::SetSpeed{DECKS[0].speed});
    commands.apply(ControlCommand::SetCrossfader{0.0f});
}

void DemoDirector::frame_step(DemoCommands& commands, const DemoFrame& frame) {
    const Trigger trigger = detect(frame);
    if (fade) {
        // A trigger during a fade has done its bookkeeping and is dropped.
        if (frame.playing) advance_fade(commands, frame.dt, frame.tempo);
    } else if (trigger != Trigger::None && frame.playing) {
        load_next_deck(commands, trigger);
    }
}

Trigger DemoDirector::detect(const DemoFrame& frame) {
    if (!frame.audio_available) {
        reset_detector();
        return Trigger::None;
    }
    const float e = detector_energy(frame);
    if (!detector_ready) {
        fast_level = e;
        slow_level = e;
        detector_ready = true;
        spike_armed = true;
        dropout_armed = true;
        return Trigger::None;
    }

    const DetectorTuning& k = DETECTOR;
    const float dt = frame.dt;
    const float g = frame.audio_gate;
    float p = 0.0f;
    for (float level : frame.levels) p = std::fmax(p, level);

    fast_level = smooth_towards(fast_level, e, k.fast_rate, dt);
    slow_level = smooth_towards(slow_level, e, e > slow_level ? k.slow_rise_rate : k.slow_fall_rate, dt);
    warmup += dt;
    cooldown = std::max(cooldown - dt, 0.0f);

    const bool calm = fast_level < k.calm_ratio * slow_level + k.calm_margin && p < k.calm_band_below;
    calm_time = calm ? calm_time + dt : 0.0f;
    if (calm_time >= k.calm_hold) spike_armed = true;

    sustain_time = fast_level > std::max(k.sustain_ratio * slow_level, k.sustain_least) ? sustain_time + dt : 0.0f;
    if (sustain_time >= k.sustain_hold) dropout_armed = true;

    const bool spiking =
        fast_level > std::max(k.spike_ratio * slow_level + k.spike_margin, k.spike_least) && p > k.spike_band_above;
    spike_time = spiking ? spike_time + dt : 0.0f;

    const bool dropping = slow_level > std::max(k.dropout_slow_gate_ratio * g, k.dropout_slow_least) &&
                          fast_level < k.dropout_fast_ratio * slow_level &&
                          e < std::max(k.dropout_energy_gate_ratio * g, k.dropout_energy_least);
    dropout_time = dropping ? dropout_time + dt : 0.0f;

    if (warmup < k.warmup) return Trigger::None;
    if (cooldown == 0.0f && spike_armed && spike_time >= k.spike_hold) {
        spike_armed = false;
        cooldown = k.cooldown;
        spike_time = 0.0f;
        dropout_time = 0.0f;
        calm_time = 0.0f;
        return Trigger::Spike;
    }
    if (dropout_time >= k.dropout_hold && cooldown == 0.0f && dropout_armed) {
        dropout_armed = false;
        cooldown = k.cooldown;
        dropout_time = 0.0f;
        sustain_time = 0.0f;
        spike_time = 0.0f;
        return Trigger::Dropout;
    }
    return Trigger::None;
}

void DemoDirector::load_next_deck(DemoCommands& commands, Trigger trigger) {
    const int side = 1 - live_side;
    const bool spike = trigger == Trigger::Spike;
    const auto& playlist = spike ? SPIKE_PLAYLIST : DROPOUT_PLAYLIST;
    std::uint64_t& cursor = spike ? spike_cursor : dropout_cursor;

    std::uint64_t k = 0;
    while (k + 1 < playlist.size() && playlist[(cursor + k) % playlist.size()] == live_deck) ++k;
    const std::uint8_t deck = playlist[(cursor + k) % playlist.size()];
    cursor += k + 1;

    const auto layer = static_cast<std::uint8_t>(side);
    configure_deck(commands, layer, deck, side_bus(side));
    commands.apply(ControlCommand::SetIntensity{DECKS[deck].intensity});
    commands.apply(ControlCommand::SetSpeed{DECKS[deck].speed});
    fade = DemoFade{side, deck, 0.0f, spike ? SPIKE_FADE_BEATS : DROPOUT_FADE_BEATS};
}

void DemoDirector::advance_fade(DemoCommands& commands, float dt, float tempo) {
    DemoFade& f = *fade;
    f.progress += dt * std::clamp(tempo, protocol::ranges::BPM.lo, protocol::ranges::BPM.hi) / 60.0f;
    const float t = std::clamp(f.progress / f.length, 0.0f, 1.0f);
    const float m = smoothstep(t);
    crossfader = live_side == 0 ? m : 1.0f - m;
    if (t < 1.0f) return;

    live_side = f.target_side;
    live_deck = f.target_deck;
    crossfader = live_side == 1 ? 1.0f : 0.0f;
    fade.reset();
    commands.apply(ControlCommand::SetCrossfader{crossfader});
}

}  // namespace zinth::engine::demo
