#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/broadcast.hpp"
#include "media/library.hpp"
#include "project/autosave.hpp"
#include "state/audio_feed.hpp"
#include "state/server_event.hpp"
#include "zinth/protocol/commands.hpp"
#include "zinth/protocol/control_state.hpp"
#include "zinth/protocol/messages.hpp"
#include "zinth/protocol/metrics.hpp"

// The hub of shared handles through which the engine's threads meet. Every thread, server task
// and request holds its own copy; copying shares everything and duplicates nothing.
//
// Lock order, for every thread (a holder may take a lock further right, never one further left):
//   1. command_lock -> persisted_controls, controls, the media clip list: under command_lock each
//      is taken and released in turn (clip list for the clip check, then persisted, then live).
//   2. command_lock -> the autosave's pending slot -> its save lock -> its status.
//   3. metrics -> the autosave's status.
//   4. controls (read) -> the media clip list (read).
// The audio feed's lock is held only for a copy of its figures, under no other lock.
// Broadcasts and autosave requests happen under command_lock but under no state lock. metrics is
// never taken together with command_lock, so "metrics" messages are not ordered relative to
// "controls" messages, while "controls" messages leave in the order of the live revisions.
namespace zinth::engine::state {

// A value behind a reader-writer lock. Copies are taken under the lock and used outside it.
template <class T>
class RwLock {
public:
    explicit RwLock(T value) : value_(std::move(value)) {}

    T copy() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

// The latest JPEG of the program output. Copies share the bytes.
struct PreviewFrame {
    std::shared_ptr<const std::vector<std::uint8_t>> jpeg = std::make_shared<const std::vector<std::uint8_t>>();
    std::uint64_t sequence = 0;  // raised (saturating) with every new JPEG
};

inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 256;

// Whether a command changes the persisted state too, which the autosave writes, or only the live
// one (the demo director's show).
enum class Persistence { Saved, LiveOnly };

struct SharedState {
    // Both control states are written only under command_lock, and only by
    // apply_command_with_persistence and restore_persisted_controls.
    std::shared_ptr<RwLock<protocol::ControlState>> controls;            // live: drawn and shown
    std::shared_ptr<RwLock<protocol::ControlState>> persisted_controls;  // what the autosave writes
    std::shared_ptr<std::mutex> command_lock;
    std::shared_ptr<RwLock<protocol::EngineMetrics>> metrics;
    broadcast::Sender<ServerEvent> events;  // each message serialised once, for every session
    project::Autosave autosave;
    media::MediaLibrary media;
    std::shared_ptr<RwLock<PreviewFrame>> preview;
    // Each analysed buffer's audio figures, ahead of the metrics' copy of them.
    std::shared_ptr<AudioFeed> audio_feed;

    // Both control states start as `initial`, the metrics at their defaults, the channel with
    // 256 slots and no subscriber, the preview empty.
    static SharedState create(protocol::ControlState initial, project::Autosave autosave,
                              media::MediaLibrary media);

    // Applies one command and gives the live state after it. A "launch_clip" that names neither
    // a generator nor a library clip is dropped (the live state comes back unchanged). Otherwise
    // the command goes to the persisted state (when Saved), then to the live state, one
    // "controls" message leaves, and (when Saved) the persisted state goes to the autosave, all
    // under command_lock.
    protocol::ControlState apply_command_with_persistence(protocol::ControlCommand command,
                                                          Persistence persistence) const;

    // Live state, metrics (their autosave part refreshed first) and the clip list: the "snapshot"
    // message.
    protocol::message::Snapshot snapshot() const;

    // Replace one part of the metrics and broadcast "metrics"; the audio figures go to the audio
    // feed too, so that a lost input reaches the renderer as well.
    void publish_osc(protocol::OscMetrics osc) const;
    void publish_audio(protocol::AudioMetrics audio) const;
    void publish_render_metrics(std::uint32_t width, std::uint32_t height, std::string_view adapter, float fps,
                                float frame_time_ms) const;

    // Writes the persisted state to the project file at once (window close). A failure is
    // logged as "could not flush project during shutdown" and recorded in the autosave status.
    void flush_project() const;

    // Leaving demo mode: the persisted state becomes the live one again, with a revision one
    // above the live one (saturating) in both; broadcast and autosaved.
    void restore_persisted_controls() const;
};

}  // namespace zinth::engine::state
