/*
 * Runs a property-list reader over XML snippets and over files, and checks which entries come back
 * as a map of strings. The table puts one shared XML prologue in front of each body; the last test
 * writes into a temporary directory and goes through the path-based reader. Both expect
 * std::nullopt for input that can't be used, which is not the same as the empty map that a valid
 * dictionary without strings gives.
 */
#include "support/platform/property_list.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tests/testing/test_support.h"

namespace brevon::platform {
namespace {

using Strings = std::map<std::string, std::string>;

TEST(PropertyListTest, ReadsTheStringMembersOfTheTopLevelDictionary) {
    const char* header = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
)";
    struct Row {
        const char* name;
        std::string body;
        std::optional<Strings> expected;
    };
    // Only direct string children count: the strings inside Nested and List stay out, while the
    // self-closing Empty is kept with an empty value. One broken part voids the whole result, so a
    // last key without a value gives std::nullopt.
    const Row rows[] = {
        {"strings, entities decoded",
         R"(<plist version="1.0"><dict>
              <key>CFBundleIdentifier</key><string>com.brevonai.vantrel</string>
              <key>CFBundleShortVersionString</key><string>1.6 &amp; &lt;beta&gt; &#x2192;</string>
            </dict></plist>)",
         Strings{{"CFBundleIdentifier", "com.brevonai.vantrel"},
                 {"CFBundleShortVersionString", "1.6 & <beta> \u2192"}}},
        {"other value types and nested members skipped",
         R"(<plist><dict>
              <key>LSRequiresIPhoneOS</key><true/>
              <key>Count</key><integer>3</integer>
              <key>Nested</key><dict><key>Inner</key><string>no</string></dict>
              <key>List</key><array><string>no</string></array>
              <key>Empty</key><string/>
              <key>Name</key><string>App</string>
            </dict></plist>)",
         Strings{{"Empty", ""}, {"Name", "App"}}},
        {"empty dictionary", "<plist><dict/></plist>", Strings{}},
        {"top-level array", "<plist><array><string>x</string></array></plist>", std::nullopt},
        {"no plist element", "<dict><key>a</key><string>b</string></dict>", std::nullopt},
        {"key without a value", "<plist><dict><key>a</key></dict></plist>", std::nullopt},
        {"two top-level values", "<plist><dict/><dict/></plist>", std::nullopt},
        {"not well-formed", "<plist><dict><key>a</key><string>b</dict></plist>", std::nullopt},
        {"undefined entity", "<plist><dict><key>a</key><string>&nope;</string></dict></plist>", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parsePropertyListStrings(header + row.body), row.expected) << row.name;
    }
    // With the length passed along, exactly sixteen bytes go in, beginning with the signature of a
    // binary property list; that form is refused like empty text.
    EXPECT_EQ(parsePropertyListStrings(std::string("bplist00\xd1\x01\x02\x51\x61\x51\x62\x08", 16)), std::nullopt);
    EXPECT_EQ(parsePropertyListStrings(""), std::nullopt);
}

TEST(PropertyListTest, AFileThatCannotBeReadHasNoMembers) {
    testing::TempDir dir;
    EXPECT_EQ(readPropertyListStrings(dir / "missing.plist"), std::nullopt);
    EXPECT_EQ(readPropertyListStrings(dir.path()), std::nullopt);
    testing::writeTextFile(dir / "Info.plist", "<plist><dict><key>k</key><string>v</string></dict></plist>");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(readPropertyListStrings(dir / "Info.plist"), (Strings{{"k", "v"}}));
}

}  // namespace
}  // namespace brevon::platform
