// The Origin check: whatever it trusts is an http(s) origin whose host, after any user
// information and before any port, is one of the loopback names.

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

bool names_a_loopback_host(std::string_view origin) {
    const std::size_t scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string scheme = lower(origin.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view authority = origin.substr(scheme.size() + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    authority.remove_prefix(std::min(authority.size(), authority.rfind('@') + 1));
    if (authority.starts_with("[::1]")) return authority.size() == 5 || authority[5] == ':';
    const std::string_view host = authority.substr(0, authority.find(':'));
    return host == "localhost" || host == "127.0.0.1";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view origin(reinterpret_cast<const char*>(data), size);
    if (zinth::engine::server::trusted_origin(origin)) {
        zinth::fuzz::check(names_a_loopback_host(origin), "a trusted origin names a loopback host");
    }
    return 0;
}
