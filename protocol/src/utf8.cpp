/*
 * Decodes and checks UTF-8 one sequence at a time. decode_utf8 reads the sequence that starts at
 * an index and returns its code point, its byte length and whether it is well formed.
 * is_valid_utf8 walks a whole string with it. Because each result carries a length even when it
 * fails, a caller can step past bad bytes and go on.
 */
#include "zinth/protocol/utf8.hpp"

namespace zinth::protocol {

// The caller must pass i < s.size(), since s[i] is read unchecked. Example: E2 82 AC gives cp
// 0x02, then (0x02<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC, length 3.
Utf8Sequence decode_utf8(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t extra;
    // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF all fail here with length 1, so the next
        // call starts on the byte after.
        return {0xFFFD, 1, false};
    }
    for (std::size_t j = 1; j <= extra; ++j) {
        // On failure the length j covers the lead byte and the continuations already accepted, but
        // not the bad or missing byte. For example, E2 82 at the end of the string gives length 2.
        if (i + j >= s.size()) return {0xFFFD, j, false};
        const auto b = static_cast<unsigned char>(s[i + j]);
        if (b < lo || b > hi) return {0xFFFD, j, false};
        // Only the first continuation byte has the narrowed range, so every later one gets the
        // full 80..BF again.
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, extra + 1, true};
}

bool is_valid_utf8(std::string_view text) {
    // The empty string counts as valid, and ASCII bytes skip the decoder.
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        Utf8Sequence sequence = decode_utf8(text, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

}  // namespace zinth::protocol
