// halcyra-shots: renders the app's registered screens and galleries to PNG files for people to look at.
//
//   halcyra-shots --out DIR [--list] [NAME...]
//
// Each NAME (all registered screens when none is given) is the QML file qrc:/shots/NAME.qml, whose root item
// gives the window's fixed size. The window is shown, and once it is drawn and idle (no frame for a while, so
// no animation is running, and no image still loading) it is grabbed into DIR/NAME.png. A screen that fails
// to load or never settles fails the run, naming the screen.

#include <QtQml/qqmlextensionplugin.h>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <cstdio>

#include "BrevonServer/Theme/type_scale.h"
#include "tests/BrevonServer/ui/tab_test_support.h"
#include "tests/BrevonServer/ui/ui_test_support.h"

Q_IMPORT_QML_PLUGIN(BrevonServer_ThemePlugin)
Q_IMPORT_QML_PLUGIN(BrevonServer_UIPlugin)

namespace {

constexpr int kQuietMilliseconds = 300;
constexpr int kSettleLimitMilliseconds = 15000;

QStringList registeredScreens() {
    QStringList names;
    for (const QString& file : QDir(QStringLiteral(":/shots")).entryList({QStringLiteral("*.qml")}, QDir::Files)) {
        names.append(file.chopped(4));
    }
    names.sort();
    return names;
}

bool imagesPending(QQuickItem* item) {
    if (item->inherits("QQuickImageBase") && item->property("status").toInt() == 2) return true;
    for (QQuickItem* child : item->childItems()) {
        if (imagesPending(child)) return true;
    }
    return false;
}

// Shows the screen, waits until it is drawn and idle, and saves the window's pixels.
bool shoot(QQmlEngine& engine, const QString& name, const QDir& out) {
    QQuickView view(&engine, nullptr);
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setColor(Qt::white);
    view.setSource(QUrl(QStringLiteral("qrc:/shots/%1.qml").arg(name)));
    if (view.status() != QQuickView::Ready || !view.rootObject()) {
        for (const auto& error : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        std::fprintf(stderr, "halcyra-shots: screen '%s' did not load\n", qPrintable(name));
        return false;
    }
    view.show();

    QEventLoop loop;
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(kQuietMilliseconds);
    bool drawn = false;
    QObject::connect(&view, &QQuickWindow::frameSwapped, &loop, [&] {
        drawn = true;
        quiet.start();
    });
    QObject::connect(&quiet, &QTimer::timeout, &loop, [&] {
        if (drawn && !imagesPending(view.contentItem())) {
            loop.quit();
        } else {
            quiet.start();
        }
    });
    QTimer limit;
    limit.setSingleShot(true);
    bool settled = true;
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        settled = false;
        loop.quit();
    });
    limit.start(kSettleLimitMilliseconds);
    quiet.start();
    view.update();
    loop.exec();
    if (!settled) {
        std::fprintf(stderr, "halcyra-shots: screen '%s' was still changing after %d ms\n", qPrintable(name),
                     kSettleLimitMilliseconds);
        return false;
    }
    const QImage image = view.grabWindow();
    const QString path = out.filePath(name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "halcyra-shots: could not write '%s'\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(path), image.width(), image.height());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders the app's screens to PNG files."));
    parser.addHelpOption();
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Directory of the PNG files."),
                                       QStringLiteral("dir"));
    const QCommandLineOption listOption(QStringLiteral("list"), QStringLiteral("Print the registered screens."));
    parser.addOption(outOption);
    parser.addOption(listOption);
    parser.addPositionalArgument(QStringLiteral("name"), QStringLiteral("Screens to render (default: all)."));
    parser.process(app);

    const QStringList known = registeredScreens();
    if (parser.isSet(listOption)) {
        for (const QString& name : known) std::printf("%s\n", qPrintable(name));
        return 0;
    }
    if (!parser.isSet(outOption)) {
        std::fprintf(stderr, "halcyra-shots: --out DIR is required\n");
        return 64;
    }
    QStringList names = parser.positionalArguments();
    if (names.isEmpty()) names = known;
    for (const QString& name : names) {
        if (!known.contains(name)) {
            std::fprintf(stderr, "halcyra-shots: no screen named '%s' (known: %s)\n", qPrintable(name),
                         qPrintable(known.join(QStringLiteral(", "))));
            return 64;
        }
    }
    QDir out(parser.value(outOption));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "halcyra-shots: cannot create '%s'\n", qPrintable(out.path()));
        return 73;
    }

    brevon::app::theme::installApplicationFont();
    // The app's screens start their daemons and models through it (`shotSupport`).
    brevon::app::testing::TestSupport support;
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("shotSupport"), &support);
    brevon::app::testing::TabTestSupport tabs;
    engine.rootContext()->setContextProperty(QStringLiteral("tabSupport"), &tabs);
    bool ok = true;
    for (const QString& name : names) ok = shoot(engine, name, out) && ok;
    return ok ? 0 : 1;
}
