#include "server/origin.hpp"

#include <algorithm>
#include <cctype>

namespace zinth::engine::server {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character of `text` is allowed by `allowed`, and each '%' starts a two-digit escape.
template <class Pred>
bool all_uri_chars(std::string_view text, Pred allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A '%' needs two more characters after it: "a%4" fails, since 1 + 2 is not below its
            // size of 3.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

struct Authority {
    std::string_view host;
};

enum class UserInfo { Allowed, Refused };

// Parses "[userinfo@]host[:port]"; an IPv6 literal keeps its brackets.
std::optional<Authority> parse_authority(std::string_view authority, UserInfo userinfo_rule) {
    std::string_view rest = authority;
    // The last '@' splits the userinfo off. An earlier '@' falls in the userinfo, which does not
    // allow it, so parsing fails.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        if (userinfo_rule == UserInfo::Refused) return std::nullopt;
        std::string_view userinfo = rest.substr(0, at);
        if (!all_uri_chars(userinfo, [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }))
            return std::nullopt;
        rest = rest.substr(at + 1);
    }
    std::string_view host;
    std::string_view after_host;
    // A bracketed literal is only checked for plausible characters, not parsed as an address. It
    // keeps its brackets, so it can match "[::1]".
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, close + 1);
        // "[]" leaves nothing inside and is refused.
        std::string_view inside = host.substr(1, host.size() - 2);
        if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char c) {
                return is_hex(c) || c == ':' || c == '.' || is_unreserved(c) || is_sub_delim(c);
            }))
            return std::nullopt;
        after_host = rest.substr(close + 1);
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        after_host = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
        if (host.empty()) return std::nullopt;
        if (!all_uri_chars(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); })) return std::nullopt;
    }
    // The port must be all digits, but may be empty, so "localhost:" parses. Its value is not
    // range-checked.
    if (!after_host.empty()) {
        if (after_host.front() != ':') return std::nullopt;
        std::string_view port = after_host.substr(1);
        if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    }
    return Authority{host};
}

// An exact comparison, so letter case matters here: "LOCALHOST" does not match.
bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// Tab and the visible ASCII characters only.
bool printable_ascii(std::string_view text) {
    // Control bytes other than tab, and every non-ASCII byte, are refused before any parsing.
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool trusted_origin(std::optional<std::string_view> first_origin) {
    // A request without the header is accepted.
    if (!first_origin) return true;
    std::string_view value = *first_origin;
    if (!printable_ascii(value)) return false;

    // scheme ":" "//" authority [path] [?query] [#fragment]; anything else has no scheme or
    // no authority, or does not parse at all, and is not trusted.
    auto colon = value.find(':');
    // A colon at the start means an empty scheme. "null" has no colon at all and is refused here.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view scheme = value.substr(0, colon);
    if (!is_alpha(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
        }))
        return false;
    std::string_view rest = value.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    // The authority ends at the first '/', '?' or '#'.
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The path, query and fragment are checked for valid URI characters and then ignored.
    if (!all_uri_chars(tail, [](char c) {
            return is_unreserved(c) || is_sub_delim(c) || std::string_view(":@/?#").find(c) != std::string_view::npos;
        }))
        return false;
    auto parsed = parse_authority(authority, UserInfo::Allowed);
    if (!parsed) return false;
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
    return loopback_host(parsed->host);
}

bool trusted_host(std::optional<std::string_view> host) {
    if (!host) return true;
    if (!printable_ascii(*host)) return false;
    // Userinfo makes a Host value untrusted. "localhost:8080" passes, while "127.0.0.1.example"
    // fails the host comparison.
    auto parsed = parse_authority(*host, UserInfo::Refused);
    return parsed && loopback_host(parsed->host);
}

}  // namespace zinth::engine::server
