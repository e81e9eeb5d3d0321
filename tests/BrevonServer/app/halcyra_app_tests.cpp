// The app entry in this process (offscreen windows, the private bus of the harness) against a scripted
// daemon, and the real brevon-halcyra for a second launch.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QProcess>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "BrevonServer/app/halcyra_app.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::runTask;

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// A keyring that holds nothing (the password comes from admin.secret).
class EmptySecretStore final : public SecretStore {
public:
    QCoro::Task<void> save(std::string, KeychainAccount) override { co_return; }
    QCoro::Task<std::optional<std::string>> read(KeychainAccount) override { co_return std::nullopt; }
    QCoro::Task<void> remove(KeychainAccount) override { co_return; }
};

// A file manager on the session bus that records what it was asked to show.
class RecordingFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList shown;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

class HalcyraAppTest : public ::testing::Test {
protected:
    HalcyraAppTest() {
        brevon::testing::writeTextFile(dir / "state" / "admin.secret", "pw");
        options.daemonURL = QUrl(QString::fromStdString(daemon.url("")));
        options.layout.daemonExecutable = dir / "bin" / "brevon-server";
        options.layout.stateDirectory = dir / "state";
        options.settingsFile = dir / "config" / "BrevonServer.conf";
        options.secrets = std::make_shared<EmptySecretStore>();
        options.exit = [this] { ++exits; };
    }

    std::unique_ptr<HalcyraApp> startApp() {
        auto app = std::make_unique<HalcyraApp>(options);
        app->model()->setPollIntervalSeconds(0.2);
        runTask(app->start());
        return app;
    }

    brevon::testing::TempDir dir;
    std::atomic<int> probes{0};
    brevon::testing::LocalHTTPServer daemon{[this](const brevon::testing::LocalRequest& request) {
        if (request.target == "/healthz") ++probes;
        return brevon::testing::LocalResponse{503, {}, "{}"};
    }};
    HalcyraApp::Options options;
    int exits = 0;
};

TEST_F(HalcyraAppTest, TheWindowAndItsPolling) {
    auto app = startApp();
    QQuickWindow* window = app->mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->objectName(), "main");
    EXPECT_EQ(window->title(), "Brevon Halcyra");
    EXPECT_EQ(window->minimumWidth(), 720);
    EXPECT_EQ(window->minimumHeight(), 540);
    ASSERT_TRUE(processEventsUntil([&] { return probes > 0; }));

    // Closed, the window goes, and the polling goes on.
    window->close();
    ASSERT_TRUE(processEventsUntil([&] { return app->mainWindow() == nullptr; }));
    const int before = probes;
    EXPECT_TRUE(processEventsUntil([&] { return probes >= before + 2; }));
    EXPECT_EQ(exits, 0);

    // A second launch shows the window again and ends at once.
    QProcess second;
    second.start(QStringLiteral(BREVON_HALCYRA_PROGRAM), {});
    ASSERT_TRUE(processEventsUntil([&] { return second.state() == QProcess::NotRunning; }))
        << second.readAllStandardError().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_NE(app->mainWindow(), nullptr);
    EXPECT_TRUE(app->mainWindow()->isVisible());
}

TEST_F(HalcyraAppTest, OpenStateFolderAsksTheFileManager) {
    RecordingFileManager manager;
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    ASSERT_TRUE(
        bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager, QDBusConnection::ExportAllSlots));
    auto app = startApp();
    QQuickWindow* window = app->mainWindow();
    ASSERT_NE(window, nullptr);
    window->requestActivate();
    processEventsUntil([&] { return window->isExposed(); }, 2s);
    QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(processEventsUntil([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown,
              QStringList{
                  QUrl::fromLocalFile(QString::fromStdString((dir / "state").string())).toString(QUrl::FullyEncoded)});
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
}

TEST_F(HalcyraAppTest, QuitStopsTheChildFirst) {
    brevon::testing::writeTextFile(options.layout.daemonExecutable, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(options.layout.daemonExecutable, fs::perms::owner_all);
    auto app = startApp();
    app->model()->process()->launchDirect(std::nullopt);
    const pid_t child = *app->model()->process()->pid();
    QQuickWindow* window = app->mainWindow();
    ASSERT_NE(window, nullptr);
    processEventsUntil([&] { return window->isExposed(); }, 2s);
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_TRUE(processEventsUntil([&] { return exits > 0; }));
    EXPECT_FALSE(app->model()->process()->holdsRunningChild());
    EXPECT_EQ(::kill(child, 0), -1);  // ended and reaped before the exit
}

TEST(TrayIcon, SymbolByPhase) {
    using Kind = ServerPhase::Kind;
    EXPECT_EQ(trayIconName(ServerPhase(Kind::unknown)), "ellipsis.circle");
    EXPECT_EQ(trayIconName(ServerPhase(Kind::probing)), "ellipsis.circle");
    EXPECT_EQ(trayIconName(ServerPhase(Kind::stopped)), "antenna.radiowaves.left.and.right.slash");
    EXPECT_EQ(trayIconName(ServerPhase(Kind::running)), "antenna.radiowaves.left.and.right");
    EXPECT_EQ(trayIconName(ServerPhase(Kind::unauthenticated)), "lock.fill");
    EXPECT_EQ(trayIconName(ServerPhase::error(QStringLiteral("any"))), "exclamationmark.triangle.fill");
}

}  // namespace
}  // namespace brevon::app

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "halcyra_app_tests.moc"
