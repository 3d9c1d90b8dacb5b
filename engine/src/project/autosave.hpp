#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "project/data_dir_lock.hpp"
#include "zinth/protocol/control_state.hpp"
#include "zinth/protocol/metrics.hpp"

namespace zinth::engine::project {

// How long save requests must have been quiet before the autosave writes.
inline constexpr std::chrono::milliseconds AUTOSAVE_DEBOUNCE{300};
// The longest the first unsaved request waits for its write, however steady the stream of
// further requests (a fader moved for seconds, an OSC controller at 100 messages a second), so
// that a crash, an OOM kill or a power cut during it loses about this much at most.
inline constexpr std::chrono::milliseconds AUTOSAVE_MAX_DELAY{1'000};
// A failed write is tried again after this long, then after twice as long each time up to the
// longest wait, until it succeeds or a newer state comes: a full disk that is cleared, or
// descriptors that are free again, must not leave the change unsaved until the next command.
inline constexpr std::chrono::milliseconds AUTOSAVE_FIRST_RETRY{1'000};
inline constexpr std::chrono::milliseconds AUTOSAVE_LONGEST_RETRY{30'000};

// Handle of the background saver, thread "zinth-autosave". Copies share one pending slot, one
// status and one thread; each copy is one more sender of the wake-up signal. The thread ends when
// it is stopped or once every copy is gone, after writing a state still waiting; the last copy
// to go joins it.
//
// Lock order: pending slot -> save lock -> status. The thread takes the waiting state and the
// save lock, then frees the slot before it writes, so `request` (made under the engine's command
// lock) never waits for the disk. `request` takes status and pending one after the other, never
// both; `metrics` takes only status. The full order of the engine is in state/shared_state.hpp.
class Autosave {
public:
    // Starts the thread. Fails only when the thread cannot be created ("spawn autosave thread").
    // With `data_dir`, the lock of the directory that holds `path`, every write first makes sure
    // the lock is still held (`DataDirLock::hold`): a save re-creates a removed directory.
    static Result<Autosave> spawn(std::filesystem::path path,
                                  std::chrono::milliseconds debounce = AUTOSAVE_DEBOUNCE,
                                  std::chrono::milliseconds max_delay = AUTOSAVE_MAX_DELAY,
                                  std::chrono::milliseconds first_retry = AUTOSAVE_FIRST_RETRY,
                                  std::shared_ptr<DataDirLock> data_dir = nullptr);

    // Hands over the newest state to write. Never fails, and never waits for a write under way.
    void request(protocol::ControlState controls) const;

    // A copy of the status.
    protocol::ProjectMetrics metrics() const;

    // Writes a state still waiting at once, without a further quiet period, and joins the
    // thread. Requests made afterwards are never written.
    void stop() const;

    // Writes `controls` at once under the save lock, in the thread's lock order, after a write
    // under way, and records the outcome in the status; a waiting state that is not newer is
    // dropped after a success, so an older one can never overwrite what was written here. The
    // caller logs a failure.
    Result<void> flush(const protocol::ControlState& controls) const;

    struct Pending {
        std::shared_mutex lock;
        std::optional<protocol::ControlState> state;
        // When the slot last went from empty to holding a state: the oldest unsaved change.
        std::chrono::steady_clock::time_point since;
    };
    struct Status {
        std::shared_mutex lock;
        protocol::ProjectMetrics metrics;
    };
    struct Thread;

private:
    Autosave() = default;

    // Declared first so that it goes last: the thread sees the last wake-up sender leave before
    // it is joined.
    std::shared_ptr<Thread> thread_;
    channel::Sender<channel::Signal> wake_;
    std::shared_ptr<Pending> pending_;
    std::shared_ptr<Status> status_;
    std::shared_ptr<const std::filesystem::path> path_;
    std::shared_ptr<std::mutex> save_lock_;
    std::shared_ptr<DataDirLock> data_dir_;
};

}  // namespace zinth::engine::project
