/*
 * Decides on the CPU what a frame draws and which pipeline key each pass asks for. plan_frame
 * walks the layers and gives each eligible layer a source pass. It then walks the layer's effect
 * slots: copies are skipped, pixel-local slots are folded into the draw just before them when
 * fold_slot allows, and the rest become effect passes that alternate texture sides. The side each
 * layer ends on is written back into the uniforms before composite_pipeline reads them. whole_code
 * turns float codes into constants, and constant_value reads them back for pipeline_label.
 */
#include "renderer/frame_plan.hpp"
#include "renderer/layer_visibility.hpp"

#include "zinth/protocol/assert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace zinth::engine::renderer {

namespace {

// The code as an integer in [low, high] when it is exactly one, else none.
std::optional<std::int32_t> whole_code(float code, std::int32_t low, std::int32_t high) {
    // The range test is negated so that NaN fails it too, and trunc rejects fractions; with [1,
    // 16], 3.0 gives 3, while 3.5 and 17 give none.
    if (!(code >= static_cast<float>(low) && code <= static_cast<float>(high)) || std::trunc(code) != code)
        return std::nullopt;
    return static_cast<std::int32_t>(code);
}

const char* family_label(PipelineFamily family) {
    switch (family) {
        case PipelineFamily::Source: return "Zinth Source Pipeline";
        case PipelineFamily::Effect: return "Zinth Sequential Effect Pipeline";
        case PipelineFamily::Composite: return "Zinth Composite Pipeline";
        case PipelineFamily::Post: return "Zinth HDR Post Pipeline";
    }
    // Reached only with a value outside the enum; the return keeps every path returning.
    ZINTH_UNREACHABLE("a PipelineFamily outside its four");
    return "";
}

// The value the key gives the constant of that id, if it gives one.
std::optional<std::int32_t> constant_value(const PipelineKey& key, std::uint32_t id) {
    // The search is linear and the first match wins, so a key that holds an id twice reads the
    // earlier value.
    const auto found = std::find_if(key.constants.begin(), key.constants.end(),
                                    [id](const SpecializedConstant& c) { return c.id == id; });
    if (found == key.constants.end()) return std::nullopt;
    return found->value;
}

std::string composite_layers_text(const PipelineKey& key) {
    std::string text;
    for (std::uint32_t i = 0; i < protocol::LAYER_COUNT; ++i) {
        // A layer whose constant is missing counts as skipped and prints no entry.
        const std::int32_t code = constant_value(key, composite_layer_id(i)).value_or(COMPOSITE_SKIPPED);
        if (code == COMPOSITE_SKIPPED) continue;
        // The packed code holds both the blend mode and the side, so a layer composited from B
        // reads " 2:<blend name>/B".
        const std::int32_t blend = composite_layer_blend(code);
        // Appended piece by piece: GCC 12 at -O3 takes a chain of std::string operator+ for
        // an overlapping copy (-Wrestrict).
        text += ' ';
        text += std::to_string(i);
        text += ':';
        text += protocol::EnumTraits<protocol::BlendMode>::names.at(static_cast<std::size_t>(blend));
        text += composite_layer_in_b(code) ? "/B" : "/A";
    }
    // A key whose layers are all skipped prints " none".
    return text.empty() ? " none" : text;
}

// " then brightness by beat" for each slot of `slots` whose effect the key is specialised on.
std::string effects_text(const PipelineKey& key, std::span<const SlotConstantIds> slots, const char* first) {
    std::string text;
    for (const SlotConstantIds& slot : slots) {
        const std::optional<std::int32_t> effect = constant_value(key, slot.effect);
        // Folds fill the slot ids in order, so the walk stops at the first slot without an effect
        // constant and never looks at the slots after it.
        if (!effect) break;
        const std::int32_t modulation = constant_value(key, slot.modulation).value_or(0);
        // `first` goes before the first name and " then " before each later one.
        text += text.empty() ? first : " then ";
        // Effect codes start at 1, so code k names entry k - 1. Modulation codes index the names
        // directly, and 0 is left out of the text.
        text += protocol::EnumTraits<protocol::EffectKind>::names.at(static_cast<std::size_t>(*effect - 1));
        if (modulation != 0) {
            text += " by ";
            text += protocol::EnumTraits<protocol::ModulationSource>::names.at(static_cast<std::size_t>(modulation));
        }
    }
    return text;
}

// Folds the layer's next slot into `pass` when the slot only changes the pixel's own colour, the
// pass has room and the folded pipeline can serve now.
bool fold_slot(LayerPass& pass, const EffectControls& effect, const PipelineKey& slot_key, const PipelineReady& ready) {
    // Only an effect that changes just the pixel's own colour can share a draw.
    if (!effect_is_pixel_local(effect.effect_code)) return false;
    const bool source = pass.family == PipelineFamily::Source;
    // Each fold moves the draw's first instance on by the family's stride, so instance / step
    // counts the folds already made; a source pass for layer i starts at i < LAYER_COUNT and reads
    // 1 after one fold.
    const std::uint32_t step = source ? protocol::LAYER_COUNT : EFFECT_SLOTS;
    const std::span<const SlotConstantIds> fold_ids =
        source ? std::span<const SlotConstantIds>(SOURCE_FOLDED_IDS) : std::span<const SlotConstantIds>(EFFECT_FOLDED_IDS);
    const std::uint32_t folds = pass.instance / step;
    // When the family has no folded ids left, the slot gets its own draw.
    if (folds >= fold_ids.size()) return false;
    PipelineKey folded = general_pipeline(pass.family);
    // A variant is extended only when both the pass and the slot are variants; if either is
    // general, the fold asks for the family's general pipeline.
    if (!pass.pipeline.general() && !slot_key.general()) {
        folded = pass.pipeline;
        // A non-general slot_key comes from effect_pipeline, which sets both the effect and the
        // modulation constant, so both lookups find a value.
        folded.constants.push_back({fold_ids[folds].effect, *constant_value(slot_key, EFFECT_VARIANT_IDS.effect)});
        folded.constants.push_back(
            {fold_ids[folds].modulation, *constant_value(slot_key, EFFECT_VARIANT_IDS.modulation)});
    }
    // An empty `ready` accepts every key. A rejected fold leaves the pass untouched, and the slot
    // is then drawn on its own.
    if (ready && !ready(folded)) return false;
    // The instance and the pipeline change only after the fold is accepted, so a refusal changes
    // nothing.
    pass.instance += step;
    pass.pipeline = std::move(folded);
    return true;
}

}  // namespace

PipelineKey general_pipeline(PipelineFamily family) { return {family, {}}; }

PipelineKey source_pipeline(float generator_code) {
    // An exact 0 is media; any other value must be a whole generator number.
    if (generator_code == 0.0f) return {PipelineFamily::Source, {{SOURCE_VARIANT_ID, MEDIA_SOURCE_VARIANT}}};
    if (auto n = whole_code(generator_code, 1, static_cast<std::int32_t>(protocol::GENERATOR_IDS.size())))
        return {PipelineFamily::Source, {{SOURCE_VARIANT_ID, *n}}};
    return general_pipeline(PipelineFamily::Source);
}

PipelineKey effect_pipeline(float effect_code, float modulation_code) {
    constexpr auto kinds = static_cast<std::int32_t>(protocol::EnumTraits<protocol::EffectKind>::names.size());
    constexpr auto sources = static_cast<std::int32_t>(protocol::EnumTraits<protocol::ModulationSource>::names.size());
    const auto kind = whole_code(effect_code, 1, kinds);
    // Kinds start at 1 because code 0 is no effect, while modulation codes start at 0.
    const auto modulation = whole_code(modulation_code, 0, sources - 1);
    // Both codes must be whole, or the whole key is general; e.g. effect 3 with modulation 2.5
    // gives the general effect pipeline.
    if (kind && modulation)
        return {PipelineFamily::Effect, {{EFFECT_VARIANT_IDS.effect, *kind}, {EFFECT_VARIANT_IDS.modulation, *modulation}}};
    return general_pipeline(PipelineFamily::Effect);
}

bool effect_is_pixel_local(float effect_code) {
    constexpr auto kinds = static_cast<std::int32_t>(protocol::enum_count<protocol::EffectKind>);
    const auto code = whole_code(effect_code, 1, kinds);
    // Code k is EffectKind k - 1. A non-whole code is never pixel-local, so such a slot never
    // folds.
    return code && effect_reach(static_cast<protocol::EffectKind>(*code - 1)) == EffectReach::OwnPixel;
}

PipelineKey composite_pipeline(const FrameUniforms& u) {
    constexpr auto modes = static_cast<std::int32_t>(protocol::EnumTraits<protocol::BlendMode>::names.size());
    PipelineKey key{PipelineFamily::Composite, {}};
    for (std::uint32_t i = 0; i < protocol::LAYER_COUNT; ++i) {
        const LayerControls& controls = u.layer_controls[i];
        // The shader's own test, in the same single-precision product.
        if (!(controls.visible * controls.weighted_opacity > 0.0f)) {
            key.constants.push_back({composite_layer_id(i), COMPOSITE_SKIPPED});
            continue;
        }
        const auto blend = whole_code(controls.blend_code, 0, modes - 1);
        // One visible layer with a non-whole blend code makes the whole composite general and
        // drops the constants already pushed.
        if (!blend) return general_pipeline(PipelineFamily::Composite);
        key.constants.push_back(
            {composite_layer_id(i), composite_layer_code(*blend, u.layer_sources[i].result_in_b > 0.5f)});
    }
    return key;
}

PipelineKey black_scene_post_pipeline() { return {PipelineFamily::Post, {{BLACK_SCENE_ID, 1}}}; }

std::string pipeline_label(const PipelineKey& key) {
    std::string label = family_label(key.family);
    // A general key is labelled by its family alone.
    if (key.general()) return label;
    switch (key.family) {
        case PipelineFamily::Source: {
            const std::int32_t source = constant_value(key, SOURCE_VARIANT_ID).value_or(0);
            // Generator numbers start at 1, so number k names GENERATOR_IDS[k - 1].
            return label + " " +
                   (source == MEDIA_SOURCE_VARIANT ? std::string("media")
                                                   : std::string(protocol::GENERATOR_IDS.at(static_cast<std::size_t>(source - 1)))) +
                   effects_text(key, SOURCE_FOLDED_IDS, " then ");
        }
        case PipelineFamily::Effect: {
            // The pass's own effect comes first, after a space, and then its folded slots.
            const std::string own = effects_text(key, std::span(&EFFECT_VARIANT_IDS, 1), " ");
            return label + own + effects_text(key, EFFECT_FOLDED_IDS, " then ");
        }
        case PipelineFamily::Composite: return label + composite_layers_text(key);
        case PipelineFamily::Post: return label + " black scene";
    }
    return label;
}

std::vector<PipelineKey> live_variants() {
    std::vector<PipelineKey> keys;
    // Keys go in this order: generators 1 to N, media, each effect kind, then the black-scene
    // post.
    for (std::size_t n = 1; n <= protocol::GENERATOR_IDS.size(); ++n) keys.push_back(source_pipeline(static_cast<float>(n)));
    keys.push_back(source_pipeline(0.0f));
    for (std::size_t n = 1; n <= protocol::EnumTraits<protocol::EffectKind>::names.size(); ++n)
        keys.push_back(effect_pipeline(static_cast<float>(n)));
    keys.push_back(black_scene_post_pipeline());
    return keys;
}

bool effect_slot_is_copy(const EffectControls& controls, const EffectModulation& modulation) {
    // The shader's strength: clamp(amount + m x modulation amount, 0, 1) x enabled, m in [0, 1].
    return controls.enabled == 0.0f || (controls.amount <= 0.0f && modulation.modulation_amount <= 0.0f);
}

FramePlan plan_frame(const protocol::ControlState& controls,
                     const std::array<LayerMediaInfo, protocol::LAYER_COUNT>& media, FrameUniforms uniforms,
                     const PipelineReady& ready) {
    FramePlan plan;
    // Solo is checked once and applied to every layer's visibility.
    const bool any_solo = any_layer_solo(controls);
    const std::size_t layers = std::min(controls.layers.size(), protocol::LAYER_COUNT);
    for (std::uint32_t i = 0; i < layers; ++i) {
        const protocol::LayerState& layer = controls.layers[i];
        // The opacity test is negated so that a NaN opacity skips the layer as 0 does.
        if (!layer_visible(layer, any_solo, media[i]) || !(layer.opacity > 0.0f)) continue;
        // The source pass draws with instance i and writes side A.
        plan.layer_passes.push_back({PipelineFamily::Source, i, i, TextureSide::A,
                                     source_pipeline(uniforms.layer_sources[i].generator)});
        TextureSide result = TextureSide::A;
        const auto slots = static_cast<std::uint32_t>(std::min(layer.effects.size(), protocol::EFFECTS_PER_LAYER));
        // The layer's last draw while it ends with the slot before this one, else NO_DRAW (an
        // index, not an optional, which GCC 12 takes for uninitialised here).
        constexpr std::size_t NO_DRAW = std::numeric_limits<std::size_t>::max();
        // The source pass just pushed is the first fold target.
        std::size_t foldable = plan.layer_passes.size() - 1;
        for (std::uint32_t k = 0; k < slots; ++k) {
            const std::uint32_t n = i * protocol::EFFECTS_PER_LAYER + k;
            const EffectControls& effect = uniforms.effect_controls[n];
            const EffectModulation& modulation = uniforms.effect_modulation[n];
            if (effect_slot_is_copy(effect, modulation)) {
                // After a skipped copy the next slot is no longer right after a draw, so it is
                // never folded and gets its own pass.
                foldable = NO_DRAW;
                continue;
            }
            const PipelineKey own = effect_pipeline(effect.effect_code, modulation.modulation_code);
            if (foldable != NO_DRAW && fold_slot(plan.layer_passes[foldable], effect, own, ready)) continue;
            // Sides alternate from the source's A: the first unfolded effect writes B, the next A,
            // and so on.
            result = result == TextureSide::A ? TextureSide::B : TextureSide::A;
            // The new pass becomes the fold target for the slot after it.
            foldable = plan.layer_passes.size();
            plan.layer_passes.push_back({PipelineFamily::Effect, i, n, result, own});
        }
        // This replaces the parity guess from fill_frame_uniforms. Copies and folds change the
        // side: three effects with a copy in the middle were guessed B, but two passes end on A.
        uniforms.layer_sources[i].result_in_b = result == TextureSide::B ? 1.0f : 0.0f;
    }
    PipelineKey composite = composite_pipeline(uniforms);
    // Only a variant with every layer skipped counts as nothing; a general key always keeps its
    // composite.
    const bool nothing_composited =
        !composite.general() && std::all_of(composite.constants.begin(), composite.constants.end(),
                                            [](const SpecializedConstant& c) { return c.value == COMPOSITE_SKIPPED; });
    if (!nothing_composited) plan.composite = std::move(composite);
    // With nothing composited there is no composite pass, and the post asks for its black-scene
    // variant.
    plan.post = nothing_composited ? black_scene_post_pipeline() : general_pipeline(PipelineFamily::Post);
    // The stored uniforms carry the corrected result sides that the composite key was built from.
    plan.uniforms = uniforms;
    return plan;
}

}  // namespace zinth::engine::renderer
