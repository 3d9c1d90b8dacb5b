#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zinth {

// An error value with a chain of short context texts, outermost first.
// what() is the outermost text, which is what log lines show in their `error` field.
class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context text. Out of line: inlined into a loop, g++ 12 warns
    // of a string move out of bounds that cannot happen (-Warray-bounds).
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

    const std::string& what() const { return chain_.front(); }
    // The innermost text: the system's own reason where the chain ends in one.
    const std::string& innermost() const { return chain_.back(); }
    const std::vector<std::string>& chain() const { return chain_; }

    // The whole chain as the start-up failure report prints it: the outermost text, then for
    // further texts a blank line, "Caused by:" and one line per cause (indented by four spaces
    // for one cause, numbered from 0 in five right-aligned columns for two or more).
    std::string report() const;

    // The whole chain on one line, "outer: cause: ...".
    std::string one_line() const;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// The empty success of a Result<void>.
inline Result<void> ok() { return {}; }

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds an outer context text to a failed result; a success passes through. The expression form
// of ZINTH_TRY_CONTEXT, for a result that is returned as it is.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
    if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
    return result;
}

// Propagation. Each macro evaluates a Result once; on failure it returns the error from the
// enclosing function (which returns any Result), on success it goes on. The _CONTEXT forms wrap
// the error in an outer text first, built only on failure.
//   ZINTH_TRY(expr);                               the value, if any, is dropped
//   ZINTH_TRY_CONTEXT(expr, outer);
//   ZINTH_TRY_ASSIGN(lhs, expr);                   lhs: a declaration (`auto name`) or an lvalue
//   ZINTH_TRY_ASSIGN_CONTEXT(lhs, expr, outer);
// The _ASSIGN forms expand to statements of the enclosing block, so they need braces under an if.
#define ZINTH_TRY(...)                                                                 \
    do {                                                                               \
        if (auto zinth_try_result_ = (__VA_ARGS__); !zinth_try_result_)                \
            return ::zinth::fail(std::move(zinth_try_result_).error());                \
    } while (false)

#define ZINTH_TRY_CONTEXT(expr, outer)                                                 \
    do {                                                                               \
        if (auto zinth_try_result_ = (expr); !zinth_try_result_)                       \
            return ::zinth::fail(std::move(zinth_try_result_).error().context(outer)); \
    } while (false)

#define ZINTH_TRY_ASSIGN(lhs, ...) \
    ZINTH_TRY_ASSIGN_IMPL_(ZINTH_TRY_NAME_(zinth_try_result_, __COUNTER__), lhs, (__VA_ARGS__))
#define ZINTH_TRY_ASSIGN_CONTEXT(lhs, expr, outer) \
    ZINTH_TRY_ASSIGN_CONTEXT_IMPL_(ZINTH_TRY_NAME_(zinth_try_result_, __COUNTER__), lhs, (expr), outer)

#define ZINTH_TRY_NAME_(prefix, counter) ZINTH_TRY_NAME_JOIN_(prefix, counter)
#define ZINTH_TRY_NAME_JOIN_(prefix, counter) prefix##counter
#define ZINTH_TRY_ASSIGN_IMPL_(result, lhs, expr)                   \
    auto result = expr;                                             \
    if (!result) return ::zinth::fail(std::move(result).error());   \
    lhs = std::move(*result)
#define ZINTH_TRY_ASSIGN_CONTEXT_IMPL_(result, lhs, expr, outer)                   \
    auto result = expr;                                                            \
    if (!result) return ::zinth::fail(std::move(result).error().context(outer));   \
    lhs = std::move(*result)

// Writes "Error: " and the report to standard error; main() then exits with status 1.
void report_startup_failure(const Error& error);

// Writes the chain on one line, "outer: cause: ...", to standard error: the word of a thread
// that stops without a log record.
void report_thread_failure(const Error& error);

}  // namespace zinth
