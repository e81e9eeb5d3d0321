#include "support/check.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckTest, PassingCheckDoesNothing) { BREVON_CHECK(1 + 1 == 2, "arithmetic"); }

TEST(CheckDeathTest, FailingCheckAbortsWithItsMessage) {
    EXPECT_DEATH(BREVON_CHECK(false, "cache used after it was consumed"), "cache used after it was consumed");
}

}  // namespace
