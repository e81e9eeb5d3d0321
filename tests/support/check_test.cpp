/*
 * Fixes how the two macros behave: a true check goes on, while a false one or a fatal call aborts
 * with its message.
 */
#include "support/check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CheckTest, PassingCheckDoesNothing) { BREVON_CHECK(1 + 1 == 2, "arithmetic"); }

TEST(CheckDeathTest, FailingCheckAbortsWithItsMessage) {
    EXPECT_DEATH(BREVON_CHECK(false, "cache used after it was consumed"), "cache used after it was consumed");
}

TEST(CheckDeathTest, FatalAbortsWithItsMessage) {
    const std::string what = "copy() is not implemented for TinyCache";
    // The pattern is a regular expression, so the parentheses are escaped.
    EXPECT_DEATH(BREVON_FATAL(what), "copy\\(\\) is not implemented for TinyCache");
}

}  // namespace
