// The project save (serialize, temporary file, rename) and the autosave's debounce under a burst.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "project/autosave.hpp"
#include "project/project.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "zinth/protocol/project_file.hpp"

namespace {

namespace fs = std::filesystem;
using zinth::protocol::ControlState;

// Sets the log filter in the environment, then reinitialises logging from it, so a benchmark can
// change the level while the program runs.
void quiet_log(const char* filter) {
    ::setenv("ZINTH_LOG", filter, 1);
    zinth::log::init_from_env();
}

void BM_SerializeDefaultState(benchmark::State& state) {
    const ControlState controls;
    for (auto _ : state) {
        std::string text = zinth::protocol::write_project_file({1, "Autosave", controls});
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_SerializeDefaultState);

void BM_SaveDefaultState(benchmark::State& state) {
    quiet_log("warn");
    const zinth::test::TempDir dir;
    const fs::path path = dir / zinth::engine::project::PROJECT_FILE_NAME;
    ControlState controls;
    for (auto _ : state) {
        if (!zinth::engine::project::save(path, controls)) state.SkipWithError("save failed");
        // The revision rises on every iteration, so each save writes a state that differs from the
        // last one.
        ++controls.revision;
    }
}
BENCHMARK(BM_SaveDefaultState);

// 1000 requests spread over about 100 ms, then the quiet period: reports how many writes it gave.
void BM_AutosaveBurstOf1000(benchmark::State& state) {
    // Info level for the project target is needed for the "project autosaved" events that the sink
    // counts. Everything else stays at warn.
    quiet_log("warn,zinth_engine::project=info");
    std::atomic<int> writes{0};
    zinth::log::set_test_sink([&](const zinth::log::Event& event) {
        if (event.message == "project autosaved") writes.fetch_add(1);
    });
    const zinth::test::TempDir dir;
    std::uint64_t revision = 0;
    int bursts = 0;
    for (auto _ : state) {
        auto autosave = zinth::engine::project::Autosave::spawn(dir / zinth::engine::project::PROJECT_FILE_NAME);
        if (!autosave) state.SkipWithError("spawn failed");
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
            ControlState controls;
            controls.revision = ++revision;
            autosave->request(std::move(controls));
            // Sleeping until an absolute time keeps the 1000 requests 100 µs apart without drift,
            // about 100 ms in all.
            std::this_thread::sleep_until(start + std::chrono::microseconds(100) * (i + 1));
        }
        // Waits until the last requested revision has been saved, so every write from the burst is
        // counted before the next iteration.
        if (!zinth::test::wait_until([&] { return autosave->metrics().saved_revision == revision; }))
            state.SkipWithError("the burst was never saved");
        ++bursts;
    }
    // writes is summed over all bursts, so dividing by the number of bursts gives the mean per
    // burst. With 3 iterations, that is the total divided by 3.
    state.counters["writes_per_burst"] = static_cast<double>(writes.load()) / bursts;
    // The sink is removed and warn is restored, so later benchmarks see neither.
    zinth::log::set_test_sink({});
    quiet_log("warn");
}
BENCHMARK(BM_AutosaveBurstOf1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
