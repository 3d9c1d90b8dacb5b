/*
 * Decides which log events pass, turns each into one text line and writes it to standard output
 * under a lock. A Filter is built from directive text or from the built-in defaults. init_from_env
 * publishes a heap copy of it through an atomic pointer, which enabled and write read without
 * locking, and every filter published this way stays allocated. write checks the filter and
 * formats the line outside the output lock. It then writes, flushes and feeds the optional test
 * sink inside that lock, so lines from different threads never interleave. The formatting helpers
 * escape control characters so that one event is always one line.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "zinth/protocol/utf8.hpp"

namespace zinth::log {
namespace {

// No Level value reaches this, so a directive at off rejects every event it decides; lowest_ also
// starts here before the directives lower it.
constexpr int LEVEL_OFF = static_cast<int>(Level::Error) + 1;

// Logger state lives for the whole process and is never destroyed, so that detached threads
// may still log while static destructors run at exit.
struct State {
    // init_from_env publishes this with a release store and enabled reads it with an acquire load,
    // so a reader that sees a pointer sees a fully built Filter.
    std::atomic<const Filter*> filter{nullptr};  // null: the defaults
    std::atomic<bool> colour{true};
    std::mutex install_mutex;
    std::vector<const Filter*> installed;  // kept alive: readers may still hold an old one
    // Guards both the stdout writes and the sink, so set_test_sink cannot replace the sink while
    // write is calling it.
    std::mutex output_mutex;
    Sink sink;
};

// A function-local static is initialised once even when the first callers run concurrently; the
// State itself is never deleted.
State& state() {
    static State* s = new State;
    return *s;
}

const Filter& default_filter() {
    // Kept on the heap and never freed for the same reason as State, so enabled can fall back to
    // it during exit.
    static const Filter* f = new Filter(Filter::defaults());
    return *f;
}

// Only spaces and tabs are stripped; other whitespace stays and then fails level or target
// parsing.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<int> parse_level(std::string_view s) {
    std::string lower(s);
    // Folds ASCII letters only, so "WARN" and "Warn" both match, while text with other characters
    // fails.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "trace") return static_cast<int>(Level::Trace);
    if (lower == "debug") return static_cast<int>(Level::Debug);
    if (lower == "info") return static_cast<int>(Level::Info);
    if (lower == "warn") return static_cast<int>(Level::Warn);
    if (lower == "error") return static_cast<int>(Level::Error);
    if (lower == "off") return LEVEL_OFF;
    return std::nullopt;
}

// A target is one or more names of letters, digits, "_" and "-", joined by "::".
bool valid_target(std::string_view s) {
    // Splits on "::" and checks each part. "a::b" passes. "::a" and "a::" fail because a leading
    // or trailing separator leaves an empty part, and "a:b" fails because a single colon is not an
    // allowed character.
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find("::", start);
        std::string_view part = s.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty()) return false;
        for (char c : part) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
            if (!ok) return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 2;
    }
}

// An empty directive target matches any target. Otherwise the directive must be the whole target
// or stop right before "::", so "gpu" matches "gpu::upload" but not "gpux".
bool matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Names are padded to five characters so the message column lines up for every level.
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

// Returns the ANSI escape for the level's colour; format_line follows each use with RESET.
const char* level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

constexpr const char* DIM = "\x1b[2m";
constexpr const char* ITALIC = "\x1b[3m";
constexpr const char* RESET = "\x1b[0m";

// Quote, backslash and the three whitespace controls get backslash escapes. Any other byte
// reaching the default case is written as \x and two hex digits, e.g. byte 0x1b as \x1b; the
// buffer holds those four characters and the terminator.
void append_escaped_char(std::string& out, char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    out += hex;
}

bool is_control(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// The message is not quoted, so only control characters are escaped; quotes, backslashes and "="
// pass unchanged.
void append_message(std::string& out, std::string_view message) {
    for (char c : message) {
        if (is_control(c)) append_escaped_char(out, c);
        else out += c;
    }
}

// "ok" stays bare, while "a b", "x=1" and the empty string come out quoted, so a reader can still
// split the line at spaces and "=".
void append_text_value(std::string& out, std::string_view value) {
    bool bare = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
        return c == ' ' || c == '"' || c == '\\' || c == '=' || is_control(c);
    });
    if (bare) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"' || c == '\\' || is_control(c)) append_escaped_char(out, c);
        else out += c;
    }
    out += '"';
}

template <class T>
void append_number(std::string& out, T value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // On a to_chars error the appended range is empty, so the field shows no value.
    out.append(buffer, ec == std::errc() ? end : buffer);
}

// std::visit dispatches on the held alternative: strings go through the quoting rules, bools print
// as true or false, and the two integer types and double go through to_chars.
void append_value(std::string& out, const FieldValue& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) append_text_value(out, v);
            else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
            else append_number(out, v);
        },
        value);
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto seconds = micros / 1000000;
    auto fraction = micros % 1000000;
    // Division truncates toward zero, so before the epoch the fraction comes out negative and is
    // moved into [0, 999999] by borrowing a second: -1 µs gives seconds -1 and fraction 999999.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fills the caller's tm, so concurrent writers share no static storage.
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(fraction));
    out += stamp;
}

}  // namespace

// Example: "info,x=debug,x=warn" reverses to x=warn, x=debug, info. The stable sort by target
// length keeps x=warn ahead of x=debug, so warn decides for x. lowest_ becomes Debug, the smallest
// of the three.
Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)), lowest_(LEVEL_OFF) {
    // Stable: among equal targets the later directive comes first and so wins.
    std::reverse(directives_.begin(), directives_.end());
    std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    for (const Directive& d : directives_) lowest_ = std::min(lowest_, d.min_level);
}

Filter Filter::defaults() {
    return Filter({{"zinth_engine", static_cast<int>(Level::Info)},
                   {"zinth_engine::http", static_cast<int>(Level::Info)},
                   {"gpu", static_cast<int>(Level::Warn)}});
}

// Splits on commas: " debug , gpu=Warn ," yields a target-free debug directive and gpu=warn, and
// the trailing empty item is skipped. "gpu=" fails because its level is empty. "=info" fails
// because an explicit empty target is invalid; only an item without "=" gets the empty, match-all
// target.
std::optional<Filter> Filter::parse(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            std::size_t eq = item.find('=');
            std::string_view target = eq == std::string_view::npos ? std::string_view() : trim(item.substr(0, eq));
            std::string_view level = eq == std::string_view::npos ? item : trim(item.substr(eq + 1));
            std::optional<int> min_level = parse_level(level);
            if (!min_level) return std::nullopt;
            if (eq != std::string_view::npos && !valid_target(target)) return std::nullopt;
            directives.push_back({std::string(target), *min_level});
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (directives.empty()) return std::nullopt;
    return Filter(std::move(directives));
}

// Directives are ordered longest target first, so the first match is the most specific and alone
// decides; later, shorter matches are never consulted.
bool Filter::enabled_by_directives(Level level, std::string_view target) const {
    for (const Directive& d : directives_) {
        if (matches(d.target, target)) return static_cast<int>(level) >= d.min_level;
    }
    return false;
}

void init_from_env() {
    State& s = state();
    const char* no_colour = std::getenv("NO_COLOR");
    // Colour goes off only when NO_COLOR is set, non-empty and valid UTF-8.
    bool colour_off = no_colour && *no_colour && protocol::is_valid_utf8(no_colour);
    s.colour.store(!colour_off, std::memory_order_relaxed);

    const Filter* chosen = nullptr;
    if (const char* directives = std::getenv("ZINTH_LOG"); directives && protocol::is_valid_utf8(directives)) {
        // The parsed Filter is moved to the heap so its address can be published. When ZINTH_LOG
        // is missing, invalid or rejected, chosen stays null and enabled uses the defaults.
        if (std::optional<Filter> parsed = Filter::parse(directives)) chosen = new Filter(std::move(*parsed));
    }
    std::lock_guard lock(s.install_mutex);
    // Every installed filter is kept in installed and never freed, since another thread may still
    // be inside enabled with the previous pointer.
    if (chosen) s.installed.push_back(chosen);
    s.filter.store(chosen, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
    const Filter* f = state().filter.load(std::memory_order_acquire);
    return (f ? *f : default_filter()).enabled(level, target);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour) {
    std::string out;
    // A starting size for the stamp, level and target; longer lines grow the string as usual.
    out.reserve(96 + message.size());
    if (colour) out += DIM;
    append_timestamp(out, time);
    if (colour) out += RESET;
    out += ' ';
    if (colour) out += level_colour(level);
    out += level_name(level);
    if (colour) out += RESET;
    out += ' ';
    if (colour) out += DIM;
    out += target;
    out += ':';
    if (colour) out += RESET;
    out += ' ';
    append_message(out, message);
    for (const Field& f : fields) {
        out += ' ';
        if (colour) out += ITALIC;
        out += f.name;
        if (colour) out += RESET, out += DIM;
        out += '=';
        if (colour) out += RESET;
        append_value(out, f.value);
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    // Filtering comes first, so a rejected event costs no formatting or allocation.
    if (!enabled(level, target)) return;
    State& s = state();
    std::span<const Field> list(fields.begin(), fields.size());
    // The line is built before output_mutex is taken, so the lock is held only for the output.
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message, list,
                                   s.colour.load(std::memory_order_relaxed));
    line += '\n';
    std::lock_guard lock(s.output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing each line puts it out at once even when standard output is a pipe or file and
    // therefore fully buffered.
    std::fflush(stdout);
    // The sink gets copies of target, message and fields. It runs with output_mutex held, so sink
    // events arrive in the same order as the printed lines.
    if (s.sink) s.sink(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

void set_test_sink(Sink sink) {
    State& s = state();
    // Taking output_mutex waits for any write that is still printing or calling the old sink.
    std::lock_guard lock(s.output_mutex);
    s.sink = std::move(sink);
}

}  // namespace zinth::log
