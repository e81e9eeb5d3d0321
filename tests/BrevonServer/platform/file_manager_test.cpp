// The desktop file manager against a recording org.freedesktop.FileManager1 on the harness's private bus,
// its fallback with no file manager there, and the installed services.

#include "BrevonServer/platform/file_manager.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QUrl>
#include <chrono>

#include "BrevonServer/platform/platform_services.h"
#include "tests/BrevonServer/testing/event_wait.h"
#include "tests/BrevonServer/testing/recording_file_manager.h"

namespace brevon::app {
namespace {

using namespace std::chrono_literals;

using testing::processEventsUntil;

// Receives what QDesktopServices opens (file URLs) in place of xdg-open.
class OpenedURLs : public QObject {
    Q_OBJECT

public:
    // The handler belongs to the whole process and refers to this object, so the destructor has to
    // take it out again.
    OpenedURLs() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "record"); }
    ~OpenedURLs() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    QList<QUrl> urls;

public Q_SLOTS:
    // Called by its name, "record", which is why it has to be a slot and the class needs Q_OBJECT.
    void record(const QUrl& url) { urls.append(url); }
};

// The space and the ü make the URI encoding visible: they become %20 and %C3%BC.
const QString kPath = QStringLiteral("/tmp/brevon tests/bündel.zip");

TEST(DesktopFileManager, RevealAsksShowItemsWithTheFileURI) {
    testing::RecordingFileManager manager;
    // Without the name on the bus the call would take the fallback, and the test would check the
    // wrong path.
    ASSERT_TRUE(manager.isRegistered());
    OpenedURLs opened;
    DesktopFileManager().reveal(kPath);
    // The D-Bus call is answered through the event loop, so the test has to run it until the item
    // arrives.
    ASSERT_TRUE(processEventsUntil([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown, QStringList{QStringLiteral("file:///tmp/brevon%20tests/b%C3%BCndel.zip")});
    // The answer came: nothing is opened besides.
    processEventsUntil([] { return false; }, 200ms);
    EXPECT_TRUE(opened.urls.isEmpty());
}

// Relies on the harness's bus having no file manager of its own, so that reveal falls back to
// opening the parent folder.
TEST(DesktopFileManager, WithoutAFileManagerRevealOpensTheFolderAndOpenOpensTheFile) {
    OpenedURLs opened;
    DesktopFileManager files;
    files.reveal(kPath);
    ASSERT_TRUE(processEventsUntil([&] { return !opened.urls.isEmpty(); }));
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/brevon tests"))});
    files.open(kPath);
    // Checked without waiting: open hands the URL over directly, while reveal first has to learn
    // that nobody answers.
    EXPECT_EQ(opened.urls.size(), 2);
    EXPECT_EQ(opened.urls.back(), QUrl::fromLocalFile(kPath));
}

// A null pointer brings the desktop's own file manager back. The reset also keeps the recorder
// from staying installed for later tests in this process.
TEST(PlatformServices, InstalledServicesReplaceTheDesktopsUntilReset) {
    struct Recorder final : FileManager {
        void reveal(const QString& path) override { calls.append(QStringLiteral("reveal ") + path); }
        void open(const QString& path) override { calls.append(QStringLiteral("open ") + path); }
        QStringList calls;
    };
    EXPECT_NE(dynamic_cast<DesktopFileManager*>(fileManager().get()), nullptr);
    auto recorder = std::make_shared<Recorder>();
    setFileManager(recorder);
    fileManager()->reveal(QStringLiteral("/a"));
    fileManager()->open(QStringLiteral("/b"));
    EXPECT_EQ(recorder->calls, (QStringList{QStringLiteral("reveal /a"), QStringLiteral("open /b")}));
    setFileManager(nullptr);
    EXPECT_NE(dynamic_cast<DesktopFileManager*>(fileManager().get()), nullptr);
    // The file picker has no such default: it is null until one is installed.
    EXPECT_EQ(filePicker(), nullptr);
}

}  // namespace
}  // namespace brevon::app

#include "file_manager_test.moc"
