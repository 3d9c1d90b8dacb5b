/*
 * Looks up a header of an answer by name, ignoring letter case, and returns the value of the first
 * match.
 */
#include "server/answer.hpp"

#include <algorithm>
#include <cctype>

namespace zinth::engine::server {

std::string_view Answer::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    // Absent and present-but-empty headers both give an empty view.
    return {};
}

}  // namespace zinth::engine::server
