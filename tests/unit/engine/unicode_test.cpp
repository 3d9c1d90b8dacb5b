#include "core/unicode.hpp"

#include <gtest/gtest.h>

namespace zinth::unicode {
namespace {

TEST(Unicode, LowerCaseUsesTheFullMapping) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"Intro Loop.MOV", "intro loop.mov"},
        {"ÉTÉ Ünïcödé", "été ünïcödé"},
        {"İstanbul", "i\xCC\x87stanbul"},  // one code point becomes two
        {"ẞ\u2126\u212A", "ß\u03C9k"},     // capital sharp s, ohm and kelvin signs
        {"ǅ", "ǆ"},                        // title case
        {"𐐀", "𐐨"},                        // outside the basic plane
        // Capital sigma takes its final form at the end of a word only.
        {"ΟΔΟΣ", "οδος"},
        {"ΣΑΣ", "σας"},
        {"Σ", "σ"},
        {"ΑΣ 1", "ας 1"},
        {"ΑΣ.mp4", "ασ.mp4"},              // "." is case-ignorable, so "m" follows the sigma
        {"ΑΣ\u0301", "ας\u0301"},          // a combining accent is skipped
        {"A\u0301Σ", "a\u0301ς"},
        {"\u0301Σ", "\u0301σ"},
        {"a\xFF" "B\xE2\x82", "a\xFF" "b\xE2\x82"},  // invalid bytes pass through
    };
    for (const Case& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

TEST(Unicode, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("plain été 𐐀"));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    // Each maximal invalid subpart is one replacement character.
    EXPECT_EQ(lossy_utf8("a\xE2\x82" "b\xFF\xFE" "c"), "a\uFFFDb\uFFFD\uFFFDc");
    EXPECT_EQ(lossy_utf8("/data/\xC3\xA9t\xC3\xA9.mp4"), "/data/été.mp4");
}

}  // namespace
}  // namespace zinth::unicode
