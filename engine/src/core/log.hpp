#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// Structured logging: level, target naming the module ("zinth_engine::server"), message and
// named fields, written to standard output as
//   2026-12-16T00:49:41.123456Z  INFO zinth_engine::server: control server listening port=3030
namespace zinth::log {

enum class Level { Trace, Debug, Info, Warn, Error };

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string name;
    FieldValue value;

    Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
    Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
    Field(std::string n, bool v) : name(std::move(n)), value(v) {}
    Field(std::string n, double v) : name(std::move(n)), value(v) {}
    Field(std::string n, float v) : name(std::move(n)), value(static_cast<double>(v)) {}
    template <class T>
        requires std::is_integral_v<T> && std::is_signed_v<T>
    Field(std::string n, T v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
    template <class T>
        requires std::is_integral_v<T> && std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
    Field(std::string n, T v) : name(std::move(n)), value(static_cast<std::uint64_t>(v)) {}
};

using Fields = std::initializer_list<Field>;

// One log event as handed to a sink (tests install a sink to capture events).
struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// Which events are written: a list of directives, each a level for a target prefix.
// A target matches a directive whose target equals it or is a prefix of it ending at a "::"
// boundary ("zinth_engine" matches "zinth_engine::server", not "zinth_engine_x"); a directive
// without a target matches everything. The most specific (longest) match decides; among equal
// targets the last one given wins. An event whose target matches no directive is not written.
class Filter {
public:
    // zinth_engine=info, zinth_engine::http=info, gpu=warn.
    static Filter defaults();

    // Comma-separated directives, each `level` or `target=level`, with the levels trace, debug,
    // info, warn, error and off (any letter case); surrounding spaces and empty items are
    // ignored. Returns nothing when any directive is malformed or none is given (an optional,
    // not a Result: the logger has nowhere to report why, and falls back to the defaults).
    static std::optional<Filter> parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const {
        // Most events below info are rejected here, without looking at the target.
        if (static_cast<int>(level) < lowest_) return false;
        return enabled_by_directives(level, target);
    }

private:
    struct Directive {
        std::string target;  // empty: every target
        int min_level;       // a Level, or off (one past Error)
    };
    explicit Filter(std::vector<Directive> directives);
    bool enabled_by_directives(Level level, std::string_view target) const;

    std::vector<Directive> directives_;  // longest target first
    int lowest_;                         // smallest min_level of all directives
};

// Sets up the process-wide logger: colour unless NO_COLOR is non-empty (a value that is not
// valid UTF-8 counts as unset), and the filter from ZINTH_LOG, or the default directives when
// ZINTH_LOG is unset, not valid UTF-8 or not accepted by Filter::parse. May be called again
// (tests do); the latest call wins. Until the first call the defaults apply, with colour.
void init_from_env();

// True when an event of this level and target passes the filter. Cheap enough for per-frame
// paths: one atomic load, and for levels the filter can pass a scan of its few directives.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

// One output line without its line break:
//   2026-12-16T00:49:41.123456Z  INFO zinth_engine::server: control server listening port=3030
// UTC time stamp with microseconds, the level right-aligned in five columns, the target, the
// message and the fields as name=value. A text value is shown bare when it is non-empty and
// holds no space, quote, backslash, "=" or control character; otherwise it is shown in double
// quotes with \" \\ \n \r \t and \xNN escapes. Control characters in the message get the same
// escapes, so that one event is always one line. Colour uses ANSI escapes.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour);

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Error, t, m, f); }

// Test hook: every event that passes the filter is also handed to the sink (empty: none).
using Sink = std::function<void(const Event&)>;
void set_test_sink(Sink sink);

}  // namespace zinth::log
