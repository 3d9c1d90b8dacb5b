/*
 * Checks the runtime repair of a ControlState, reached here through
 * ControlState::normalized_for_runtime. Each test sets a few members of a default state to bad or
 * unusual values, repairs it and compares the result. Non-finite numbers fall back to a default
 * and finite ones are clamped or wrapped into range. The layer list is cut or filled to eight with
 * ids renumbered, blank names are replaced and effect chains are cut to four and renumbered.
 * Settings without a range pass through, and repairing twice gives the same result as repairing
 * once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zinth/protocol/control_state.hpp"

namespace zinth::protocol {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Takes the state by value, so each caller keeps its own state for later cases and the copy is
// moved into the repair.
ControlState repaired(ControlState state) { return ControlState::normalized_for_runtime(std::move(state)); }

// Non-finite values take the member's default rather than a bound: a gate of -inf becomes 0.015,
// not 0. Finite values are clamped: bpm 10 becomes 20 and 301 becomes 300.
TEST(Normalize, ScalarsFallBackToDefaultsOrClamp) {
    struct Case {
        const char* what;
        // A pointer to member lets one loop store into and read back whichever scalar a case
        // names.
        float ControlState::*field;
        float stored;
        float expected;
    };
    const Case cases[] = {
        {"bpm +inf", &ControlState::bpm, INF, 128.0f},
        {"bpm below", &ControlState::bpm, 10.0f, 20.0f},
        {"bpm above", &ControlState::bpm, 301.0f, 300.0f},
        {"bpm kept", &ControlState::bpm, 97.5f, 97.5f},
        {"gain nan", &ControlState::audio_gain, NaN, 1.0f},
        {"gain above", &ControlState::audio_gain, 9.0f, 8.0f},
        {"gate above", &ControlState::audio_gate, 2.0f, 1.0f},
        {"gate -inf", &ControlState::audio_gate, -INF, 0.015f},
        {"crossfader nan", &ControlState::crossfader, NaN, 0.5f},
        {"crossfader below", &ControlState::crossfader, -0.1f, 0.0f},
        {"intensity above", &ControlState::intensity, 3.0f, 1.0f},
        {"intensity inf", &ControlState::intensity, INF, 0.8f},
        {"speed below", &ControlState::speed, -1.0f, 0.0f},
        {"speed nan", &ControlState::speed, NaN, 1.0f},
    };
    for (const Case& c : cases) {
        // A fresh state per case, so only the one member under test differs from the default.
        ControlState state;
        state.*(c.field) = c.stored;
        EXPECT_EQ(repaired(state).*(c.field), c.expected) << c.what;
    }
}

// Version 3 becomes 5 and revision 500 becomes 0, which makes the repaired state equal
// default_state() again.
TEST(Normalize, VersionAndRevisionAreReset) {
    ControlState state;
    state.protocol_version = 3;
    state.revision = 500;
    const ControlState result = repaired(state);
    EXPECT_EQ(result.protocol_version, 5u);
    EXPECT_EQ(result.revision, 0u);
    EXPECT_EQ(result, ControlState::default_state());
}

// A list of three keeps its own layers and gets indices 3 to 7 from default_layers(), which carry
// no clip. A list of ten is cut to the first eight, dropping the "surplus" layer. An empty list
// becomes default_layers(), not the layers of the default state.
TEST(Normalize, LayerListIsCutOrFilledWithPlainDefaultLayers) {
    ControlState state;
    state.layers.resize(3);
    state.layers[2].active_clip = "gen:mandala";
    const ControlState three = repaired(state);
    ASSERT_EQ(three.layers.size(), 8u);
    EXPECT_EQ(three.layers[0].active_clip, "gen:molten-flow");
    EXPECT_EQ(three.layers[2].active_clip, "gen:mandala");
    const auto defaults = default_layers();
    for (std::size_t i = 3; i < 8; ++i) EXPECT_EQ(three.layers[i], defaults[i]) << i;

    state = ControlState{};
    for (int i = 0; i < 2; ++i) state.layers.push_back(state.layers[0]);
    state.layers[8].name = "surplus";
    const ControlState ten = repaired(state);
    EXPECT_EQ(ten.layers, ControlState::default_state().layers);

    state.layers.clear();
    EXPECT_EQ(repaired(state).layers, defaults);
}

// The stored ids are ignored, whether repeated (5, 5) or out of range (200): each id becomes its
// index, 0 to 7.
TEST(Normalize, LayerIdsFollowTheListOrder) {
    ControlState state;
    const std::uint8_t stored[] = {5, 5, 9, 0, 200, 7, 1, 1};
    for (std::size_t i = 0; i < 8; ++i) state.layers[i].id = stored[i];
    const ControlState result = repaired(state);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(result.layers[i].id, i);
}

// A name counts as blank only when every character in it is whitespace, and it becomes "Layer 3"
// for index 2, the index plus one. One other character, here the x, keeps the whole name as
// stored, with its spaces.
TEST(Normalize, BlankNamesAreReplacedByTheDefaultName) {
    struct Case {
        std::string stored;
        std::string expected;
    };
    const Case cases[] = {
        {"", "Layer 3"},
        {"   ", "Layer 3"},
        {"\t\n\v\f\r ", "Layer 3"},
        {"\u0085", "Layer 3"},
        {"\u00A0", "Layer 3"},
        {"\u1680\u2000\u200A\u2028\u2029\u202F\u205F", "Layer 3"},
        {"\u3000", "Layer 3"},
        {" Intro loop ", " Intro loop "},
        {"\u200B", "\u200B"},  // zero width space is not White_Space
        {"\u00A0x", "\u00A0x"},
        {"\u180E", "\u180E"},
        {"\xFF", "\xFF"},          // malformed UTF-8 is not blank
        {"\xE3\x80", "\xE3\x80"},  // a truncated U+3000
    };
    for (const Case& c : cases) {
        ControlState state;
        state.layers[2].name = c.stored;
        EXPECT_EQ(repaired(state).layers[2].name, c.expected);
    }
}

// Opacity and colour channels lie in 0 to 1, and a NaN opacity takes 1. A non-finite colour
// channel becomes 0. Position is clamped to -2 to 2 and scale to 0.05 to 8. Rotation is wrapped
// into 0 to 360: 725 - 2*360 = 5 and -30 + 360 = 330. A NaN scale gives 1 and an infinite rotation
// gives 0.
TEST(Normalize, LayerNumbersAreBroughtIntoRange) {
    ControlState state;
    state.layers[0].opacity = INF;
    state.layers[1].opacity = -5.0f;
    state.layers[2].opacity = NaN;
    state.layers[3].color = {2.0f, -1.0f, 0.5f};
    state.layers[4].color = {NaN, INF, -INF};
    state.layers[5].transform = {{3.0f, NaN}, 100.0f, 725.0f};
    state.layers[6].transform = {{-0.5f, -9.0f}, NaN, -30.0f};
    state.layers[7].transform = {{0.0f, 0.0f}, 0.0f, INF};
    const ControlState result = repaired(state);
    EXPECT_EQ(result.layers[0].opacity, 1.0f);
    EXPECT_EQ(result.layers[1].opacity, 0.0f);
    EXPECT_EQ(result.layers[2].opacity, 1.0f);
    EXPECT_EQ(result.layers[3].color, (Rgb{1.0f, 0.0f, 0.5f}));
    EXPECT_EQ(result.layers[4].color, (Rgb{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(result.layers[5].transform, (LayerTransform{{2.0f, 0.0f}, 8.0f, 5.0f}));
    EXPECT_EQ(result.layers[6].transform, (LayerTransform{{-0.5f, -2.0f}, 1.0f, 330.0f}));
    EXPECT_EQ(result.layers[7].transform, (LayerTransform{{0.0f, 0.0f}, 0.05f, 0.0f}));
}

// Of six slots only the first four stay, with ids 1 to 4 whatever was stored. Amount and parameter
// clamp to 0 to 1, with defaults 0.65 and 0.5 for non-finite values. Modulation amount clamps to
// -1 to 1 and a NaN becomes 0. Kind, enabled and modulation are kept as set.
TEST(Normalize, EffectChainsAreCutToFourAndRenumbered) {
    ControlState state;
    auto& effects = state.layers[4].effects;
    const std::uint32_t ids[] = {9, 9, 2, 7, 1, 3};
    for (std::size_t k = 0; k < 6; ++k) {
        EffectSlot slot;
        slot.id = ids[k];
        slot.kind = static_cast<EffectKind>(k * 3);
        slot.enabled = k % 2 == 0;
        slot.modulation = static_cast<ModulationSource>(k);
        effects.push_back(slot);
    }
    effects[0].amount = -INF;
    effects[0].parameter = 3.0f;
    effects[1].amount = 2.0f;
    effects[1].parameter = NaN;
    effects[2].modulation_amount = NaN;
    effects[3].modulation_amount = -2.0f;
    effects[3].amount = 0.3f;

    const ControlState after = repaired(state);
    const auto& result = after.layers[4].effects;
    ASSERT_EQ(result.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(result[k].id, k + 1);
        EXPECT_EQ(result[k].kind, effects[k].kind);
        EXPECT_EQ(result[k].enabled, effects[k].enabled);
        EXPECT_EQ(result[k].modulation, effects[k].modulation);
    }
    EXPECT_EQ(result[0].amount, 0.65f);
    EXPECT_EQ(result[0].parameter, 1.0f);
    EXPECT_EQ(result[1].amount, 1.0f);
    EXPECT_EQ(result[1].parameter, 0.5f);
    EXPECT_EQ(result[2].modulation_amount, 0.0f);
    EXPECT_EQ(result[3].modulation_amount, -1.0f);
    EXPECT_EQ(result[3].amount, 0.3f);
}

// Flags, clock source, clip names, blend modes, mute, solo and bus are left as set. Only the two
// colours change, each channel clamped to 0 to 1 with non-finite channels set to 0.
TEST(Normalize, SettingsWithoutRangesPassThroughAndRepairIsStable) {
    ControlState state;
    state.demo_mode = true;
    state.blackout = true;
    state.playing = false;
    state.clock_source = ClockSource::Audio;
    state.color_a = {1.5f, NaN, 0.25f};
    state.color_b = {-1.0f, 0.5f, INF};
    for (LayerState& layer : state.layers) {
        layer.active_clip = "clip-" + std::to_string(layer.id);
        layer.blend_mode = BlendMode::Overlay;
        layer.muted = true;
        layer.solo = true;
        layer.bus = CrossfaderBus::Off;
    }
    ControlState expected = state;
    expected.color_a = {1.0f, 0.0f, 0.25f};
    expected.color_b = {0.0f, 0.5f, 0.0f};

    const ControlState result = repaired(state);
    EXPECT_EQ(result, expected);
    // Repair is idempotent: a repaired state comes back unchanged.
    EXPECT_EQ(repaired(result), result);
}

}  // namespace
}  // namespace zinth::protocol
