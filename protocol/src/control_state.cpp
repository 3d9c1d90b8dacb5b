/*
 * Builds the layer lists of a fresh state and maps clip ids back to generator numbers.
 * default_layers gives each of the LAYER_COUNT layers its index as id, a one-based name, a
 * crossfader bus and a colour from DEFAULT_LAYER_COLORS; detail::default_state_layers starts from
 * that list and puts clips on the first two layers. generator_code returns the one-based position
 * of a clip id in GENERATOR_IDS, or nullopt.
 */
#include "zinth/protocol/control_state.hpp"

#include <initializer_list>

namespace zinth::protocol {

namespace {

constexpr std::array<Rgb, LAYER_COUNT> DEFAULT_LAYER_COLORS = {{
    {1.0f, 0.2f, 0.02f},
    {1.0f, 0.48f, 0.03f},
    {0.96f, 0.09f, 0.02f},
    {1.0f, 0.72f, 0.08f},
    {1.0f, 0.31f, 0.12f},
    {0.88f, 0.18f, 0.04f},
    {1.0f, 0.57f, 0.16f},
    {0.74f, 0.08f, 0.015f},
}};

// Candidates are the generator numbers whose ids have the length being looked up.
std::optional<std::uint8_t> match_generator(std::string_view clip_id,
                                            std::initializer_list<std::uint8_t> candidates) {
    for (std::uint8_t number : candidates) {
        // Generator numbers are one-based while GENERATOR_IDS is indexed from zero, hence number -
        // 1.
        if (GENERATOR_IDS[number - 1] == clip_id) return number;
    }
    return std::nullopt;
}

}  // namespace

std::vector<LayerState> default_layers() {
    std::vector<LayerState> layers;
    layers.reserve(LAYER_COUNT);
    for (std::size_t i = 0; i < LAYER_COUNT; ++i) {
        LayerState layer;
        layer.id = static_cast<std::uint8_t>(i);
        // Names count from one: index 0 is named "Layer 1".
        layer.name = "Layer " + std::to_string(i + 1);
        // Even indexes go to bus A and odd ones to B: layer 0 on A, layer 1 on B, layer 2 on A.
        layer.bus = i % 2 == 0 ? CrossfaderBus::A : CrossfaderBus::B;
        layer.color = DEFAULT_LAYER_COLORS[i];
        layers.push_back(std::move(layer));
    }
    return layers;
}

namespace detail {

std::vector<LayerState> default_state_layers() {
    std::vector<LayerState> layers = default_layers();
    // These are generator numbers 1 and 3, since the array index is the number minus one.
    layers[0].active_clip = std::string(GENERATOR_IDS[0]);
    layers[1].active_clip = std::string(GENERATOR_IDS[2]);
    // The other layers keep the LayerState defaults for opacity and blend mode.
    layers[1].opacity = 0.58f;
    layers[1].blend_mode = BlendMode::Screen;
    return layers;
}

}  // namespace detail

ControlState ControlState::default_state() { return ControlState{}; }

std::optional<std::uint8_t> generator_code(std::string_view clip_id) noexcept {
    // Switching on the byte length first means an id is compared only with the candidates listed
    // for that length; any other length returns nullopt without a comparison, so each list must
    // name exactly the generators whose ids have that length.
    switch (clip_id.size()) {
        case 11: return match_generator(clip_id, {14});
        case 14: return match_generator(clip_id, {5, 9, 16});
        case 15: return match_generator(clip_id, {1, 2, 3, 6, 8, 11, 13, 15});
        case 16: return match_generator(clip_id, {4});
        case 17: return match_generator(clip_id, {7, 10, 12});
        default: return std::nullopt;
    }
}

}  // namespace zinth::protocol
