#include "media/decoder.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "media/log_target.hpp"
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

// The first video stream, the one the clip was probed on: its frames have the probed size.
child::Command decoder_command(const std::string& path) {
    child::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error"}, child::Stream::Pipe, child::Stream::Null};
    const std::vector<std::string> restrictions = input_restrictions();
    command.args.insert(command.args.end(), restrictions.begin(), restrictions.end());
    command.args.insert(command.args.end(), {"-stream_loop", "-1", "-re", "-i", child::path_argument(path), "-map",
                                             "0:v:0", "-an", "-sn", "-dn", "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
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
    auto ffmpeg = child::Child::spawn(decoder_command(job.path));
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
