/*
 * Builds the renderer's pipelines and keeps specialised variants coming from a background thread.
 * create compiles each family's modules, layout and general pipeline, plus the blit pipeline, on
 * the calling thread, then queues the prebuild keys and starts the builder. The render thread asks
 * through get, which returns a built variant or else the general pipeline while queuing the key.
 * The builder pops keys under mutex_, compiles without holding the lock and posts results to
 * built_, which collect moves into variants_. begin_frame and trim bound the on-demand variants by
 * least recent use and drop queued requests that no recent frame wants.
 */
#include "renderer/pipelines.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"
#include "renderer/log_target.hpp"

#include "blit_frag.spv.h"
#include "composite_frag.spv.h"
#include "effects_frag.spv.h"
#include "fullscreen_vert.spv.h"
#include "hdr_post_frag.spv.h"
#include "sources_frag.spv.h"
#include "sources_vert.spv.h"

#include <algorithm>
#include <string>
#include <utility>

namespace zinth::engine::renderer {

namespace {

// What make_family needs for one family: its labels, its fragment SPIR-V and the family it fills.
struct FamilySource {
    PipelineFamily family;
    const char* module_label;
    const char* layout_label;
    std::span<const std::uint32_t> spirv;
    std::span<const std::uint32_t> vertex_spirv = {};  // the covering triangle's when empty
};

}  // namespace

Result<void> unless_stopped(const std::stop_token& stop) {
    if (stop.stop_requested()) return fail("renderer set-up stopped");
    return ok();
}

Result<std::unique_ptr<PipelineSet>> PipelineSet::create(const gpu::Device& device, const PipelineLayouts& layouts,
                                                         gpu::TextureFormat surface_format,
                                                         std::vector<PipelineKey> prebuild,
                                                         const std::stop_token& stop) {
    ZINTH_TRY(unless_stopped(stop));
    // Plain new, since the constructor is private and make_unique cannot reach it.
    std::unique_ptr<PipelineSet> set(new PipelineSet());
    // Kept so that the builder thread can compile variants long after create returns.
    set->device_ = device;
    ZINTH_TRY_ASSIGN(set->vertex_, device.create_shader_module({"Zinth Fullscreen Triangle", fullscreen_vert_spv}));
    ZINTH_TRY_ASSIGN(set->cache_, device.create_pipeline_cache("Zinth Pipeline Cache"));

    // The family's modules and layout stay in families_ so that descriptor can rebuild any variant
    // of it later; its general pipeline is simply the descriptor of general_pipeline(family).
    auto make_family = [&](const FamilySource& source, std::vector<gpu::BindGroupLayout> groups,
                           gpu::TextureFormat format) -> Result<void> {
        ZINTH_TRY(unless_stopped(stop));
        ZINTH_TRY_ASSIGN(gpu::ShaderModule module, device.create_shader_module({source.module_label, source.spirv}));
        // The shared covering-triangle module unless the family brings its own vertex SPIR-V,
        // which only Source does here.
        gpu::ShaderModule vertex_module = set->vertex_;
        if (!source.vertex_spirv.empty()) {
            ZINTH_TRY_ASSIGN(vertex_module, device.create_shader_module(
                                                {std::string(source.module_label) + " Vertex", source.vertex_spirv}));
        }
        ZINTH_TRY_ASSIGN(gpu::PipelineLayout layout, device.create_pipeline_layout({source.layout_label, std::move(groups)}));
        // Filled before the general pipeline is built, because descriptor reads the family back
        // out of families_.
        Family& family = set->families_[source.family];
        family = {std::move(vertex_module), std::move(module), std::move(layout), format, {}};
        ZINTH_TRY_ASSIGN(family.general, device.create_render_pipeline(set->descriptor(general_pipeline(source.family))));
        return ok();
    };
    // Source, Effect and Composite draw into Rgba16Float targets; only Post and blit write the
    // surface format.
    const gpu::TextureFormat hdr = gpu::TextureFormat::Rgba16Float;
    ZINTH_TRY(make_family({PipelineFamily::Source, "Zinth Sources", "Zinth Source Pipeline Layout", sources_frag_spv,
                           sources_vert_spv},
                          {layouts.frame, layouts.media}, hdr));
    ZINTH_TRY(make_family({PipelineFamily::Effect, "Zinth Sequential Effects", "Zinth Effect Pipeline Layout",
                           effects_frag_spv},
                          {layouts.frame, layouts.effect_input}, hdr));
    ZINTH_TRY(make_family({PipelineFamily::Composite, "Zinth Layer Composite", "Zinth Composite Pipeline Layout",
                           composite_frag_spv},
                          {layouts.frame, layouts.processed_layers}, hdr));
    ZINTH_TRY(make_family({PipelineFamily::Post, "Zinth HDR Post", "Zinth HDR Post Pipeline Layout", hdr_post_frag_spv},
                          {layouts.frame, layouts.effect_input}, surface_format));

    ZINTH_TRY(unless_stopped(stop));
    ZINTH_TRY_ASSIGN(const gpu::ShaderModule blit_module,
                     device.create_shader_module({"Program Blit Shader", blit_frag_spv}));
    ZINTH_TRY_ASSIGN(const gpu::PipelineLayout blit_layout,
                     device.create_pipeline_layout({"Program Blit Pipeline Layout", {layouts.blit}}));
    ZINTH_TRY_ASSIGN(set->blit_, device.create_render_pipeline({.label = "Program Blit Pipeline",
                                                                .layout = blit_layout,
                                                                .vertex = {set->vertex_, "main", {}},
                                                                .fragment = {blit_module, "main", {}},
                                                                .color_format = surface_format,
                                                                .cache = set->cache_}));

    ZINTH_TRY(unless_stopped(stop));
    // Each prebuilt key gets a request entry, so get sees it as pending and collects, and is
    // marked built ahead, so neither trim nor begin_frame ever drops it.
    for (PipelineKey& key : prebuild) {
        set->requested_[key] = {};
        set->built_ahead_.insert(key);
        set->queue_.push_back(std::move(key));
    }
    // Started last, once the queue is filled. The thread holds a raw pointer to the set, which the
    // destructor covers by joining it.
    ZINTH_TRY_ASSIGN_CONTEXT(
        set->builder_,
        spawn_named("zinth-pipeline-builder", [s = set.get()](std::stop_token stop) { s->run_builder(stop); }),
        "spawn pipeline builder");
    return set;
}

PipelineSet::~PipelineSet() {
    // The stop request wakes the builder's wait on wake_ through its stop token; a compile in
    // progress still runs to its end before join returns.
    builder_.request_stop();
    if (builder_.joinable()) builder_.join();
}

std::vector<gpu::SpecializationConstant> specialization_constants(const PipelineKey& key) {
    std::vector<gpu::SpecializationConstant> constants;
    // Each value goes in as uint32 keeping its bits, so -1 becomes 0xFFFFFFFF.
    for (const SpecializedConstant& c : key.constants) constants.push_back({c.id, static_cast<std::uint32_t>(c.value)});
    return constants;
}

gpu::RenderPipelineDescriptor PipelineSet::descriptor(const PipelineKey& key) const {
    // at throws for a family that create did not make; create makes all four.
    const Family& family = families_.at(key.family);
    return {.label = pipeline_label(key),
            .layout = family.layout,
            .vertex = {family.vertex, "main", {}},
            .fragment = {family.fragment, "main", specialization_constants(key)},
            .color_format = family.format,
            .cache = cache_};
}

// Holds mutex_ except while compiling, so the render thread can queue and collect meanwhile. A
// failed build is still posted, as an empty pipeline, so that collect marks its request done and
// get stops queuing it again.
void PipelineSet::run_builder(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        // The stop-aware wait also returns on a stop request with keys still queued, hence the
        // separate check.
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (stop.stop_requested()) return;
        PipelineKey key = std::move(queue_.front());
        queue_.pop_front();
        // Lets wait_idle tell an empty queue from a compile still in hand.
        building_ = true;
        lock.unlock();
        auto built = device_.create_render_pipeline(descriptor(key));
        if (!built) {
            log::warn(LOG_TARGET, "could not build pipeline variant; the general pipeline serves",
                      {{"pipeline", pipeline_label(key)}, {"error", built.error().what()}});
        }
        lock.lock();
        built_.emplace_back(std::move(key), built ? std::move(*built) : gpu::RenderPipeline{});
        building_ = false;
        built_signal_.notify_all();
        // idle_ fires only once the queue is drained; wait_idle also checks that building_ is
        // false.
        if (queue_.empty()) idle_.notify_all();
    }
}

// Swaps built_ out under the lock and does the map work without it. Every finished key is marked
// done, failed or not; only real pipelines become variants, stamped with the current frame and
// queued in new_variants_ for their first draw.
void PipelineSet::collect() {
    std::vector<std::pair<PipelineKey, gpu::RenderPipeline>> built;
    {
        std::lock_guard lock(mutex_);
        built.swap(built_);
    }
    for (auto& [key, pipeline] : built) {
        requested_[key].done = true;
        if (!pipeline) continue;
        new_variants_.emplace_back(key.family, pipeline);
        const bool ahead = built_ahead_.contains(key);
        if (!ahead) ++on_demand_;
        variants_.emplace(std::move(key), Variant{std::move(pipeline), frame_, ahead});
    }
    trim();
}

// Each round scans for the oldest last_used among on-demand variants not used this frame. E.g.
// limit 2 with three on-demand variants last used in frames 3, 5 and the current 6: the frame-3
// one goes and on_demand_ falls to 2. Erasing its request as well makes a later get queue it as
// new.
void PipelineSet::trim() {
    while (on_demand_ > limit_) {
        auto oldest = variants_.end();
        for (auto it = variants_.begin(); it != variants_.end(); ++it) {
            const Variant& v = it->second;
            if (v.built_ahead || v.last_used == frame_) continue;
            if (oldest == variants_.end() || v.last_used < oldest->second.last_used) oldest = it;
        }
        if (oldest == variants_.end()) return;  // all in this frame's hands
        requested_.erase(oldest->first);
        variants_.erase(oldest);
        --on_demand_;
    }
}

void PipelineSet::begin_frame() {
    // Incremented first, so variants stamped last frame no longer count as in this frame's hands
    // and may be trimmed.
    ++frame_;
    trim();
    // A variant that the last frame did not ask for is not built: asked for again, it is queued
    // again. Otherwise changes faster than the builder would leave it building looks long gone.
    std::lock_guard lock(mutex_);
    std::erase_if(queue_, [&](const PipelineKey& key) {
        if (built_ahead_.contains(key)) return false;
        const auto request = requested_.find(key);
        // Each queued key not built ahead has a request from queue_first, so the lookup is not
        // checked. With frame_ now 10, a key asked in frame 9 stays queued and one last asked in
        // frame 8 is dropped.
        if (request->second.asked + 1 >= frame_) return false;
        requested_.erase(request);
        return true;
    });
}

void PipelineSet::limit_on_demand_variants(std::size_t limit) {
    // Applied at once, so a lower limit lets go of the surplus now.
    limit_ = limit;
    trim();
}

const gpu::RenderPipeline& PipelineSet::use(Variant& variant) {
    variant.last_used = frame_;
    return variant.pipeline;
}

const gpu::RenderPipeline& PipelineSet::general(PipelineFamily family) const { return families_.at(family).general; }

// A general key never queues. A built variant is stamped and returned; a pending request first
// collects, so a variant finished since the last collect is used at once; otherwise the key is
// queued again and the general pipeline stands in.
const gpu::RenderPipeline& PipelineSet::get(const PipelineKey& key) {
    if (key.general()) return general(key.family);
    if (auto found = variants_.find(key); found != variants_.end()) return use(found->second);
    if (const auto request = requested_.find(key); request != requested_.end() && !request->second.done) {
        collect();
        if (auto found = variants_.find(key); found != variants_.end()) return use(found->second);
    }
    queue_first(key);
    return general(key.family);
}

void PipelineSet::queue_first(const PipelineKey& key) {
    // try_emplace keeps an existing request's done flag and only refreshes when it was asked.
    auto [request, added] = requested_.try_emplace(key);
    request->second.asked = frame_;
    if (request->second.done) return;  // built, or its build failed
    {
        // Wanted now: ahead of the variants built in advance. A key neither new nor queued is
        // the one in hand.
        std::lock_guard lock(mutex_);
        const auto queued = std::find(queue_.begin(), queue_.end(), key);
        const bool was_queued = queued != queue_.end();
        if (was_queued) queue_.erase(queued);
        if (added || was_queued) queue_.push_front(key);
    }
    // Notified after the lock is released; the builder's predicate checks the queue again either
    // way.
    wake_.notify_one();
}

Result<void> PipelineSet::build_first(std::vector<PipelineKey> keys, const std::stop_token& stop) {
    collect();
    // General keys have nothing to build and built variants nothing to wait for; an empty list
    // makes the wait return at once.
    std::erase_if(keys, [&](const PipelineKey& key) { return key.general() || variants_.contains(key); });
    // Backwards, so that they stand at the front in their own order.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) queue_first(*key);
    // A key counts as finished once collected as done, or while it still sits in built_
    // uncollected; the predicate runs with mutex_ held, so reading built_ is guarded.
    const auto finished = [&](const PipelineKey& key) {
        if (requested_.at(key).done) return true;
        return std::any_of(built_.begin(), built_.end(), [&](const auto& build) { return build.first == key; });
    };
    bool all_finished = false;
    {
        std::unique_lock lock(mutex_);
        // Returns false when the stop comes before every key finished; unless_stopped then yields
        // the stop error.
        all_finished = built_signal_.wait(lock, stop, [&] { return std::all_of(keys.begin(), keys.end(), finished); });
    }
    // Collected even after a stop, so the variants finished so far are in variants_ when this
    // returns.
    collect();
    if (!all_finished) return unless_stopped(stop);
    return ok();
}

std::optional<std::pair<PipelineFamily, gpu::RenderPipeline>> PipelineSet::take_new_variant() {
    // Collects first, so a build that just finished can be handed out in this call; new variants
    // leave in the order they were collected.
    collect();
    if (new_variants_.empty()) return std::nullopt;
    auto oldest = std::move(new_variants_.front());
    new_variants_.pop_front();
    return oldest;
}

bool PipelineSet::ready(const PipelineKey& key) {
    collect();
    return key.general() || variants_.contains(key);
}

void PipelineSet::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !building_; });
}

}  // namespace zinth::engine::renderer
