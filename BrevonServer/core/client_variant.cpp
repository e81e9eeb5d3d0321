/*
 * Converts JSON into QVariant values by walking it recursively: objects and arrays call toVariant
 * for what they contain, and scalars end the recursion.
 */
#include "BrevonServer/core/client_variant.h"

#include <QString>

namespace brevon::app {

QVariant toVariant(const Json& json) {
    switch (json.type()) {
        case Json::value_t::object: {
            QVariantMap map;
            for (auto it = json.begin(); it != json.end(); ++it) {
                // Dropping null members makes a null field look the same as an absent one, so
                // {"a":null} gives an empty map.
                if (it.value().is_null()) continue;
                map.insert(QString::fromStdString(it.key()), toVariant(it.value()));
            }
            return map;
        }
        case Json::value_t::array: {
            QVariantList list;
            list.reserve(static_cast<qsizetype>(json.size()));
            // A null element is kept as an invalid QVariant, so positions do not shift: [1,null,3]
            // still gives three entries.
            for (const Json& element : json) list.push_back(toVariant(element));
            return list;
        }
        case Json::value_t::string:
            return QString::fromStdString(json.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return json.get<bool>();
        case Json::value_t::number_integer:
            return QVariant::fromValue<qint64>(json.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return QVariant::fromValue<quint64>(json.get<std::uint64_t>());
        case Json::value_t::number_float:
            return json.get<double>();
        default:
            return {};
    }
}

}  // namespace brevon::app
