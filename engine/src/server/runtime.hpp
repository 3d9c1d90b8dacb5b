#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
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
    asio::thread_pool blocking;
    std::shared_ptr<PostGate> wakeups = std::make_shared<PostGate>();
    std::vector<std::jthread> workers;

    Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // Starts the workers ("zinth-control-worker").
    Result<void> start();
};

}  // namespace zinth::engine::server::detail
