#pragma once

// The render thread's side of the browser preview. Every sixth drawn frame the program texture
// is copied into a mappable buffer inside the frame's own command buffer; the mapping completes
// asynchronously and is collected at the start of a later frame, without waiting for the GPU,
// and the pixels go to the encoder thread over a one-slot channel that drops when full.

#include "core/channel.hpp"
#include "core/error.hpp"
#include "gpu/gpu.hpp"
#include "renderer/preview_encoder.hpp"
#include "state/shared_state.hpp"

#include <cstdint>
#include <optional>
#include <thread>

namespace zinth::engine::renderer {

inline constexpr std::uint32_t PREVIEW_CAPTURE_INTERVAL = 6;

// The 8-bit RGBA and BGRA formats, linear or sRGB: the only ones the encoder takes.
bool preview_format_supported(gpu::TextureFormat format);

// 4 x width rounded up to the GPU's 256-byte row alignment for texture-to-buffer copies.
std::uint32_t preview_row_pitch(std::uint32_t width);

class PreviewReadback {
public:
    // Opens the frame channel and creates the readback buffer; start_encoder() then starts the
    // thread that reads the channel.
    static Result<PreviewReadback> create(gpu::Device device, std::uint32_t width, std::uint32_t height,
                                          gpu::TextureFormat format);

    // The same with a given sending end and no thread of its own; buffers that come back over
    // `spent` are reused for later frames.
    static Result<PreviewReadback> create(gpu::Device device, channel::Sender<CapturedFrame> sender,
                                          std::uint32_t width, std::uint32_t height, gpu::TextureFormat format,
                                          std::optional<channel::Receiver<SpentPixels>> spent = std::nullopt);

    // Starts the thread "zinth-preview-encoder" of a readback made by the first create(), with
    // its own copy of the shared state. Fails only when the thread cannot be started ("spawn
    // preview encoder"); the engine cannot go on without it, so that ends start-up.
    Result<void> start_encoder(state::SharedState shared);

    // A new buffer for the new size; a mapping still in flight is abandoned and the count
    // restarts. The encoder thread and its channel stay.
    void resize(std::uint32_t width, std::uint32_t height, gpu::TextureFormat format);

    // First step of a frame: collects a finished mapping without waiting and offers its pixels
    // to the encoder.
    void poll();

    // Counts a drawn frame and, on every sixth while no mapping is pending, records a copy of
    // the program texture at the end of the frame's encoder. Returns whether it recorded one.
    bool capture(gpu::CommandEncoder& encoder, const gpu::Texture& program);
    // Whether the next call of capture() will record a copy.
    bool captures_next_frame(const gpu::Texture& program) const;

    // After the submission of a frame whose capture recorded a copy: starts the mapping.
    void begin_map();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t padded_bytes_per_row() const { return padded_bytes_per_row_; }
    std::uint32_t frame_counter() const { return frame_counter_; }
    bool swap_red_blue() const { return swap_red_blue_; }
    bool map_pending() const { return map_pending_; }
    const gpu::Buffer& buffer() const { return buffer_; }

    PreviewReadback(PreviewReadback&&) noexcept = default;
    // Assigning over a running encoder would join it while its channel is still open.
    PreviewReadback& operator=(PreviewReadback&&) = delete;

private:
    PreviewReadback() = default;
    Result<void> set_size(std::uint32_t width, std::uint32_t height, gpu::TextureFormat format);
    void go_idle();
    std::vector<std::uint8_t> pixel_buffer(std::size_t size);

    // Declared first so that it is joined last, once the sender below has closed its channel.
    std::jthread encoder_;
    gpu::Device device_;
    channel::Sender<CapturedFrame> sender_;
    std::optional<channel::Receiver<SpentPixels>> spent_;
    // The encoder's ends of the two channels, until start_encoder() hands them to its thread.
    struct EncoderEnds {
        channel::Receiver<CapturedFrame> frames;
        channel::Sender<SpentPixels> spent;
    };
    std::optional<EncoderEnds> encoder_ends_;
    std::vector<std::uint8_t> spare_;  // a frame the encoder had no room for
    std::optional<channel::Receiver<gpu::MapStatus>> map_result_;
    gpu::Buffer buffer_;
    std::uint32_t padded_bytes_per_row_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t frame_counter_ = 0;
    bool swap_red_blue_ = false;
    bool map_pending_ = false;
};

}  // namespace zinth::engine::renderer
