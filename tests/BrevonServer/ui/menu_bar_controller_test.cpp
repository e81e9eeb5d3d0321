// The tray panel's texts, one table each.

#include "BrevonServer/ui/menu_bar_controller.h"

#include <gtest/gtest.h>

#include <string>

#include "BrevonServer/ui/status_texts.h"

namespace brevon::app {
namespace {

// Starts from default-made values and fills in one part at a time, so each text is checked first
// for the absent value and then for the present one.
TEST(MenuBarTexts, RowsFromTheStatus) {
    ClientServerStatus status;
    EXPECT_EQ(MenuBarController::modelText(status).toStdString(), "not loaded");
    // The optional needs a value before its alias can be set; the same holds for the available
    // update further down.
    status.model.running = ClientModelMetadata{};
    status.model.running->productionAlias = "brevon-p5-0123abcd";
    EXPECT_EQ(MenuBarController::modelText(status).toStdString(), "brevon-p5-0123abcd");

    // Missing statistics give an empty text and not "0 / 0 max", so an unknown state differs from
    // an idle server.
    EXPECT_EQ(MenuBarController::inFlightText(std::nullopt).toStdString(), "");
    ClientConcurrencyStats stats;
    stats.inFlight = 2;
    stats.maxConcurrency = 4;
    EXPECT_EQ(MenuBarController::inFlightText(stats).toStdString(), "2 / 4 max");

    ClientUpdaterStatus updater;
    EXPECT_EQ(MenuBarController::updateLine(updater).toStdString(), "");
    updater.availableUpdate = ClientAppcastRelease{};
    updater.availableUpdate->version = "0.6.0";
    EXPECT_EQ(MenuBarController::updateLine(updater).toStdString(), "Update available \u00B7 0.6.0");

    // Hours are not carried over into days, so 172800 seconds read "48h 0m". Seconds left over are
    // dropped, not rounded: 86399 is 23 h 59 min 59 s and stays at 59 minutes.
    const struct {
        double seconds;
        const char* text;
    } uptimes[] = {{0, "0h 0m"}, {86399, "23h 59m"}, {172800, "48h 0m"}};
    for (const auto& c : uptimes) EXPECT_EQ(status_texts::uptimeText(c.seconds).toStdString(), c.text);
}

// Both endpoints end in "/v1" and take their port from the argument. sectionHeader() does the
// upper-casing itself, so callers pass normal text.
TEST(MenuBarTexts, EndpointsAndKeyHints) {
    EXPECT_EQ(MenuBarController::localEndpoint(8080).toStdString(), "http://127.0.0.1:8080/v1");
    EXPECT_EQ(MenuBarController::lanEndpoint(QStringLiteral("office-box"), 11434).toStdString(),
              "http://office-box:11434/v1");
    EXPECT_EQ(MenuBarController::localShortcut().toStdString(), "Ctrl+L");
    EXPECT_EQ(MenuBarController::openShortcut().toStdString(), "Ctrl+O");
    EXPECT_EQ(MenuBarController::quitShortcut().toStdString(), "Ctrl+Q");
    EXPECT_EQ(MenuBarController::sectionHeader(QStringLiteral("Server state")).toStdString(), "SERVER STATE");
}

}  // namespace
}  // namespace brevon::app
