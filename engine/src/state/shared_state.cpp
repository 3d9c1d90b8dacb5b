/*
 * Implements the SharedState operations. Command paths take command_lock first, so the persisted
 * and live states change together and "controls" broadcasts follow the live revision order.
 * Metrics paths rewrite one part of the shared metrics under its write lock and broadcast the copy
 * that results. Broadcasts and autosave requests happen once the state locks are released.
 */
#include "state/shared_state.hpp"

#include <limits>
#include <variant>

#include "core/log.hpp"
#include "state/log_target.hpp"

namespace zinth::engine::state {
namespace {

using protocol::ControlState;
using protocol::EngineMetrics;

protocol::ServerMessage controls_message(ControlState state) {
    return protocol::ServerMessage{protocol::ServerMessage::Controls{std::move(state)}};
}

protocol::ServerMessage metrics_message(EngineMetrics metrics) {
    return protocol::ServerMessage{protocol::ServerMessage::Metrics{std::move(metrics)}};
}

// A clip id is known when it parses as a generator code or the library finds it; the library
// lookup runs only when the generator check fails.
bool names_a_known_clip(const media::MediaLibrary& media, std::string_view clip_id) {
    return protocol::generator_code(clip_id).has_value() || media.find(clip_id).has_value();
}

}  // namespace

SharedState SharedState::create(ControlState initial, project::Autosave autosave, media::MediaLibrary media) {
    // The persisted state is copied from initial before initial is moved into the live lock below,
    // so both start equal.
    auto persisted = std::make_shared<RwLock<ControlState>>(initial);
    return SharedState{
        std::make_shared<RwLock<ControlState>>(std::move(initial)),
        std::move(persisted),
        std::make_shared<std::mutex>(),
        std::make_shared<RwLock<EngineMetrics>>(EngineMetrics{}),
        broadcast::Sender<ServerEvent>(EVENT_CHANNEL_CAPACITY),
        std::move(autosave),
        std::move(media),
        std::make_shared<RwLock<PreviewFrame>>(PreviewFrame{}),
        std::make_shared<AudioFeed>(),
    };
}

ControlState SharedState::apply_command_with_persistence(protocol::ControlCommand command,
                                                         Persistence persistence) const {
    std::lock_guard commanding(*command_lock);

    // An unknown launch_clip returns the live state untouched: nothing is applied, broadcast or
    // autosaved.
    if (auto* launch = std::get_if<protocol::ControlCommand::LaunchClip>(&command.as_variant());
        launch && !names_a_known_clip(media, launch->clip_id))
        return controls->copy();

    std::optional<ControlState> saved;
    if (persistence == Persistence::Saved) {
        // The persisted state is applied first while command is still intact, because the live
        // application below moves it.
        saved = persisted_controls->write([&](ControlState& state) {
            state.apply(command);
            return state;
        });
    }
    ControlState live = controls->write([&](ControlState& state) {
        state.apply(std::move(command));
        return state;
    });
    // This is sent while command_lock is still held, so "controls" messages leave in live-revision
    // order.
    events.send(controls_message(live));
    // saved is filled only under Persistence::Saved, so LiveOnly commands never reach the
    // autosave.
    if (saved) autosave.request(std::move(*saved));
    return live;
}

protocol::message::Snapshot SharedState::snapshot() const {
    protocol::message::Snapshot out;
    // A write lock rather than a read, because the autosave part is refreshed in place before the
    // copy is returned.
    out.metrics = metrics->write([&](EngineMetrics& m) {
        m.project = autosave.metrics();
        return m;
    });
    controls->read([&](const ControlState& state) {
        out.controls = state;
        out.clips = media.clips();
    });
    return out;
}

void SharedState::publish_osc(protocol::OscMetrics osc) const {
    EngineMetrics copy = metrics->write([&](EngineMetrics& m) {
        m.osc = std::move(osc);
        return m;
    });
    events.send(metrics_message(std::move(copy)));
}

void SharedState::publish_audio(protocol::AudioMetrics audio) const {
    audio_feed->store(AudioFigures::of(audio));
    EngineMetrics copy = metrics->write([&](EngineMetrics& m) {
        m.audio = std::move(audio);
        return m;
    });
    events.send(metrics_message(std::move(copy)));
}

void SharedState::publish_render_metrics(std::uint32_t width, std::uint32_t height, std::string_view adapter,
                                         float fps, float frame_time_ms) const {
    EngineMetrics copy = metrics->write([&](EngineMetrics& m) {
        m.width = width;
        m.height = height;
        m.adapter.assign(adapter);
        m.fps = fps;
        m.frame_time_ms = frame_time_ms;
        m.project = autosave.metrics();
        return m;
    });
    events.send(metrics_message(std::move(copy)));
}

void SharedState::flush_project() const {
    // Holding command_lock for the whole flush keeps commands from changing the persisted state
    // between the copy and the write.
    std::lock_guard commanding(*command_lock);
    Result<void> flushed = autosave.flush(persisted_controls->copy());
    if (!flushed)
        log::warn(LOG_TARGET, "could not flush project during shutdown",
                  {{"error", flushed.error().what()}, {"cause", flushed.error().innermost()}});
}

void SharedState::restore_persisted_controls() const {
    std::lock_guard commanding(*command_lock);
    ControlState restored = persisted_controls->copy();
    controls->write([&](ControlState& live) {
        // For example, live revision 7 makes the restored revision 8. At the uint64 maximum the
        // revision stays there instead of wrapping to 0.
        restored.revision = live.revision == std::numeric_limits<std::uint64_t>::max() ? live.revision
                                                                                        : live.revision + 1;
        live = restored;
    });
    // The persisted state is overwritten with restored, revision included, so it ends equal to the
    // live state; all of this happens still under command_lock.
    events.send(controls_message(restored));
    persisted_controls->write([&](ControlState& persisted) { persisted = restored; });
    autosave.request(restored);
}

}  // namespace zinth::engine::state
