#include "zinth/protocol/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace zinth::protocol {
namespace {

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
    ASSERT_EQ(std::size(tags), COMMAND_COUNT);
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i) EXPECT_EQ(COMMAND_TAGS[i], tags[i]) << i;
    EXPECT_EQ(COMMAND_VARIANT_NAMES[1], "ControlCommand::SetBpm");
    EXPECT_EQ(COMMAND_VARIANT_NAMES[24], "ControlCommand::SetLayerEffectModulation");

    const ControlCommand command = ControlCommand::SetLayerOpacity{2, 0.5f};
    EXPECT_EQ(command.index(), 12u);
    EXPECT_EQ(command.tag(), "set_layer_opacity");
    EXPECT_EQ(command.variant_name(), "ControlCommand::SetLayerOpacity");
    EXPECT_EQ(field_count<ControlCommand::SetLayerEffectModulation>, 4u);
    EXPECT_EQ(field_count<ControlCommand::Reset>, 0u);
}

TEST(ControlCommandTable, FieldsWalkMembersInDeclarationOrder) {
    const ControlCommand::SetLayerEffectModulation command{3, 7, ModulationSource::Beat, -0.5f};
    std::string names;
    for_each_field(command, [&](std::string_view name, const auto&) {
        names += name;
        names += ' ';
    });
    EXPECT_EQ(names, "layer effect_id source amount ");

    ControlState state;
    for_each_field(state, [](std::string_view name, auto& member) {
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, float>) {
            if (name == "bpm") member = 99.0f;
        }
    });
    EXPECT_EQ(state.bpm, 99.0f);
    EXPECT_EQ(field_count<ControlState>, 15u);
    EXPECT_EQ(field_count<LayerState>, 11u);
}

}  // namespace
}  // namespace zinth::protocol
