/*
 * Exposes the PROTOCOL_VERSION constant from the header through a function.
 */
#include "zinth/protocol/version.hpp"

namespace zinth::protocol {

std::uint32_t protocol_version() { return PROTOCOL_VERSION; }

}  // namespace zinth::protocol
