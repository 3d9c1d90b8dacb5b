#pragma once

// Lets a test that ThreadSanitizer cannot judge skip itself in that build, saying why.

namespace zinth::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool UNDER_THREAD_SANITIZER = true;
#elif defined(__has_feature)
inline constexpr bool UNDER_THREAD_SANITIZER = __has_feature(thread_sanitizer);
#else
inline constexpr bool UNDER_THREAD_SANITIZER = false;
#endif

// lavapipe (libvulkan_lvp.so) destroys a mutex and a condition variable of its thread pool,
// when a device that has drawn is destroyed, while its llvmpipe workers still use them: TSan
// reports that inside the driver, which the engine cannot mend.
inline constexpr const char* LAVAPIPE_TEARDOWN_RACE =
    "ThreadSanitizer reports lavapipe's own thread pool teardown after drawing";

}  // namespace zinth::test
