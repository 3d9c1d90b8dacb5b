// Reading a message keeps what the engine uses and nothing else: the values of unknown
// members are checked, never built (counted by the allocations the reading thread makes), and
// their faults are told as the parser tells them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "zinth/protocol/messages.hpp"

namespace {
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// GCC 12 at -O3 takes the free() in these replacements for a mismatch with operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace zinth::protocol;

// Nested arrays, objects and long strings: every one of them a heap block if it were built.
std::string junk(std::size_t elements) {
    std::string text = "[";
    for (std::size_t i = 0; i < elements; ++i) {
        if (i) text += ',';
        text += R"([1.5,{"name":"a string too long to be stored inline","n":[true,null]}])";
    }
    return text + "]";
}

template <class Read>
std::size_t allocations_of(Read&& read) {
    std::size_t before = allocations;
    read();
    return allocations - before;
}

TEST(MessageMemory, UnknownMembersAreCheckedWithoutBeingBuilt) {
    const std::string big = junk(5000);
    const std::string command = R"({"type":"set_bpm","junk":)" + big + R"(,"value":120})";
    const std::string message = R"({"extra":)" + big + R"(,"type":"command","command":)" + command + "}";

    std::optional<json::Result<ClientMessage>> read;
    EXPECT_LT(allocations_of([&] { read = read_client_message(message); }), 32u);
    ASSERT_TRUE(*read) << read->error().what();
    auto* applied = std::get_if<ClientMessage::Command>(&read->value().as_variant());
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->command, ControlCommand(ControlCommand::SetBpm{120.0f}));

    std::optional<json::Result<ControlCommand>> alone;
    EXPECT_LT(allocations_of([&] { alone = read_control_command(command); }), 32u);
    ASSERT_TRUE(*alone);

    // A fault far behind the junk is still found, and told where it stands.
    auto broken = read_client_message(R"({"extra":)" + big + R"(,"type":"command","command":{"type":"set_bpm","value":1e999}})");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "number out of range");
}

// Faults inside a member nobody reads are told as the parser tells them, at the same place.
TEST(MessageMemory, FaultsInUnknownMembersAreToldAsTheParserTellsThem) {
    const std::string before = R"({"type":"command","command":{"type":"set_bpm","value":1,"junk":)";
    const std::string faults[] = {
        "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", R"({"a":1 "b":2})", "{1:2}", "01", "-x", "1.x", "1e+x",
        "1e400", "-123456789012345678901234567890e300", R"("a\x")", "\"a\tb\"", R"("\u12x4")", R"("\ud800x")",
        "\"\xff\"", "trux", "+1", "[\n  1,\n  x]", "[[1,2],[3,[4,]]]",
        // Past the nesting limit inside the two objects around it.
        std::string(200, '['),
    };
    for (const std::string& fault : faults) {
        // The same depth without the objects around it.
        const std::string alone = fault.starts_with("[[[") ? "[[" + fault : fault;
        auto parsed = json::parse(alone);
        ASSERT_FALSE(parsed) << fault;
        json::ReadError expected = parsed.error();
        if (expected.line == 1) expected.column += before.size() - (alone.size() - fault.size());
        auto read = read_client_message(before + fault + "}}");
        ASSERT_FALSE(read) << fault;
        EXPECT_EQ(read.error(), expected) << fault;
    }
}

}  // namespace
