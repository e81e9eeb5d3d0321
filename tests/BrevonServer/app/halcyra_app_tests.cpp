// The app entry in this process (offscreen windows, the private bus of the harness) against a scripted
// daemon, and the real brevon-halcyra for a second launch.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BrevonServer/Theme/icons.h"
#include "BrevonServer/app/halcyra_app.h"
#include "tests/BrevonServer/testing/event_wait.h"
#include "tests/BrevonServer/testing/recording_file_manager.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NoSecretStore;
using testing::processEventsUntil;
using testing::runTask;

// The tests drive a real HalcyraApp in this process and steer it from outside: by the replies of a
// local HTTP server, by window events and by the files in a temporary directory. `options` joins
// these parts, so a test that needs another daemon URL or an executable sets it up before it
// builds the app.
class HalcyraAppTest : public ::testing::Test {
protected:
    HalcyraAppTest() {
        brevon::testing::writeTextFile(dir / "state" / "admin.secret", "pw");
        options.daemonURL = QUrl(QString::fromStdString(daemon.url("")));
        options.layout.daemonExecutable = dir / "bin" / "brevon-server";
        options.layout.stateDirectory = dir / "state";
        options.settingsFile = dir / "config" / "BrevonServer.conf";
        options.secrets = std::make_shared<NoSecretStore>();
        // Quitting counts here instead of ending the process, so a test can check that the app
        // asked to exit and still look at its state afterwards.
        options.exit = [this] { ++exits; };
    }

    // The poll interval is set before start() so that the first rounds already run at 0.2 seconds
    // and the waits for polls stay short. The caller owns the app, and as a local of the test it
    // is destroyed before the fixture members that it refers to.
    std::unique_ptr<HalcyraApp> startApp() {
        auto app = std::make_unique<HalcyraApp>(options);
        app->model()->setPollIntervalSeconds(0.2);
        runTask(app->start());
        return app;
    }

    brevon::testing::TempDir dir;
    // Declared before `daemon`, whose handler raises it: members are destroyed in reverse order,
    // so the counter outlives the server. It is atomic so that requests may be handled on another
    // thread than the test's.
    std::atomic<int> probes{0};
    // Every request gets 503, /healthz included, so the app finds a server that answers but is not
    // healthy. The tray test below shows that this leads to the stopped phase.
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
    // The minimum content size (the window's less its menu bar) is the shown view's: the wizard's while set-up
    // is not complete, the main window view's after.
    auto* root = window->findChild<QQuickItem*>(QStringLiteral("rootView"));
    ASSERT_NE(root, nullptr);
    // The menu bar's height is measured, not assumed, as it depends on style and font. With a bar
    // of 24, a window 700 high has a root view 676 high, and a minimum height of 644 gives 620.
    const auto contentMinimum = [&] {
        const int menuBar = window->height() - static_cast<int>(root->height());
        return std::pair(window->minimumWidth(), window->minimumHeight() - menuBar);
    };
    EXPECT_EQ(contentMinimum(), std::pair(920, 620));
    // No events are processed between this call and the next check, so the new minimum has to be
    // in place when the setter returns.
    app->model()->setHasCompletedFirstRun(true);
    EXPECT_EQ(contentMinimum(), std::pair(880, 580));
    ASSERT_TRUE(processEventsUntil([&] { return probes > 0; }));

    // Closed, the window goes, and the polling goes on.
    window->close();
    // `window` must not be used from here on, as the app has let go of it; later checks ask
    // mainWindow() again.
    ASSERT_TRUE(processEventsUntil([&] { return app->mainWindow() == nullptr; }));
    const int before = probes;
    // Two more probes are asked for because one request may already have been under way when the
    // window closed. If `before` is 3, the wait ends at 5, after about two intervals.
    EXPECT_TRUE(processEventsUntil([&] { return probes >= before + 2; }));
    EXPECT_EQ(exits, 0);

    // A second launch shows the window again and ends at once.
    QProcess second;
    second.start(QStringLiteral(BREVON_HALCYRA_PROGRAM), {});
    // Waiting has to keep this thread's event loop running, since the first app answers the second
    // launch from it; a blocking waitForFinished() would stall both. NotRunning is also the state
    // of a program that did not start, so the window checks below are what show that the request
    // arrived.
    ASSERT_TRUE(processEventsUntil([&] { return second.state() == QProcess::NotRunning; }))
        << second.readAllStandardError().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_NE(app->mainWindow(), nullptr);
    EXPECT_TRUE(app->mainWindow()->isVisible());
}

TEST_F(HalcyraAppTest, OpenStateFolderAsksTheFileManager) {
    testing::RecordingFileManager manager;
    ASSERT_TRUE(manager.isRegistered());
    auto app = startApp();
    QQuickWindow* window = app->mainWindow();
    ASSERT_NE(window, nullptr);
    window->requestActivate();
    processEventsUntil([&] { return window->isExposed(); }, 2s);
    QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(processEventsUntil([&] { return !manager.shown.isEmpty(); }));
    // Comparing the whole list also proves that one folder was asked for, once. The URL is fully
    // encoded, so a space in the path would be expected as %20.
    EXPECT_EQ(manager.shown,
              QStringList{
                  QUrl::fromLocalFile(QString::fromStdString((dir / "state").string())).toString(QUrl::FullyEncoded)});
}

TEST_F(HalcyraAppTest, QuitStopsTheChildFirst) {
    // `exec` replaces the shell with sleep, so the pid that the app holds is that of the
    // long-running program itself and stopping it leaves no orphan. Ten minutes is far longer than
    // the test, so the child does not end by itself.
    brevon::testing::writeTextFile(options.layout.daemonExecutable, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(options.layout.daemonExecutable, fs::perms::owner_all);
    auto app = startApp();
    app->model()->process()->launchDirect(std::nullopt);
    // Read before quitting, as the app holds no running child afterwards and the last check needs
    // the number.
    const pid_t child = *app->model()->process()->pid();
    QQuickWindow* window = app->mainWindow();
    ASSERT_NE(window, nullptr);
    processEventsUntil([&] { return window->isExposed(); }, 2s);
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_TRUE(processEventsUntil([&] { return exits > 0; }));
    EXPECT_FALSE(app->model()->process()->holdsRunningChild());
    // Signal 0 sends nothing and just tests whether the pid exists. A child that had ended but was
    // not yet waited for would still give 0, so -1 shows more than the end of the program.
    EXPECT_EQ(::kill(child, 0), -1);  // ended and reaped before the exit
}

// The tray panel's "Open Brevon Halcyra…" after the window was closed makes a new window; its Quit ends the app.
TEST_F(HalcyraAppTest, ThePanelOpensANewWindowAndQuits) {
    auto app = startApp();
    ASSERT_NE(app->mainWindow(), nullptr);
    app->mainWindow()->close();
    ASSERT_TRUE(processEventsUntil([&] { return app->mainWindow() == nullptr; }));

    app->togglePanel();
    QQuickWindow* panel = app->panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return panel->isExposed(); }));
    // Item coordinates are mapped to the scene because the mouse event is sent to the window: a
    // row of 320 by 28 placed at y 40 is clicked at (160, 54). A failed ASSERT in here leaves the
    // lambda, not the test.
    const auto click = [&](const char* name) {
        auto* row = panel->findChild<QQuickItem*>(QString::fromLatin1(name));
        ASSERT_NE(row, nullptr) << name;
        const QPointF centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
        QTest::mouseClick(panel, Qt::LeftButton, {}, centre.toPoint());
    };
    click("openRow");
    ASSERT_TRUE(processEventsUntil([&] { return app->mainWindow() != nullptr; }));
    EXPECT_TRUE(app->mainWindow()->isVisible());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(exits, 0);

    // The click on openRow hid the panel, so this toggle shows it again; the same window is reused
    // and `panel` stays valid.
    app->togglePanel();
    ASSERT_TRUE(processEventsUntil([&] { return panel->isExposed(); }));
    click("quitRow");
    EXPECT_TRUE(processEventsUntil([&] { return exits == 1; }));
}

// Under a virtual X server with a real tray host (trayer): the icon is embedded and follows the phase through
// its six cases, from the first (before any refresh) to an error.
TEST_F(HalcyraAppTest, TrayIconFollowsThePhase) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server (headless.sh --xvfb)";
    QProcess host;
    host.start(QStringLiteral("trayer"),
               {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--width"), QStringLiteral("10")});
    ASSERT_TRUE(host.waitForStarted()) << "trayer: " << host.errorString().toStdString();
    ASSERT_TRUE(processEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    // A real daemon's status body, for the running case.
    std::string statusBody;
    {
        // The real daemon lives just for this block: one genuine reply is kept, and the scripted
        // server repeats it with whatever status the test picks.
        brevon::testing::ServeDaemon real(dir / "real", {}, {{"BREVON_ADMIN_KEY", "pw"}});
        statusBody = real.call("GET", "/admin/status", std::string("pw")).body;
    }
    std::atomic<int> healthStatus{503};
    std::atomic<int> adminStatus{200};
    brevon::testing::LocalHTTPServer scripted{[&](const brevon::testing::LocalRequest& request) {
        if (request.target == "/healthz") return brevon::testing::LocalResponse{healthStatus.load(), {}, "ok"};
        if (request.target == "/admin/status")
            return brevon::testing::LocalResponse{adminStatus.load(), {}, statusBody};
        return brevon::testing::LocalResponse{200, {}, "[]"};
    }};
    options.daemonURL = QUrl(QString::fromStdString(scripted.url("")));
    HalcyraApp app(options);
    QSystemTrayIcon* tray = app.trayIcon();
    ASSERT_NE(tray, nullptr);
    // Both the name and the pixels are compared, so a right name over a stale picture fails. The
    // tray's image is converted first because QImage counts images of different formats as
    // unequal.
    const auto iconIs = [&](const char* name) {
        const QImage expected = theme::renderIcon(QString::fromLatin1(name), 64, QColor(0x3c, 0x3c, 0x46));
        return tray->property("iconName").toString() == QLatin1String(name) &&
               tray->icon().pixmap(64).toImage().convertToFormat(expected.format()) == expected;
    };
    EXPECT_TRUE(iconIs("ellipsis.circle"));  // unknown
    EXPECT_EQ(tray->toolTip(), "Unknown");
    // Every phase change, with whether the tray showed that phase's icon and label right after it.
    ServerStateModel& model = *app.model();
    std::vector<ServerPhase::Kind> seen;
    int mismatches = 0;
    // Qt calls slots in the order of connection, so this one runs after those connected in the
    // app's constructor and sees the tray already updated. Connecting before start() also catches
    // the first change.
    QObject::connect(&model, &ServerStateModel::phaseChanged, [&] {
        seen.push_back(model.phase().kind());
        const QByteArray name = trayIconName(model.phase()).toLatin1();
        if (!iconIs(name.constData()) || tray->toolTip() != model.phase().label()) ++mismatches;
    });
    // The history is searched, not the current phase, because a short one such as probing can come
    // and go between two checks of a wait.
    const auto seenKind = [&](ServerPhase::Kind kind) {
        return std::find(seen.begin(), seen.end(), kind) != seen.end();
    };
    model.setPollIntervalSeconds(0.1);
    runTask(app.start());
    ASSERT_TRUE(processEventsUntil([&] { return tray->geometry().isValid(); })) << "the tray icon was not embedded";
    EXPECT_TRUE(processEventsUntil([&] { return seenKind(ServerPhase::Kind::stopped); }));
    EXPECT_TRUE(seenKind(ServerPhase::Kind::probing));
    // With health at 200 the admin status decides the phase: 500 gives error, 401 unauthenticated
    // and 200 running.
    healthStatus = 200;
    adminStatus = 500;
    EXPECT_TRUE(processEventsUntil([&] { return seenKind(ServerPhase::Kind::error); }));
    adminStatus = 401;
    EXPECT_TRUE(processEventsUntil([&] { return seenKind(ServerPhase::Kind::unauthenticated); }));
    adminStatus = 200;
    EXPECT_TRUE(processEventsUntil([&] { return seenKind(ServerPhase::Kind::running); }));
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(iconIs("antenna.radiowaves.left.and.right"));

    // Activating the icon opens the panel as a popup next to it, as wide as the panel and as tall as its
    // content, showing the running phase; activating it again hides it.
    Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
    QQuickWindow* panel = app.panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return panel->isExposed(); }));
    EXPECT_EQ(panel->width(), 320);
    auto* menu = panel->findChild<QQuickItem*>(QStringLiteral("panelMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(panel->height(), static_cast<int>(menu->implicitHeight()));
    // At the icon's lower left corner, kept on the screen; above the icon when it would not fit below.
    const QRect icon = tray->geometry();
    const QRect area = QGuiApplication::screenAt(icon.bottomLeft())->availableGeometry();
    // QRect's right() is left + width - 1. On an area 1280 wide from 0 it is 1279, so an icon at
    // 1100 puts the panel at 959, while one at 500 leaves it at 500.
    EXPECT_EQ(panel->x(), std::min(icon.left(), area.right() - 320));
    EXPECT_TRUE(panel->y() == icon.bottom() || panel->y() == icon.top() - panel->height())
        << panel->y() << " vs icon " << icon.top() << "-" << icon.bottom();
    auto* line = panel->findChild<QQuickItem*>(QStringLiteral("panelStatusLine"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->property("text").toString(), model.phase().label());
    // With BREVON_TRAY_SHOT set, the screen's top with the tray host and the popup is saved there (a PNG).
    if (const QByteArray shot = qgetenv("BREVON_TRAY_SHOT"); !shot.isEmpty()) {
        if (app.mainWindow()) app.mainWindow()->hide();
        // The condition is never true, so this simply runs events for the full half second,
        // letting the main window go and the popup paint.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(500));
        const QRect around = QRect(icon.topLeft(), panel->geometry().bottomRight()).united(panel->geometry());
        QGuiApplication::primaryScreen()
            ->grabWindow(0, 0, 0, std::max(around.right(), 400) + 40, around.bottom() + 40)
            .save(QString::fromLocal8Bit(shot));
    }
    Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(processEventsUntil([&] { return !panel->isVisible(); }));
    host.kill();
    host.waitForFinished();
}

// Needs no app or tray host, so the mapping is checked on all platforms. Unknown and probing share
// a symbol, and an error's message has no part in the choice.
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
    // By default Qt quits when the last window closes, but the app has to live on in the tray, and
    // tests close its window and carry on.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
