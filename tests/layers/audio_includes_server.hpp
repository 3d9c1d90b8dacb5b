#pragma once
// A file of the audio library that reaches into the control server: the layer check rejects it.
#include "core/log.hpp"
#include "server/server.hpp"
#include "state/shared_state.hpp"
#include "zinth/protocol/commands.hpp"
