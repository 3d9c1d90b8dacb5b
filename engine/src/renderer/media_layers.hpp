#pragma once

// The media side of the eight layer slots: each frame the slots follow their layers' active
// clips (decoders are started and stopped) and take the newest decoded frame into their texture.

#include <vector>

#include "gpu/gpu.hpp"
#include "media/library.hpp"
#include "renderer/targets.hpp"
#include "zinth/protocol/control_state.hpp"

namespace zinth::engine::renderer {

// For each slot whose layer's active clip changed: stops its decoder, forgets readiness and, for
// a library clip, starts a decoder. A missing clip ("requested media clip is missing") or a
// decoder that cannot be created ("could not create video decoder") is told once per change.
void sync_media_sources(MediaLayers& slots, const std::vector<protocol::LayerState>& layers,
                        const media::MediaLibrary& library);

// Uploads the newest waiting frame of every slot; a slot whose frame size changed gets a new
// "Live Media Texture" first. True when a texture was replaced, so that the media bind group
// must be built again.
bool upload_media_frames(MediaLayers& slots, const gpu::Device& device, const gpu::Queue& queue);

}  // namespace zinth::engine::renderer
