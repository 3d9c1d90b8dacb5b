#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// How the engine runs the FFmpeg tools on a media file.
namespace zinth::engine::media {

// A real clip is probed or thumbnailed in well under a second even on a loaded machine; a file
// that takes this long is not one the engine can play (a live playlist, a stalled disk).
inline constexpr std::chrono::milliseconds PROBE_DEADLINE{std::chrono::seconds(20)};
inline constexpr std::chrono::milliseconds THUMBNAIL_DEADLINE{std::chrono::seconds(20)};

// The deadlines in force: those above, stretched by a factor that is 1 in the engine. A test
// program stretches them by its time scale, so that a loaded machine running its clips is not
// taken for a file that never answers.
std::chrono::milliseconds probe_deadline();
std::chrono::milliseconds thumbnail_deadline();
void stretch_tool_deadlines(double factor);

// Options that go before "-i": the tools open local files only and read only the containers
// whose extensions the library takes, so that a playlist, a concat list or a URL inside a file
// is never followed.
std::vector<std::string> input_restrictions();

// "no answer within {n} s": the reason given for a tool killed at its deadline.
std::string no_answer_within(std::chrono::milliseconds deadline);

// The tool's reason for a failure: the first non-empty line of its standard error, without the
// "{input}: " that the tools put in front of it (a path the user never named) and without the
// "[component @ address] " of the library's own messages.
std::string first_error_line(std::string_view err, std::string_view input);

}  // namespace zinth::engine::media
