#include "core/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorReport, FormatsTheChainByItsLength) {
    struct Case {
        std::vector<std::string> chain;  // outermost first
        std::string report;
    };
    const Case cases[] = {
        {{"open media library"}, "open media library"},
        {{"open media library", "create /x/Media"},
         "open media library\n\nCaused by:\n    create /x/Media"},
        {{"open media library", "create /x/Media", "Permission denied (os error 13)"},
         "open media library\n\nCaused by:\n    0: create /x/Media\n    1: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        zinth::Error error(c.chain.back());
        for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) error = std::move(error).context(*it);
        EXPECT_EQ(error.chain(), c.chain);
        EXPECT_EQ(error.what(), c.chain.front());
        EXPECT_EQ(error.report(), c.report);
    }
}

TEST(ErrorReport, WithContextLeavesSuccessAlone) {
    zinth::Result<int> good = 3;
    EXPECT_EQ(*zinth::with_context(good, "outer"), 3);
    zinth::Result<int> bad = zinth::fail("inner");
    auto wrapped = zinth::with_context(bad, "outer");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
