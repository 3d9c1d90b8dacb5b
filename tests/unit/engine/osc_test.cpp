/*
 * Tests the OSC input end to end: the rules that turn message arguments into numbers, booleans and
 * colours, the exact mapping from addresses to control commands, the packet decoder, and the UDP
 * listener that applies what it receives to a shared state. Datagrams are built with oscpack's
 * OutboundPacketStream. encode runs a builder into a fixed buffer, message wraps one message, and
 * decode_message and command push those bytes through osc::decode and osc::command_for. The
 * Listener fixture spawns an OscInput on a loopback port the system picks and waits until it is
 * bound and reported available. Its tests then send datagrams from a bound Udp socket and wait on
 * the control revision, the metrics or the captured logs. GuardedBuffer places fuzz inputs right
 * against an unreadable page, so any read past a datagram faults.
 */
#include "osc/input.hpp"
#include "osc/packet.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "env.hpp"
#include "log_capture.hpp"
#include "shared_state_setup.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace {

namespace osc = zinth::engine::osc;
using zinth::protocol::ClockSource;
using zinth::protocol::ControlCommand;

using Build = std::function<void(::osc::OutboundPacketStream&)>;

// Every datagram a test builds must fit in these 8192 bytes. After the builder runs, the buffer is
// trimmed to the bytes the stream actually wrote.
std::vector<char> encode(const Build& build) {
    std::vector<char> buffer(8192);
    ::osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    build(stream);
    // stream.Size() is the length written so far, so the returned vector holds exactly one encoded
    // packet and no trailing zeros.
    buffer.resize(stream.Size());
    return buffer;
}

// One message with the arguments `args` writes.
std::vector<char> message(const char* address, const Build& args = {}) {
    // A default-constructed Build is empty and is skipped, which gives a message with no
    // arguments. The "none" cases and the argument-less reset rely on this.
    return encode([&](::osc::OutboundPacketStream& s) {
        s << ::osc::BeginMessage(address);
        if (args) args(s);
        s << ::osc::EndMessage;
    });
}

// On a decode failure this records a non-fatal failure with the decoder's text and returns an
// empty Message, so the caller's checks fail instead of the test crashing. std::get throws if the
// packet is a bundle, so callers must pass a single message.
osc::Message decode_message(const std::vector<char>& bytes) {
    auto packet = osc::decode(bytes);
    // The ternary calls error() only on a failed result.
    EXPECT_TRUE(packet) << (packet ? "" : packet.error().what());
    if (!packet) return {};
    return std::get<osc::Message>(packet->content);
}

// Runs the whole path a datagram takes before the listener applies it: encode, decode, then map to
// a command, which is empty for unmapped addresses or unusable arguments.
std::optional<ControlCommand> command(const char* address, const Build& args = {}) {
    return osc::command_for(decode_message(message(address, args)));
}

// The first argument alone decides the result. Any finite int32, int64, float or double that fits
// in a float is accepted and rounded to the nearest float. Everything else gives nothing. For
// example, 16777217 is 2^24 + 1, which a float cannot hold, so it becomes 16777216. 1e39 is above
// the largest float, so it is rejected like infinity and NaN.
TEST(OscArguments, NumberRuleTakesEveryNumericKindAndRejectsTheRest) {
    // Kept outside the lambdas and captured by reference so the stream's int64 overload is chosen
    // rather than an int32 one.
    const ::osc::int64 i64 = 128;
    struct Case {
        const char* name;
        Build args;
        std::optional<float> expected;
    };
    const std::vector<Case> cases = {
        {"int32", [](auto& s) { s << 128; }, 128.0f},
        {"float", [](auto& s) { s << 128.0f; }, 128.0f},
        {"int64", [&](auto& s) { s << i64; }, 128.0f},
        {"double", [](auto& s) { s << 128.0; }, 128.0f},
        {"int32 to nearest f32", [](auto& s) { s << 16777217; }, 16777216.0f},
        {"double rounded to f32", [](auto& s) { s << 0.1; }, 0.1f},
        {"largest f32 as double", [](auto& s) { s << double(std::numeric_limits<float>::max()); },
         std::numeric_limits<float>::max()},
        {"extra arguments ignored", [](auto& s) { s << 3.0f << "x"; }, 3.0f},
        {"double beyond f32", [](auto& s) { s << 1e39; }, std::nullopt},
        {"float infinity", [](auto& s) { s << std::numeric_limits<float>::infinity(); }, std::nullopt},
        {"double NaN", [](auto& s) { s << std::nan(""); }, std::nullopt},
        {"string", [](auto& s) { s << "128"; }, std::nullopt},
        {"bool", [](auto& s) { s << true; }, std::nullopt},
        {"nil", [](auto& s) { s << ::osc::OscNil; }, std::nullopt},
        {"infinitum", [](auto& s) { s << ::osc::Infinitum; }, std::nullopt},
        {"char", [](auto& s) { s << 'a'; }, std::nullopt},
        {"rgba", [](auto& s) { s << ::osc::RgbaColor(0xff0000ffu); }, std::nullopt},
        {"midi", [](auto& s) { s << ::osc::MidiMessage(0x90403f00u); }, std::nullopt},
        {"time tag", [](auto& s) { s << ::osc::TimeTag(1); }, std::nullopt},
        {"symbol", [](auto& s) { s << ::osc::Symbol("x"); }, std::nullopt},
        {"blob", [](auto& s) { s << ::osc::Blob("abcd", 4); }, std::nullopt},
        {"array", [](auto& s) { s << ::osc::BeginArray << 1.0f << ::osc::EndArray; }, std::nullopt},
        {"none", {}, std::nullopt},
    };
    // The case name is streamed into the expectation so a failure says which argument kind broke.
    for (const Case& c : cases) {
        const osc::Message m = decode_message(message("/zinth/bpm", c.args));
        EXPECT_EQ(osc::number_arg(m.arguments), c.expected) << c.name;
    }
}

// Any number is read by its sign: above zero is true, while zero, negative zero and negatives are
// false. Non-finite numbers are rejected as in the number rule. Non-numeric kinds such as strings,
// nil and the argument-less impulse give nothing.
TEST(OscArguments, BoolRuleTakesBooleansAndTheSignOfNumbers) {
    struct Case {
        const char* name;
        Build args;
        std::optional<bool> expected;
    };
    const std::vector<Case> cases = {
        {"true", [](auto& s) { s << true; }, true},
        {"false", [](auto& s) { s << false; }, false},
        {"int 0", [](auto& s) { s << 0; }, false},
        {"int 1", [](auto& s) { s << 1; }, true},
        {"int -1", [](auto& s) { s << -1; }, false},
        {"float 0.5", [](auto& s) { s << 0.5f; }, true},
        {"float -0", [](auto& s) { s << -0.0f; }, false},
        {"int64 2", [](auto& s) { s << ::osc::int64(2); }, true},
        {"double 0", [](auto& s) { s << 0.0; }, false},
        {"float infinity", [](auto& s) { s << std::numeric_limits<float>::infinity(); }, std::nullopt},
        {"string", [](auto& s) { s << "true"; }, std::nullopt},
        {"impulse (a button)", [](auto& s) { s << ::osc::Infinitum; }, std::nullopt},
        {"nil", [](auto& s) { s << ::osc::OscNil; }, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const osc::Message m = decode_message(message("/zinth/play", c.args));
        EXPECT_EQ(osc::bool_arg(m.arguments), c.expected) << c.name;
    }
}

// The first three arguments must each pass the number rule, and anything after them is ignored.
// Values are not clamped here: 2.0f comes back as 2.0f, and the clamping seen in the listener test
// happens when the model applies the command. An array counts as a single non-numeric argument, so
// the three numbers after it do not rescue the message.
TEST(OscArguments, ColourRuleNeedsThreeNumbersAndDoesNotClamp) {
    using Rgb = std::array<float, 3>;
    struct Case {
        const char* name;
        Build args;
        std::optional<Rgb> expected;
    };
    const std::vector<Case> cases = {
        {"three floats", [](auto& s) { s << 1.0f << 0.5f << 2.0f; }, Rgb{1.0f, 0.5f, 2.0f}},
        {"mixed kinds, extra ignored", [](auto& s) { s << 1 << 0.25 << ::osc::int64(0) << "x"; },
         Rgb{1.0f, 0.25f, 0.0f}},
        {"two floats", [](auto& s) { s << 1.0f << 0.5f; }, std::nullopt},
        {"string second", [](auto& s) { s << 1.0f << "x" << 0.5f; }, std::nullopt},
        {"NaN third", [](auto& s) { s << 1.0f << 0.5f << std::nanf(""); }, std::nullopt},
        {"array first: one argument",
         [](auto& s) { s << ::osc::BeginArray << 1.0f << 2.0f << ::osc::EndArray << 1.0f << 0.5f << 0.5f; },
         std::nullopt},
    };
    for (const Case& c : cases) {
        const osc::Message m = decode_message(message("/zinth/color/a", c.args));
        EXPECT_EQ(osc::color_arg(m.arguments), c.expected) << c.name;
    }
}

// Addresses match only as exact, case-sensitive strings. OSC pattern characters (?, *, {}, []) are
// not expanded, and a trailing slash, a missing leading slash or an empty address all miss. Reset
// ignores its arguments, and the clock-source address turns the bool rule into Audio for true and
// Internal for false.
TEST(OscAddresses, TwelveAddressesMapExactlyOntoTheirCommands) {
    auto one = [](auto& s) { s << 1; };
    auto half = [](auto& s) { s << 0.5f; };
    auto rgb = [](auto& s) { s << 0.1f << 0.2f << 0.3f; };
    struct Case {
        const char* address;
        Build args;
        ControlCommand expected;
    };
    const std::vector<Case> cases = {
        {"/zinth/bpm", [](auto& s) { s << 100; }, ControlCommand::SetBpm{100.0f}},
        {"/zinth/play", [](auto& s) { s << false; }, ControlCommand::SetPlaying{false}},
        {"/zinth/demo", one, ControlCommand::SetDemoMode{true}},
        {"/zinth/speed", half, ControlCommand::SetSpeed{0.5f}},
        {"/zinth/reset", {}, ControlCommand::Reset{}},
        {"/zinth/reset", [](auto& s) { s << "anything" << 3; }, ControlCommand::Reset{}},
        {"/zinth/color/a", rgb, ControlCommand::SetColorA{{0.1f, 0.2f, 0.3f}}},
        {"/zinth/color/b", rgb, ControlCommand::SetColorB{{0.1f, 0.2f, 0.3f}}},
        {"/zinth/intensity", half, ControlCommand::SetIntensity{0.5f}},
        {"/zinth/audio/gain", half, ControlCommand::SetAudioGain{0.5f}},
        {"/zinth/audio/gate", half, ControlCommand::SetAudioGate{0.5f}},
        {"/zinth/sync/audio", one, ControlCommand::SetClockSource{ClockSource::Audio}},
        {"/zinth/sync/audio", [](auto& s) { s << false; }, ControlCommand::SetClockSource{ClockSource::Internal}},
        {"/zinth/crossfader", half, ControlCommand::SetCrossfader{0.5f}},
    };
    for (const Case& c : cases) {
        // Comparing against an engaged optional checks both that a command was produced and that
        // it carries the expected value.
        EXPECT_EQ(command(c.address, c.args), std::optional<ControlCommand>(c.expected)) << c.address;
    }
    for (const char* address : {"/ZINTH/BPM", "/zinth/bpm/", "/zinth/bp?", "/zinth/*", "/zinth/{bpm,speed}",
                                "/zinth/[b]pm", "zinth/bpm", "/zinth/layer/opacity", ""}) {
        // Each of these addresses gets a valid int argument, so the only reason for rejection is
        // the address itself.
        EXPECT_FALSE(command(address, [](auto& s) { s << 120; })) << address;
    }
}

TEST(OscPackets, BundlesDecodeWithNestedBundlesInOrder) {
    // The outer bundle carries time tag 42 and holds, in order, a message, an immediate bundle
    // with one message, and a message with no arguments.
    const auto bytes = encode([](::osc::OutboundPacketStream& s) {
        s << ::osc::BeginBundle(42) << ::osc::BeginMessage("/zinth/bpm") << 100 << ::osc::EndMessage
          << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/speed") << 2.0f << ::osc::EndMessage
          << ::osc::EndBundle << ::osc::BeginMessage("/x") << ::osc::EndMessage << ::osc::EndBundle;
    });
    auto packet = osc::decode(bytes);
    ASSERT_TRUE(packet);
    // std::get here also asserts that the top-level packet is a bundle, since it throws otherwise.
    const auto& outer = std::get<osc::Bundle>(packet->content);
    EXPECT_EQ(outer.time_tag, 42u);
    // The nested bundle counts as one element of the outer bundle, so the outer bundle holds three
    // elements, not four.
    ASSERT_EQ(outer.elements.size(), 3u);
    EXPECT_EQ(std::get<osc::Message>(outer.elements[0].content).address, "/zinth/bpm");
    const auto& inner = std::get<osc::Bundle>(outer.elements[1].content);
    ASSERT_EQ(inner.elements.size(), 1u);
    EXPECT_EQ(std::get<osc::Message>(inner.elements[0].content).address, "/zinth/speed");
    EXPECT_EQ(std::get<osc::Message>(outer.elements[2].content).address, "/x");
}

// `depth` bundles, each holding the next, around one "/zinth/bpm" message; written front to
// back, since every size is known from the depth.
std::vector<char> nested_bundles(std::size_t depth) {
    // With one int argument this message is 20 bytes: an 11-character address padded to 12, the
    // ",i" tag padded to 4, and a 4-byte int.
    const auto inner = message("/zinth/bpm", [](auto& s) { s << 120; });
    std::vector<char> out;
    // The reservation is the exact final size: one 20-byte header per level plus the message.
    out.reserve(depth * 20 + inner.size());
    // Writes the outermost header first. Level L's element is everything after its header: (L - 1)
    // further headers plus the message. With the 20-byte message and depth 2, the outer header
    // gives size 40 and the inner one gives size 20.
    for (std::size_t level = depth; level > 0; --level) {
        const auto element_size = static_cast<std::uint32_t>((level - 1) * 20 + inner.size());
        // Each header is the 8-byte "#bundle" marker, a 64-bit time tag of 1 (OSC's
        // "immediately"), then the big-endian element size.
        const char header[20] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                 static_cast<char>(element_size >> 24), static_cast<char>(element_size >> 16),
                                 static_cast<char>(element_size >> 8), static_cast<char>(element_size)};
        out.insert(out.end(), std::begin(header), std::end(header));
    }
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// Exactly 32 levels still decode. One level more is an error.
TEST(OscPackets, BundlesNestedDeeperThan32LevelsAreMalformed) {
    auto deepest = osc::decode(nested_bundles(32));
    ASSERT_TRUE(deepest) << deepest.error().what();
    const osc::Packet* p = &*deepest;
    // Follows the first element down through all 32 bundles to reach the message at the bottom.
    for (int level = 0; level < 32; ++level) p = &std::get<osc::Bundle>(p->content).elements.at(0);
    EXPECT_EQ(std::get<osc::Message>(p->content).address, "/zinth/bpm");

    // Refused before the decoder goes deeper: no stack is spent on the levels below the limit.
    for (std::size_t depth : {33u, 2'500u, 200'000u}) {
        // The same error comes back at 33 levels and at 200,000 levels, which is about 4 MB of
        // headers.
        auto packet = osc::decode(nested_bundles(depth));
        ASSERT_FALSE(packet) << depth;
        EXPECT_EQ(packet.error().what(), "OSC bundles nested deeper than 32 levels");
    }
}

// Once a message's arguments are read, the rest of the datagram is not examined. The five junk
// bytes are not even a multiple of four.
TEST(OscPackets, BytesAfterAMessageAreIgnored) {
    auto bytes = message("/zinth/bpm", [](auto& s) { s << 120; });
    bytes.insert(bytes.end(), {'j', 'u', 'n', 'k', 'x'});
    const osc::Message m = decode_message(bytes);
    EXPECT_EQ(m.address, "/zinth/bpm");
    EXPECT_EQ(osc::number_arg(m.arguments), 120.0f);
}

TEST(OscPackets, MalformedDatagramsAreErrors) {
    const auto good = message("/zinth/bpm", [](auto& s) { s << 120; });
    std::vector<char> bad_bundle = encode([](::osc::OutboundPacketStream& s) {
        s << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/bpm") << 1 << ::osc::EndMessage
          << ::osc::EndBundle;
    });
    // The bundle header takes bytes 0 to 15, and bytes 16 to 19 hold the first element's size.
    // Setting the low byte turns 20 into 127, while only 20 bytes follow.
    bad_bundle[19] = 0x7f;  // element size beyond the datagram
    std::vector<char> bad_tags = good;
    bad_tags[12] = 'z';  // the type tag text must start with ','
    const std::vector<std::vector<char>> cases = {
        {},
        {'/', 'x', 0},
        std::vector<char>(good.begin(), good.end() - 4),  // argument cut off
        {'/', 'a', 'b', 'c'},                               // address without its terminator
        {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0},             // bundle without a time tag
        bad_bundle,
    };
    // Each case must fail, and the error must carry some text, since the listener logs that text.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto packet = osc::decode(cases[i]);
        EXPECT_FALSE(packet) << i;
        if (!packet) {
            EXPECT_FALSE(packet.error().what().empty());
        }
    }
}

// Copies each datagram to the very end of a readable page followed by an unreadable one, so a
// read past the datagram faults.
class GuardedBuffer {
public:
    // Reserves two adjacent pages. The second is made inaccessible, so the first readable page
    // ends exactly where the guard begins.
    GuardedBuffer() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* mem = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<char*>(mem);
        mprotect(base_ + page_, page_, PROT_NONE);
    }
    // Unmaps both pages, the guard included.
    ~GuardedBuffer() { munmap(base_, 2 * page_); }
    // Precondition: bytes.size() must not exceed one page, or start would fall before the mapping.
    // An empty vector gives an empty span at the page's end.
    std::span<const char> place(const std::vector<char>& bytes) {
        char* start = base_ + page_ - bytes.size();
        std::copy(bytes.begin(), bytes.end(), start);
        return {start, bytes.size()};
    }

private:
    // The system page size, read once. Both the mapping and the placement offset depend on it.
    std::size_t page_;
    char* base_ = nullptr;
};

// Random, corrupted and truncated datagrams: the decoder gives a packet or an error and reads
// nothing outside the datagram.
TEST(OscPackets, FuzzedDatagramsNeverBreakTheDecoder) {
    // A fixed seed makes the thousands of corrupted inputs the same on every run, so a failure can
    // be reproduced.
    std::mt19937 random(12345);
    const auto valid = encode([](::osc::OutboundPacketStream& s) {
        // This sample is chosen to reach many decoder paths: nested bundles, mixed numeric kinds,
        // a string, a blob and an array.
        s << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/color/a") << 1.0f << 0.5 << 2
          << ::osc::EndMessage << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/bpm") << "s"
          << ::osc::Blob("abcdef", 6) << ::osc::BeginArray << true << ::osc::EndArray << ::osc::EndMessage
          << ::osc::EndBundle << ::osc::EndBundle;
    });
    std::vector<std::vector<char>> inputs;
    // Every prefix of the valid datagram is tried, from zero bytes up to all of it, which covers
    // every truncation point.
    for (std::size_t n = 0; n <= valid.size(); ++n) inputs.emplace_back(valid.begin(), valid.begin() + n);
    for (int i = 0; i < 5000; ++i) {
        std::vector<char> bytes = valid;
        // Overwrites 1 to 4 random bytes, cycling with i. A byte may be overwritten more than
        // once.
        for (int flips = 1 + i % 4; flips > 0; --flips) {
            bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        // Every third corrupted copy is also cut to a random length shorter than the whole.
        if (i % 3 == 0) bytes.resize(random() % bytes.size());
        inputs.push_back(std::move(bytes));
        std::vector<char> noise(random() % 64);
        // About a quarter of the noise bytes are '#', so random inputs often begin like a bundle
        // marker and reach the bundle path.
        for (char& c : noise) c = static_cast<char>(random() % 4 == 0 ? '#' : random());
        inputs.push_back(std::move(noise));
    }
    GuardedBuffer buffer;
    std::size_t decoded = 0;
    // Recurses into bundles and maps every message, so command_for also runs on whatever corrupted
    // messages manage to decode.
    std::function<void(const osc::Packet&)> walk = [&](const osc::Packet& p) {
        if (const auto* m = std::get_if<osc::Message>(&p.content)) {
            (void)osc::command_for(*m);
        } else {
            for (const auto& e : std::get<osc::Bundle>(p.content).elements) walk(e);
        }
    };
    for (const auto& bytes : inputs) {
        // Each input is copied against the guard page first, so a decoder read past the end
        // crashes the test instead of passing unnoticed.
        if (auto packet = osc::decode(buffer.place(bytes))) {
            ++decoded;
            walk(*packet);
        }
    }
    // Requires that some inputs decode, so the success path also ran under the guard and the walk.
    EXPECT_GT(decoded, 0u);
}


// ---- The listener, on a private shared state and a port of 127.0.0.1 that the system picks ----

using zinth::engine::state::SharedState;
using zinth::protocol::ControlState;
using zinth::protocol::ServerMessage;

// Owns one IPv4 UDP socket and closes it in the destructor, which is why copying is deleted.
class Udp {
public:
    Udp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Udp() { ::close(fd_); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    // Binds to 127.0.0.1 on a port the system picks and gives that port.
    std::uint16_t bind_any() {
        // Port 0 asks the system for a free port. getsockname then reads back the port it chose.
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The port comes back in network byte order and is converted to host order for the caller.
        return ntohs(a.sin_port);
    }
    void send_to(std::uint16_t port, const std::vector<char>& bytes) {
        const sockaddr_in a = loopback(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    int fd_;
};

// Whether a descriptor of this process is an IPv4 UDP socket bound to `port`.
bool holds_udp_port(std::uint16_t port) {
    // Each entry name in /proc/self/fd is a descriptor number of this process, including the
    // descriptor the iterator itself holds open.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int type = 0;
        socklen_t type_length = sizeof type;
        // Descriptors that are not sockets fail getsockopt and are skipped, as are stream sockets.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in a{};
        socklen_t length = sizeof a;
        // Only IPv4 addresses are compared, so a socket of another family on the same port does
        // not count.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return true;
    }
    return false;
}

// Puts the logger back to the environment's filter once the scoped variables below are restored.
struct LogReset {
    // Re-reads ZINTH_LOG, so the logger's filter follows the variable's value at destruction time.
    ~LogReset() { zinth::log::init_from_env(); }
};

// Members are built in declaration order. The shared state exists before events subscribes to it,
// and the sender is bound at construction so its port is known to every test. The input is
// optional because it is created in SetUp, where ASSERT can stop the test.
struct Listener : ::testing::Test {
    // Declared first so it is destroyed last, after log_filter has put ZINTH_LOG back. The logger
    // is then re-initialised from the restored value.
    LogReset log_reset;
    // Lets the osc module's events down to debug level through the filter, so the capture sees the
    // "ignored" events.
    zinth::test::ScopedEnv log_filter{"ZINTH_LOG", "zinth_engine::osc=debug"};
    zinth::test::LogCapture logs;
    zinth::test::TempDir dir;
    SharedState shared = zinth::test::make_shared_state(dir.path());
    zinth::broadcast::Receiver<zinth::engine::state::ServerEvent> events = shared.events.subscribe();
    // The system picks the port; the input tells which.
    std::string bind = "127.0.0.1:0";
    std::uint16_t port = 0;
    Udp sender;
    std::uint16_t sender_port = sender.bind_any();
    std::optional<osc::OscInput> input;

    void SetUp() override {
        // Applies the ZINTH_LOG value that the log_filter member set during construction.
        zinth::log::init_from_env();
        auto started = osc::OscInput::spawn(shared, bind);
        ASSERT_TRUE(started);
        input.emplace(std::move(*started));
        // Waits for the bind, so that a socket that cannot be bound fails here at once.
        const auto bound = input->port();
        ASSERT_TRUE(bound) << "the OSC socket was not bound";
        port = *bound;
        // The input marks itself available in the metrics only after it has bound. Waiting here
        // keeps tests from reading metrics from before that point.
        ASSERT_TRUE(zinth::test::wait_until([&] { return osc_metrics().available; }));
    }

    // A copy, so each check sees one consistent snapshot of the controls.
    ControlState live() const { return shared.controls->copy(); }
    zinth::protocol::OscMetrics osc_metrics() const { return shared.metrics->copy().osc; }
    void send(const std::vector<char>& bytes) { sender.send_to(port, bytes); }

    // Sends a datagram and waits until the live state has moved on by one command.
    ControlState apply(const std::vector<char>& bytes) {
        // Relies on each applied command raising the revision by one. A datagram that applies
        // nothing makes the wait time out and the expectation fail.
        const auto revision = live().revision;
        send(bytes);
        EXPECT_TRUE(zinth::test::wait_until([&] { return live().revision > revision; }));
        return live();
    }
    std::vector<ServerMessage> drain() {
        std::vector<ServerMessage> out;
        while (auto m = events.try_recv()) out.push_back(**m);
        return out;
    }
};

// Every argument kind the unit rules accept also reaches the model through the socket, and the
// model then applies its own range: a bpm of 500 lands at 300. The final check shows that each
// command was also persisted.
TEST_F(Listener, NumberAndBoolRulesAcceptEveryArgumentKind) {
    EXPECT_EQ(apply(message("/zinth/bpm", [](auto& s) { s << 100; })).bpm, 100.0f);
    EXPECT_EQ(apply(message("/zinth/bpm", [](auto& s) { s << 110.0f; })).bpm, 110.0f);
    EXPECT_EQ(apply(message("/zinth/bpm", [](auto& s) { s << ::osc::int64(120); })).bpm, 120.0f);
    EXPECT_EQ(apply(message("/zinth/bpm", [](auto& s) { s << 128.0; })).bpm, 128.0f);
    EXPECT_EQ(apply(message("/zinth/bpm", [](auto& s) { s << 500; })).bpm, 300.0f);  // the model clamps

    EXPECT_FALSE(apply(message("/zinth/play", [](auto& s) { s << 0; })).playing);
    EXPECT_TRUE(apply(message("/zinth/play", [](auto& s) { s << 0.5f; })).playing);
    EXPECT_FALSE(apply(message("/zinth/play", [](auto& s) { s << false; })).playing);
    EXPECT_TRUE(apply(message("/zinth/play", [](auto& s) { s << true; })).playing);
    EXPECT_FALSE(apply(message("/zinth/play", [](auto& s) { s << ::osc::int64(-1); })).playing);
    EXPECT_TRUE(apply(message("/zinth/play", [](auto& s) { s << 2.0; })).playing);

    // Applied with persistence, like a control surface's command.
    EXPECT_EQ(shared.persisted_controls->copy(), live());
}

TEST_F(Listener, ColoursClockSourceAndReset) {
    auto state = apply(message("/zinth/color/a", [](auto& s) { s << 1.0f << 0.5f << 2.0f; }));
    // The colour rule passed 2.0 through unchanged, and the model clamped it to 1.0 when applying.
    EXPECT_EQ(state.color_a, (zinth::protocol::Rgb{1.0f, 0.5f, 1.0f}));
    // Mixed kinds work in a colour too: an int32 0, a double 0.25 and an int64 1.
    state = apply(message("/zinth/color/b", [](auto& s) { s << 0 << 0.25 << ::osc::int64(1); }));
    EXPECT_EQ(state.color_b, (zinth::protocol::Rgb{0.0f, 0.25f, 1.0f}));
    EXPECT_EQ(apply(message("/zinth/sync/audio", [](auto& s) { s << true; })).clock_source, ClockSource::Audio);
    EXPECT_EQ(apply(message("/zinth/sync/audio", [](auto& s) { s << false; })).clock_source, ClockSource::Internal);
    EXPECT_TRUE(apply(message("/zinth/demo", [](auto& s) { s << 1; })).demo_mode);
    EXPECT_EQ(apply(message("/zinth/crossfader", [](auto& s) { s << 0.25f; })).crossfader, 0.25f);

    const auto before = live();
    // Reset ignores its arguments and restores the default state. The only field that differs from
    // the default is the revision, which still advances.
    state = apply(message("/zinth/reset", [](auto& s) { s << "please" << 7; }));
    ControlState expected = ControlState::default_state();
    expected.revision = before.revision + 1;
    EXPECT_EQ(state, expected);
    // A second reset, with no arguments and nothing left to change, still counts as a command and
    // raises the revision again.
    EXPECT_EQ(apply(message("/zinth/reset")).revision, before.revision + 2);
}

// Ignored messages fall into two groups: a mapped address whose arguments fail its rule, and an
// address that maps to nothing. Both log the same "ignored unmapped OSC address" event, apply
// nothing, and are still counted in received and last_address.
TEST_F(Listener, IgnoredMessagesApplyNothingButPublishTheirCount) {
    const auto revision = live().revision;
    const std::vector<std::vector<char>> ignored = {
        message("/zinth/bpm", [](auto& s) { s << "128"; }),
        message("/zinth/bpm"),
        message("/zinth/bpm", [](auto& s) { s << std::numeric_limits<float>::infinity(); }),
        message("/zinth/color/a", [](auto& s) { s << 1.0f << 0.5f; }),
        message("/ZINTH/BPM", [](auto& s) { s << 90; }),
        message("/zinth/bpm/", [](auto& s) { s << 90; }),
        message("/zinth/b*", [](auto& s) { s << 90; }),
        message("/zinth/unknown", [](auto& s) { s << 90; }),
    };
    for (const auto& bytes : ignored) send(bytes);
    // Waits for one log event per datagram sent, so all eight have been handled before the
    // revision is checked.
    ASSERT_TRUE(zinth::test::wait_until([&] { return logs.count("ignored unmapped OSC address") == ignored.size(); }));
    EXPECT_EQ(live().revision, revision);
    EXPECT_EQ(zinth::test::field_text(logs.with_message("ignored unmapped OSC address").back(), "address"),
              "/zinth/unknown");
    ASSERT_TRUE(zinth::test::wait_until([&] { return osc_metrics().received == ignored.size(); }));
    EXPECT_EQ(osc_metrics().last_address, "/zinth/unknown");
    // Drops the events published so far. Only the state and metrics are checked from here on.
    drain();

    const auto state = apply(message("/zinth/speed", [](auto& s) { s << 2; }));
    EXPECT_EQ(state.revision, revision + 1);
    // The bpm is still 128, unchanged by the string and infinite bpm messages that were ignored.
    EXPECT_EQ(state.bpm, 128.0f);
    ASSERT_TRUE(zinth::test::wait_until([&] { return osc_metrics().received == ignored.size() + 1; }));
    EXPECT_EQ(osc_metrics().last_address, "/zinth/speed");
    EXPECT_TRUE(osc_metrics().available);
    EXPECT_EQ(osc_metrics().bind, bind);
}

// Bundle elements are applied one at a time, depth first, and each publishes its own controls
// event. The bundle holds four messages, and "/nope" is ignored, so the revision rises by three.
TEST_F(Listener, BundlesApplyEveryMessageInOrderNestedOnesToo) {
    drain();
    const auto revision = live().revision;
    send(encode([](::osc::OutboundPacketStream& s) {
        s << ::osc::BeginBundle(99) << ::osc::BeginMessage("/zinth/bpm") << 100 << ::osc::EndMessage
          << ::osc::BeginMessage("/zinth/speed") << 2.0f << ::osc::EndMessage << ::osc::BeginBundleImmediate
          << ::osc::BeginMessage("/nope") << ::osc::EndMessage << ::osc::BeginMessage("/zinth/bpm") << 140
          << ::osc::EndMessage << ::osc::EndBundle << ::osc::EndBundle;
    }));
    ASSERT_TRUE(zinth::test::wait_until([&] { return live().revision == revision + 3; }));
    EXPECT_EQ(live().bpm, 140.0f);
    EXPECT_EQ(live().speed, 2.0f);

    std::vector<float> bpms;
    std::vector<std::uint64_t> received;
    ASSERT_TRUE(zinth::test::wait_until([&] {
        for (const auto& m : drain()) {
            if (auto* c = std::get_if<ServerMessage::Controls>(&m)) bpms.push_back(c->controls.bpm);
            if (auto* p = std::get_if<ServerMessage::Metrics>(&m)) received.push_back(p->metrics.osc.received);
        }
        // Waits until three controls events have arrived and the received count has reached four,
        // the count that includes "/nope".
        return bpms.size() >= 3 && !received.empty() && received.back() >= 4;
    }));
    // A metrics message published before the bundle arrived may come first.
    std::erase(received, 0u);
    // The speed message keeps bpm at 100, so the second controls event repeats that value.
    EXPECT_EQ(bpms, (std::vector<float>{100.0f, 100.0f, 140.0f}));
    EXPECT_EQ(received, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(Listener, MalformedDatagramsAreIgnoredAndLongOnesCut) {
    send({});
    send({'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'});
    auto truncated = message("/zinth/bpm", [](auto& s) { s << 90; });
    truncated.resize(truncated.size() - 2);
    send(truncated);
    // The empty, garbage and truncated datagrams each log one "ignored invalid OSC packet" event.
    // The event names the sending peer and the decoder's error, and received stays at zero because
    // nothing decoded.
    ASSERT_TRUE(zinth::test::wait_until([&] { return logs.count("ignored invalid OSC packet") == 3; }));
    const auto event = logs.with_message("ignored invalid OSC packet").front();
    EXPECT_EQ(zinth::test::field_text(event, "peer"), "127.0.0.1:" + std::to_string(sender_port));
    EXPECT_FALSE(zinth::test::field_text(event, "error").empty());
    EXPECT_EQ(osc_metrics().received, 0u);

    // Only the first 1536 bytes are read; what follows the message is left over and ignored.
    auto long_one = message("/zinth/bpm", [](auto& s) { s << 95; });
    long_one.resize(4000, 'x');
    // The 4000-byte datagram still applies. Its message lies within the bytes read, and the cut
    // 'x' padding is trailing data the decoder ignores.
    EXPECT_EQ(apply(long_one).bpm, 95.0f);
    // A bundle whose second half lies beyond 1536 bytes is cut and so malformed as a whole.
    std::string filler(1600, 'f');
    // The 1600-character string pushes the second message past the read limit, so the whole bundle
    // fails to decode. Its first message, bpm 60, is not applied either.
    send(encode([&](::osc::OutboundPacketStream& s) {
        s << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/bpm") << 60 << ::osc::EndMessage
          << ::osc::BeginMessage("/zinth/speed") << filler.c_str() << ::osc::EndMessage << ::osc::EndBundle;
    }));
    ASSERT_TRUE(zinth::test::wait_until([&] { return logs.count("ignored invalid OSC packet") == 4; }));
    // The bpm stays at the 95 set by the long datagram.
    EXPECT_EQ(live().bpm, 95.0f);
}

// Random and truncated packets through apply_packet on a real shared state: whatever they apply,
// the state stays within the model's rules.
TEST(OscInput, FuzzedPacketsThroughApplyPacketLeaveAValidState) {
    zinth::test::TempDir dir;
    SharedState shared = zinth::test::make_shared_state(dir.path());
    // A fixed seed makes the 1500 corrupted packets the same on every run.
    std::mt19937 random(777);
    const auto valid = encode([](::osc::OutboundPacketStream& s) {
        s << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/bpm") << 100.0 << ::osc::EndMessage
          << ::osc::BeginMessage("/zinth/color/a") << 0.2f << 0.4f << 0.6f << ::osc::EndMessage
          << ::osc::BeginMessage("/zinth/audio/gain") << ::osc::int64(3) << ::osc::EndMessage
          << ::osc::BeginMessage("/zinth/crossfader") << 0.75f << ::osc::EndMessage << ::osc::EndBundle;
    });
    // A local metrics value stands in for the listener's, so the count kept by apply_packet can be
    // read directly.
    zinth::protocol::OscMetrics metrics;
    std::size_t messages = 0;
    // Counts every message in a decoded packet, including those inside nested bundles and those
    // with unmapped addresses.
    std::function<void(const osc::Packet&)> count = [&](const osc::Packet& p) {
        if (std::holds_alternative<osc::Message>(p.content)) ++messages;
        else for (const auto& e : std::get<osc::Bundle>(p.content).elements) count(e);
    };
    for (int i = 0; i < 1500; ++i) {
        std::vector<char> bytes = valid;
        // Overwrites 1 to 3 random bytes, cycling with i.
        for (int flips = 1 + i % 3; flips > 0; --flips) bytes[random() % bytes.size()] = static_cast<char>(random());
        // Every other copy is cut to a random length from zero up to its full size.
        if (i % 2 == 0) bytes.resize(random() % (bytes.size() + 1));
        if (auto packet = osc::decode(bytes)) {
            count(*packet);
            osc::apply_packet(shared, *packet, metrics);
        }
    }
    EXPECT_GT(messages, 0u);
    // apply_packet counts every message it walks, mapped or not, so the counts must match exactly.
    EXPECT_EQ(metrics.received, messages);
    const ControlState state = shared.controls->copy();
    // Normalising a state that is already valid changes nothing. Each field's equality shows the
    // applied commands kept every value in range.
    const ControlState normal = ControlState::normalized_for_runtime(state);
    EXPECT_EQ(normal.bpm, state.bpm);
    EXPECT_EQ(normal.speed, state.speed);
    EXPECT_EQ(normal.intensity, state.intensity);
    EXPECT_EQ(normal.crossfader, state.crossfader);
    EXPECT_EQ(normal.audio_gain, state.audio_gain);
    EXPECT_EQ(normal.audio_gate, state.audio_gate);
    EXPECT_EQ(normal.color_a, state.color_a);
    EXPECT_EQ(normal.color_b, state.color_b);
    EXPECT_EQ(normal.layers, state.layers);
    // Every applied command was persisted too, so the stored copy matches the live state.
    EXPECT_EQ(shared.persisted_controls->copy(), state);
}

TEST(OscInput, SocketThatCannotBeBoundReportsTheInputUnavailable) {
    zinth::test::TempDir dir;
    SharedState shared = zinth::test::make_shared_state(dir.path());
    Udp taken;
    // The port is held open by taken, so binding to it must fail.
    const std::string busy = "127.0.0.1:" + std::to_string(taken.bind_any());
    // The cases are a port in use, text with no port, a port above 65535, an empty port, and an
    // empty string.
    for (const std::string& bind : {busy, std::string("no-port-here"), std::string("127.0.0.1:70000"),
                                    std::string("127.0.0.1:"), std::string("")}) {
        zinth::test::LogCapture logs;
        std::vector<std::optional<std::uint16_t>> reported;
        // The callback is how listen reports its port. Here it must be called once, with no port,
        // before listen returns.
        osc::listen(shared, bind, -1, [&](std::optional<std::uint16_t> port) { reported.push_back(port); });
        // Returned at once, having reported no port.
        EXPECT_EQ(reported, (std::vector<std::optional<std::uint16_t>>{std::nullopt})) << bind;
        ASSERT_EQ(logs.count("could not open OSC input"), 1u) << bind;
        const auto event = logs.with_message("could not open OSC input").front();
        EXPECT_EQ(zinth::test::field_text(event, "bind"), bind);
        EXPECT_FALSE(zinth::test::field_text(event, "error").empty());
        // A failed bind still publishes the input's metrics: unavailable, the bind text exactly as
        // given, and zero counters.
        const auto metrics = shared.metrics->copy().osc;
        EXPECT_FALSE(metrics.available) << bind;
        EXPECT_EQ(metrics.bind, bind);
        EXPECT_EQ(metrics.received, 0u);
        EXPECT_EQ(metrics.last_address, "");
    }
}

TEST(OscInput, SpawnListensOnTheConfiguredAddressUntilStopped) {
    {
        zinth::test::ScopedEnv unset("ZINTH_OSC_BIND", std::nullopt);
        EXPECT_EQ(osc::configured_bind(), "127.0.0.1:9000");
        zinth::test::ScopedEnv invalid("ZINTH_OSC_BIND", std::string("127.0.0.1:\xff"));
        EXPECT_EQ(osc::configured_bind(), "127.0.0.1:9000");
    }
    zinth::test::TempDir dir;
    SharedState shared = zinth::test::make_shared_state(dir.path());
    const std::string bind = "127.0.0.1:0";
    zinth::test::ScopedEnv env("ZINTH_OSC_BIND", bind);
    zinth::test::LogCapture logs;
    // With no bind argument, spawn reads ZINTH_OSC_BIND, which is set to a loopback address with
    // port 0.
    auto input = osc::OscInput::spawn(shared);
    ASSERT_TRUE(input);
    const auto port = input->port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0u);
    // The port the input reports is a real UDP socket held open by this process.
    EXPECT_TRUE(holds_udp_port(*port));
    ASSERT_TRUE(zinth::test::wait_until([&] { return shared.metrics->copy().osc.available; }));
    // The configured text, not the address the socket got.
    EXPECT_EQ(shared.metrics->copy().osc.bind, bind);
    // Exactly one listening event is logged, and it carries the configured bind text.
    ASSERT_EQ(logs.count("OSC input listening"), 1u);
    EXPECT_EQ(zinth::test::field_text(logs.with_message("OSC input listening")[0], "bind"), bind);

    // Stopping joins the thread, which leaves its blocking receive and closes the socket.
    input->stop();
    // After stop returns, no descriptor of this process holds the port any more, and port()
    // reports nothing.
    EXPECT_FALSE(holds_udp_port(*port)) << "the socket is still open";
    EXPECT_EQ(input->port(), std::nullopt);
}

}  // namespace
