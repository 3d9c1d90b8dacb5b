#include "core/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <mutex>

// Minimal logger; the filter and colour handling are being filled in.
namespace zinth::log {
namespace {
std::mutex g_mutex;
Sink g_sink;

const char* level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "";
}
}  // namespace

void init_from_env() {}

bool enabled(Level level, std::string_view) { return level >= Level::Info; }

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (!enabled(level, target)) return;
    std::ostringstream out;
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%FT%TZ", &tm);
    out << stamp << ' ' << level_name(level) << ' ' << target << ": " << message;
    for (const Field& f : fields) {
        out << ' ' << f.name << '=';
        std::visit([&](const auto& v) { out << v; }, f.value);
    }
    out << '\n';
    std::string line = out.str();
    std::lock_guard lock(g_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (g_sink) g_sink(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

void set_test_sink(Sink sink) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

}  // namespace zinth::log
