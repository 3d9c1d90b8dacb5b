// The Origin and Host checks: whatever they trust names a loopback host. For an Origin that is
// an http(s) origin whose host, after any user information and before any port, is a loopback
// name; for a Host, the host before any port is one, with no user information.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "server/origin.hpp"

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// "host[:port]" with host "localhost", "127.0.0.1" or "[::1]".
bool loopback_authority(std::string_view authority) {
    if (authority.starts_with("[::1]")) return authority.size() == 5 || authority[5] == ':';
    const std::string_view host = authority.substr(0, authority.find(':'));
    return host == "localhost" || host == "127.0.0.1";
}

bool origin_names_a_loopback_host(std::string_view origin) {
    const std::size_t scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string scheme = lower(origin.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view authority = origin.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    authority.remove_prefix(std::min(authority.size(), authority.rfind('@') + 1));
    return loopback_authority(authority);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zinth::engine::server;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (trusted_origin(text)) {
        zinth::fuzz::check(origin_names_a_loopback_host(text), "a trusted origin names a loopback host");
    }
    if (trusted_host(text)) {
        zinth::fuzz::check(text.find('@') == std::string_view::npos && loopback_authority(text),
                           "a trusted Host is a loopback name");
    }
    return 0;
}
