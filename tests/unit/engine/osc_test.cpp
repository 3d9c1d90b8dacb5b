#include "osc/packet.hpp"

#include <gtest/gtest.h>
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace osc = zinth::engine::osc;
using zinth::protocol::ClockSource;
using zinth::protocol::ControlCommand;

using Build = std::function<void(::osc::OutboundPacketStream&)>;

std::vector<char> encode(const Build& build) {
    std::vector<char> buffer(1536);
    ::osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    build(stream);
    buffer.resize(stream.Size());
    return buffer;
}

// One message with the arguments `args` writes.
std::vector<char> message(const char* address, const Build& args = {}) {
    return encode([&](::osc::OutboundPacketStream& s) {
        s << ::osc::BeginMessage(address);
        if (args) args(s);
        s << ::osc::EndMessage;
    });
}

osc::Message decode_message(const std::vector<char>& bytes) {
    auto packet = osc::decode(bytes);
    EXPECT_TRUE(packet) << (packet ? "" : packet.error().what());
    if (!packet) return {};
    return std::get<osc::Message>(packet->content);
}

std::optional<ControlCommand> command(const char* address, const Build& args = {}) {
    return osc::command_for(decode_message(message(address, args)));
}

TEST(OscArguments, NumberRuleTakesEveryNumericKindAndRejectsTheRest) {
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
    for (const Case& c : cases) {
        const osc::Message m = decode_message(message("/zinth/bpm", c.args));
        EXPECT_EQ(osc::number_arg(m.arguments), c.expected) << c.name;
    }
}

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
        {"none", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const osc::Message m = decode_message(message("/zinth/play", c.args));
        EXPECT_EQ(osc::bool_arg(m.arguments), c.expected) << c.name;
    }
}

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
        EXPECT_EQ(command(c.address, c.args), std::optional<ControlCommand>(c.expected)) << c.address;
    }
    for (const char* address : {"/ZINTH/BPM", "/zinth/bpm/", "/zinth/bp?", "/zinth/*", "/zinth/{bpm,speed}",
                                "/zinth/[b]pm", "zinth/bpm", "/zinth/layer/opacity", ""}) {
        EXPECT_FALSE(command(address, [](auto& s) { s << 120; })) << address;
    }
}

TEST(OscPackets, BundlesDecodeWithNestedBundlesInOrder) {
    const auto bytes = encode([](::osc::OutboundPacketStream& s) {
        s << ::osc::BeginBundle(42) << ::osc::BeginMessage("/zinth/bpm") << 100 << ::osc::EndMessage
          << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/speed") << 2.0f << ::osc::EndMessage
          << ::osc::EndBundle << ::osc::BeginMessage("/x") << ::osc::EndMessage << ::osc::EndBundle;
    });
    auto packet = osc::decode(bytes);
    ASSERT_TRUE(packet);
    const auto& outer = std::get<osc::Bundle>(packet->content);
    EXPECT_EQ(outer.time_tag, 42u);
    ASSERT_EQ(outer.elements.size(), 3u);
    EXPECT_EQ(std::get<osc::Message>(outer.elements[0].content).address, "/zinth/bpm");
    const auto& inner = std::get<osc::Bundle>(outer.elements[1].content);
    ASSERT_EQ(inner.elements.size(), 1u);
    EXPECT_EQ(std::get<osc::Message>(inner.elements[0].content).address, "/zinth/speed");
    EXPECT_EQ(std::get<osc::Message>(outer.elements[2].content).address, "/x");
}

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
    GuardedBuffer() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* mem = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<char*>(mem);
        mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedBuffer() { munmap(base_, 2 * page_); }
    std::span<const char> place(const std::vector<char>& bytes) {
        char* start = base_ + page_ - bytes.size();
        std::copy(bytes.begin(), bytes.end(), start);
        return {start, bytes.size()};
    }

private:
    std::size_t page_;
    char* base_ = nullptr;
};

// Random, corrupted and truncated datagrams: the decoder gives a packet or an error and reads
// nothing outside the datagram.
TEST(OscPackets, FuzzedDatagramsNeverBreakTheDecoder) {
    std::mt19937 random(12345);
    const auto valid = encode([](::osc::OutboundPacketStream& s) {
        s << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/color/a") << 1.0f << 0.5 << 2
          << ::osc::EndMessage << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/bpm") << "s"
          << ::osc::Blob("abcdef", 6) << ::osc::BeginArray << true << ::osc::EndArray << ::osc::EndMessage
          << ::osc::EndBundle << ::osc::EndBundle;
    });
    std::vector<std::vector<char>> inputs;
    for (std::size_t n = 0; n <= valid.size(); ++n) inputs.emplace_back(valid.begin(), valid.begin() + n);
    for (int i = 0; i < 5000; ++i) {
        std::vector<char> bytes = valid;
        for (int flips = 1 + i % 4; flips > 0; --flips) {
            bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        if (i % 3 == 0) bytes.resize(random() % bytes.size());
        inputs.push_back(std::move(bytes));
        std::vector<char> noise(random() % 64);
        for (char& c : noise) c = static_cast<char>(random() % 4 == 0 ? '#' : random());
        inputs.push_back(std::move(noise));
    }
    GuardedBuffer buffer;
    std::size_t decoded = 0;
    std::function<void(const osc::Packet&)> walk = [&](const osc::Packet& p) {
        if (const auto* m = std::get_if<osc::Message>(&p.content)) {
            (void)osc::command_for(*m);
        } else {
            for (const auto& e : std::get<osc::Bundle>(p.content).elements) walk(e);
        }
    };
    for (const auto& bytes : inputs) {
        if (auto packet = osc::decode(buffer.place(bytes))) {
            ++decoded;
            walk(*packet);
        }
    }
    EXPECT_GT(decoded, 0u);
}

}  // namespace
