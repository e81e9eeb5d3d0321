// The Logs tab's texts and choices, one table each.

#include "BrevonServer/ui/logs_tab_controller.h"

#include <gtest/gtest.h>

#include <string>

namespace brevon::app {
namespace {

// The card of the loaded mode is labelled "Active" and is on; the others keep their own label,
// which is "Default", "Standard" or "Compliance" by position. "hash" has no card of its own, so it
// leaves all three off, just as an empty mode does.
TEST(LogsTabTexts, ModeCardsByLoadedMode) {
    const struct {
        const char* mode;
        const char* labels[3];  // none, privacy, audit
        int on;                 // the card that is on, -1 for none
    } cases[] = {
        {"none", {"Active", "Standard", "Compliance"}, 0}, {"privacy", {"Default", "Active", "Compliance"}, 1},
        {"audit", {"Default", "Standard", "Active"}, 2},   {"hash", {"Default", "Standard", "Compliance"}, -1},
        {"", {"Default", "Standard", "Compliance"}, -1},
    };
    for (const auto& c : cases) {
        const QVariantList cards = LogsTabController::modeCards(QString::fromUtf8(c.mode));
        // Stops before the loop indexes three cards, which would run past the end of a shorter
        // list.
        ASSERT_EQ(cards.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QVariantMap card = cards[i].toMap();
            EXPECT_EQ(card.value("label").toString().toStdString(), c.labels[i]) << c.mode << " " << i;
            // With -1 as the expected card no index matches, so each of the three must be off.
            EXPECT_EQ(card.value("isOn").toBool(), i == c.on) << c.mode << " " << i;
        }
    }
    // Titles and mode values are checked once, on a null QString: the cards have to be complete
    // even when there is no mode to mark as active.
    const QVariantList cards = LogsTabController::modeCards(QString());
    const char* const titles[] = {"None", "Privacy", "Audit"};
    const char* const modes[] = {"none", "privacy", "audit"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cards[i].toMap().value("title").toString().toStdString(), titles[i]);
        EXPECT_EQ(cards[i].toMap().value("mode").toString().toStdString(), modes[i]);
    }
}

// A period is selected on an exact match and is not rounded to a neighbour: 14 lies between two
// offered periods and 366 is one past the largest, and both give an empty selection, as do 0 and
// -7.
TEST(LogsTabTexts, RetentionSelectsOnlyTheOfferedPeriods) {
    const struct {
        std::int64_t days;
        const char* selection;
    } cases[] = {{7, "7"}, {30, "30"}, {90, "90"}, {365, "365"}, {14, ""}, {0, ""}, {366, ""}, {-7, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(LogsTabController::retentionSelection(c.days).toStdString(), c.selection) << c.days;
    }
    const QVariantList options = LogsTabController::retentionOptions();
    // Guards the access to index 3 below; that entry being "365 days" also fixes the longest
    // period as the last option.
    ASSERT_EQ(options.size(), 4);
    EXPECT_EQ(options[0].toMap().value("label").toString().toStdString(), "7 days");
    EXPECT_EQ(options[3].toMap().value("label").toString().toStdString(), "365 days");
}

// The hash mode has no card in modeCards() but can still be loaded, and it exports like audit
// does. A rule built on the three cards alone would miss it.
TEST(LogsTabTexts, OnlyModesThatKeepAnAuditLogExportIt) {
    const struct {
        ClientAuditMode mode;
        bool exports;
    } cases[] = {{ClientAuditMode::none, false},
                 {ClientAuditMode::privacy, false},
                 {ClientAuditMode::hash, true},
                 {ClientAuditMode::audit, true}};
    for (const auto& c : cases) EXPECT_EQ(LogsTabController::canExportAudit(c.mode), c.exports) << rawText(c.mode);
}

}  // namespace
}  // namespace brevon::app
