/*
 * Keeps the layer slots' decoders and textures in step with the layers' active clips.
 * sync_media_sources runs first: it touches a slot only when its clip id changes, resetting the
 * decoder and readiness and starting a decoder for a library clip. upload_media_frames then drains
 * each running decoder, keeps the newest frame, rebuilds the slot's texture when the frame's size
 * differs and writes the pixels. The slot fields clip_id, decoder, ready, texture, width and
 * height are the state the two functions share.
 */
#include "renderer/media_layers.hpp"

#include <optional>
#include <span>
#include <utility>

#include "core/log.hpp"
#include "renderer/log_target.hpp"

namespace zinth::engine::renderer {
namespace {

// Every frame waiting in the channel; only the newest is kept.
std::optional<media::DecodedFrame> newest_frame(media::VideoDecoder& decoder) {
    // Draining the whole channel discards older frames, so the upload shows the latest decode and
    // the channel does not stay full.
    std::optional<media::DecodedFrame> newest;
    while (auto frame = decoder.frames.try_recv()) newest = std::move(*frame);
    return newest;
}

}  // namespace

void sync_media_sources(MediaLayers& slots, const std::vector<protocol::LayerState>& layers,
                        const media::MediaLibrary& library) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        MediaLayerRuntime& slot = slots[i];
        // Slots beyond the layer list ask for no clip, so any decoder they still run is stopped
        // below.
        std::optional<std::string> requested = i < layers.size() ? layers[i].active_clip : std::nullopt;
        // An unchanged request leaves the running decoder and its readiness alone; two empty
        // optionals also compare equal here.
        if (requested == slot.clip_id) continue;

        // The texture keeps the previous clip's last frame and size until a new frame comes.
        slot.decoder.reset();
        slot.clip_id = requested;
        slot.ready = false;
        // A generator code needs no decoder, and an empty request leaves the slot cleared, with
        // ready false.
        if (!requested || protocol::generator_code(*requested)) continue;

        // Logs count layers from one: slot 0 is layer 1.
        const std::uint64_t layer = i + 1;
        auto clip = library.find(*requested);
        if (!clip) {
            log::warn(LOG_TARGET, "requested media clip is missing", {{"clip_id", *requested}, {"layer", layer}});
            continue;
        }
        auto decoder = media::VideoDecoder::spawn(*clip);
        if (!decoder) {
            log::error(LOG_TARGET, "could not create video decoder",
                       {{"error", decoder.error().what()}, {"clip_id", *requested}, {"layer", layer}});
            continue;
        }
        slot.decoder.emplace(std::move(*decoder));
    }
}

bool upload_media_frames(MediaLayers& slots, const gpu::Device& device, const gpu::Queue& queue) {
    bool replaced = false;
    for (MediaLayerRuntime& slot : slots) {
        if (!slot.decoder) continue;
        std::optional<media::DecodedFrame> frame = newest_frame(*slot.decoder);
        if (!frame) continue;
        // Only a size change replaces the texture. If creating it fails, the upload is skipped, so
        // pixels are never written into a texture of the old size; width and height stay old, so
        // the next frame tries again.
        if (frame->width != slot.width || frame->height != slot.height) {
            auto texture = device.create_texture({.label = "Live Media Texture",
                                                  .width = frame->width,
                                                  .height = frame->height,
                                                  .format = gpu::TextureFormat::Rgba8UnormSrgb,
                                                  .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
            if (!texture) {
                log::error(LOG_TARGET, "could not create media texture", {{"error", texture.error().what()}});
                continue;
            }
            slot.texture = std::move(*texture);
            slot.width = frame->width;
            slot.height = frame->height;
            replaced = true;
        }
        // Rows are tightly packed at four bytes per pixel: a 1920-wide frame gives 7680 bytes per
        // row.
        queue.write_texture(slot.texture, std::as_bytes(std::span(frame->pixels)), 4 * frame->width);
        slot.ready = true;
    }
    return replaced;
}

}  // namespace zinth::engine::renderer
