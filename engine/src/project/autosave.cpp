#include "project/autosave.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "project/log_target.hpp"
#include "project/project.hpp"

namespace zinth::engine::project {
namespace {

// Called with the pending slot and the save lock held.
void record(Autosave::Status& status, const Result<void>& outcome, std::uint64_t revision) {
    std::unique_lock lock(status.lock);
    if (outcome) {
        status.metrics.saved_revision = revision;
        status.metrics.last_error.reset();
    } else {
        status.metrics.last_error = outcome.error().what();
    }
}

struct Worker {
    channel::Receiver<channel::Signal> wake;
    std::shared_ptr<const std::atomic<bool>> stopping;
    std::shared_ptr<Autosave::Pending> pending;
    std::shared_ptr<Autosave::Status> status;
    std::shared_ptr<const std::filesystem::path> path;
    std::shared_ptr<std::mutex> save_lock;
    std::chrono::milliseconds debounce;
    std::chrono::milliseconds max_delay;

    void run() {
        using Clock = std::chrono::steady_clock;
        for (;;) {
            if (!wake.recv()) return;  // every sender is gone

            // Each further signal restarts the quiet period, but never past the latest write.
            // The last round ends it early: a stop, or every sender gone.
            bool last_round = stopping->load();
            const Clock::time_point latest = Clock::now() + max_delay;
            Clock::time_point deadline = std::min(Clock::now() + debounce, latest);
            while (!last_round) {
                auto signal = wake.recv_until(deadline);
                if (!signal) {
                    last_round = signal.error() == channel::RecvError::Disconnected;
                    break;
                }
                last_round = stopping->load();
                const Clock::time_point now = Clock::now();
                if (now >= latest) break;
                deadline = std::min(now + debounce, latest);
            }
            write_pending();
            if (last_round) return;
        }
    }

    void write_pending() {
        std::unique_lock slot(pending->lock);
        std::optional<protocol::ControlState> state = std::exchange(pending->state, std::nullopt);
        if (!state) return;
        std::lock_guard writing(*save_lock);
        Result<void> saved = save(*path, *state);
        record(*status, saved, state->revision);
        if (!saved)
            log::warn(LOG_TARGET, "could not autosave project",
                      {{"error", saved.error().what()},
                       {"path", path->string()},
                       {"cause", saved.error().innermost()}});
    }
};

}  // namespace

struct Autosave::Thread {
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::mutex joining;
    std::jthread thread;
};

Result<Autosave> Autosave::spawn(std::filesystem::path path, std::chrono::milliseconds debounce,
                                 std::chrono::milliseconds max_delay) {
    auto [sender, receiver] = channel::wake_signal();
    Autosave autosave;
    autosave.wake_ = std::move(sender);
    autosave.pending_ = std::make_shared<Pending>();
    autosave.status_ = std::make_shared<Status>();
    autosave.path_ = std::make_shared<const std::filesystem::path>(std::move(path));
    autosave.save_lock_ = std::make_shared<std::mutex>();
    autosave.thread_ = std::make_shared<Thread>();

    // std::function needs a copyable body; the receiver is move-only.
    auto worker = std::make_shared<Worker>(Worker{std::move(receiver), autosave.thread_->stopping, autosave.pending_,
                                                  autosave.status_, autosave.path_, autosave.save_lock_, debounce,
                                                  max_delay});
    auto spawned = spawn_named("zinth-autosave", [worker] { worker->run(); });
    if (!spawned) return fail(std::move(spawned.error()).context("spawn autosave thread"));
    autosave.thread_->thread = std::move(*spawned);
    return autosave;
}

void Autosave::stop() const {
    if (!thread_) return;
    thread_->stopping->store(true);
    // A full slot wakes the thread all the same, and it looks at the flag after every signal.
    (void)wake_.try_send(channel::Signal{});
    std::lock_guard lock(thread_->joining);
    if (thread_->thread.joinable()) thread_->thread.join();
}

void Autosave::request(protocol::ControlState controls) const {
    {
        std::unique_lock lock(status_->lock);
        status_->metrics.pending_revision = controls.revision;
    }
    {
        std::unique_lock lock(pending_->lock);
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
    Result<void> saved = save(*path_, controls);
    if (saved && pending_->state && pending_->state->revision <= revision) pending_->state.reset();
    record(*status_, saved, revision);
    return saved;
}

}  // namespace zinth::engine::project
