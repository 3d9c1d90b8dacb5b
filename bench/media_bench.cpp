// The library's sort: what rescan does with the clips it found, and one import into a full list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "media/library.hpp"

namespace {

using zinth::protocol::MediaClip;

// Stems cycle over 10 entries and numbers over 100, so the names mix cases, accents and non-Latin
// scripts. Ids are pseudo-random, e.g. i = 0 gives 7007021 % 99991 = 7651.
std::vector<MediaClip> hundred_clips() {
    const char* stems[] = {"Intro Loop", "été", "Ωmega", "BETA", "alpha", "Zed", "ΣΑΣ", "İstanbul",
                           "drum_fill", "Čelo"};
    std::vector<MediaClip> clips;
    for (int i = 0; i < 100; ++i) {
        MediaClip clip;
        clip.id = "clip-" + std::to_string(1000003 * (i + 7) % 99991);
        clip.name = std::string(stems[(i * 7) % 10]) + " " + std::to_string((i * 37) % 100) + ".mp4";
        clip.path = "/data/Media/" + clip.id + "--" + clip.name;
        clip.codec = "h264";
        clip.thumbnail_url = "/media/thumbnails/" + clip.id + ".jpg";
        clips.push_back(std::move(clip));
    }
    return clips;
}

void BM_Sort100Clips(benchmark::State& state) {
    const std::vector<MediaClip> listed = hundred_clips();
    for (auto _ : state) {
        // Each iteration sorts a fresh copy, so every run starts from the same unsorted order.
        std::vector<MediaClip> clips = listed;
        zinth::engine::media::sort_clips(clips);
        benchmark::DoNotOptimize(clips.data());
    }
}
BENCHMARK(BM_Sort100Clips);

// Measures the vector copy alone. Subtracting this from BM_Sort100Clips leaves the cost of
// sort_clips itself.
void BM_CopyOnly100Clips(benchmark::State& state) {
    const std::vector<MediaClip> listed = hundred_clips();
    for (auto _ : state) {
        std::vector<MediaClip> clips = listed;
        benchmark::DoNotOptimize(clips.data());
    }
}
BENCHMARK(BM_CopyOnly100Clips);

}  // namespace

BENCHMARK_MAIN();
