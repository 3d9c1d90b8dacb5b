#pragma once

// What a frame draws, decided on the CPU from its uniforms: the passes in order, each with the
// pipeline it wants. On the CPU device a shader pays for every branch it could take, so a pass
// asks for a pipeline specialised on what the frame already knows (the generator, the effect
// kind, which layers the composite mixes); the general pipeline serves any other value.

#include "renderer/frame_uniforms.hpp"
#include "zinth/protocol/control_state.hpp"

#include <array>
#include <compare>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zinth::engine::renderer {

enum class PipelineFamily : std::uint8_t { Source, Effect, Composite, Post };

// A specialisation constant's value and the id the shader declares it under (the ids of
// shader_contract.hpp).
struct SpecializedConstant {
    std::uint32_t id = 0;
    std::int32_t value = 0;
    auto operator<=>(const SpecializedConstant&) const = default;
};

// A pipeline: its family and the constants it is specialised on; no constants is the family's
// general pipeline.
struct PipelineKey {
    PipelineFamily family = PipelineFamily::Source;
    std::vector<SpecializedConstant> constants;

    bool general() const { return constants.empty(); }
    auto operator<=>(const PipelineKey&) const = default;
};

PipelineKey general_pipeline(PipelineFamily family);
// The variant for a generator number 1 to 16, or media for 0; general for anything else.
PipelineKey source_pipeline(float generator_code);
// The variant for a whole effect code 1 to 24 and a whole modulation code 0 to 9; general for
// anything else.
PipelineKey effect_pipeline(float effect_code, float modulation_code = 0.0f);
// Effect codes that change only each pixel's own colour (no coordinate change, no neighbour
// samples). Such a slot right after the layer's source or another drawn slot is folded into
// that draw: the draw's first instance grows by LAYER_COUNT (a source draw) or EFFECT_SLOTS
// (an effect draw) for each, and a variant's constants by the slot's effect and modulation codes
// at the ids of the draw's next folded slot.
bool effect_is_pixel_local(float effect_code);

// Whether a pipeline can serve the frame now. A fold waits for its variant: until then the
// slots are drawn on their own with the variants they have, not by a general pipeline.
using PipelineReady = std::function<bool(const PipelineKey&)>;
// The variant for the layers that `uniforms` composites, or general when a blend code is not a
// whole code.
PipelineKey composite_pipeline(const FrameUniforms& uniforms);
// The post variant for a scene that is black everywhere.
PipelineKey black_scene_post_pipeline();

// The family's label ("Zinth Source Pipeline", ...), followed for a variant by what it is
// specialised on ("Zinth Source Pipeline gen:liquid-chrome").
std::string pipeline_label(const PipelineKey& key);

// Every variant a live change can ask for at once: each generator, media, each effect kind
// (without modulation; others are built when first asked for) and the black-scene post.
std::vector<PipelineKey> live_variants();

enum class TextureSide : std::uint8_t { A, B };

// A layer's source pass (writes A) or one of its effect passes (reads one side, writes the other).
struct LayerPass {
    PipelineFamily family = PipelineFamily::Source;
    std::uint32_t layer = 0;
    std::uint32_t instance = 0;  // the draw's first instance: layer i, or effect slot 4i + k (plus folds)
    TextureSide target = TextureSide::A;
    PipelineKey pipeline;
};

struct FramePlan {
    FrameUniforms uniforms;
    std::vector<LayerPass> layer_passes;
    // None when no layer contributes: the scene is then the composite pass's clear colour.
    std::optional<PipelineKey> composite;
    PipelineKey post;
};

// An effect slot that cannot change a pixel (disabled, or no amount and no modulation): the
// shader would copy its input, so the slot is not drawn.
bool effect_slot_is_copy(const EffectControls& controls, const EffectModulation& modulation);

// The passes of a frame. Eligible layers (visible, opacity above 0) get a source pass and one
// effect pass per slot that is not a copy and not folded into the pass before it; the
// layer's result side is written back into
// `uniforms.layer_sources[i].result_in_b` for the composite.
FramePlan plan_frame(const protocol::ControlState& controls, const std::array<LayerMediaInfo, protocol::LAYER_COUNT>& media,
                     FrameUniforms uniforms, const PipelineReady& ready = {});

}  // namespace zinth::engine::renderer
