#pragma once

// The control state: everything that says what the engine shows and how. Plain values, copied
// whole wherever they are handed on. The records enforce no ranges; `ControlState::apply` and
// `ControlState::normalized_for_runtime` keep them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zinth/protocol/reflect.hpp"
#include "zinth/protocol/version.hpp"

namespace zinth::protocol {

static_assert(sizeof(float) == 4, "the protocol's f32 values are floats");

// The shaders' LAYER_COUNT and EFFECTS_PER_LAYER.
inline constexpr std::size_t LAYER_COUNT = 8;
inline constexpr std::size_t EFFECTS_PER_LAYER = 4;

using Rgb = std::array<float, 3>;

// Shader code = index.
enum class BlendMode : std::uint8_t {
    Normal,
    Add,
    Screen,
    Multiply,
    Overlay,
    Difference,
    Exclusion,
    Lighten,
    Darken,
    ColorDodge,
    HardLight,
    SoftLight,
};

// Shader code = index + 1; code 0 marks an empty slot.
enum class EffectKind : std::uint8_t {
    Brightness,
    Contrast,
    Saturation,
    HueShift,
    Invert,
    Posterize,
    Threshold,
    Solarize,
    Pixelate,
    Kaleidoscope,
    Mirror,
    Wave,
    Twist,
    Chromatic,
    Vignette,
    Strobe,
    Scanlines,
    Noise,
    RgbSplit,
    ZoomPulse,
    Rotate,
    Flip,
    EdgeGlow,
    LumaKey,
};

// Shader code = index.
enum class ModulationSource : std::uint8_t {
    None,
    Beat,
    AudioLow,
    AudioMid,
    AudioHigh,
    AudioRms,
    LfoSine,
    LfoTriangle,
    LfoSaw,
    RandomBeat,
};

enum class ClockSource : std::uint8_t {
    Internal,  // the beat clock runs on `bpm`
    Audio,     // the beat clock follows the tempo detected in the audio input
};

enum class CrossfaderBus : std::uint8_t {
    A,    // weighs 1 - crossfader
    B,    // weighs crossfader
    Off,  // weighs 1
};

template <>
struct EnumTraits<BlendMode> {
    static constexpr std::string_view type_name = "BlendMode";
    static constexpr std::array<std::string_view, 12> names = {
        "normal",  "add",    "screen",  "multiply",    "overlay",    "difference",
        "exclusion", "lighten", "darken", "color_dodge", "hard_light", "soft_light",
    };
};

template <>
struct EnumTraits<EffectKind> {
    static constexpr std::string_view type_name = "EffectKind";
    static constexpr std::array<std::string_view, 24> names = {
        "brightness", "contrast",  "saturation", "hue_shift",    "invert",   "posterize",
        "threshold",  "solarize",  "pixelate",   "kaleidoscope", "mirror",   "wave",
        "twist",      "chromatic", "vignette",   "strobe",       "scanlines", "noise",
        "rgb_split",  "zoom_pulse", "rotate",    "flip",         "edge_glow", "luma_key",
    };
};

template <>
struct EnumTraits<ModulationSource> {
    static constexpr std::string_view type_name = "ModulationSource";
    static constexpr std::array<std::string_view, 10> names = {
        "none",      "beat",    "audio_low",    "audio_mid", "audio_high",
        "audio_rms", "lfo_sine", "lfo_triangle", "lfo_saw",  "random_beat",
    };
};

template <>
struct EnumTraits<ClockSource> {
    static constexpr std::string_view type_name = "ClockSource";
    static constexpr std::array<std::string_view, 2> names = {"internal", "audio"};
};

template <>
struct EnumTraits<CrossfaderBus> {
    static constexpr std::string_view type_name = "CrossfaderBus";
    static constexpr std::array<std::string_view, 3> names = {"a", "b", "off"};
};

// The numeric codes the shaders compare against.
inline constexpr std::uint32_t EMPTY_EFFECT_CODE = 0;
constexpr std::uint32_t numeric_code(BlendMode mode) { return static_cast<std::uint32_t>(mode); }
constexpr std::uint32_t numeric_code(EffectKind kind) { return static_cast<std::uint32_t>(kind) + 1; }
constexpr std::uint32_t numeric_code(ModulationSource source) {
    return static_cast<std::uint32_t>(source);
}

struct LayerTransform {
    std::array<float, 2> position{0.0f, 0.0f};
    float scale = 1.0f;
    float rotation = 0.0f;  // degrees, 0 to 360

    static constexpr auto fields() {
        return std::tuple{
            Field{"position", &LayerTransform::position},
            Field{"scale", &LayerTransform::scale},
            Field{"rotation", &LayerTransform::rotation},
        };
    }
    bool operator==(const LayerTransform&) const = default;
};

// Defaults are those of a slot made by add_layer_effect (apart from the id it is given).
struct EffectSlot {
    std::uint32_t id = 0;  // unique within its layer
    EffectKind kind = EffectKind::Brightness;
    bool enabled = true;
    float amount = 0.65f;
    float parameter = 0.5f;
    ModulationSource modulation = ModulationSource::None;
    float modulation_amount = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"id", &EffectSlot::id},
            Field{"kind", &EffectSlot::kind},
            Field{"enabled", &EffectSlot::enabled},
            Field{"amount", &EffectSlot::amount},
            Field{"parameter", &EffectSlot::parameter},
            Field{"modulation", &EffectSlot::modulation},
            Field{"modulation_amount", &EffectSlot::modulation_amount},
        };
    }
    bool operator==(const EffectSlot&) const = default;
};

struct LayerState {
    std::uint8_t id = 0;  // equals the layer's index in ControlState::layers
    std::string name;
    std::optional<std::string> active_clip;  // generator id, media clip id, or empty layer
    float opacity = 1.0f;
    BlendMode blend_mode = BlendMode::Normal;
    bool muted = false;
    bool solo = false;
    CrossfaderBus bus = CrossfaderBus::A;
    Rgb color{1.0f, 1.0f, 1.0f};
    LayerTransform transform;
    std::vector<EffectSlot> effects;  // processing order, at most EFFECTS_PER_LAYER

    static constexpr auto fields() {
        return std::tuple{
            Field{"id", &LayerState::id},
            Field{"name", &LayerState::name},
            Field{"active_clip", &LayerState::active_clip},
            Field{"opacity", &LayerState::opacity},
            Field{"blend_mode", &LayerState::blend_mode},
            Field{"muted", &LayerState::muted},
            Field{"solo", &LayerState::solo},
            Field{"bus", &LayerState::bus},
            Field{"color", &LayerState::color},
            Field{"transform", &LayerState::transform},
            Field{"effects", &LayerState::effects},
        };
    }
    bool operator==(const LayerState&) const = default;
};

// The 8 plain default layers: named "Layer 1" to "Layer 8", no clip, buses alternating a/b.
std::vector<LayerState> default_layers();

struct ControlCommand;

namespace detail {
std::vector<LayerState> default_state_layers();
}

// A default-constructed ControlState is the engine's default state (see default_state()).
struct ControlState {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    std::uint64_t revision = 0;  // commands applied; saturates at the u64 maximum
    bool playing = true;
    float bpm = 128.0f;
    float audio_gain = 1.0f;
    float audio_gate = 0.015f;
    ClockSource clock_source = ClockSource::Internal;
    bool demo_mode = false;
    float crossfader = 0.5f;
    float intensity = 0.8f;
    float speed = 1.0f;
    bool blackout = false;
    std::vector<LayerState> layers = detail::default_state_layers();
    Rgb color_a{1.0f, 0.24f, 0.015f};
    Rgb color_b{1.0f, 0.52f, 0.03f};

    // The default layers with "gen:molten-flow" on layer 0 and "gen:neon-tunnel" (opacity
    // 0.58, blend screen) on layer 1, and the default scalars.
    static ControlState default_state();

    // Applies one command in place and gives the new revision. Never fails: a command that
    // addresses nothing still counts.
    std::uint64_t apply(ControlCommand command);

    // Brings a restored state back within every rule the commands keep.
    static ControlState normalized_for_runtime(ControlState state);

    static constexpr auto fields() {
        return std::tuple{
            Field{"protocol_version", &ControlState::protocol_version},
            Field{"revision", &ControlState::revision},
            Field{"playing", &ControlState::playing},
            Field{"bpm", &ControlState::bpm},
            Field{"audio_gain", &ControlState::audio_gain},
            Field{"audio_gate", &ControlState::audio_gate},
            Field{"clock_source", &ControlState::clock_source},
            Field{"demo_mode", &ControlState::demo_mode},
            Field{"crossfader", &ControlState::crossfader},
            Field{"intensity", &ControlState::intensity},
            Field{"speed", &ControlState::speed},
            Field{"blackout", &ControlState::blackout},
            Field{"layers", &ControlState::layers},
            Field{"color_a", &ControlState::color_a},
            Field{"color_b", &ControlState::color_b},
        };
    }
    bool operator==(const ControlState&) const = default;
};

// The generator catalogue; generator number n is GENERATOR_IDS[n - 1].
inline constexpr std::array<std::string_view, 16> GENERATOR_IDS = {
    "gen:molten-flow",   "gen:solar-bloom",  "gen:neon-tunnel",   "gen:plasma-field",
    "gen:prism-grid",    "gen:orbit-rings",  "gen:voronoi-cells", "gen:audio-scope",
    "gen:star-drive",    "gen:checker-pulse", "gen:fluid-bands",  "gen:laser-lattice",
    "gen:hex-reactor",   "gen:mandala",      "gen:noise-cloud",   "gen:scan-beams",
};

// The generator number 1 to 16 of a catalogue id (exact bytes), else none. Runs per layer per
// frame: allocates nothing.
std::optional<std::uint8_t> generator_code(std::string_view clip_id) noexcept;

}  // namespace zinth::protocol
