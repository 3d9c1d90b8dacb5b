/*
 * Drives a SharedState built on a temporary directory through concurrent and blocked commands,
 * clip launches, live-only changes, restores, metric publishing and flushes. Each test checks the
 * live and persisted control states, the messages broadcast and the autosave metrics. A Fixture
 * subscribes to the state's events as soon as it is built, and drain hands over the messages
 * queued since the last call; controls_of and metrics_of pull the payloads out of them. Every
 * broadcast change to the controls raises the live revision by one, while the autosave's pending
 * revision follows the persisted state alone.
 */
#include "state/shared_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "log_capture.hpp"
#include "project/project.hpp"
#include "shared_state_setup.hpp"
#include "temp_dir.hpp"
#include "waiting_thread.hpp"
#include "wait.hpp"

namespace zinth::engine::state {
namespace {

namespace fs = std::filesystem;
using protocol::ControlCommand;
using protocol::ControlState;
using protocol::ServerMessage;

// A shared state on a private data directory whose autosave never writes on its own during a
// test (its quiet period is an hour), so every write seen is a flush.
struct Fixture {
    // Members are initialised in declaration order, so the directory exists before project_file is
    // formed from it, and shared exists before events subscribes to it.
    test::TempDir dir;
    fs::path project_file = dir / project::PROJECT_FILE_NAME;
    SharedState shared = make(project_file);
    // Subscribed right after construction, so every event the state broadcasts during the test is
    // queued here.
    broadcast::Receiver<ServerEvent> events = shared.events.subscribe();

    // Empties the autosave's slot, so that its thread, woken when the last handle goes, has
    // nothing left to write into the directory being removed.
    ~Fixture() { shared.flush_project(); }

    SharedState make(const fs::path& path) {
        // Each state starts from a default ControlState. The path may lie outside dir, as in the
        // failed-flush test, which passes "/".
        return test::make_shared_state(dir.path(), {.initial = ControlState{}, .project_file = path});
    }

    // Every message broadcast so far that has not been taken yet.
    std::vector<ServerMessage> drain() {
        std::vector<ServerMessage> out;
        while (auto message = events.try_recv()) out.push_back(**message);
        return out;
    }
};

// Keeps only Controls messages, in broadcast order; metrics and other messages are skipped.
std::vector<ControlState> controls_of(const std::vector<ServerMessage>& messages) {
    std::vector<ControlState> states;
    for (const auto& message : messages)
        if (auto* controls = std::get_if<ServerMessage::Controls>(&message)) states.push_back(controls->controls);
    return states;
}

// std::get throws when the message holds no Metrics payload, which fails the calling test.
const protocol::EngineMetrics& metrics_of(const ServerMessage& message) {
    return std::get<ServerMessage::Metrics>(message).metrics;
}

ControlCommand launch(std::uint8_t layer, std::string clip_id) {
    return ControlCommand::LaunchClip{layer, std::move(clip_id)};
}

TEST(SharedState, ConcurrentCommandsKeepTheRevisionOrderAndThePersistedStateBehind) {
    Fixture f;
    constexpr int THREADS = 4, COMMANDS = 50;  // 200 messages: all still held by the channel
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < COMMANDS; ++i) {
                // (t + i) % 3 != 0 makes roughly two of every three commands Saved, mixed
                // differently on each thread.
                const Persistence persistence = (t + i) % 3 != 0 ? Persistence::Saved : Persistence::LiveOnly;
                f.shared.apply_command_with_persistence(ControlCommand::SetBpm{100.0f + static_cast<float>(i)},
                                                        persistence);
                // Every write of either state happens under the command lock, which this holds.
                std::lock_guard hold(*f.shared.command_lock);
                EXPECT_LE(f.shared.persisted_controls->copy().revision, f.shared.controls->copy().revision);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<ControlState> sent = controls_of(f.drain());
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(THREADS * COMMANDS));
    // Revisions run 1 to 200 in broadcast order, with no gap and no repeat, so every command,
    // live-only ones included, raises the live revision by exactly one.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].revision, i + 1);
    EXPECT_EQ(sent.back(), f.shared.controls->copy());

    std::uint64_t persisted = 0;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < COMMANDS; ++i) persisted += (t + i) % 3 != 0;
    EXPECT_EQ(f.shared.persisted_controls->copy().revision, persisted);
    EXPECT_EQ(f.shared.autosave.metrics().pending_revision, persisted);
}

TEST(SharedState, NoChangeOfEitherStateGetsPastAHeldCommandLock) {
    Fixture f;
    // Holding the command lock from the test thread should stop both operations before they change
    // anything.
    std::unique_lock held(*f.shared.command_lock);
    test::WaitingThread applier(
        [&] { f.shared.apply_command_with_persistence(ControlCommand::SetBpm{100.0f}, Persistence::Saved); });
    test::WaitingThread restorer([&] { f.shared.restore_persisted_controls(); });
    // Both are inside their operations, waiting, while the lock is held.
    EXPECT_TRUE(applier.wait_until_blocked());
    EXPECT_TRUE(restorer.wait_until_blocked());
    // While the lock is held, neither state has moved from the default and nothing has been
    // broadcast.
    EXPECT_EQ(f.shared.controls->copy(), ControlState{});
    EXPECT_EQ(f.shared.persisted_controls->copy(), ControlState{});
    EXPECT_TRUE(f.drain().empty());

    held.unlock();
    applier.join();
    restorer.join();
    std::vector<ControlState> sent = controls_of(f.drain());
    // Once the lock is released, each operation broadcasts once. The revisions are 1 and 2
    // whichever thread got the lock first.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].revision, 1u);
    EXPECT_EQ(sent[1].revision, 2u);
    // The states end equal in either order: a restore followed by a Saved command changes both
    // states alike, and a Saved command followed by a restore copies the persisted state into the
    // live one.
    EXPECT_EQ(f.shared.controls->copy(), f.shared.persisted_controls->copy());
}

TEST(SharedState, LaunchClipMustNameAGeneratorOrALibraryClip) {
    Fixture f;
    protocol::MediaClip clip;
    clip.id = "media-beach";
    clip.name = "beach.mp4";
    // Registers a media clip in the library, so that launching "media-beach" names a known clip.
    f.shared.media.finish_import(clip);

    struct Case {
        ControlCommand command;
        bool applied;
    };
    const Case cases[] = {
        {launch(2, "gen:plasma-field"), true},
        {launch(3, "gen:not-in-the-catalogue"), false},
        {launch(3, "media-unknown"), false},
        {launch(9, "media-beach"), true},  // no such layer: ignored by the state, still counted
        {launch(4, "media-beach"), true},
    };
    for (const Case& c : cases) {
        ControlState before = f.shared.controls->copy();
        std::uint64_t pending = f.shared.autosave.metrics().pending_revision;
        // A rejected launch must leave the live state, the broadcasts and the autosave's pending
        // revision exactly as they were before the command.
        ControlState after = f.shared.apply_command_with_persistence(c.command, Persistence::Saved);
        std::vector<ControlState> sent = controls_of(f.drain());
        const auto& id = std::get<ControlCommand::LaunchClip>(c.command).clip_id;
        if (c.applied) {
            EXPECT_EQ(after.revision, before.revision + 1) << id;
            ASSERT_EQ(sent.size(), 1u) << id;
            EXPECT_EQ(sent[0], after);
            EXPECT_EQ(f.shared.autosave.metrics().pending_revision, after.revision);
        } else {
            EXPECT_EQ(after, before) << id;
            EXPECT_TRUE(sent.empty()) << id;
            EXPECT_EQ(f.shared.autosave.metrics().pending_revision, pending);
        }
    }
    ControlState live = f.shared.controls->copy();
    EXPECT_EQ(live.layers[2].active_clip, "gen:plasma-field");
    EXPECT_EQ(live.layers[4].active_clip, "media-beach");
    // Every launch here was Saved, so the persisted state matches the live one, including the
    // launch on layer 9 that the state ignored.
    EXPECT_EQ(live, f.shared.persisted_controls->copy());
}

TEST(SharedState, CommandsWithoutPersistenceChangeOnlyTheLiveState) {
    Fixture f;
    f.shared.apply_command_with_persistence(ControlCommand::SetBpm{90.0f}, Persistence::LiveOnly);
    EXPECT_EQ(f.shared.persisted_controls->copy(), ControlState{});
    // A live-only command leaves the autosave's pending revision at 0.
    EXPECT_EQ(f.shared.autosave.metrics().pending_revision, 0u);

    ControlState live =
        f.shared.apply_command_with_persistence(ControlCommand::SetIntensity{0.25f}, Persistence::Saved);
    ControlState persisted = f.shared.persisted_controls->copy();
    EXPECT_EQ(live.bpm, 90.0f);
    EXPECT_EQ(live.revision, 2u);
    EXPECT_EQ(persisted.bpm, ControlState{}.bpm);  // the earlier change never reached it
    EXPECT_EQ(persisted.intensity, 0.25f);
    // The persisted state keeps its own revision count: 1 for its one change, while the live state
    // has reached 2.
    EXPECT_EQ(persisted.revision, 1u);
    EXPECT_EQ(f.shared.autosave.metrics().pending_revision, 1u);
    EXPECT_EQ(controls_of(f.drain()).size(), 2u);
}

TEST(SharedState, RestoringThePersistedStateRaisesBothRevisionsPastTheLiveOne) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // MAX checks that raising the revision saturates instead of wrapping round to 0.
    for (std::uint64_t live_revision : {std::uint64_t{7}, MAX}) {
        Fixture f;
        f.shared.apply_command_with_persistence(ControlCommand::SetBpm{140.0f}, Persistence::Saved);
        f.shared.apply_command_with_persistence(ControlCommand::SetDemoMode{true}, Persistence::LiveOnly);
        // Stands in for the demo director's many unsaved commands.
        f.shared.controls->write([&](ControlState& s) { s.revision = live_revision; });
        ControlState persisted = f.shared.persisted_controls->copy();
        f.drain();

        f.shared.restore_persisted_controls();

        ControlState expected = persisted;
        // A live revision of 7 becomes 8 after the restore, and MAX stays MAX.
        expected.revision = live_revision == MAX ? MAX : live_revision + 1;
        EXPECT_EQ(f.shared.controls->copy(), expected);
        EXPECT_EQ(f.shared.persisted_controls->copy(), expected);
        // Demo mode was set live-only, so restoring the persisted state turns it off again.
        EXPECT_FALSE(f.shared.controls->copy().demo_mode);
        EXPECT_EQ(controls_of(f.drain()), std::vector<ControlState>{expected});
        EXPECT_EQ(f.shared.autosave.metrics().pending_revision, expected.revision);
    }
}

TEST(SharedState, SnapshotRefreshesTheAutosavePartWhileOscAndAudioKeepTheLastOne) {
    Fixture f;
    // Before any command, a snapshot has no clips, default controls and default metrics.
    ServerMessage::Snapshot empty = f.shared.snapshot();
    EXPECT_TRUE(empty.clips.empty());
    EXPECT_EQ(empty.controls, ControlState{});
    EXPECT_EQ(empty.metrics, protocol::EngineMetrics{});

    f.shared.apply_command_with_persistence(ControlCommand::SetBpm{120.0f}, Persistence::Saved);
    f.drain();
    protocol::OscMetrics osc;
    osc.available = true;
    osc.received = 3;
    f.shared.publish_osc(osc);
    auto messages = f.drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(metrics_of(messages[0]).osc, osc);
    EXPECT_EQ(metrics_of(messages[0]).project.pending_revision, 0u);  // as last refreshed

    ServerMessage::Snapshot snapshot = f.shared.snapshot();
    // Taking a snapshot refreshed the autosave part of the metrics, so the pending revision now
    // shows 1, while the OSC part keeps what was published.
    EXPECT_EQ(snapshot.metrics.project.pending_revision, 1u);
    EXPECT_EQ(snapshot.metrics.osc, osc);
    EXPECT_EQ(snapshot.controls.revision, 1u);

    protocol::AudioMetrics audio;
    audio.available = true;
    audio.device = "Monitor of Null Output";
    f.shared.publish_audio(audio);
    messages = f.drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(metrics_of(messages[0]).audio, audio);
    EXPECT_EQ(metrics_of(messages[0]).osc, osc);
    // The audio publish carries the pending revision of 1 from the snapshot's refresh, and keeps
    // the earlier OSC metrics.
    EXPECT_EQ(metrics_of(messages[0]).project.pending_revision, 1u);

    f.shared.apply_command_with_persistence(ControlCommand::SetBpm{121.0f}, Persistence::Saved);
    f.drain();
    f.shared.publish_render_metrics(1280, 720, "llvmpipe", 60.0f, 16.5f);
    messages = f.drain();
    ASSERT_EQ(messages.size(), 1u);
    const protocol::EngineMetrics& render = metrics_of(messages[0]);
    EXPECT_EQ(render.width, 1280u);
    EXPECT_EQ(render.height, 720u);
    EXPECT_EQ(render.adapter, "llvmpipe");
    EXPECT_EQ(render.fps, 60.0f);
    EXPECT_EQ(render.frame_time_ms, 16.5f);
    // The render publish reports a pending revision of 2, the revision reached after the second
    // Saved command, next to the audio metrics published earlier.
    EXPECT_EQ(render.project.pending_revision, 2u);
    EXPECT_EQ(render.audio, audio);
    // The shared metrics store holds what was published last.
    EXPECT_EQ(f.shared.metrics->copy(), render);
}

TEST(SharedState, FlushWritesThePersistedStateEvenWhenNothingChanged) {
    Fixture f;
    test::LogCapture logs;
    f.shared.flush_project();
    EXPECT_TRUE(fs::is_regular_file(f.project_file));
    // Flushing the untouched default state still writes the project file and logs the autosave
    // once.
    EXPECT_EQ(f.shared.autosave.metrics(), (protocol::ProjectMetrics{0, 0, std::nullopt}));
    EXPECT_EQ(logs.count("project autosaved"), 1u);

    f.shared.apply_command_with_persistence(ControlCommand::SetBpm{99.0f}, Persistence::Saved);
    f.shared.apply_command_with_persistence(ControlCommand::SetBpm{98.0f}, Persistence::LiveOnly);
    f.shared.flush_project();
    // The live-only BPM of 98 leaves these metrics untouched; only the Saved change shows in them.
    EXPECT_EQ(f.shared.autosave.metrics(), (protocol::ProjectMetrics{1, 1, std::nullopt}));
    EXPECT_EQ(logs.count("project autosaved"), 2u);
    EXPECT_EQ(logs.count("could not flush project during shutdown"), 0u);
}

TEST(SharedState, FailedFlushIsLoggedAndRecorded) {
    Fixture f;
    test::LogCapture logs;
    // "/" has no parent directory, so the write cannot go anywhere. The broken state shares the
    // fixture's data directory but is flushed on its own.
    SharedState broken = f.make("/");
    broken.apply_command_with_persistence(ControlCommand::SetBpm{99.0f}, Persistence::Saved);
    broken.flush_project();
    // The error text is kept in the autosave metrics and also appears in the logged warning's
    // error field.
    EXPECT_EQ(broken.autosave.metrics(), (protocol::ProjectMetrics{0, 1, "autosave path has no parent"}));
    auto warnings = logs.with_message("could not flush project during shutdown");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "zinth_engine::server");
    EXPECT_EQ(test::field_text(warnings[0], "error"), "autosave path has no parent");
}

}  // namespace
}  // namespace zinth::engine::state
