#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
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
//
// Owners stop their threads one way: the handle's request_stop(), then join (as the handle's
// destructor does). A body that waits takes the thread's stop token and waits on it; one that
// blocks where the token cannot reach registers a std::stop_callback that wakes it.
Result<std::jthread> spawn_named(std::string name, std::function<void(std::stop_token)> body);
// For a body that ends by itself.
Result<std::jthread> spawn_named(std::string name, std::function<void()> body);

// Blocks until a stop is requested on `stop`.
void wait_for_stop(std::stop_token stop);
// Blocks until a stop is requested on `stop` or `limit` has passed; true when stopped.
bool wait_for_stop(std::stop_token stop, std::chrono::milliseconds limit);

// The full name given to spawn_named; empty on threads it did not start.
const std::string& current_thread_name();

// The prefix that becomes the OS name.
std::string_view os_thread_name(std::string_view name);

}  // namespace zinth
