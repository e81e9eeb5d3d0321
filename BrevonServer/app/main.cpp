// brevon-halcyra: the companion app. A second launch asks the running app to show its window and exits.

#include <QApplication>

#include "BrevonServer/app/halcyra_app.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("brevon-halcyra"));
    QApplication::setApplicationDisplayName(QStringLiteral("Brevon Halcyra"));
    QGuiApplication::setDesktopFileName(QStringLiteral("brevon-halcyra"));
    // Closing the window leaves the app, its tray icon and its polling running.
    QApplication::setQuitOnLastWindowClosed(false);
    if (brevon::app::HalcyraApp::askRunningInstanceToShow(brevon::app::HalcyraApp::instanceSocketPath())) return 0;
    brevon::app::HalcyraApp halcyra({});
    QCoro::Task<void> starting = halcyra.start();
    return QApplication::exec();
}
