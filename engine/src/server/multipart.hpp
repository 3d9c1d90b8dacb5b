#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A streaming reader of multipart/form-data bodies. The body is handed over in chunks of any
// size as it arrives and the parts come out as events; part contents are never collected, so
// the memory held is one chunk plus a boundary's length (headers of a part are capped).
namespace zinth::engine::server {

// The boundary of a Content-Type "multipart/form-data; boundary=…" (type and parameter name in
// any letter case, the value quoted or not); none for any other type or a missing or empty
// boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// What Content-Disposition tells of a part; each value exactly as sent (quotes removed).
struct PartHeaders {
    std::optional<std::string> name;
    std::optional<std::string> filename;

    bool operator==(const PartHeaders&) const = default;
};

class MultipartReader {
public:
    enum class Event {
        NeedInput,  // feed() the next chunk, or end_of_input() when the body has ended
        PartStart,  // part() holds the new part's headers
        PartData,   // data() holds the next bytes of the current part's content
        PartEnd,    // the current part's content is complete
        End,        // the closing boundary: no part follows
        Malformed,  // the body is not a well-formed multipart body; nothing follows
    };

    // The most header bytes one part may have.
    static constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;

    explicit MultipartReader(std::string boundary);

    // Only after next() gave NeedInput. The bytes are copied.
    void feed(std::string_view chunk);
    // The body has ended: whatever the reader still waits for will not come.
    void end_of_input();

    Event next();

    const PartHeaders& part() const { return part_; }
    // Valid until the next call of next() or feed().
    std::string_view data() const { return data_; }

    // Bytes held back between calls (for the memory bound).
    std::size_t buffered() const { return buffer_.size(); }

private:
    enum class State { Preamble, AfterDelimiter, Padding, Headers, Content, PartDone, Done, Failed };

    Event need_input();
    std::optional<Event> scan_for_delimiter(bool emit);
    Event read_headers();
    Event fail();

    std::string delimiter_;  // CRLF "--" boundary
    std::string buffer_;
    std::size_t pos_ = 0;  // first unconsumed byte of buffer_
    bool ended_ = false;
    State state_ = State::Preamble;
    PartHeaders part_;
    std::string_view data_;
};

}  // namespace zinth::engine::server
