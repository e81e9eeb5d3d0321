#pragma once

// The companion app's program: the one state model (client of http://127.0.0.1:11434, the process
// controller, the keyring), the QML engine with the model as the singleton `ServerState` and this object as
// `Halcyra`, the main window, the tray icon and the single-instance socket. The app keeps running when its
// window closes; it ends on quit(), which first stops a daemon child it holds.

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>

#include "BrevonServer/core/daemon_process_controller.h"
#include "BrevonServer/core/server_state_model.h"

class QLocalServer;
class QQmlApplicationEngine;
class QQuickWindow;
class QSystemTrayIcon;

namespace brevon::app {

// The tray's symbol for a phase (the theme's icon names).
QString trayIconName(const ServerPhase& phase);

class HalcyraApp final : public QObject {
    Q_OBJECT

public:
    struct Options {
        QUrl daemonURL = QUrl(QStringLiteral("http://127.0.0.1:11434"));
        DaemonLayout layout;                   // DaemonLayout::forThisApp() when empty
        std::filesystem::path settingsFile;    // ServerStateModel::defaultSettingsFile() when empty
        std::shared_ptr<SecretStore> secrets;  // the keyring when empty
        QString instanceSocket;                // instanceSocketPath() when empty
        std::function<void()> exit;            // QCoreApplication::quit when empty
    };

    explicit HalcyraApp(Options options, QObject* parent = nullptr);
    ~HalcyraApp() override;

    // $XDG_RUNTIME_DIR/brevon-halcyra.socket (the temporary directory without one).
    static QString instanceSocketPath();
    // A second launch: asks the app listening on `socket` to show its window. True when it answered.
    static bool askRunningInstanceToShow(const QString& socket);

    // Loads the admin password, listens for later launches, shows the window and the tray icon.
    QCoro::Task<void> start();

    ServerStateModel* model() const { return model_; }
    QQuickWindow* mainWindow() const;
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QQuickWindow* panel() const;

    // Shows the main window, making it again when it was closed.
    Q_INVOKABLE void showMainWindow();
    // Reveals the state directory in the file manager (fileManager(), platform_services.h).
    Q_INVOKABLE void openStateFolder();
    // Stops a daemon child the app holds, then ends the app. The background service is left alone.
    Q_INVOKABLE void quit();
    QCoro::Task<void> quitting();
    // Shows or hides the tray's panel at `anchor` (screen coordinates; the pointer when null).
    void togglePanel();

private:
    void updateTray();
    void acceptInstance();

    Options options_;
    ServerStateModel* model_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QPointer<QQuickWindow> window_;
    QPointer<QQuickWindow> panel_;
    QSystemTrayIcon* tray_ = nullptr;
    QLocalServer* instances_ = nullptr;
};

}  // namespace brevon::app
