#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "media/tools.hpp"
#include "zinth/protocol/metrics.hpp"

// Clip thumbnails: "{id}.jpg" in the media folder's ".thumbnails", made once with ffmpeg.
namespace zinth::engine::media {

// "/media/thumbnails/{id}.jpg" with the id percent-encoded, so that an id holding "%", "?" or
// "#" (a file placed in the folder by hand) still names its file.
std::string thumbnail_url(std::string_view id);

// A status, not a Result: two ways of having a thumbnail and two failures that log differently.
struct ThumbnailResult {
    enum class Outcome {
        Existing,    // something was already there; it is never remade
        Made,
        NotStarted,  // ffmpeg could not be started; `reason` is the system's error
        Failed,      // ffmpeg ran and left no whole image; `reason` says why
        Stopped,     // a stop was requested: no fault of the clip, and nothing to log
    };
    Outcome outcome = Outcome::Existing;
    std::string reason;

    bool exists() const { return outcome == Outcome::Existing || outcome == Outcome::Made; }
};

// Whether something exists (links followed, any kind of entry) at the thumbnail path of `id`.
bool thumbnail_exists(const std::filesystem::path& thumbnail_dir, const std::string& id);

// Makes the clip's thumbnail in `thumbnail_dir` unless something exists at its path: a frame at
// 18 % of its duration from its start (the first frame when that seek finds none), of the video
// stream at position `stream` (`chosen_stream` of the clip's probe), in the clip's displayed
// shape. ffmpeg writes a temporary file that takes the thumbnail's name only when ffmpeg
// succeeded and the file holds a whole JPEG, so that a thumbnail cut short (a full disk) is
// never kept. A stop requested on `stop` kills ffmpeg at once. Logs nothing.
ThumbnailResult make_thumbnail(const std::filesystem::path& thumbnail_dir, const protocol::MediaClip& clip,
                               std::size_t stream, std::chrono::milliseconds deadline = thumbnail_deadline(),
                               const std::stop_token& stop = {});

// The warning for a thumbnail that could not be made; nothing for one that exists.
void log_thumbnail_result(const ThumbnailResult& result, const protocol::MediaClip& clip);

}  // namespace zinth::engine::media
