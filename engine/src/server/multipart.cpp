/*
 * Parses a multipart/form-data body incrementally as a state machine driven by next(). The caller
 * loops on next(). On NeedInput it calls feed with the next chunk, or end_of_input. It handles
 * PartStart, PartData and PartEnd per part until End or Malformed. buffer_ holds the bytes not yet
 * consumed, with pos_ marking the first unconsumed one. need_input compacts the buffer, so it
 * keeps only a held-back tail or unfinished headers. data_ is a view into buffer_ and is cleared
 * whenever buffer_ may change.
 */
#include "server/multipart.hpp"

#include <algorithm>
#include <utility>

namespace zinth::engine::server {
namespace {

// Only space and tab count, both for trimming parameters and for the padding after a boundary.
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The parameters after a header value's first ";": name=value or name="value", where a quoted
// value runs to the next quote and is taken as it is (browsers send a backslash as itself).
template <class F>
void for_each_parameter(std::string_view rest, F&& visit) {
    // Example: ` boundary="ab;c"; x=1` visits boundary with ab;c, then x with 1. The semicolon
    // inside the quotes does not split, because a quoted value ends only at the next quote.
    while (!rest.empty()) {
        rest = trim(rest);
        std::size_t stop = rest.find_first_of("=;");
        std::string_view name = trim(rest.substr(0, stop));
        // A trailing name with no '=' is dropped.
        if (stop == std::string_view::npos) return;
        // A bare name followed by ';' has no value and is skipped.
        if (rest[stop] == ';') {
            rest.remove_prefix(stop + 1);
            continue;
        }
        rest = trim(rest.substr(stop + 1));
        std::string_view value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t close = rest.find('"', 1);
            if (close == std::string_view::npos) return;  // an unterminated quote ends the list
            value = rest.substr(1, close - 1);
            rest.remove_prefix(close + 1);
            std::size_t next = rest.find(';');
            // Anything between the closing quote and the next ';' is ignored.
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        } else {
            std::size_t next = rest.find(';');
            value = trim(rest.substr(0, next));
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        }
        visit(name, value);
    }
}

// Splits "type; parameters" at the first semicolon.
std::pair<std::string_view, std::string_view> split_value(std::string_view value) {
    std::size_t semi = value.find(';');
    // Without a semicolon there are no parameters, and the second part is empty.
    if (semi == std::string_view::npos) return {trim(value), {}};
    return {trim(value.substr(0, semi)), value.substr(semi + 1)};
}

void read_disposition(std::string_view value, PartHeaders& part) {
    for_each_parameter(split_value(value).second, [&](std::string_view name, std::string_view v) {
        // The first occurrence of each parameter wins, and later duplicates are ignored. Names
        // match in any case, while values stay as sent.
        if (iequals(name, "name") && !part.name) part.name = std::string(v);
        if (iequals(name, "filename") && !part.filename) part.filename = std::string(v);
    });
}

bool is_token_char(char c) {
    // Visible ASCII without the separators: the characters a header name may contain.
    return c > ' ' && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Header lines "Name: value", CRLF-separated; false for a line that is not one.
bool read_header_lines(std::string_view block, PartHeaders& part) {
    bool disposition_seen = false;
    while (!block.empty()) {
        // The last line may lack a CRLF, in which case it is the whole remainder.
        std::size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
        std::size_t colon = line.find(':');
        // An empty name or a line without a colon makes the whole block malformed.
        if (colon == 0 || colon == std::string_view::npos) return false;
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return false;
        // Only the first Content-Disposition is read. Other headers are checked for a valid name
        // and otherwise ignored.
        if (iequals(name, "content-disposition") && !disposition_seen) {
            disposition_seen = true;
            read_disposition(trim(line.substr(colon + 1)), part);
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto [type, parameters] = split_value(content_type);
    // Any other media type gives no boundary, even if a boundary parameter is present.
    if (!iequals(type, "multipart/form-data")) return std::nullopt;
    std::optional<std::string> boundary;
    for_each_parameter(parameters, [&](std::string_view name, std::string_view value) {
        if (iequals(name, "boundary") && !boundary) boundary = std::string(value);
    });
    // An empty boundary would leave a bare CRLF "--" as the delimiter, so it is treated as
    // missing.
    if (boundary && boundary->empty()) return std::nullopt;
    return boundary;
}

// Example: boundary xyz gives the 7-byte delimiter "\r\n--xyz". The CRLF is part of it, so the
// line break before a boundary never counts as content.
MultipartReader::MultipartReader(std::string boundary) : delimiter_("\r\n--" + boundary) {
    // The first boundary may open the body without a line break in front of it.
    buffer_ = "\r\n";
}

void MultipartReader::feed(std::string_view chunk) {
    // Appending may move buffer_'s storage, which would leave the old view dangling.
    data_ = {};
    buffer_.append(chunk);
}

void MultipartReader::end_of_input() { ended_ = true; }

// Failed is final: every later next() returns Malformed. The buffer's memory is released at once.
MultipartReader::Event MultipartReader::fail() {
    state_ = State::Failed;
    buffer_.clear();
    buffer_.shrink_to_fit();
    pos_ = 0;
    data_ = {};
    return Event::Malformed;
}

MultipartReader::Event MultipartReader::need_input() {
    // A body that ends while more is awaited is malformed, for example mid-part or before the
    // closing boundary.
    if (ended_) return fail();
    // Drops the consumed prefix, so the memory held stays bounded by what is still unread.
    buffer_.erase(0, pos_);
    pos_ = 0;
    data_ = {};
    return Event::NeedInput;
}

MultipartReader::Event MultipartReader::next() {
    data_ = {};
    for (;;) {
        std::string_view avail(buffer_.data() + pos_, buffer_.size() - pos_);
        switch (state_) {
        case State::Preamble:
            // Preamble bytes are consumed without being reported.
            if (auto e = scan_for_delimiter(false)) return *e;
            continue;
        case State::Content:
            if (auto e = scan_for_delimiter(true)) return *e;
            continue;
        // Reached after a PartData ending at a delimiter. PartEnd comes on the following call,
        // because each call reports one event.
        case State::PartDone:
            state_ = State::AfterDelimiter;
            return Event::PartEnd;
        case State::AfterDelimiter:
            // Two bytes are needed to tell the closing "--" from padding or a line break.
            if (avail.size() < 2) return need_input();
            if (avail.substr(0, 2) == "--") {
                state_ = State::Done;
                // Whatever follows the closing boundary is never examined, and the buffer is
                // freed.
                buffer_.clear();
                pos_ = 0;
                return Event::End;
            }
            state_ = State::Padding;
            continue;
        case State::Padding:
            // Transport padding (spaces and tabs) may follow a boundary before its line break.
            while (pos_ < buffer_.size() && is_space(buffer_[pos_])) ++pos_;
            avail = std::string_view(buffer_.data() + pos_, buffer_.size() - pos_);
            // A lone "\r" may still get its "\n" from the next chunk.
            if (avail.empty() || avail == "\r") return need_input();
            if (avail.substr(0, 2) != "\r\n") return fail();
            pos_ += 2;
            state_ = State::Headers;
            continue;
        case State::Headers:
            return read_headers();
        case State::Done:
            return Event::End;
        case State::Failed:
            return Event::Malformed;
        }
    }
}

MultipartReader::Event MultipartReader::read_headers() {
    std::string_view avail(buffer_.data() + pos_, buffer_.size() - pos_);
    std::size_t block_end;
    std::size_t consumed;
    // A part without headers: the blank line follows the boundary's line break at once.
    if (avail.substr(0, 2) == "\r\n") {
        block_end = 0;
        consumed = 2;
    } else {
        block_end = avail.find("\r\n\r\n");
        if (block_end == std::string_view::npos) {
            // Up to three bytes of the blank line may still be missing behind a block at the limit.
            if (avail.size() > MAX_HEADER_BYTES + 3) return fail();
            return need_input();
        }
        consumed = block_end + 4;
    }
    // A terminated block that is too long fails as well.
    if (block_end > MAX_HEADER_BYTES) return fail();
    // Reset so that a name or filename of the previous part does not carry over.
    part_ = {};
    if (!read_header_lines(avail.substr(0, block_end), part_)) return fail();
    pos_ += consumed;
    state_ = State::Content;
    return Event::PartStart;
}

// In the preamble the bytes before the delimiter are dropped; in a part they are its content.
// Nothing to report means the state moved on.
std::optional<MultipartReader::Event> MultipartReader::scan_for_delimiter(bool emit) {
    std::string_view avail(buffer_.data() + pos_, buffer_.size() - pos_);
    std::size_t at = avail.find(delimiter_);
    if (at != std::string_view::npos) {
        pos_ += at + delimiter_.size();
        if (!emit) {
            state_ = State::AfterDelimiter;
            return std::nullopt;
        }
        // The part's content is empty, or was all handed out before, so PartEnd is reported
        // directly.
        if (at == 0) {
            state_ = State::AfterDelimiter;
            return Event::PartEnd;
        }
        // The content must go out first, so PartEnd is left to PartDone.
        state_ = State::PartDone;
        data_ = avail.substr(0, at);
        return Event::PartData;
    }
    // Hold back the shortest tail that could still begin a delimiter.
    std::size_t safe = avail.size();
    // Only the last delimiter_.size() - 1 bytes can hold a partial delimiter, and one can start
    // only at a '\r'. Example: with "\r\n--xyz", a chunk ending in "ab\r\n-" emits "ab" and keeps
    // "\r\n-".
    for (std::size_t i = avail.size() - std::min(avail.size(), delimiter_.size() - 1); i < avail.size(); ++i) {
        if (avail[i] == '\r' && delimiter_.starts_with(avail.substr(i))) {
            safe = i;
            break;
        }
    }
    // Everything left could begin a delimiter, so nothing can be emitted or skipped until more
    // arrives.
    if (safe == 0) return need_input();
    pos_ += safe;
    // In the preamble the safe bytes are skipped, and the reader waits for more.
    if (!emit) return need_input();
    data_ = avail.substr(0, safe);
    return Event::PartData;
}

}  // namespace zinth::engine::server
