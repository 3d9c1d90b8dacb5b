#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"

namespace zinth {

// Starts a thread under a name. Linux keeps only 15 bytes of a thread's name, so the OS name is
// the longest prefix of at most 15 bytes that does not split a UTF-8 sequence; the full name
// stays available to the thread through current_thread_name(). A thread that cannot be started
// comes back as an error with the system's text, e.g. "Resource temporarily unavailable (os
// error 11)"; the caller adds what it was starting ("spawn autosave thread").
// The thread is joined when its handle goes, so that it never outlives its owner.
Result<std::jthread> spawn_named(std::string name, std::function<void()> body);

// The full name given to spawn_named; empty on threads it did not start.
const std::string& current_thread_name();

// The prefix that becomes the OS name.
std::string_view os_thread_name(std::string_view name);

}  // namespace zinth
