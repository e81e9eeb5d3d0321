#pragma once

// The app's wording on this platform: texts written for another desktop name things that do not exist here
// (the Mac, Finder, the Keychain, launchd, Login Items, System Settings, the menu bar, ⌘). The screens keep
// such a text as written and show it through platformText() (QML: Wording.platformText("...")), which gives
// the reviewed replacement from the one table in platform_wording.cpp. The wording test scans the app's
// QML and C++ for those names and fails on any text that is not in the table or not shown through it.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringView>
#include <span>

namespace brevon::app {

struct WordingRow {
    const char16_t* original;  // the text as written for the other desktop
    const char16_t* here;      // what this platform shows
};

// Every row of the table, in its order.
std::span<const WordingRow> wordingRows();

// The replacement of `original`; a text without a row is given back unchanged.
QString platformText(QStringView original);

// The table for QML, as the singleton `Wording`.
class Wording : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString platformText(const QString& original) const { return app::platformText(original); }
};

}  // namespace brevon::app
