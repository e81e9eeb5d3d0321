// The Network tab's editor lines and exposure map, one table each.

#include "BrevonServer/ui/network_tab_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevon::app {
namespace {

// The text is split at "\n", each line is trimmed at both ends, and lines with nothing left are
// dropped. So "c\nb\n\na" gives c, b, a in the order typed. Trimming covers tabs and wide Unicode
// spaces but not "\r", which stays on the entry in "a\r\nb".
TEST(NetworkTabTexts, EditorLinesAreTrimmedWithoutBlankLinesInOrder) {
    const struct {
        const char* name;
        QString text;
        std::vector<std::string> entries;
    } cases[] = {
        {"empty", QString(), {}},
        {"blank and tab-only lines", QStringLiteral("\n \n\t\t\n \t \n"), {}},
        {"a word in spaces", QStringLiteral(" a "), {"a"}},
        {"order kept", QStringLiteral("c\nb\n\na"), {"c", "b", "a"}},
        {"tabs and other spaces",
         QStringLiteral("\thttps://x.example\u00A0\n\u2003y\u3000"),
         {"https://x.example", "y"}},
        {"inner spaces stay", QStringLiteral("  10.0.0.0 / 8  "), {"10.0.0.0 / 8"}},
        {"a carriage return is no space", QStringLiteral("a\r\nb"), {"a\r", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkTabController::editorLines(c.text), c.entries) << c.name;
    // The way back puts one newline between entries and none at the end, so splitting this text
    // again yields the same two entries.
    EXPECT_EQ(NetworkTabController::editorText({"https://a.example", "https://b.example"}).toStdString(),
              "https://a.example\nhttps://b.example");
    EXPECT_EQ(NetworkTabController::editorText({}).toStdString(), "");
}

TEST(NetworkTabTexts, TheMapNamesTheHostAndThePortNeverTheBindHost) {
    ClientNetworkPreferences prefs;
    prefs.bindHost = "192.168.4.4";
    prefs.bindPort = 11434;
    prefs.lanEnabled = true;
    QVariantList nodes = NetworkTabController::mapNodes(prefs, QStringLiteral("office-box"));
    // Both nodes are indexed below, so a shorter list has to stop the test here.
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_EQ(nodes[0].toMap().value("head").toString().toStdString(), "This computer");
    EXPECT_EQ(nodes[0].toMap().value("detail").toString().toStdString(),
              "Apps on this computer (127.0.0.1) can reach the server. Always on.");
    EXPECT_TRUE(nodes[0].toMap().value("isActive").toBool());
    EXPECT_EQ(nodes[1].toMap().value("detail").toString().toStdString(),
              "Other devices on Wi-Fi can reach http://office-box:11434");
    EXPECT_TRUE(nodes[1].toMap().value("isActive").toBool());

    // Nothing but this flag changes, so the new title and the inactive state of the second node
    // come from it alone. The node stays in the list rather than disappearing.
    prefs.lanEnabled = false;
    nodes = NetworkTabController::mapNodes(prefs, QStringLiteral("office-box"));
    EXPECT_EQ(nodes[1].toMap().value("title").toString().toStdString(), "LAN \u2014 disabled");
    EXPECT_FALSE(nodes[1].toMap().value("isActive").toBool());
    // Digits come out without a group separator. 1234567 is no valid port; it shows that this
    // function formats the number and does not check its range.
    for (const std::int64_t port : {11434, 8080, 65535, 1234567}) {
        EXPECT_EQ(NetworkTabController::portNumberText(port).toStdString(), std::to_string(port));
    }
}

}  // namespace
}  // namespace brevon::app
