/*
 * Tells from Linux's /proc whether a process has exited; a zombie awaiting reaping counts as
 * exited.
 */
#include "processes.hpp"

#include <fstream>
#include <string>

namespace zinth::test {

bool process_is_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name in parentheses may itself hold spaces or ')'. The last ')' is therefore
    // found first, and the state letter sits two characters after it.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace zinth::test
