#include "media/thumbnail.hpp"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "media/library.hpp"
#include "media/log_target.hpp"

namespace zinth::engine::media {
namespace {

namespace fs = std::filesystem;

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A JPEG is whole when it opens with the start-of-image marker and closes with end-of-image.
bool holds_whole_jpeg(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[2] = {0, 0};
    unsigned char tail[2] = {0, 0};
    struct stat info;
    bool whole = ::fstat(fd, &info) == 0 && info.st_size >= 4 && ::pread(fd, head, 2, 0) == 2 &&
                 ::pread(fd, tail, 2, info.st_size - 2) == 2;
    ::close(fd);
    return whole && head[0] == 0xFF && head[1] == 0xD8 && tail[0] == 0xFF && tail[1] == 0xD9;
}

child::Command thumbnail_command(const protocol::MediaClip& clip, const fs::path& output) {
    double seek = clip.duration_seconds * 0.18;
    if (!(seek > 0.0)) seek = 0.0;  // also NaN and negative zero
    child::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error"}, child::Stream::Null, child::Stream::Pipe};
    const std::vector<std::string> restrictions = input_restrictions();
    command.args.insert(command.args.end(), restrictions.begin(), restrictions.end());
    // One JPEG written under exactly the given name (-update: no frame-number pattern).
    command.args.insert(command.args.end(),
                        {"-ss", plain_decimal(seek), "-i", child::path_argument(clip.path), "-map", "0:v:0",
                         "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "3", "-f", "image2", "-c:v", "mjpeg",
                         "-update", "1", "-y", child::path_argument(output)});
    return command;
}

}  // namespace

std::string thumbnail_url(std::string_view id) {
    std::string url = "/media/thumbnails/";
    for (char c : id) {
        auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte)) {
            url += c;
        } else {
            url += '%';
            url += "0123456789ABCDEF"[byte >> 4];
            url += "0123456789ABCDEF"[byte & 0xF];
        }
    }
    return url + ".jpg";
}

bool thumbnail_exists(const fs::path& thumbnail_dir, const std::string& id) {
    struct stat info;
    return ::stat((thumbnail_dir / (id + ".jpg")).c_str(), &info) == 0;
}

ThumbnailResult make_thumbnail(const fs::path& thumbnail_dir, const protocol::MediaClip& clip,
                               std::chrono::milliseconds deadline) {
    using Outcome = ThumbnailResult::Outcome;
    if (thumbnail_exists(thumbnail_dir, clip.id)) return {Outcome::Existing, {}};
    const fs::path thumbnail = thumbnail_dir / (clip.id + ".jpg");

    const fs::path partial = thumbnail_dir / ("." + clip.id + ".jpg.partial");
    auto result = child::run(thumbnail_command(clip, partial), deadline);
    if (!result) {
        ::unlink(partial.c_str());
        return {Outcome::NotStarted, result.error().what()};
    }
    std::string reason;
    if (result->status.timed_out) {
        reason = no_answer_within(deadline);
    } else if (!result->status.success()) {
        reason = first_error_line(result->err, child::path_argument(clip.path));
        if (reason.empty()) reason = "ffmpeg failed";
    } else if (!holds_whole_jpeg(partial)) {
        reason = "no frame could be decoded";
    } else if (::rename(partial.c_str(), thumbnail.c_str()) != 0) {
        reason = std::error_code(errno, std::generic_category()).message();
    } else {
        return {Outcome::Made, {}};
    }
    ::unlink(partial.c_str());
    return {Outcome::Failed, unicode::lossy_utf8(reason)};
}

void log_thumbnail_result(const ThumbnailResult& result, const protocol::MediaClip& clip) {
    switch (result.outcome) {
    case ThumbnailResult::Outcome::Existing:
    case ThumbnailResult::Outcome::Made:
        return;
    case ThumbnailResult::Outcome::NotStarted:
        log::warn(LOG_TARGET, "could not start thumbnail generator", {{"error", result.reason}, {"clip", clip.name}});
        return;
    case ThumbnailResult::Outcome::Failed:
        log::warn(LOG_TARGET, "FFmpeg could not generate thumbnail", {{"clip", clip.name}, {"error", result.reason}});
        return;
    }
}

}  // namespace zinth::engine::media
