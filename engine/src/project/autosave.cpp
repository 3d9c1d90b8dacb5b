#include "project/autosave.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "project/log_target.hpp"
#include "project/project.hpp"

namespace zinth::engine::project {
namespace {

// Called with the save lock held. The error carries its whole chain: "write {path}" alone does
// not tell a full disk from a missing permission.
void record(Autosave::Status& status, const Result<void>& outcome, std::uint64_t revision) {
    std::unique_lock lock(status.lock);
    if (outcome) {
        status.metrics.saved_revision = revision;
        status.metrics.last_error.reset();
    } else {
        status.metrics.last_error = outcome.error().one_line();
    }
}

// Called with the save lock held. A directory removed while the engine runs is made again by
// the save; the lock is taken again first, so that a second engine cannot start on it.
Result<void> save_in_locked_dir(DataDirLock* data_dir, const std::filesystem::path& path,
                                const protocol::ControlState& controls) {
    if (data_dir) ZINTH_TRY(data_dir->hold());
    return save(path, controls);
}

struct Worker {
    using Clock = std::chrono::steady_clock;
    // Not a Result: a failed write is logged and recorded before it comes back here, and only the
    // retry timing depends on it.
    enum class Outcome { NothingWaiting, Saved, Failed };

    channel::Receiver<channel::Signal> wake;
    std::shared_ptr<Autosave::Pending> pending;
    std::shared_ptr<Autosave::Status> status;
    std::shared_ptr<const std::filesystem::path> path;
    std::shared_ptr<std::mutex> save_lock;
    std::shared_ptr<DataDirLock> data_dir;
    std::chrono::milliseconds debounce;
    std::chrono::milliseconds max_delay;
    std::chrono::milliseconds first_retry;
    std::stop_token stop;  // the thread's, set by run()

    void run(std::stop_token token) {
        stop = std::move(token);
        // Set while a state whose write failed waits in the slot for another attempt.
        std::optional<Clock::time_point> retry_at;
        std::chrono::milliseconds backoff = first_retry;
        for (;;) {
            bool last_round = false;
            if (retry_at) {
                // A retry that falls due is made at once; a request before it has its quiet period.
                auto signal = wake.recv_until(*retry_at);
                if (signal) last_round = wait_for_quiet();
                else last_round = signal.error() == channel::RecvError::Disconnected;
            } else {
                if (!wake.recv()) return;  // every sender is gone
                last_round = wait_for_quiet();
            }
            if (write_pending() == Outcome::Failed) {
                retry_at = Clock::now() + backoff;
                backoff = std::min(backoff * 2, AUTOSAVE_LONGEST_RETRY);
            } else {
                retry_at.reset();
                backoff = first_retry;
            }
            if (last_round) return;
        }
    }

    // Each further signal restarts the quiet period, but never past the latest write: the
    // longest delay after the oldest change waiting. True when this is the last round: a stop,
    // or every sender gone, ends the wait early.
    bool wait_for_quiet() {
        if (stop.stop_requested()) return true;
        const Clock::time_point latest = waiting_since() + max_delay;
        Clock::time_point deadline = std::min(Clock::now() + debounce, latest);
        for (;;) {
            auto signal = wake.recv_until(deadline);
            if (!signal) return signal.error() == channel::RecvError::Disconnected;
            if (stop.stop_requested()) return true;
            const Clock::time_point now = Clock::now();
            if (now >= latest) return false;
            deadline = std::min(now + debounce, latest);
        }
    }

    Clock::time_point waiting_since() const {
        std::shared_lock slot(pending->lock);
        return pending->state ? pending->since : Clock::now();
    }

    Outcome write_pending() {
        std::unique_lock slot(pending->lock);
        std::optional<protocol::ControlState> state = std::exchange(pending->state, std::nullopt);
        if (!state) return Outcome::NothingWaiting;
        // The save lock is taken before the slot is freed, as the flush takes them, so the flush
        // still writes after this write; the slot is free while the disk works.
        std::unique_lock writing(*save_lock);
        slot.unlock();
        Result<void> saved = save_in_locked_dir(data_dir.get(), *path, *state);
        record(*status, saved, state->revision);
        writing.unlock();
        if (saved) return Outcome::Saved;
        log::warn(LOG_TARGET, "could not autosave project",
                  {{"error", saved.error().what()},
                   {"path", path->string()},
                   {"cause", saved.error().innermost()}});
        keep_for_retry(std::move(*state));
        return Outcome::Failed;
    }

    // Puts a state whose write failed back into the slot, unless something newer came meanwhile:
    // a request, or a flush that wrote a state at least as new. It waits as if requested now, so
    // that a steady stream of requests retries a failing disk once per longest delay.
    void keep_for_retry(protocol::ControlState state) {
        std::unique_lock slot(pending->lock);
        if (pending->state) return;
        {
            std::shared_lock lock(status->lock);
            if (status->metrics.saved_revision >= state.revision) return;
        }
        pending->state = std::move(state);
        pending->since = Clock::now();
    }
};

}  // namespace

struct Autosave::Thread {
    std::mutex joining;
    std::jthread thread;
};

Result<Autosave> Autosave::spawn(std::filesystem::path path, std::chrono::milliseconds debounce,
                                 std::chrono::milliseconds max_delay, std::chrono::milliseconds first_retry,
                                 std::shared_ptr<DataDirLock> data_dir) {
    auto [sender, receiver] = channel::wake_signal();
    Autosave autosave;
    autosave.wake_ = std::move(sender);
    autosave.pending_ = std::make_shared<Pending>();
    autosave.status_ = std::make_shared<Status>();
    autosave.path_ = std::make_shared<const std::filesystem::path>(std::move(path));
    autosave.save_lock_ = std::make_shared<std::mutex>();
    autosave.data_dir_ = std::move(data_dir);
    autosave.thread_ = std::make_shared<Thread>();

    // std::function needs a copyable body; the receiver is move-only.
    auto worker = std::make_shared<Worker>(Worker{std::move(receiver), autosave.pending_, autosave.status_,
                                                  autosave.path_, autosave.save_lock_, autosave.data_dir_,
                                                  debounce, max_delay, first_retry, {}});
    ZINTH_TRY_ASSIGN_CONTEXT(autosave.thread_->thread,
                             spawn_named("zinth-autosave",
                                         [worker](std::stop_token stop) { worker->run(std::move(stop)); }),
                             "spawn autosave thread");
    return autosave;
}

void Autosave::stop() const {
    if (!thread_) return;
    std::lock_guard lock(thread_->joining);
    thread_->thread.request_stop();
    // The thread waits in its wake-up channel, which the stop token cannot reach: the signal
    // wakes it (a full slot all the same), and it looks at the token after every signal.
    (void)wake_.try_send(channel::Signal{});
    if (thread_->thread.joinable()) thread_->thread.join();
}

void Autosave::request(protocol::ControlState controls) const {
    {
        std::unique_lock lock(status_->lock);
        status_->metrics.pending_revision = controls.revision;
    }
    {
        std::unique_lock lock(pending_->lock);
        if (!pending_->state) pending_->since = std::chrono::steady_clock::now();
        pending_->state = std::move(controls);
    }
    // A full slot already wakes the thread, which then takes the state stored above.
    (void)wake_.try_send(channel::Signal{});
}

protocol::ProjectMetrics Autosave::metrics() const {
    std::shared_lock lock(status_->lock);
    return status_->metrics;
}

Result<void> Autosave::flush(const protocol::ControlState& controls) const {
    const std::uint64_t revision = controls.revision;
    {
        std::unique_lock lock(status_->lock);
        status_->metrics.pending_revision = revision;
    }
    std::unique_lock slot(pending_->lock);
    std::lock_guard writing(*save_lock_);
    Result<void> saved = save_in_locked_dir(data_dir_.get(), *path_, controls);
    if (saved && pending_->state && pending_->state->revision <= revision) pending_->state.reset();
    record(*status_, saved, revision);
    return saved;
}

}  // namespace zinth::engine::project
