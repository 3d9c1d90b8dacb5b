#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "core/error.hpp"
#include "server/answer.hpp"
#include "server/server.hpp"

namespace zinth::engine::server {

// GET /api/health: the status record with its members sorted by name.
Answer health(const SharedState& state);

// GET /api/state: the "snapshot" message, the same text a session receives first.
Answer get_state(const SharedState& state);

// GET /api/preview.jpg: the latest JPEG (shared, not copied), or 204 while there is none.
Answer get_preview(const SharedState& state);

// A file-system step of a request. The system's code, not an Error: the answer's status (404,
// 500) depends on it.
template <class T>
using IoResult = std::expected<T, std::error_code>;

// JSON error answers {"error": text}, by kind of error.
Answer api_error(unsigned status, std::string_view text);  // a fixed text
Answer api_error(const Error& error);                      // 415 with the outermost text
Answer api_error(const std::error_code& io_error);         // 500 with the system's text
struct MultipartError {};
Answer api_error(MultipartError);                          // 400, always the same text

// The text an I/O error is told with: the system's message and its number.
std::string io_error_text(const std::error_code& error);

}  // namespace zinth::engine::server
