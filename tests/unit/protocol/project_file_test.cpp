/*
 * Tests the JSON project file writer and reader. The writer's default output is checked byte by
 * byte at both ends and by its line count. Random states are written, read back and rewritten, and
 * the test expects identical values and identical text. The reader fills absent members with
 * defaults, accepts both the object and the array spelling, and takes out-of-range values as they
 * stand. Faults give exact messages with line and column. A fuzz test feeds damaged text, repairs
 * whatever reads, and checks that it writes and reads back to the same file.
 */
#include "zinth/protocol/project_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace zinth::protocol {
namespace {

// Expected beginning of the written default file: two-space indentation, floats with a decimal
// point, colours and positions as arrays. It stops inside the second layer, just before its
// transform.
const char DEFAULT_FILE_START[] = R"({
  "format_version": 1,
  "name": "Autosave",
  "controls": {
    "protocol_version": 5,
    "revision": 0,
    "playing": true,
    "bpm": 128.0,
    "audio_gain": 1.0,
    "audio_gate": 0.015,
    "clock_source": "internal",
    "demo_mode": false,
    "crossfader": 0.5,
    "intensity": 0.8,
    "speed": 1.0,
    "blackout": false,
    "layers": [
      {
        "id": 0,
        "name": "Layer 1",
        "active_clip": "gen:molten-flow",
        "opacity": 1.0,
        "blend_mode": "normal",
        "muted": false,
        "solo": false,
        "bus": "a",
        "color": [
          1.0,
          0.2,
          0.02
        ],
        "transform": {
          "position": [
            0.0,
            0.0
          ],
          "scale": 1.0,
          "rotation": 0.0
        },
        "effects": []
      },
      {
        "id": 1,
        "name": "Layer 2",
        "active_clip": "gen:neon-tunnel",
        "opacity": 0.58,
        "blend_mode": "screen",
        "muted": false,
        "solo": false,
        "bus": "b",
        "color": [
          1.0,
          0.48,
          0.03
        ],
)";

// Expected end of the file, from the last layer's effects through the two colours. It has no
// newline after the final brace.
const char DEFAULT_FILE_END[] = R"(
        "effects": []
      }
    ],
    "color_a": [
      1.0,
      0.24,
      0.015
    ],
    "color_b": [
      1.0,
      0.52,
      0.03
    ]
  }
})";

// The middle layers vary and are not spelled out. The find checks that the last layer is named
// "Layer 8" with a null clip. The count works out as 8 * 24 + 30 = 222 lines, which need 221 line
// breaks because no newline ends the file.
TEST(ProjectFileJson, DefaultFileText) {
    const std::string text = write_project_file(ProjectFile{});
    const std::string start = DEFAULT_FILE_START;
    const std::string end = DEFAULT_FILE_END;
    // Needed before the substr calls: a shorter text would make text.size() - end.size() wrap
    // around, and the two ends could overlap.
    ASSERT_GT(text.size(), start.size() + end.size());
    EXPECT_EQ(text.substr(0, start.size()), start);
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_NE(text.find("        \"name\": \"Layer 8\",\n        \"active_clip\": null,\n"), std::string::npos);
    // 24 lines per layer, 30 lines around them.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8 * 24 + 30 - 1);
}

// Random but valid states, including every corner the writer has to get right.
class StateGenerator {
public:
    // A fixed seed gives the same sequence of files on every run, so a failure can be reproduced.
    explicit StateGenerator(unsigned seed) : rng_(seed) {}

    // Every member is filled with no regard for ranges. There are 0 to 12 layers, each with 0 to 9
    // effects, and ids are random and may repeat. This shows the writer and reader keep values as
    // they stand and leave repair to the runtime.
    ProjectFile file() {
        ProjectFile file;
        file.format_version = static_cast<std::uint32_t>(rng_());
        file.name = text();
        ControlState& s = file.controls;
        s.protocol_version = static_cast<std::uint32_t>(rng_());
        // One draw in four is the largest 64-bit value, which a double cannot hold exactly, so the
        // writer must print it as an integer to read back equal.
        s.revision = pick(4) == 0 ? std::numeric_limits<std::uint64_t>::max() : wide();
        s.playing = flag();
        s.bpm = f32();
        s.audio_gain = f32();
        s.audio_gate = f32();
        s.clock_source = static_cast<ClockSource>(pick(2));
        s.demo_mode = flag();
        s.crossfader = f32();
        s.intensity = f32();
        s.speed = f32();
        s.blackout = flag();
        s.layers.resize(pick(13));
        for (LayerState& layer : s.layers) {
            layer.id = static_cast<std::uint8_t>(pick(256));
            layer.name = text();
            // The clip is set only half the time and otherwise stays at its default, so both a
            // string and the absent clip are written.
            if (flag()) layer.active_clip = text();
            layer.opacity = f32();
            layer.blend_mode = static_cast<BlendMode>(pick(12));
            layer.muted = flag();
            layer.solo = flag();
            layer.bus = static_cast<CrossfaderBus>(pick(3));
            layer.color = {f32(), f32(), f32()};
            layer.transform = {{f32(), f32()}, f32(), f32()};
            layer.effects.resize(pick(10));
            for (EffectSlot& slot : layer.effects) {
                slot.id = static_cast<std::uint32_t>(rng_());
                slot.kind = static_cast<EffectKind>(pick(24));
                slot.enabled = flag();
                slot.amount = f32();
                slot.parameter = f32();
                slot.modulation = static_cast<ModulationSource>(pick(10));
                slot.modulation_amount = f32();
            }
        }
        s.color_a = {f32(), f32(), f32()};
        s.color_b = {f32(), f32(), f32()};
        return file;
    }

private:
    // Uniform over 0 to n - 1; n must be at least 1.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool flag() { return pick(2) == 1; }
    // The first 32-bit draw fills the high half and the second the low half.
    std::uint64_t wide() { return (std::uint64_t{rng_()} << 32) | rng_(); }

    // Any finite f32: plain ones, zeros of both signs, subnormals, huge and tiny magnitudes.
    float f32() {
        // Case 0 gives thousandths from 0 to 1 and case 1 gives +0 or -0. The other two cases,
        // half the draws, reinterpret random bits as a float and redraw until it is finite, which
        // yields subnormals and extreme magnitudes.
        switch (pick(4)) {
            case 0: return static_cast<float>(pick(1001)) / 1000.0f;
            case 1: return pick(2) ? 0.0f : -0.0f;
            default: {
                float value;
                do {
                    std::uint32_t bits = static_cast<std::uint32_t>(rng_());
                    std::memcpy(&value, &bits, sizeof value);
                } while (!std::isfinite(value));
                return value;
            }
        }
    }

    // Joins 0 to 5 pieces. The pieces include a quote, a backslash, control bytes, a slash and
    // multi-byte sequences, so the writer's escaping and its handling of non-ASCII bytes are
    // exercised.
    std::string text() {
        static const char* const pieces[] = {"a",  "Layer ", "\"", "\\",      "\t",          "\n",   "\x01",
                                             "/",  "\x7f",   "é",  "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "gen:"};
        std::string out;
        for (std::size_t n = pick(6); n > 0; --n) out += pieces[pick(std::size(pieces))];
        return out;
    }

    std::mt19937 rng_;
};

TEST(ProjectFileJson, WrittenFilesReadBackUnchanged) {
    StateGenerator generate(11);
    for (int i = 0; i < 300; ++i) {
        const ProjectFile file = generate.file();
        const std::string text = write_project_file(file);
        auto back = read_project_file(text);
        // what() gives the message with its position, and the text is printed so the failing file
        // can be seen.
        ASSERT_TRUE(back) << back.error().what() << "\n" << text;
        ASSERT_EQ(*back, file) << text;
        // Equal floats could still differ in the sign of zero.
        ASSERT_EQ(write_project_file(*back), text);
    }
}

// A state holding only the members without a default, in one line.
std::string file_with(const std::string& layers_member, const std::string& extra = "") {
    // The bpm of 1000 and the intensity of -1 are out of range on purpose. A non-empty
    // layers_member must end with a comma, because it is spliced in before color_a. The extra text
    // goes after the controls object inside the file object, so it must begin with a comma.
    return R"({"format_version":1,"name":"x","controls":{"protocol_version":5,"revision":7,)"
           R"("playing":false,"bpm":1000,"crossfader":0.5,"intensity":-1,"speed":2,)" +
           layers_member + R"("color_a":[1,0,0],"color_b":[0,1,0]})" + extra + "}";
}

// Records a non-fatal failure and returns a default file, so the test goes on. The streamed
// error() is evaluated only when the expectation fails.
ProjectFile read_ok(const std::string& text) {
    auto file = read_project_file(text);
    EXPECT_TRUE(file) << text << ": " << file.error().what();
    return file ? *file : ProjectFile{};
}

// Only the members that file_with leaves out take defaults. Those it states, even out of range,
// are kept.
TEST(ProjectFileJson, AbsentMembersTakeTheirDefaults) {
    ProjectFile file = read_ok(file_with(""));
    const ControlState& s = file.controls;
    EXPECT_EQ(s.revision, 7u);
    EXPECT_FALSE(s.playing);
    EXPECT_EQ(s.bpm, 1000.0f);  // ranges are the repair's business
    EXPECT_EQ(s.intensity, -1.0f);
    EXPECT_EQ(s.audio_gain, 1.0f);
    EXPECT_EQ(s.audio_gate, 0.015f);
    EXPECT_EQ(s.clock_source, ClockSource::Internal);
    EXPECT_FALSE(s.demo_mode);
    EXPECT_FALSE(s.blackout);
    // The plain default layers, not the two launched generators of the default state.
    EXPECT_EQ(s.layers, default_layers());
    ASSERT_EQ(s.layers.size(), 8u);
    EXPECT_EQ(s.layers[1].bus, CrossfaderBus::B);
    EXPECT_FALSE(s.layers[0].active_clip.has_value());

    LayerState expected;
    expected.id = 3;
    expected.name = "x";
    expected.opacity = 0.5f;
    expected.blend_mode = BlendMode::Add;
    expected.bus = CrossfaderBus::Off;
    expected.color = {1.0f, 0.28f, 0.035f};
    // Three spellings of one layer: an object, then a reordered object with an explicit null clip
    // and the blend mode as a one-key object, then an array of six. The array may drop trailing
    // members that have defaults, while the shorter arrays in Faults are refused.
    for (const char* layer : {R"({"id":3,"name":"x","opacity":0.5,"blend_mode":"add","muted":false})",
                              R"({"muted":false,"active_clip":null,"blend_mode":{"add":null},"opacity":0.5,"name":"x","id":3})",
                              R"([3,"x",null,0.5,"add",false])"}) {
        file = read_ok(file_with(std::string(R"("layers":[)") + layer + "],"));
        ASSERT_EQ(file.controls.layers.size(), 1u) << layer;
        EXPECT_EQ(file.controls.layers[0], expected) << layer;
    }

    // Any number of layers and effects, repeated ids, values out of range: all taken as they stand.
    file = read_ok(file_with(
        R"("layers":[[0,"a","clip",2,"add",true,true,"b",[1,2,3],{"position":[9,9],"scale":0,"rotation":720},)"
        R"([[1,"wave",true,5,0.5,"beat",-3],[1,"wave",false,0,0,"none",0]]],[0,"b",null,0,"normal",false]],)"));
    ASSERT_EQ(file.controls.layers.size(), 2u);
    EXPECT_EQ(file.controls.layers[0].effects.size(), 2u);
    EXPECT_EQ(file.controls.layers[0].effects[0].amount, 5.0f);
    EXPECT_EQ(file.controls.layers[0].transform.rotation, 720.0f);
    // An unknown member is skipped whole, even with a repeated key inside it.
    EXPECT_EQ(read_ok(file_with("", R"(,"comment":{"any":[1,{"a":1,"a":2}]})")).name, "x");
}

// The whole file as an array: format version, name, then the controls. The substr starts after the
// 11 characters of "controls": and stops before the file's final brace.
TEST(ProjectFileJson, ArrayFormOfTheFile) {
    const std::string object = file_with("");
    const std::string controls = object.substr(object.find("\"controls\":") + 11, object.size() - 1 -
                                                                                     (object.find("\"controls\":") + 11));
    ProjectFile file = read_ok(R"([1,"Autosave",)" + controls + "]");
    EXPECT_EQ(file.name, "Autosave");
    EXPECT_EQ(file.controls, read_ok(object).controls);
}

TEST(ProjectFileJson, Faults) {
    const std::string layer = R"({"id":3,"name":"x","opacity":0.5,"blend_mode":"add","muted":false)";
    // The layer text above lacks its closing brace, so the lambda can add members before closing
    // it.
    auto with_layer = [&](const std::string& members) { return file_with(R"("layers":[)" + layer + members + "}],"); };
    struct Case {
        std::string text;
        const char* message;
    };
    // A null or numeric bus is refused even though a null clip is accepted. Variant names are
    // matched with exact case. A fixed-length array with one extra element reports trailing
    // characters. 1e400 is beyond even double range and is refused, unlike the 1e39 further down.
    // A member repeated in a layer or in the controls fails as a duplicate.
    const Case cases[] = {
        {with_layer(R"(,"bus":null)"), "expected value"},
        {with_layer(R"(,"bus":5)"), "expected value"},
        {with_layer(R"(,"bus":{})"), "expected value"},
        {with_layer(R"(,"bus":{"off":null,"a":null})"), "expected value"},
        {with_layer(R"(,"bus":{"off":1})"), "invalid type: integer `1`, expected unit"},
        {with_layer(R"(,"bus":"Off")"), "unknown variant `Off`, expected one of `a`, `b`, `off`"},
        {with_layer(R"(,"solo":null)"), "invalid type: null, expected a boolean"},
        {with_layer(R"(,"color":null)"), "invalid type: null, expected an array of length 3"},
        {with_layer(R"(,"color":[1,2])"), "invalid length 2, expected an array of length 3"},
        {with_layer(R"(,"color":[1,2,3,4])"), "trailing characters"},
        {with_layer(R"(,"effects":[{"id":1,"kind":"wave","enabled":true,"amount":1,"parameter":1,"modulation":"none"}])"),
         "missing field `modulation_amount`"},
        {with_layer(R"(,"effects":[[1,"wave",true,1,1,"none"]])"),
         "invalid length 6, expected struct EffectSlot with 7 elements"},
        {with_layer(R"(,"transform":{"position":[0,0],"scale":1})"), "missing field `rotation`"},
        {with_layer(R"(,"muted":true)"), "duplicate field `muted`"},
        {file_with(R"("layers":[[3,"x",null,0.5,"add"]],)"),
         "invalid length 5, expected struct LayerState with 11 elements"},
        {file_with(R"("layers":[[3,"x"]],)"), "invalid length 2, expected struct LayerState with 11 elements"},
        {file_with(R"("layers":5,)"), "invalid type: integer `5`, expected a sequence"},
        {file_with(R"("layers":[5],)"), "invalid type: integer `5`, expected struct LayerState"},
        {file_with("", R"(,"controls":{})"), "duplicate field `controls`"},
        {file_with("") + " x", "trailing characters"},
        {file_with(R"("bpm":1,)"), "duplicate field `bpm`"},
        {file_with(R"("audio_gain":"1",)"), "invalid type: string \"1\", expected f32"},
        {file_with(R"("audio_gain":1e400,)"), "number out of range"},
        {R"({"format_version":1,"name":"x","controls":{"protocol_version":5,"revision":1.5}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"format_version":-1,"name":"x","controls":{}})", "invalid value: integer `-1`, expected u32"},
        {R"({"format_version":1,"name":null,"controls":{}})", "invalid type: null, expected a string"},
        {R"({"format_version":1,"name":"x","controls":{"protocol_version":5,"revision":0,"playing":true,"intensity":1}})",
         "missing field `bpm`"},
        {R"({"format_version":1,"name":"x"})", "missing field `controls`"},
        {R"([1,"x",[5,0,true,128,1,0.015,"internal",false,0.5,0.8,1,false,[]]])",
         "invalid length 13, expected struct ControlState with 15 elements"},
        {R"([1,"x"])", "invalid length 2, expected struct ProjectFile with 3 elements"},
        {"5", "invalid type: integer `5`, expected struct ProjectFile"},
        {"\xEF\xBB\xBF" + file_with(""), "expected value"},
        {"", "EOF while parsing a value"},
    };
    for (const Case& c : cases) {
        auto result = read_project_file(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().message, c.message) << c.text;
        // Every fault carries a position, with lines counted from 1.
        EXPECT_GT(result.error().line, 0u) << c.text;
    }

    // Positions in the written layout: the fault's line and the column of the offending byte.
    std::string text = write_project_file(ProjectFile{});
    text.replace(text.find("\"bus\": \"a\""), 10, "\"bus\": null");
    EXPECT_EQ(read_project_file(text).error().what(), "expected value at line 26 column 16");
    // Three leading bytes before the object are refused at the first column.
    EXPECT_EQ(read_project_file("\xEF\xBB\xBF{}").error().what(), "expected value at line 1 column 1");
    // Faults found once a whole object or array was read stand at its end.
    EXPECT_EQ(read_project_file("{\"format_version\":1,\n\"name\":\"x\"}").error().what(),
              "missing field `controls` at line 2 column 11");
    // The closing bracket is the 7th character.
    EXPECT_EQ(read_project_file("[1,\"x\"]").error().what(),
              "invalid length 2, expected struct ProjectFile with 3 elements at line 1 column 7");
}

// 1e39 fits a double but exceeds the largest float, so it becomes infinity rather than an error.
// 3.40282356e38 lies below the midpoint between the largest float and 2^128, so it rounds down to
// the largest float. 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the
// even one, 16777216.
TEST(ProjectFileJson, F32MembersRoundToNearestAndOverflowToInfinity) {
    ProjectFile file = read_ok(file_with(R"("audio_gain":1e39,"audio_gate":-1e39,)"));
    EXPECT_EQ(file.controls.audio_gain, std::numeric_limits<float>::infinity());
    EXPECT_EQ(file.controls.audio_gate, -std::numeric_limits<float>::infinity());
    file = read_ok(file_with(R"("audio_gain":3.40282356e38,"audio_gate":16777217,)"));
    EXPECT_EQ(file.controls.audio_gain, std::numeric_limits<float>::max());
    EXPECT_EQ(file.controls.audio_gate, 16777216.0f);
}

}  // namespace
}  // namespace zinth::protocol

namespace zinth::protocol {
namespace {

// Damaged files are answered with an error or a value, never a crash; whatever reads, once
// repaired as the start-up does, is written back to text that reads to the same file.
TEST(ProjectFileJson, DamagedInputIsAnswered) {
    const std::string file_text = write_project_file(ProjectFile{});
    // Bytes that steer the parser: brackets, separators, quotes, escapes, digits, number signs and
    // exponents, the letters of the three literals, whitespace, a control byte and two bytes
    // outside ASCII. The final NUL is left out by the sizeof - 1 below.
    const char significant[] = "{}[],:\"\\0123456789-+.eEtrufalsn \n\x01\x80\xff";
    std::mt19937 rng(5);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int i = 0; i < 3000; ++i) {
        std::string text = file_text;
        // One to three edits each: replace a byte, erase 1 to 8 bytes (erase stops at the end of
        // the text), insert a byte, or cut the text short.
        for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
            std::size_t at = pick(text.size());
            switch (pick(4)) {
                case 0: text[at] = significant[pick(sizeof significant - 1)]; break;
                case 1: text.erase(at, 1 + pick(8)); break;
                case 2: text.insert(at, 1, significant[pick(sizeof significant - 1)]); break;
                default: text.resize(at); break;
            }
        }
        auto file = read_project_file(text);
        if (file) {
            // The repair from the Normalize tests runs first, as at start-up, so only repaired
            // values are expected to survive the rewrite and second read.
            file->controls = ControlState::normalized_for_runtime(std::move(file->controls));
            auto again = read_project_file(write_project_file(*file));
            ASSERT_TRUE(again) << text;
            EXPECT_EQ(*again, *file) << text;
        } else {
            // A refused text must still explain itself.
            EXPECT_FALSE(file.error().message.empty());
        }
    }
}

}  // namespace
}  // namespace zinth::protocol
