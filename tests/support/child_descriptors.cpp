/*
 * Holds the shell probe that lists a child's descriptors, and a guard that swaps stdin for a
 * pipe's read end while leaving both pipe ends open across exec.
 */
#include "child_descriptors.hpp"

#include <stdexcept>
#include <unistd.h>

namespace zinth::test {

const std::string descriptor_report =
    "n=0; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && printf \"%s \" $n; n=$((n+1)); done; echo; "
    "if [ /proc/$$/fd/0 -ef /dev/null ]; then echo null; else echo other; fi";

ForeignDescriptors::ForeignDescriptors() {
    // Plain pipe(): neither end is close-on-exec.
    if (::pipe(pipe_) != 0) throw std::runtime_error("pipe");
    // Kept so the destructor can put the original stdin back before it closes the pipe.
    saved_stdin_ = ::dup(STDIN_FILENO);
    ::dup2(pipe_[0], STDIN_FILENO);
}

ForeignDescriptors::~ForeignDescriptors() {
    ::dup2(saved_stdin_, STDIN_FILENO);
    ::close(saved_stdin_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

}  // namespace zinth::test
