#pragma once

#include <memory>

#include "server/beast.hpp"

namespace zinth::engine::server::detail {

// Serves one accepted connection as HTTP/1.1: reads each request header, routes it, answers,
// and goes on while the connection is kept alive; an upgrade hands it to a control session.
// Runs on the socket's strand; the connection keeps itself alive until it ends.
void serve_connection(tcp::socket socket, ConnectionSlot slot, std::shared_ptr<const ServerContext> context);

}  // namespace zinth::engine::server::detail
