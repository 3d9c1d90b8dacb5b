#pragma once

// What the CPU and the shaders agree on: the per-frame uniform block, the numeric codes that
// travel in it, the set and binding of every resource, the ids and values of the pipelines'
// specialisation constants, and which effects read only their own pixel. This header is the
// one definition: at build time tools/write_shader_contract.cpp prints it as GLSL
// ("shader_contract.glsl"), which the shaders include, so neither side keeps a copy; a unit test
// reads the bindings, the constant ids and the block back out of each compiled shader.

#include "zinth/protocol/control_state.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zinth::engine::renderer {

// Effect slot n is slot n % EFFECTS_PER_LAYER of layer n / EFFECTS_PER_LAYER.
inline constexpr std::uint32_t EFFECT_SLOTS = protocol::LAYER_COUNT * protocol::EFFECTS_PER_LAYER;
inline constexpr std::size_t GENERATOR_COUNT = protocol::GENERATOR_IDS.size();

// Resource groups. The source, effect, composite and post pipelines have the frame block in
// group FRAME_SET and their inputs in group INPUT_SET; the blit has its input in group
// BLIT_SET. An input group holds textures at bindings 0 to count - 1 and their sampler at
// binding count.
inline constexpr std::uint32_t FRAME_SET = 0;
inline constexpr std::uint32_t FRAME_UNIFORMS_BINDING = 0;
inline constexpr std::uint32_t INPUT_SET = 1;
inline constexpr std::uint32_t BLIT_SET = 0;
// Sources: layer i's media frame at binding i.
inline constexpr std::uint32_t MEDIA_TEXTURES = protocol::LAYER_COUNT;
// Composite: layer i's texture A at binding 2i and B at 2i + 1.
inline constexpr std::uint32_t PROCESSED_LAYER_TEXTURES = 2 * protocol::LAYER_COUNT;
constexpr std::uint32_t processed_layer_binding(std::uint32_t layer, bool texture_b) {
    return 2 * layer + (texture_b ? 1u : 0u);
}
// Effects (the image before the slot), post (the HDR scene) and blit (the program image).
inline constexpr std::uint32_t IMAGE_TEXTURES = 1;
inline constexpr std::uint32_t IMAGE_BINDING = 0;
constexpr std::uint32_t sampler_binding(std::uint32_t textures) { return textures; }

// What an effect reads of its input: only its own pixel's colour (a slot of such an effect can
// be folded into the draw before it), the colour at coordinates it moves, or neighbours beside
// the pixel. A new effect kind must choose here (the switch names them all).
enum class EffectReach : std::uint8_t { OwnPixel, MovedCoordinates, Neighbours };
constexpr EffectReach effect_reach(protocol::EffectKind kind) {
    using enum protocol::EffectKind;
    switch (kind) {
        case Brightness:
        case Contrast:
        case Saturation:
        case HueShift:
        case Invert:
        case Posterize:
        case Threshold:
        case Solarize:
        case Vignette:
        case Strobe:
        case Scanlines:
        case Noise:
        case LumaKey: return EffectReach::OwnPixel;
        case Pixelate:
        case Kaleidoscope:
        case Mirror:
        case Wave:
        case Twist:
        case ZoomPulse:
        case Rotate:
        case Flip: return EffectReach::MovedCoordinates;
        case Chromatic:
        case RgbSplit:
        case EdgeGlow: return EffectReach::Neighbours;
    }
    return EffectReach::Neighbours;
}

// Source pipelines: the source variant is the generator number 1 to GENERATOR_COUNT, or media.
inline constexpr std::int32_t MEDIA_SOURCE_VARIANT = static_cast<std::int32_t>(GENERATOR_COUNT) + 1;
// Composite pipelines: layer i's constant says what the layer contributes, general (read it all
// from the uniforms), skipped, or else composite_layer_code.
inline constexpr std::int32_t COMPOSITE_GENERAL = -1;
inline constexpr std::int32_t COMPOSITE_SKIPPED = 0;
constexpr std::int32_t composite_layer_code(std::int32_t blend_code, bool result_in_b) {
    return 1 + 2 * blend_code + (result_in_b ? 1 : 0);
}
constexpr std::int32_t composite_layer_blend(std::int32_t code) { return (code - 1) / 2; }
constexpr bool composite_layer_in_b(std::int32_t code) { return (code - 1) % 2 == 1; }

// Specialisation constant ids. A shader declares each of its constants with the id that
// shader_contract.glsl names <shader>_<constant>_ID (SOURCES_FOLDED_1_EFFECT_ID), and a pipeline
// key gives each value the id named here, so the two sides cannot drift apart.
// A draw that folds the effect slots after it into itself is specialised on each folded slot's
// effect and modulation codes, the first folded slot at the first pair of ids.
struct SlotConstantIds {
    std::uint32_t effect = 0;
    std::uint32_t modulation = 0;
};
// sources.frag: the source variant, then up to all the layer's slots folded.
inline constexpr std::uint32_t SOURCE_VARIANT_ID = 0;
inline constexpr std::array<SlotConstantIds, protocol::EFFECTS_PER_LAYER> SOURCE_FOLDED_IDS{
    {{1, 2}, {3, 4}, {5, 6}, {7, 8}}};
// effects.frag: the slot's own effect and modulation codes, then up to the three slots after it.
inline constexpr SlotConstantIds EFFECT_VARIANT_IDS{0, 1};
inline constexpr std::array<SlotConstantIds, protocol::EFFECTS_PER_LAYER - 1> EFFECT_FOLDED_IDS{
    {{2, 3}, {4, 5}, {6, 7}}};
// composite.frag: what layer i contributes.
constexpr std::uint32_t composite_layer_id(std::uint32_t layer) { return layer; }
// hdr_post.frag: whether the scene is black everywhere.
inline constexpr std::uint32_t BLACK_SCENE_ID = 0;

// Every shader's specialisation constants, as the shader names them.
struct SpecConstant {
    std::string_view shader;  // its file name without the stage
    std::string_view name;
    std::uint32_t id = 0;
};
inline constexpr std::array SPEC_CONSTANTS{
    SpecConstant{"sources", "SOURCE_VARIANT", SOURCE_VARIANT_ID},
    SpecConstant{"sources", "FOLDED_1_EFFECT", SOURCE_FOLDED_IDS[0].effect},
    SpecConstant{"sources", "FOLDED_1_MODULATION", SOURCE_FOLDED_IDS[0].modulation},
    SpecConstant{"sources", "FOLDED_2_EFFECT", SOURCE_FOLDED_IDS[1].effect},
    SpecConstant{"sources", "FOLDED_2_MODULATION", SOURCE_FOLDED_IDS[1].modulation},
    SpecConstant{"sources", "FOLDED_3_EFFECT", SOURCE_FOLDED_IDS[2].effect},
    SpecConstant{"sources", "FOLDED_3_MODULATION", SOURCE_FOLDED_IDS[2].modulation},
    SpecConstant{"sources", "FOLDED_4_EFFECT", SOURCE_FOLDED_IDS[3].effect},
    SpecConstant{"sources", "FOLDED_4_MODULATION", SOURCE_FOLDED_IDS[3].modulation},
    SpecConstant{"effects", "EFFECT_VARIANT", EFFECT_VARIANT_IDS.effect},
    SpecConstant{"effects", "MODULATION_VARIANT", EFFECT_VARIANT_IDS.modulation},
    SpecConstant{"effects", "FOLDED_1_EFFECT", EFFECT_FOLDED_IDS[0].effect},
    SpecConstant{"effects", "FOLDED_1_MODULATION", EFFECT_FOLDED_IDS[0].modulation},
    SpecConstant{"effects", "FOLDED_2_EFFECT", EFFECT_FOLDED_IDS[1].effect},
    SpecConstant{"effects", "FOLDED_2_MODULATION", EFFECT_FOLDED_IDS[1].modulation},
    SpecConstant{"effects", "FOLDED_3_EFFECT", EFFECT_FOLDED_IDS[2].effect},
    SpecConstant{"effects", "FOLDED_3_MODULATION", EFFECT_FOLDED_IDS[2].modulation},
    SpecConstant{"composite", "LAYER_0", composite_layer_id(0)},
    SpecConstant{"composite", "LAYER_1", composite_layer_id(1)},
    SpecConstant{"composite", "LAYER_2", composite_layer_id(2)},
    SpecConstant{"composite", "LAYER_3", composite_layer_id(3)},
    SpecConstant{"composite", "LAYER_4", composite_layer_id(4)},
    SpecConstant{"composite", "LAYER_5", composite_layer_id(5)},
    SpecConstant{"composite", "LAYER_6", composite_layer_id(6)},
    SpecConstant{"composite", "LAYER_7", composite_layer_id(7)},
    SpecConstant{"hdr_post", "BLACK_SCENE", BLACK_SCENE_ID},
};

// No shader has two constants of one name or of one id.
constexpr bool spec_constants_are_distinct() {
    for (std::size_t i = 0; i < SPEC_CONSTANTS.size(); ++i) {
        for (std::size_t k = i + 1; k < SPEC_CONSTANTS.size(); ++k) {
            const SpecConstant& a = SPEC_CONSTANTS[i];
            const SpecConstant& b = SPEC_CONSTANTS[k];
            if (a.shader == b.shader && (a.name == b.name || a.id == b.id)) return false;
        }
    }
    return true;
}
static_assert(spec_constants_are_distinct());

// One vec4 of the uniform block, its components named. Four floats: as a std140 block lays
// out a vec4, and an array of them with a 16-byte stride, as C++ does.
#define ZINTH_UNIFORM_ROW(Row, x, y, z, w)                                          \
    struct Row {                                                                     \
        float x = 0.0f;                                                              \
        float y = 0.0f;                                                              \
        float z = 0.0f;                                                              \
        float w = 0.0f;                                                              \
        static constexpr std::array<std::string_view, 4> components{#x, #y, #z, #w}; \
        bool operator==(const Row&) const = default;                                 \
    };                                                                               \
    static_assert(sizeof(Row) == 16 && alignof(Row) == 4)

ZINTH_UNIFORM_ROW(TimeResolution, clock_time, width, height, playing);
ZINTH_UNIFORM_ROW(MixTransport, crossfader, intensity, speed, beat_phase);
ZINTH_UNIFORM_ROW(Rgba, r, g, b, a);
ZINTH_UNIFORM_ROW(AudioLevels, low, mid, high, rms);
ZINTH_UNIFORM_ROW(GlobalControls, blackout, any_solo, onset_pulse, rms);
ZINTH_UNIFORM_ROW(LayerControls, visible, weighted_opacity, media_aspect, blend_code);
ZINTH_UNIFORM_ROW(LayerSource, generator, unused_y, result_in_b, unused_w);
ZINTH_UNIFORM_ROW(LayerPlacement, x, y, scale, rotation_radians);
ZINTH_UNIFORM_ROW(EffectControls, effect_code, enabled, amount, parameter);
ZINTH_UNIFORM_ROW(EffectModulation, modulation_code, modulation_amount, unused_z, unused_w);

#undef ZINTH_UNIFORM_ROW

// The block shared by the source, effect, composite and HDR post shaders (FRAME_SET,
// FRAME_UNIFORMS_BINDING).
struct FrameUniforms {
    TimeResolution time_resolution;
    MixTransport mix_transport;
    Rgba color_a;
    Rgba color_b;
    AudioLevels audio;  // conditioned
    GlobalControls global_controls;
    std::array<LayerControls, protocol::LAYER_COUNT> layer_controls{};
    std::array<LayerSource, protocol::LAYER_COUNT> layer_sources{};
    std::array<Rgba, protocol::LAYER_COUNT> layer_colors{};
    std::array<LayerPlacement, protocol::LAYER_COUNT> layer_transforms{};
    std::array<EffectControls, EFFECT_SLOTS> effect_controls{};
    std::array<EffectModulation, EFFECT_SLOTS> effect_modulation{};
};

// A member of the block as GLSL declares it: `vec4 name` or `vec4 name[count]`.
struct UniformMember {
    std::string_view name;
    std::size_t offset = 0;
    std::size_t count = 1;  // 0: a single vec4, not an array
    std::array<std::string_view, 4> components;
};

namespace contract_detail {
template <class T>
struct MemberShape {
    static constexpr std::size_t count = 0;
    static constexpr auto components = T::components;
};
template <class T, std::size_t N>
struct MemberShape<std::array<T, N>> {
    static constexpr std::size_t count = N;
    static constexpr auto components = T::components;
};
}  // namespace contract_detail

#define ZINTH_UNIFORM_MEMBER(name)                                                             \
    UniformMember {                                                                            \
        #name, offsetof(FrameUniforms, name),                                                  \
            contract_detail::MemberShape<decltype(FrameUniforms::name)>::count,                \
            contract_detail::MemberShape<decltype(FrameUniforms::name)>::components            \
    }

// The block's members in order.
inline constexpr std::array FRAME_UNIFORM_MEMBERS{
    ZINTH_UNIFORM_MEMBER(time_resolution),  ZINTH_UNIFORM_MEMBER(mix_transport),
    ZINTH_UNIFORM_MEMBER(color_a),          ZINTH_UNIFORM_MEMBER(color_b),
    ZINTH_UNIFORM_MEMBER(audio),            ZINTH_UNIFORM_MEMBER(global_controls),
    ZINTH_UNIFORM_MEMBER(layer_controls),   ZINTH_UNIFORM_MEMBER(layer_sources),
    ZINTH_UNIFORM_MEMBER(layer_colors),     ZINTH_UNIFORM_MEMBER(layer_transforms),
    ZINTH_UNIFORM_MEMBER(effect_controls),  ZINTH_UNIFORM_MEMBER(effect_modulation),
};

#undef ZINTH_UNIFORM_MEMBER

// The list names every member of FrameUniforms once, in order, with no gap: each starts where
// the one before ends and the last ends at the struct's end.
constexpr bool uniform_members_cover_the_block() {
    std::size_t end = 0;
    for (const UniformMember& m : FRAME_UNIFORM_MEMBERS) {
        if (m.offset != end) return false;
        end += 16 * (m.count == 0 ? 1 : m.count);
    }
    return end == sizeof(FrameUniforms);
}
static_assert(uniform_members_cover_the_block());

}  // namespace zinth::engine::renderer
