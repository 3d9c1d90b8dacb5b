// Linked into the tests of the AddressSanitizer build only. The Vulkan loader unloads Mesa's CPU
// driver when the last instance is destroyed; the leak report at exit could then not name the
// module that tests/sanitizers/lsan.supp matches, so the driver is kept mapped.
#include <dlfcn.h>

namespace {
[[maybe_unused]] const void* const driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
}
