/*
 * Applies control commands to a ControlState: ControlState::apply visits the command's variant
 * with Apply, whose overloads each change a global setting, one layer or one effect slot, then
 * advance the revision. Scalar values are clamped to the shared ranges, and non-finite ones leave
 * the setting unchanged. A command that names a layer index or effect id that does not exist
 * changes nothing but still counts toward the revision. Effect slots are addressed by the ids
 * add_effect hands out, and the other slot commands look those ids up in the layer's list.
 */
#include "zinth/protocol/commands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zinth/protocol/ranges.hpp"

namespace zinth::protocol {

namespace {

// A non-finite value leaves a scalar setting as it was.
void set_clamped(float& target, float value, ranges::Range range) {
    // The finiteness check must come first because ranges::clamp asserts on a non-finite value;
    // for example a BPM of 500 becomes 300, while NaN leaves bpm as it was.
    if (std::isfinite(value)) target = ranges::clamp(value, range);
}

// Linear search over the layer's effects; returns the first slot with the id, or null when no slot
// has it.
EffectSlot* find_slot(LayerState& layer, std::uint32_t effect_id) {
    auto it = std::find_if(layer.effects.begin(), layer.effects.end(),
                           [&](const EffectSlot& slot) { return slot.id == effect_id; });
    return it == layer.effects.end() ? nullptr : &*it;
}

void add_effect(LayerState& layer, EffectKind kind) {
    // A layer already holding EFFECTS_PER_LAYER slots ignores the add silently.
    if (layer.effects.size() >= EFFECTS_PER_LAYER) return;
    // The first slot of an empty layer gets id 1; otherwise the new id is one above the largest in
    // use, so with ids 1 and 3 the next is 4, and a removed id below the largest is not reused.
    std::uint32_t id = 1;
    if (!layer.effects.empty()) {
        const std::uint32_t largest =
            std::max_element(layer.effects.begin(), layer.effects.end(),
                             [](const EffectSlot& a, const EffectSlot& b) { return a.id < b.id; })
                ->id;
        // At the largest uint32 value the id saturates instead of wrapping to 0.
        id = largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
    }
    EffectSlot slot;
    slot.id = id;
    slot.kind = kind;
    layer.effects.push_back(slot);
}

// Swaps the slot with its neighbour one place toward the end for a positive direction, or toward
// the start for a negative one; only the sign matters, so a direction of 5 still moves one place.
// A slot already at that end, an unknown id or a direction of 0 leaves the order unchanged.
void move_effect(LayerState& layer, std::uint32_t effect_id, std::int8_t direction) {
    auto& effects = layer.effects;
    auto it = std::find_if(effects.begin(), effects.end(),
                           [&](const EffectSlot& slot) { return slot.id == effect_id; });
    if (it == effects.end() || direction == 0) return;
    const auto i = static_cast<std::size_t>(it - effects.begin());
    if (direction > 0 && i + 1 < effects.size()) std::swap(effects[i], effects[i + 1]);
    if (direction < 0 && i > 0) std::swap(effects[i], effects[i - 1]);
}

// Visitor over the command variant; it holds the state by reference, and each overload takes its
// command by non-const reference so LaunchClip can move the clip id out.
struct Apply {
    ControlState& state;

    // The index is checked against the current number of layers, so every layer command with an
    // out-of-range index does nothing.
    LayerState* layer(std::uint8_t index) const {
        return index < state.layers.size() ? &state.layers[index] : nullptr;
    }

    // Runs `change` on the addressed slot, if the layer and the slot exist.
    template <class F>
    void on_slot(std::uint8_t index, std::uint32_t effect_id, F&& change) const {
        if (LayerState* target = layer(index)) {
            if (EffectSlot* slot = find_slot(*target, effect_id)) change(*slot);
        }
    }

    void operator()(command::SetPlaying& c) const { state.playing = c.value; }
    // For example, SetBpm with 10 stores 20, the low end of ranges::BPM.
    void operator()(command::SetBpm& c) const { set_clamped(state.bpm, c.value, ranges::BPM); }
    void operator()(command::SetAudioGain& c) const {
        set_clamped(state.audio_gain, c.value, ranges::AUDIO_GAIN);
    }
    void operator()(command::SetAudioGate& c) const {
        set_clamped(state.audio_gate, c.value, ranges::AUDIO_GATE);
    }
    void operator()(command::SetClockSource& c) const { state.clock_source = c.value; }
    void operator()(command::SetDemoMode& c) const { state.demo_mode = c.value; }
    void operator()(command::SetCrossfader& c) const {
        set_clamped(state.crossfader, c.value, ranges::CROSSFADER);
    }
    void operator()(command::SetIntensity& c) const {
        set_clamped(state.intensity, c.value, ranges::INTENSITY);
    }
    void operator()(command::SetSpeed& c) const { set_clamped(state.speed, c.value, ranges::SPEED); }
    void operator()(command::SetBlackout& c) const { state.blackout = c.value; }

    void operator()(command::LaunchClip& c) const {
        // The clip id is moved, not copied; the command is not read again after the visit.
        if (LayerState* l = layer(c.layer)) l->active_clip = std::move(c.clip_id);
    }
    void operator()(command::ClearLayer& c) const {
        // Only the active clip is cleared; opacity, blend, effects and the other layer settings
        // stay.
        if (LayerState* l = layer(c.layer)) l->active_clip.reset();
    }
    void operator()(command::SetLayerOpacity& c) const {
        if (LayerState* l = layer(c.layer)) set_clamped(l->opacity, c.value, ranges::LAYER_OPACITY);
    }
    void operator()(command::SetLayerBlend& c) const {
        if (LayerState* l = layer(c.layer)) l->blend_mode = c.value;
    }
    void operator()(command::SetLayerMuted& c) const {
        if (LayerState* l = layer(c.layer)) l->muted = c.value;
    }
    void operator()(command::SetLayerSolo& c) const {
        if (LayerState* l = layer(c.layer)) l->solo = c.value;
    }
    void operator()(command::SetLayerBus& c) const {
        if (LayerState* l = layer(c.layer)) l->bus = c.value;
    }
    void operator()(command::SetLayerColor& c) const {
        // Unlike set_clamped, a non-finite channel does not keep the old value but becomes 0, and
        // each finite channel is clamped to [0, 1].
        if (LayerState* l = layer(c.layer)) l->color = ranges::color(c.value);
    }
    void operator()(command::SetLayerTransform& c) const {
        // The whole transform is replaced: a non-finite position coordinate becomes 0 and a
        // non-finite scale 1, and rotation wraps, so -90 becomes 270.
        if (LayerState* l = layer(c.layer)) l->transform = ranges::transform(c.value);
    }
    void operator()(command::AddLayerEffect& c) const {
        if (LayerState* l = layer(c.layer)) add_effect(*l, c.kind);
    }
    void operator()(command::RemoveLayerEffect& c) const {
        if (LayerState* l = layer(c.layer)) {
            // Removes every slot carrying the id; an unknown id leaves the list unchanged.
            std::erase_if(l->effects, [&](const EffectSlot& slot) { return slot.id == c.effect_id; });
        }
    }
    void operator()(command::SetLayerEffectEnabled& c) const {
        on_slot(c.layer, c.effect_id, [&](EffectSlot& slot) { slot.enabled = c.value; });
    }
    void operator()(command::SetLayerEffectAmount& c) const {
        on_slot(c.layer, c.effect_id,
                [&](EffectSlot& slot) { set_clamped(slot.amount, c.value, ranges::EFFECT_AMOUNT); });
    }
    void operator()(command::SetLayerEffectParameter& c) const {
        on_slot(c.layer, c.effect_id,
                [&](EffectSlot& slot) { set_clamped(slot.parameter, c.value, ranges::EFFECT_PARAMETER); });
    }
    void operator()(command::SetLayerEffectModulation& c) const {
        on_slot(c.layer, c.effect_id, [&](EffectSlot& slot) {
            // The source is taken even when the amount is non-finite; in that case only the amount
            // keeps its old value.
            slot.modulation = c.source;
            set_clamped(slot.modulation_amount, c.amount, ranges::MODULATION_AMOUNT);
        });
    }
    void operator()(command::MoveLayerEffect& c) const {
        if (LayerState* l = layer(c.layer)) move_effect(*l, c.effect_id, c.direction);
    }
    void operator()(command::SetColorA& c) const { state.color_a = ranges::color(c.value); }
    void operator()(command::SetColorB& c) const { state.color_b = ranges::color(c.value); }
    // This also resets the revision field, but apply overwrites it afterwards from the value it
    // saved before the visit.
    void operator()(command::Reset&) const { state = ControlState::default_state(); }
};

}  // namespace

std::uint64_t ControlState::apply(ControlCommand command) {
    // Saved before the visit because Reset replaces the whole state, revision included.
    const std::uint64_t previous = revision;
    std::visit(Apply{*this}, command.as_variant());
    // Every command counts, also one that changed nothing, and the count survives a reset.
    revision = previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
    return revision;
}

}  // namespace zinth::protocol
