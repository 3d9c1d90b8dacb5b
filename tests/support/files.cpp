/*
 * Reads a whole file in binary mode into a string, with no newline translation.
 */
#include "files.hpp"

#include <fstream>
#include <sstream>

namespace zinth::test {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace zinth::test
