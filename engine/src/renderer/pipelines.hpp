#pragma once

// The renderer's pipelines: the five general ones, built at once, and the specialised variants
// of the frame plan, built on a thread of their own through a pipeline cache so that no frame
// waits for a shader compile. Until its variant exists a pass uses the general pipeline.
// Each variant has its own machine code on the CPU device, so those built on demand are
// bounded: beyond MAX_ON_DEMAND_VARIANTS the least recently used one goes.

#include "core/error.hpp"
#include "gpu/gpu.hpp"
#include "renderer/frame_plan.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

namespace zinth::engine::renderer {

// Variants built on demand that are kept: enough for a show that cycles through a handful of
// looks, each with its composite and its layers' folded or modulated draws. The general
// pipelines and the variants built ahead are kept besides, for good.
inline constexpr std::size_t MAX_ON_DEMAND_VARIANTS = 64;

// The key's constants as the fragment stage takes them, each at its id (an int's bits).
std::vector<gpu::SpecializationConstant> specialization_constants(const PipelineKey& key);

// The layouts of the four families, group 0 first.
struct PipelineLayouts {
    gpu::BindGroupLayout frame;
    gpu::BindGroupLayout media;
    gpu::BindGroupLayout effect_input;
    gpu::BindGroupLayout processed_layers;
    gpu::BindGroupLayout blit;
};

// "renderer set-up stopped" once a stop is requested on `stop`: the renderer's build checks it
// between its steps, since one step (a pipeline compiled on the CPU device) cannot be broken off.
Result<void> unless_stopped(const std::stop_token& stop);

class PipelineSet {
public:
    // Builds the general pipelines on this thread and starts the builder thread with
    // `prebuild` queued. A stop requested on `stop` ends the build before the next pipeline
    // (unless_stopped).
    static Result<std::unique_ptr<PipelineSet>> create(const gpu::Device& device, const PipelineLayouts& layouts,
                                                       gpu::TextureFormat surface_format,
                                                       std::vector<PipelineKey> prebuild,
                                                       const std::stop_token& stop = {});
    // Stops the builder after the build in hand.
    ~PipelineSet();
    PipelineSet(const PipelineSet&) = delete;
    PipelineSet& operator=(const PipelineSet&) = delete;

    // Starts a frame. A variant that `get` hands out stays held until a later frame begins, so
    // what a frame holds stays valid while it records; one let go is destroyed only once the
    // frames in flight that drew with it have finished (the gpu layer's deferred release).
    void begin_frame();

    // The key's pipeline when it is built; otherwise the family's general pipeline, and the
    // key goes to the front of the builder's queue.
    const gpu::RenderPipeline& get(const PipelineKey& key);
    const gpu::RenderPipeline& general(PipelineFamily family) const;
    const gpu::RenderPipeline& blit() const { return blit_; }

    // The oldest built variant that has not been drawn yet. The CPU device compiles a
    // pipeline's shader for good on its first draw, so the render graph gives each one a
    // one-pixel draw, one per frame: a frame's work cannot be cut short once submitted, and a
    // frame that carried every variant built meanwhile would hold a stop or a close for seconds.
    std::optional<std::pair<PipelineFamily, gpu::RenderPipeline>> take_new_variant();

    // Puts the keys' variants first in the builder's queue and waits until each is built or has
    // failed; a stop requested on `stop` ends the wait ("renderer set-up stopped").
    Result<void> build_first(std::vector<PipelineKey> keys, const std::stop_token& stop);

    // Whether the key's variant is ready (collecting finished builds); for tests and benchmarks.
    bool ready(const PipelineKey& key);
    // Waits until the builder's queue is empty; for tests and benchmarks.
    void wait_idle();
    // The variants built on demand held now, and a bound other than MAX_ON_DEMAND_VARIANTS on
    // them; for tests.
    std::size_t on_demand_variants() const { return on_demand_; }
    void limit_on_demand_variants(std::size_t limit);

private:
    struct Family {
        gpu::ShaderModule vertex;
        gpu::ShaderModule fragment;
        gpu::PipelineLayout layout;
        gpu::TextureFormat format = gpu::TextureFormat::Rgba16Float;
        gpu::RenderPipeline general;
    };

    struct Variant {
        gpu::RenderPipeline pipeline;
        std::uint64_t last_used = 0;  // the frame that last asked for it
        bool built_ahead = false;     // never let go
    };

    PipelineSet() = default;
    gpu::RenderPipelineDescriptor descriptor(const PipelineKey& key) const;
    const gpu::RenderPipeline& use(Variant& variant);
    void collect();
    // Queues the key at the front unless it is built, or queued or in hand already.
    void queue_first(const PipelineKey& key);
    // Lets go of the least recently used variants built on demand beyond the bound, never one
    // handed out in this frame.
    void trim();
    void run_builder(const std::stop_token& stop);

    gpu::Device device_;
    gpu::ShaderModule vertex_;
    gpu::PipelineCache cache_;
    std::map<PipelineFamily, Family> families_;
    gpu::RenderPipeline blit_;

    // Render thread only.
    std::map<PipelineKey, Variant> variants_;
    struct Request {
        bool done = false;       // built or failed
        std::uint64_t asked = 0;  // the frame that last asked for it
    };
    // Forgotten when its variant is let go, or when no frame asks for it before it is built.
    std::map<PipelineKey, Request> requested_;
    std::set<PipelineKey> built_ahead_;
    std::deque<std::pair<PipelineFamily, gpu::RenderPipeline>> new_variants_;
    std::uint64_t frame_ = 0;
    std::size_t on_demand_ = 0;
    std::size_t limit_ = MAX_ON_DEMAND_VARIANTS;

    // Shared with the builder.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    std::condition_variable_any built_signal_;  // a build finished
    std::deque<PipelineKey> queue_;
    std::vector<std::pair<PipelineKey, gpu::RenderPipeline>> built_;
    bool building_ = false;
    std::jthread builder_;
};

}  // namespace zinth::engine::renderer
