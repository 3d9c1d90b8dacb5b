#pragma once
// Drives the import's multipart reader over a body cut into chunks, as the tests and the fuzz
// target both do. Header-only and free of the test framework, so that the fuzz target, which
// links nothing but the server's library, shares it.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/multipart.hpp"

namespace zinth::test {

struct MultipartPart {
    engine::server::PartHeaders headers;
    std::string content;
    bool operator==(const MultipartPart&) const = default;
};

struct MultipartReading {
    std::vector<MultipartPart> parts;
    engine::server::MultipartReader::Event last = engine::server::MultipartReader::Event::NeedInput;
    // The first event out of order (data outside a part or empty, a part starting inside
    // another, the closing boundary inside a part, no end at all); empty when none was.
    std::string disorder;
    std::size_t max_buffered = 0;  // the most bytes the reader held back at once

    // The same parts and the same end, however the body was cut.
    bool reads_as(const MultipartReading& other) const { return parts == other.parts && last == other.last; }
};

// Feeds `body` to a reader for `boundary` in chunks of `chunk_size(n)` bytes (at least one) for
// the n-th chunk, until it ends or finds the body malformed.
inline MultipartReading read_multipart(std::string_view body, const std::string& boundary,
                                       const std::function<std::size_t(std::size_t)>& chunk_size) {
    using engine::server::MultipartReader;
    using Event = MultipartReader::Event;
    MultipartReader reader(boundary);
    MultipartReading out;
    auto disorder = [&](const char* what) {
        if (out.disorder.empty()) out.disorder = what;
    };
    bool open = false;
    std::size_t fed = 0;
    std::size_t chunk = 0;
    // Each event either takes input or reports what earlier input held, so a reader that works
    // ends well within this many.
    const std::size_t max_events = std::max<std::size_t>(1'000'000, 8 * body.size());
    for (std::size_t events = 0; events < max_events; ++events) {
        switch (const Event e = reader.next()) {
            case Event::NeedInput:
                out.max_buffered = std::max(out.max_buffered, reader.buffered());
                if (fed < body.size()) {
                    const std::size_t n = std::min(std::max<std::size_t>(chunk_size(chunk++), 1), body.size() - fed);
                    reader.feed(body.substr(fed, n));
                    fed += n;
                } else {
                    reader.end_of_input();
                }
                break;
            case Event::PartStart:
                if (open) disorder("a part started before the previous one ended");
                open = true;
                out.parts.push_back({reader.part(), ""});
                break;
            case Event::PartData:
                if (!open || reader.data().empty()) disorder("data came outside a part or empty");
                if (!out.parts.empty()) out.parts.back().content += reader.data();
                break;
            case Event::PartEnd:
                if (!open) disorder("a part ended that had not started");
                open = false;
                break;
            case Event::End:
            case Event::Malformed:
                if (e == Event::End && open) disorder("the closing boundary came inside a part");
                out.last = e;
                return out;
        }
    }
    disorder("the reader did not finish");
    return out;
}

}  // namespace zinth::test
