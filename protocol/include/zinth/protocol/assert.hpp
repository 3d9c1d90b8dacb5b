#pragma once

// Programmer errors: an invariant the code relies on, which no input, peer or system can break,
// only a fault of the code itself. Failures the world can cause are Results, never assertions.
// Checked where NDEBUG is not defined (Debug, which the sanitizer and fuzz builds are): a broken
// one writes its file, line, condition and message to standard error and aborts. In Release the
// condition is compiled (so it keeps type-checking) but not evaluated, and the code after
// ZINTH_UNREACHABLE runs, so each site keeps a safe answer for that case.
//
// It lives in the protocol library, the lowest layer, which uses the standard library only, so
// that the protocol and every engine library can include it.

#include <string_view>

#if defined(NDEBUG)
#define ZINTH_ASSERTS_ENABLED 0
#else
#define ZINTH_ASSERTS_ENABLED 1
#endif

namespace zinth::protocol::detail {

[[noreturn]] void assertion_failed(const char* file, int line, const char* condition, std::string_view message) noexcept;

}  // namespace zinth::protocol::detail

// ZINTH_ASSERT(condition, message): the message, a text, is built only when the condition fails.
// ZINTH_UNREACHABLE(message): a point that no valid state reaches.
#if ZINTH_ASSERTS_ENABLED
#define ZINTH_ASSERT(condition, ...)                                                                   \
    do {                                                                                               \
        if (!(condition))                                                                              \
            ::zinth::protocol::detail::assertion_failed(__FILE__, __LINE__, #condition, (__VA_ARGS__)); \
    } while (false)
#define ZINTH_UNREACHABLE(...) ::zinth::protocol::detail::assertion_failed(__FILE__, __LINE__, "unreachable", (__VA_ARGS__))
#else
#define ZINTH_ASSERT(condition, ...) static_cast<void>(sizeof(static_cast<bool>(condition)))
#define ZINTH_UNREACHABLE(...) static_cast<void>(0)
#endif
