// Frame benchmark: the renderer's loop in an output window for three scenes (project files in
// bench/scenes) at 1280 x 720 and 640 x 360. Reports the median frames per second over the
// run and the GPU time of each kind of pass (timestamp queries). Needs a display (Xvfb).
//
//   bench_frame_bench [seconds per run, default 10] [scene directory]

#include "app/startup.hpp"
#include "core/log.hpp"
#include "media/library.hpp"
#include "project/autosave.hpp"
#include "renderer/renderer.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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

struct RunResult {
    double median_fps = 0.0;
    std::size_t frames = 0;
    std::map<std::string, double> pass_ms;  // median per frame, summed over passes of a kind
    std::map<std::string, int> pass_count;
};

Result<RunResult> run(const fs::path& scene, int width, int height, double seconds) {
    const fs::path data = fs::temp_directory_path() / ("zinth-bench-" + std::to_string(::getpid()));
    fs::create_directories(data);
    auto autosave = project::Autosave::spawn(data / "Autosave.zinth.json", std::chrono::hours(1));
    if (!autosave) return fail(autosave.error());
    auto library = media::MediaLibrary::open(data);
    if (!library) return fail(library.error());
    auto shared = state::SharedState::create(app::restore_controls(scene), std::move(*autosave), std::move(*library));

    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    std::shared_ptr<GLFWwindow> window(glfwCreateWindow(width, height, "Zinth Frame Bench", nullptr, nullptr),
                                       glfwDestroyWindow);
    if (!window) return fail("could not create a window");
    auto created = renderer::Renderer::create(window, shared);
    if (!created) return fail(created.error());
    renderer::Renderer& r = **created;

    auto frame = [&] {
        glfwPollEvents();
        renderer::handle_frame_outcome(r, r.render());
    };
    for (int i = 0; i < 3; ++i) frame();  // first frames compile shader variants

    RunResult result;
    std::vector<double> frame_seconds;
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    while (std::chrono::duration<double>(last - start).count() < seconds) {
        frame();
        const auto now = std::chrono::steady_clock::now();
        frame_seconds.push_back(std::chrono::duration<double>(now - last).count());
        last = now;
    }
    result.frames = frame_seconds.size();
    const double median_frame = median(frame_seconds);
    result.median_fps = median_frame > 0 ? 1.0 / median_frame : 0.0;

    // GPU time per pass kind, sampled after the timed run so the waits do not slow it.
    if (auto timing = r.enable_pass_timing(); !timing) return fail(timing.error());
    std::map<std::string, std::vector<double>> samples;
    for (int i = 0; i < 8; ++i) {
        frame();
        std::map<std::string, double> sum;
        std::map<std::string, int> count;
        for (const renderer::PassTiming& t : r.pass_timings()) {
            sum[t.label] += t.milliseconds;
            count[t.label] += 1;
        }
        for (auto& [label, ms] : sum) samples[label].push_back(ms);
        result.pass_count = count;
    }
    for (auto& [label, values] : samples) result.pass_ms[label] = median(values);
    created->reset();
    window.reset();
    std::error_code ignored;
    fs::remove_all(data, ignored);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const fs::path scenes = argc > 2 ? fs::path(argv[2]) : fs::path(__FILE__).parent_path() / "scenes";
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
        for (const char* scene : {"off", "default", "heavy"}) {
            auto result = run(scenes / (std::string(scene) + ".zinth.json"), size.width, size.height, seconds);
            if (!result) {
                std::fprintf(stderr, "%s %dx%d: %s\n", scene, size.width, size.height, result.error().report().c_str());
                failed = true;
                continue;
            }
            std::printf("%-8s %4dx%-4d median %6.1f fps over %zu frames\n", scene, size.width, size.height,
                        result->median_fps, result->frames);
            for (const auto& [label, ms] : result->pass_ms) {
                std::printf("    %-36s x%-2d %8.2f ms\n", label.c_str(), result->pass_count[label], ms);
            }
            std::fflush(stdout);
        }
    }
    glfwTerminate();
    return failed ? 1 : 0;
}
