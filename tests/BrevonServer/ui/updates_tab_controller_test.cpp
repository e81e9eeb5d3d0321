// The Updates tab's texts, one table each.

#include "BrevonServer/ui/updates_tab_controller.h"

#include <gtest/gtest.h>

#include <string>

namespace brevon::app {
namespace {

// Pins the exact wording of the Updates tab by passing plain values and hand-filled structs to the
// controller's static text functions, so no daemon, feed or window is involved. Sizes and channel
// names go through tables of inputs and expected strings, while the status and download cases
// change one field of a struct between two checks.
TEST(UpdatesTabTexts, TheSizePartStartsAtOneMebibyte) {
    // The limit is 1048576 bytes, and one byte less gives an empty part. 1048576 * 3 / 2 + 1 is
    // 1572865, just over one and a half, and must read 2 MB, so the number is rounded, not cut.
    const struct {
        std::optional<std::int64_t> bytes;
        const char* part;
    } cases[] = {{std::nullopt, ""},
                 {0, ""},
                 {1048575, ""},
                 {1048576, " \u00B7 1 MB"},
                 {10485760, " \u00B7 10 MB"},
                 {1048576 * 3 / 2 + 1, " \u00B7 2 MB"},
                 {-5, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(UpdatesTabController::sizePart(c.bytes).toStdString(), c.part) << c.bytes.value_or(-1);
    }
    ClientAppcastRelease release;
    release.publishedAt = "2026-01-31T09:05:00Z";
    release.pkgSize = 10485760;
    EXPECT_EQ(UpdatesTabController::releaseLine(release, QStringLiteral("stable")).toStdString(),
              "Released 2026-01-31T09:05:00Z \u00B7 stable channel \u00B7 10 MB");
}

TEST(UpdatesTabTexts, ChannelVersionAndLastChecked) {
    // Each word is capitalised after a space or a hyphen and the rest lowered, so "STABLE beta"
    // becomes "Stable Beta".
    const struct {
        const char* channel;
        const char* title;
    } channels[] = {{"stable", "Stable"}, {"STABLE beta", "Stable Beta"}, {"early-access", "Early-Access"}, {"", ""}};
    for (const auto& c : channels) EXPECT_EQ(UpdatesTabController::channelTitle(c.channel).toStdString(), c.title);

    ClientUpdaterStatus status;
    status.channel = "stable";
    status.current = "0.5.0";
    EXPECT_EQ(UpdatesTabController::runningVersion(status).toStdString(), "v0.5.0");
    // lastCheckedAt is still unset here, which gives "never".
    EXPECT_EQ(UpdatesTabController::upToDateLine(status).toStdString(),
              "Latest stable on the stable channel \u00B7 last checked never");
    status.lastCheckedAt = "2026-02-01T10:00:00Z";
    EXPECT_EQ(UpdatesTabController::upToDateLine(status).toStdString(),
              "Latest stable on the stable channel \u00B7 last checked 2026-02-01T10:00:00Z");
    EXPECT_EQ(UpdatesTabController::lastCheckedText(std::nullopt).toStdString(), "never");
}

TEST(UpdatesTabTexts, NotesCheckLabelAndDownloadOutcome) {
    EXPECT_FALSE(UpdatesTabController::hasNotes(std::nullopt));
    // An empty text counts as no notes, just like a missing one.
    EXPECT_FALSE(UpdatesTabController::hasNotes(std::string()));
    EXPECT_TRUE(UpdatesTabController::hasNotes(std::string("x")));
    EXPECT_EQ(UpdatesTabController::checkLabel(true).toStdString(), "Checking\u2026");
    EXPECT_EQ(UpdatesTabController::checkLabel(false).toStdString(), "Check now");

    ClientUpdateDownloadResponse answer;
    answer.message = "Verified.";
    answer.verified = true;
    EXPECT_EQ(UpdatesTabController::downloadOutcome(answer), std::make_pair(QStringLiteral("Verified."), false));
    // The second value of the pair is true for a failed verification, and the daemon's message is
    // kept behind the prefix.
    answer.verified = false;
    EXPECT_EQ(UpdatesTabController::downloadOutcome(answer),
              std::make_pair(QStringLiteral("Not verified: Verified."), true));
    EXPECT_EQ(UpdatesTabController::showLabel().toStdString(), "Show in file manager");
}

}  // namespace
}  // namespace brevon::app
