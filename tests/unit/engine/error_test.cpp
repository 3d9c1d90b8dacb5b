/*
 * Checks the error type and its propagation macros. An Error is built from the innermost message
 * and wrapped outwards with context; its chain, what() and report() are compared against cases of
 * one, two and three entries. with_context must pass a success through and prefix a failure. The
 * four ZINTH_TRY forms run through the Steps helper, which records whether the body after the
 * macro ran and how many times the context text was built.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(ErrorReport, FormatsTheChainByItsLength) {
    struct Case {
        std::vector<std::string> chain;  // outermost first
        std::string report;
    };
    // One entry is the bare message; a single cause is indented under "Caused by:" without an
    // index; two or more causes are numbered from 0.
    const Case cases[] = {
        {{"open media library"}, "open media library"},
        {{"open media library", "create /x/Media"},
         "open media library\n\nCaused by:\n    create /x/Media"},
        {{"open media library", "create /x/Media", "Permission denied (os error 13)"},
         "open media library\n\nCaused by:\n    0: create /x/Media\n    1: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        // Start from the innermost message, then walk the chain backwards from its second-last
        // entry, reassigning the result of context on std::move(error) at each step, so the front
        // entry ends up outermost.
        zinth::Error error(c.chain.back());
        for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) error = std::move(error).context(*it);
        EXPECT_EQ(error.chain(), c.chain);
        EXPECT_EQ(error.what(), c.chain.front());
        EXPECT_EQ(error.report(), c.report);
    }
}

TEST(ErrorReport, WithContextLeavesSuccessAlone) {
    zinth::Result<int> good = 3;
    // On success the value comes back unchanged and the context is not added anywhere.
    EXPECT_EQ(*zinth::with_context(good, "outer"), 3);
    zinth::Result<int> bad = zinth::fail("inner");
    auto wrapped = zinth::with_context(bad, "outer");
    ASSERT_FALSE(wrapped);
    // The context goes in front of the original message, so the chain reads outermost first.
    EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

// Each propagation form on a failing and on a succeeding step: the error leaves unchanged (or
// under its context), the rest of the function runs only after a success, the context text is
// built only on failure, and a move-only value reaches its target.
struct Steps {
    // Counts calls to outer(), so the test can tell whether the context text was built on a
    // success.
    int contexts_built = 0;
    bool finished = false;

    zinth::Result<std::unique_ptr<int>> make(bool good) {
        // Returning a unique_ptr makes the assign forms prove they move the value out of the
        // result.
        if (!good) return zinth::fail("inner");
        return std::make_unique<int>(7);
    }
    zinth::Result<void> check(bool good) { return good ? zinth::ok() : zinth::fail("inner"); }
    std::string outer() {
        ++contexts_built;
        return "outer";
    }

    zinth::Result<int> try_(bool good) {
        ZINTH_TRY(check(good));
        finished = true;
        return 1;
    }
    zinth::Result<int> try_context(bool good) {
        ZINTH_TRY_CONTEXT(check(good), outer());
        finished = true;
        return 1;
    }
    zinth::Result<int> try_assign(bool good) {
        ZINTH_TRY_ASSIGN(auto value, make(good));
        finished = true;
        return *value;
    }
    zinth::Result<int> try_assign_context(bool good) {
        std::unique_ptr<int> value;
        // Assigns to a variable declared before the macro, unlike the auto form on the next line.
        ZINTH_TRY_ASSIGN_CONTEXT(value, make(good), outer());
        ZINTH_TRY_ASSIGN_CONTEXT(auto again, make(good), outer());  // a second one in the same scope
        finished = true;
        // Both calls return 7, so success gives 14.
        return *value + *again;
    }
};

TEST(ErrorPropagation, EachFormReturnsTheErrorOrGoesOn) {
    struct Case {
        const char* name;
        zinth::Result<int> (Steps::*run)(bool);
        int value;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"try", &Steps::try_, 1, {"inner"}},
        {"try_context", &Steps::try_context, 1, {"outer", "inner"}},
        {"try_assign", &Steps::try_assign, 7, {"inner"}},
        {"try_assign_context", &Steps::try_assign_context, 14, {"outer", "inner"}},
    };
    for (const Case& c : cases) {
        Steps good;
        // Calls the case's member through the member-function pointer on a fresh Steps.
        auto result = (good.*c.run)(true);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(*result, c.value) << c.name;
        EXPECT_TRUE(good.finished) << c.name;
        EXPECT_EQ(good.contexts_built, 0) << c.name;

        Steps bad;
        auto failed = (bad.*c.run)(false);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().chain(), c.chain) << c.name;
        EXPECT_FALSE(bad.finished) << c.name;
        // Only the context forms build "outer", and only once. In try_assign_context the first
        // macro already returns, so its chain is {"outer", "inner"} and the count is 1; plain
        // forms expect 0.
        EXPECT_EQ(bad.contexts_built, static_cast<int>(c.chain.size()) - 1) << c.name;
    }
}

}  // namespace
