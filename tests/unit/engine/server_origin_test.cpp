#include "server/origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zinth::engine::server::trusted_host;
using zinth::engine::server::trusted_origin;

TEST(TrustedOrigin, NoOriginIsTrusted) { EXPECT_TRUE(trusted_origin(std::nullopt)); }

TEST(TrustedOrigin, OnlyHttpLoopbackHostsAreTrusted) {
    struct Case {
        std::string origin;
        bool trusted;
    };
    const Case cases[] = {
        {"http://localhost:5173", true},
        {"https://127.0.0.1", true},
        {"http://[::1]:3030", true},
        {"http://localhost", true},
        {"HTTPS://localhost", true},
        {"http://user:secret@localhost:3030", true},
        {"http://evil.example@127.0.0.1", true},
        {"http://localhost/some/path?q=1", true},
        {"null", false},
        {"", false},
        {"http://LOCALHOST", false},
        {"ws://localhost", false},
        {"file://localhost", false},
        {"http://127.0.0.2", false},
        {"http://192.168.1.20:3030", false},
        {"http://localhost.evil.example", false},
        {"http://localhostx:3030", false},
        {"http://localhost@evil.example", false},
        {"http://[::2]", false},
        {"http://::1", false},
        {"http:localhost", false},
        {"//localhost", false},
        {"localhost:3030", false},
        {"http://", false},
        {"http://localhost:30a0", false},
        {"http://local host", false},
        {"http://localhost\t", false},
        {"http://[::1", false},
        {"http://localhost:3030 ", false},
        {std::string("http://localhost\0", 17), false},
        {"http://localh\xc3\xb6st", false},
        {"http://localhost\x7f", false},
        {"http://%6cocalhost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(trusted_origin(c.origin), c.trusted) << "'" << c.origin << "'";
}

TEST(TrustedHost, NoHostIsTrustedAndOtherwiseOnlyTheLoopbackNames) {
    EXPECT_TRUE(trusted_host(std::nullopt));
    struct Case {
        std::string host;
        bool trusted;
    };
    const Case cases[] = {
        {"localhost", true},
        {"localhost:3030", true},
        {"127.0.0.1:3030", true},
        {"127.0.0.1", true},
        {"[::1]:3030", true},
        {"[::1]", true},
        {"localhost:", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:3030", false},
        {"localhost.evil.example:3030", false},
        {"LOCALHOST:3030", false},
        {"127.0.0.2:3030", false},
        {"[::2]:3030", false},
        {"user@localhost:3030", false},
        {"localhost@evil.example", false},
        {"localhost:30a0", false},
        {"localhost:3030/", false},
        {"http://localhost:3030", false},
        {"local host", false},
        {std::string("localhost\0", 10), false},
        {"localh\xc3\xb6st", false},
    };
    for (const auto& c : cases) EXPECT_EQ(trusted_host(c.host), c.trusted) << "'" << c.host << "'";
}

}  // namespace
