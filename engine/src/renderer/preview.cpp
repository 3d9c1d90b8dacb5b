#include "renderer/preview.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"
#include "renderer/log_target.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <utility>

namespace zinth::engine::renderer {

namespace {

constexpr const char* BUFFER_LABEL = "Program Preview Readback";

bool is_bgra(gpu::TextureFormat format) {
    return format == gpu::TextureFormat::Bgra8Unorm || format == gpu::TextureFormat::Bgra8UnormSrgb;
}

// One row of pixels out of the mapped buffer, red and blue swapped on the way when asked. The
// swap works on whole 32-bit pixels so that the compiler can vectorise it: a byte-wise swap of a
// 1280 x 720 frame held the render thread for several milliseconds.
static_assert(std::endian::native == std::endian::little, "pixels are swapped as little-endian words");
void copy_row(const std::byte* from, std::uint8_t* to, std::uint32_t pixels, bool swap_red_blue) {
    if (!swap_red_blue) {
        std::memcpy(to, from, std::size_t{4} * pixels);
        return;
    }
    for (std::uint32_t i = 0; i < pixels; ++i) {
        std::uint32_t p;
        std::memcpy(&p, from + std::size_t{4} * i, 4);
        p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
        std::memcpy(to + std::size_t{4} * i, &p, 4);
    }
}

}  // namespace

bool preview_format_supported(gpu::TextureFormat format) {
    return format == gpu::TextureFormat::Rgba8Unorm || format == gpu::TextureFormat::Rgba8UnormSrgb || is_bgra(format);
}

std::uint32_t preview_row_pitch(std::uint32_t width) { return (4 * width + 255) / 256 * 256; }

Result<PreviewReadback> PreviewReadback::create(gpu::Device device, std::uint32_t width, std::uint32_t height,
                                                gpu::TextureFormat format) {
    auto [sender, receiver] = channel::bounded<CapturedFrame>(1);
    auto [spent_sender, spent] = channel::bounded<SpentPixels>(1);
    auto readback = create(std::move(device), std::move(sender), width, height, format, std::move(spent));
    if (readback) readback->encoder_ends_.emplace(EncoderEnds{std::move(receiver), std::move(spent_sender)});
    return readback;
}

Result<void> PreviewReadback::start_encoder(state::SharedState shared) {
    if (!encoder_ends_) return ok();
    auto body = [ends = std::make_shared<EncoderEnds>(std::move(*encoder_ends_)),
                 shared = std::move(shared)]() mutable {
        encode_preview_frames(std::move(ends->frames), std::move(shared), std::move(ends->spent));
    };
    encoder_ends_.reset();
    // It waits in the frame channel's receive, so the readback's drop, which closes the channel,
    // is what ends it rather than a stop request.
    ZINTH_TRY_ASSIGN_CONTEXT(encoder_, spawn_named("zinth-preview-encoder", std::move(body)),
                             "spawn preview encoder");
    return ok();
}

Result<PreviewReadback> PreviewReadback::create(gpu::Device device, channel::Sender<CapturedFrame> sender,
                                                std::uint32_t width, std::uint32_t height,
                                                gpu::TextureFormat format,
                                                std::optional<channel::Receiver<SpentPixels>> spent) {
    PreviewReadback readback;
    readback.device_ = std::move(device);
    readback.sender_ = std::move(sender);
    readback.spent_ = std::move(spent);
    ZINTH_TRY(readback.set_size(width, height, format));
    return readback;
}

Result<void> PreviewReadback::set_size(std::uint32_t width, std::uint32_t height, gpu::TextureFormat format) {
    const std::uint32_t pitch = preview_row_pitch(width);
    buffer_ = {};
    ZINTH_TRY_ASSIGN(buffer_, device_.create_buffer({.label = BUFFER_LABEL,
                                                     .size = std::max<std::uint64_t>(std::uint64_t{pitch} * height, 4),
                                                     .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst}));
    padded_bytes_per_row_ = pitch;
    width_ = width;
    height_ = height;
    swap_red_blue_ = is_bgra(format);
    frame_counter_ = 0;
    go_idle();
    return ok();
}

void PreviewReadback::resize(std::uint32_t width, std::uint32_t height, gpu::TextureFormat format) {
    if (auto sized = set_size(width, height, format); !sized) {
        // Without a buffer of the new size nothing is captured until the next resize.
        frame_counter_ = 0;
        go_idle();
        log::warn(LOG_TARGET, "could not create preview readback buffer", {{"error", sized.error().what()}});
    }
}

void PreviewReadback::go_idle() {
    map_pending_ = false;
    map_result_.reset();
}

void PreviewReadback::poll() {
    if (!map_pending_ || !map_result_) return;
    device_.poll();
    auto outcome = map_result_->try_recv();
    if (!outcome) {
        if (outcome.error() == channel::RecvError::Disconnected) go_idle();
        return;
    }
    if (*outcome != gpu::MapStatus::Success) {
        log::warn(LOG_TARGET, "GPU preview readback failed", {{"error", "buffer mapping failed"}});
        go_idle();
        return;
    }

    const std::span<const std::byte> mapped = buffer_.mapped_range();
    const std::size_t row_bytes = std::size_t{4} * width_;
    const std::size_t needed = height_ == 0 ? 0 : std::size_t{padded_bytes_per_row_} * (height_ - 1) + row_bytes;
    if (mapped.empty() || mapped.size() < needed) {
        log::warn(LOG_TARGET, "could not read preview buffer",
                  {{"error", mapped.empty() ? "buffer is not mapped" : "mapped range is too short"}});
        buffer_.unmap();  // so that the next capture may copy into it
        go_idle();
        return;
    }
    CapturedFrame frame{pixel_buffer(row_bytes * height_), width_, height_};
    for (std::uint32_t row = 0; row < height_; ++row) {
        copy_row(mapped.data() + std::size_t{row} * padded_bytes_per_row_, frame.rgba.data() + row * row_bytes, width_,
                 swap_red_blue_);
    }
    buffer_.unmap();
    // A full or closed channel drops the frame; its buffer serves the next one.
    if (auto sent = sender_.try_send(std::move(frame)); !sent) spare_ = std::move(sent.error().item.rgba);
    go_idle();
}

std::vector<std::uint8_t> PreviewReadback::pixel_buffer(std::size_t size) {
    std::vector<std::uint8_t> pixels = std::move(spare_);
    spare_ = {};
    if (pixels.capacity() < size && spent_) {
        if (auto back = spent_->try_recv()) pixels = std::move(*back);
    }
    // Every byte is overwritten by the copy; a reused buffer of this size is not touched here.
    pixels.resize(size);
    return pixels;
}

bool PreviewReadback::captures_next_frame(const gpu::Texture& program) const {
    // A program texture of another size than the buffer's would overrun it.
    return (frame_counter_ + 1) % PREVIEW_CAPTURE_INTERVAL == 0 && !map_pending_ && buffer_ &&
           program.width() == width_ && program.height() == height_;
}

bool PreviewReadback::capture(gpu::CommandEncoder& encoder, const gpu::Texture& program) {
    const bool copy = captures_next_frame(program);
    ++frame_counter_;
    if (copy) encoder.copy_texture_to_buffer(program, buffer_, padded_bytes_per_row_);
    return copy;
}

void PreviewReadback::begin_map() {
    auto [sender, receiver] = channel::bounded<gpu::MapStatus>(1);
    buffer_.map_async(gpu::MapMode::Read,
                      [sender = std::move(sender)](gpu::MapStatus status) { (void)sender.try_send(status); });
    map_result_.emplace(std::move(receiver));
    map_pending_ = true;
}

}  // namespace zinth::engine::renderer
