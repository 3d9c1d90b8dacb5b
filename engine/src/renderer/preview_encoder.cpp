/*
 * Runs the encoder thread's loop. Each frame taken from the channel has its byte count checked. A
 * frame wider than 720 pixels is scaled down with stb. The result is compressed to JPEG with
 * libjpeg-turbo and published into the shared preview slot with its sequence number raised. The
 * frame's pixel vector is then offered back over the spent channel, so the render thread can reuse
 * it. One compressor handle serves the whole thread and is destroyed when the loop returns. A
 * frame that fails to scale or encode is logged and skipped, and the loop goes on.
 */
#include "renderer/preview_encoder.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "renderer/log_target.hpp"

#include <stb/stb_image_resize.h>
#include <turbojpeg.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace zinth::engine::renderer {

namespace {

// unique_ptr never calls its deleter on a null pointer, so a failed tjInitCompress needs no
// special case at destruction.
struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// Baseline JFIF from the three colour channels; alpha is not encoded.
Result<std::vector<std::uint8_t>> encode_jpeg(tjhandle handle, const std::uint8_t* rgba, std::uint32_t width,
                                              std::uint32_t height) {
    // tjInitCompress can return null; the thread then keeps running and every frame fails here
    // with a logged warning.
    if (!handle) return fail("JPEG encoder unavailable");
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    // The worst-case size for 4:2:0 output. TJFLAG_NOREALLOC below makes the compressor write into
    // this vector without growing it. A result of (unsigned long)-1 signals dimensions turbojpeg
    // rejects.
    const unsigned long capacity = tjBufSize(w, h, TJSAMP_420);
    if (capacity == static_cast<unsigned long>(-1)) return fail(tjGetErrorStr2(handle));
    std::vector<std::uint8_t> jpeg(capacity);
    unsigned char* out = jpeg.data();
    unsigned long size = capacity;
    // The pitch w * 4 matches the gapless rows of CapturedFrame. TJPF_RGBA makes the compressor
    // skip the fourth byte of each pixel.
    if (tjCompress2(handle, rgba, w, w * 4, h, TJPF_RGBA, &out, &size, TJSAMP_420, PREVIEW_JPEG_QUALITY,
                    TJFLAG_NOREALLOC) != 0) {
        return fail(tjGetErrorStr2(handle));
    }
    // tjCompress2 has set size to the bytes actually written, so the vector is trimmed to the
    // JPEG.
    jpeg.resize(size);
    return jpeg;
}

// The preview side of one frame; false when its byte count cannot hold the image.
bool encode_frame(tjhandle handle, const CapturedFrame& frame, state::RwLock<state::PreviewFrame>& slot) {
    // The checks, in order: 4 x width x height must fit in 64 bits, the vector must hold at least
    // that many bytes (extra trailing bytes are ignored), and neither side may be 0. The width
    // bound keeps the pitch 4 x width within an int, as both stbir and turbojpeg take int pitches.
    // Example: 1920x1080 needs 8,294,400 bytes.
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{4} * frame.width, std::uint64_t{frame.height}, &bytes) ||
        bytes > frame.rgba.size() || frame.width == 0 || frame.height == 0 ||
        frame.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
        frame.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    // Example: 1920x1080 gives 720x405, since 720 * 1080 / 1920 = 405.
    const PreviewSize target = preview_size(frame.width, frame.height);
    const std::uint8_t* pixels = frame.rgba.data();
    std::vector<std::uint8_t> scaled;
    // For a frame at most 720 wide, preview_size returns the frame's own size. Such a frame is
    // encoded straight from the captured bytes, without a copy.
    if (frame.width > PREVIEW_MAX_WIDTH || target.height != frame.height) {
        scaled.resize(std::size_t{4} * target.width * target.height);
        // Channels are filtered as stored (no sRGB decoding, no alpha weighting).
        const int resized = stbir_resize_uint8_generic(
            pixels, static_cast<int>(frame.width), static_cast<int>(frame.height), static_cast<int>(4 * frame.width),
            scaled.data(), static_cast<int>(target.width), static_cast<int>(target.height),
            static_cast<int>(4 * target.width), 4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
            STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
        // Returning true here, with the byte count valid, keeps the caller from adding its
        // invalid-size warning; the frame is simply not published.
        if (!resized) {
            log::warn(LOG_TARGET, "could not encode program preview", {{"error", "image resize failed"}});
            return true;
        }
        pixels = scaled.data();
    }
    auto jpeg = encode_jpeg(handle, pixels, target.width, target.height);
    if (!jpeg) {
        log::warn(LOG_TARGET, "could not encode program preview", {{"error", jpeg.error().what()}});
        return true;
    }
    // The JPEG is wrapped before taking the lock, so the write only moves a pointer. Any holder of
    // the previous shared pointer keeps those bytes.
    auto bytes_shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg));
    slot.write([&](state::PreviewFrame& preview) {
        preview.jpeg = std::move(bytes_shared);
        // The sequence stops at the maximum instead of wrapping to 0.
        if (preview.sequence != std::numeric_limits<std::uint64_t>::max()) ++preview.sequence;
    });
    return true;
}

}  // namespace

// Worked cases: 1440x1 gives 720 x round(0.5) = 720x1, with halves rounding away from zero. Width
// 0 forces the target width to 1. Then height 0 gives 0/0 = NaN, which becomes 0 and then 1. A
// positive height gives infinity, which saturates to the uint32 maximum.
PreviewSize preview_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t tw = width == 0 ? 1 : std::min(width, PREVIEW_MAX_WIDTH);
    const double th = std::round(static_cast<double>(tw) * static_cast<double>(height) / static_cast<double>(width));
    std::uint32_t h = 0;
    // Converting a double at or past the uint32 range would be undefined, so it is clamped first.
    if (th >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        h = std::numeric_limits<std::uint32_t>::max();
    } else if (th > 0.0) {  // NaN and negatives saturate to 0
        h = static_cast<std::uint32_t>(th);
    }
    return {tw, std::max(h, 1u)};
}

// recv yields nothing once the channel is closed. That is the only way the loop ends and the
// handle is released.
void encode_preview_frames(channel::Receiver<CapturedFrame> frames, state::SharedState shared,
                           channel::Sender<SpentPixels> spent) {
    // Created once per thread and reused for every frame; its destructor runs when the body
    // returns.
    const TjHandle handle(tjInitCompress());
    while (true) {
        auto frame = frames.recv();
        if (!frame) return;
        // A false result means only a bad byte count. Its buffer is still sent back below like any
        // other.
        if (!encode_frame(handle.get(), *frame, *shared.preview)) {
            log::warn(LOG_TARGET, "GPU preview frame had an invalid byte count");
        }
        (void)spent.try_send(std::move(frame->rgba));  // dropped when a spare is already waiting
    }
}

}  // namespace zinth::engine::renderer
