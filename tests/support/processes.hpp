#pragma once

#include <sys/types.h>

namespace zinth::test {

// Gone, or a zombie that only waits for whoever adopted it.
bool process_is_gone(pid_t pid);

}  // namespace zinth::test
