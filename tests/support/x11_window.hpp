#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace zinth::test {

// The UTF-8 title (_NET_WM_NAME) of the window that process `pid` shows on $DISPLAY; none while
// it has no window.
std::optional<std::string> window_title_of(pid_t pid);

// Asks the window of process `pid` to close the way a window manager does: a WM_PROTOCOLS client
// message carrying WM_DELETE_WINDOW. False when the process has no window.
bool send_close_request(pid_t pid);

}  // namespace zinth::test
