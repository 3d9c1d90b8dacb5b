#pragma once

// UTF-8 by the well-formed byte sequences of the Unicode standard: the one decoder and validator
// of the code base (the engine uses these too).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zinth::protocol {

struct Utf8Sequence {
    char32_t code_point;  // U+FFFD when not valid
    std::size_t length;   // bytes taken; for an invalid sequence its maximal valid prefix, at least 1
    bool valid;
};

// Decodes the sequence that starts at byte `at` (< text.size()).
Utf8Sequence decode_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of a Unicode scalar value.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace zinth::protocol
