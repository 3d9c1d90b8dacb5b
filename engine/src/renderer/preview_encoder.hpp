#pragma once

// The encoder thread's side of the browser preview: read-back frames are scaled to at most 720
// pixels wide, encoded as JPEG and swapped into the shared preview slot.

#include "core/channel.hpp"
#include "state/shared_state.hpp"

#include <cstdint>
#include <vector>

namespace zinth::engine::renderer {

inline constexpr std::uint32_t PREVIEW_MAX_WIDTH = 720;
inline constexpr int PREVIEW_JPEG_QUALITY = 78;

// One collected image: 4 x width x height bytes, rows top to bottom without gaps, each pixel
// red, green, blue, alpha.
struct CapturedFrame {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PreviewSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PreviewSize&, const PreviewSize&) = default;
};

// At most 720 wide, the aspect kept, the height rounded half away from zero and at least 1.
PreviewSize preview_size(std::uint32_t width, std::uint32_t height);

// Pixel buffers handed back to the readback once encoded, so that the render thread reuses
// them instead of allocating (and faulting in) megabytes for every capture.
using SpentPixels = std::vector<std::uint8_t>;

// The thread body of "zinth-preview-encoder": returns once every sender is gone. Each encoded
// frame's buffer goes back over `spent` when that has room.
void encode_preview_frames(channel::Receiver<CapturedFrame> frames, state::SharedState shared,
                           channel::Sender<SpentPixels> spent = {});

}  // namespace zinth::engine::renderer
