/*
 * Tests the protocol JSON layer from both directions. On the writing side it checks how f32 and
 * f64 numbers are formatted, how strings are escaped and how the Writer lays out compact and
 * pretty output. On the reading side it checks exact error texts with their line and column, the
 * nesting limit, which kind each number parses to, and access to arrays and objects. Writer and
 * parser are tied by a randomised round trip: every finite float that format_f32 writes must parse
 * back to the same bits.
 */
#include "zinth/protocol/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace json = zinth::protocol::json;

namespace {

// Non-finite values are used to check that both formatters write them as null.
constexpr float F32_NAN = std::numeric_limits<float>::quiet_NaN();
constexpr float F32_INF = std::numeric_limits<float>::infinity();

// The shortest digits that give back the same float are written. The plain decimal form runs from
// 0.000001 up to 1e12, and the exponent form starts at 1e13 and below 1e-6. An integral value
// keeps a trailing ".0", a positive exponent carries "+" with no padding, and -0.0 keeps its sign.
TEST(JsonNumbers, F32Forms) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {1.0e13f, "1e+13"},       {1.0e12f, "1000000000000.0"}, {0.000001f, "0.000001"},
        {1.0e-7f, "1e-7"},        {2.5e-7f, "2.5e-7"},          {1.5e16f, "1.5e+16"},
        {0.58f, "0.58"},          {0.015f, "0.015"},            {128.0f, "128.0"},
        {1000000.0f, "1000000.0"}, {0.0f, "0.0"},               {-0.0f, "-0.0"},
        {-1.5f, "-1.5"},          {123.456f, "123.456"},        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},        {F32_NAN, "null"},            {F32_INF, "null"},
        {-F32_INF, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::format_f32(c.value), c.text) << c.text;
}

// The f64 thresholds differ from the f32 ones. 1e15 is still plain but 1e16 uses an exponent, and
// 0.00001 is plain while 0.000001 becomes "1e-6".
TEST(JsonNumbers, F64Forms) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0e16, "1e+16"},
        {1.0e15, "1000000000000000.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.5, "12.5"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::format_f64(c.value), c.text) << c.text;
}

// Whatever the writer writes for an f32 reads back (as f64, then rounded) to the same f32.
TEST(JsonNumbers, EveryWrittenF32ReadsBack) {
    // The fixed seed makes the 200000 samples the same on every run, so a failing text can be
    // reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        // Random 32-bit patterns reinterpreted as floats reach subnormals, negative zero and the
        // extreme exponents, which a range of ordinary values would miss.
        std::uint32_t bits = rng();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        // Non-finite values are skipped because they are written as null, and null has no number
        // to read back.
        if (!std::isfinite(value)) continue;
        std::string text = json::format_f32(value);
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed) << text;
        // The parser yields a double; narrowing it back to float must land on the original float.
        float back = static_cast<float>(parsed->as_f64());
        // The comparison is byte-wise because == would accept 0.0 for -0.0; memcmp catches a lost
        // sign.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    }
}

TEST(JsonStrings, Escapes) {
    struct Case {
        std::string text;
        const char* written;
    };
    // The one-byte strings are built with an explicit length, so a NUL byte stays in the text
    // instead of ending it.
    const Case cases[] = {
        {"tab\there \"q\"", R"("tab\there \"q\"")"},
        {std::string("\x1f", 1), R"("\u001f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\b\f\n\r\\", R"("\b\f\n\r\\")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
    };
    for (const Case& c : cases) {
        std::string out;
        json::append_string(out, c.text);
        EXPECT_EQ(out, c.written);
        // Each escaped form must parse back to the exact original bytes.
        auto back = json::parse(out);
        ASSERT_TRUE(back) << back.error().what();
        EXPECT_EQ(back->as_string(), c.text);
    }
}

// One call sequence is run in both layouts, so only the whitespace differs between the two
// expected texts.
TEST(JsonWriter, CompactAndPrettyLayouts) {
    auto write = [](bool pretty) {
        std::string out;
        json::Writer w(out, pretty);
        w.begin_object();
        w.key("a");
        w.unsigned_integer(1);
        w.key("list");
        w.begin_array();
        w.f32(0.5f);
        w.null();
        w.end_array();
        w.key("empty");
        w.begin_array();
        w.end_array();
        w.key("nested");
        w.begin_object();
        w.key("s");
        w.string("x");
        w.end_object();
        w.end_object();
        return out;
    };
    // The compact layout has no whitespace at all.
    EXPECT_EQ(write(false), R"({"a":1,"list":[0.5,null],"empty":[],"nested":{"s":"x"}})");
    // The pretty layout indents two spaces per level, writes ": " after keys and puts each element
    // on its own line. An empty array stays as "[]" and the output has no final newline.
    EXPECT_EQ(write(true),
              "{\n"
              "  \"a\": 1,\n"
              "  \"list\": [\n"
              "    0.5,\n"
              "    null\n"
              "  ],\n"
              "  \"empty\": [],\n"
              "  \"nested\": {\n"
              "    \"s\": \"x\"\n"
              "  }\n"
              "}");
}

// The column counts the characters consumed on the line, so it points at the character where the
// fault appeared, and is 0 for empty input. For "1e400" the column is 5 because the range is
// checked only after the whole number was read. A byte-order mark, a leading "+", NaN, a leading
// zero and a comment are all refused.
TEST(JsonReader, SyntaxFaultsWithPositions) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-123456789012345678901234567890e300", "number out of range at line 1 column 35"},
        {R"("a\x")", "invalid escape at line 1 column 4"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12x4")", "invalid escape at line 1 column 7"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
        {"// c\n1", "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto result = json::parse(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().what(), c.error) << c.text;
    }
}

// 128 nested arrays parse. A 129th opening bracket fails at column 129, the bracket that goes past
// the limit.
TEST(JsonReader, NestingLimitIs128) {
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(json::parse(ok));
    std::string deep = std::string(129, '[') + std::string(129, ']');
    auto result = json::parse(deep);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), "recursion limit exceeded at line 1 column 129");
    // Far deeper input is refused the same way, without exhausting the stack.
    EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
}

// A number with no fraction or exponent is Unsigned if it fits u64, and Signed if it is negative
// and fits i64. Anything else, or any fraction or exponent, is Float.
TEST(JsonReader, NumberKinds) {
    using Kind = json::Value::Kind;
    // The lambda dereferences the result without checking it, so each text given to it must parse.
    auto kind_of = [](const char* text) { return json::parse(text)->kind(); };
    EXPECT_EQ(kind_of("0"), Kind::Unsigned);
    EXPECT_EQ(kind_of("18446744073709551615"), Kind::Unsigned);
    // 18446744073709551616 is 2^64, one past the u64 maximum, so it falls to Float.
    EXPECT_EQ(kind_of("18446744073709551616"), Kind::Float);
    EXPECT_EQ(kind_of("-9223372036854775808"), Kind::Signed);
    // One below the i64 minimum also falls to Float.
    EXPECT_EQ(kind_of("-9223372036854775809"), Kind::Float);
    EXPECT_EQ(kind_of("1.0"), Kind::Float);
    EXPECT_EQ(kind_of("1e2"), Kind::Float);

    EXPECT_EQ(json::parse("18446744073709551615")->as_unsigned(), 18446744073709551615u);
    EXPECT_EQ(json::parse("-9223372036854775808")->as_signed(), std::numeric_limits<std::int64_t>::min());
    auto negative_zero = json::parse("-0");
    // "-0" parses as Float, not as an integer, because an integer zero would lose the sign that
    // signbit checks.
    EXPECT_EQ(negative_zero->kind(), Kind::Float);
    EXPECT_TRUE(std::signbit(negative_zero->as_f64()));
    // Underflow is not an error: 1e-400 reads as 0.0, whereas 1e400 is refused as out of range.
    EXPECT_EQ(json::parse("1e-400")->as_f64(), 0.0);
    EXPECT_EQ(json::parse("0.1")->as_f64(), 0.1);
    EXPECT_EQ(json::parse("1.7976931348623157e308")->as_f64(), 1.7976931348623157e308);
}

TEST(JsonReader, DocumentShape) {
    auto value = json::parse(R"( {"s":"\u00e9\ud83d\ude00\/","a":[true,false,null],"s":2} )");
    ASSERT_TRUE(value) << value.error().what();
    EXPECT_EQ(value->kind(), json::Value::Kind::Object);
    // Repeated keys are kept in order, for typed readers to refuse.
    EXPECT_EQ(value->count("s"), 2u);
    // find returns the first "s", the string, not the later 2.
    EXPECT_EQ(value->find("s")->as_string(), "\xc3\xa9\xf0\x9f\x98\x80/");
    const auto& list = value->find("a")->elements();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].as_bool());
    EXPECT_TRUE(list[2].is_null());
    // A missing key gives nullptr rather than an error.
    EXPECT_EQ(value->find("missing"), nullptr);
    // describe gives the kind and the written text, the same form that appears in messages such as
    // "invalid type: floating point `1.0`".
    EXPECT_EQ(json::parse("[1, 2.5, -3, \"x\", {}, []]")->elements()[1].describe(), "floating point `2.5`");
}

}  // namespace
