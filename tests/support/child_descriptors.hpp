#pragma once

#include <string>

// What a child process receives from the engine besides its arguments.
namespace zinth::test {

// Shell text for `sh -c` that prints the descriptors the shell holds (0 to 1023) on one line,
// then "null" or "other" for where its standard input leads. Builtins only: it runs without
// PATH, and nothing it opens itself is counted. It holds no single quote, so a stand-in tool can
// `exec /bin/sh -c '...'` it (a shell running a script file holds that file open).
extern const std::string descriptor_report;

// The report of a child that has only the null device as input and nothing beyond 0-2.
inline const std::string clean_descriptor_report = "0 1 2 \nnull\n";

// For its life, this process's standard input is a pipe (as a terminal would be) and one more
// descriptor is open without close-on-exec, as libraries leave their sockets.
class ForeignDescriptors {
public:
    ForeignDescriptors();
    ~ForeignDescriptors();
    ForeignDescriptors(const ForeignDescriptors&) = delete;
    ForeignDescriptors& operator=(const ForeignDescriptors&) = delete;

private:
    int saved_stdin_ = -1;
    int pipe_[2] = {-1, -1};
};

}  // namespace zinth::test
