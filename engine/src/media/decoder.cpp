#include "media/decoder.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "media/log_target.hpp"
#include "media/probe.hpp"
#include "media/tools.hpp"

namespace zinth::engine::media {

namespace {

constexpr std::uint32_t MAX_DIMENSION = 8192;

// What the thread keeps. The sender is declared first so that it is released last: the renderer
// sees the channel close only once ffmpeg has been reaped.
struct DecoderJob {
    channel::Sender<DecodedFrame> sender;
    std::string name;
    std::string path;
    std::size_t frame_len = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The stream the clip's record was made from, as the probe chooses it. ffprobe runs as a child
// that a stop request kills, so that dropping a decoder never waits for it. None when the file
// cannot be probed now: ffmpeg then gets it anyway and gives its own reason for failing.
std::optional<VideoStream> probe_stream(const std::string& path, const std::stop_token& stop) {
    child::Command command = ffprobe_command(path);
    command.err = child::Stream::Null;
    auto ffprobe = child::Child::spawn(command);
    if (!ffprobe) return std::nullopt;
    std::string answer;
    {
        std::stop_callback kill_on_stop(stop, [pid = ffprobe->pid()] { child::kill_group(pid); });
        std::byte chunk[4096];
        for (;;) {
            auto got = ffprobe->read_stdout(chunk);
            if (!got || *got == 0) break;
            answer.append(reinterpret_cast<const char*>(chunk), *got);
        }
    }
    auto status = ffprobe->wait();
    if (stop.stop_requested() || !status || !status->success()) return std::nullopt;
    auto output = read_probe_output(answer);
    if (!output) return std::nullopt;
    auto stream = choose_video_stream(*output);
    if (!stream) return std::nullopt;
    return *stream;
}

// ffmpeg on the chosen stream (the first video stream when none was chosen), its frames scaled
// to exactly the record's size: the record says what the renderer gets, and a stream whose size
// differs or changes midway still fills every frame whole. When the size already matches, this
// scale is the conversion to RGBA that ffmpeg would insert anyway, so it costs nothing more.
child::Command decoder_command(const DecoderJob& job, const std::optional<VideoStream>& stream) {
    child::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error"}, child::Stream::Pipe, child::Stream::Null};
    const std::vector<std::string> restrictions = input_restrictions();
    command.args.insert(command.args.end(), restrictions.begin(), restrictions.end());
    if (stream && !stream->decoder.empty()) command.args.insert(command.args.end(), {"-c:v", stream->decoder});
    command.args.insert(command.args.end(),
                        {"-stream_loop", "-1", "-re", "-i", child::path_argument(job.path), "-map",
                         "0:v:" + std::to_string(stream ? stream->position : 0), "-an", "-sn", "-dn", "-vf",
                         "scale=" + std::to_string(job.width) + ":" + std::to_string(job.height), "-f", "rawvideo",
                         "-pix_fmt", "rgba", "pipe:1"});
    return command;
}

// Fills the buffer from ffmpeg's output; the error text when a read fails or the output ends.
Result<void> fill(child::Child& ffmpeg, std::vector<std::uint8_t>& buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        ZINTH_TRY_ASSIGN(const std::size_t got,
                         ffmpeg.read_stdout(std::as_writable_bytes(std::span(buffer)).subspan(filled)));
        if (got == 0) return fail("failed to fill whole buffer");
        filled += got;
    }
    return ok();
}

void run_decoder(DecoderJob job, const std::stop_token& stop) {
    const std::optional<VideoStream> stream = probe_stream(job.path, stop);
    if (stop.stop_requested()) return;
    auto ffmpeg = child::Child::spawn(decoder_command(job, stream));
    if (!ffmpeg) {
        log::warn(LOG_TARGET, "could not start FFmpeg decoder", {{"error", ffmpeg.error().what()}, {"clip", job.name}});
        return;
    }
    log::info(LOG_TARGET, "video decoder started", {{"clip", job.name}, {"width", job.width}, {"height", job.height}});

    {
        // The read of a frame blocks on ffmpeg's output, so a stop request kills ffmpeg to end it.
        // The callback is gone before ffmpeg is reaped, so a pid the system may reuse is never
        // signalled.
        std::stop_callback kill_on_stop(stop, [pid = ffmpeg->pid()] { child::kill_group(pid); });
        while (!stop.stop_requested()) {
            std::vector<std::uint8_t> pixels(job.frame_len);
            if (auto filled = fill(*ffmpeg, pixels); !filled) {
                // A read broken by our own stop is no fault of the clip.
                if (!stop.stop_requested())
                    log::warn(LOG_TARGET, "video decoder stopped producing frames",
                              {{"error", filled.error().what()}, {"clip", job.name}});
                break;
            }
            // A full channel or a gone renderer drops this frame; the waiting ones stay.
            (void)job.sender.try_send(DecodedFrame{std::move(pixels), job.width, job.height});
        }
    }
    ffmpeg->kill();
    (void)ffmpeg->wait();
}

}  // namespace

Result<VideoDecoder> VideoDecoder::spawn(const protocol::MediaClip& clip) {
    const std::uint64_t pixels = std::uint64_t{clip.width} * clip.height;
    if (pixels >= (std::uint64_t{1} << 62)) return fail("video dimensions exceed addressable memory");
    if (clip.width == 0 || clip.height == 0 || clip.width > MAX_DIMENSION || clip.height > MAX_DIMENSION)
        return fail("unsupported video dimensions " + std::to_string(clip.width) + "x" + std::to_string(clip.height));

    auto [sender, receiver] = channel::bounded<DecodedFrame>(DECODER_CHANNEL_CAPACITY);
    DecoderJob job{std::move(sender), clip.name, clip.path, static_cast<std::size_t>(pixels * 4), clip.width,
                   clip.height};
    ZINTH_TRY_ASSIGN_CONTEXT(std::jthread thread,
                             spawn_named("zinth-decoder-" + clip.id,
                                         [job = std::move(job)](std::stop_token stop) mutable {
                                             run_decoder(std::move(job), stop);
                                         }),
                             "spawn video decoder thread");
    return VideoDecoder(std::move(receiver), std::move(thread));
}

VideoDecoder::VideoDecoder(channel::Receiver<DecodedFrame> receiver, std::jthread thread)
    : frames(std::move(receiver)), thread_(std::move(thread)) {}

VideoDecoder& VideoDecoder::operator=(VideoDecoder&& other) noexcept {
    if (this != &other) {
        release();
        frames = std::move(other.frames);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

VideoDecoder::~VideoDecoder() { release(); }

void VideoDecoder::release() {
    thread_.request_stop();
    frames.close();
    if (thread_.joinable()) thread_.join();
}

}  // namespace zinth::engine::media
