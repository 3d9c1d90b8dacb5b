#include "server/beast.hpp"

namespace zinth::engine::server {

// The media import is not served yet: the route is in place and answers 404 without
// reading the body.
void detail::import_media(std::shared_ptr<const ServerContext>, beast::tcp_stream&, beast::flat_buffer&, HeaderParser&,
                          std::function<void(Answer)> done) {
    done(Answer::empty(404));
}

}  // namespace zinth::engine::server
