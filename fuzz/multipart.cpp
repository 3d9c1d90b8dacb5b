// The multipart reader of the import. The input's first line is the Content-Type, the rest the
// body. The body read whole, byte by byte and in chunks of growing size gives the same parts and
// the same end, in a well-formed order, holding back a bounded number of bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "server/multipart.hpp"

namespace {

using zinth::engine::server::MultipartReader;
using zinth::engine::server::PartHeaders;
using zinth::fuzz::check;
using Event = MultipartReader::Event;

struct Part {
    PartHeaders headers;
    std::string content;
    bool operator==(const Part&) const = default;
};

struct Parsed {
    std::vector<Part> parts;
    Event last = Event::NeedInput;
    bool operator==(const Parsed&) const = default;
};

template <class ChunkSize>
Parsed parse(std::string_view body, const std::string& boundary, ChunkSize chunk_size) {
    MultipartReader reader(boundary);
    const std::size_t bound = MultipartReader::MAX_HEADER_BYTES + boundary.size() + 4 + 4;
    Parsed out;
    bool open = false;
    std::size_t fed = 0;
    for (std::size_t chunk = 0;;) {
        switch (Event e = reader.next()) {
            case Event::NeedInput:
                check(reader.buffered() <= bound, "the reader holds back a bounded number of bytes");
                if (fed < body.size()) {
                    const std::size_t n = std::min(chunk_size(chunk++), body.size() - fed);
                    reader.feed(body.substr(fed, n));
                    fed += n;
                } else {
                    reader.end_of_input();
                }
                break;
            case Event::PartStart:
                check(!open, "a part starts after the previous one ended");
                open = true;
                out.parts.push_back({reader.part(), ""});
                break;
            case Event::PartData:
                check(open && !reader.data().empty(), "data comes inside a part and is not empty");
                out.parts.back().content += reader.data();
                break;
            case Event::PartEnd:
                check(open, "a part ends after it started");
                open = false;
                break;
            case Event::End:
            case Event::Malformed:
                check(e == Event::Malformed || !open, "the closing boundary comes after the last part ended");
                out.last = e;
                return out;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    if (line_end == std::string_view::npos) return 0;
    auto boundary = zinth::engine::server::multipart_boundary(input.substr(0, line_end));
    if (!boundary) return 0;
    const std::string_view body = input.substr(line_end + 1);

    const Parsed whole = parse(body, *boundary, [&](std::size_t) { return body.size(); });
    const Parsed bytewise = parse(body, *boundary, [](std::size_t) { return std::size_t{1}; });
    const Parsed growing = parse(body, *boundary, [](std::size_t chunk) { return 1 + chunk % 64; });
    check(bytewise == whole, "byte by byte reads as the whole body");
    check(growing == whole, "chunks of any size read as the whole body");
    return 0;
}
