/*
 * Declares the 29 control commands as plain structs. Each one carries a static JSON tag, a static
 * variant name and a fields() tuple that pairs each member's text name with its member pointer.
 * ControlCommand derives from a std::variant of all of them. COMMAND_TAGS and
 * COMMAND_VARIANT_NAMES are built at compile time from each alternative's statics, in variant
 * order, so tag() and variant_name() are a plain array lookup by index(). To add a command, write
 * its struct, place it in ControlCommandVariant, add its alias to ControlCommand and raise the
 * count in the static_assert.
 */
#pragma once

// Control commands: each one change of a ControlState, applied by ControlState::apply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "zinth/protocol/control_state.hpp"
#include "zinth/protocol/reflect.hpp"

namespace zinth::protocol {

// One struct per command variant. Each names its JSON tag and its variant name, and lists its
// members in declaration order (the order of the JSON array form). Every member is required.
namespace command {
// The single-payload commands all share this shape. tag and variant_name are static, so they take
// no space in an object. The default initializer makes a value-initialized command well defined;
// for example, SetPlaying{} holds false.
struct SetPlaying {
    static constexpr std::string_view tag = "set_playing";
    static constexpr std::string_view variant_name = "ControlCommand::SetPlaying";
    bool value = false;

    // fields() builds a fresh constexpr tuple on each call. Its entries must follow member
    // declaration order, because that order is the JSON array form; SetPlaying's array form
    // therefore has one element, the value.
    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetPlaying::value},
        };
    }
    // The defaulted equality compares only the non-static members, so two commands of one kind are
    // equal exactly when their payloads are.
    bool operator==(const SetPlaying&) const = default;
};

struct SetBpm {
    static constexpr std::string_view tag = "set_bpm";
    static constexpr std::string_view variant_name = "ControlCommand::SetBpm";
    // The defaulted == compares the float with ==. A SetBpm holding NaN therefore compares unequal
    // to itself, and so does a ControlCommand holding it.
    float value = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetBpm::value},
        };
    }
    // The same holds for every float-carrying command below: equality is exact bitwise-insensitive
    // float comparison, with no tolerance.
    bool operator==(const SetBpm&) const = default;
};

struct SetAudioGain {
    static constexpr std::string_view tag = "set_audio_gain";
    static constexpr std::string_view variant_name = "ControlCommand::SetAudioGain";
    float value = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetAudioGain::value},
        };
    }
    bool operator==(const SetAudioGain&) const = default;
};

struct SetAudioGate {
    static constexpr std::string_view tag = "set_audio_gate";
    static constexpr std::string_view variant_name = "ControlCommand::SetAudioGate";
    float value = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetAudioGate::value},
        };
    }
    bool operator==(const SetAudioGate&) const = default;
};

struct SetClockSource {
    static constexpr std::string_view tag = "set_clock_source";
    static constexpr std::string_view variant_name = "ControlCommand::SetClockSource";
    // An enum payload defaults to its first named choice here, ClockSource::Internal; the type
    // allows no value outside what the enum's underlying type holds.
    ClockSource value = ClockSource::Internal;

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetClockSource::value},
        };
    }
    bool operator==(const SetClockSource&) const = default;
};

struct SetDemoMode {
    static constexpr std::string_view tag = "set_demo_mode";
    static constexpr std::string_view variant_name = "ControlCommand::SetDemoMode";
    bool value = false;

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetDemoMode::value},
        };
    }
    bool operator==(const SetDemoMode&) const = default;
};

struct SetCrossfader {
    static constexpr std::string_view tag = "set_crossfader";
    static constexpr std::string_view variant_name = "ControlCommand::SetCrossfader";
    float value = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetCrossfader::value},
        };
    }
    bool operator==(const SetCrossfader&) const = default;
};

struct SetIntensity {
    static constexpr std::string_view tag = "set_intensity";
    static constexpr std::string_view variant_name = "ControlCommand::SetIntensity";
    float value = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetIntensity::value},
        };
    }
    bool operator==(const SetIntensity&) const = default;
};

struct SetSpeed {
    static constexpr std::string_view tag = "set_speed";
    static constexpr std::string_view variant_name = "ControlCommand::SetSpeed";
    float value = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetSpeed::value},
        };
    }
    bool operator==(const SetSpeed&) const = default;
};

struct SetBlackout {
    static constexpr std::string_view tag = "set_blackout";
    static constexpr std::string_view variant_name = "ControlCommand::SetBlackout";
    bool value = false;

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetBlackout::value},
        };
    }
    bool operator==(const SetBlackout&) const = default;
};

struct LaunchClip {
    static constexpr std::string_view tag = "launch_clip";
    static constexpr std::string_view variant_name = "ControlCommand::LaunchClip";
    // The layer is a uint8_t, so the type alone bounds it to 0..255. Nothing in this header checks
    // it against a layer count.
    std::uint8_t layer = 0;
    // The clip id is an owning string and is compared by content in the defaulted ==.
    std::string clip_id;

    static constexpr auto fields() {
        // There are two entries, layer before clip_id, so the array form is [layer, clip_id].
        return std::tuple{
            Field{"layer", &LaunchClip::layer},
            Field{"clip_id", &LaunchClip::clip_id},
        };
    }
    bool operator==(const LaunchClip&) const = default;
};

struct ClearLayer {
    static constexpr std::string_view tag = "clear_layer";
    static constexpr std::string_view variant_name = "ControlCommand::ClearLayer";
    // ClearLayer names only a layer; its array form is a single element.
    std::uint8_t layer = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &ClearLayer::layer},
        };
    }
    bool operator==(const ClearLayer&) const = default;
};

struct SetLayerOpacity {
    static constexpr std::string_view tag = "set_layer_opacity";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerOpacity";
    std::uint8_t layer = 0;
    float value = 0.0f;

    // Per-layer setters list the layer first and the value second. For example, an opacity of 0.5
    // on layer 2 has the array form [2, 0.5].
    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerOpacity::layer},
            Field{"value", &SetLayerOpacity::value},
        };
    }
    bool operator==(const SetLayerOpacity&) const = default;
};

struct SetLayerBlend {
    static constexpr std::string_view tag = "set_layer_blend";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerBlend";
    std::uint8_t layer = 0;
    BlendMode value = BlendMode::Normal;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerBlend::layer},
            Field{"value", &SetLayerBlend::value},
        };
    }
    bool operator==(const SetLayerBlend&) const = default;
};

struct SetLayerMuted {
    static constexpr std::string_view tag = "set_layer_muted";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerMuted";
    std::uint8_t layer = 0;
    bool value = false;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerMuted::layer},
            Field{"value", &SetLayerMuted::value},
        };
    }
    bool operator==(const SetLayerMuted&) const = default;
};

struct SetLayerSolo {
    static constexpr std::string_view tag = "set_layer_solo";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerSolo";
    std::uint8_t layer = 0;
    bool value = false;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerSolo::layer},
            Field{"value", &SetLayerSolo::value},
        };
    }
    bool operator==(const SetLayerSolo&) const = default;
};

struct SetLayerBus {
    static constexpr std::string_view tag = "set_layer_bus";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerBus";
    std::uint8_t layer = 0;
    CrossfaderBus value = CrossfaderBus::A;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerBus::layer},
            Field{"value", &SetLayerBus::value},
        };
    }
    bool operator==(const SetLayerBus&) const = default;
};

struct SetLayerColor {
    static constexpr std::string_view tag = "set_layer_color";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerColor";
    std::uint8_t layer = 0;
    // The empty braces value-initialize every Rgb member, so a default SetLayerColor has a zeroed
    // colour.
    Rgb value{};

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerColor::layer},
            Field{"value", &SetLayerColor::value},
        };
    }
    bool operator==(const SetLayerColor&) const = default;
};

struct SetLayerTransform {
    static constexpr std::string_view tag = "set_layer_transform";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerTransform";
    std::uint8_t layer = 0;
    // No initializer is given, so the member uses LayerTransform's default constructor. The
    // defaulted == here needs LayerTransform to be equality-comparable, or this operator is
    // deleted.
    LayerTransform value;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerTransform::layer},
            Field{"value", &SetLayerTransform::value},
        };
    }
    bool operator==(const SetLayerTransform&) const = default;
};

struct AddLayerEffect {
    static constexpr std::string_view tag = "add_layer_effect";
    static constexpr std::string_view variant_name = "ControlCommand::AddLayerEffect";
    std::uint8_t layer = 0;
    // Adding an effect names only its kind, defaulting to Brightness. The commands that follow
    // address an existing effect by the pair of layer and effect_id.
    EffectKind kind = EffectKind::Brightness;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &AddLayerEffect::layer},
            Field{"kind", &AddLayerEffect::kind},
        };
    }
    bool operator==(const AddLayerEffect&) const = default;
};

struct RemoveLayerEffect {
    static constexpr std::string_view tag = "remove_layer_effect";
    static constexpr std::string_view variant_name = "ControlCommand::RemoveLayerEffect";
    std::uint8_t layer = 0;
    // effect_id is a 32-bit identifier carried beside the layer, not a uint8_t like the layer, so
    // its range is 0..4294967295.
    std::uint32_t effect_id = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &RemoveLayerEffect::layer},
            Field{"effect_id", &RemoveLayerEffect::effect_id},
        };
    }
    bool operator==(const RemoveLayerEffect&) const = default;
};

struct SetLayerEffectEnabled {
    static constexpr std::string_view tag = "set_layer_effect_enabled";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerEffectEnabled";
    std::uint8_t layer = 0;
    std::uint32_t effect_id = 0;
    bool value = false;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerEffectEnabled::layer},
            Field{"effect_id", &SetLayerEffectEnabled::effect_id},
            Field{"value", &SetLayerEffectEnabled::value},
        };
    }
    bool operator==(const SetLayerEffectEnabled&) const = default;
};

// SetLayerEffectAmount and SetLayerEffectParameter below have identical member lists, [layer,
// effect_id, value]. Only their tag, variant name and variant index tell them apart.
struct SetLayerEffectAmount {
    static constexpr std::string_view tag = "set_layer_effect_amount";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerEffectAmount";
    std::uint8_t layer = 0;
    std::uint32_t effect_id = 0;
    float value = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerEffectAmount::layer},
            Field{"effect_id", &SetLayerEffectAmount::effect_id},
            Field{"value", &SetLayerEffectAmount::value},
        };
    }
    bool operator==(const SetLayerEffectAmount&) const = default;
};

struct SetLayerEffectParameter {
    static constexpr std::string_view tag = "set_layer_effect_parameter";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerEffectParameter";
    std::uint8_t layer = 0;
    std::uint32_t effect_id = 0;
    float value = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerEffectParameter::layer},
            Field{"effect_id", &SetLayerEffectParameter::effect_id},
            Field{"value", &SetLayerEffectParameter::value},
        };
    }
    bool operator==(const SetLayerEffectParameter&) const = default;
};

// This is the widest command, with four fields in the order layer, effect_id, source and amount.
// The source defaults to ModulationSource::None and the amount to 0.
struct SetLayerEffectModulation {
    static constexpr std::string_view tag = "set_layer_effect_modulation";
    static constexpr std::string_view variant_name = "ControlCommand::SetLayerEffectModulation";
    std::uint8_t layer = 0;
    std::uint32_t effect_id = 0;
    ModulationSource source = ModulationSource::None;
    float amount = 0.0f;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &SetLayerEffectModulation::layer},
            Field{"effect_id", &SetLayerEffectModulation::effect_id},
            Field{"source", &SetLayerEffectModulation::source},
            Field{"amount", &SetLayerEffectModulation::amount},
        };
    }
    bool operator==(const SetLayerEffectModulation&) const = default;
};

struct MoveLayerEffect {
    static constexpr std::string_view tag = "move_layer_effect";
    static constexpr std::string_view variant_name = "ControlCommand::MoveLayerEffect";
    std::uint8_t layer = 0;
    std::uint32_t effect_id = 0;
    // The direction is a signed 8-bit value, so the type allows -128..127. This header imposes no
    // narrower range.
    std::int8_t direction = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"layer", &MoveLayerEffect::layer},
            Field{"effect_id", &MoveLayerEffect::effect_id},
            Field{"direction", &MoveLayerEffect::direction},
        };
    }
    bool operator==(const MoveLayerEffect&) const = default;
};

// SetColorA and SetColorB share one shape. Like SetAmount and SetParameter, they differ only by
// tag and variant name.
struct SetColorA {
    static constexpr std::string_view tag = "set_color_a";
    static constexpr std::string_view variant_name = "ControlCommand::SetColorA";
    Rgb value{};

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetColorA::value},
        };
    }
    bool operator==(const SetColorA&) const = default;
};

struct SetColorB {
    static constexpr std::string_view tag = "set_color_b";
    static constexpr std::string_view variant_name = "ControlCommand::SetColorB";
    Rgb value{};

    static constexpr auto fields() {
        return std::tuple{
            Field{"value", &SetColorB::value},
        };
    }
    bool operator==(const SetColorB&) const = default;
};

// Reset carries no members. fields() returns an empty tuple, so its array form is empty, and any
// two Resets compare equal.
struct Reset {
    static constexpr std::string_view tag = "reset";
    static constexpr std::string_view variant_name = "ControlCommand::Reset";

    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const Reset&) const = default;
};

}  // namespace command

using ControlCommandVariant = std::variant<
    command::SetPlaying,
    command::SetBpm,
    command::SetAudioGain,
    command::SetAudioGate,
    command::SetClockSource,
    command::SetDemoMode,
    command::SetCrossfader,
    command::SetIntensity,
    command::SetSpeed,
    command::SetBlackout,
    command::LaunchClip,
    command::ClearLayer,
    command::SetLayerOpacity,
    command::SetLayerBlend,
    command::SetLayerMuted,
    command::SetLayerSolo,
    command::SetLayerBus,
    command::SetLayerColor,
    command::SetLayerTransform,
    command::AddLayerEffect,
    command::RemoveLayerEffect,
    command::SetLayerEffectEnabled,
    command::SetLayerEffectAmount,
    command::SetLayerEffectParameter,
    command::SetLayerEffectModulation,
    command::MoveLayerEffect,
    command::SetColorA,
    command::SetColorB,
    command::Reset>;

// A tagged union of the 29 variants; the variant index is the command's index. std::visit,
// std::get and index() work on it directly.
struct ControlCommand : ControlCommandVariant {
    using ControlCommandVariant::ControlCommandVariant;
    using ControlCommandVariant::operator=;

    using SetPlaying = command::SetPlaying;
    using SetBpm = command::SetBpm;
    using SetAudioGain = command::SetAudioGain;
    using SetAudioGate = command::SetAudioGate;
    using SetClockSource = command::SetClockSource;
    using SetDemoMode = command::SetDemoMode;
    using SetCrossfader = command::SetCrossfader;
    using SetIntensity = command::SetIntensity;
    using SetSpeed = command::SetSpeed;
    using SetBlackout = command::SetBlackout;
    using LaunchClip = command::LaunchClip;
    using ClearLayer = command::ClearLayer;
    using SetLayerOpacity = command::SetLayerOpacity;
    using SetLayerBlend = command::SetLayerBlend;
    using SetLayerMuted = command::SetLayerMuted;
    using SetLayerSolo = command::SetLayerSolo;
    using SetLayerBus = command::SetLayerBus;
    using SetLayerColor = command::SetLayerColor;
    using SetLayerTransform = command::SetLayerTransform;
    using AddLayerEffect = command::AddLayerEffect;
    using RemoveLayerEffect = command::RemoveLayerEffect;
    using SetLayerEffectEnabled = command::SetLayerEffectEnabled;
    using SetLayerEffectAmount = command::SetLayerEffectAmount;
    using SetLayerEffectParameter = command::SetLayerEffectParameter;
    using SetLayerEffectModulation = command::SetLayerEffectModulation;
    using MoveLayerEffect = command::MoveLayerEffect;
    using SetColorA = command::SetColorA;
    using SetColorB = command::SetColorB;
    using Reset = command::Reset;

    // This returns the std::variant base itself, for code that needs that exact type, such as
    // std::get_if on its address.
    const ControlCommandVariant& as_variant() const { return *this; }
    ControlCommandVariant& as_variant() { return *this; }
    // Both lookups are defined inline at the end of the header, once the arrays they index exist.
    std::string_view tag() const;
    std::string_view variant_name() const;
};

// The count is taken from the variant itself. The static_assert pins it at 29, so adding or
// removing an alternative without updating that number fails to compile.
inline constexpr std::size_t COMMAND_COUNT = std::variant_size_v<ControlCommandVariant>;
static_assert(COMMAND_COUNT == 29);

namespace detail {
// The pack expansion reads each alternative's static tag in index order, so entry i is the tag of
// the i-th alternative. For example, entry 0 is "set_playing" and entry 28 is "reset".
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> command_tags(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, ControlCommandVariant>::tag...};
}
// The same expansion is applied to variant_name, keeping both arrays aligned index for index with
// the variant.
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> command_variant_names(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, ControlCommandVariant>::variant_name...};
}
}  // namespace detail

// JSON tags and variant names, indexed by variant index.
inline constexpr std::array<std::string_view, COMMAND_COUNT> COMMAND_TAGS =
    detail::command_tags(std::make_index_sequence<COMMAND_COUNT>{});
// Both arrays are constexpr and are filled during compilation; no table is built at run time.
inline constexpr std::array<std::string_view, COMMAND_COUNT> COMMAND_VARIANT_NAMES =
    detail::command_variant_names(std::make_index_sequence<COMMAND_COUNT>{});

// The lookup goes through index(). A SetBpm has index 1, so tag() yields COMMAND_TAGS[1],
// "set_bpm".
inline std::string_view ControlCommand::tag() const { return COMMAND_TAGS[index()]; }
inline std::string_view ControlCommand::variant_name() const { return COMMAND_VARIANT_NAMES[index()]; }

}  // namespace zinth::protocol
