/*
 * Pins down the control protocol: the command tag table, field reflection, and how
 * ControlState::apply changes state for every command. Each apply raises the revision by one and
 * returns it, even when the command changes nothing else. Scalars are clamped to their ranges, and
 * values that are not finite are ignored or replaced, depending on the field. Commands for a layer
 * or effect slot that does not exist only move the revision. A separate death test checks that
 * ranges::clamp aborts on NaN where assertions are compiled in.
 */
#include "zinth/protocol/commands.hpp"
#include "zinth/protocol/ranges.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace zinth::protocol {
namespace {

// The tags must match COMMAND_TAGS position by position. The position is also the variant's index,
// so reordering the declarations shifts every tag, every name and every index().
TEST(ControlCommandTable, TagsAndVariantNamesInDeclarationOrder) {
    const std::string_view tags[] = {
        "set_playing",       "set_bpm",           "set_audio_gain",
        "set_audio_gate",    "set_clock_source",  "set_demo_mode",
        "set_crossfader",    "set_intensity",     "set_speed",
        "set_blackout",      "launch_clip",       "clear_layer",
        "set_layer_opacity", "set_layer_blend",   "set_layer_muted",
        "set_layer_solo",    "set_layer_bus",     "set_layer_color",
        "set_layer_transform", "add_layer_effect", "remove_layer_effect",
        "set_layer_effect_enabled", "set_layer_effect_amount", "set_layer_effect_parameter",
        "set_layer_effect_modulation", "move_layer_effect", "set_color_a",
        "set_color_b",       "reset",
    };
    // This is asserted first so that the loop never reads past either table when the counts
    // differ.
    ASSERT_EQ(std::size(tags), COMMAND_COUNT);
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i) EXPECT_EQ(COMMAND_TAGS[i], tags[i]) << i;
    // COMMAND_VARIANT_NAMES shares the tag table's indexing: 1 is set_bpm, and 24 is
    // set_layer_effect_modulation.
    EXPECT_EQ(COMMAND_VARIANT_NAMES[1], "ControlCommand::SetBpm");
    EXPECT_EQ(COMMAND_VARIANT_NAMES[24], "ControlCommand::SetLayerEffectModulation");

    const ControlCommand command = ControlCommand::SetLayerOpacity{2, 0.5f};
    // set_layer_opacity is the thirteenth tag, so its variant index is 12.
    EXPECT_EQ(command.index(), 12u);
    EXPECT_EQ(command.tag(), "set_layer_opacity");
    EXPECT_EQ(command.variant_name(), "ControlCommand::SetLayerOpacity");
    // field_count counts the declared members: layer, effect_id, source and amount make four.
    // Reset has none.
    EXPECT_EQ(field_count<ControlCommand::SetLayerEffectModulation>, 4u);
    EXPECT_EQ(field_count<ControlCommand::Reset>, 0u);
}

TEST(ControlCommandTable, FieldsWalkMembersInDeclarationOrder) {
    const ControlCommand::SetLayerEffectModulation command{3, 7, ModulationSource::Beat, -0.5f};
    std::string names;
    // The visitor receives each member's name and value in declaration order, which is why the
    // expected string ends with a space.
    for_each_field(command, [&](std::string_view name, const auto&) {
        names += name;
        names += ' ';
    });
    EXPECT_EQ(names, "layer effect_id source amount ");

    ControlState state;
    // Given a non-const state, the visitor gets mutable references. The if constexpr keeps the
    // assignment to float members only, so the same lambda still compiles for members of every
    // other type.
    for_each_field(state, [](std::string_view name, auto& member) {
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, float>) {
            if (name == "bpm") member = 99.0f;
        }
    });
    EXPECT_EQ(state.bpm, 99.0f);
    // These counts catch a member added to ControlState or LayerState without being reflected.
    EXPECT_EQ(field_count<ControlState>, 15u);
    EXPECT_EQ(field_count<LayerState>, 11u);
}

// The commands and the repair test finiteness before they clamp; a clamp that meets a non-finite
// value is a fault of its caller.
TEST(RangesDeathTest, ClampingANonFiniteValueAborts) {
    // When assertions are compiled out, clamp does not abort, so the death expectation could not
    // hold.
    if (!ZINTH_ASSERTS_ENABLED) GTEST_SKIP() << "assertions are compiled out of this build";
    // The threadsafe style re-runs the test binary for the dying child, instead of forking a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(static_cast<void>(ranges::clamp(std::numeric_limits<float>::quiet_NaN(), ranges::BPM)),
                 "clamp of a non-finite value");
}

}  // namespace
}  // namespace zinth::protocol

namespace zinth::protocol {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Bitwise, so that -0 and +0 differ and 360 is exactly 360.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// A value out of range is clamped to the nearer end. A value that is not finite leaves the field
// at its default (128 bpm, gain 1, gate 0.015, crossfader 0.5, intensity 0.8, speed 1).
TEST(Apply, ScalarSettingsClampAndIgnoreNonFiniteValues) {
    struct Case {
        const char* what;
        ControlCommand command;
        // A pointer to a member lets the one loop below set and check whichever float field each
        // case names.
        float ControlState::*field;
        float expected;  // the default value when the command must change nothing
    };
    const Case cases[] = {
        {"bpm above", ControlCommand::SetBpm{500.0f}, &ControlState::bpm, 300.0f},
        {"bpm below", ControlCommand::SetBpm{10.0f}, &ControlState::bpm, 20.0f},
        {"bpm inside", ControlCommand::SetBpm{140.5f}, &ControlState::bpm, 140.5f},
        {"bpm +inf", ControlCommand::SetBpm{INF}, &ControlState::bpm, 128.0f},
        {"bpm -inf", ControlCommand::SetBpm{-INF}, &ControlState::bpm, 128.0f},
        {"bpm nan", ControlCommand::SetBpm{NaN}, &ControlState::bpm, 128.0f},
        {"gain below", ControlCommand::SetAudioGain{-1.0f}, &ControlState::audio_gain, 0.0f},
        {"gain above", ControlCommand::SetAudioGain{9.0f}, &ControlState::audio_gain, 8.0f},
        {"gain nan", ControlCommand::SetAudioGain{NaN}, &ControlState::audio_gain, 1.0f},
        {"gate above", ControlCommand::SetAudioGate{2.0f}, &ControlState::audio_gate, 1.0f},
        {"gate -inf", ControlCommand::SetAudioGate{-INF}, &ControlState::audio_gate, 0.015f},
        {"crossfader above", ControlCommand::SetCrossfader{1.5f}, &ControlState::crossfader, 1.0f},
        {"crossfader below", ControlCommand::SetCrossfader{-0.5f}, &ControlState::crossfader, 0.0f},
        {"crossfader inf", ControlCommand::SetCrossfader{INF}, &ControlState::crossfader, 0.5f},
        {"intensity above", ControlCommand::SetIntensity{3.0f}, &ControlState::intensity, 1.0f},
        {"intensity nan", ControlCommand::SetIntensity{NaN}, &ControlState::intensity, 0.8f},
        {"speed above", ControlCommand::SetSpeed{5.0f}, &ControlState::speed, 4.0f},
        {"speed below", ControlCommand::SetSpeed{-1.0f}, &ControlState::speed, 0.0f},
        {"speed inf", ControlCommand::SetSpeed{INF}, &ControlState::speed, 1.0f},
    };
    for (const Case& c : cases) {
        ControlState state;
        // From revision 7, each command must return 8. The state must then equal the defaults,
        // except for the target field and the revision.
        state.revision = 7;
        ControlState expected = state;
        expected.*(c.field) = c.expected;
        expected.revision = 8;
        EXPECT_EQ(state.apply(c.command), 8u) << c.what;
        EXPECT_EQ(state, expected) << c.what;
    }
}

// Eleven commands applied from the default state leave revision 11, one step each. LaunchClip
// stores any clip id unchecked, and ClearLayer empties layer 0's clip.
TEST(Apply, PlainSettingsAreStored) {
    ControlState state;
    state.apply(ControlCommand::SetPlaying{false});
    state.apply(ControlCommand::SetClockSource{ClockSource::Audio});
    state.apply(ControlCommand::SetDemoMode{true});
    state.apply(ControlCommand::SetBlackout{true});
    state.apply(ControlCommand::LaunchClip{5, "clip that the library filters, not apply"});
    state.apply(ControlCommand::ClearLayer{0});
    state.apply(ControlCommand::SetLayerBlend{5, BlendMode::Difference});
    state.apply(ControlCommand::SetLayerMuted{5, true});
    state.apply(ControlCommand::SetLayerSolo{5, true});
    state.apply(ControlCommand::SetLayerBus{5, CrossfaderBus::Off});
    state.apply(ControlCommand::SetLayerOpacity{5, 0.25f});

    ControlState expected;
    expected.revision = 11;
    expected.playing = false;
    expected.clock_source = ClockSource::Audio;
    expected.demo_mode = true;
    expected.blackout = true;
    expected.layers[0].active_clip.reset();
    LayerState& layer = expected.layers[5];
    layer.active_clip = "clip that the library filters, not apply";
    layer.blend_mode = BlendMode::Difference;
    layer.muted = true;
    layer.solo = true;
    layer.bus = CrossfaderBus::Off;
    layer.opacity = 0.25f;
    EXPECT_EQ(state, expected);
}

// Opacity is clamped to 0..1. NaN keeps the previous value, here the 0 from the clamp before it,
// not the layer's default.
TEST(Apply, LayerOpacityClampsAndKeepsItOnNonFinite) {
    ControlState state;
    state.apply(ControlCommand::SetLayerOpacity{2, 1e30f});
    EXPECT_EQ(state.layers[2].opacity, 1.0f);
    state.apply(ControlCommand::SetLayerOpacity{2, -5.0f});
    EXPECT_EQ(state.layers[2].opacity, 0.0f);
    state.apply(ControlCommand::SetLayerOpacity{2, NaN});
    EXPECT_EQ(state.layers[2].opacity, 0.0f);
}

// Layers 8, 9, 200 and 255 do not exist, so each command only adds one to the revision.
TEST(Apply, LayerCommandsBeyondTheLayersChangeOnlyTheRevision) {
    ControlState state;
    // Layer 7 gets one slot, which takes id 1 under the add rule, so the commands below that name
    // slot 2 find an existing layer but no such slot.
    state.apply(ControlCommand::AddLayerEffect{7, EffectKind::Wave});
    const ControlCommand commands[] = {
        ControlCommand::LaunchClip{8, "gen:mandala"},
        ControlCommand::ClearLayer{255},
        ControlCommand::SetLayerOpacity{8, 0.1f},
        ControlCommand::SetLayerBlend{9, BlendMode::Add},
        ControlCommand::SetLayerMuted{8, true},
        ControlCommand::SetLayerSolo{8, true},
        ControlCommand::SetLayerBus{8, CrossfaderBus::Off},
        ControlCommand::SetLayerColor{8, {0.0f, 0.0f, 0.0f}},
        ControlCommand::SetLayerTransform{8, {{1.0f, 1.0f}, 2.0f, 45.0f}},
        ControlCommand::AddLayerEffect{8, EffectKind::Flip},
        ControlCommand::RemoveLayerEffect{8, 1},
        ControlCommand::SetLayerEffectEnabled{8, 1, false},
        ControlCommand::SetLayerEffectAmount{8, 1, 0.1f},
        ControlCommand::SetLayerEffectParameter{8, 1, 0.1f},
        ControlCommand::SetLayerEffectModulation{8, 1, ModulationSource::Beat, 1.0f},
        ControlCommand::MoveLayerEffect{200, 1, 1},
        // An existing layer but an unknown slot.
        ControlCommand::SetLayerEffectEnabled{7, 2, false},
        ControlCommand::SetLayerEffectAmount{7, 2, 0.1f},
        ControlCommand::SetLayerEffectParameter{7, 2, 0.1f},
        ControlCommand::SetLayerEffectModulation{7, 2, ModulationSource::Beat, 1.0f},
        ControlCommand::MoveLayerEffect{7, 2, -1},
        ControlCommand::RemoveLayerEffect{7, 2},
    };
    for (const ControlCommand& command : commands) {
        // Each expectation is built from the state just before the command, so the checks run
        // against everything applied so far.
        ControlState expected = state;
        expected.revision += 1;
        state.apply(command);
        EXPECT_EQ(state, expected) << command.tag();
    }
}

// Unlike the scalars, a colour component that is not finite becomes 0 rather than keeping a
// default. Finite components are clamped to 0..1.
TEST(Apply, ColorsClampEachComponentAndZeroNonFiniteOnes) {
    const Rgb given{2.0f, -1.0f, INF};
    const Rgb expected{1.0f, 0.0f, 0.0f};
    ControlState state;
    state.apply(ControlCommand::SetLayerColor{4, given});
    state.apply(ControlCommand::SetColorA{given});
    state.apply(ControlCommand::SetColorB{{NaN, 0.25f, -INF}});
    EXPECT_EQ(state.layers[4].color, expected);
    EXPECT_EQ(state.color_a, expected);
    EXPECT_EQ(state.color_b, (Rgb{0.0f, 0.25f, 0.0f}));
}

// Position is clamped to -2..2, with non-finite values becoming 0. Scale is clamped to 0.05..8,
// with non-finite values becoming 1. Rotation is taken modulo 360 in float and moved up by 360
// when negative: -725 gives -5, then 355. -360 gives -0, which is kept. -0.000001 + 360 rounds to
// exactly 360. A rotation that is not finite becomes 0.
TEST(Apply, TransformRuleInF32) {
    struct Case {
        LayerTransform given;
        LayerTransform expected;
    };
    const Case cases[] = {
        {{{3.0f, -3.0f}, 0.0f, -90.0f}, {{2.0f, -2.0f}, 0.05f, 270.0f}},
        {{{0.5f, -0.25f}, 100.0f, 720.0f}, {{0.5f, -0.25f}, 8.0f, 0.0f}},
        {{{NaN, INF}, NaN, 370.0f}, {{0.0f, 0.0f}, 1.0f, 10.0f}},
        {{{-INF, 1.0f}, INF, NaN}, {{0.0f, 1.0f}, 1.0f, 0.0f}},
        {{{0.0f, 0.0f}, -INF, -INF}, {{0.0f, 0.0f}, 1.0f, 0.0f}},
        {{{0.0f, 0.0f}, 1.0f, -360.0f}, {{0.0f, 0.0f}, 1.0f, -0.0f}},
        {{{0.0f, 0.0f}, 1.0f, -0.000001f}, {{0.0f, 0.0f}, 1.0f, 360.0f}},
        {{{0.0f, 0.0f}, 1.0f, 359.5f}, {{0.0f, 0.0f}, 1.0f, 359.5f}},
        {{{0.0f, 0.0f}, 1.0f, -725.0f}, {{0.0f, 0.0f}, 1.0f, 355.0f}},
        {{{0.0f, 0.0f}, 1.0f, 3.4e38f}, {{0.0f, 0.0f}, 1.0f, std::fmod(3.4e38f, 360.0f)}},
    };
    for (const Case& c : cases) {
        ControlState state;
        state.apply(ControlCommand::SetLayerTransform{3, c.given});
        const LayerTransform& got = state.layers[3].transform;
        const std::string what = "rotation " + std::to_string(c.given.rotation);
        // Comparing bits tells -0 from +0 and 360 from values just below it, which == would not.
        EXPECT_TRUE(same_bits(got.position[0], c.expected.position[0])) << what;
        EXPECT_TRUE(same_bits(got.position[1], c.expected.position[1])) << what;
        EXPECT_TRUE(same_bits(got.scale, c.expected.scale)) << what;
        EXPECT_TRUE(same_bits(got.rotation, c.expected.rotation)) << what << " gave " << got.rotation;
    }
}

// chain gives slot n the effect kind with value n, so after a remove or move the kinds show where
// each original slot went. ids() reads the chain back as its id list.
class EffectCommands : public ::testing::Test {
protected:
    // Puts slots with the given ids on layer 0 (kinds vary so that order shows).
    void chain(std::initializer_list<std::uint32_t> ids) {
        auto& effects = state.layers[0].effects;
        effects.clear();
        std::uint8_t kind = 0;
        for (std::uint32_t id : ids) {
            EffectSlot slot;
            slot.id = id;
            slot.kind = static_cast<EffectKind>(kind++);
            effects.push_back(slot);
        }
    }
    std::vector<std::uint32_t> ids() const {
        std::vector<std::uint32_t> out;
        for (const EffectSlot& slot : state.layers[0].effects) out.push_back(slot.id);
        return out;
    }
    using Ids = std::vector<std::uint32_t>;
    ControlState state;
};

// A new slot is enabled, with amount 0.65, parameter 0.5 and no modulation. Its id is the largest
// on the layer plus one: 1 on an empty chain and 8 after {3, 7}. A chain of four slots takes no
// more.
TEST_F(EffectCommands, AddGivesANewSlotTheLargestIdPlusOne) {
    state.apply(ControlCommand::AddLayerEffect{0, EffectKind::Kaleidoscope});
    ASSERT_EQ(state.layers[0].effects.size(), 1u);
    const EffectSlot& slot = state.layers[0].effects[0];
    EXPECT_EQ(slot.id, 1u);
    EXPECT_EQ(slot.kind, EffectKind::Kaleidoscope);
    EXPECT_TRUE(slot.enabled);
    EXPECT_EQ(slot.amount, 0.65f);
    EXPECT_EQ(slot.parameter, 0.5f);
    EXPECT_EQ(slot.modulation, ModulationSource::None);
    EXPECT_EQ(slot.modulation_amount, 0.0f);

    chain({3, 7});
    state.apply(ControlCommand::AddLayerEffect{0, EffectKind::Flip});
    EXPECT_EQ(ids(), (Ids{3, 7, 8}));

    chain({7, 3, 5, 1});
    const auto full = state.layers[0].effects;
    state.apply(ControlCommand::AddLayerEffect{0, EffectKind::Flip});
    EXPECT_EQ(state.layers[0].effects, full);

    // Adding twice gives ids 1 and 2. After removing 1, the next add takes 3 (the largest is 2,
    // plus one), so ids below the largest are not reused.
    chain({});
    state.apply(ControlCommand::AddLayerEffect{0, EffectKind::Flip});
    state.apply(ControlCommand::AddLayerEffect{0, EffectKind::Flip});
    state.apply(ControlCommand::RemoveLayerEffect{0, 1});
    state.apply(ControlCommand::AddLayerEffect{0, EffectKind::Flip});
    EXPECT_EQ(ids(), (Ids{2, 3}));

    // The id cannot grow past the u32 maximum; it stays there.
    chain({4294967295u});
    state.apply(ControlCommand::AddLayerEffect{0, EffectKind::Flip});
    EXPECT_EQ(ids(), (Ids{4294967295u, 4294967295u}));
}

// An id that matches no slot changes nothing. Every slot with the id goes, so {5, 6, 5} leaves
// {6}, and the survivors keep their order.
TEST_F(EffectCommands, RemoveTakesEverySlotWithTheIdAndKeepsTheOrder) {
    chain({1, 2, 3});
    state.apply(ControlCommand::RemoveLayerEffect{0, 9});
    EXPECT_EQ(ids(), (Ids{1, 2, 3}));
    state.apply(ControlCommand::RemoveLayerEffect{0, 2});
    EXPECT_EQ(ids(), (Ids{1, 3}));
    // The second slot now carries the old third slot's kind, so the slot itself moved up rather
    // than being rewritten.
    EXPECT_EQ(state.layers[0].effects[1].kind, EffectKind::Saturation);
    chain({5, 6, 5});
    state.apply(ControlCommand::RemoveLayerEffect{0, 5});
    EXPECT_EQ(ids(), (Ids{6}));
}

// A negative direction swaps the slot with the one before it, and a positive direction with the
// one after. Only the sign counts, so 100, 127 and -128 move a single step. Zero, an unknown id,
// or a slot already at that end leaves the chain unchanged.
TEST_F(EffectCommands, MoveSwapsWithTheNeighbourByTheSignOfTheDirection) {
    struct Case {
        std::uint32_t id;
        std::int8_t direction;
        Ids expected;
    };
    const Case cases[] = {
        {1, -5, {1, 2, 3}},  {3, 1, {1, 2, 3}},   {2, 0, {1, 2, 3}},   {1, 100, {2, 1, 3}},
        {2, 1, {1, 3, 2}},   {2, -1, {2, 1, 3}},  {3, -128, {1, 3, 2}}, {4, 1, {1, 2, 3}},
        {1, 127, {2, 1, 3}},
    };
    for (const Case& c : cases) {
        chain({1, 2, 3});
        state.apply(ControlCommand::MoveLayerEffect{0, c.id, c.direction});
        EXPECT_EQ(ids(), c.expected) << "id " << c.id << " direction " << int(c.direction);
    }
    chain({7});
    state.apply(ControlCommand::MoveLayerEffect{0, 7, 1});
    state.apply(ControlCommand::MoveLayerEffect{0, 7, -1});
    EXPECT_EQ(ids(), (Ids{7}));
}

// With two slots sharing id 4, only the first is changed. Amount and parameter are clamped to
// 0..1, and a value that is not finite keeps the previous one. The modulation amount is clamped to
// -1..1.
TEST_F(EffectCommands, SlotSettingsAddressTheFirstSlotWithTheId) {
    chain({4, 4});
    state.apply(ControlCommand::SetLayerEffectEnabled{0, 4, false});
    state.apply(ControlCommand::SetLayerEffectAmount{0, 4, 2.0f});
    state.apply(ControlCommand::SetLayerEffectParameter{0, 4, -1.0f});
    const auto& effects = state.layers[0].effects;
    EXPECT_FALSE(effects[0].enabled);
    EXPECT_EQ(effects[0].amount, 1.0f);
    EXPECT_EQ(effects[0].parameter, 0.0f);
    // The second slot still equals a default slot with id 4 and the kind chain gave it.
    EXPECT_EQ(effects[1], (EffectSlot{4, EffectKind::Contrast}));

    state.apply(ControlCommand::SetLayerEffectAmount{0, 4, NaN});
    state.apply(ControlCommand::SetLayerEffectParameter{0, 4, INF});
    EXPECT_EQ(effects[0].amount, 1.0f);
    EXPECT_EQ(effects[0].parameter, 0.0f);

    state.apply(ControlCommand::SetLayerEffectModulation{0, 4, ModulationSource::LfoSaw, -3.0f});
    EXPECT_EQ(effects[0].modulation, ModulationSource::LfoSaw);
    EXPECT_EQ(effects[0].modulation_amount, -1.0f);
    state.apply(ControlCommand::SetLayerEffectModulation{0, 4, ModulationSource::Beat, 0.25f});
    // The source is still stored when the amount is NaN; only the amount keeps its previous 0.25.
    state.apply(ControlCommand::SetLayerEffectModulation{0, 4, ModulationSource::AudioHigh, NaN});
    EXPECT_EQ(effects[0].modulation, ModulationSource::AudioHigh);
    EXPECT_EQ(effects[0].modulation_amount, 0.25f);
}

// Reset restores every default but does not restart the revision: 41 becomes 42.
TEST(Apply, ResetGivesTheDefaultStateAndKeepsCounting) {
    ControlState state;
    state.apply(ControlCommand::SetDemoMode{true});
    state.apply(ControlCommand::AddLayerEffect{1, EffectKind::Noise});
    state.apply(ControlCommand::LaunchClip{6, "gen:mandala"});
    state.apply(ControlCommand::SetBpm{90.0f});
    state.revision = 41;
    EXPECT_EQ(state.apply(ControlCommand::Reset{}), 42u);
    ControlState expected;
    expected.revision = 42;
    EXPECT_EQ(state, expected);
}

// From U64_MAX - 1, the first apply reaches the maximum and later ones stay there, whether the
// command changes a setting, resets, or names a missing layer.
TEST(Apply, RevisionSaturatesAtTheU64Maximum) {
    const ControlCommand commands[] = {ControlCommand::SetBpm{100.0f}, ControlCommand::Reset{},
                                       ControlCommand::ClearLayer{99}};
    for (const ControlCommand& command : commands) {
        ControlState state;
        state.revision = U64_MAX - 1;
        EXPECT_EQ(state.apply(command), U64_MAX) << command.tag();
        EXPECT_EQ(state.apply(command), U64_MAX) << command.tag();
        EXPECT_EQ(state.revision, U64_MAX);
    }
}

}  // namespace
}  // namespace zinth::protocol
