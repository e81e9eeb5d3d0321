#pragma once

// The mirror records as the values QML reads: a record becomes a QVariantMap under its JSON keys, with an
// absent optional field as a missing key (never null); lists become QVariantList, texts QString, integers
// qint64, double and float fields double, enumerations their raw texts.

#include <QVariant>
#include <vector>

#include "BrevonServer/core/client_records.h"

namespace brevon::app {

// The value form of any JSON value.
QVariant toVariant(const Json& json);

template <class Record>
QVariantMap toVariantMap(const Record& record) {
    return toVariant(record.toJson()).toMap();
}

template <class Record>
QVariantList toVariantList(const std::vector<Record>& records) {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(records.size()));
    for (const Record& record : records) list.push_back(toVariantMap(record));
    return list;
}

}  // namespace brevon::app
