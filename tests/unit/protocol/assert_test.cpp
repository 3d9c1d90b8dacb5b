// The programmer-error idiom: what a broken assertion says before it aborts, and that Release
// builds do not evaluate the condition.

#include "zinth/protocol/assert.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Assert, TheConditionIsEvaluatedOnlyWhereAssertionsAreOn) {
    int evaluated = 0;
    const auto holds = [&] { return ++evaluated > 0; };
    ZINTH_ASSERT(holds(), "holds");
    EXPECT_EQ(evaluated, ZINTH_ASSERTS_ENABLED ? 1 : 0);
}

TEST(AssertDeathTest, ABrokenAssertionNamesItsPlaceConditionAndMessage) {
    if (!ZINTH_ASSERTS_ENABLED) GTEST_SKIP() << "assertions are compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int two = 2;
    EXPECT_DEATH(ZINTH_ASSERT(two + two == 5, "sum of " + std::to_string(two) + " and " + std::to_string(two)),
                 "assert_test\\.cpp:[0-9]+: assertion failed: two \\+ two == 5: sum of 2 and 2");
    EXPECT_DEATH(ZINTH_UNREACHABLE("no state gets here"), "assertion failed: unreachable: no state gets here");
}

}  // namespace
