/*
 * Tests for reading multipart/form-data: the boundary taken from a Content-Type value, and
 * MultipartReader, a pull parser whose next() returns events such as NeedInput, PartData, End and
 * Malformed. A caller answers NeedInput with feed() or, once the bytes run out, end_of_input(),
 * and on PartData reads data(). Most tests go through test::read_multipart, which collects each
 * part's headers and content, the last event, the disorder text and the largest buffer seen. The
 * same body is fed whole, byte by byte or in random pieces, so a result that depends on where a
 * delimiter or header is cut shows up as a mismatch.
 */
#include "server/multipart.hpp"

#include "multipart_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace zinth::engine::server {
namespace {

using Event = MultipartReader::Event;

using Part = test::MultipartPart;
using Parsed = test::MultipartReading;

// Adapts a chunk function that takes no argument to the driver's callback, whose size argument is
// ignored here.
Parsed parse(std::string_view body, const std::string& boundary, const std::function<std::size_t()>& chunk) {
    return test::read_multipart(body, boundary, [&](std::size_t) { return chunk(); });
}

// The chunk size is the whole body, so the reader gets everything in one feed.
Parsed parse_whole(std::string_view body, const std::string& boundary = "XyZ") {
    return parse(body, boundary, [&] { return body.size(); });
}

// One byte per feed splits every delimiter and header line at every possible point.
Parsed parse_bytewise(std::string_view body, const std::string& boundary = "XyZ") {
    return parse(body, boundary, [] { return std::size_t{1}; });
}

// Builds a body that should read back as `parts`. Content-Disposition is written only when a name
// or filename is set, so a part with neither reads back with empty PartHeaders. Content must not
// contain the delimiter; Fuzz ensures this before calling.
std::string encode(const std::vector<Part>& parts, const std::string& boundary) {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + boundary + "\r\n";
        if (p.headers.name || p.headers.filename) {
            body += "Content-Disposition: form-data";
            if (p.headers.name) body += "; name=\"" + *p.headers.name + "\"";
            if (p.headers.filename) body += "; filename=\"" + *p.headers.filename + "\"";
            body += "\r\n";
        }
        body += "Content-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// Short way to write the expected headers of a part.
PartHeaders named(std::string name, std::optional<std::string> filename = std::nullopt) {
    return {std::move(name), std::move(filename)};
}

// Covers case-insensitive type and parameter names, quoted values, the first of two boundary
// parameters winning, and an empty boundary giving no boundary. Any type other than
// multipart/form-data also gives none.
TEST(MultipartBoundary, FromContentType) {
    struct Case {
        const char* content_type;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
        {"multipart/form-data;charset=utf-8; boundary=----WebKitFormBoundary7MA4", "----WebKitFormBoundary7MA4"},
        {"multipart/form-data; boundary=x; boundary=y", "x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/octet-stream", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

// The body has a preamble, blanks after a delimiter, near-miss delimiters inside content, a part
// with no Content-Disposition, and text after the closing delimiter. Only the exact "\r\n--XyZ"
// ends a part, so the near misses stay in the second part's content.
TEST(MultipartReader, ReadsPartsInAnyChunking) {
    const std::string body =
        "preamble text\r\n--XyZ\r\n"
        "content-disposition: form-data; name=\"title\"\r\n\r\n"
        "hello\r\n"
        "--XyZ  \t\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"My Clip (1).mov\"\r\n"
        "Content-Type: video/quicktime\r\n\r\n"
        "\r\n--XyY almost\r\n-\r\n--Xy\r\n\r\n"
        "\r\n--XyZ\r\n"
        "X-Other: 1\r\n\r\n"
        "\r\n--XyZ--\r\nepilogue \r\n--XyZ garbage";
    const std::vector<Part> expected = {
        {named("title"), "hello"},
        {named("file", "My Clip (1).mov"), "\r\n--XyY almost\r\n-\r\n--Xy\r\n\r\n"},
        {{}, ""},
    };
    // Both chunkings must give the same parts and End, with an empty disorder text.
    for (const Parsed& parsed : {parse_whole(body), parse_bytewise(body)}) {
        EXPECT_EQ(parsed.last, Event::End);
        EXPECT_EQ(parsed.disorder, "");
        EXPECT_EQ(parsed.parts, expected);
    }
    // The first boundary may open the body.
    auto at_start = parse_whole("--XyZ\r\n\r\nabc\r\n--XyZ--");
    EXPECT_EQ(at_start.last, Event::End);
    EXPECT_EQ(at_start.parts, (std::vector<Part>{{{}, "abc"}}));
}

// Header names match in any case and an unquoted value loses its trailing blank. A quoted
// semicolon stays in the value, filename* is ignored, and the first name parameter wins whatever
// its case. A path-like filename is passed on as sent. With no Content-Disposition, or an
// unterminated quote, the headers come back empty while the part is still read.
TEST(MultipartReader, ContentDispositionAsSent) {
    struct Case {
        const char* header;
        PartHeaders expected;
    };
    const Case cases[] = {
        {"Content-Disposition: form-data; name=\"file\"; filename=\"a\\b.mp4\"", named("file", "a\\b.mp4")},
        {"CONTENT-DISPOSITION:form-data;name=file;filename=x y.mp4 ", named("file", "x y.mp4")},
        {"Content-Disposition: form-data; filename=\"\"; name=\"file\"", named("file", "")},
        {"Content-Disposition: form-data; name=\"a;b\"; filename*=UTF-8''x.mp4", named("a;b")},
        {"Content-Disposition: form-data; NAME=\"upload\"; name=\"second\"", named("upload")},
        {"Content-Disposition: form-data; name=\"été\"; filename=\"../../x.mp4\"", named("été", "../../x.mp4")},
        {"Content-Type: video/mp4", {}},
        {"Content-Disposition: form-data; name=\"unterminated", {}},
    };
    for (const Case& c : cases) {
        // Each header is wrapped in a body with one part whose content is "data".
        auto parsed = parse_whole(std::string("--XyZ\r\n") + c.header + "\r\n\r\ndata\r\n--XyZ--");
        ASSERT_EQ(parsed.last, Event::End) << c.header;
        ASSERT_EQ(parsed.parts.size(), 1u);
        EXPECT_EQ(parsed.parts[0].headers, c.expected) << c.header;
    }
}

TEST(MultipartReader, MalformedBodies) {
    // "X-Big: " adds 7 bytes, so this header line is 7 bytes over MAX_HEADER_BYTES.
    const std::string big_header = "X-Big: " + std::string(MultipartReader::MAX_HEADER_BYTES, 'a');
    // Bodies that stop before the closing delimiter are Malformed only once end of input is
    // reached.
    const char* const unfinished[] = {
        "",
        "no boundary anywhere",
        "--XyZ",
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n",
        "--XyZ\r\n\r\ncontent cut off",
        "--XyZ\r\n\r\ncontent\r\n--XyZ",
        "--XyZ\r\n\r\ncontent\r\n--XyZ-",
    };
    for (const char* body : unfinished) {
        EXPECT_EQ(parse_whole(body).last, Event::Malformed) << body;
        EXPECT_EQ(parse_bytewise(body).last, Event::Malformed) << body;
    }
    // Faults inside the first header block: no colon, an empty or spaced header name, non-blank
    // text after the boundary, or a header over the limit. No part may be reported.
    const std::string broken[] = {
        "--XyZ\r\nno colon here\r\n\r\ndata\r\n--XyZ--",
        "--XyZ\r\n: empty name\r\n\r\ndata\r\n--XyZ--",
        "--XyZ\r\nBad Name: x\r\n\r\ndata\r\n--XyZ--",
        "--XyZx\r\n\r\ndata\r\n--XyZ--",
        "--XyZ\r\n" + big_header + "\r\n\r\ndata\r\n--XyZ--",
        "--XyZ\r\n" + big_header,
    };
    for (const std::string& body : broken) {
        auto parsed = parse_whole(body);
        EXPECT_EQ(parsed.last, Event::Malformed) << body.substr(0, 40);
        EXPECT_TRUE(parsed.parts.empty());
        EXPECT_EQ(parse_bytewise(body).last, Event::Malformed) << body.substr(0, 40);
    }
    // Parts before the fault have been reported.
    auto late = parse_whole("--XyZ\r\n\r\nfirst\r\n--XyZ\r\nbroken\r\n\r\n");
    EXPECT_EQ(late.last, Event::Malformed);
    EXPECT_EQ(late.parts, (std::vector<Part>{{{}, "first"}}));
}

// A header block at the limit is accepted and one byte over it refused, however it arrives.
TEST(MultipartReader, HeaderLimitDoesNotDependOnChunking) {
    for (std::size_t size : {MultipartReader::MAX_HEADER_BYTES - 3, MultipartReader::MAX_HEADER_BYTES,
                             MultipartReader::MAX_HEADER_BYTES + 1}) {
        // "X-Big: " plus size - 7 letters makes the header line exactly `size` bytes long.
        const std::string header = "X-Big: " + std::string(size - 7, 'a');
        const std::string body = "--XyZ\r\n" + header + "\r\n\r\ndata\r\n--XyZ--";
        // Limit 3 under and exactly at the limit are accepted; one over is refused.
        const Event expected = size <= MultipartReader::MAX_HEADER_BYTES ? Event::End : Event::Malformed;
        EXPECT_EQ(parse_whole(body).last, expected) << size;
        EXPECT_EQ(parse_bytewise(body).last, expected) << size;
    }
}

TEST(MultipartReader, LargeContentIsStreamedWithBoundedMemory) {
    // 4 << 20 is 4,194,304 carriage returns.
    const std::string content(4 << 20, '\r');  // every byte could begin a delimiter
    const std::string body = "--XyZ\r\n\r\n" + content + "\r\n--XyZ--";
    MultipartReader reader("XyZ");
    std::size_t fed = 0, received = 0, max_buffered = 0;
    for (;;) {
        Event e = reader.next();
        // The buffer is measured each time the reader runs out of input, which is when it holds
        // back bytes that may begin a delimiter.
        if (e == Event::NeedInput) {
            max_buffered = std::max(max_buffered, reader.buffered());
            // After the last feed, end_of_input is called once and the loop goes on so that the
            // reader can report End.
            if (fed == body.size()) {
                reader.end_of_input();
                continue;
            }
            // 64 KiB per feed; the last feed takes whatever is left.
            std::size_t n = std::min<std::size_t>(65536, body.size() - fed);
            reader.feed(std::string_view(body).substr(fed, n));
            fed += n;
        } else if (e == Event::PartData) {
            received += reader.data().size();
        } else if (e == Event::End || e == Event::Malformed) {
            EXPECT_EQ(e, Event::End);
            break;
        }
    }
    EXPECT_EQ(received, content.size());
    EXPECT_LE(max_buffered, 8u);  // what is held back between chunks: less than a delimiter
}

// Random forms over an alphabet rich in delimiter pieces, cut at random points, must read back
// as they were written; random damage must end in End or Malformed with the buffer bounded.
TEST(MultipartReader, Fuzz) {
    // A fixed seed makes every round repeatable.
    std::mt19937 rng(20261216);
    auto uniform = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
    const std::string alphabet = "\r\n-XyZab \"";
    auto random_text = [&](std::size_t max_len) {
        std::string s(uniform(0, max_len), ' ');
        for (char& c : s) c = alphabet[uniform(0, alphabet.size() - 1)];
        return s;
    };
    for (int round = 0; round < 1500; ++round) {
        // Every third round uses "XyZ"; the others use "b" followed by a number from 0 to 99999.
        const std::string boundary = round % 3 == 0 ? "XyZ" : std::string("b").append(std::to_string(uniform(0, 99999)));
        const std::string delimiter = "\r\n--" + boundary;
        std::vector<Part> parts(uniform(0, 4));
        for (Part& p : parts) {
            // Content is drawn again until no delimiter is found in it together with the CRLFs
            // around it in the body, so no delimiter can form across its edges.
            do {
                p.content = random_text(300);
            } while (("\r\n" + p.content + "\r\n").find(delimiter) != std::string::npos);
            // A name is set in about three parts of four, a filename in about one of three.
            if (uniform(0, 3) > 0) p.headers.name = std::string("n").append(std::to_string(uniform(0, 9)));
            if (uniform(0, 2) == 0) p.headers.filename = std::string("f").append(std::to_string(uniform(0, 9))).append(".mp4");
        }
        const std::string body = encode(parts, boundary);
        // Each round draws a largest piece size, then each feed draws a size from 1 up to it.
        const std::size_t max_chunk = uniform(1, 64);
        auto chunk = [&] { return uniform(1, max_chunk); };

        Parsed parsed = parse(body, boundary, chunk);
        ASSERT_EQ(parsed.last, Event::End) << "round " << round;
        ASSERT_EQ(parsed.disorder, "") << "round " << round;
        ASSERT_EQ(parsed.parts, parts) << "round " << round;
        // The buffer may hold at most a header block plus a delimiter and 4 more bytes.
        EXPECT_LE(parsed.max_buffered, MultipartReader::MAX_HEADER_BYTES + delimiter.size() + 4);

        std::string damaged = body;
        // One to four random changes: replace a byte, erase 1 to 8 bytes, or cut the body short.
        // The loop stops early once the body is empty.
        for (std::size_t n = uniform(1, 4); n > 0 && !damaged.empty(); --n) {
            std::size_t at = uniform(0, damaged.size() - 1);
            switch (uniform(0, 2)) {
            case 0: damaged[at] = alphabet[uniform(0, alphabet.size() - 1)]; break;
            case 1: damaged.erase(at, uniform(1, 8)); break;
            default: damaged.resize(at); break;
            }
        }
        Parsed hurt = parse(damaged, boundary, chunk);
        // Damaged bodies need not read back as written; the reader only has to end in End or
        // Malformed, with the same buffer bound.
        ASSERT_TRUE(hurt.last == Event::End || hurt.last == Event::Malformed) << "round " << round;
        ASSERT_EQ(hurt.disorder, "") << "round " << round;
        EXPECT_LE(hurt.max_buffered, MultipartReader::MAX_HEADER_BYTES + delimiter.size() + 4);
    }
}

}  // namespace
}  // namespace zinth::engine::server
