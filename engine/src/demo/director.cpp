#include "demo/director.hpp"

#include "zinth/protocol/assert.hpp"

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
constexpr float WARMUP_SECONDS = 2.0f;
constexpr float COOLDOWN_SECONDS = 10.0f;
constexpr float GATE_EPSILON = 1.1920929e-7f;

void smooth(float& x, float target, float rate, float dt) {
    x += (1.0f - std::exp(-rate * dt)) * (target - x);
}

float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

CrossfaderBus side_bus(int side) { return side == 0 ? CrossfaderBus::A : CrossfaderBus::B; }

// Energy the detector listens to: the loudest of the raw level and the weighted low and mid
// bands, faded out smoothly just above the audio gate.
float detector_energy(const DemoFrame& frame) {
    // fmax takes the other operand when one is NaN.
    float e = std::fmax(std::fmax(frame.rms, 0.92f * frame.low), 0.68f * frame.mid);
    const float g = frame.audio_gate;
    if (g <= GATE_EPSILON) return e;
    const float w = std::max(0.35f * g, 0.006f);
    const float t = std::clamp((e - g) / w, 0.0f, 1.0f);
    return e * smoothstep(t);
}

}  // namespace

DemoFrame DemoFrame::from(const protocol::ControlState& first_snapshot, const protocol::AudioMetrics& audio,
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

    const float dt = frame.dt;
    const float g = frame.audio_gate;
    float p = 0.0f;
    for (float level : frame.levels) p = std::fmax(p, level);

    smooth(fast_level, e, 12.0f, dt);
    smooth(slow_level, e, e > slow_level ? 0.24f : 0.12f, dt);
    warmup += dt;
    cooldown = std::max(cooldown - dt, 0.0f);

    calm_time = (fast_level < 1.22f * slow_level + 0.018f && p < 0.38f) ? calm_time + dt : 0.0f;
    if (calm_time >= 1.25f) spike_armed = true;

    sustain_time = fast_level > std::max(0.62f * slow_level, 0.075f) ? sustain_time + dt : 0.0f;
    if (sustain_time >= 0.8f) dropout_armed = true;

    spike_time = (fast_level > std::max(1.9f * slow_level + 0.04f, 0.16f) && p > 0.74f) ? spike_time + dt : 0.0f;

    const bool dropping = slow_level > std::max(1.35f * g, 0.11f) && fast_level < 0.22f * slow_level &&
                          e < std::max(1.05f * g, 0.025f);
    dropout_time = dropping ? dropout_time + dt : 0.0f;

    if (warmup < WARMUP_SECONDS) return Trigger::None;
    if (cooldown == 0.0f && spike_armed && spike_time >= 0.24f) {
        spike_armed = false;
        cooldown = COOLDOWN_SECONDS;
        spike_time = 0.0f;
        dropout_time = 0.0f;
        calm_time = 0.0f;
        return Trigger::Spike;
    }
    if (dropout_time >= 0.85f && cooldown == 0.0f && dropout_armed) {
        dropout_armed = false;
        cooldown = COOLDOWN_SECONDS;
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
    f.progress += dt * std::clamp(tempo, 20.0f, 300.0f) / 60.0f;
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
