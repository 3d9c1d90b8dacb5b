/*
 * Builds the JSON answers of the read-only API routes and the JSON error answers. Health writes
 * the engine metrics under their read lock, state serialises the current snapshot, and preview
 * shares the latest JPEG without copying it. Each kind of error maps to its own status and an
 * {"error": text} body.
 */
#include "server/api.hpp"

#include "server/session_messages.hpp"
#include "zinth/protocol/json.hpp"
#include "zinth/protocol/version.hpp"

namespace zinth::engine::server {

namespace json = protocol::json;

Answer health(const SharedState& state) {
    std::string body;
    // Built under the metrics read lock; members in name order.
    state.metrics->read([&](const protocol::EngineMetrics& m) {
        json::Writer w(body);
        w.begin_object();
        w.key("autosave");
        w.begin_object();
        w.key("last_error");
        // An absent last error is written as JSON null rather than left out, so the key is always
        // present.
        if (m.project.last_error) w.string(*m.project.last_error);
        else w.null();
        w.key("pending_revision");
        w.unsigned_integer(m.project.pending_revision);
        w.key("saved_revision");
        w.unsigned_integer(m.project.saved_revision);
        w.end_object();
        w.key("fps");
        w.f64(static_cast<double>(m.fps));
        w.key("output");
        w.begin_array();
        w.unsigned_integer(m.width);
        w.unsigned_integer(m.height);
        w.end_array();
        w.key("protocol_version");
        w.unsigned_integer(protocol::PROTOCOL_VERSION);
        w.key("status");
        w.string("ok");
        w.key("version");
        w.string("0.1.0");
        w.end_object();
    });
    return Answer::json(200, std::move(body));
}

Answer get_state(const SharedState& state) {
    return Answer::json(200, write_server_message(*snapshot_message(state.snapshot())));
}

Answer get_preview(const SharedState& state) {
    auto jpeg = state.preview->read([](const state::PreviewFrame& frame) { return frame.jpeg; });
    // No frame yet, or an empty one, gives 204 with no body rather than an empty image.
    if (!jpeg || jpeg->empty()) return Answer::empty(204);
    Answer a;
    a.status = 200;
    a.headers.emplace_back("Content-Type", "image/jpeg");
    a.headers.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate");
    a.body = std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
    // The view was taken before the move. Moving the shared pointer into owner keeps the same
    // bytes alive, so the view stays valid.
    a.owner = std::move(jpeg);
    return a;
}

std::string io_error_text(const std::error_code& error) {
    // A missing file, for example, reads as "No such file or directory (os error 2)" on a POSIX
    // system.
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

Answer api_error(unsigned status, std::string_view text) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("error");
    w.string(text);
    w.end_object();
    return Answer::json(status, std::move(body));
}

Answer api_error(const Error& error) { return api_error(415, error.what()); }

Answer api_error(const std::error_code& io_error) { return api_error(500, io_error_text(io_error)); }

Answer api_error(MultipartError) { return api_error(400, "Error parsing `multipart/form-data` request"); }

}  // namespace zinth::engine::server
