#include "audio/stream_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zinth::engine::audio::Severity;
using zinth::engine::audio::StreamErrors;

struct Rig {
    std::vector<std::string> reports;
    StreamErrors errors{[this](std::string_view e) { reports.emplace_back(e); }, 0ms};
};

TEST(StreamErrors, BeforeTheStreamRunsOnlyFailuresCountAndNothingIsReported) {
    Rig rig;
    rig.errors.report(Severity::Warning, "just a warning");
    rig.errors.report(Severity::Debug, "noise");
    EXPECT_EQ(rig.errors.take_early_error(), std::nullopt);
    rig.errors.report(Severity::Failure, "first");
    rig.errors.report(Severity::Failure, "second");
    EXPECT_EQ(rig.errors.take_early_error(), "first");
    EXPECT_EQ(rig.errors.take_early_error(), std::nullopt);
    EXPECT_TRUE(rig.reports.empty());
    EXPECT_TRUE(rig.errors.buffer_arrived());
}

TEST(StreamErrors, OneReportPerEpisodeAndStaleBuffersSkipped) {
    Rig rig;
    rig.errors.mark_running();
    EXPECT_TRUE(rig.errors.buffer_arrived());
    // A dead server: every buffer is followed by a failed read.
    for (int i = 0; i < 1000; ++i) {
        rig.errors.report(Severity::Warning, "audio read error " + std::to_string(i));
        EXPECT_FALSE(rig.errors.buffer_arrived());
    }
    EXPECT_EQ(rig.reports, std::vector<std::string>{"audio read error 0"});
    rig.errors.report(Severity::Debug, "noise");
    EXPECT_TRUE(rig.errors.buffer_arrived());  // reads succeed again: the episode is over
    EXPECT_TRUE(rig.errors.buffer_arrived());
    rig.errors.report(Severity::Failure, "again");
    rig.errors.report(Severity::Failure, "again and again");
    EXPECT_EQ(rig.reports, (std::vector<std::string>{"audio read error 0", "again"}));
    EXPECT_EQ(rig.errors.take_early_error(), std::nullopt);
}

// A dead sound server: the reads go on failing, and once the grace time has passed without an
// intact buffer the stream counts as lost. A stop ends the watch without a loss.
TEST(StreamErrors, AnEpisodeThatNoIntactBufferEndsIsALoss) {
    Rig rig;
    rig.errors.mark_running();
    std::stop_source stop;
    rig.errors.report(Severity::Warning, "audio read error");
    EXPECT_FALSE(rig.errors.buffer_arrived());
    EXPECT_TRUE(rig.errors.wait_for_loss(stop.get_token(), 1ms));
    stop.request_stop();
    EXPECT_FALSE(rig.errors.wait_for_loss(stop.get_token(), 1h));
}

}  // namespace
