// Quick Test runner of the app's screens (quick_*.qml beside it), with `testSupport` (ui_test_support.h).

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "BrevonServer/Theme/type_scale.h"
#include "tests/BrevonServer/ui/tab_test_support.h"
#include "tests/BrevonServer/ui/ui_test_support.h"

// Runs the QML screen tests against the app's own modules, whose static plugins have to be
// imported here to be linked in. The setup object installs the font once the application exists,
// then gives the engine its import path and the helper objects that the tests call by name.
Q_IMPORT_QML_PLUGIN(BrevonServer_ThemePlugin)
Q_IMPORT_QML_PLUGIN(BrevonServer_UIPlugin)

namespace {

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    // Quick Test finds these slots by name, so a renamed one is silently skipped.
    void applicationAvailable() { brevon::app::theme::installApplicationFont(); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The engine is the parent because a context property does not take ownership.
        engine->rootContext()->setContextProperty(QStringLiteral("testSupport"),
                                                  new brevon::app::testing::TestSupport(engine));
        engine->rootContext()->setContextProperty(QStringLiteral("tabSupport"),
                                                  new brevon::app::testing::TabTestSupport(engine));
    }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(ui, Setup)

#include "ui_quick_tests.moc"
