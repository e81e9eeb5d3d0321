// Quick Test runner of the app's QML tests (tst_*.qml under tests/BrevonServer/). It gives the tests
// `testSupport`: server phases by case name, the clipboard's contents, and the symbol names used in the
// app's QML sources.

#include <QtQml/qqmlextensionplugin.h>
#include <QClipboard>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlContext>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QtQuickTest>

#include "BrevonServer/Theme/icons.h"
#include "BrevonServer/Theme/type_scale.h"
#include "BrevonServer/core/server_phase.h"

Q_IMPORT_QML_PLUGIN(BrevonServer_ThemePlugin)

class TestSupport : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // A ServerPhase value; an unknown name gives `unknown`.
    Q_INVOKABLE QVariant phase(const QString& name, const QString& message = {}) const {
        return QVariant::fromValue(brevon::app::ServerPhase::named(name, message).value_or(brevon::app::ServerPhase()));
    }

    Q_INVOKABLE void setClipboardText(const QString& text) const { QGuiApplication::clipboard()->setText(text); }
    Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
    // The clipboard's data for a MIME type, as text ("" when absent).
    Q_INVOKABLE QString clipboardData(const QString& mimeType) const {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        return data && data->hasFormat(mimeType) ? QString::fromUtf8(data->data(mimeType)) : QString();
    }

    // The share of pixels that renderIcon() colours for a symbol (for window and tray icons); -1 for a null
    // image.
    Q_INVOKABLE double iconCoverage(const QString& name, int pixels) const {
        const QImage image = brevon::app::theme::renderIcon(name, pixels, Qt::black);
        if (image.isNull()) return -1;
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 127 ? 1 : 0;
        }
        return double(inked) / double(image.width() * image.height());
    }

    // Every symbol name that the app's QML sources give an Icon (`Icon { name: "..." }`), a component's
    // `icon:` field or a button's `symbol:`, with the file it is in: a list of {name, file}.
    Q_INVOKABLE QVariantList qmlSymbolUses() const {
        static const QRegularExpression iconBlock(QStringLiteral("\\bIcon\\s*\\{[^}]*?\\bname\\s*:\\s*\"([^\"]+)\""));
        static const QRegularExpression iconField(QStringLiteral("\\b(?:icon|symbol)\\s*:\\s*\"([^\"]+)\""));
        QVariantList uses;
        QDirIterator files(QStringLiteral(BREVON_SOURCE_DIR "/BrevonServer"), {QStringLiteral("*.qml")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QString source = QString::fromUtf8(file.readAll());
            for (const auto* pattern : {&iconBlock, &iconField}) {
                for (const auto& match : pattern->globalMatch(source)) {
                    uses.append(QVariantMap{{"name", match.captured(1)}, {"file", path}});
                }
            }
        }
        return uses;
    }
};

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable() { brevon::app::theme::installApplicationFont(); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("testSupport"), new TestSupport(engine));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(theme, Setup)

#include "theme_quick_tests.moc"
