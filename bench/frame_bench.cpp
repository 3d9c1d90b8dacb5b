// Frame benchmark: the renderer's loop in an output window for three scenes (project files in
// bench/scenes) at 1280 x 720 and 640 x 360, once every pipeline variant the scene uses is
// built. Reports the median frames per second over the run and the GPU time of each kind of
// pass (timestamp queries). At 1280 x 720 the same
// renderer runs as long again without the browser preview, in blocks of frames that alternate
// with those with it so that a drifting machine load falls on both alike, giving the preview's
// added frame time (goal: under 3 %) and the render thread's own time in the preview's calls.
// Needs a display (Xvfb).
//
//   bench_frame_bench [seconds per run, default 10] [scene directory, default bench/scenes]
//                     [runs, default all: comma-separated scene names, each optionally @WIDTHxHEIGHT]

#include "app/frame_runner.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
#include "renderer/profiler.hpp"
#include "renderer/renderer.hpp"
#include "shared_state_setup.hpp"
#include "temp_dir.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace zinth;
using namespace zinth::engine;

namespace {

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

double mean(const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

struct FrameTimes {
    double mean_ms = 0.0;
    double median_ms = 0.0;
    std::size_t frames = 0;
};

FrameTimes frame_times(const std::vector<double>& frame_ms) {
    return {mean(frame_ms), median(frame_ms), frame_ms.size()};
}

// Appends the frame-to-frame times of `frames` calls of `frame`; returns their sum in seconds.
template <class Frame>
double time_frames(Frame& frame, std::size_t frames, std::vector<double>& frame_ms) {
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    for (std::size_t i = 0; i < frames; ++i) {
        frame();
        const auto now = std::chrono::steady_clock::now();
        frame_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
    return std::chrono::duration<double>(last - start).count();
}

// The render thread's time in the preview's calls (collecting a mapping, recording the copy,
// starting a mapping).
struct PreviewCallTime {
    double total_ms = 0.0;
    double longest_ms = 0.0;  // of a single call
};

// GPU time of one pass of a frame.
struct PassTiming {
    std::string label;
    double milliseconds = 0.0;
};

// Watches the renderer: switches its preview, times the preview's calls and, once enabled,
// has every pass write GPU timestamps.
class BenchProfiler final : public renderer::FrameProfiler {
public:
    void begin_frame() override { timed_passes_.clear(); }
    void begin_pass(gpu::RenderPassDescriptor& pass) override {
        if (!timestamps_ || 2 * (timed_passes_.size() + 1) > timestamps_.count()) return;
        const auto at = static_cast<std::uint32_t>(2 * timed_passes_.size());
        pass.timestamp_writes = gpu::RenderPassTimestampWrites{timestamps_, at, at + 1};
        timed_passes_.push_back(pass.label);
    }
    void preview_call(double ms) override {
        preview_time_.total_ms += ms;
        preview_time_.longest_ms = std::max(preview_time_.longest_ms, ms);
    }
    bool preview_enabled() const override { return preview_; }

    void set_preview(bool enabled) { preview_ = enabled; }
    PreviewCallTime take_preview_call_time() { return std::exchange(preview_time_, {}); }

    Result<void> enable_pass_timing(const gpu::Device& device) {
        // Up to 8 source, 32 effect and 4 full-frame passes, two timestamps each.
        constexpr std::uint32_t PASSES = protocol::LAYER_COUNT * (1 + protocol::EFFECTS_PER_LAYER) + 4;
        ZINTH_TRY_ASSIGN(timestamps_, device.create_query_set({.label = "Zinth Pass Timestamps", .count = 2 * PASSES}));
        return ok();
    }
    // Waits for the GPU; the timestamps of the last recorded frame.
    std::vector<PassTiming> pass_timings(const gpu::Device& device) const {
        std::vector<PassTiming> out;
        if (!timestamps_) return out;
        device.poll(true);
        const std::vector<std::optional<double>> ns = timestamps_.read_nanoseconds();
        for (std::size_t i = 0; i < timed_passes_.size(); ++i) {
            if (ns[2 * i] && ns[2 * i + 1]) out.push_back({timed_passes_[i], (*ns[2 * i + 1] - *ns[2 * i]) / 1e6});
        }
        return out;
    }

private:
    bool preview_ = true;
    PreviewCallTime preview_time_;
    gpu::QuerySet timestamps_;
    std::vector<std::string> timed_passes_;
};

// Frames per block of the comparison: two captures and their collection.
constexpr std::size_t BLOCK_FRAMES = 2 * renderer::PREVIEW_CAPTURE_INTERVAL + 3;
constexpr double PREVIEW_COST_GOAL_PERCENT = 3.0;

struct PreviewComparison {
    FrameTimes off;
    PreviewCallTime calls;  // over the frames with the preview on
    std::uint64_t encoded = 0;        // JPEGs made during the comparison
};

struct RunResult {
    double median_fps = 0.0;
    FrameTimes on;  // as the engine runs, with the preview when the surface allows one
    bool preview = false;
    std::optional<PreviewComparison> comparison;
    std::map<std::string, double> pass_ms;  // median per frame, summed over passes of a kind
    std::map<std::string, int> pass_count;
    // Layer 1 switched through every generator, after the timed run and before the pass
    // timing: the longest first frame after a switch against the median frame (goal: at most
    // 2x), and the worst first frame against the next three (the switch's own cost).
    double longest_switch_ms = 0.0;
    double worst_switch_ratio = 0.0;
};

Result<RunResult> run(const fs::path& scene, int width, int height, double seconds, bool compare_preview) {
    // A missing project file would silently give the default state.
    if (!fs::is_regular_file(scene)) return fail("no scene file " + scene.string());
    const zinth::test::TempDir data;
    auto shared = zinth::test::make_shared_state(data.path(), {.initial = app::restore_controls(scene)});

    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    std::shared_ptr<GLFWwindow> window(glfwCreateWindow(width, height, "Zinth Frame Bench", nullptr, nullptr),
                                       glfwDestroyWindow);
    if (!window) return fail("could not create a window");
    ZINTH_TRY_ASSIGN(std::unique_ptr<renderer::Renderer> created, renderer::Renderer::create(window, shared));
    renderer::Renderer& r = *created;
    app::FrameRunner frames(shared, renderer::Clock::now());
    ZINTH_TRY(r.start_preview_encoder());
    BenchProfiler profiler;
    r.set_profiler(&profiler);

    auto frame = [&] {
        glfwPollEvents();
        renderer::handle_frame_outcome(r, frames.run(r));
    };
    // The variants are built off the render thread; the first frames ask for those they need.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) frame();
        r.pipelines().wait_idle();
    }

    RunResult result;
    result.preview = r.preview() != nullptr;
    std::vector<double> on_ms;
    if (compare_preview && result.preview) {
        auto sequence = [&] { return shared.preview->read([](const state::PreviewFrame& p) { return p.sequence; }); };
        const std::uint64_t sequence_before = sequence();
        (void)profiler.take_preview_call_time();
        std::vector<double> off_ms;
        double on_seconds = 0.0;
        double off_seconds = 0.0;
        while (on_seconds < seconds || off_seconds < seconds) {
            profiler.set_preview(true);
            on_seconds += time_frames(frame, BLOCK_FRAMES, on_ms);
            profiler.set_preview(false);
            off_seconds += time_frames(frame, BLOCK_FRAMES, off_ms);
        }
        PreviewComparison comparison;
        profiler.set_preview(true);
        comparison.calls = profiler.take_preview_call_time();
        comparison.encoded = sequence() - sequence_before;
        comparison.off = frame_times(off_ms);
        result.comparison = comparison;
    } else {
        for (double elapsed = 0.0; elapsed < seconds;) elapsed += time_frames(frame, 1, on_ms);
    }
    result.on = frame_times(on_ms);
    result.median_fps = result.on.median_ms > 0 ? 1000.0 / result.on.median_ms : 0.0;

    if (shared.controls->read([](const protocol::ControlState& c) { return c.layers[0].active_clip.has_value(); })) {
        for (std::string_view id : protocol::GENERATOR_IDS) {
            shared.controls->write([&](protocol::ControlState& c) { c.layers[0].active_clip = std::string(id); });
            std::vector<double> first_ms;
            std::vector<double> steady_ms;
            time_frames(frame, 1, first_ms);
            time_frames(frame, 3, steady_ms);
            result.longest_switch_ms = std::max(result.longest_switch_ms, first_ms[0]);
            result.worst_switch_ratio = std::max(result.worst_switch_ratio, first_ms[0] / median(steady_ms));
        }
    }

    // GPU time per pass kind, sampled after the timed run so the waits do not slow it.
    ZINTH_TRY(profiler.enable_pass_timing(r.device()));
    std::map<std::string, std::vector<double>> samples;
    for (int i = 0; i < 8; ++i) {
        frame();
        std::map<std::string, double> sum;
        std::map<std::string, int> count;
        for (const PassTiming& t : profiler.pass_timings(r.device())) {
            sum[t.label] += t.milliseconds;
            count[t.label] += 1;
        }
        for (auto& [label, ms] : sum) samples[label].push_back(ms);
        result.pass_count = count;
    }
    for (auto& [label, values] : samples) result.pass_ms[label] = median(values);
    r.set_profiler(nullptr);
    created.reset();
    window.reset();
    return result;
}

double added_percent(double on, double off) { return off > 0 ? 100.0 * (on - off) / off : 0.0; }

void print_comparison(const FrameTimes& on, const PreviewComparison& c) {
    std::printf("    frame time, preview on   mean %8.2f ms  median %8.2f ms  %zu frames, %llu previews\n", on.mean_ms,
                on.median_ms, on.frames, static_cast<unsigned long long>(c.encoded));
    std::printf("    frame time, preview off  mean %8.2f ms  median %8.2f ms  %zu frames\n", c.off.mean_ms,
                c.off.median_ms, c.off.frames);
    const double mean_added = added_percent(on.mean_ms, c.off.mean_ms);
    const double median_added = added_percent(on.median_ms, c.off.median_ms);
    std::printf("    preview's added cost     mean %+7.2f %%   median %+7.2f %%   goal: under %.0f %% (%s)\n",
                mean_added, median_added, PREVIEW_COST_GOAL_PERCENT,
                mean_added < PREVIEW_COST_GOAL_PERCENT ? "met" : "missed");
    const double per_frame = on.frames ? c.calls.total_ms / static_cast<double>(on.frames) : 0.0;
    std::printf("    render thread in preview calls %.3f ms per frame (%.2f %% of the mean frame), longest call %.3f ms\n",
                per_frame, on.mean_ms > 0 ? 100.0 * per_frame / on.mean_ms : 0.0, c.calls.longest_ms);
}

// Whether `only` (empty: every run) names this scene, alone or with this size.
bool selected(const std::string& only, const std::string& scene, int width, int height) {
    if (only.empty()) return true;
    const std::string sized = scene + "@" + std::to_string(width) + "x" + std::to_string(height);
    for (std::size_t start = 0; start <= only.size();) {
        const std::size_t end = std::min(only.find(',', start), only.size());
        const std::string item = only.substr(start, end - start);
        if (item == scene || item == sized) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // Not beside __FILE__: a compiler cache may make that path relative to the build directory.
    const fs::path scenes = argc > 2 ? fs::path(argv[2]) : fs::path("bench/scenes");
    const std::string only = argc > 3 ? argv[3] : "";
    setenv("ZINTH_LOG", "warn", 0);
    log::init_from_env();
    if (!glfwInit()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    struct Size {
        int width, height;
    };
    bool failed = false;
    for (Size size : {Size{1280, 720}, Size{640, 360}}) {
        const bool compare_preview = size.width == 1280;
        for (const char* scene : {"off", "default", "heavy"}) {
            if (!selected(only, scene, size.width, size.height)) continue;
            auto result = run(scenes / (std::string(scene) + ".zinth.json"), size.width, size.height, seconds,
                              compare_preview);
            if (!result) {
                std::fprintf(stderr, "%s %dx%d: %s\n", scene, size.width, size.height, result.error().report().c_str());
                failed = true;
                continue;
            }
            std::printf("%-8s %4dx%-4d median %6.1f fps over %zu frames%s\n", scene, size.width, size.height,
                        result->median_fps, result->on.frames, result->preview ? "" : " (no preview on this surface)");
            if (const auto& c = result->comparison) print_comparison(result->on, *c);
            if (result->longest_switch_ms > 0) {
                const double ratio = result->longest_switch_ms / result->on.median_ms;
                std::printf("    generator switches: longest first frame %.2f ms, %.2f x the median (goal: at most 2, %s);"
                            " at most %.2f x the three frames after it\n",
                            result->longest_switch_ms, ratio, ratio <= 2.0 ? "met" : "missed",
                            result->worst_switch_ratio);
            }
            for (const auto& [label, ms] : result->pass_ms) {
                std::printf("    %-36s x%-2d %8.2f ms\n", label.c_str(), result->pass_count[label], ms);
            }
            std::fflush(stdout);
        }
    }
    glfwTerminate();
    return failed ? 1 : 0;
}
