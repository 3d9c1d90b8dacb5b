#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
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

// Sets up the process-wide logger from NO_COLOR and ZINTH_LOG (default directives when
// ZINTH_LOG is unset or cannot be parsed).
void init_from_env();

// True when an event of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Error, t, m, f); }

// Test hook: every event that passes the filter is also handed to the sink (empty: none).
using Sink = std::function<void(const Event&)>;
void set_test_sink(Sink sink);

}  // namespace zinth::log
