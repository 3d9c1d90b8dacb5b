#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "state/audio_feed.hpp"
#include "zinth/protocol/commands.hpp"
#include "zinth/protocol/control_state.hpp"

// The demo director: while demo mode is on it plays layers 0 and 1 as two sides of a show, loads
// generator decks onto the idle side when the music spikes or drops out, and crossfades to them.
namespace zinth::engine::demo {

struct DeckEffect {
    protocol::EffectKind kind;
    float amount;
    float parameter;
    protocol::ModulationSource modulation;
    float modulation_amount;
};

struct DeckPreset {
    std::uint8_t generator;  // index into the generator catalogue (generator number - 1)
    protocol::Rgb color;
    float intensity;  // global intensity and speed once the deck is on air through a trigger
    float speed;
    std::optional<DeckEffect> effect;
};

inline constexpr std::size_t DECK_COUNT = 16;
extern const std::array<DeckPreset, DECK_COUNT> DECKS;

// Read in order, then from the start again.
inline constexpr std::array<std::uint8_t, 8> SPIKE_PLAYLIST = {12, 1, 15, 4, 11, 7, 5, 6};
inline constexpr std::array<std::uint8_t, 8> DROPOUT_PLAYLIST = {14, 8, 3, 10, 13, 2, 0, 9};

// How the director changes the control state. Every command goes to the live state only (the
// window's frame step wires this to the shared state with persistence off), so nothing the
// director does is ever saved.
class DemoCommands {
public:
    virtual ~DemoCommands() = default;
    // A copy of the live control state.
    virtual protocol::ControlState live_controls() = 0;
    // Applies one command to the live state and gives the live state after it.
    virtual protocol::ControlState apply(protocol::ControlCommand command) = 0;
    // Leaving demo mode: the persisted state replaces the live one.
    virtual void restore_persisted_controls() = 0;
};

// What one frame hands the director.
struct DemoFrame {
    float dt = 0.0f;     // frame step in seconds, already capped at 0.1
    float tempo = 0.0f;  // the frame's tempo in beats per minute
    std::array<float, 4> levels{};  // conditioned audio of this frame: low, mid, high, rms
    // From the frame's first control snapshot.
    bool demo_mode = false;
    bool playing = false;
    float audio_gate = 0.0f;
    // Raw audio figures of the frame's copy of the audio feed.
    bool audio_available = false;
    float rms = 0.0f;
    float low = 0.0f;
    float mid = 0.0f;

    static DemoFrame from(const protocol::ControlState& first_snapshot, const state::AudioFigures& audio,
                          float dt, float tempo, std::array<float, 4> levels);
};

struct DemoFade {
    int target_side = 0;
    std::uint8_t target_deck = 0;
    float progress = 0.0f;  // beats since the fade began
    float length = 0.0f;    // beats
};

enum class Trigger { None, Spike, Dropout };

// Plain state, stepped once per frame by update(). Created idle.
struct DemoDirector {
    bool active = false;
    std::optional<DemoFade> fade;
    int live_side = 0;  // side 0 is layer 0 on bus a, side 1 layer 1 on bus b
    std::uint8_t live_deck = 0;
    std::uint64_t spike_cursor = 0;  // only grows; the entry used is the cursor modulo 8
    std::uint64_t dropout_cursor = 0;
    float fast_level = 0.0f;
    float slow_level = 0.0f;
    float warmup = 0.0f;
    float cooldown = 0.0f;
    float calm_time = 0.0f;
    float sustain_time = 0.0f;
    float spike_time = 0.0f;
    float dropout_time = 0.0f;
    bool detector_ready = false;
    bool spike_armed = false;
    bool dropout_armed = false;
    float crossfader = 0.0f;  // 0: side 0 alone, 1: side 1 alone

    // Runs the director for one frame and gives its crossfader, which the frame uses in place of
    // the state's while demo mode is on.
    float update(DemoCommands& commands, const DemoFrame& frame);

    // Loads a deck onto a layer: clears its effects, launches the deck's generator, resets the
    // layer's look and adds the deck's effect. Intensity and speed are left to the caller. `deck`
    // is below DECK_COUNT.
    static void configure_deck(DemoCommands& commands, std::uint8_t layer, std::uint8_t deck,
                               protocol::CrossfaderBus bus);

private:
    void idle_reset();
    void reset_detector();
    void start(DemoCommands& commands);
    void frame_step(DemoCommands& commands, const DemoFrame& frame);
    Trigger detect(const DemoFrame& frame);
    void load_next_deck(DemoCommands& commands, Trigger trigger);
    void advance_fade(DemoCommands& commands, float dt, float tempo);
};

}  // namespace zinth::engine::demo
