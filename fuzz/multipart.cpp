// The multipart reader of the import. The input's first line is the Content-Type, the rest the
// body. The body read whole, byte by byte and in chunks of growing size gives the same parts and
// the same end, in a well-formed order, holding back a bounded number of bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "multipart_driver.hpp"
#include "server/multipart.hpp"

namespace {

using zinth::engine::server::MultipartReader;
using zinth::fuzz::check;
using zinth::test::MultipartReading;
using zinth::test::read_multipart;

MultipartReading read_checked(std::string_view body, const std::string& boundary,
                              const std::function<std::size_t(std::size_t)>& chunk_size) {
    MultipartReading reading = read_multipart(body, boundary, chunk_size);
    check(reading.disorder.empty(), reading.disorder.c_str());  // says which event came out of order
    check(reading.max_buffered <= MultipartReader::MAX_HEADER_BYTES + boundary.size() + 4 + 4,
          "the reader holds back a bounded number of bytes");
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    if (line_end == std::string_view::npos) return 0;
    auto boundary = zinth::engine::server::multipart_boundary(input.substr(0, line_end));
    if (!boundary) return 0;
    const std::string_view body = input.substr(line_end + 1);

    const MultipartReading whole = read_checked(body, *boundary, [&](std::size_t) { return body.size(); });
    const MultipartReading bytewise = read_checked(body, *boundary, [](std::size_t) { return std::size_t{1}; });
    const MultipartReading growing = read_checked(body, *boundary, [](std::size_t chunk) { return 1 + chunk % 64; });
    check(bytewise.reads_as(whole), "byte by byte reads as the whole body");
    check(growing.reads_as(whole), "chunks of any size read as the whole body");
    return 0;
}
