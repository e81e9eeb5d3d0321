/*
 * Covers two ways of reading settings that treat text differently. Secrets are trimmed and dropped
 * if empty or a placeholder; build settings are taken as they are, first from the compiled value,
 * then from the environment, then from the fallback.
 */
#include "support/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SecretTest, TrimsAndIgnoresEmptyOrPlaceholder) {
    struct Case {
        const char* input;
        std::optional<std::string> expected;
    };
    // The placeholder marker counts only as a prefix after trimming and in capitals, so
    // "KEY_REPLACE_WITH_" and the lower-case form are kept.
    const Case cases[] = {
        {"  x ", "x"},
        {"", std::nullopt},
        {" \t\r\n ", std::nullopt},
        {"REPLACE_WITH_KEY", std::nullopt},
        {"  REPLACE_WITH_ADMIN_KEY\n", std::nullopt},
        {"replace_with_key", "replace_with_key"},
        {"KEY_REPLACE_WITH_", "KEY_REPLACE_WITH_"},
        {"sk-live\n", "sk-live"},
        {"\xc2\xa0secret\xe2\x80\xa8", "secret"},  // no-break space, line separator
        {"a b", "a b"},
        {"\xe3\x80\x80\xff", "\xff"},  // ideographic space, then a byte that is not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brevon::config::normalizeSecret(c.input), c.expected) << '"' << c.input << '"';
    }
}

TEST(BuildSettingTest, CompiledThenEnvironmentThenFallback) {
    const char* name = "BREVON_TEST_BUILD_SETTING";
    struct Case {
        const char* name;
        const char* compiled;
        const char* environment;  // nullptr: unset
        const char* expected;
    };
    const Case cases[] = {
        {"compiled wins", "1.0.18", "2.0.0", "1.0.18"},
        {"unset falls back", "", nullptr, "1.0.0-dev"},
        {"empty falls back", "", "", "1.0.0-dev"},
        {"environment untrimmed", "", " 1.2.3 ", " 1.2.3 "},
        {"blanks count as set", "", "   ", "   "},
        {"no placeholder rule", "", "REPLACE_WITH_URL", "REPLACE_WITH_URL"},
    };
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so each case sets or clears the variable
        // to remove what the case before it left.
        if (c.environment == nullptr) {
            ::unsetenv(name);
        } else {
            ::setenv(name, c.environment, 1);
        }
        EXPECT_EQ(brevon::config::resolveBuildSetting(c.compiled, name, "1.0.0-dev"), c.expected) << c.name;
    }
    ::setenv(name, "", 1);
    // A variable set to nothing is present here, although resolveBuildSetting falls back for it.
    EXPECT_EQ(brevon::config::environmentValue(name), std::string());
    ::unsetenv(name);
    EXPECT_EQ(brevon::config::environmentValue(name), std::nullopt);
}

}  // namespace
