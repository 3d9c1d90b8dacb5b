// A show that never repeats a look, against the real engine program: eight visible generator
// layers, and one control session that sends random blend, effect and generator changes (20
// a second) for a while. Every new look may need new pipeline variants; the engine's resident
// memory should level off once its variants are at their bound. Reports the resident memory
// (VmRSS) halfway through (settled), at the end, and the growth in between per minute, with a
// sample every 30 s, for this build and, when given, another engine program, alternately
// (other first).
//
// Needs a display (Xvfb).
//
//   bench_variant_soak [seconds per run, default 180] [other engine] [runs each, default 1]

#include "engine_process.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"
#include "zinth/protocol/control_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zinth::test::EngineProcess;
namespace protocol = zinth::protocol;

namespace {

constexpr auto COMMAND_PERIOD = std::chrono::milliseconds(50);
constexpr auto SAMPLE_PERIOD = std::chrono::seconds(5);

// The resident set of a process in MiB; none once it has gone.
std::optional<double> rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return std::nullopt;
}

template <class Enum>
std::string random_name(std::mt19937& rng) {
    const auto& names = protocol::EnumTraits<Enum>::names;
    return std::string(names.at(rng() % names.size()));
}

std::string command(const std::string& body) { return R"({"type":"command","command":)" + body + "}"; }

// The performer: random changes, with each layer's effect ids followed as the engine gives them
// (one above the layer's largest).
class Performer {
public:
    explicit Performer(unsigned seed) : rng_(seed) {}

    std::vector<std::string> set_up() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < protocol::LAYER_COUNT; ++i) {
            const std::string layer = std::to_string(i);
            out.push_back(command(R"(["launch_clip",)" + layer + R"(,")" +
                                  std::string(protocol::GENERATOR_IDS[i]) + R"("])"));
            out.push_back(command(R"(["set_layer_opacity",)" + layer + ",0.7]"));
            out.push_back(command(R"(["set_layer_bus",)" + layer + R"(,"off"])"));
        }
        return out;
    }

    std::string next() {
        const std::size_t i = rng_() % protocol::LAYER_COUNT;
        const std::string layer = std::to_string(i);
        std::vector<std::uint32_t>& ids = effects_[i];
        const unsigned pick = rng_() % 4;
        if (pick < 2) return command(R"(["set_layer_blend",)" + layer + R"(,")" + random_name<protocol::BlendMode>(rng_) + R"("])");
        if (pick == 2)
            return command(R"(["launch_clip",)" + layer + R"(,")" +
                           std::string(protocol::GENERATOR_IDS[rng_() % protocol::GENERATOR_IDS.size()]) + R"("])");
        if (ids.size() < protocol::EFFECTS_PER_LAYER && (ids.empty() || rng_() % 3 != 0)) {
            ids.push_back(ids.empty() ? 1 : *std::max_element(ids.begin(), ids.end()) + 1);
            return command(R"(["add_layer_effect",)" + layer + R"(,")" + random_name<protocol::EffectKind>(rng_) + R"("])");
        }
        if (rng_() % 2 == 0) {
            const std::uint32_t id = ids[rng_() % ids.size()];
            return command(R"(["set_layer_effect_modulation",)" + layer + "," + std::to_string(id) + R"(,")" +
                           random_name<protocol::ModulationSource>(rng_) + R"(",0.5])");
        }
        const auto gone = ids.begin() + static_cast<std::ptrdiff_t>(rng_() % ids.size());
        const std::uint32_t id = *gone;
        ids.erase(gone);
        return command(R"(["remove_layer_effect",)" + layer + "," + std::to_string(id) + "]");
    }

private:
    std::mt19937 rng_;
    std::vector<std::uint32_t> effects_[protocol::LAYER_COUNT];
};

struct Soak {
    std::vector<double> every_30_s;  // MiB
    double settled_mib = 0.0;  // after the first half
    double end_mib = 0.0;
    double peak_mib = 0.0;
    double minutes_after_settling = 0.0;
    std::uint64_t commands = 0;
};

// Reads whatever the engine has sent so far, so that the session never falls behind.
void drain(zinth::test::WsClient& session) {
    while (session.bytes_waiting() > 0) session.read();
}

std::optional<Soak> soak(const fs::path& program, double seconds, unsigned seed) {
    const zinth::test::TempDir dir;
    fs::create_directories(dir.path() / "ui");
    std::ofstream(dir.path() / "ui" / "index.html") << "<!doctype html>";
    std::uint16_t port = 0;
    EngineProcess engine = zinth::test::start_serving(dir.path() / "data", [&](std::uint16_t picked) {
        port = picked;
        return EngineProcess(dir.path(), dir.path(),
                             {{"ZINTH_DATA_DIR", (dir.path() / "data").string()},
                              {"ZINTH_UI_DIR", (dir.path() / "ui").string()},
                              {"ZINTH_PORT", std::to_string(port)},
                              {"ZINTH_OSC_BIND", "127.0.0.1:0"}},
                             program);
    });
    std::optional<zinth::test::WsClient> session;
    if (engine.wait_for_output("control server listening")) session = zinth::test::WsClient::connect(port);
    if (!session) {
        std::fprintf(stderr, "%s: no control session\n%s", program.c_str(), engine.err().c_str());
        return std::nullopt;
    }
    Performer performer(seed);
    for (const std::string& c : performer.set_up()) session->send_text(c);

    Soak result;
    const auto start = Clock::now();
    // Under load the bound fills in about 90 s.
    const auto settle_at = start + std::chrono::duration<double>(seconds / 2.0);
    const auto end = start + std::chrono::duration<double>(seconds);
    auto next_sample = start;
    auto next_command = start;
    bool settled = false;
    while (Clock::now() < end) {
        const auto now = Clock::now();
        if (now >= next_command) {
            session->send_text(performer.next());
            ++result.commands;
            next_command += COMMAND_PERIOD;
        }
        drain(*session);
        if (now >= next_sample) {
            const auto rss = rss_mib(engine.pid());
            if (!rss) {
                std::fprintf(stderr, "%s: the engine ended\n%s", program.c_str(), engine.err().c_str());
                return std::nullopt;
            }
            result.peak_mib = std::max(result.peak_mib, *rss);
            if (now - start >= result.every_30_s.size() * std::chrono::seconds(30)) result.every_30_s.push_back(*rss);
            if (!settled && now >= settle_at) {
                result.settled_mib = *rss;
                settled = true;
            }
            result.end_mib = *rss;
            next_sample += SAMPLE_PERIOD;
        }
        std::this_thread::sleep_until(std::min(next_command, next_sample));
    }
    result.minutes_after_settling = std::chrono::duration<double>(end - settle_at).count() / 60.0;
    session->close();
    engine.stop(std::chrono::seconds(20));
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(30.0, std::atof(argv[1])) : 180.0;
    const fs::path self = ZINTH_ENGINE_BINARY;
    const fs::path other = argc > 2 ? fs::path(argv[2]) : fs::path();
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    bool failed = false;
    for (int run = 0; run < runs; ++run) {
        for (const fs::path& program : {other, self}) {
            if (program.empty()) continue;
            // The same changes for both programs in a round.
            const auto result = soak(program, seconds, 1234u + static_cast<unsigned>(run));
            if (!result) {
                failed = true;
                continue;
            }
            const double growth = result->end_mib - result->settled_mib;
            std::printf("%-10s %.0f s, %llu commands: RSS settled %.1f MiB, end %.1f MiB, peak %.1f MiB; "
                        "growth after settling %+.1f MiB (%+.2f MiB/min)\n",
                        program == self ? "this build" : "other", seconds,
                        static_cast<unsigned long long>(result->commands), result->settled_mib, result->end_mib,
                        result->peak_mib, growth, growth / result->minutes_after_settling);
            std::printf("           every 30 s:");
            for (double mib : result->every_30_s) std::printf(" %.0f", mib);
            std::printf(" MiB\n");
            std::fflush(stdout);
        }
    }
    return failed ? 1 : 0;
}
