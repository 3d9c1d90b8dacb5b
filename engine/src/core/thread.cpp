/*
 * Starts named threads and provides waits that end on a stop request. spawn_named stores the full
 * name in a thread-local before the body runs and gives the OS a prefix that does not split a
 * UTF-8 sequence. wait_for_stop blocks on a condition variable that only a stop request or the
 * time limit can end.
 */
#include "core/thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace zinth {
namespace {
thread_local std::string t_name;
}

std::string_view os_thread_name(std::string_view name) {
    constexpr std::size_t OS_NAME_LIMIT = 15;
    if (name.size() <= OS_NAME_LIMIT) return name;
    std::size_t cut = OS_NAME_LIMIT;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

const std::string& current_thread_name() { return t_name; }

Result<std::jthread> spawn_named(std::string name, std::function<void(std::stop_token)> body) {
    try {
        return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
            t_name = std::move(name);
            std::string os_name(os_thread_name(t_name));
            pthread_setname_np(pthread_self(), os_name.c_str());
            body(std::move(stop));
        });
    } catch (const std::system_error& e) {
        return fail(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
    }
}

Result<std::jthread> spawn_named(std::string name, std::function<void()> body) {
    return spawn_named(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
}

void wait_for_stop(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait returns only through the stop token; the local
    // mutex and condition variable exist just to carry it.
    stopped.wait(lock, stop, [] { return false; });
}

bool wait_for_stop(std::stop_token stop, std::chrono::milliseconds limit) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, stop, limit, [] { return false; });
    return stop.stop_requested();
}

}  // namespace zinth
