#pragma once

#include <functional>
#include <memory>

#include "server/beast.hpp"

namespace zinth::engine::server::detail {

// Accepts connections on `acceptor`, each on a strand of its own, until the acceptor fails:
// `failed` then gets the error. Errors that say nothing about the listener (out of descriptors,
// a connection aborted) are waited out. Connections over the cap are answered 503 and closed.
void accept_connections(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<const ServerContext> context,
                        std::function<void(beast::error_code)> failed);

}  // namespace zinth::engine::server::detail
