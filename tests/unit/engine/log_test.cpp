/*
 * Tests the logger. Filter::parse and Filter::defaults decide whether a level and target get
 * written, format_line builds one text line with escaped and sometimes quoted fields plus optional
 * ANSI colour, and init_from_env reads ZINTH_LOG and NO_COLOR into the global logger. The
 * LogEnvironment fixture captures stdout and installs a test sink that receives each written
 * event. It resets the environment and the sink after every test, so settings do not leak from one
 * test to the next. The last test writes from four threads at once to check that lines never
 * interleave.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using zinth::log::Filter;
using zinth::log::Level;

// Any bad directive rejects the whole string: empty input, only separators, unknown levels, an
// empty target or level, single colons or empty path segments, spaces inside a target, two '='
// signs, or a trailing bare word that is not a level.
TEST(LogFilter, RejectsMalformedDirectives) {
    const char* junk[] = {"",           " , ,",         "verbose",        "zinth_engine=loud",
                          "=info",      "zinth_engine:server=info", "a::=info", "::a=info",
                          "zinth engine=info", "info,gpu=",   "gpu=warn=info", "zinth_engine=info,bogus"};
    for (const char* text : junk) EXPECT_FALSE(Filter::parse(text)) << "'" << text << "'";
}

// The defaults enable zinth_engine at info and gpu at warn, each covering the targets below it,
// and nothing else. A target matches only at a '::' boundary and the more specific directive
// decides. A bare level applies to unmatched targets, a later duplicate replaces an earlier one,
// and levels ignore case and surrounding spaces.
TEST(LogFilter, MostSpecificDirectiveOnTargetBoundariesWins) {
    struct Case {
        std::optional<std::string> directives;  // none: the defaults
        Level level;
        std::string target;
        bool enabled;
    };
    const Case cases[] = {
        {std::nullopt, Level::Info, "zinth_engine", true},
        {std::nullopt, Level::Debug, "zinth_engine", false},
        {std::nullopt, Level::Info, "zinth_engine::server", true},
        {std::nullopt, Level::Debug, "zinth_engine::http", false},
        {std::nullopt, Level::Warn, "gpu", true},
        {std::nullopt, Level::Info, "gpu", false},
        {std::nullopt, Level::Warn, "gpu::validation", true},
        {std::nullopt, Level::Error, "zinth_engine_extra", false},  // not a "::" boundary
        {std::nullopt, Level::Error, "other", false},               // no directive: not written
        {"warn,zinth_engine::server=debug", Level::Debug, "zinth_engine::server::ws", true},
        {"warn,zinth_engine::server=debug", Level::Trace, "zinth_engine::server", false},
        {"warn,zinth_engine::server=debug", Level::Info, "zinth_engine", false},
        {"warn,zinth_engine::server=debug", Level::Warn, "anything", true},
        {"zinth_engine=debug,zinth_engine=error", Level::Warn, "zinth_engine", false},  // last wins
        {"zinth_engine=trace,zinth_engine::audio=off", Level::Error, "zinth_engine::audio", false},
        {"zinth_engine=trace,zinth_engine::audio=off", Level::Trace, "zinth_engine::audio_x", true},
        {" zinth_engine = DEBUG , gpu=Error ,", Level::Debug, "zinth_engine::osc", true},
        {" zinth_engine = DEBUG , gpu=Error ,", Level::Warn, "gpu", false},
        {"off", Level::Error, "zinth_engine", false},
        {"trace", Level::Trace, "x", true},
    };
    for (const Case& c : cases) {
        std::optional<Filter> filter = c.directives ? Filter::parse(*c.directives) : Filter::defaults();
        ASSERT_TRUE(filter) << *c.directives;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
            << c.directives.value_or("<defaults>") << " " << c.target << " " << static_cast<int>(c.level);
    }
}

// The timestamp is in UTC with six fraction digits. It is followed by the level right-aligned to
// five characters, the target with a colon, the message, and each field as name=value.
TEST(LogFormat, LineShowsTimeLevelTargetMessageAndFields) {
    using namespace std::chrono;
    // 2026-12-16T00:49:41.123456Z
    sys_time<microseconds> time = sys_days(year(2026) / December / 16) + hours(0) + minutes(49) +
                                  seconds(41) + microseconds(123456);
    const zinth::log::Field fields[] = {{"port", 3030}};
    EXPECT_EQ(zinth::log::format_line(time, Level::Info, "zinth_engine::server", "control server listening",
                                      fields, false),
              "2026-12-16T00:49:41.123456Z  INFO zinth_engine::server: control server listening port=3030");

    // Values with spaces, quotes, backslashes, control characters or '=', and empty values, are
    // quoted; quotes and backslashes are escaped, a newline becomes \n and other control bytes
    // \xNN. A uint8_t prints as a number, a bool as true, and a newline in the message is escaped
    // without quoting.
    const zinth::log::Field values[] = {
        {"path", "/tmp/My Media/a.mp4"}, {"clip_id", "clip-1"}, {"error", "bad \"x\"\\y"},
        {"empty", ""},  {"line", "a\nb\x01"}, {"ok", true},  {"layer", std::uint8_t{3}},
        {"delta", -2},  {"fps", 59.5},        {"eq", "a=b"},
    };
    std::string line = zinth::log::format_line(time, Level::Warn, "zinth_engine", "two\nlines", values, false);
    EXPECT_EQ(line,
              "2026-12-16T00:49:41.123456Z  WARN zinth_engine: two\\nlines path=\"/tmp/My Media/a.mp4\" "
              "clip_id=clip-1 error=\"bad \\\"x\\\"\\\\y\" empty=\"\" line=\"a\\nb\\x01\" ok=true layer=3 "
              "delta=-2 fps=59.5 eq=\"a=b\"");

    std::string coloured = zinth::log::format_line(time, Level::Error, "gpu", "lost", values, true);
    EXPECT_NE(coloured.find("\x1b[31mERROR"), std::string::npos);
    // Removing every SGR escape must give the plain line, so colour adds escapes and changes
    // nothing else.
    std::string plain = std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(plain, zinth::log::format_line(time, Level::Error, "gpu", "lost", values, false));
}

class LogEnvironment : public ::testing::Test {
protected:
    // Clears both variables, re-reads them and removes the sink, so the next test starts from the
    // defaults.
    void TearDown() override {
        unsetenv("ZINTH_LOG");
        unsetenv("NO_COLOR");
        zinth::log::init_from_env();
        zinth::log::set_test_sink({});
    }

    // Log output goes to stdout, which gtest captures while emit runs.
    static std::string capture(void (*emit)()) {
        ::testing::internal::CaptureStdout();
        emit();
        return ::testing::internal::GetCapturedStdout();
    }
};

// ZINTH_LOG limits output to one target at debug, and the sink sees only the event that passed the
// filter; NO_COLOR=1 keeps escapes out, so a strict regex can match the line.
TEST_F(LogEnvironment, FilterAndColourComeFromTheEnvironment) {
    setenv("ZINTH_LOG", "zinth_engine::test=debug", 1);
    setenv("NO_COLOR", "1", 1);
    zinth::log::init_from_env();
    std::vector<zinth::log::Event> events;
    zinth::log::set_test_sink([&](const zinth::log::Event& e) { events.push_back(e); });
    std::string out = capture([] {
        zinth::log::debug("zinth_engine::test", "shown", {{"n", 1}});
        zinth::log::info("zinth_engine", "hidden: no directive for this target");
    });
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG zinth_engine::test: shown n=1\n)")))
        << out;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "zinth_engine::test");
    EXPECT_EQ(events[0].fields.at(0).name, "n");

    // Junk falls back to the defaults silently; an empty NO_COLOR leaves colour on.
    setenv("ZINTH_LOG", "zinth_engine=chatty", 1);
    setenv("NO_COLOR", "", 1);
    zinth::log::init_from_env();
    out = capture([] {
        zinth::log::debug("zinth_engine::test", "hidden");
        zinth::log::info("zinth_engine::test", "shown");
    });
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    EXPECT_NE(out.find("shown"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b["), std::string::npos) << out;
    // Exactly one line, so an invalid ZINTH_LOG prints no warning of its own.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Four threads write 200 lines each while the main thread re-reads the environment; all 800 lines
// must arrive whole and match the pattern.
TEST_F(LogEnvironment, ConcurrentWritersEmitWholeLines) {
    setenv("NO_COLOR", "1", 1);
    zinth::log::init_from_env();
    std::string out = capture([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    zinth::log::info("zinth_engine::test", "tick", {{"thread", t}, {"i", i}});
            });
        }
        // Re-reading the environment meanwhile must be safe.
        for (int i = 0; i < 20; ++i) zinth::log::init_from_env();
        for (std::thread& th : threads) th.join();
    });
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    const std::regex whole(R"(\S+Z  INFO zinth_engine::test: tick thread=[0-3] i=\d+)");
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(count, 800);
}

}  // namespace
