#include "server/runtime.hpp"

#include <algorithm>

#include "core/thread.hpp"

namespace zinth::engine::server::detail {
namespace {

std::size_t worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime() : io(static_cast<int>(worker_count())), blocking(std::max<std::size_t>(4, 2 * worker_count())) {}

Result<void> Runtime::start() {
    for (std::size_t i = 0; i < worker_count(); ++i) {
        // io.run() returns once the destructor stops the io_context, which no stop token reaches.
        ZINTH_TRY_ASSIGN(std::jthread worker, spawn_named("zinth-control-worker", [this] { io.run(); }));
        workers.push_back(std::move(worker));
    }
    return ok();
}

Runtime::~Runtime() {
    wakeups->close();
    work.reset();
    io.stop();
    workers.clear();
    blocking.stop();
    blocking.join();
}

}  // namespace zinth::engine::server::detail
