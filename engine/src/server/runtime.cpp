/*
 * Builds and tears down the control server's runtime: start() creates the io_context, then one
 * named worker thread per core to run it, then a blocking pool of twice that many threads, at
 * least four.
 */
#include "server/runtime.hpp"

#include <algorithm>
#include <exception>

#include "core/thread.hpp"

namespace zinth::engine::server::detail {
namespace {

// hardware_concurrency may report 0 when the count is unknown; at least one worker is kept.
std::size_t worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime() : io(static_cast<int>(worker_count())) {}

Result<std::unique_ptr<Runtime>> Runtime::start() {
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    for (std::size_t i = 0; i < worker_count(); ++i) {
        // io.run() returns once the destructor stops the io_context, which no stop token reaches.
        ZINTH_TRY_ASSIGN_CONTEXT(std::jthread worker,
                                 spawn_named("zinth-control-worker", [io = &runtime->io] { io->run(); }),
                                 "spawn control-server worker thread");
        runtime->workers.push_back(std::move(worker));
    }
    try {
        runtime->blocking.emplace(std::max<std::size_t>(4, 2 * worker_count()));
    } catch (const std::exception& e) {
        return fail(Error(e.what()).context("spawn control-server blocking pool"));
    }
    return runtime;
}

Runtime::~Runtime() {
    wakeups->close();
    work.reset();
    io.stop();
    workers.clear();
    // The pool is empty when start() failed before making it, and this destructor still runs for
    // the workers already spawned.
    if (blocking) {
        blocking->stop();
        blocking->join();
    }
}

}  // namespace zinth::engine::server::detail
