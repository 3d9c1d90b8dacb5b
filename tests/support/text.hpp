#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zinth::test {

// How often `needle` occurs in `text`, overlapping occurrences counted.
inline std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace zinth::test
