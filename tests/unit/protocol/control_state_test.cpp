/*
 * Checks the protocol's control-state defaults and lookup tables. Each catalogue generator id must
 * map to its number, and ids off by a single byte must map to none. default_layers must build
 * LAYER_COUNT layers that differ only in id, name, bus and color. ControlState::default_state must
 * equal a value-initialised ControlState with two clips loaded. Enum names, numeric codes and
 * counts must agree. Every test builds its own values, so no state is shared between tests.
 */
#include "zinth/protocol/control_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zinth::protocol {
namespace {

// The table covers codes 1 to 16 with no gaps, so no generator here is given code 0.
TEST(GeneratorCode, EveryCatalogueIdGivesItsNumber) {
    const std::pair<const char*, int> catalogue[] = {
        {"gen:molten-flow", 1},   {"gen:solar-bloom", 2},    {"gen:neon-tunnel", 3},
        {"gen:plasma-field", 4},  {"gen:prism-grid", 5},     {"gen:orbit-rings", 6},
        {"gen:voronoi-cells", 7}, {"gen:audio-scope", 8},    {"gen:star-drive", 9},
        {"gen:checker-pulse", 10}, {"gen:fluid-bands", 11},  {"gen:laser-lattice", 12},
        {"gen:hex-reactor", 13},  {"gen:mandala", 14},       {"gen:noise-cloud", 15},
        {"gen:scan-beams", 16},
    };
    for (const auto& [id, number] : catalogue) {
        // A fresh buffer, so nothing depends on the catalogue's own storage.
        const std::string copy = id;
        // The expected value wraps the int in std::optional<std::uint8_t>, so the id must map to
        // exactly that one-byte code; the id is streamed on failure to show which entry broke.
        EXPECT_EQ(generator_code(copy), std::optional<std::uint8_t>(number)) << id;
    }
}

// Each miss differs from a real id by case, one character added, dropped or changed, surrounding
// whitespace or a newline, or is only the prefix, empty, or a clip id. Matching must therefore be
// exact over the whole string, not by prefix or case-insensitive.
TEST(GeneratorCode, NearMissesGiveNone) {
    const char* misses[] = {
        "gen:Noise-cloud",  "gen:noise-clouD",  "gen:noise-cloudx", "gen:noise-clou",
        " gen:mandala",     "gen:mandala ",     "gen:mandalb",      "Gen:mandala",
        "gen:mandala\n",    "gen:",             "",                 "gen:scan-beamz",
        "gen:plasma-fielt", "gen:voronoi-cellz", "gen:star-drivf",  "clip-3f2a9c",
    };
    // The id is printed between quotes, so a failing case with leading or trailing whitespace can
    // be told apart in the output.
    for (const char* id : misses) EXPECT_EQ(generator_code(id), std::nullopt) << '"' << id << '"';
    // Same bytes as a catalogue id but one longer (embedded NUL) is not a match either.
    EXPECT_EQ(generator_code(std::string_view("gen:mandala\0", 12)), std::nullopt);
}

// Besides the per-field checks, the test also requires that LayerState equality sees a change in
// name, and that two calls give equal results.
TEST(DefaultLayers, EightPlainLayersWithAlternatingBuses) {
    const auto layers = default_layers();
    // ASSERT rather than EXPECT, so the loop never reads past colors when the count is wrong.
    ASSERT_EQ(layers.size(), LAYER_COUNT);
    const Rgb colors[] = {{1.0f, 0.2f, 0.02f},  {1.0f, 0.48f, 0.03f}, {0.96f, 0.09f, 0.02f},
                          {1.0f, 0.72f, 0.08f}, {1.0f, 0.31f, 0.12f}, {0.88f, 0.18f, 0.04f},
                          {1.0f, 0.57f, 0.16f}, {0.74f, 0.08f, 0.015f}};
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LayerState& layer = layers[i];
        EXPECT_EQ(layer.id, i);
        // Names count from 1 while ids count from 0, so layer 0 is "Layer 1".
        EXPECT_EQ(layer.name, "Layer " + std::to_string(i + 1));
        EXPECT_EQ(layer.active_clip, std::nullopt);
        EXPECT_EQ(layer.opacity, 1.0f);
        EXPECT_EQ(layer.blend_mode, BlendMode::Normal);
        EXPECT_FALSE(layer.muted);
        EXPECT_FALSE(layer.solo);
        // Even indexes go to bus A and odd ones to B: layers 0, 2, 4 and 6 on A.
        EXPECT_EQ(layer.bus, i % 2 == 0 ? CrossfaderBus::A : CrossfaderBus::B);
        EXPECT_EQ(layer.color, colors[i]);
        // The default transform must equal a value-initialised LayerTransform.
        EXPECT_EQ(layer.transform, LayerTransform{});
        EXPECT_TRUE(layer.effects.empty());
    }
    auto other = default_layers();
    other[3].name = "changed";
    // Changing only the name of layer 3 must make the vectors unequal.
    EXPECT_NE(other, layers);
    EXPECT_EQ(default_layers(), layers);
}

TEST(DefaultState, ScalarsAndTheTwoDefaultClips) {
    const ControlState state = ControlState::default_state();
    // The defaults must hold both for default_state and for ControlState{}, so either way of
    // building the state is valid.
    EXPECT_EQ(state, ControlState{});
    EXPECT_EQ(state.protocol_version, 5u);
    EXPECT_EQ(state.revision, 0u);
    EXPECT_TRUE(state.playing);
    EXPECT_EQ(state.bpm, 128.0f);
    EXPECT_EQ(state.audio_gain, 1.0f);
    EXPECT_EQ(state.audio_gate, 0.015f);
    EXPECT_EQ(state.clock_source, ClockSource::Internal);
    EXPECT_FALSE(state.demo_mode);
    EXPECT_EQ(state.crossfader, 0.5f);
    EXPECT_EQ(state.intensity, 0.8f);
    EXPECT_EQ(state.speed, 1.0f);
    EXPECT_FALSE(state.blackout);
    EXPECT_EQ(state.color_a, (Rgb{1.0f, 0.24f, 0.015f}));
    EXPECT_EQ(state.color_b, (Rgb{1.0f, 0.52f, 0.03f}));

    // Only layers 0 and 1 differ from default_layers: each gets a clip, and layer 1 is also set to
    // opacity 0.58 with Screen blending. Layers 2 onward keep no clip.
    auto expected = default_layers();
    expected[0].active_clip = "gen:molten-flow";
    expected[1].active_clip = "gen:neon-tunnel";
    expected[1].opacity = 0.58f;
    expected[1].blend_mode = BlendMode::Screen;
    EXPECT_EQ(state.layers, expected);
}

TEST(Enumerations, NamesRoundTripAndCodesMatchTheShaders) {
    EXPECT_EQ(numeric_code(BlendMode::SoftLight), 11u);
    EXPECT_EQ(numeric_code(EffectKind::Brightness), 1u);
    EXPECT_EQ(numeric_code(EffectKind::LumaKey), 24u);
    EXPECT_EQ(numeric_code(ModulationSource::RandomBeat), 9u);
    // Brightness takes code 1, so code 0 is left to mark an empty effect slot and never names a
    // real effect.
    EXPECT_EQ(EMPTY_EFFECT_CODE, 0u);

    EXPECT_EQ(enum_name(BlendMode::ColorDodge), "color_dodge");
    EXPECT_EQ(enum_name(EffectKind::RgbSplit), "rgb_split");
    EXPECT_EQ(enum_name(ModulationSource::LfoTriangle), "lfo_triangle");
    EXPECT_EQ(enum_name(ClockSource::Audio), "audio");
    EXPECT_EQ(enum_name(CrossfaderBus::Off), "off");
    EXPECT_EQ(enum_from_name<BlendMode>("screen"), BlendMode::Screen);
    // Name lookup is case-sensitive: "Screen" is refused.
    EXPECT_EQ(enum_from_name<BlendMode>("Screen"), std::nullopt);
    EXPECT_EQ(enum_from_name<EffectKind>("luma_key"), EffectKind::LumaKey);
    // Index 3 is refused for CrossfaderBus rather than wrapping or clamping.
    EXPECT_EQ(enum_from_index<CrossfaderBus>(3), std::nullopt);

    // The last enumerator ends each name table, so no name is missing or out of place.
    EXPECT_EQ(enum_count<BlendMode>, static_cast<std::size_t>(BlendMode::SoftLight) + 1);
    EXPECT_EQ(enum_count<EffectKind>, static_cast<std::size_t>(EffectKind::LumaKey) + 1);
    EXPECT_EQ(enum_count<ModulationSource>,
              static_cast<std::size_t>(ModulationSource::RandomBeat) + 1);
}

}  // namespace
}  // namespace zinth::protocol
