#pragma once

#include <string>
#include <string_view>

#include "zinth/protocol/utf8.hpp"

namespace zinth::unicode {

// The full Unicode lower-case mapping of a UTF-8 text, special cases included: mappings to
// several code points (U+0130) and the final form of capital sigma at the end of a word.
// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

using protocol::is_valid_utf8;

// The text with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace zinth::unicode
