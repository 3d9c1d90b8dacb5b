/*
 * Tests the wire format between engine and clients. to_json must write each server message,
 * metrics record, media clip and control state byte for byte as expected. read_control_command and
 * read_client_message must take commands in object or array form, and name or index tags, and
 * refuse faulty ones with exact error texts. Syntax faults are reported where the parser met them,
 * while faults of content are reported at the end of the text that held them.
 */
#include "zinth/protocol/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>

namespace zinth::protocol {
namespace {

using Cmd = ControlCommand;

// The full controls text for all layers is long, so the test pins its start, one layer in the
// middle and its end. The state's scalars come first, then the layers, and color_a and color_b
// come after the layers. Colors are 3-element arrays and positions 2-element arrays.
TEST(ServerMessageJson, DefaultControlsMessage) {
    std::string text = to_json(ServerMessage{message::Controls{ControlState{}}});
    const std::string prefix =
        R"({"type":"controls","controls":{"protocol_version":5,"revision":0,"playing":true,)"
        R"("bpm":128.0,"audio_gain":1.0,"audio_gate":0.015,"clock_source":"internal",)"
        R"("demo_mode":false,"crossfader":0.5,"intensity":0.8,"speed":1.0,"blackout":false,)"
        R"("layers":[{"id":0,"name":"Layer 1","active_clip":"gen:molten-flow","opacity":1.0,)"
        R"("blend_mode":"normal","muted":false,"solo":false,"bus":"a","color":[1.0,0.2,0.02],)"
        R"("transform":{"position":[0.0,0.0],"scale":1.0,"rotation":0.0},"effects":[]},)"
        R"({"id":1,"name":"Layer 2","active_clip":"gen:neon-tunnel","opacity":0.58,)"
        R"("blend_mode":"screen",)";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    // The third layer has no clip, so active_clip is written as null rather than left out.
    EXPECT_NE(text.find(R"({"id":2,"name":"Layer 3","active_clip":null,)"), std::string::npos);
    const std::string suffix = R"(],"color_a":[1.0,0.24,0.015],"color_b":[1.0,0.52,0.03]}})";
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
}

// In default metrics every number is zero, written with ".0" for floats and without it for counts.
// An unset last_error is written as null, while an empty last_address is written as "".
TEST(ServerMessageJson, DefaultMetricsLine) {
    EXPECT_EQ(to_json(EngineMetrics{}),
              R"({"fps":0.0,"frame_time_ms":0.0,"width":0,"height":0,"adapter":"initializing",)"
              R"("project":{"saved_revision":0,"pending_revision":0,"last_error":null},)"
              R"("audio":{"available":false,"device":"No input","rms":0.0,"peak":0.0,"low":0.0,)"
              R"("mid":0.0,"high":0.0,"detected_bpm":0.0,"beat_confidence":0.0,"beat_pulse":0.0,)"
              R"("beat_count":0},"osc":{"available":false,"bind":"127.0.0.1:9000","received":0,)"
              R"("last_address":""}})");
}

TEST(ServerMessageJson, VariantsAndRecordForms) {
    // The name holds a tab, quotes, a control byte and UTF-8, so to_json must escape strings the
    // same way append_string does. The duration is infinite.
    MediaClip clip{"clip-1", "Tab\there \"q\" \x1f caf\xc3\xa9", "/m/a.mp4", 1920, 1080,
                   std::numeric_limits<double>::infinity(), 29.97f, "h264", "/media/thumbnails/clip-1.jpg"};
    // Width and height are written as integers, the infinite duration as null, and the f32 fps in
    // its shortest form.
    EXPECT_EQ(to_json(clip),
              R"({"id":"clip-1","name":"Tab\there \"q\" \u001f caf)"
              "\xc3\xa9"
              R"(","path":"/m/a.mp4","width":1920,"height":1080,"duration_seconds":null,)"
              R"("fps":29.97,"codec":"h264","thumbnail_url":"/media/thumbnails/clip-1.jpg"})");
    clip.name = "c";
    // The duration is a double, so 1e16 follows the f64 rule and takes the exponent form.
    clip.duration_seconds = 1.0e16;
    EXPECT_NE(to_json(clip).find(R"("duration_seconds":1e+16,)"), std::string::npos);
    clip.duration_seconds = 0.0;
    EXPECT_NE(to_json(clip).find(R"("duration_seconds":0.0,)"), std::string::npos);

    // An empty library still writes "clips":[].
    EXPECT_EQ(to_json(ServerMessage{message::Library{{}}}), R"({"type":"library","clips":[]})");
    EXPECT_EQ(to_json(ServerMessage{message::ErrorNotice{"invalid message: x"}}),
              R"({"type":"error","message":"invalid message: x"})");
    std::string metrics = to_json(ServerMessage{message::Metrics{}});
    EXPECT_EQ(metrics.rfind(R"({"type":"metrics","metrics":{"fps":0.0,)", 0), 0u);

    // A snapshot puts controls, metrics and clips as siblings of "type". A set last_error is
    // written as a string.
    message::Snapshot snapshot;
    snapshot.metrics.project.last_error = "disk full";
    snapshot.clips.push_back(clip);
    std::string text = to_json(ServerMessage{snapshot});
    EXPECT_EQ(text.rfind(R"({"type":"snapshot","controls":{"protocol_version":5,)", 0), 0u);
    EXPECT_NE(text.find(R"(},"metrics":{"fps":0.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("last_error":"disk full")"), std::string::npos);
    // The "}}" before clips closes the osc object and then metrics, so clips follow metrics
    // directly.
    EXPECT_NE(text.find(R"(}},"clips":[{"id":"clip-1",)"), std::string::npos);

    // Non-finite floats become null even inside nested arrays: here the y position of layer 3.
    ControlState state;
    state.bpm = std::numeric_limits<float>::quiet_NaN();
    state.layers[3].transform.position[1] = -std::numeric_limits<float>::infinity();
    text = to_json(state);
    EXPECT_NE(text.find(R"("bpm":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("position":[0.0,null])"), std::string::npos);
}

// On a read failure the helper records a test failure and returns a default ControlCommand, so the
// caller's loop goes on to the remaining cases.
ControlCommand command_of(const std::string& text) {
    auto result = read_control_command(text);
    EXPECT_TRUE(result) << text << ": " << result.error().what();
    return result ? *result : ControlCommand{};
}

// Member order is free, and "type" may be a snake_case name or a variant index (1 is set_bpm, 28
// is reset). The array form puts the tag first and the fields after it in order. Integers are
// accepted for f32 fields, and unknown members are skipped unbuilt, even with duplicate keys
// inside them. An f32 value too large, such as 1e39, becomes infinity rather than an error.
TEST(ControlCommandJson, AcceptedForms) {
    struct Case {
        const char* text;
        ControlCommand expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Enum values may be a string or a single-key map whose value is null or {}. A transform is an
    // object, with extra keys ignored, or a 3-element array. reset ignores whatever follows its
    // tag.
    const Case cases[] = {
        {R"({"value": 120, "type": "set_bpm"})", Cmd::SetBpm{120.0f}},
        {R"({"type": 1, "value": 120})", Cmd::SetBpm{120.0f}},
        {R"(["set_bpm", 120])", Cmd::SetBpm{120.0f}},
        {R"([1, 120.5])", Cmd::SetBpm{120.5f}},
        {R"({"type": "set_bpm", "value": 120, "note": {"x": [1, {"y": 2, "y": 3}]}})", Cmd::SetBpm{120.0f}},
        // Passed-over members hold brackets and quotes in strings, and numbers of every form.
        {R"({"note": "]}\"[{\\", "type": "set_bpm", "deep": [[[-0.5e-3, 12345678901234567890, -0, "\u00e9"]]],
             "value": 120, "after": {"a": [true, false, null, {}, []]}})",
         Cmd::SetBpm{120.0f}},
        {R"({"type": "set_bpm", "value": 1e39})", Cmd::SetBpm{inf}},
        {R"({"type": "set_bpm", "value": -1e39})", Cmd::SetBpm{-inf}},
        {R"({"type": "set_bpm", "value": 0.58})", Cmd::SetBpm{0.58f}},
        {R"({"type": "set_playing", "value": false})", Cmd::SetPlaying{false}},
        {R"({"type": "set_clock_source", "value": "audio"})", Cmd::SetClockSource{ClockSource::Audio}},
        {R"({"type": "set_layer_blend", "layer": 0, "value": "screen"})",
         Cmd::SetLayerBlend{0, BlendMode::Screen}},
        {R"({"type": "set_layer_blend", "layer": 255, "value": {"color_dodge": null}})",
         Cmd::SetLayerBlend{255, BlendMode::ColorDodge}},
        {R"({"type": "set_layer_bus", "layer": 1, "value": {"off": {}}})",
         Cmd::SetLayerBus{1, CrossfaderBus::Off}},
        {R"({"type": "launch_clip", "layer": 3, "clip_id": "gen:mandala"})",
         Cmd::LaunchClip{3, "gen:mandala"}},
        {R"({"type": "set_layer_color", "layer": 1, "value": [0.5, 1, -2]})",
         Cmd::SetLayerColor{1, {0.5f, 1.0f, -2.0f}}},
        {R"({"type": "set_layer_transform", "layer": 2,
             "value": {"rotation": -90, "scale": 0, "position": [3, -3], "skew": 1}})",
         Cmd::SetLayerTransform{2, {{3.0f, -3.0f}, 0.0f, -90.0f}}},
        {R"(["set_layer_transform", 2, [[1, 2], 3, 4]])", Cmd::SetLayerTransform{2, {{1.0f, 2.0f}, 3.0f, 4.0f}}},
        {R"({"type": "add_layer_effect", "layer": 0, "kind": "luma_key"})",
         Cmd::AddLayerEffect{0, EffectKind::LumaKey}},
        {R"({"type": "move_layer_effect", "layer": 0, "effect_id": 4294967295, "direction": -128})",
         Cmd::MoveLayerEffect{0, 4294967295u, -128}},
        {R"({"type": "set_layer_effect_modulation", "layer": 0, "effect_id": 2,
             "source": "lfo_triangle", "amount": -3})",
         Cmd::SetLayerEffectModulation{0, 2, ModulationSource::LfoTriangle, -3.0f}},
        {R"({"type": "reset", "value": [1, 2]})", Cmd::Reset{}},
        {R"(["reset", 1, 2])", Cmd::Reset{}},
        {R"({"type": 28})", Cmd::Reset{}},
    };
    for (const Case& c : cases) EXPECT_EQ(command_of(c.text), c.expected) << c.text;
}

// Duplicate fields are refused, and index 29 is one past the last variant. Integer fields refuse
// floats even when the value is integral (1e2), and each field checks its own width: u8 up to 255,
// u32 up to 4294967295, i8 from -128 to 127. Strings are never coerced to numbers or booleans. A
// wrong-length array gives one message when too short and another when too long.
TEST(ControlCommandJson, RefusedForms) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"type": "set_bpm"})", "missing field `value`"},
        {R"({"Type": "set_bpm", "value": 1})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"({"type": "set_bpm", "value": 1, "type": "set_bpm"})", "duplicate field `type`"},
        {R"({"type": "set_bpm", "value": 1, "value": 2})", "duplicate field `value`"},
        {R"({"type": 29})", "invalid value: integer `29`, expected variant index 0 <= i < 29"},
        {R"({"type": -1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"type": 1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"type": true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"type": null})", "invalid type: null, expected variant identifier"},
        {R"("set_bpm")", "invalid type: string \"set_bpm\", expected internally tagged enum ControlCommand"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum ControlCommand"},
        {R"({"type": "set_layer_muted", "layer": 1.0, "value": true})",
         "invalid type: floating point `1.0`, expected u8"},
        {R"({"type": "set_layer_muted", "layer": 1e2, "value": true})",
         "invalid type: floating point `100.0`, expected u8"},
        {R"({"type": "set_layer_opacity", "layer": 300, "value": 1})", "invalid value: integer `300`, expected u8"},
        {R"({"type": "set_layer_opacity", "layer": -1, "value": 1})", "invalid value: integer `-1`, expected u8"},
        {R"({"type": "remove_layer_effect", "layer": 0, "effect_id": 4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type": "move_layer_effect", "layer": 0, "effect_id": 1, "direction": 200})",
         "invalid value: integer `200`, expected i8"},
        {R"({"type": "move_layer_effect", "layer": 0, "effect_id": 1, "direction": -129})",
         "invalid value: integer `-129`, expected i8"},
        {R"({"type": "set_bpm", "value": "120"})", "invalid type: string \"120\", expected f32"},
        {R"({"type": "set_playing", "value": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"type": "launch_clip", "layer": 0, "clip_id": null})", "invalid type: null, expected a string"},
        {R"({"type": "set_layer_blend", "layer": 0, "value": 1})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"type": "set_layer_blend", "layer": 0, "value": {}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type": "set_layer_blend", "layer": 0, "value": {"add": null, "screen": null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type": "set_layer_blend", "layer": 0, "value": {"add": 1}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"type": "set_layer_blend", "layer": 0, "value": "Screen"})",
         "unknown variant `Screen`, expected one of `normal`, `add`, `screen`, `multiply`, `overlay`, "
         "`difference`, `exclusion`, `lighten`, `darken`, `color_dodge`, `hard_light`, `soft_light`"},
        {R"({"type": "set_clock_source", "value": "Audio"})",
         "unknown variant `Audio`, expected `internal` or `audio`"},
        {R"({"type": "set_color_a", "value": [1, 2]})", "invalid length 2, expected an array of length 3"},
        {R"({"type": "set_color_a", "value": [1, 2, 3, 4]})", "invalid length 4, expected 3 elements in sequence"},
        {R"({"type": "set_color_a", "value": {"r": 1}})", "invalid type: map, expected an array of length 3"},
        {R"({"type": "set_layer_transform", "layer": 0, "value": {"position": [0, 0], "scale": 1}})",
         "missing field `rotation`"},
        {R"({"type": "set_layer_transform", "layer": 0, "value": {"position": [0], "scale": 1, "rotation": 0}})",
         "invalid length 1, expected an array of length 2"},
        {R"({"type": "set_layer_transform", "layer": 0, "value": 5})",
         "invalid type: integer `5`, expected struct LayerTransform"},
        {R"(["set_layer_transform", 0, [[0, 0], 1]])",
         "invalid length 2, expected struct LayerTransform with 3 elements"},
        {R"(["set_bpm"])", "invalid length 0, expected struct variant ControlCommand::SetBpm with 1 element"},
        {R"(["set_layer_opacity", 1])",
         "invalid length 1, expected struct variant ControlCommand::SetLayerOpacity with 2 elements"},
        {R"(["set_bpm", 1, 2])", "invalid length 2, expected 1 element in sequence"},
    };
    // Each fault is found after the whole command was read, so it stands at the command's end.
    for (const Case& c : cases) {
        // The text is passed as a std::string, so the std::string overload is used here.
        auto result = read_control_command(std::string(c.text));
        ASSERT_FALSE(result) << c.text;
        // Every text is one line, so the column equals its length: {"type": "set_bpm"} has 19
        // characters, so its fault is at column 19.
        EXPECT_EQ(result.error().what(),
                  std::string(c.error) + " at line 1 column " + std::to_string(std::strlen(c.text)))
            << c.text;
    }

    // A PascalCase name is refused. The list of expected names starts with set_playing and set_bpm
    // and ends with set_color_b and reset, which matches the indexes 0, 1 and 28 used above.
    auto unknown = read_control_command(std::string(R"({"type": "SetBpm", "value": 120})"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message.rfind("unknown variant `SetBpm`, expected one of `set_playing`, `set_bpm`, ", 0), 0u);
    EXPECT_NE(unknown.error().message.find("`set_color_b`, `reset`"), std::string::npos);
}

// request_snapshot is accepted with extra members, in array form, and with whitespace between
// every token.
TEST(ClientMessageJson, AcceptedForms) {
    for (const char* text : {R"({"type":"request_snapshot"})", R"({"type":"request_snapshot","extra":1})",
                             R"(["request_snapshot"])", " { \"extra\" : [ ] , \"type\" : \"request_snapshot\" } "}) {
        auto message = read_client_message(text);
        ASSERT_TRUE(message) << text << ": " << message.error().what();
        EXPECT_TRUE(std::holds_alternative<message::RequestSnapshot>(message->as_variant())) << text;
    }
    // The command member may come before "type", and in array form the command is itself an array.
    for (const char* text : {R"({"command":{"type":"set_bpm","value":120},"type":"command"})",
                             R"({"type":"command","command":{"type":"set_bpm","value":120}})",
                             R"(["command",["set_bpm",120]])"}) {
        auto message = read_client_message(text);
        ASSERT_TRUE(message) << text << ": " << message.error().what();
        ASSERT_TRUE(std::holds_alternative<message::Command>(message->as_variant())) << text;
        EXPECT_EQ(std::get<message::Command>(message->as_variant()).command, Cmd{Cmd::SetBpm{120.0f}}) << text;
    }
}

TEST(ClientMessageJson, RefusedForms) {
    struct Case {
        const char* text;
        const char* error;
    };
    // For {"type":"snapshot"}, column 18 is the closing quote of the bad tag. For {"command":{}},
    // column 14 is the message's closing brace, because only there is "type" known to be missing.
    const Case cases[] = {
        // Faults of the message itself are found in the text and carry its position...
        {R"({"type":"snapshot"})",
         "unknown variant `snapshot`, expected `command` or `request_snapshot` at line 1 column 18"},
        {R"({"type":"request_snapshot","type":"command"})", "duplicate field `type` at line 1 column 33"},
        {R"({})", "missing field `type` at line 1 column 2"},
        {R"({"command":{}})", "missing field `type` at line 1 column 14"},
        {R"([])", "missing field `type` at line 1 column 2"},
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
        {R"("command")",
         "invalid type: string \"command\", expected internally tagged enum ClientMessage at line 1 column 9"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"type":"request_snapshot"} x)", "trailing characters at line 1 column 29"},
        {R"({"type":"command","command":{"type":"set_bpm","value":1e400}})", "number out of range at line 1 column 59"},
        {R"({"type":"command","command":{"type":"set_bpm","value":1,}})", "trailing comma at line 1 column 57"},
        // ...those of its content are found once the whole message was read, at its end.
        {R"({"type":"command"})", "missing field `command` at line 1 column 18"},
        {R"({"type":"command","command":{"type":"set_bpm","value":1},"command":{"type":"reset"}})",
         "duplicate field `command` at line 1 column 84"},
        {R"({"type":"command","command":5})",
         "invalid type: integer `5`, expected internally tagged enum ControlCommand at line 1 column 30"},
        {R"(["command"])",
         "invalid length 0, expected struct variant ClientMessage::Command with 1 element at line 1 column 11"},
        {R"(["command",["reset"],2])", "invalid length 2, expected 1 element in sequence at line 1 column 23"},
        {R"({"type":"command","command":{"type":"set_bpm"}})", "missing field `value` at line 1 column 47"},
        {"{\"type\":\"command\",\n\"command\":{\"type\":\"set_bpm\",\"value\":\"fast\"}\n}",
         "invalid type: string \"fast\", expected f32 at line 3 column 1"},
        {R"({"type":"command","command":{"type":"set_layer_blend","layer":300,"value":"add"}})",
         "invalid value: integer `300`, expected u8 at line 1 column 81"},
        {R"({"type":"command","command":{"type":"set_clock_source","value":"midi"}})",
         "unknown variant `midi`, expected `internal` or `audio` at line 1 column 71"},
    };
    // The expected strings already hold their positions here, because the faults sit at different
    // places in the text rather than always at its end.
    for (const Case& c : cases) {
        auto result = read_client_message(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().what(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace zinth::protocol
