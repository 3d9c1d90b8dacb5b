#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "zinth/protocol/metrics.hpp"

// Playing one media clip for one layer: a thread runs ffmpeg on the clip's file, looping it in
// real time, and hands whole RGBA frames of the clip's recorded size (its displayed shape:
// upright, square pixels) to the renderer.
namespace zinth::engine::media {

// One decoded picture: RGBA, rows top first, no padding, exactly width × height × 4 bytes.
struct DecodedFrame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::size_t DECODER_CHANNEL_CAPACITY = 2;

class VideoDecoder {
public:
    // Checks the clip's size and starts the thread "zinth-decoder-{clip id}". Errors:
    // "video dimensions exceed addressable memory", "unsupported video dimensions {w}x{h}",
    // or the system's error under "spawn video decoder thread".
    static Result<VideoDecoder> spawn(const protocol::MediaClip& clip);

    VideoDecoder(VideoDecoder&& other) noexcept = default;
    VideoDecoder& operator=(VideoDecoder&& other) noexcept;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    // Asks the thread to stop, which kills ffmpeg so that a thread waiting for the next frame
    // wakes at once, closes the channel, then joins the thread (ffmpeg has been reaped by then).
    ~VideoDecoder();

    // Frames decoded and not taken yet (at most two); the renderer takes them with try_recv.
    channel::Receiver<DecodedFrame> frames;

private:
    VideoDecoder(channel::Receiver<DecodedFrame> receiver, std::jthread thread);
    void release();

    std::jthread thread_;
};

}  // namespace zinth::engine::media
