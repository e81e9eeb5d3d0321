/*
 * Wires the state model, the QML engine, the tray icon and the single-instance socket together and
 * runs the app's life from start to exit. The constructor builds everything that needs no window;
 * start() then loads the admin secret, opens the socket and shows the first window. Later
 * launches, tray clicks and phase changes arrive as signals on the event loop. The windows are
 * held in QPointers, so a deleted one reads as null and is created again on demand.
 */
#include "BrevonServer/app/halcyra_app.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtQml>

#include "BrevonServer/Theme/icons.h"
#include "BrevonServer/Theme/type_scale.h"
#include "BrevonServer/platform/platform_services.h"
#include "BrevonServer/platform/secret_store.h"
#include "BrevonServer/ui/file_dialog_picker.h"

Q_IMPORT_QML_PLUGIN(BrevonServer_ThemePlugin)
Q_IMPORT_QML_PLUGIN(BrevonServer_UIPlugin)

namespace brevon::app {

namespace {

const QUrl kMainWindow(QStringLiteral("qrc:/qt/qml/BrevonServer/App/Main.qml"));
const QUrl kPanel(QStringLiteral("qrc:/qt/qml/BrevonServer/App/Panel.qml"));
constexpr int kPanelWidth = 320;

// The caller owns the window. A failed load and a root object that is not a window both end in a
// warning and null, so callers must check.
QQuickWindow* createWindow(QQmlEngine& engine, const QUrl& url) {
    QQmlComponent component(&engine, url);
    QObject* object = component.create();
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (window == nullptr) {
        qWarning("brevon-halcyra: %s did not make a window: %s", qPrintable(url.toString()),
                 qPrintable(component.errorString()));
        delete object;
    }
    return window;
}

}  // namespace

// The switch has no default, so the compiler can point out a kind added later; the last return
// serves only values outside the enum.
QString trayIconName(const ServerPhase& phase) {
    switch (phase.kind()) {
        case ServerPhase::Kind::unknown:
        case ServerPhase::Kind::probing:
            return QStringLiteral("ellipsis.circle");
        case ServerPhase::Kind::stopped:
            return QStringLiteral("antenna.radiowaves.left.and.right.slash");
        case ServerPhase::Kind::running:
            return QStringLiteral("antenna.radiowaves.left.and.right");
        case ServerPhase::Kind::unauthenticated:
            return QStringLiteral("lock.fill");
        case ServerPhase::Kind::error:
            return QStringLiteral("exclamationmark.triangle.fill");
    }
    return QStringLiteral("ellipsis.circle");
}

HalcyraApp::HalcyraApp(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    if (options_.layout.daemonExecutable.empty()) options_.layout = DaemonLayout::forThisApp();
    if (options_.settingsFile.empty()) options_.settingsFile = ServerStateModel::defaultSettingsFile();
    if (!options_.secrets) options_.secrets = std::make_shared<KeychainStore>();
    if (options_.instanceSocket.isEmpty()) options_.instanceSocket = instanceSocketPath();
    if (!options_.exit) options_.exit = [] { QCoreApplication::quit(); };

    auto* client = new DaemonClient(options_.daemonURL);
    auto* process = new DaemonProcessController(options_.layout);
    model_ = new ServerStateModel(client, process, options_.secrets, options_.settingsFile, this);

    // A picker set before construction is kept.
    if (!filePicker()) setFilePicker(std::make_shared<FileDialogPicker>());
    theme::installApplicationFont();
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The singletons must be registered before the first window is created, since its QML is
    // loaded against them.
    qmlRegisterSingletonInstance("BrevonServer.App", 1, 0, "ServerState", model_);
    qmlRegisterSingletonInstance("BrevonServer.App", 1, 0, "Halcyra", this);
    qmlRegisterUncreatableType<ServerStateModel>("BrevonServer.App", 1, 0, "ServerStateModel", "the app's one");

    // Without a system tray `tray_` stays null, which start(), updateTray() and togglePanel() each
    // allow for.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setToolTip(QStringLiteral("Brevon Halcyra"));
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) togglePanel();
        });
        connect(model_, &ServerStateModel::phaseChanged, this, &HalcyraApp::updateTray);
        // The signal reports only later changes, so the first icon is set here.
        updateTray();
    }
}

HalcyraApp::~HalcyraApp() {
    // The windows go before the engine that created them, which is destroyed after this body.
    // Deleting a null QPointer does nothing.
    delete window_;
    delete panel_;
}

QString HalcyraApp::instanceSocketPath() {
    QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (directory.isEmpty()) directory = QDir::tempPath();
    return directory + QStringLiteral("/brevon-halcyra.socket");
}

bool HalcyraApp::askRunningInstanceToShow(const QString& socket) {
    QLocalSocket peer;
    peer.connectToServer(socket);
    if (!peer.waitForConnected(2000)) return false;
    peer.write("show\n");
    if (!peer.waitForBytesWritten(2000)) return false;
    // Waits for the three bytes of "ok\n", up to 10 seconds per read. A timeout or a closed
    // connection ends the loop and the check below returns false, so main() starts a full app
    // instead.
    while (peer.bytesAvailable() < 3 && peer.waitForReadyRead(10000)) {
    }
    return peer.readAll().startsWith("ok\n");
}

QCoro::Task<void> HalcyraApp::start() {
    QPointer<HalcyraApp> self(this);
    co_await model_->loadAdminSecret();
    // The object may have been destroyed while the coroutine was suspended; no member may be
    // touched before this check.
    if (!self) co_return;
    instances_ = new QLocalServer(this);
    // Has to be set before listen() to take effect.
    instances_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(options_.instanceSocket);  // a socket left by an app that ended abruptly
    // Failing to listen is not fatal: the app runs on, but later launches cannot reach it.
    if (!instances_->listen(options_.instanceSocket)) {
        qWarning("brevon-halcyra: cannot listen on %s: %s", qPrintable(options_.instanceSocket),
                 qPrintable(instances_->errorString()));
    }
    connect(instances_, &QLocalServer::newConnection, this, &HalcyraApp::acceptInstance);
    if (tray_) tray_->show();
    showMainWindow();
}

void HalcyraApp::acceptInstance() {
    // One signal can stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* peer = instances_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            // A partial line stays buffered until a later readyRead completes it. Any full line is
            // answered with "ok", but only "show" raises the window.
            if (!peer->canReadLine()) return;
            if (peer->readLine().trimmed() == "show") showMainWindow();
            peer->write("ok\n");
            peer->disconnectFromServer();
        });
    }
}

QQuickWindow* HalcyraApp::mainWindow() const { return window_; }

QQuickWindow* HalcyraApp::panel() const { return panel_; }

void HalcyraApp::showMainWindow() {
    if (!window_) {
        window_ = createWindow(*engine_, kMainWindow);
        if (!window_) return;
        // A closed window is made anew on the next show, so its content starts polling again.
        connect(window_, &QQuickWindow::visibleChanged, this, [this](bool visible) {
            // Hiding the window by any means leads to its deletion, not just closing it.
            if (visible || !window_) return;
            // Deleted once its own signal is done (a timer also fires in nested event loops).
            QTimer::singleShot(0, this, [closed = window_] { delete closed; });
        });
    }
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void HalcyraApp::openStateFolder() {
    fileManager()->reveal(QString::fromStdString(model_->process()->stateDirectory().string()));
}

// Dropping the Task does not cancel the coroutine; it carries on by itself until it finishes.
void HalcyraApp::quit() { QCoro::Task<void> task = quitting(); }

QCoro::Task<void> HalcyraApp::quitting() {
    QPointer<HalcyraApp> self(this);
    if (model_->process()->holdsRunningChild()) {
        try {
            co_await model_->process()->stop();
        } catch (const std::exception& error) {
            qWarning("brevon-halcyra: %s", error.what());
        }
    }
    // Reached even when stop() throws, so a daemon that fails to stop does not keep the app open.
    if (self) options_.exit();
}

void HalcyraApp::updateTray() {
    if (!tray_) return;
    const ServerPhase& phase = model_->phase();
    tray_->setToolTip(phase.label());
    const QImage image = theme::renderIcon(trayIconName(phase), 64, QColor(0x3c, 0x3c, 0x46));
    tray_->setIcon(QIcon(QPixmap::fromImage(image)));
    // An icon made from a pixmap carries no symbol name, so the name is kept beside it.
    tray_->setProperty("iconName", trayIconName(phase));
}

void HalcyraApp::togglePanel() {
    // Unlike the main window, the panel is only hidden and is reused on the next toggle.
    if (panel_ && panel_->isVisible()) {
        panel_->hide();
        return;
    }
    if (!panel_) panel_ = createWindow(*engine_, kPanel);
    if (!panel_) return;
    panel_->setWidth(kPanelWidth);
    const QRect icon = tray_ ? tray_->geometry() : QRect();
    // Some platforms report no tray geometry; the panel then opens at the pointer.
    QPoint at = icon.isValid() ? icon.bottomLeft() : QCursor::pos();
    if (const QScreen* screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        // Keeps the right edge on screen: with area.right() 1919, an x of 1800 becomes 1599.
        at.setX(std::min(at.x(), area.right() - kPanelWidth));
        // A panel that would pass the bottom edge opens upwards instead: with the icon's top at
        // 1050 and a height of 400, y becomes 650.
        if (at.y() + panel_->height() > area.bottom())
            at.setY((icon.isValid() ? icon.top() : at.y()) - panel_->height());
    }
    panel_->setPosition(at);
    panel_->show();
    panel_->requestActivate();
}

}  // namespace brevon::app
