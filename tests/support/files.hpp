#pragma once

#include <filesystem>
#include <string>

namespace zinth::test {

// The whole file as bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zinth::test
