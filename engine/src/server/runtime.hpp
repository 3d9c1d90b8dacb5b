#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "server/beast.hpp"

namespace zinth::engine::server::detail {

// The asynchronous runtime: one worker per core on an io_context and a pool for blocking work.
// Torn down in the order that keeps every handler's objects alive: no more posts from outside,
// the workers stop and are joined, the blocking pool finishes what it runs, and only then does
// the io_context drop the connections and sessions still waiting in it.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::optional<asio::thread_pool> blocking;  // there once the runtime has started
    std::shared_ptr<PostGate> wakeups = std::make_shared<PostGate>();
    std::vector<std::jthread> workers;

    // A runtime with its workers ("zinth-control-worker") and its blocking pool running. The
    // error says which of them could not be started, with the system's reason below.
    static Result<std::unique_ptr<Runtime>> start();

    Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();
};

}  // namespace zinth::engine::server::detail
