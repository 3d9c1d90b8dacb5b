/*
 * Makes each clip's JPEG thumbnail by running ffmpeg, and a second time when the first seek leaves
 * no image, then turns the run's outcome into a ThumbnailResult; it also builds a thumbnail's URL
 * and tests whether one exists. make_thumbnail builds each run with thumbnail_command, which takes
 * its height from thumbnail_height and its input options from input_restrictions. The output is
 * checked with holds_whole_jpeg before the partial file is renamed into place. Both runs share one
 * deadline counted from the first start, and logging is left to log_thumbnail_result so that
 * callers choose when to log.
 */
#include "media/thumbnail.hpp"

#include <algorithm>
#include <cmath>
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

// Kept as a double so that the height ratio is computed in floating point; the scale filter
// receives it as the integer 480.
constexpr double THUMBNAIL_WIDTH = 480.0;

// The characters RFC 3986 leaves unreserved; thumbnail_url copies these as they are and
// percent-encodes every other byte.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A JPEG is whole when it opens with the start-of-image marker and closes with end-of-image.
bool holds_whole_jpeg(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program executed while it is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[2] = {0, 0};
    unsigned char tail[2] = {0, 0};
    struct stat info;
    // A file under 4 bytes cannot hold both two-byte markers, so it is not whole; pread reads the
    // head and the tail without moving a file offset.
    bool whole = ::fstat(fd, &info) == 0 && info.st_size >= 4 && ::pread(fd, head, 2, 0) == 2 &&
                 ::pread(fd, tail, 2, info.st_size - 2) == 2;
    ::close(fd);
    // A failed or short read leaves the buffers at zero, which never match the 0xFF markers.
    return whole && head[0] == 0xFF && head[1] == 0xD8 && tail[0] == 0xFF && tail[1] == 0xD9;
}

// The thumbnail's height for the clip's displayed shape at 480 pixels wide, even as the JPEG
// encoder's chroma wants it.
std::uint32_t thumbnail_height(const protocol::MediaClip& clip) {
    // A clip with no known dimensions gets the smallest even height, 2.
    if (clip.width == 0 || clip.height == 0) return 2;
    // Halving, rounding and doubling gives the nearest even height: 1280×534 gives 480·534/1280 =
    // 200.25, half of it 100.125, rounded to 100, so 200.
    const double height = 2.0 * std::round(THUMBNAIL_WIDTH * static_cast<double>(clip.height) /
                                           static_cast<double>(clip.width) / 2.0);
    // The clamp holds an extreme ratio, infinity included, between 2 and 65534 (both even) before
    // the cast to an unsigned integer.
    return static_cast<std::uint32_t>(std::clamp(height, 2.0, 65534.0));
}

// The frame at `seek` seconds from the clip's start, of the stream at `stream` among its video
// streams, scaled to the clip's displayed shape (ffmpeg has turned it upright by then).
child::Command thumbnail_command(const protocol::MediaClip& clip, std::size_t stream, double seek,
                                 const fs::path& output) {
    // -loglevel error limits ffmpeg's error output to real errors, so the first line that
    // first_error_line picks is a reason rather than a banner or progress.
    child::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error"}, child::Stream::Null, child::Stream::Pipe};
    // These options must come before -i to apply to the input, so they are appended ahead of the
    // seek and the input.
    const std::vector<std::string> restrictions = input_restrictions();
    command.args.insert(command.args.end(), restrictions.begin(), restrictions.end());
    // setsar=1 marks the scaled pixels as square, so the 480-wide image keeps the shape that
    // thumbnail_height computed.
    const std::string scale = "scale=" + std::to_string(static_cast<int>(THUMBNAIL_WIDTH)) + ":" +
                              std::to_string(thumbnail_height(clip)) + ",setsar=1";
    // One JPEG written under exactly the given name (-update: no frame-number pattern).
    command.args.insert(command.args.end(),
                        {"-ss", plain_decimal(seek), "-i", child::path_argument(clip.path), "-map",
                         "0:v:" + std::to_string(stream), "-frames:v", "1", "-vf", scale, "-q:v", "3", "-f", "image2",
                         "-c:v", "mjpeg", "-update", "1", "-y", child::path_argument(output)});
    // -map 0:v:N picks the N-th video stream of the single input rather than the one ffmpeg would
    // choose; -ss placed before -i makes ffmpeg seek in the input instead of decoding up to that
    // time.
    return command;
}

}  // namespace

// Each byte is encoded on its own, so a multi-byte UTF-8 character becomes one escape per byte;
// the id "a b" gives "/media/thumbnails/a%20b.jpg".
std::string thumbnail_url(std::string_view id) {
    std::string url = "/media/thumbnails/";
    for (char c : id) {
        // Cast to unsigned so that bytes from 0x80 up shift and mask as values 128 to 255 instead
        // of negative ones.
        auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte)) {
            url += c;
        } else {
            // The high nibble and then the low nibble, as upper-case hex digits.
            url += '%';
            url += "0123456789ABCDEF"[byte >> 4];
            url += "0123456789ABCDEF"[byte & 0xF];
        }
    }
    return url + ".jpg";
}

// stat follows links, so a dangling link counts as absent while a directory of that name counts as
// present.
bool thumbnail_exists(const fs::path& thumbnail_dir, const std::string& id) {
    struct stat info;
    return ::stat((thumbnail_dir / (id + ".jpg")).c_str(), &info) == 0;
}

ThumbnailResult make_thumbnail(const fs::path& thumbnail_dir, const protocol::MediaClip& clip, std::size_t stream,
                               std::chrono::milliseconds deadline, const std::stop_token& stop) {
    using Outcome = ThumbnailResult::Outcome;
    // Anything already at the path is accepted without reading its content.
    if (thumbnail_exists(thumbnail_dir, clip.id)) return {Outcome::Existing, {}};
    const fs::path thumbnail = thumbnail_dir / (clip.id + ".jpg");

    // The leading dot and the ".partial" ending keep this name distinct from the one
    // thumbnail_exists looks for, until the rename.
    const fs::path partial = thumbnail_dir / ("." + clip.id + ".jpg.partial");
    // One deadline covers both runs: left() gives what remains of it, at least 1 ms, so with a 20
    // 000 ms deadline and a first run of 19 995 ms the retry gets 5 ms.
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          until - std::chrono::steady_clock::now()));
    };
    // For a 10 s clip, 18 % is a seek to 1.8 s.
    double seek = clip.duration_seconds * 0.18;
    // A seek of 0 also skips the retry below, since it would ask for the same frame again.
    if (!(seek > 0.0)) seek = 0.0;  // also NaN and negative zero
    auto result = child::run(thumbnail_command(clip, stream, seek, partial), left(), stop);
    // A seek past the last frame (a one-frame clip, a container whose duration counts from a
    // late first timestamp) leaves no image: the first frame stands in.
    if (result && result->status.success() && seek > 0.0 && !holds_whole_jpeg(partial))
        result = child::run(thumbnail_command(clip, stream, 0.0, partial), left(), stop);
    // When the retry could not start, its error replaces the first run's result and is what gets
    // reported.
    if (!result) {
        ::unlink(partial.c_str());
        return {Outcome::NotStarted, result.error().what()};
    }
    // A stop is checked before the timeout and the failures, so it is never reported as a fault of
    // the clip.
    if (result->status.stopped) {
        ::unlink(partial.c_str());
        return {Outcome::Stopped, {}};
    }
    std::string reason;
    // The reason names the whole deadline given, not what was left for the retry.
    if (result->status.timed_out) {
        reason = no_answer_within(deadline);
    } else if (!result->status.success()) {
        // Passing the path removes the "{path}: " that ffmpeg puts in front of its lines, so the
        // reason does not repeat the clip's path.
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
    // The partial file is removed on every failure above; lossy_utf8 keeps the reason valid UTF-8
    // whatever bytes ffmpeg wrote.
    return {Outcome::Failed, unicode::lossy_utf8(reason)};
}

// Stopped is silent as well as the two outcomes that have a thumbnail, because a stop is no fault
// of the clip; the two failures give different warnings, each with the clip's name and the reason.
void log_thumbnail_result(const ThumbnailResult& result, const protocol::MediaClip& clip) {
    switch (result.outcome) {
    case ThumbnailResult::Outcome::Existing:
    case ThumbnailResult::Outcome::Made:
    case ThumbnailResult::Outcome::Stopped:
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
