/*
 * Turns a restored ControlState into one the runtime can use. It stamps the current protocol
 * version, clamps the scalars, pads or trims the layers to LAYER_COUNT and then repairs each layer
 * and its effect slots in place. Blank names are found by decoding UTF-8 and testing Unicode
 * White_Space, so a name made only of spaces, tabs or no-break spaces is replaced, while a
 * malformed byte sequence leaves the name as it is.
 */
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "zinth/protocol/control_state.hpp"
#include "zinth/protocol/ranges.hpp"

namespace zinth::protocol {

namespace {

// Tests exactly the code points of the Unicode White_Space property, ranges included.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `pos`; false on a malformed one, which counts as not blank.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& out) {
    // Needs pos < text.size(), which is_blank's loop ensures. The lead byte's high bits give the
    // sequence length and its low bits the first payload bits.
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length;
    char32_t value;
    if (lead < 0x80) {
        length = 1;
        value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return false;
    }
    if (text.size() - pos < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: for C3 A9 the lead gives 0x03, then (0x03 << 6) |
        // 0x29 = 0xE9.
        value = (value << 6) | (byte & 0x3F);
    }
    pos += length;
    out = value;
    return true;
}

// Empty, or nothing but Unicode White_Space.
bool is_blank(std::string_view name) {
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t c;
        if (!next_code_point(name, pos, c) || !is_white_space(c)) return false;
    }
    return true;
}

// The id becomes the slot index, so ids run 0 to LAYER_COUNT - 1 in order; a blank name gets the
// 1-based label, so index 0 becomes Layer 1.
void repair_layer(LayerState& layer, std::size_t index) {
    layer.id = static_cast<std::uint8_t>(index);
    layer.opacity = ranges::clamp_or(layer.opacity, ranges::LAYER_OPACITY, 1.0f);
    if (is_blank(layer.name)) layer.name = "Layer " + std::to_string(index + 1);
    layer.color = ranges::color(layer.color);
    layer.transform = ranges::transform(layer.transform);

    // Surplus effect slots are dropped; fewer slots are kept as they are and never padded.
    if (layer.effects.size() > EFFECTS_PER_LAYER) layer.effects.resize(EFFECTS_PER_LAYER);
    for (std::size_t k = 0; k < layer.effects.size(); ++k) {
        EffectSlot& slot = layer.effects[k];
        const EffectSlot fresh;
        // Slot ids are renumbered from 1, unlike the layer ids, which start at 0.
        slot.id = static_cast<std::uint32_t>(k + 1);
        slot.amount = ranges::clamp_or(slot.amount, ranges::EFFECT_AMOUNT, fresh.amount);
        slot.parameter = ranges::clamp_or(slot.parameter, ranges::EFFECT_PARAMETER, fresh.parameter);
        slot.modulation_amount =
            ranges::clamp_or(slot.modulation_amount, ranges::MODULATION_AMOUNT, fresh.modulation_amount);
    }
}

}  // namespace

ControlState ControlState::normalized_for_runtime(ControlState state) {
    state.protocol_version = PROTOCOL_VERSION;
    state.revision = 0;

    // A non-finite scalar falls back to its default.
    const ControlState defaults;
    state.bpm = ranges::clamp_or(state.bpm, ranges::BPM, defaults.bpm);
    state.audio_gain = ranges::clamp_or(state.audio_gain, ranges::AUDIO_GAIN, defaults.audio_gain);
    state.audio_gate = ranges::clamp_or(state.audio_gate, ranges::AUDIO_GATE, defaults.audio_gate);
    state.crossfader = ranges::clamp_or(state.crossfader, ranges::CROSSFADER, defaults.crossfader);
    state.intensity = ranges::clamp_or(state.intensity, ranges::INTENSITY, defaults.intensity);
    state.speed = ranges::clamp_or(state.speed, ranges::SPEED, defaults.speed);

    // Missing layers come from the plain default layers, not the default state's two clips.
    if (state.layers.size() > LAYER_COUNT) {
        state.layers.resize(LAYER_COUNT);
    } else if (state.layers.size() < LAYER_COUNT) {
        // Requires default_layers() to hold at least LAYER_COUNT entries. Only the entries at
        // still-empty positions are taken: with one layer restored, defaults 1 onward are
        // appended. This vector shadows the default state above.
        std::vector<LayerState> defaults = default_layers();
        for (std::size_t i = state.layers.size(); i < LAYER_COUNT; ++i) {
            state.layers.push_back(std::move(defaults[i]));
        }
    }
    // After trimming or padding there are exactly LAYER_COUNT layers, so each index is in bounds
    // and each layer is repaired for its final position.
    for (std::size_t j = 0; j < LAYER_COUNT; ++j) repair_layer(state.layers[j], j);

    state.color_a = ranges::color(state.color_a);
    state.color_b = ranges::color(state.color_b);
    return state;
}

}  // namespace zinth::protocol
