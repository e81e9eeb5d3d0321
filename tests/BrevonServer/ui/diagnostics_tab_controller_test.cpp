/*
 * Pins the texts and the password rule the diagnostics tab shows, through the controller's static
 * functions alone, so no controller, keyring or event loop is needed. One test runs a table of
 * secrets through both the message and the save decision; the other compares fixed wording.
 */
#include "BrevonServer/ui/diagnostics_tab_controller.h"

#include <gtest/gtest.h>

#include <string>

namespace brevon::app {
namespace {

TEST(DiagnosticsTabTexts, ThePasswordRuleOfSetUpAndAnEmptyFieldWithoutText) {
    // The two results are listed separately because an empty field shows no problem and still
    // cannot be saved. Length is counted in visible characters: fifteen digits fail and sixteen
    // pass, while fifteen accented letters fail although they hold thirty code points.
    const struct {
        const char* secret;
        const char* problem;
        bool canSave;
    } cases[] = {
        {"", "", false},
        {"x", "Use at least 16 characters.", false},
        {"123456789012345", "Use at least 16 characters.", false},
        {"1234567890123456", "", true},
        // Sixteen user-perceived characters, each of two code points.
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e"
         "\u0301",
         "", true},
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
         "Use at least 16 characters.", false},
        {" leading-space-and-long", "The password cannot begin or end with a space or a line break.", false},
        {"trailing-and-long-enough\n", "The password cannot begin or end with a space or a line break.", false},
        {"REPLACE_WITH_a-long-secret", "The password cannot begin with \"REPLACE_WITH_\".", false},
    };
    for (const auto& c : cases) {
        const QString secret = QString::fromUtf8(c.secret);
        // A mismatch does not end the loop, and the secret printed with it tells which row failed.
        EXPECT_EQ(DiagnosticsTabController::passwordProblem(secret).toStdString(), c.problem) << c.secret;
        EXPECT_EQ(DiagnosticsTabController::canSave(secret), c.canSave) << c.secret;
    }
}

TEST(DiagnosticsTabTexts, KeyringPillSubtitleHintAndShowLabelInThisPlatformsWords) {
    EXPECT_EQ(DiagnosticsTabController::keyringPill(true).toStdString(), "Saved to keyring");
    EXPECT_EQ(DiagnosticsTabController::keyringPill(false).toStdString(), "Not saved");
    EXPECT_EQ(DiagnosticsTabController::passwordSubtitle().toStdString(),
              "This computer's keyring holds the password the Brevon app uses to manage its own server (start, "
              "stop, switch model). It never leaves this machine.");
    // Only this phrase is required, so the rest of the hint can be reworded without failing the
    // test, unlike the texts compared whole.
    EXPECT_NE(DiagnosticsTabController::passwordHint().indexOf(QStringLiteral("restart it from the Status tab")), -1);
    EXPECT_EQ(DiagnosticsTabController::showLabel().toStdString(), "Show in file manager");
}

}  // namespace
}  // namespace brevon::app
